// The gain-map metadata readers of the colour code on their own: the first byte picks an ISO
// 21496-1 block (0), an Apple map's XMP packet (1) or an EXIF block with an Apple maker note
// (2); the rest is the payload.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/color/AppleGainMap.h"
#include "core/color/IsoGainMap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || data[0] > 2) return -1;
  const uint8_t* p = data + 1;
  const size_t n = size - 1;
  if (data[0] == 0) {
    pellcore::iso21496::Params params;
    if (pellcore::iso21496::ParseMetadata(p, n, params) &&
        (!std::isfinite(params.baseHdrHeadroom) || !std::isfinite(params.alternateHdrHeadroom)))
      __builtin_trap();
  } else if (data[0] == 1) {
    float h = 0;
    if (pellcore::AppleHeadroomFromXmp(p, n, h) && !(h > 1 && h < 1000)) __builtin_trap();
    (void)pellcore::applegm::XmpContains(p, n);
  } else {
    float h = 0;
    if (pellcore::AppleHeadroomFromExif(p, n, h) && !(h > 1 && h <= 16)) __builtin_trap();
  }
  return 0;
}
