// Frame producers of streamed animations: each turns one animated file in memory into whole
// canvases one after another, for the stream's worker.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/Pellcore.h"
#include "core/anim/AnimStream.h"
#include "core/decoders/WicAnimReader.h"

namespace pellcore {

// Canvas and frame count of a PNG through the own chunk walker: sides 1 to 100,000, at most
// 4096 frames (a still PNG counts one).
bool ApngPrescan(const uint8_t* data, size_t size, uint32_t& width, uint32_t& height, size_t& frames);

// Milliseconds of an APNG frame shown for `seconds` (its fcTL delay), by way of flicks.
uint32_t ApngDelayMs(double seconds);

// Each null on failure.
std::unique_ptr<IAnimProducer> CreateApngAnimProducer(SharedBytes data, size_t size);
std::unique_ptr<IAnimProducer> CreateWicAnimProducer(std::unique_ptr<WicAnimReader> reader);
std::unique_ptr<IAnimProducer> CreateWebpAnimProducer(SharedBytes data, size_t size);

}  // namespace pellcore
