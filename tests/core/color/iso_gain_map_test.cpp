// ISO 21496-1 gain maps: the metadata block, the HDR side channel from an SDR base and its
// map, and the SDR rendition from a PQ base.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/color/HdrSideChannel.h"
#include "core/color/IsoGainMap.h"
#include "tests/core/color/log_capture_testutil.h"
#include "tests/support/GainMapWriter.h"

namespace {

using gainmaptest::Bytes;
using gainmaptest::IsoBlock;
using gainmaptest::IsoMetadata;
namespace iso = pellcore::iso21496;

// The raw 16-bit pattern of the half float is the table index, so no bit arithmetic is needed
// here.
float Half(uint16_t h) { return pellcore::hdr::HalfToFloatTable()[h]; }

// Side-channel pixel (x, y), channel c.
float Side(const pellcore::ImageData& image, uint32_t x, uint32_t y, int c) {
  // The side channel is read as tightly packed rows of four half floats per pixel, with
  // hdrSideWidth as the row length in pixels.
  const auto* p = reinterpret_cast<const uint16_t*>(image.hdrSide.get());
  return Half(p[(size_t(y) * image.hdrSideWidth + x) * 4 + c]);
}

// Gains are log2 values: with min 0 and max 2, code 0 multiplies by 1 and code 255 by 2^2 = 4. The
// base headroom of 0 marks the base as the SDR side. Fields not set here keep the defaults of
// IsoBlock, and tests edit the returned copy.
IsoBlock SdrBase(int32_t maxN = 2) {
  IsoBlock k;
  k.baseHeadroomN = 0;
  k.altHeadroomN = 2;
  k.channel[0].minN = 0;
  k.channel[0].maxN = maxN;
  return k;
}

// Independent PQ decoding (SMPTE ST 2084) in nits.
double PqNits(double e) {
  const double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128, c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32,
               c3 = 2392.0 / 4096 * 32;
  const double p = std::pow(e, 1 / m2);
  // The max keeps codes near zero from giving pow a negative base, which would yield NaN. At e = 1
  // the fraction is 1, so the result is the PQ peak of 10000 nits.
  return 10000 * std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1 / m1);
}
// Applies the sRGB curve to a linear value and rounds to a byte: 0.5 becomes 188. Nothing is
// clamped, so callers limit the input to 1 first.
int SrgbByte(double v) {
  const double e = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
  return int(std::lround(e * 255));
}

TEST(IsoMetadata, SizesAndVersionRules) {
  Bytes single = IsoMetadata(SdrBase());
  ASSERT_EQ(single.size(), 61u);  // the smallest block there is
  iso::Params p;
  EXPECT_TRUE(iso::ParseMetadata(single.data(), 61, p));
  // Every shorter length must be refused, so a truncated block cannot parse on the strength of its
  // leading fields.
  for (size_t n = 0; n <= 60; ++n) EXPECT_FALSE(iso::ParseMetadata(single.data(), n, p)) << n;

  IsoBlock multi = SdrBase();
  // Bit 0x80 switches the block to three separate channels. The two extra ones add 80 bytes, 40
  // apiece for five fractions of two 4-byte numbers, which takes 61 to 141.
  multi.flags = 0x80;
  Bytes three = IsoMetadata(multi);
  ASSERT_EQ(three.size(), 141u);
  for (size_t n = 0; n <= 140; ++n) EXPECT_FALSE(iso::ParseMetadata(three.data(), n, p)) << n;
  EXPECT_TRUE(iso::ParseMetadata(three.data(), 141, p));

  IsoBlock v1 = SdrBase();
  // This block is complete, so the refusal comes from the minimum version and not from the length.
  v1.minVersion = 1;
  const Bytes newer = IsoMetadata(v1);
  EXPECT_FALSE(iso::ParseMetadata(newer.data(), newer.size(), p));
  EXPECT_FALSE(iso::ParseMetadata(nullptr, 61, p));
}

