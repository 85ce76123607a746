// HEIF and HEIC through libheif: the primary image at full size, upright (libheif applies
// the stored rotation and mirroring). PQ and HLG pictures are decoded at 16 bits, tone-mapped
// to SDR and give the HDR side channel from the same samples; everything else (and a failed
// 16-bit road) is decoded at 8 bits and converted from its ICC profile or CICP description.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/Pellcore.h"
#include "core/decoders/IDecoder.h"

namespace pellcore {

class HeifDecoder final : public IDecoder {
 public:
  // The box and the mode are not used: the primary image is always decoded whole.
  bool DecodeMemory(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode,
                    ImageData& out, const CancelToken* token) override;
};

}  // namespace pellcore
