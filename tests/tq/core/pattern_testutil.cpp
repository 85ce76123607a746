/*
 * Fills a buffer from a multiply-and-add generator stepped once per byte, keeping each state's top
 * byte.
 */
#include "tests/tq/core/pattern_testutil.h"

namespace voltest {

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    out[i] = static_cast<uint8_t>(seed >> 24);
  }
  return out;
}

}  // namespace voltest
