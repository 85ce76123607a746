// The dot-product implementations behind DotI8, for tests and benchmarks that must reach each
// one. Not for other callers: DotI8 picks the right one.
#pragma once
#include <cstdint>

namespace pellcore::semanticsim::detail {

enum class DotPath : uint8_t { Scalar = 0, Sse2 = 1, Avx2 = 2 };

// Chosen once from the processor's features (CPUID, and XGETBV for the YMM state).
DotPath SelectedPath();
// Whether this processor and OS can run the path.
bool PathSupported(DotPath path);

int32_t DotSse2(const int8_t* a, const int8_t* b, int n);
// Only where PathSupported(DotPath::Avx2).
int32_t DotAvx2(const int8_t* a, const int8_t* b, int n);

}  // namespace pellcore::semanticsim::detail
