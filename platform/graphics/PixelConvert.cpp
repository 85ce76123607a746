/*
 * Converts pixels between premultiplied 8-bit sRGB and premultiplied linear float, and scales
 * 8-bit bitmaps. The sRGB curve applies to straight colour, so both conversions divide by alpha,
 * apply the curve and multiply again, with shortcuts for opaque and fully transparent pixels.
 * Lookup tables built on first use replace the power function where the input allows it. Scaling
 * goes through libyuv, with a nearest-pixel loop for sides beyond its limit.
 */
#include "platform/graphics/PixelConvert.h"

#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace plat {

// The curve is mirrored for negative input, so extended-range values keep their sign, and values
// above 1 are not clipped.
float SrgbToLinear(float v) {
  const float a = std::fabs(v);
  const float l = a <= 0.04045f ? a / 12.92f : std::pow((a + 0.055f) / 1.055f, 2.4f);
  return v < 0 ? -l : l;
}

float LinearToSrgb(float v) {
  const float a = std::fabs(v);
  const float e = a <= 0.0031308f ? a * 12.92f : 1.055f * std::pow(a, 1.0f / 2.4f) - 0.055f;
  return v < 0 ? -e : e;
}

const float* SrgbToLinearTable() {
  static const struct Table {
    float v[256];
    Table() {
      for (int i = 0; i < 256; ++i) v[i] = SrgbToLinear(i / 255.0f);
    }
  } table;
  return table.v;
}

namespace {
// 4096-step encoder table for linear 0..1 to 8-bit sRGB.
const uint8_t* LinearToSrgb8Table() {
  static const struct Table {
    // One entry more than the step count, so that an input rounding up to index 4096 stays inside
    // the table.
    uint8_t v[4097];
    Table() {
      for (int i = 0; i <= 4096; ++i) v[i] = uint8_t(std::lround(LinearToSrgb(i / 4096.0f) * 255.0f));
    }
  } table;
  return table.v;
}
inline uint8_t EncodeLinear(float v, const uint8_t* lut) {
  // The negated test also catches NaN, which must not reach the integer conversion below. For 0.5
  // the index is 2048 and the code 188.
  if (!(v > 0)) return 0;
  if (v >= 1) return 255;
  return lut[int(v * 4096.0f + 0.5f)];
}
}  // namespace

void Bgra8PremulToRgbaFloat(const uint8_t* src, float* dst, size_t n) {
  const float* lut = SrgbToLinearTable();
  for (size_t i = 0; i < n; ++i, src += 4, dst += 4) {
    const uint8_t a = src[3];
    if (a == 255) {
      dst[0] = lut[src[2]];
      dst[1] = lut[src[1]];
      dst[2] = lut[src[0]];
      dst[3] = 1.0f;
    } else if (a == 0) {
      dst[0] = dst[1] = dst[2] = dst[3] = 0;
    } else {
      const float fa = a / 255.0f;
      // For alpha 128 and code 64 the straight value is 0.5, linear 0.214, and about 0.107 once
      // multiplied by alpha again. The min caps a colour code larger than its alpha at full
      // intensity.
      auto ch = [&](uint8_t c) { return SrgbToLinear(std::min(1.0f, c / 255.0f / fa)) * fa; };
      dst[0] = ch(src[2]);
      dst[1] = ch(src[1]);
      dst[2] = ch(src[0]);
      dst[3] = fa;
    }
  }
}

void RgbaFloatToBgra8Premul(const float* src, uint8_t* dst, size_t n) {
  const uint8_t* lut = LinearToSrgb8Table();
  for (size_t i = 0; i < n; ++i, src += 4, dst += 4) {
    float a = src[3];
    // NaN alpha also ends up here as transparent black, and the division by alpha further down
    // never sees zero.
    if (!(a > 0)) {
      dst[0] = dst[1] = dst[2] = dst[3] = 0;
      continue;
    }
    if (a >= 1) {
      dst[0] = EncodeLinear(src[2], lut);
      dst[1] = EncodeLinear(src[1], lut);
      dst[2] = EncodeLinear(src[0], lut);
      dst[3] = 255;
      continue;
    }
    const uint8_t a8 = uint8_t(std::lround(a * 255.0f));
    auto ch = [&](float c) {
      const uint8_t e = EncodeLinear(c / a, lut);
      // Multiplies by the rounded alpha that is stored, so no colour code exceeds it. With alpha
      // 0.5 and colour 0.25, e is 188 and a8 is 128, giving 94.
      return uint8_t((e * a8 + 127) / 255);
    };
    dst[0] = ch(src[2]);
    dst[1] = ch(src[1]);
    dst[2] = ch(src[0]);
    dst[3] = a8;
  }
}

