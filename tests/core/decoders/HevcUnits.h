// HEVC parameter set units built from the syntax, for files and streams no encoder writes.
#pragma once
#include <cstdint>
#include <vector>

namespace dectest {

// A sequence parameter set unit (its two-byte header first) as far as the picture size, with
// the emulation prevention bytes a stream has; chroma 3 is 4:4:4, subLayers 0..7. What
// follows the size is cut, so libde265 refuses the set: enough for checks that read the size.
std::vector<uint8_t> Sps(uint64_t width, uint64_t height, unsigned chroma = 1, unsigned subLayers = 0);

}  // namespace dectest
