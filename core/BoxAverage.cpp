#include "core/BoxAverage.h"

#include <algorithm>

namespace pellcore::box {

void CellSpan(uint32_t extent, uint32_t i, uint32_t n, uint32_t& first, uint32_t& last) {
  first = static_cast<uint32_t>(static_cast<uint64_t>(extent) * i / n);
  last = static_cast<uint32_t>(static_cast<uint64_t>(extent) * (i + 1) / n);
  if (last <= first) last = first + 1;
  if (last > extent) last = extent;
}

void AverageCellRow(const uint8_t* rows, size_t stride, uint32_t count, const uint32_t* colFirst,
                    const uint32_t* colLast, uint32_t outW, uint64_t* sums, uint8_t* out) {
  std::fill(sums, sums + static_cast<size_t>(outW) * 4, 0);
  // A cell can cover more than 2^32 / 255 pixels, so the sums are 64-bit.
  for (uint32_t y = 0; y < count; ++y) {
    const uint8_t* row = rows + y * stride;
    for (uint32_t c = 0; c < outW; ++c) {
      uint64_t b = 0, g = 0, rr = 0, a = 0;
      const uint8_t* p = row + static_cast<size_t>(colFirst[c]) * 4;
      const uint8_t* end = row + static_cast<size_t>(colLast[c]) * 4;
      for (; p < end; p += 4) {
        b += p[0];
        g += p[1];
        rr += p[2];
        a += p[3];
      }
      uint64_t* s = &sums[static_cast<size_t>(c) * 4];
      s[0] += b;
      s[1] += g;
      s[2] += rr;
      s[3] += a;
    }
  }
  for (uint32_t c = 0; c < outW; ++c) {
    const uint64_t cells = static_cast<uint64_t>(colLast[c] - colFirst[c]) * count;
    const uint64_t* s = &sums[static_cast<size_t>(c) * 4];
    uint8_t* o = out + static_cast<size_t>(c) * 4;
    // The divisions were most of a thumbnail's downscale: a cell of fewer than 2^32 / 255
    // pixels has sums that fit 32 bits, whose division is the cheaper one (same quotient).
    if (cells <= UINT32_MAX / 255) {
      const uint32_t d = static_cast<uint32_t>(cells);
      for (int k = 0; k < 4; ++k) o[k] = static_cast<uint8_t>(static_cast<uint32_t>(s[k]) / d);
    } else {
      for (int k = 0; k < 4; ++k) o[k] = static_cast<uint8_t>(s[k] / cells);
    }
  }
}

}  // namespace pellcore::box
