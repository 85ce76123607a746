/*
 * Tests the transfer curves, gamut matrices, ICC profile readers, lookup tables and tone mappers
 * that turn HDR pixels into 8-bit BGRA. Single curves are checked at known points, then as
 * per-pixel operators, and last through TonemapSideToBgra8 and TonemapCicpToBgra8 on whole images.
 * Little CMS builds the ICC profiles and evaluates them as an independent reference, and damaged
 * variants are made by editing the saved bytes through TagAt and PutBe32. The banding tests change
 * a shared thread count and put it back to 0 when they are done.
 */
#include "core/color/HdrTransfer.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "core/color/RowBands.h"
#include "icc_testutil.h"
#include "log_capture_testutil.h"

namespace {

namespace hdr = pellcore::hdr;
using pellcore::ImageData;

// Linear values in the roll-off rows are relative to SDR white at 1.0. With headroom 3.0 the knee
// is at 1 + 0.75 * (3 - 1) = 2.5, so 2.4 passes unchanged and 50.0 ends at 3.0.
TEST(TransferFunctions, ValuesAtTheDefiningPoints) {
  struct Case {
    const char* name;
    std::function<float()> f;
    // A tolerance of 0 demands the exact value, which holds where a curve passes its input
    // through, halves it or clips it.
    float expected, tolerance;
  } cases[] = {
      {"pq 1.0 is 10000 nits", [] { return hdr::PqToLinearNits(1.0f); }, 10000.0f, 0.5f},
      {"pq 0 is black", [] { return hdr::PqToLinearNits(0.0f); }, 0.0f, 0.0f},
      {"pq below 0 is black", [] { return hdr::PqToLinearNits(-0.3f); }, 0.0f, 0.0f},
      {"pq 0.58 is about 203 nits", [] { return hdr::PqToLinearNits(0.5806f); }, 203.0f, 1.0f},
      {"10000 nits is pq 1.0", [] { return hdr::LinearNitsToPq(10000.0f); }, 1.0f, 1e-6f},
      {"20000 nits is clamped", [] { return hdr::LinearNitsToPq(20000.0f); }, 1.0f, 1e-6f},
      {"203 nits is about pq 0.58", [] { return hdr::LinearNitsToPq(203.0f); }, 0.5806f, 0.001f},
      {"no light is pq 0", [] { return hdr::LinearNitsToPq(0.0f); }, 0.0f, 0.0f},
      {"NaN nits is pq 0", [] { return hdr::LinearNitsToPq(std::nanf("")); }, 0.0f, 0.0f},
      {"hlg 0.5 is 1/12", [] { return hdr::HlgToLinearScene(0.5f); }, 1.0f / 12.0f, 1e-7f},
      {"hlg 1.0 is about 1", [] { return hdr::HlgToLinearScene(1.0f); }, 1.0f, 0.001f},
      {"hlg 0.25 is square law", [] { return hdr::HlgToLinearScene(0.25f); }, 0.0625f / 3, 1e-7f},
      {"srgb linear toe", [] { return hdr::SrgbToLinear(0.04045f); }, 0.04045f / 12.92f, 1e-8f},
      {"srgb 1", [] { return hdr::SrgbToLinear(1.0f); }, 1.0f, 1e-6f},
      {"srgb 0.5", [] { return hdr::SrgbToLinear(0.5f); }, 0.214041f, 1e-5f},
      {"bt709 toe", [] { return hdr::Rec709ToLinear(0.0405f); }, 0.009f, 1e-7f},
      {"bt709 1", [] { return hdr::Rec709ToLinear(1.0f); }, 1.0f, 1e-6f},
      {"scene tone below the shoulder", [] { return hdr::RollOffToSdr(0.6f); }, 0.6f, 0.0f},
      {"scene tone far above", [] { return hdr::RollOffToSdr(100.0f); }, 1.0f, 1e-6f},
      {"rwtmo halves sdr", [] { return hdr::RwtmoToSdr(0.5f); }, 0.25f, 0.0f},
      {"rwtmo at 1", [] { return hdr::RwtmoToSdr(1.0f); }, 0.5f, 0.0f},
      {"rwtmo at its top", [] { return hdr::RwtmoToSdr(4.9261084f); }, 1.0f, 0.0f},
      {"rwtmo just below its top", [] { return hdr::RwtmoToSdr(4.926f); }, 1.0f, 1e-4f},
      {"headroom: sdr kept", [] { return hdr::RollOffToHeadroom(0.8f, 3.0f); }, 0.8f, 0.0f},
      {"headroom 1 clips", [] { return hdr::RollOffToHeadroom(2.0f, 1.0f); }, 1.0f, 0.0f},
      {"headroom: below the knee", [] { return hdr::RollOffToHeadroom(2.4f, 3.0f); }, 2.4f, 0.0f},
      {"headroom: far above", [] { return hdr::RollOffToHeadroom(50.0f, 3.0f); }, 3.0f, 1e-5f},
      {"peak at or below headroom clips", [] { return hdr::RollOffToHeadroomPeak(5.0f, 3.0f, 2.0f); }, 3.0f, 0.0f},
      {"peak maps onto the headroom", [] { return hdr::RollOffToHeadroomPeak(10.0f, 2.0f, 10.0f); }, 2.0f, 1e-4f},
      {"peak roll-off keeps sdr", [] { return hdr::RollOffToHeadroomPeak(0.9f, 2.0f, 10.0f); }, 0.9f, 0.0f},
      {"peak headroom 1", [] { return hdr::RollOffToHeadroomPeak(5.0f, 1.0f, 10.0f); }, 1.0f, 0.0f},
  };
  for (auto& c : cases) EXPECT_NEAR(c.f(), c.expected, c.tolerance) << c.name;
}

TEST(TransferFunctions, PqRoundTripsAndCurvesAreContinuous) {
  // The tolerance grows with the value, 0.1 % of it, because the steep top of the PQ curve
  // magnifies float rounding.
  for (float nits : {0.1f, 1.0f, 100.0f, 203.0f, 1000.0f, 4000.0f, 9999.0f})
    EXPECT_NEAR(hdr::PqToLinearNits(hdr::LinearNitsToPq(nits)), nits, nits * 1e-3f) << nits;
  // RWTMO: slope 0.5 on both sides of 1.0; it reaches 1.0 at its top without a jump.
  const float e = 1e-3f;
  // Compares the slope just below and just above 1.0 over a step of 0.001. A kink there would show
  // as a visible edge at SDR white.
  EXPECT_NEAR((hdr::RwtmoToSdr(1.0f) - hdr::RwtmoToSdr(1.0f - e)) / e, 0.5f, 1e-3f);
  EXPECT_NEAR((hdr::RwtmoToSdr(1.0f + e) - hdr::RwtmoToSdr(1.0f)) / e, 0.5f, 2e-3f);
  EXPECT_NEAR(hdr::RwtmoToSdr(4.9261084f - 1e-4f), 1.0f, 1e-4f);
  float last = 0.0f;
  // Goes past the top of the curve to 6.0, so the flat part after it is included in the check that
  // brightness order is kept.
  for (float x = 0.01f; x < 6.0f; x += 0.01f) {
    const float y = hdr::RwtmoToSdr(x);
    EXPECT_GE(y, last) << x;
    last = y;
  }
  // The headroom roll-off is continuous at its knee.
  const float knee = 1.0f + 0.75f * (3.0f - 1.0f);
  EXPECT_NEAR(hdr::RollOffToHeadroom(knee + 1e-4f, 3.0f), knee, 2e-4f);
}

// A row sum is what the matrix makes of white (1, 1, 1) in that channel, so a sum of 1 keeps white
// white.
float RowSum(const float* m, int r) { return m[r * 3] + m[r * 3 + 1] + m[r * 3 + 2]; }

TEST(GamutMatrices, FixedMatricesKeepWhiteAndMatchTheirProfiles) {
  // Compares addresses: the lookup hands out the fixed tables themselves, so callers neither copy
  // nor free them.
  EXPECT_EQ(hdr::CicpPrimariesToBt709(9), hdr::kBt2020ToBt709);
  EXPECT_EQ(hdr::CicpPrimariesToBt709(11), hdr::kP3ToBt709);
  EXPECT_EQ(hdr::CicpPrimariesToBt709(12), hdr::kP3ToBt709);
  // Null stands for no conversion, both for primaries that are already BT.709 and for codes
  // without a table.
  for (uint16_t p : {0, 1, 2, 10, 13}) EXPECT_EQ(hdr::CicpPrimariesToBt709(p), nullptr) << p;
  for (const float* m : {hdr::kBt2020ToBt709, hdr::kP3ToBt709})
    for (int r = 0; r < 3; ++r) EXPECT_NEAR(RowSum(m, r), 1.0f, 2e-4f);
  // The same matrices derived from Little CMS profiles of those primaries.
  const cmsCIExyYTRIPLE bt2020 = {{0.708, 0.292, 1}, {0.170, 0.797, 1}, {0.131, 0.046, 1}};
  auto icc2020 = colortest::RgbProfileBytes(bt2020, cmsBuildGamma(nullptr, 1.0));
  auto iccP3 = colortest::DisplayP3ProfileBytes();
  struct Case {
    const std::vector<uint8_t>* icc;
    const float* expected;
  } cases[] = {{&icc2020, hdr::kBt2020ToBt709}, {&iccP3, hdr::kP3ToBt709}};
  for (auto& c : cases) {
    float m[9];
    ASSERT_TRUE(hdr::IccToBt709Matrix(c.icc->data(), c.icc->size(), m));
    // The profile route stores rounded fixed-point colorants adapted to the profile white, so it
    // matches the fixed tables only to about 0.003.
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(m[i], c.expected[i], 3e-3f) << i;
  }
}

// Offset and size of a tag in profile bytes (test-side reading of the tag table).
bool TagAt(const std::vector<uint8_t>& icc, const char* sig, size_t& off, size_t& len) {
  auto be = [&](size_t at) {
    return (uint32_t(icc[at]) << 24) | (uint32_t(icc[at + 1]) << 16) | (uint32_t(icc[at + 2]) << 8) | icc[at + 3];
  };
  const uint32_t want = be(0) * 0 + ((uint32_t(uint8_t(sig[0])) << 24) | (uint32_t(uint8_t(sig[1])) << 16) |
                                     (uint32_t(uint8_t(sig[2])) << 8) | uint8_t(sig[3]));
  // An ICC profile keeps its tag count at byte 128 and 12-byte entries from byte 132, each holding
  // signature, offset and size in big-endian order. Entry 2, for example, starts at 132 + 24 =
  // 156.
  for (uint32_t i = 0, n = be(128); i < n; ++i) {
    size_t e = 132 + 12 * i;
    if (be(e) == want) {
      off = be(e + 4);
      len = be(e + 8);
      return true;
    }
  }
  // off and len are not written on a miss, so callers check the result before using them.
  return false;
}

void PutBe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v >> 24), b[at + 1] = uint8_t(v >> 16), b[at + 2] = uint8_t(v >> 8), b[at + 3] = uint8_t(v);
}

