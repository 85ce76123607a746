// Reproducible filler bytes for the volume tests: the same seed gives the same bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace voltest {

std::vector<uint8_t> Pattern(size_t n, uint32_t seed);

}  // namespace voltest
