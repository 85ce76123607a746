// The gain-map field parsers on their own: the first byte picks ISO 21496-1 binary metadata
// (0) or an XMP packet's hdrgm values (1), the rest is the payload.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/imageio/GainMap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    static const char* const kNames[] = {"GainMapMin", "GainMapMax", "Gamma",         "OffsetSDR",
                                         "OffsetHDR",  "HDRCapacityMin", "HDRCapacityMax"};
    for (const char* name : kNames) {
      float v[3] = {0, 0, 0};
      const int n = plat::imageio::ReadXmpFloats(bytes, name, v);
      if (n < 0 || n > 3) __builtin_trap();
    }
  } else {
    plat::imageio::GainMapInfo info;
    if (plat::imageio::ReadIsoGainMapMetadata(bytes, info)) (void)info.Headroom();
  }
  return 0;
}
