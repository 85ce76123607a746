// The gain-map searches over whole files: the Apple map behind a JPEG's MPF index and the
// probes that send a JPEG or HEIF down the platform's HDR road.
#include <cstddef>
#include <cstdint>

#include "core/decoders/AppleGainMapJpeg.h"
#include "core/decoders/PlatformHdr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)pellcore::HasAppleGainMap(data, size);
  (void)pellcore::machdr::ProbeJpegGainMap(data, size);
  (void)pellcore::machdr::ProbeHeifGainMap(data, size);
  return 0;
}
