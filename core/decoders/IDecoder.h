// The still-image decoder interface: one implementation per format family, each a small
// object built on the caller's stack for one decode, turning the bytes of one picture into
// premultiplied BGRA8 (optionally with an HDR side channel).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/Pellcore.h"
#include "core/SourceRead.h"
#include "platform/formats/PictureHeaders.h"

namespace pellcore {

// What the format table read of a picture's fixed header before the decode (the loader holds
// it to the budget first, before any module opens). The row that read it hands it to its
// decoder with the same bytes, so the decoder does not read those records again; the member
// that holds it is the row's.
struct PictureHeader {
  const uint8_t* data = nullptr;  // the bytes it was read from; null: nothing was read
  size_t size = 0;
  plat::formats::BpgClaim bpg;
  plat::formats::J2kClaim j2k;
  plat::formats::PictureClaim exr;

  bool Of(const uint8_t* bytes, size_t n) const { return data && data == bytes && size == n; }
};

class IDecoder {
 public:
  // readCancels: the file read of Decode stops for a stale token (else only the decode does).
  explicit IDecoder(bool readCancels = true) : readCancels_(readCancels) {}
  virtual ~IDecoder() = default;

  // Reads the whole file and decodes it as DecodeMemory does; a failed read is false.
  virtual bool Decode(const std::wstring& path, uint32_t maxW, uint32_t maxH, ScaleMode mode, ImageData& out,
                      const CancelToken* token) {
    std::vector<uint8_t> bytes;
    if (!ReadFileToMemory(path, bytes, nullptr, readCancels_ ? token : nullptr)) return false;
    return DecodeMemory(bytes.data(), bytes.size(), maxW, maxH, mode, out, token);
  }
  // The bytes stay the caller's and must outlive the call. A box side of 0 means no box.
  // True: out holds a complete picture. False: out must not be used.
  virtual bool DecodeMemory(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH,
                            ScaleMode mode, ImageData& out, const CancelToken* token) = 0;

  // The header step: the format table hands over what its row read of the header of the bytes
  // the next DecodeMemory gets; header must outlive that call. A decoder whose records are
  // there takes them (TakenHeader) instead of reading them again; the others ignore it.
  void TakeHeader(const PictureHeader& header) { header_ = &header; }

  // Milliseconds the decoder spent converting colours itself; reset by every DecodeMemory.
  double conversionMs = 0.0;

 protected:
  // What the table read of exactly these bytes, once: null for other bytes or a second decode.
  const PictureHeader* TakenHeader(const uint8_t* data, size_t size) {
    const PictureHeader* read = header_ && header_->Of(data, size) ? header_ : nullptr;
    header_ = nullptr;
    return read;
  }

 private:
  bool readCancels_;
  const PictureHeader* header_ = nullptr;
};

}  // namespace pellcore
