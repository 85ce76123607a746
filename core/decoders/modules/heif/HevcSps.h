// The picture size a sequence parameter set declares, read before libde265 sees the unit:
// libde265 allocates its pictures at that size whatever the file says around it.
#pragma once
#include <cstddef>
#include <cstdint>

namespace pellcore {

// True when unit (a whole NAL unit, its two-byte header first) is a sequence parameter set of
// the base layer whose picture width and height, in luma samples, could be read.
bool HevcSpsPictureSize(const uint8_t* unit, size_t size, uint64_t& width, uint64_t& height);

}  // namespace pellcore
