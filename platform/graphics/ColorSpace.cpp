/*
 * Translates between colour space enumerators and the platform's constant names through one table
 * searched in both directions, and answers questions about transfer and range by comparing the
 * stored enumerator.
 */
#include "platform/graphics/ColorSpace.h"

namespace plat {
namespace {
struct NameEntry {
  ColorSpaceName name;
  const char* text;
};
// Both lookups depend on this table: an enumerator without a row here yields an empty NameString
// and cannot be found by its text.
constexpr NameEntry kNames[] = {
    {ColorSpaceName::kSRGB, "kCGColorSpaceSRGB"},
    {ColorSpaceName::kExtendedSRGB, "kCGColorSpaceExtendedSRGB"},
    {ColorSpaceName::kLinearSRGB, "kCGColorSpaceLinearSRGB"},
    {ColorSpaceName::kExtendedLinearSRGB, "kCGColorSpaceExtendedLinearSRGB"},
    {ColorSpaceName::kDisplayP3, "kCGColorSpaceDisplayP3"},
    {ColorSpaceName::kITUR_2100_PQ, "kCGColorSpaceITUR_2100_PQ"},
    {ColorSpaceName::kITUR_2100_HLG, "kCGColorSpaceITUR_2100_HLG"},
    {ColorSpaceName::kGenericGray, "kCGColorSpaceGenericGrayGamma2_2"},
};
}  // namespace

std::optional<ColorSpace> ColorSpace::WithName(std::string_view constantName) {
  // Compares whole strings with case, so a prefix or a differently cased name ends in nullopt.
  for (const auto& e : kNames)
    if (constantName == e.text) return ColorSpace(e.name);
  return std::nullopt;
}

const char* ColorSpace::NameString() const {
  for (const auto& e : kNames)
    if (e.name == name_) return e.text;
  return "";
}

bool ColorSpace::UsesITUR2100TF() const {
  return name_ == ColorSpaceName::kITUR_2100_PQ || name_ == ColorSpaceName::kITUR_2100_HLG;
}

bool ColorSpace::UsesExtendedRange() const {
  return name_ == ColorSpaceName::kExtendedSRGB || name_ == ColorSpaceName::kExtendedLinearSRGB;
}

bool ColorSpace::IsLinear() const {
  return name_ == ColorSpaceName::kLinearSRGB || name_ == ColorSpaceName::kExtendedLinearSRGB;
}

}  // namespace plat
