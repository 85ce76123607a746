// OpenEXR pictures through tinyexr: float RGBA, taken as linear BT.709, tone-mapped to SDR
// at full size (the box and the mode are not used), with the "exr" side channel when the HDR
// gate is open. A file tinyexr cannot read goes to FreeImage's OpenEXR reader.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/Pellcore.h"
#include "core/decoders/IDecoder.h"

namespace pellcore {

class ExrDecoder final : public IDecoder {
 public:
  bool DecodeMemory(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode,
                    ImageData& out, const CancelToken* token) override;
};

}  // namespace pellcore
