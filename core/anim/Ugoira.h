// Ugoira animations: a ZIP of frame images with an optional "animation.json" listing them.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/Pellcore.h"
#include "core/anim/Animation.h"

namespace pellcore {

// Starts with a ZIP local header.
bool LooksLikeZipContainer(const uint8_t* data, size_t size);

// The Ugoira road of the animation entry: resident whole-canvas frames when they fit the
// budget, else a stream. Every frame is shown on frame 0's canvas, cropped or padded.
// mode is set to "resident" or "stream" once the choice is made.
bool DecodeUgoiraAnimation(SharedBytes data, size_t size, uint64_t budget, AnimSet& set, const CancelToken* token,
                           const char*& mode);

// The first frame of a Ugoira ZIP held in memory, for still display; out's animated says
// whether the container lists two or more frames. The box and mode are accepted, not used.
bool DecodeUgoiraFirstFrame(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode,
                            ImageData& out, const CancelToken* token);

}  // namespace pellcore
