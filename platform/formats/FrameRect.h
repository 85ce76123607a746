// Where an animation frame lies on its canvas and how it is drawn and disposed of: GIF and
// APNG frame tables carry the same facts.
#pragma once
#include <cstdint>

namespace plat::formats {

enum class Disposal : uint8_t { kNone, kBackground, kPrevious };

struct FrameRect {
  uint32_t x = 0, y = 0, width = 0, height = 0;
  Disposal disposal = Disposal::kNone;
  bool blendOver = true;  // false: the frame replaces its rectangle
};

}  // namespace plat::formats