// Must run once per row, since a second pass would darken translucent pixels again. Code 200 at
// alpha 128 becomes (25600 + 127) / 255 = 100.
void PremultiplyBgra8(uint8_t* row, size_t n) {
  if (AllOpaque(row, n)) return;
  for (size_t i = 0; i < n; ++i, row += 4) {
    const unsigned a = row[3];
    if (a == 255) continue;
    row[0] = uint8_t((row[0] * a + 127) / 255);
    row[1] = uint8_t((row[1] * a + 127) / 255);
    row[2] = uint8_t((row[2] * a + 127) / 255);
  }
}

// Stops at the first translucent pixel; an empty row counts as opaque.
bool AllOpaque(const uint8_t* bgra, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (bgra[i * 4 + 3] != 255) return false;
  return true;
}

bool LibyuvCanScale(size_t srcW, size_t srcH, size_t dstW, size_t dstH) {
  constexpr size_t kMaxSide = 32768;
  return srcW <= kMaxSide && srcH <= kMaxSide && dstW <= kMaxSide && dstH <= kMaxSide;
}

// All sides must be non-zero, because srcH - 1 and srcW - 1 would wrap around. The clip offset
// only shifts the sampling position; dst points at the clip's own first pixel.
void ScaleBgra8NearestClip(const uint8_t* src, size_t srcStride, size_t srcW, size_t srcH, size_t dstW,
                           size_t dstH, size_t cx, size_t cy, size_t cw, size_t ch, uint8_t* dst,
                           size_t dstStride) {
  for (size_t y = 0; y < ch; ++y) {
    // Samples at pixel centres: shrinking 4 rows to 2 reads rows 1 and 3. The min guards the last
    // row against rounding.
    const size_t sy = std::min(srcH - 1, size_t((double(cy + y) + 0.5) * double(srcH) / double(dstH)));
    const uint8_t* srow = src + sy * srcStride;
    uint8_t* drow = dst + y * dstStride;
    for (size_t x = 0; x < cw; ++x) {
      const size_t sx = std::min(srcW - 1, size_t((double(cx + x) + 0.5) * double(srcW) / double(dstW)));
      std::memcpy(drow + x * 4, srow + sx * 4, 4);
    }
  }
}

bool ScaleBgra8(const uint8_t* src, size_t srcStride, uint32_t srcW, uint32_t srcH, uint8_t* dst,
                size_t dstStride, uint32_t dstW, uint32_t dstH, InterpolationQuality q) {
  if (!src || !dst || !srcW || !srcH || !dstW || !dstH) return false;
  // libyuv takes int arguments, so sizes, strides and four-byte row lengths must fit before the
  // casts below.
  if (srcStride > INT_MAX || dstStride > INT_MAX || srcW > INT_MAX / 4 || dstW > INT_MAX / 4 ||
      srcH > INT_MAX || dstH > INT_MAX)
    return false;
  // The quality setting has no effect on this path.
  if (!LibyuvCanScale(srcW, srcH, dstW, dstH)) {  // libyuv cannot take it: nearest pixels
    ScaleBgra8NearestClip(src, srcStride, srcW, srcH, dstW, dstH, 0, 0, dstW, dstH, dst, dstStride);
    return true;
  }
  libyuv::FilterMode f = libyuv::kFilterBox;
  if (q == InterpolationQuality::kNone) f = libyuv::kFilterNone;
  else if (q == InterpolationQuality::kLow || q == InterpolationQuality::kMedium) f = libyuv::kFilterBilinear;
  return libyuv::ARGBScale(src, int(srcStride), int(srcW), int(srcH), dst, int(dstStride), int(dstW),
                           int(dstH), f) == 0;
}

}  // namespace plat