// Overwrites the nine values of an existing chad tag in place, which keeps the tag's size and the
// rest of the profile valid.
void PutChad(std::vector<uint8_t>& icc, const double (&m)[9]) {
  size_t off, len;
  ASSERT_TRUE(TagAt(icc, "chad", off, len));
  // The values follow 8 bytes of type and reserved data as signed 16.16 fixed point: 2 is stored
  // as 131072. The cast through int32_t keeps negative values in two's complement.
  for (int i = 0; i < 9; ++i) PutBe32(icc, off + 8 + 4 * i, static_cast<uint32_t>(static_cast<int32_t>(std::lround(m[i] * 65536))));
}

TEST(IccToBt709Matrix, AcceptsOnlyProfilesThatKeepWhite) {
  const std::vector<uint8_t> srgb = colortest::SrgbProfileBytes();
  float m[9];
  ASSERT_TRUE(hdr::IccToBt709Matrix(srgb.data(), srgb.size(), m));
  // sRGB already has BT.709 primaries, so the result is the identity; indices 0, 4 and 8 are its
  // diagonal.
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(m[i], i % 4 == 0 ? 1.0f : 0.0f, 3e-3f) << i;

  struct Case {
    const char* name;
    // Each edit damages one thing in a working sRGB profile, so the outcome can be put down to
    // that edit.
    std::function<void(std::vector<uint8_t>&)> edit;
    bool accepted;
  } cases[] = {
      {"red colorant scaled so white maps to 1.1",
       [](std::vector<uint8_t>& icc) {
         size_t off, len;
         ASSERT_TRUE(TagAt(icc, "rXYZ", off, len));
         for (int i = 0; i < 3; ++i) {
           // Rebuilds the signed big-endian number first, because the scaling has to act on the
           // value and not on its bytes.
           int32_t v = static_cast<int32_t>((uint32_t(icc[off + 8 + 4 * i]) << 24) | (uint32_t(icc[off + 9 + 4 * i]) << 16) |
                                            (uint32_t(icc[off + 10 + 4 * i]) << 8) | icc[off + 11 + 4 * i]);
           PutBe32(icc, off + 8 + 4 * i, static_cast<uint32_t>(static_cast<int32_t>(v * 1.45)));
         }
       },
       false},
      {"chad of zero determinant falls back to Bradford",
       [](std::vector<uint8_t>& icc) { PutChad(icc, {1, 2, 3, 2, 4, 6, 0, 0, 1}); }, true},
      {"chad doubling every value is used and breaks white", [](std::vector<uint8_t>& icc) {
         // Unlike the matrix 1 2 3, 2 4 6, 0 0 1, whose second row is twice the first, this one
         // can be inverted. It is therefore used, and the white check refuses the profile.
         PutChad(icc, {2, 0, 0, 0, 2, 0, 0, 0, 2});
       }, false},
      {"chad of another type is ignored",
       [](std::vector<uint8_t>& icc) {
         size_t off, len;
         ASSERT_TRUE(TagAt(icc, "chad", off, len));
         // Writes the doubling matrix that was refused above, so acceptance here proves that it
         // was not read.
         PutChad(icc, {2, 0, 0, 0, 2, 0, 0, 0, 2});
         // Changing the first letter of the tag's type signature makes the type unknown while the
         // tag itself is still found.
         icc[off] = 'x';
       },
       true},
      {"green colorant missing",
       [](std::vector<uint8_t>& icc) {
         // Reads only the low byte of the tag count, which is enough for the small profiles built
         // here.
         for (size_t i = 0, n = icc[131]; i < n; ++i)
           if (std::memcmp(&icc[132 + 12 * i], "gXYZ", 4) == 0) std::memcpy(&icc[132 + 12 * i], "zzzz", 4);
       },
       false},
      {"declared size beyond the bytes", [](std::vector<uint8_t>& icc) { PutBe32(icc, 0, uint32_t(icc.size() + 1)); }, false},
      {"tag count over 1024", [](std::vector<uint8_t>& icc) { PutBe32(icc, 128, 1025); }, false},
      {"tag offset inside the header",
       [](std::vector<uint8_t>& icc) {
         // The offset field lies 4 bytes into the entry, and 64 points into the 128-byte header,
         // where no tag data can be.
         for (size_t i = 0, n = icc[131]; i < n; ++i)
           if (std::memcmp(&icc[132 + 12 * i], "bXYZ", 4) == 0) PutBe32(icc, 132 + 12 * i + 4, 64);
       },
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from an intact copy each time, so the edits do not add up.
    std::vector<uint8_t> icc = srgb;
    c.edit(icc);
    EXPECT_EQ(hdr::IccToBt709Matrix(icc.data(), icc.size(), m), c.accepted);
    if (c.accepted) {
      // Looser than the test of the fixed tables, because the matrix went through the profile's
      // rounding and perhaps the Bradford fallback.
      for (int r = 0; r < 3; ++r) EXPECT_NEAR(RowSum(m, r), 1.0f, 0.01f);
    }
  }
  // 131 bytes end one byte short of the tag count, which occupies bytes 128 to 131.
  EXPECT_FALSE(hdr::IccToBt709Matrix(srgb.data(), 131, m));
  EXPECT_FALSE(hdr::IccToBt709Matrix(nullptr, 0, m));
}

// The red curve of saved profile bytes as Little CMS evaluates it.
std::vector<float> LcmsCurve(const std::vector<uint8_t>& icc) {
  cmsHPROFILE p = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
  auto* curve = static_cast<cmsToneCurve*>(cmsReadTag(p, cmsSigRedTRCTag));
  std::vector<float> out(256);
  // The curve belongs to the open profile, so it is evaluated before the profile is closed and is
  // not freed separately.
  for (int k = 0; k < 256; ++k) out[k] = cmsEvalToneCurveFloat(curve, k / 255.0f);
  cmsCloseProfile(p);
  return out;
}

// The version matters for the curve's form: Little CMS saves a parametric curve as para from
// version 4 on and as curv before that, so the cases choose 4.3 or 2.1.
std::vector<uint8_t> CurveProfile(cmsToneCurve* curve, double version) {
  const cmsCIExyYTRIPLE bt709 = {{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}};
  return colortest::RgbProfileBytes(bt709, curve, version);
}

TEST(IccToLinearLut8, ParametricAndSampledCurvesMatchLittleCms) {
  struct Case {
    const char* name;
    // Little CMS numbers the parametric types from 1 and ICC from 0, so para 3 is type 4 here.
    int lcmsType;  // 0 = tabulated
    std::vector<double> params;
    double version;
  } cases[] = {
      {"para 0 gamma", 1, {2.2}, 4.3},
      {"para 1", 2, {2.0, 0.9, 0.1}, 4.3},
      {"para 2", 3, {2.4, 0.95, 0.05, 0.02}, 4.3},
      {"para 3 srgb", 4, {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045}, 4.3},
      {"para 4 with offsets", 5, {2.2, 0.9, 0.05, 0.1, 0.05, 0.01, 0.02}, 4.3},
      {"curv single gamma", 1, {1.8}, 2.1},
      {"curv sampled", 0, {}, 2.1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    cmsToneCurve* curve;
    if (c.lcmsType == 0) {
      std::vector<cmsUInt16Number> table(33);
      for (size_t i = 0; i < table.size(); ++i) {
        double x = i / 32.0;
        // Samples a smooth S-curve at 33 points, with x = 0.5 giving 0.5. No single gamma fits it,
        // so the reader has to interpolate between entries.
        table[i] = static_cast<cmsUInt16Number>(std::lround(65535 * (x * x * (3 - 2 * x))));
      }
      curve = cmsBuildTabulatedToneCurve16(nullptr, static_cast<cmsUInt32Number>(table.size()), table.data());
    } else {
      curve = cmsBuildParametricToneCurve(nullptr, c.lcmsType, c.params.data());
    }
    const std::vector<uint8_t> icc = CurveProfile(curve, c.version);
    // Evaluates the saved bytes and not the curve in memory, so both sides work from the same
    // rounded parameters.
    const std::vector<float> expected = LcmsCurve(icc);
    float lut[256];
    hdr::IccToLinearLut8(icc.data(), icc.size(), lut);
    for (int k = 0; k < 256; ++k) ASSERT_NEAR(lut[k], expected[k], 2e-4f) << "code " << k;
  }
}

// Damaged or unusual curves must still fill the whole table. Some mean the identity, those that
// cannot be used fall back to sRGB, and results are limited to 0..4.
TEST(IccToLinearLut8, DegenerateCurvesFallBackOrClamp) {
  float srgb[256];
  for (int k = 0; k < 256; ++k) srgb[k] = hdr::SrgbToLinear(k / 255.0f);
  auto gamma = [](double g) { return CurveProfile(cmsBuildGamma(nullptr, g), 2.1); };
  auto para = [](int type, std::vector<double> p) {
    return CurveProfile(cmsBuildParametricToneCurve(nullptr, type, p.data()), 4.3);
  };
  // Takes the profile by value and hands the edit the start of its red curve. The type signature
  // is there, a curv count or para type follows at +8, and the first curve value at +12.
  auto edit = [](std::vector<uint8_t> icc, std::function<void(std::vector<uint8_t>&, size_t)> f) {
    size_t off, len;
    EXPECT_TRUE(TagAt(icc, "rTRC", off, len));
    f(icc, off);
    return icc;
  };
  // The gamma case writes 0x0003, which is 3 / 256 or about 0.012 in 8.8 fixed point, and still
  // expects sRGB. A count of 40000 would need 80000 bytes, more than the tag has. In the clamping
  // case inputs from 0.5 up give x + 4.5, at least 5, which is cut to 4, and lower ones give x -
  // 1, which becomes 0.
  struct Case {
    const char* name;
    std::vector<uint8_t> icc;
    std::function<float(int)> expected;
  } cases[] = {
      {"curv without entries is the identity",
       edit(gamma(2.2), [](std::vector<uint8_t>& b, size_t o) { PutBe32(b, o + 8, 0); }),
       [](int k) { return k / 255.0f; }},
      {"gamma 0 means sRGB", edit(gamma(2.2), [](std::vector<uint8_t>& b, size_t o) { b[o + 12] = 0, b[o + 13] = 3; }),
       [&](int k) { return srgb[k]; }},
      {"para 1 with a = 0 is the identity",
       edit(para(2, {2.0, 0.9, 0.1}), [](std::vector<uint8_t>& b, size_t o) { PutBe32(b, o + 16, 0); }),
       [](int k) { return k / 255.0f; }},
      {"unknown para type means sRGB",
       edit(para(1, {2.2}), [](std::vector<uint8_t>& b, size_t o) { b[o + 8] = 0, b[o + 9] = 5; }),
       [&](int k) { return srgb[k]; }},
      {"sampled curve longer than its tag means sRGB",
       edit(gamma(2.2), [](std::vector<uint8_t>& b, size_t o) { PutBe32(b, o + 8, 40000); }),
       [&](int k) { return srgb[k]; }},
      {"no red curve means sRGB",
       edit(gamma(2.2), [](std::vector<uint8_t>& b, size_t) {
         // Renames the tag in the table, so its data is still present but can no longer be found
         // by signature.
         for (size_t i = 0, n = b[131]; i < n; ++i)
           if (std::memcmp(&b[132 + 12 * i], "rTRC", 4) == 0) std::memcpy(&b[132 + 12 * i], "zzzz", 4);
       }),
       [&](int k) { return srgb[k]; }},
      {"values above 4 are clamped, negatives become 0",
       para(5, {1.0, 1.0, 0.0, 1.0, 0.5, 4.5, -1.0}),
       [](int k) { return k / 255.0f >= 0.5f ? 4.0f : 0.0f; }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    float lut[256];
    hdr::IccToLinearLut8(c.icc.data(), c.icc.size(), lut);
    for (int k = 0; k < 256; ++k) ASSERT_NEAR(lut[k], c.expected(k), 2e-4f) << "code " << k;
  }
  float lut[256];
  // No profile at all is handled like an unusable curve and yields the sRGB table.
  hdr::IccToLinearLut8(nullptr, 0, lut);
  for (int k = 0; k < 256; ++k) ASSERT_NEAR(lut[k], srgb[k], 1e-6f);
}

TEST(LookupTables, EncodingTablesAndBlueNoise) {
  const uint8_t* lut8 = hdr::SrgbEncodeLut();
  const uint16_t* lut16 = hdr::SrgbEncodeLut16();
  EXPECT_EQ(lut8[0], 0);
  EXPECT_EQ(lut8[16383], 255);
  // The index is linear light over 16383, so 8192 is 0.5, which sRGB encodes as about 0.735 * 255
  // = 187.5, rounded to 188.
  EXPECT_EQ(lut8[8192], 188);
  EXPECT_EQ(lut16[0], 0);
  // The 16-bit table holds the 8-bit code times 256: 255 * 256 = 65280. The low byte is the
  // fraction that the 8-bit table rounds away.
  EXPECT_EQ(lut16[16383], 65280);
  for (int i = 1; i < 16384; ++i) {
    ASSERT_GE(lut8[i], lut8[i - 1]) << i;
    ASSERT_GE(lut16[i], lut16[i - 1]) << i;
    // Rounding moves the 8-bit code by at most half a step from the finer value; the extra 0.01
    // covers the rounding of the finer table.
    ASSERT_NEAR(lut16[i] / 256.0, lut8[i], 0.51) << i;
  }
  const uint8_t* noise = hdr::BlueNoise64();
  int count[256] = {};
  for (int i = 0; i < 4096; ++i) ++count[noise[i]];
  // 4096 cells over 256 values make 16 of each, so thresholding against the tile is even at every
  // level.
  for (int v = 0; v < 256; ++v) ASSERT_EQ(count[v], 16) << v;
  // Blue noise has no low-frequency structure: neighbours differ strongly and every 8 x 8
  // block averages near the middle.
  double diff = 0;
  // The neighbour index wraps at 64, so the seam between repeated tiles is measured as well.
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) diff += std::abs(noise[y * 64 + x] - noise[y * 64 + (x + 1) % 64]);
  EXPECT_GT(diff / 4096, 70.0);
  for (int by = 0; by < 8; ++by)
    for (int bx = 0; bx < 8; ++bx) {
      double sum = 0;
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) sum += noise[(by * 8 + y) * 64 + bx * 8 + x];
      EXPECT_NEAR(sum / 64, 127.5, 25.0) << bx << "," << by;
    }
}

TEST(PixelOperators, SceneToneAndRwtmoKeepHueAndSanitise) {
  const uint8_t* lut = hdr::SrgbEncodeLut();
  // Repeats the table lookup with rounding, so expectations follow the table: 0.5 * 16383 + 0.5
  // gives index 8192 and code 188.
  auto enc = [&](float c) { return lut[static_cast<int>(c * 16383 + 0.5f)]; };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Inputs are in R, G, B order and results in B, G, R. For 8, 4, 2 the largest component scales
  // the rest to 1, 0.5, 0.25, which keeps their ratios and so the hue. RWTMO instead halves SDR
  // values, so 0.4 becomes 0.2.
  struct Case {
    const char* name;
    bool rwtmo;
    float r, g, b;
    uint8_t bgr[3];
  } cases[] = {
      {"scene: sdr unchanged", false, 0.5f, 0.25f, 0.1f, {enc(0.1f), enc(0.25f), enc(0.5f)}},
      {"scene: bright scaled by 1/max", false, 8.0f, 4.0f, 2.0f, {enc(0.25f), enc(0.5f), 255}},
      {"scene: bad components are 0", false, nan, -1.0f, inf, {0, 0, 0}},
      {"rwtmo: white halves to 188", true, 1.0f, 1.0f, 1.0f, {188, 188, 188}},
      {"rwtmo: sdr halves", true, 0.4f, 0.2f, 0.0f, {0, enc(0.1f), enc(0.2f)}},
      {"rwtmo: above top scaled by 1/max", true, 10.0f, 5.0f, 0.0f, {0, enc(0.5f), 255}},
      {"rwtmo: bad components are 0", true, nan, 0.4f, -inf, {0, enc(0.2f), 0}},
  };
  for (auto& c : cases) {
    // The output starts with nonzero marks, so a component that was left unwritten would not pass
    // for a correct 0.
    uint8_t out[3] = {1, 2, 3};
    (c.rwtmo ? hdr::TonemapSceneLinearToBgrRwtmo : hdr::TonemapSceneLinearToBgr)(c.r, c.g, c.b, out);
    EXPECT_EQ(out[0], c.bgr[0]) << c.name;
    EXPECT_EQ(out[1], c.bgr[1]) << c.name;
    EXPECT_EQ(out[2], c.bgr[2]) << c.name;
  }
  // The shoulder compresses but never inverts the order of brightness.
  uint8_t lo[3], hi[3];
  hdr::TonemapSceneLinearToBgr(1.0f, 1.0f, 1.0f, lo);
  hdr::TonemapSceneLinearToBgr(2.0f, 2.0f, 2.0f, hi);
  // SDR white itself already lies on the shoulder, below 255, which leaves codes for brighter
  // values.
  EXPECT_LT(lo[0], 255);
  EXPECT_GT(lo[0], enc(0.75f));
  EXPECT_GT(hi[0], lo[0]);
  // A null output has to be tolerated; these two calls pass if they return.
  hdr::TonemapSceneLinearToBgr(1, 1, 1, nullptr);
  hdr::TonemapSceneLinearToBgrRwtmo(1, 1, 1, nullptr);
}

ImageData SideImage(uint32_t w, uint32_t h, const std::vector<std::array<float, 4>>& px) {
  ImageData img;
  // Four halves per pixel make 8 bytes, without row padding.
  img.hdrSide = pellcore::AllocateSharedBytes(static_cast<size_t>(w) * h * 8);
  img.hdrSideWidth = w;
  img.hdrSideHeight = h;
  auto* s = reinterpret_cast<uint16_t*>(img.hdrSide.get());
  // A short pixel list is repeated over the image, so one entry can fill any size.
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i)
    for (int c = 0; c < 4; ++c) s[i * 4 + c] = hdr::FloatToHalf(px[i % px.size()][c]);
  return img;
}

