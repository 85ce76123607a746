// The still-image decoder interface: one implementation per format family, each a small
// object built on the caller's stack for one decode, turning the bytes of one picture into
// premultiplied BGRA8 (optionally with an HDR side channel).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/Pellcore.h"

namespace pellcore {

class IDecoder {
 public:
  virtual ~IDecoder() = default;

  // Reads the whole file and decodes it as DecodeMemory does; a failed read is false.
  virtual bool Decode(const std::wstring& path, uint32_t maxW, uint32_t maxH, ScaleMode mode,
                      ImageData& out, const CancelToken* token) = 0;
  // The bytes stay the caller's and must outlive the call. A box side of 0 means no box.
  // True: out holds a complete picture. False: out must not be used.
  virtual bool DecodeMemory(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH,
                            ScaleMode mode, ImageData& out, const CancelToken* token) = 0;

  // Milliseconds the decoder spent converting colours itself; reset by every DecodeMemory.
  double conversionMs = 0.0;
};

}  // namespace pellcore
