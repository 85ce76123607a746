// Pixel conversions shared by the drawing code and the codec: sRGB transfer, premultiplied
// BGRA8 to and from linear float RGBA, and scaling of BGRA8 bitmaps.
#pragma once
#include <cstddef>
#include <cstdint>

namespace plat {

enum class InterpolationQuality : uint8_t { kDefault, kNone, kLow, kMedium, kHigh };

float SrgbToLinear(float v);
float LinearToSrgb(float v);
// 256 entries: the linear value of each 8-bit sRGB code.
const float* SrgbToLinearTable();

// Premultiplied sRGB BGRA8 to premultiplied linear RGBA floats, n pixels.
void Bgra8PremulToRgbaFloat(const uint8_t* src, float* dst, size_t n);
// Premultiplied linear RGBA floats to premultiplied sRGB BGRA8 (values clipped to 0..1).
void RgbaFloatToBgra8Premul(const float* src, uint8_t* dst, size_t n);
// Straight alpha to premultiplied, in place.
void PremultiplyBgra8(uint8_t* row, size_t n);
bool AllOpaque(const uint8_t* bgra, size_t n);

// Scales a BGRA8 bitmap into another of the given size (libyuv). kNone samples the nearest
// pixel, kLow and kMedium filter bilinearly, kHigh and kDefault average boxes.
bool ScaleBgra8(const uint8_t* src, size_t srcStride, uint32_t srcW, uint32_t srcH, uint8_t* dst,
                size_t dstStride, uint32_t dstW, uint32_t dstH, InterpolationQuality q);

// libyuv steps through its scales in 16.16 fixed point: a side beyond 32,768 overflows it
// (ARGBScale refuses such a scale, ARGBScaleClip reads out of bounds).
bool LibyuvCanScale(size_t srcW, size_t srcH, size_t dstW, size_t dstH);
// Nearest-pixel scale of src to dstW x dstH for sizes libyuv cannot take; only the part
// (cx, cy, cw, ch) of the destination is written, to dst.
void ScaleBgra8NearestClip(const uint8_t* src, size_t srcStride, size_t srcW, size_t srcH, size_t dstW,
                           size_t dstH, size_t cx, size_t cy, size_t cw, size_t ch, uint8_t* dst,
                           size_t dstStride);

}  // namespace plat