TEST(TonemapSideToBgra8, AlphaAndPremultiplication) {
  colortest::LogCapture log;
  ImageData img = SideImage(4, 1, {{0.5f, 0.5f, 0.5f, 0.0f},    // transparent
                                   {2.0f, 2.0f, 2.0f, 0.5f},    // straight 4.0 at half alpha
                                   {0.5f, 0.25f, 0.0f, 1.0f},   // opaque SDR
                                   {0.2f, 0.2f, 0.2f, 2.0f}});  // coverage above 1 counts as 1
  // The 0xEE filling shows that the transparent pixel is written as four zeros and not skipped.
  std::vector<uint8_t> out(16, 0xEE);
  ASSERT_TRUE(hdr::TonemapSideToBgra8(img, out.data(), 16));
  const uint8_t* lut = hdr::SrgbEncodeLut();
  auto enc = [&](float c) { return lut[static_cast<int>(c * 16383 + 0.5f)]; };
  // The stored colour is premultiplied. 2.0 at alpha 0.5 is divided back to 4.0, tone mapped to
  // white and multiplied again: 255 * 0.5 rounds to 128. Mapping the premultiplied value directly
  // would give a different tone at soft edges.
  const std::vector<uint8_t> expected = {0,   0,   0,   0,   128,       128,       128,       128,
                                         0,   enc(0.25f), enc(0.5f), 255, enc(0.2f), enc(0.2f), enc(0.2f), 255};
  EXPECT_EQ(out, expected);
  EXPECT_TRUE(log.Has("[hdr] boost-tonemap 4x1 maxComp=0.000 thr=1 "));

  // Four pixels need 16 bytes per row, so a stride of 15 is refused, as are a missing output and
  // an image without a side channel.
  EXPECT_FALSE(hdr::TonemapSideToBgra8(img, out.data(), 15));
  EXPECT_FALSE(hdr::TonemapSideToBgra8(img, nullptr, 16));
  EXPECT_FALSE(hdr::TonemapSideToBgra8(ImageData{}, out.data(), 16));
}