TEST(IsoMetadata, FractionsAndChannelCopies) {
  IsoBlock k = SdrBase();
  k.flags = 0x40;
  k.baseHeadroomN = 1;
  k.baseHeadroomD = 4;
  k.altHeadroomN = 5;
  k.altHeadroomD = 2;
  // Numerator and denominator pairs in the order min, max, gamma, base offset, alternate offset:
  // -1/2, 7/4, 3/2, 1/64 and -1/32. The values differ so that swapped fields show up, and the
  // negative ones check that the sign survives.
  k.channel[0] = {-1, 2, 7, 4, 3, 2, 1, 64, -1, 32};
  const Bytes b = IsoMetadata(k);
  iso::Params p;
  ASSERT_TRUE(iso::ParseMetadata(b.data(), b.size(), p));
  EXPECT_TRUE(p.useBaseColourSpace);
  EXPECT_FLOAT_EQ(p.baseHdrHeadroom, 0.25f);
  EXPECT_FLOAT_EQ(p.alternateHdrHeadroom, 2.5f);
  // A single-channel block must fill all three entries, so later code can index by channel without
  // asking how many were stored.
  for (int c = 0; c < 3; ++c) {
    EXPECT_FLOAT_EQ(p.gainMapMin[c], -0.5f) << c;
    EXPECT_FLOAT_EQ(p.gainMapMax[c], 1.75f) << c;
    EXPECT_FLOAT_EQ(p.gamma[c], 1.5f) << c;
    EXPECT_FLOAT_EQ(p.baseOffset[c], 1.0f / 64) << c;
    EXPECT_FLOAT_EQ(p.alternateOffset[c], -1.0f / 32) << c;
  }

  IsoBlock three = SdrBase();
  three.flags = 0x80;
  three.channel[1].maxN = 3;
  three.channel[2].maxN = 4;
  const Bytes m = IsoMetadata(three);
  ASSERT_TRUE(iso::ParseMetadata(m.data(), m.size(), p));
  // The same Params held true after the first block, so this also shows that parsing resets the
  // flag when bit 0x40 is absent.
  EXPECT_FALSE(p.useBaseColourSpace);
  EXPECT_FLOAT_EQ(p.gainMapMax[0], 2.0f);
  EXPECT_FLOAT_EQ(p.gainMapMax[1], 3.0f);
  EXPECT_FLOAT_EQ(p.gainMapMax[2], 4.0f);
}

// A zero denominator leaves a fraction without a value, so parsing fails. Odd but defined values
// get through, and their meaning is settled later: ZeroGammaCountsAsOne covers gamma 0, and
// EachComposerServesOneDirection covers equal headrooms.
TEST(IsoMetadata, ZeroDenominatorsRefuseButZeroGammaPasses) {
  struct Case {
    const char* name;
    void (*edit)(IsoBlock&);
    bool parses;
  } cases[] = {
      {"gamma denominator 0", [](IsoBlock& k) { k.channel[0].gammaD = 0; }, false},
      {"base headroom denominator 0", [](IsoBlock& k) { k.baseHeadroomD = 0; }, false},
      {"alternate offset denominator 0", [](IsoBlock& k) { k.channel[0].altOffsetD = 0; }, false},
      {"gamma 0", [](IsoBlock& k) { k.channel[0].gammaN = 0; }, true},
      {"min above max", [](IsoBlock& k) { k.channel[0].minN = 5; }, true},
      {"equal headrooms", [](IsoBlock& k) { k.altHeadroomN = 0; }, true},
  };
  for (const Case& c : cases) {
    // A fresh block per case keeps one edit from leaking into the next.
    IsoBlock k = SdrBase();
    c.edit(k);
    const Bytes b = IsoMetadata(k);
    iso::Params p;
    EXPECT_EQ(iso::ParseMetadata(b.data(), b.size(), p), c.parses) << c.name;
  }
}

