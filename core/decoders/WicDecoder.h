// The decoder of last resort, over the platform codec: every picture whose format has no
// decoder of its own, and every picture whose own decoder failed. It picks the decode size
// from the box and the decode budget, lets the codec shrink while decoding, rasterises into
// premultiplied BGRA8 sRGB and, when the HDR gate allows, asks for an HDR side channel.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/Pellcore.h"
#include "core/decoders/IDecoder.h"

namespace plat {
class ImageSource;
}

namespace pellcore {

class WicDecoder final : public IDecoder {
 public:
  bool Decode(const std::wstring& path, uint32_t maxW, uint32_t maxH, ScaleMode mode,
              ImageData& out, const CancelToken* token) override;
  bool DecodeMemory(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH,
                    ScaleMode mode, ImageData& out, const CancelToken* token) override;
};

// Only a thumbnail stored in the file, at its own size and never rotated.
bool WicLoadEmbeddedThumbnail(const std::wstring& path, ImageData& out);
bool WicLoadEmbeddedThumbnailFromMemory(const uint8_t* data, size_t size, ImageData& out);

// Kept for the engine's start-up and the loader's shutdown; nothing to do on this platform.
void WarmUpWicFactory();
void ShutdownWicFactory();

namespace machdr {
// The primary image reports a headroom above 1.02, float samples, or a PQ or HLG profile.
bool SourceMayBeHdr(const plat::ImageSource* source);
}  // namespace machdr

namespace wicsize {
struct DecodeSize {
  double scale = 1.0;
  uint32_t targetW = 1;
  uint32_t targetH = 1;
};
// Fits a box whose sides are both non-zero, never enlarging, then shrinks until the BGRA
// bytes fit min(budget, 0x7FFF0000) (a budget of 0 sets no limit).
DecodeSize ChooseDecodeSize(int64_t width, int64_t height, uint32_t maxW, uint32_t maxH, uint64_t budget);
}  // namespace wicsize

}  // namespace pellcore