TEST(TonemapSideToBgra8, BandsGiveTheSameResultAsOneThread) {
  std::vector<std::array<float, 4>> px;
  // 97 does not divide the width of 1250, so the pattern shifts from row to row and a band that
  // starts on the wrong row shows up. The alphas run through 0, 0.25, 0.5, 0.75 and 1.
  for (int i = 0; i < 97; ++i) px.push_back({i * 0.05f, 0.3f, 4.0f - i * 0.03f, (i % 5) / 4.0f});
  ImageData img = SideImage(1250, 800, px);
  std::vector<uint8_t> one(1250 * 800 * 4), many(one.size());
  // One thread gives the reference result for an image of a million pixels; the second run may
  // split the rows among up to eight.
  pellcore::color::SetRowBandHardwareThreads(1);
  ASSERT_TRUE(hdr::TonemapSideToBgra8(img, one.data(), 1250 * 4));
  pellcore::color::SetRowBandHardwareThreads(8);
  ASSERT_TRUE(hdr::TonemapSideToBgra8(img, many.data(), 1250 * 4));
  // The thread count is shared by later tests, so the override is taken back.
  pellcore::color::SetRowBandHardwareThreads(0);
  EXPECT_EQ(one, many);
}

// One CICP pixel per case through the tone mapper.
std::array<uint8_t, 4> CicpPixel(std::vector<uint16_t> samples, int bitDepth, uint16_t transfer,
                                 uint16_t primaries = 1) {
  std::array<uint8_t, 4> out{};
  // The channel count follows from the number of samples: three make an opaque pixel and four add
  // alpha.
  const uint32_t ch = static_cast<uint32_t>(samples.size());
  EXPECT_TRUE(hdr::TonemapCicpToBgra8(out.data(), 4, reinterpret_cast<const uint8_t*>(samples.data()),
                                      ch * 2, 1, 1, ch, hdr::CicpSample::Uint16, bitDepth, transfer,
                                      primaries, "t", nullptr));
  return out;
}

