// The Apple gain map of a JPEG: found through the MPF index, decoded with the JPEG decoder
// and composed into the picture's HDR side channel by the colour code.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/Pellcore.h"

namespace pellcore {

// A JPEG with an Apple gain map: a later image of its MPF index whose XMP names the map and
// its headroom.
bool HasAppleGainMap(const uint8_t* data, size_t size);
// Attaches image's HDR side channel (at the full size of the primary) from the JPEG's map.
bool DecodeAppleGainMapLinear(const uint8_t* data, size_t size, ImageData& image, float displayBoost,
                              const CancelToken* token);

}  // namespace pellcore
