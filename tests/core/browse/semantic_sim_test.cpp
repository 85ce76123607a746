// Int8 quantisation of embedding vectors and the dot product on every implementation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/browse/SemanticSim.h"
#include "core/browse/SemanticSimPaths.h"

namespace {

using namespace pellcore::semanticsim;
using detail::DotPath;

struct QuantCase {
  const char* name;
  std::vector<float> in;
  std::vector<int8_t> bytes;
  float scale;  // expected exactly (a float computed as the definition says)
};

// Worked example for 3,4: the norm is 5, giving 0.6 and 0.8. The largest magnitude maps to 127, so
// scale is 0.8 / 127 and 0.6 becomes 95.25, stored as 95. One NaN or infinity turns the whole
// vector into zeros with scale 0.
TEST(QuantizeVec, Table) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<QuantCase> cases = {
      {"3,4", {3, 4}, {95, 127}, 0.8f / 127.0f},
      {"half rounds away from zero", {0.5f, 0.25f, -0.125f}, {127, 64, -32}, float(float(0.5 / std::sqrt(0.328125)) / 127.0f)},
      {"opposite", {1, -1}, {127, -127}, float(float(1.0 / std::sqrt(2.0)) / 127.0f)},
      {"one positive", {7}, {127}, 1.0f / 127.0f},
      {"one negative", {-0.25f}, {-127}, 1.0f / 127.0f},
      {"all zero", {0, 0, 0}, {0, 0, 0}, 0.0f},
      {"NaN", {1, nan, 2}, {0, 0, 0}, 0.0f},
      {"infinity", {1, inf}, {0, 0}, 0.0f},
      {"empty", {}, {}, 0.0f},
  };
  for (const QuantCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int8_t> out = {9, 9, 9, 9, 9};  // stale content must not survive
    // No case expects a negative scale, so a call that leaves it unwritten fails, also where the
    // result is 0.
    float scale = -1.0f;
    QuantizeVec(c.in.data(), int(c.in.size()), out, scale);
    EXPECT_EQ(out, c.bytes);
    EXPECT_EQ(scale, c.scale);
  }
  EXPECT_FLOAT_EQ(0.8f / 127.0f, 0.0062992126f);
}

TEST(QuantizeVec, NegativeLengthLeavesEmpty) {
  std::vector<int8_t> out = {1, 2};
  float scale = 1.0f;
  // With a negative length the null pointer must not be read, yet both outputs are still reset.
  QuantizeVec(nullptr, -3, out, scale);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(scale, 0.0f);
}

TEST(QuantizeVec, NeverMinus128AndApproximatesNormalisedInput) {
  std::mt19937 rng(7);
  std::normal_distribution<float> dist(0.0f, 3.0f);
  std::vector<float> x(512);
  for (float& v : x) v = dist(rng);
  std::vector<int8_t> q;
  float scale = 0;
  QuantizeVec(x.data(), int(x.size()), q, scale);
  double norm = 0;
  for (float v : x) norm += double(v) * v;
  norm = std::sqrt(norm);
  for (size_t i = 0; i < x.size(); ++i) {
    ASSERT_NE(q[i], -128);
    // Rounding moves a value by at most half a step, and one step is scale; the small extra term
    // allows for float error.
    EXPECT_NEAR(q[i] * scale, x[i] / norm, scale * 0.5 + 1e-6) << i;
  }
  // Self-similarity of a normalised vector is close to 1.
  EXPECT_NEAR(scale * (scale * float(DotI8(q.data(), q.data(), int(q.size())))), 1.0f, 0.01f);
}

struct PathCase {
  const char* name;
  DotPath path;
  int32_t (*fn)(const int8_t*, const int8_t*, int);
};

// The dispatch row calls DotI8, which picks its own implementation; its Scalar value only feeds
// the support check in SetUp.
const PathCase kPaths[] = {
    {"scalar", DotPath::Scalar, DotI8Ref},
    {"sse2", DotPath::Sse2, detail::DotSse2},
    {"avx2", DotPath::Avx2, detail::DotAvx2},
    {"dispatch", DotPath::Scalar, DotI8},
};

class DotPaths : public ::testing::TestWithParam<PathCase> {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so instructions the processor lacks are
    // never executed.
    if (!detail::PathSupported(GetParam().path)) GTEST_SKIP() << GetParam().name << " not supported on this processor";
    RecordProperty("path", GetParam().name);
    std::printf("dot path under test: %s (dispatch uses %s)\n", GetParam().name, ActivePath());
  }
};

TEST_P(DotPaths, EqualsReferenceForEveryLengthUpTo300) {
  std::mt19937 rng(1234);
  // Includes -128, which QuantizeVec does not produce, so the implementations are compared over
  // the full int8 range. The distribution draws int because the standard does not allow int8_t
  // there.
  std::uniform_int_distribution<int> byte(-128, 127);
  // The 64 spare elements leave room for the shifted starts: offset 7 with length 300 reads up to
  // element 306.
  std::vector<int8_t> a(300 + 64), b(300 + 64);
  for (auto& v : a) v = int8_t(byte(rng));
  for (auto& v : b) v = int8_t(byte(rng));
  for (int offset : {0, 1, 7}) {  // unaligned starts too
    for (int n = 0; n <= 300; ++n) {
      ASSERT_EQ(GetParam().fn(a.data() + offset, b.data() + offset, n), DotI8Ref(a.data() + offset, b.data() + offset, n))
          << "n=" << n << " offset=" << offset;
    }
  }
}

TEST_P(DotPaths, ExactAtTheLargestLengthThatFits) {
  // One more element would add 16129 and pass INT32_MAX. The limit holds for magnitudes up to 127;
  // with -128 on both sides, 131072 elements already reach 2^31.
  const int n = 133144;
  std::vector<int8_t> a(n, 127), b(n, 127), c(n, -127);
  EXPECT_EQ(GetParam().fn(a.data(), b.data(), n), 2147479576);  // 16129 * 133144 < 2^31
  EXPECT_EQ(GetParam().fn(a.data(), c.data(), n), -2147479576);
}

// The suffix becomes part of the test name, so names in kPaths must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(All, DotPaths, ::testing::ValuesIn(kPaths),
                         [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

TEST(DotI8, NonPositiveLengthIsZero) {
  const int8_t a[4] = {1, 2, 3, 4};
  EXPECT_EQ(DotI8(a, a, 0), 0);
  EXPECT_EQ(DotI8(a, a, -5), 0);
}

TEST(DotI8, ActivePathIsTheBestSupportedAndStable) {
  const char* first = ActivePath();
  // Expects the widest supported implementation, trying AVX2, then SSE2, then scalar.
  const char* expected = detail::PathSupported(DotPath::Avx2)   ? "avx2"
                         : detail::PathSupported(DotPath::Sse2) ? "sse2"
                                                                : "scalar";
  EXPECT_STREQ(first, expected);
  for (int i = 0; i < 3; ++i) EXPECT_STREQ(ActivePath(), first);
  std::printf("active dot path: %s\n", first);
}

}  // namespace