// The float twin of CicpPixel: samples take 4 bytes each, and the bit depth is passed as 0 because
// it has no meaning for floats.
std::array<uint8_t, 4> CicpPixelF(std::vector<float> samples, uint16_t transfer) {
  std::array<uint8_t, 4> out{};
  const uint32_t ch = static_cast<uint32_t>(samples.size());
  EXPECT_TRUE(hdr::TonemapCicpToBgra8(out.data(), 4, reinterpret_cast<const uint8_t*>(samples.data()),
                                      ch * 4, 1, 1, ch, hdr::CicpSample::Float32, 0, transfer, 1, "t",
                                      nullptr));
  return out;
}

TEST(TonemapCicpToBgra8, SampleIndexAndAlphaRules) {
  using P = std::array<uint8_t, 4>;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // 10-bit code 1023 is 10000 nits: white after the tone curve.
  EXPECT_EQ(CicpPixel({1023, 1023, 1023}, 10, 16), (P{255, 255, 255, 255}));
  // A bit depth of 4 scales as 10-bit: code 15 stays dark instead of becoming full signal.
  const P four = CicpPixel({15, 15, 15}, 4, 16);
  // Scaled as 4-bit, code 15 would be 15 / 15 = 1.0 and white; as 10-bit it is 15 / 1023, about
  // 0.015, and stays dark.
  EXPECT_EQ(four, CicpPixel({15, 15, 15}, 10, 16));
  EXPECT_LT(four[0], 40);
  // 16-bit PQ at 203 nits is SDR white, which RWTMO halves: code 188 give or take the dither.
  const uint16_t white = static_cast<uint16_t>(std::lround(hdr::LinearNitsToPq(203.0f) * 65535));
  const P sdrWhite = CicpPixel({white, white, white}, 16, 16);
  for (int i = 0; i < 3; ++i) {
    // The dither may move the result by one code, so the check is a range and not a single value.
    EXPECT_GE(sdrWhite[i], 187);
    EXPECT_LE(sdrWhite[i], 189);
  }
  EXPECT_EQ(sdrWhite[3], 255);
  // Alpha: integer 0 is transparent black, integer half premultiplies.
  EXPECT_EQ(CicpPixel({1023, 1023, 1023, 0}, 10, 16), (P{0, 0, 0, 0}));
  // 512 / 1023 is just above one half, so both alpha and the premultiplied white come out as 128.
  EXPECT_EQ(CicpPixel({1023, 1023, 1023, 512}, 10, 16), (P{128, 128, 128, 128}));
  // Float samples: at or above 1 is the top of the table, NaN is black; odd alphas.
  EXPECT_EQ(CicpPixelF({1.5f, 1.0f, nan, nan}, 16), (P{0, 255, 255, 255}));
  // Alpha is clamped to 0..1: 2.0 counts as opaque and -1.0 below as fully transparent, which also
  // clears the colour. The NaN alpha above counts as opaque.
  EXPECT_EQ(CicpPixelF({1.0f, 1.0f, 1.0f, 2.0f}, 16), (P{255, 255, 255, 255}));
  EXPECT_EQ(CicpPixelF({1.0f, 1.0f, 1.0f, -1.0f}, 16), (P{0, 0, 0, 0}));
  // HLG: the 1000-nit peak is bright, mid signal is below white, and more signal is brighter.
  const P hlgPeak = CicpPixel({65535, 65535, 65535}, 16, 18);
  const P hlgMid = CicpPixel({32768, 32768, 32768}, 16, 18);
  EXPECT_EQ(hlgPeak[0], 255);
  EXPECT_LT(hlgMid[0], hlgPeak[0]);
  EXPECT_GT(hlgMid[0], 80);
  // BT.2020 pure green leaves BT.709 red and blue below zero, which encode as 0.
  const P green2020 = CicpPixel({0, 40000, 0}, 16, 16, 9);
  // The output is B, G, R, A, so indices 0 and 2 are the two channels that the gamut matrix drives
  // negative.
  EXPECT_EQ(green2020[0], 0);
  EXPECT_EQ(green2020[2], 0);
  EXPECT_GT(green2020[1], 0);
}

