// The engine's loader over a picture in memory: format sniffing, the road of the sniffed
// format, the fallback to the platform decoder, colour management, the size probe and the
// embedded-thumbnail reader.
#include <cstddef>
#include <cstdint>

#include "core/loader/ImageLoader.h"
#include "core/color/ColorManagement.h"
#include "fuzz/FuzzSupport.h"

// Sniffed formats whose decoder is a module load it, and the module carries its own copy of the
// engine: ASan would take the second registration of each engine global for an ODR clash.
extern "C" const char* __asan_default_options() { return "detect_odr_violation=0"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pellfuzz::UseSmallDecodeBudget();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t w = 0, h = 0;
  (void)pellcore::ProbeImageDimensions(data, size, w, h);
  {
    pellcore::ImageData out;
    pellcore::DecodeStats stats;
    (void)pellcore::LoadImageFromMemory(data, size, 96, 96, pellcore::ScaleMode::Thumbnail, out, &stats,
                                        nullptr, nullptr);
  }
  {
    pellcore::ImageData out;
    (void)pellcore::LoadImageFromMemory(data, size, 0, 0, pellcore::ScaleMode::FullQuality, out, nullptr,
                                        nullptr, nullptr);
  }
  {
    pellcore::ImageData out;
    (void)pellcore::LoadExifThumbnailFromMemory(data, size, out);
  }
  // Transforms are cached per profile for the process; hostile profiles are all distinct.
  pellcore::ShutdownColorManagement();
  return 0;
}
