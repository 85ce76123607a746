// Embedding vectors as signed bytes with one float scale, and their integer dot product.
// Every implementation of the dot product returns the same exact 32-bit sum, so scores never
// depend on the processor.
#pragma once
#include <cstdint>
#include <vector>

namespace pellcore::semanticsim {

// Normalises x (L2) and maps the largest component to +-127; bytes are in -127..127. A vector
// that cannot be normalised (empty, all zero, NaN) gives zero bytes and scale 0.
void QuantizeVec(const float* x, int n, std::vector<int8_t>& out, float& scale);

// Sum of a[i] * b[i] for i below n (0 for n <= 0), exact for n up to 133,144.
int32_t DotI8(const int8_t* a, const int8_t* b, int n);
// The portable reference loop.
int32_t DotI8Ref(const int8_t* a, const int8_t* b, int n);

// "avx2", "sse2" or "scalar": the implementation chosen for this process.
const char* ActivePath();

}  // namespace pellcore::semanticsim
