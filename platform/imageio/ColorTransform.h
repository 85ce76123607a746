// Conversion of decoded pixels from an embedded ICC profile to sRGB (Little CMS).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace plat::imageio {

enum class PixelInput : uint8_t {
  kBgra8Premul,   // premultiplied BGRA8 (an RGB or a grey profile)
  kCmyk8,         // C, M, Y, K bytes
  kCmyk8Inverted  // Adobe-style inverted CMYK
};

class ColorTransform {
 public:
  // Null for a profile that cannot be read, does not fit the input, or is sRGB already.
  // Transforms live in the process's one transform store: the same profile gives the same object.
  static std::shared_ptr<const ColorTransform> ToSrgb(const uint8_t* icc, size_t size, PixelInput input);
  // The profile's description (English), empty when it has none.
  static std::string Description(const uint8_t* icc, size_t size);
  // Colour space signature of the profile: 'RGB ', 'GRAY', 'CMYK', or 0.
  static uint32_t ColorSpaceOf(const uint8_t* icc, size_t size);

  ~ColorTransform();
  // n pixels: in as the input kind, out premultiplied BGRA8 (out may equal in for BGRA input).
  void Apply(const uint8_t* in, uint8_t* out, size_t n) const;

 private:
  ColorTransform() = default;
  static std::shared_ptr<const ColorTransform> Build(const uint8_t* icc, size_t size, PixelInput input);
  void* transform_ = nullptr;   // cmsHTRANSFORM
  bool grayLut_ = false;        // grey profiles map each level through a table
  uint8_t lut_[256][3] = {};
  PixelInput input_ = PixelInput::kBgra8Premul;
};

}  // namespace plat::imageio