// A uniform opaque grey base with its lookup table. The dimensions are declared before the pixel
// buffer because members initialise in declaration order and the buffer is sized from them.
struct Fixture {
  uint32_t w, h;
  std::vector<uint8_t> base;  // BGRA8
  float lut[256];
  Fixture(uint32_t width, uint32_t height, uint8_t grey) : w(width), h(height), base(size_t(w) * h * 4) {
    for (size_t i = 0; i < size_t(w) * h; ++i) {
      base[i * 4 + 0] = base[i * 4 + 1] = base[i * 4 + 2] = grey;
      base[i * 4 + 3] = 255;
    }
    // The table is a straight line instead of the sRGB curve, so expected values stay simple: byte
    // 200 counts as linear 200/255.
    for (int k = 0; k < 256; ++k) lut[k] = float(k) / 255.0f;
  }
};

TEST(IsoSideChannel, OneToOneMapGivesLinearTimesTwoToTheCode) {
  Fixture f(3, 1, 200);
  f.base[0] = f.base[1] = f.base[2] = 255;  // pixel 0 white
  const uint8_t codes[3] = {0, 128, 255};
  iso::GainPlane plane{codes, 3, 3, 1, 1, 8, 0, 0};
  iso::Params p;
  const Bytes b = IsoMetadata(SdrBase());
  ASSERT_TRUE(iso::ParseMetadata(b.data(), b.size(), p));
  for (uint32_t cover : {0u, 3u}) {  // no cover size and the base's own size read one to one
    plane.coverWidth = cover;
    plane.coverHeight = cover ? 1 : 0;
    pellcore::ImageData image;
    ASSERT_TRUE(iso::BuildIsoGainMapSideChannel(image, f.base.data(), 3, 1, 12, f.lut, nullptr, false, false, plane,
                                                p, 16.0f, nullptr, nullptr));
    ASSERT_EQ(image.hdrSideWidth, 3u);
    const float linear[3] = {1.0f, 200 / 255.0f, 200 / 255.0f};
    for (int x = 0; x < 3; ++x) {
      // Expected value is the base times 2^(2 x code / 255). Pixel 1 has 0.784 x 2^1.004 = 1.573
      // and pixel 2 has 0.784 x 4 = 3.137.
      const double want = linear[x] * std::exp2(2.0 * codes[x] / 255.0);
      // The relative tolerance of 0.001 leaves room for half-float storage, whose rounding error
      // alone can reach about 0.0005.
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(Side(image, x, 0, c), want, want * 1e-3) << x << "/" << cover;
    }
  }
}

TEST(IsoSideChannel, ZeroGammaCountsAsOne) {
  Fixture f(2, 1, 255);
  const uint8_t codes[2] = {64, 255};
  const iso::GainPlane plane{codes, 2, 2, 1, 1, 8, 0, 0};
  IsoBlock k = SdrBase();
  k.channel[0].gammaN = 0;
  const Bytes b = IsoMetadata(k);
  iso::Params p;
  ASSERT_TRUE(iso::ParseMetadata(b.data(), b.size(), p));
  pellcore::ImageData image;
  ASSERT_TRUE(iso::BuildIsoGainMapSideChannel(image, f.base.data(), 2, 1, 8, f.lut, nullptr, false, false, plane, p,
                                              16.0f, "iso-gm", nullptr));
  // Code 64 is the telling pixel: 255 normalises to 1, which gives 1 under any exponent. With
  // gamma taken as 1 the gain is 2^(128/255), about 1.416.
  EXPECT_NEAR(Side(image, 0, 0, 0), std::exp2(2.0 * 64 / 255), 4e-3);
}

