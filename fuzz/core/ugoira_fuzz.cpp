// The Ugoira reader as the image loader reaches it: the ZIP listing, "animation.json" and the
// first frame's decode, from memory.
#include <cstddef>
#include <cstdint>

#include "core/anim/Ugoira.h"
#include "core/color/ColorManagement.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pellfuzz::UseSmallDecodeBudget();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!pellcore::LooksLikeZipContainer(data, size)) return -1;
  pellcore::ImageData out;
  if (pellcore::DecodeUgoiraFirstFrame(data, size, 0, 0, pellcore::ScaleMode::FullQuality, out, nullptr) &&
      (!out.pixels || out.width == 0 || out.height == 0))
    __builtin_trap();
  pellcore::ShutdownColorManagement();
  return 0;
}
