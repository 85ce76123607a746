// Ugoira animations: a ZIP of frame images with an optional "animation.json" listing them.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/Pellcore.h"

namespace pellcore {

// The first frame of a Ugoira ZIP held in memory, for still display; out's animated says
// whether the container lists two or more frames. The box and mode are accepted, not used.
bool DecodeUgoiraFirstFrame(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode,
                            ImageData& out, const CancelToken* token);

}  // namespace pellcore
