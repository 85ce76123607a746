// JPEG through libjpeg-turbo, shrunk in the DCT domain by the box, the scale mode and the
// decode budget; plus the byte-level readers the loader and the gain-map code use (EXIF
// orientation and thumbnail, the ICC profile spread over APP2 chunks, the frame size).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/Pellcore.h"
#include "core/decoders/IDecoder.h"

namespace pellcore {

class JpegTurboDecoder final : public IDecoder {
 public:
  // A stale token stops the decode, not the file read before it.
  JpegTurboDecoder() : IDecoder(false) {}
  bool DecodeMemory(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH,
                    ScaleMode mode, ImageData& out, const CancelToken* token) override;

  // Zeroed memory for the decoded pixels; null takes the heap.
  SharedBytes (*allocatePixels)(size_t bytes) = nullptr;
};

struct JpegExifSummary {
  uint32_t orientation = 1;     // EXIF 1..8; 1 when absent or out of range
  uint64_t thumbnailOffset = 0;  // of the EXIF thumbnail JPEG from the start of the data
  uint64_t thumbnailLength = 0;  // 0 = none
};

// Never fails: whatever is missing or does not check out keeps its default.
JpegExifSummary ParseJpegExif(const uint8_t* data, size_t size);
// The whole profile, empty when there is none or a chunk is missing.
std::vector<uint8_t> ExtractJpegIcc(const uint8_t* data, size_t size);
// Picture size from the first frame header; false when either side is 0.
bool ReadJpegDimensions(const uint8_t* data, size_t size, uint32_t& width, uint32_t& height);

namespace jpegscale {
// One of TurboJPEG's scaling factors.
struct Factor {
  int num = 1;
  int denom = 1;
  bool operator==(const Factor&) const = default;
};
// A side scaled by a factor, rounded up.
int Scaled(int side, Factor f);
// The factor the box and the mode ask for (1/1 without a box).
Factor SelectScaleFactor(int srcW, int srcH, uint32_t maxW, uint32_t maxH, ScaleMode mode);
// Steps the factor down until the scaled picture fits the budget (1/8 at worst).
Factor ClampToBudget(int srcW, int srcH, Factor factor, uint64_t budgetBytes);
}  // namespace jpegscale

// Test seam: called after each band of rows of the cancellable decode with the rows read so far.
void SetJpegBandHookForTesting(void (*hook)(void* ctx, uint32_t rowsDone), void* ctx);

}  // namespace pellcore
