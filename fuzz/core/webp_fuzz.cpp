// The WebP decoder with its container reads (ICCP chunk, animation): a fitted still and the
// first frame of an animation, with and without a box.
#include <cstddef>
#include <cstdint>

#include "core/color/ColorManagement.h"
#include "core/decoders/WebpDecoder.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pellfuzz::UseSmallDecodeBudget();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pellcore::WebPDecoder decoder;
  {
    pellcore::ImageData out;
    (void)decoder.DecodeMemory(data, size, 64, 64, pellcore::ScaleMode::Thumbnail, out, nullptr);
  }
  {
    pellcore::ImageData out;
    (void)decoder.DecodeMemory(data, size, 0, 0, pellcore::ScaleMode::FullQuality, out, nullptr);
  }
  pellcore::ShutdownColorManagement();
  return 0;
}