TEST(IsoSideChannel, HalfSizeMapIsInterpolatedWithCentresAligned) {
  Fixture f(4, 1, 255);
  const uint8_t codes[2] = {0, 255};
  const iso::GainPlane plane{codes, 2, 2, 1, 1, 8, 0, 0};
  iso::Params p;
  const Bytes b = IsoMetadata(SdrBase());
  ASSERT_TRUE(iso::ParseMetadata(b.data(), b.size(), p));
  pellcore::ImageData image;
  ASSERT_TRUE(iso::BuildIsoGainMapSideChannel(image, f.base.data(), 4, 1, 16, f.lut, nullptr, false, false, plane, p,
                                              16.0f, nullptr, nullptr));
  // Map positions of the base centres: -0.25 (clamped to 0), 0.25, 0.75, 1.25 (clamped to 1).
  const double g0 = 1.0, g1 = 4.0, w[4] = {0, 0.25, 0.75, 1};
  for (int x = 0; x < 4; ++x) {
    // The blend is between finished gains, not between codes. At x = 1 it gives 1 + 3 x 0.25 =
    // 1.75, whereas blending the codes first would give 2^0.5, about 1.41.
    const double want = g0 + (g1 - g0) * w[x];
    EXPECT_NEAR(Side(image, x, 0, 1), want, want * 1e-3) << x;
  }
}

// The headrooms decide which composer accepts the map: a base below its alternate yields the side
// channel, a base above it yields the SDR rendition, and equal headrooms yield neither. Both
// composers get the same plane and parameters, so the direction is what separates the results.
TEST(IsoDirection, EachComposerServesOneDirection) {
  struct Case {
    uint32_t baseN, altN;
    bool side, rendition;
  } cases[] = {{0, 23, true, false}, {23, 0, false, true}, {10, 10, false, false}};
  for (const Case& c : cases) {
    IsoBlock k = SdrBase();
    k.baseHeadroomN = c.baseN;
    k.altHeadroomN = c.altN;
    // The numerators are tenths, so 23 means a headroom of 2.3.
    k.baseHeadroomD = k.altHeadroomD = 10;
    const Bytes b = IsoMetadata(k);
    iso::Params p;
    ASSERT_TRUE(iso::ParseMetadata(b.data(), b.size(), p));
    Fixture f(2, 2, 255);
    const uint8_t codes[4] = {255, 255, 255, 255};
    const iso::GainPlane plane{codes, 2, 2, 2, 1, 8, 0, 0};
    pellcore::ImageData image;
    EXPECT_EQ(iso::BuildIsoGainMapSideChannel(image, f.base.data(), 2, 2, 8, f.lut, nullptr, false, false, plane, p,
                                              8.0f, nullptr, nullptr),
              c.side)
        << c.baseN << "/" << c.altN;
    const float pq[4 * 3] = {0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f};
    uint8_t out[16];
    EXPECT_EQ(iso::RenderSdrRendition(out, 8, reinterpret_cast<const uint8_t*>(pq), 24, 2, 2, 3,
                                      iso::BaseSample::Float32, 16, nullptr, plane, p, nullptr, nullptr),
              c.rendition)
        << c.baseN << "/" << c.altN;
  }
}

TEST(IsoSideChannel, RefusesUnusablePlanesAndStaleTokens) {
  iso::Params p;
  const Bytes b = IsoMetadata(SdrBase());
  ASSERT_TRUE(iso::ParseMetadata(b.data(), b.size(), p));
  Fixture f(2, 1, 255);
  const uint8_t codes[6] = {255, 255, 255, 255, 255, 255};
  const iso::GainPlane good{codes, 2, 2, 1, 1, 8, 0, 0};
  // Each copy differs from the good plane in one field, which ties the refusal to that field.
  iso::GainPlane twoChannels = good, depth12 = good, empty = good;
  twoChannels.channels = 2;
  depth12.bitsPerSample = 12;
  empty.data = nullptr;
  for (const iso::GainPlane* plane : {&twoChannels, &depth12, &empty}) {
    pellcore::ImageData image;
    EXPECT_FALSE(iso::BuildIsoGainMapSideChannel(image, f.base.data(), 2, 1, 8, f.lut, nullptr, false, false, *plane,
                                                 p, 8.0f, nullptr, nullptr));
  }
  pellcore::ImageData image;
  // The plane is usable here, and the missing lookup table is the reason for refusal.
  EXPECT_FALSE(iso::BuildIsoGainMapSideChannel(image, f.base.data(), 2, 1, 8, nullptr, nullptr, false, false, good, p,
                                               8.0f, nullptr, nullptr));
  std::atomic<uint64_t> gen{1};
  pellcore::CancelToken stale;
  stale.generationNow = &gen;
  // The token was issued at generation 0 while the counter already stands at 1, so the request is
  // outdated before work begins.
  stale.generationAtRequest = 0;
  EXPECT_FALSE(iso::BuildIsoGainMapSideChannel(image, f.base.data(), 2, 1, 8, f.lut, nullptr, false, false, good, p,
                                               8.0f, nullptr, &stale));
  // The image went through both refused calls, and a refusal must not leave a buffer behind that
  // looks like a result.
  EXPECT_FALSE(image.hdrSide);
}

