// AVIF through libavif (AV1 by dav1d): the first image at full size, cut to a clean
// aperture that starts at the origin, with the stored rotation and mirroring handed on as
// the EXIF orientation. PQ and HLG pictures are converted at 16 bits, tone-mapped to SDR and
// give the HDR side channel from the same samples; everything else is converted at 8 bits
// and from its ICC profile or CICP code points.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/Pellcore.h"
#include "core/decoders/IDecoder.h"

struct avifImage;

namespace pellcore {

class AvifDecoder final : public IDecoder {
 public:
  // The box and the mode are not used.
  bool DecodeMemory(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode,
                    ImageData& out, const CancelToken* token) override;
};

// True when the image's clean aperture crops it (a rectangle at the origin smaller than the
// image), with the cropped size; otherwise false with the full size (0 x 0 for null). tag
// names the caller in the log lines (null: no log).
bool AvifClapSize(const avifImage* image, uint32_t& width, uint32_t& height, const char* tag);

// The EXIF orientation of the image's rotation and mirroring.
uint32_t MapTransformsToExifOrientation(const avifImage* image);

}  // namespace pellcore
