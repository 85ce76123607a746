// PNG (and the first frame of an APNG) decoded whole at full size, to premultiplied BGRA8
// or to straight 16-bit RGBA for the loader's high-precision road, by the platform's PNG row
// decoder. Its compressed data is read through a window that widens 2 MiB at a time; each
// widening is a cancellation point.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/Pellcore.h"
#include "core/decoders/IDecoder.h"

namespace pellcore {

class WuffsPngDecoder final : public IDecoder {
 public:
  // The box and the mode are not used: the picture is always decoded whole.
  bool Decode(const std::wstring& path, uint32_t maxW, uint32_t maxH, ScaleMode mode, ImageData& out,
              const CancelToken* token) override;
  bool DecodeMemory(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode,
                    ImageData& out, const CancelToken* token) override;
  // Four unsigned 16-bit little-endian samples R, G, B, A per pixel, not premultiplied,
  // packed rows of width x 8 bytes. The outs are written only on success.
  bool DecodeMemoryRgba16(const uint8_t* data, size_t size, SharedBytes& rgba, uint32_t& width,
                          uint32_t& height, const CancelToken* token);
};

namespace png {
inline constexpr uint32_t kMaxSide = 100000;
inline constexpr size_t kWindowStep = size_t(2) << 20;
}  // namespace png

// Test seam: called after every widening of the input window with the new readable end.
void SetPngWindowHookForTesting(void (*hook)(void* ctx, size_t end), void* ctx);
// Test seam: called with the rows decoded so far just before each token test between rows.
void SetPngRowHookForTesting(void (*hook)(void* ctx, uint64_t rowsDone), void* ctx);

}  // namespace pellcore
