// Helpers of the animation tests: shared bytes from a vector, and every frame of a stream
// fetched as a viewer would.
#pragma once
#include <cstdint>
#include <vector>

#include "core/Pellcore.h"
#include "core/anim/AnimStream.h"

namespace animtest {

pellcore::SharedBytes Share(const std::vector<uint8_t>& bytes);
// Sets the target to each frame in turn and waits (up to 20 s) for it; an image without
// pixels where the stream failed or timed out.
std::vector<pellcore::ImageData> StreamFrames(pellcore::AnimStream& stream);

}  // namespace animtest