// Supplies parameters for an HDR base with an SDR alternate, the direction RenderSdrRendition
// accepts. With a gain of 1, the expected bytes follow from PQ decoding and sRGB encoding alone.
class IsoRendition : public ::testing::Test {
 protected:
  void SetUp() override {
    IsoBlock k;
    k.baseHeadroomN = 23;
    k.baseHeadroomD = 10;
    k.altHeadroomN = 0;
    k.channel[0].maxN = 0;  // gain 2^0: the rendition is the base itself
    const Bytes b = IsoMetadata(k);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with unparsed
    // parameters.
    ASSERT_TRUE(iso::ParseMetadata(b.data(), b.size(), params_));
  }
  colortest::LogCapture log_;
  iso::Params params_;
  const uint8_t code_ = 0;
  // The plane keeps a pointer to code_, which lives in the same fixture object and so outlasts the
  // calls. One map sample serves pictures of every size used below.
  const iso::GainPlane plane_{&code_, 1, 1, 1, 1, 8, 0, 0};
};

TEST_F(IsoRendition, PqOfSdrWhiteIsLinearOne) {
  const float px[3] = {0.58f, 0.58f, 0.58f};
  uint8_t out[4] = {};
  ASSERT_TRUE(iso::RenderSdrRendition(out, 4, reinterpret_cast<const uint8_t*>(px), 12, 1, 1, 3,
                                      iso::BaseSample::Float32, 16, nullptr, plane_, params_, nullptr, nullptr));
  // Linear 1 stands for SDR white at 203 nits, so absolute PQ light is divided by 203.
  const double linear = PqNits(0.58) / 203;
  // Checks the test's own reference first: if 0.58 did not decode close to white, the byte
  // comparison below would prove little.
  ASSERT_NEAR(linear, 1.0, 0.01);
  const int want = SrgbByte(std::min(linear, 1.0));
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(out[c], want, 1) << c;
  // The source has three channels and no alpha, so the output must be filled in as opaque.
  EXPECT_EQ(out[3], 255);
}

TEST_F(IsoRendition, NegativeSourceCountsAndMapsToBlack) {
  const float px[4] = {-0.1f, -0.1f, -0.1f, 1.0f};
  // The buffer starts at 9 so that a zero afterwards proves the byte was written.
  uint8_t out[4] = {9, 9, 9, 9};
  ASSERT_TRUE(iso::RenderSdrRendition(out, 4, reinterpret_cast<const uint8_t*>(px), 16, 1, 1, 4,
                                      iso::BaseSample::Float32, 16, nullptr, plane_, params_, nullptr, nullptr));
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(out[3], 255);
  // The picture is one pixel, so a single counted pixel is reported as 100 percent.
  EXPECT_TRUE(log_.Has("src=100.00%")) << "the negative sample is counted";
}

