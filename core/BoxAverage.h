// Area averaging as the engine shrinks a picture into a box: the source cells of each output
// pixel, and the mean of a row of cells of BGRA8. Standard library only, so a decode helper
// that links nothing of the engine shrinks exactly as the engine does.
#pragma once
#include <cstddef>
#include <cstdint>

namespace pellcore::box {

// Source span [first, last) of output cell i of n over a source extent.
void CellSpan(uint32_t extent, uint32_t i, uint32_t n, uint32_t& first, uint32_t& last);

// The mean of each cell of count BGRA8 rows (stride bytes apart) into one output row of outW
// pixels; output pixel c averages columns [colFirst[c], colLast[c]). sums is scratch for
// 4 x outW values.
void AverageCellRow(const uint8_t* rows, size_t stride, uint32_t count, const uint32_t* colFirst,
                    const uint32_t* colLast, uint32_t outW, uint64_t* sums, uint8_t* out);

}  // namespace pellcore::box
