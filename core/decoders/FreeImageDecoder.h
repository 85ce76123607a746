// Rasters FreeImage reads (PSD, TGA, PCX, PNM, Radiance HDR, OpenEXR, DDS it knows) and QOI,
// which is decoded here with the reference decoder. Always at the stored size: the box and
// the mode are not used. Float pictures are tone-mapped and, with the HDR gate open, get the
// "hdr-float" side channel. FreeImage lives in its module, opened on the first picture that
// needs it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/Pellcore.h"
#include "core/decoders/IDecoder.h"

namespace pellcore {

class FreeImageDecoder final : public IDecoder {
 public:
  // formatHint: FreeImage's format number to force, kFreeImageQoi for the QOI row's bytes, or -1
  // to let FreeImage detect it;
  // inputLimit: largest input in bytes, 0 for none.
  explicit FreeImageDecoder(int formatHint = -1, uint64_t inputLimit = 0)
      : formatHint_(formatHint), inputLimit_(inputLimit) {}

  bool DecodeMemory(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode,
                    ImageData& out, const CancelToken* token) override;

  // Process end only: releases FreeImage when this process opened it.
  static void Shutdown();

 private:
  bool DecodeQoi(const uint8_t* data, size_t size, ImageData& out, const CancelToken* token);

  int formatHint_;
  uint64_t inputLimit_;
};

// Photoshop files (PSD and PSB): the signature, then FreeImage's PSD reader with a 500 MiB
// input limit.
class PsdDecoder final : public IDecoder {
 public:
  static constexpr uint64_t kInputLimit = 524288000;

  bool DecodeMemory(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode,
                    ImageData& out, const CancelToken* token) override;
};

// The PSD header and section lengths checked before FreeImage walks them: sizes, version,
// channels, depth, the section lengths and the pixel data the compression needs.
bool PsdLayoutAcceptable(const uint8_t* data, size_t size);

// The JPEG thumbnail resource of a PSD, which FreeImage decodes before anything else, keeps
// to the scan limit, the buffer rule and the budget; true when there is none.
bool PsdThumbnailAcceptable(const uint8_t* data, size_t size);

// The TGA's pixel data starts inside the file, after its ID and colour map, and run-length
// data holds every packet the picture needs: FreeImage's decoder reads past a short one, and
// frees the picture it still returns when the data starts past the end. Uncompressed data
// holds every pixel.
bool TgaLayoutAcceptable(const uint8_t* data, size_t size);

// The Radiance header as FreeImage's reader takes it (lines that fit its buffer, the format
// line, a resolution of two positive sizes) and every scanline whole, flat or run-length:
// FreeImage writes rows outside the picture when a size is signed.
bool RadianceLayoutAcceptable(const uint8_t* data, size_t size);

// The PCX window is a picture and each plane's row holds its pixels: FreeImage reads a row
// of pixels from a row buffer of the stated length. Every row is in the data, stored or in
// runs of at most 63 bytes.
bool PcxLayoutAcceptable(const uint8_t* data, size_t size);

// The Sun raster depth is one FreeImage reads, and an RGB colour map comes with a palette
// picture only: FreeImage writes the map through the missing palette of a true-colour one.
bool RasLayoutAcceptable(const uint8_t* data, size_t size);

// The XPM strings FreeImage reads: the values, colour strings short enough for its message
// buffer (it quotes a string whose colour it does not know), and rows holding every pixel's
// characters (it reads that many whatever the string's length).
bool XpmLayoutAcceptable(const uint8_t* data, size_t size);

// The PNM header's numbers as FreeImage reads them, each within an int and not zero: FreeImage
// sums the digits in an int, and a size that wraps negative gives a picture of its absolute
// size whose rows it then writes at the unsigned width.
// The samples it claims fit in the data after the header.
bool PnmLayoutAcceptable(const uint8_t* data, size_t size);

// The DDS main surface FreeImage reads (DXT1, DXT3, DXT5 blocks or uncompressed rows) is in
// the data: FreeImage draws what a short file lacks blank, at the full claimed size.
bool DdsLayoutAcceptable(const uint8_t* data, size_t size);

// The QOI stream can hold the pixels its header claims, 62 at most a byte.
bool QoiLayoutAcceptable(const uint8_t* data, size_t size);

}  // namespace pellcore
