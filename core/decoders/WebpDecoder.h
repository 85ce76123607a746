// WebP through libwebp: a still picture shrunk inside the library to fit the box, an
// animated one as its first composed frame at canvas size. Colours are converted here, from
// the "ICCP" profile or as assumed sRGB, on straight values before premultiplying.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/Pellcore.h"
#include "core/decoders/IDecoder.h"

namespace pellcore {

class WebPDecoder final : public IDecoder {
 public:
  // The mode is not used: a still picture is fitted into the box when both sides are non-zero.
  bool DecodeMemory(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode,
                    ImageData& out, const CancelToken* token) override;
};

}  // namespace pellcore
