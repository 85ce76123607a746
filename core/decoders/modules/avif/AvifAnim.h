// AVIF sequences for the animation code: the pre-scan, the stream producer and the resident
// frames, which convert colour alike so a frame looks the same in both modes.
#pragma once
#include <vector>

#include "core/AnimProducer.h"

namespace pellcore::avifanim {

bool Prescan(const uint8_t* data, size_t size, uint32_t& count, uint32_t& width, uint32_t& height);
IAnimProducer* NewProducer(SharedBytes data, size_t size);
bool DecodeFrames(const uint8_t* data, size_t size, std::vector<AnimFrame>& frames, uint32_t& canvasWidth,
                  uint32_t& canvasHeight, const CancelToken* token);

}  // namespace pellcore::avifanim
