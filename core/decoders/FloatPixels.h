// Float pictures to SDR BGRA8, shared by the decoders of float formats.
#pragma once
#include <cmath>
#include <cstdint>

#include "core/color/HdrTransfer.h"

namespace pellcore {

// A float alpha as a byte: negative, infinite or NaN is 0, above 1 is 1.
inline uint8_t FloatAlphaByte(float a) {
  if (!(a >= 0.0f) || std::isinf(a)) return 0;
  if (a > 1.0f) return 255;
  return uint8_t(a * 255.0f + 0.5f);
}

// One row of `channels` (3 or 4) floats a pixel, scene-linear BT.709, to B, G, R, A bytes;
// false once an alpha byte below 255 was written.
inline bool TonemapFloatRow(const float* src, uint32_t width, uint32_t channels, uint8_t* dst) {
  bool opaque = true;
  for (uint32_t x = 0; x < width; ++x, src += channels, dst += 4) {
    hdr::TonemapSceneLinearToBgrRwtmo(src[0], src[1], src[2], dst);
    dst[3] = channels == 4 ? FloatAlphaByte(src[3]) : 255;
    opaque &= dst[3] == 255;
  }
  return opaque;
}

}  // namespace pellcore