TEST_F(IsoRendition, TransparentPixelIsZeroAndSixteenBitSamplesRead) {
  const uint16_t px[4] = {38000, 38000, 38000, 0};  // about 0.58 of 65535
  uint8_t out[4] = {9, 9, 9, 9};
  ASSERT_TRUE(iso::RenderSdrRendition(out, 4, reinterpret_cast<const uint8_t*>(px), 8, 1, 1, 4,
                                      iso::BaseSample::Uint16, 16, nullptr, plane_, params_, nullptr, nullptr));
  // The colour samples are near white, yet alpha 0 must clear the colour bytes as well as the
  // alpha byte.
  for (int c = 0; c < 4; ++c) EXPECT_EQ(out[c], 0) << c;
  // Without an alpha channel the row is three 2-byte samples, hence the stride of 6 in place of 8.
  // This second call shows that the same sample value does produce colour once the pixel is
  // opaque.
  const uint16_t opaque[3] = {38000, 38000, 38000};
  ASSERT_TRUE(iso::RenderSdrRendition(out, 4, reinterpret_cast<const uint8_t*>(opaque), 6, 1, 1, 3,
                                      iso::BaseSample::Uint16, 16, nullptr, plane_, params_, nullptr, nullptr));
  EXPECT_NEAR(out[1], SrgbByte(std::min(1.0, PqNits(38000.0 / 65535) / 203)), 1);
}

TEST_F(IsoRendition, OnlyPqBasesAreRendered) {
  const float px[3] = {0.5f, 0.5f, 0.5f};
  uint8_t out[4];
  // The samples, plane and parameters are all acceptable, so the transfer code 18 (HLG) in place
  // of 16 (PQ) is what gets refused. The log line names the code.
  EXPECT_FALSE(iso::RenderSdrRendition(out, 4, reinterpret_cast<const uint8_t*>(px), 12, 1, 1, 3,
                                       iso::BaseSample::Float32, 18, nullptr, plane_, params_, nullptr, nullptr));
  EXPECT_TRUE(log_.Has("iso-gm-sdr skip tf=18"));
  EXPECT_FALSE(iso::RenderSdrRendition(out, 3, reinterpret_cast<const uint8_t*>(px), 12, 1, 1, 3,
                                       iso::BaseSample::Float32, 16, nullptr, plane_, params_, nullptr, nullptr))
      << "a row stride below width x 4 is refused";
}

TEST_F(IsoRendition, LargePicturesSplitIntoBandsWithTheSameResult) {
  const uint32_t w = 1000, h = 1001;  // just over a million pixels
  std::vector<float> px(size_t(w) * h * 3);
  // The pattern repeats after 997 samples while a row holds 3000, so it shifts by 9 samples from
  // row to row. Neighbouring rows therefore differ, which helps expose a band that starts at the
  // wrong row.
  for (size_t i = 0; i < px.size(); ++i) px[i] = float(i % 997) / 997.0f;
  std::vector<uint8_t> banded(size_t(w) * h * 4), single(size_t(w) * 4 * 2);
  ASSERT_TRUE(iso::RenderSdrRendition(banded.data(), w * 4, reinterpret_cast<const uint8_t*>(px.data()), w * 12, w, h,
                                      3, iso::BaseSample::Float32, 16, nullptr, plane_, params_, nullptr, nullptr));
  // The last two rows alone (below the band threshold) must match the banded result.
  const size_t from = size_t(h - 2) * w * 3;
  ASSERT_TRUE(iso::RenderSdrRendition(single.data(), w * 4, reinterpret_cast<const uint8_t*>(px.data() + from),
                                      w * 12, w, 2, 3, iso::BaseSample::Float32, 16, nullptr, plane_, params_, nullptr,
                                      nullptr));
  // The two calls dither with different rows of the 64 x 64 mask: allow one code.
  int same = 0;
  // The offset counts float samples, three per pixel, while the output has four bytes per pixel:
  // 2997000 / 3 x 4 = byte 3996000, the start of row 999. The step of 4 compares the first byte of
  // each pixel.
  for (size_t i = 0; i < single.size(); i += 4) same += std::abs(int(single[i]) - int(banded[from / 3 * 4 + i])) <= 1;
  // Matches are counted and checked once, so a mismatch gives one failure message instead of up to
  // 2000.
  EXPECT_EQ(same, int(single.size() / 4));
}

}  // namespace
