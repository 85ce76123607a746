// The engine's pixel-buffer rules as the codec applies them before every allocation.
#pragma once
#include <cstddef>
#include <cstdint>

namespace plat::imageio {

// A 4-byte-per-pixel buffer of w x h passes the engine's buffer-size rule.
bool WithinBufferRule(uint64_t w, uint64_t h);
// ... and its bytes (at bytesPerPixel) also fit the decode budget.
bool WithinBudget(uint64_t w, uint64_t h, uint32_t bytesPerPixel = 4);
// Bytes of a raw (non-pixel) working buffer fit the decode budget.
bool BytesWithinBudget(uint64_t bytes);

}  // namespace plat::imageio
