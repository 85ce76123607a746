// Named colour spaces of the drawing model. Pixels of the codec are either 8-bit sRGB or
// 32-bit float in extended linear sRGB (1.0 = SDR white, values above 1 are HDR).
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace plat {

enum class ColorSpaceName : uint8_t {
  kSRGB,
  kExtendedSRGB,
  kLinearSRGB,
  kExtendedLinearSRGB,
  kDisplayP3,
  kITUR_2100_PQ,
  kITUR_2100_HLG,
  kGenericGray,
};

class ColorSpace {
 public:
  constexpr ColorSpace() = default;
  constexpr explicit ColorSpace(ColorSpaceName n) : name_(n) {}
  static constexpr ColorSpace WithName(ColorSpaceName n) { return ColorSpace(n); }
  // By the platform's constant names ("kCGColorSpaceSRGB", ...); nullopt for an unknown name.
  static std::optional<ColorSpace> WithName(std::string_view constantName);

  ColorSpaceName name() const { return name_; }
  const char* NameString() const;
  // Uses the PQ or HLG transfer of ITU-R BT.2100.
  bool UsesITUR2100TF() const;
  // Values outside 0..1 are meaningful.
  bool UsesExtendedRange() const;
  // Linear transfer (no sRGB curve).
  bool IsLinear() const;
  bool operator==(const ColorSpace&) const = default;

 private:
  ColorSpaceName name_ = ColorSpaceName::kSRGB;
};

}  // namespace plat
