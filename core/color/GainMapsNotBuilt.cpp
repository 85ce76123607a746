// Gain-map composition is not part of the build yet: every entry answers "no side channel"
// (and no headroom, no metadata), so the decoders keep their SDR pictures.
#include "core/color/AppleGainMap.h"
#include "core/color/IsoGainMap.h"

namespace pellcore {

bool AppleHeadroomFromXmp(const uint8_t*, size_t, float&) { return false; }
bool AppleHeadroomFromExif(const uint8_t*, size_t, float&) { return false; }
bool ComposeAppleGainMapLinear(ImageData&, const uint8_t*, uint32_t, uint32_t, uint32_t, const uint8_t*, uint32_t,
                               uint32_t, uint32_t, const uint8_t*, size_t, float, float, const char*,
                               const CancelToken*) {
  return false;
}

namespace iso21496 {

bool ParseMetadata(const uint8_t*, size_t, Params&) { return false; }
bool BuildIsoGainMapSideChannel(ImageData&, const uint8_t*, uint32_t, uint32_t, uint32_t, const float*, const float*,
                                bool, bool, const GainPlane&, const Params&, float, const char*, const CancelToken*) {
  return false;
}
bool RenderSdrRendition(uint8_t*, size_t, const uint8_t*, size_t, uint32_t, uint32_t, uint32_t, BaseSample, uint16_t,
                        const float*, const GainPlane&, const Params&, const char*, const CancelToken*) {
  return false;
}

}  // namespace iso21496
}  // namespace pellcore