TEST(TonemapCicpToBgra8, RefusalsAndStaleness) {
  colortest::LogCapture log;
  std::vector<uint16_t> src = {1, 2, 3, 4};
  std::vector<uint8_t> out(8);
  auto run = [&](uint32_t ch, uint16_t tf, size_t outStride, const pellcore::CancelToken* token) {
    return hdr::TonemapCicpToBgra8(out.data(), outStride, reinterpret_cast<const uint8_t*>(src.data()),
                                   8, 1, 1, ch, hdr::CicpSample::Uint16, 10, tf, 1, nullptr, token);
  };
  // Transfers 1 and 8 are refused here, although the side-channel builder accepts linear float
  // rows under 8. The next two calls fail for two channels and for an output row of 3 bytes where
  // one pixel needs 4.
  EXPECT_FALSE(run(4, 1, 4, nullptr));
  EXPECT_FALSE(run(4, 8, 4, nullptr));
  EXPECT_FALSE(run(2, 16, 4, nullptr));
  EXPECT_FALSE(run(4, 16, 3, nullptr));
  EXPECT_TRUE(run(4, 18, 4, nullptr));
  std::atomic<uint64_t> gen{2};
  pellcore::CancelToken stale;
  stale.generationNow = &gen;
  stale.generationAtRequest = 1;
  // The token was taken at generation 1 and the counter stands at 2, so the arguments are valid
  // but the result is no longer wanted.
  EXPECT_FALSE(run(4, 16, 4, &stale));
  // The label passed in is null and is logged as a question mark.
  EXPECT_TRUE(log.Has("[hdr] ? sdr-tonemap 1x1 tf=16 prim=1 thr=1 "));
  // The two lines come from the HLG run and from the stale PQ run, so a stale call is logged even
  // though it returns false.
  EXPECT_EQ(log.Matching("sdr-tonemap").size(), 2u);  // refusals log nothing
}

TEST(TonemapCicpToBgra8, BandsGiveTheSameResultAsOneThread) {
  const uint32_t w = 1100, h = 1000;
  std::vector<uint16_t> src(static_cast<size_t>(w) * h * 3);
  // Multiplying the index by a large odd constant spreads the samples over the 16-bit range and
  // gives the same data on each run.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint16_t>((i * 2654435761u) >> 16);
  std::vector<uint8_t> one(static_cast<size_t>(w) * h * 4), many(one.size());
  auto run = [&](std::vector<uint8_t>& out) {
    return hdr::TonemapCicpToBgra8(out.data(), w * 4, reinterpret_cast<const uint8_t*>(src.data()),
                                   w * 6, w, h, 3, hdr::CicpSample::Uint16, 16, 16, 9, "bands", nullptr);
  };
  pellcore::color::SetRowBandHardwareThreads(1);
  ASSERT_TRUE(run(one));
  pellcore::color::SetRowBandHardwareThreads(8);
  ASSERT_TRUE(run(many));
  pellcore::color::SetRowBandHardwareThreads(0);
  // The bytes must match exactly, dither included, so the dither has to follow the pixel's place
  // in the image and not its place in a band.
  EXPECT_EQ(one, many);
}

}  // namespace
