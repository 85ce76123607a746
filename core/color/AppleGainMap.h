// Apple HDR gain maps: the headroom an Apple picture records for its map, and the side
// channel composed from an SDR base and its decoded map (a JPEG's own map is found and
// decoded in core/decoders/AppleGainMapJpeg.h).
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/Pellcore.h"

namespace pellcore {

// The "HDRGainMapHeadroom" of an XMP packet; true only for a value above 1.
bool AppleHeadroomFromXmp(const uint8_t* xmp, size_t size, float& headroom);
// The headroom from the Apple maker note of an EXIF block (bytes from its TIFF header).
bool AppleHeadroomFromExif(const uint8_t* exif, size_t size, float& headroom);
// Attaches image's HDR side channel composed from the BGRA8 base and the BGRA8 rows of the
// decoded map; icc is the base's profile (may be empty).
bool ComposeAppleGainMapLinear(ImageData& image, const uint8_t* base, uint32_t baseWidth, uint32_t baseHeight,
                               uint32_t baseStride, const uint8_t* gain, uint32_t gainWidth, uint32_t gainHeight,
                               uint32_t gainStride, const uint8_t* icc, size_t iccSize, float headroom,
                               float displayBoost, const char* name, const CancelToken* token);

namespace applegm {
// The first "HDRGainMapHeadroom" value in the packet above 0, finite and below 1,000, in
// the attribute or the element form.
bool XmpFloat(const uint8_t* packet, size_t size, float& value);
// The packet names the map ("hdrgainmap").
bool XmpContains(const uint8_t* packet, size_t size);
}  // namespace applegm

}  // namespace pellcore
