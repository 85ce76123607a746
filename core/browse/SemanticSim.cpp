/*
 * Turns float vectors into signed bytes with one scale, and computes the integer dot product of
 * two such byte vectors. DotI8 asks SelectedPath for the widest instruction set that processor and
 * OS both support; the answer is worked out on first use and kept in a function-local static. The
 * vector loops take whole blocks and finish the tail with the same scalar step as DotI8Ref. Sums
 * wrap modulo 2^32 on every path, so the results agree bit for bit. Where the target is not x86,
 * both vector functions forward to DotI8Ref.
 */
#include "core/browse/SemanticSim.h"

#include <cmath>

#include "core/browse/SemanticSimPaths.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define PELLORA_SIM_X86 1
#endif

namespace pellcore::semanticsim {

// A byte times scale gives back roughly the normalised component. For x = {3, 4} the norm is 5,
// the components are 0.6 and 0.8, scale is 0.8 / 127, and the bytes are 95 (from 95.25) and 127.
void QuantizeVec(const float* x, int n, std::vector<int8_t>& out, float& scale) {
  if (n <= 0) {
    out.clear();
    scale = 0.0f;
    return;
  }
  // Zeroed up front, so the early return for an unusable vector still leaves n zero bytes.
  out.assign(size_t(n), 0);
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += double(x[i]) * double(x[i]);
  // An infinite component makes sum infinite and inv 0; infinity times 0 is then NaN, which the
  // loop below catches.
  const double inv = sum > 0.0 ? 1.0 / std::sqrt(sum) : 0.0;
  float maxAbs = 0.0f;
  for (int i = 0; i < n; ++i) {
    const float y = float(double(x[i]) * inv);
    // A NaN component makes the maximum NaN, as its comparisons all fail otherwise.
    if (std::isnan(y)) {
      maxAbs = y;
      break;
    }
    maxAbs = std::fabs(y) > maxAbs ? std::fabs(y) : maxAbs;
  }
  // Written as a negated comparison so that NaN takes this exit as well as zero.
  if (!(maxAbs > 0.0f)) {
    scale = 0.0f;
    return;
  }
  scale = maxAbs / 127.0f;
  const float m = 127.0f / maxAbs;
  // Adding a full 0.5 to 0.49999997 would round up to 1.0 in float and give 1 instead of 0. With
  // this constant exact halves still go away from zero: 2.5 becomes 3.
  constexpr float kJustBelowHalf = 0.49999997f;
  for (int i = 0; i < n; ++i) {
    const float c = float(double(x[i]) * inv) * m;
    float r = std::trunc(c + std::copysign(kJustBelowHalf, c));
    if (r > 127.0f) r = 127.0f;
    if (r < -127.0f) r = -127.0f;
    out[size_t(i)] = int8_t(r);
  }
}

int32_t DotI8Ref(const int8_t* a, const int8_t* b, int n) {
  // Unsigned so that sums past the exact range wrap as the SIMD lanes do.
  uint32_t sum = 0;
  for (int i = 0; i < n; ++i) sum += uint32_t(int32_t(a[i]) * int32_t(b[i]));
  return int32_t(sum);
}

namespace detail {

#if PELLORA_SIM_X86
namespace {

struct Features {
  bool sse2 = false;
  bool avx2 = false;
};

// Executes XGETBV, which faults unless the OS has set OSXSAVE, so ProbeFeatures checks that bit
// first. The target attribute enables the instruction for this function alone.
__attribute__((target("xsave"))) uint64_t ReadXcr0() { return _xgetbv(0); }

Features ProbeFeatures() {
  Features f;
  const unsigned highest = __get_cpuid_max(0, nullptr);
  if (highest == 0) return f;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  __cpuid(1, eax, ebx, ecx, edx);
  f.sse2 = (edx >> 26) & 1u;
  const bool osxsave = (ecx >> 27) & 1u;
  const bool avx = (ecx >> 28) & 1u;
  if (osxsave && avx && highest >= 7) {
    const uint64_t xcr0 = ReadXcr0();
    // Bits 1 and 2 say that the OS saves the XMM and YMM registers on a context switch. Without
    // both, AVX2 code must not run even if the processor has it.
    if ((xcr0 & 0x6u) == 0x6u) {
      __cpuid_count(7, 0, eax, ebx, ecx, edx);
      f.avx2 = (ebx >> 5) & 1u;
    }
  }
  return f;
}

const Features& CpuFeatures() {
  static const Features features = ProbeFeatures();
  return features;
}

}  // namespace

bool PathSupported(DotPath path) {
  switch (path) {
    case DotPath::Scalar: return true;
    case DotPath::Sse2: return CpuFeatures().sse2;
    case DotPath::Avx2: return CpuFeatures().avx2;
  }
  return false;
}

DotPath SelectedPath() {
  static const DotPath path = CpuFeatures().avx2 ? DotPath::Avx2
                              : CpuFeatures().sse2 ? DotPath::Sse2
                                                   : DotPath::Scalar;
  return path;
}

__attribute__((target("sse2"))) int32_t DotSse2(const int8_t* a, const int8_t* b, int n) {
  __m128i acc = _mm_setzero_si128();
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    // Each byte doubled into a 16-bit lane, then shifted down arithmetically: sign extension.
    const __m128i aLo = _mm_srai_epi16(_mm_unpacklo_epi8(va, va), 8);
    const __m128i aHi = _mm_srai_epi16(_mm_unpackhi_epi8(va, va), 8);
    const __m128i bLo = _mm_srai_epi16(_mm_unpacklo_epi8(vb, vb), 8);
    const __m128i bHi = _mm_srai_epi16(_mm_unpackhi_epi8(vb, vb), 8);
    // Multiplies eight 16-bit pairs and adds neighbours into four 32-bit lanes. A lane gains at
    // most 2 * 128 * 128 = 32768 per step.
    acc = _mm_add_epi32(acc, _mm_madd_epi16(aLo, bLo));
    acc = _mm_add_epi32(acc, _mm_madd_epi16(aHi, bHi));
  }
  alignas(16) uint32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
  uint32_t sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  for (; i < n; ++i) sum += uint32_t(int32_t(a[i]) * int32_t(b[i]));
  return int32_t(sum);
}

__attribute__((target("avx2"))) int32_t DotAvx2(const int8_t* a, const int8_t* b, int n) {
  __m256i acc0 = _mm256_setzero_si256();
  __m256i acc1 = _mm256_setzero_si256();
  int i = 0;
  // Two 16-element steps per turn keep two multiply-add chains in flight.
  for (; i + 32 <= n; i += 32) {
    const __m256i a0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
    const __m256i b0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
    const __m256i a1 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 16)));
    const __m256i b1 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 16)));
    acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(a0, b0));
    acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(a1, b1));
  }
  for (; i + 16 <= n; i += 16) {
    const __m256i a0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
    const __m256i b0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
    acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(a0, b0));
  }
  const __m256i acc = _mm256_add_epi32(acc0, acc1);
  // Folds eight lanes to four, then two, then one, by adding the upper half to the lower each
  // time.
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
  uint32_t sum = uint32_t(_mm_cvtsi128_si32(s));
  // For n = 50 the loops above take 32 and 16 elements, and this one the last 2.
  for (; i < n; ++i) sum += uint32_t(int32_t(a[i]) * int32_t(b[i]));
  return int32_t(sum);
}

#else

bool PathSupported(DotPath path) { return path == DotPath::Scalar; }
DotPath SelectedPath() { return DotPath::Scalar; }
int32_t DotSse2(const int8_t* a, const int8_t* b, int n) { return DotI8Ref(a, b, n); }
int32_t DotAvx2(const int8_t* a, const int8_t* b, int n) { return DotI8Ref(a, b, n); }

#endif

}  // namespace detail

int32_t DotI8(const int8_t* a, const int8_t* b, int n) {
  if (n <= 0) return 0;
  switch (detail::SelectedPath()) {
    case detail::DotPath::Avx2: return detail::DotAvx2(a, b, n);
    case detail::DotPath::Sse2: return detail::DotSse2(a, b, n);
    case detail::DotPath::Scalar: break;
  }
  return DotI8Ref(a, b, n);
}

const char* ActivePath() {
  switch (detail::SelectedPath()) {
    case detail::DotPath::Avx2: return "avx2";
    case detail::DotPath::Sse2: return "sse2";
    case detail::DotPath::Scalar: break;
  }
  return "scalar";
}

}  // namespace pellcore::semanticsim
