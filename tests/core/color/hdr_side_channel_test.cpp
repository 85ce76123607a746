/*
 * Tests the half-float conversion, the HDR gate and the two builders that turn decoded rows into a
 * half-float RGBA side channel on an ImageData. Rows feeds BuildSideChannel through its Fetch
 * callback and records the last row asked for, Build fills in the usual arguments, and SidePx
 * decodes the stored pixels for comparison. BuildCicpSideChannel reads raw sample buffers instead
 * and takes its headroom from the gate settings, which outlive a test, so its tests set them
 * first. A build that is cancelled, loses a row or finds no headroom must leave an earlier side
 * channel as it was.
 */
#include "core/color/HdrSideChannel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include "core/color/HdrTransfer.h"
#include "log_capture_testutil.h"

// Every array allocation of this test program is recorded, so a refusal "before any
// allocation" can be seen.
static std::atomic<size_t> g_largestArray{0};
// Keeps the largest request seen so far, without a lock because any thread may allocate. A failed
// exchange reloads seen, so the loop ends once this size is stored or another thread has recorded
// one at least as large.
static void NoteArray(size_t n) {
  size_t seen = g_largestArray.load();
  while (n > seen && !g_largestArray.compare_exchange_weak(seen, n)) {
  }
}
// Only the array forms are replaced. std::vector allocates through plain operator new, so the
// tests' own vectors do not move the recorded maximum.
void* operator new[](size_t n) {
  NoteArray(n);
  // malloc(0) may return null, which would look like a failure here, so an empty request asks for
  // one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  NoteArray(n);
  return std::malloc(n ? n : 1);
}
// The replaced new[] forms take their memory from malloc, so each delete[] form has to release it
// with free.
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using pellcore::ImageData;
namespace hdr = pellcore::hdr;

float Half(uint16_t h) { return hdr::HalfToFloatTable()[h]; }

// Float rows held in memory for the builder's row callback.
struct Rows {
  uint32_t width, height, channels;
  std::vector<float> data;
  // Stays at -1 until the first fetch, which lets a test prove that no row was read.
  int lastRow = -1;
  int cancelAtRow = -1;
  int nullAtRow = -1;
  std::atomic<uint64_t>* epoch = nullptr;

  Rows(uint32_t w, uint32_t h, uint32_t c, float fill)
      : width(w), height(h), channels(c), data(static_cast<size_t>(w) * h * c, fill) {
    // The fill value is meant for colour only; four-channel rows start out opaque.
    if (c == 4)
      for (size_t i = 3; i < data.size(); i += 4) data[i] = 1.0f;
  }
  float* Px(uint32_t x, uint32_t y) { return &data[(static_cast<size_t>(y) * width + x) * channels]; }
  void Set(uint32_t x, uint32_t y, float r, float g, float b) {
    float* p = Px(x, y);
    p[0] = r, p[1] = g, p[2] = b;
  }
  // The row number is recorded before the cancel and null checks, so lastRow also names the row
  // that ended a build. A cancelling row bumps the epoch and is still delivered.
  static const float* Fetch(void* ctx, uint32_t y) {
    auto* self = static_cast<Rows*>(ctx);
    self->lastRow = static_cast<int>(y);
    if (static_cast<int>(y) == self->cancelAtRow && self->epoch) self->epoch->fetch_add(1);
    if (static_cast<int>(y) == self->nullAtRow) return nullptr;
    return &self->data[static_cast<size_t>(y) * self->width * self->channels];
  }
};

bool Build(ImageData& img, Rows& rows, float headroom, bool premultiply = false,
           const float* matrix = nullptr, const pellcore::CancelToken* token = nullptr) {
  return hdr::BuildSideChannel(img, rows.width, rows.height, rows.channels, Rows::Fetch, &rows,
                               matrix, headroom, premultiply, "test", token);
}

// R, G, B, A of one side-channel pixel.
std::array<float, 4> SidePx(const ImageData& img, uint32_t x, uint32_t y) {
  // A pixel is four 16-bit halves, 8 bytes, and rows follow each other without padding.
  const uint16_t* p = reinterpret_cast<const uint16_t*>(img.hdrSide.get()) +
                      (static_cast<size_t>(y) * img.hdrSideWidth + x) * 4;
  return {Half(p[0]), Half(p[1]), Half(p[2]), Half(p[3])};
}

ImageData WithEarlierSideChannel() {
  ImageData img;
  // One pixel of four halves is 8 bytes, matching the 1 x 1 size set next.
  img.hdrSide = pellcore::AllocateSharedBytes(8);
  img.hdrSideWidth = 1;
  img.hdrSideHeight = 1;
  img.hdrHeadroom = 3.0f;
  img.hdrPqHint = 2.5375f;
  return img;
}

void ExpectUntouched(const ImageData& img, const pellcore::SharedBytes& earlier) {
  // Compares the pointers, so a fresh buffer with equal contents would fail too.
  EXPECT_EQ(img.hdrSide, earlier);
  EXPECT_EQ(img.hdrSideWidth, 1u);
  EXPECT_EQ(img.hdrSideHeight, 1u);
  EXPECT_EQ(img.hdrHeadroom, 3.0f);
  EXPECT_EQ(img.hdrPqHint, 2.5375f);
}

TEST(HalfFloats, EveryPatternRoundTripsByItsClass) {
  const float* table = hdr::HalfToFloatTable();
  for (uint32_t h = 0; h < 65536; ++h) {
    const uint16_t sign = h & 0x8000;
    // A half has 1 sign, 5 exponent and 10 mantissa bits: 0x3c00 splits into exponent 15 and
    // mantissa 0, which is 1.0, and 0x7c01 into exponent 31 and mantissa 1, a NaN.
    const uint32_t exp = (h >> 10) & 0x1f, mant = h & 0x3ff;
    _Float16 f16;
    const uint16_t raw = static_cast<uint16_t>(h);
    std::memcpy(&f16, &raw, 2);
    const float exact = static_cast<float>(f16);
    // Converts the table's value and not the exact one, so the checks below cover the pair of
    // functions as a round trip.
    uint16_t back = hdr::FloatToHalf(table[h]);
    if (exp == 31 && mant != 0) {  // NaN reads as a zero of the same sign
      ASSERT_EQ(table[h], 0.0f) << h;
      // 0.0f and -0.0f compare equal, so the sign needs its own check.
      ASSERT_EQ(std::signbit(table[h]), sign != 0) << h;
      ASSERT_EQ(back, sign) << h;
    } else if (exp == 31) {  // infinity reads as the largest finite half
      ASSERT_EQ(table[h], sign ? -65504.0f : 65504.0f) << h;
      ASSERT_EQ(back, sign | 0x7bff) << h;
    } else if (exp == 0 && mant != 0) {  // subnormal: read exactly, written as zero
      ASSERT_EQ(table[h], exact) << h;
      // The two directions differ here on purpose: 0x0001 reads as 2^-24, but writing that value
      // gives 0x0000.
      ASSERT_EQ(back, sign) << h;
    } else {
      ASSERT_EQ(table[h], exact) << h;
      ASSERT_EQ(back, h) << h;
    }
  }
}

// Halves just below 65536 are 32 apart, so 65520 lies midway between 65504 and 65536. The tie goes
// to the even pattern 0x7c00, while 65519.99 still rounds down to 0x7bff.
TEST(HalfFloats, FloatToHalfEdges) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float in;
    uint16_t out;
  } cases[] = {
      {1.0f, 0x3c00},
      {-2.0f, 0xc000},
      {65504.0f, 0x7bff},
      {65519.99f, 0x7bff},
      {65520.0f, 0x7c00},  // rounds up into the infinity pattern
      {65535.0f, 0x7c00},
      {65536.0f, 0x7bff},  // clamped from here on
      {1e30f, 0x7bff},
      {-1e30f, 0xfbff},
      {inf, 0x7bff},
      {-inf, 0xfbff},
      {nan, 0x7bff},
      {std::ldexp(1.0f, -14), 0x0400},
      {std::nextafter(std::ldexp(1.0f, -14), 0.0f), 0x0000},  // no subnormal halves
      {-std::ldexp(1.0f, -15), 0x8000},
      {1.0f + std::ldexp(1.0f, -11), 0x3c00},      // tie to even (down)
      {1.0f + 3 * std::ldexp(1.0f, -11), 0x3c02},  // tie to even (up)
      {1.0f + std::ldexp(1.0f, -11) + std::ldexp(1.0f, -20), 0x3c01},
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
  };
  for (const Case& c : cases) EXPECT_EQ(hdr::FloatToHalf(c.in), c.out) << c.in;

  // Normal range agrees with the compiler's own round-to-nearest-even conversion.
  std::mt19937 rng(7);
  // The exponents stay within normal halves: 2^-14 is the smallest one and 2^15.99 is about 65083,
  // below the largest finite 65504. Outside that range FloatToHalf flushes or clamps and would
  // differ from the built-in conversion.
  std::uniform_real_distribution<float> expo(-14.0f, 15.99f);
  for (int i = 0; i < 200000; ++i) {
    float v = std::exp2(expo(rng)) * ((i & 1) ? -1.0f : 1.0f);
    if (std::fabs(v) > 65504.0f) continue;
    _Float16 f16 = static_cast<_Float16>(v);
    uint16_t expected;
    std::memcpy(&expected, &f16, 2);
    ASSERT_EQ(hdr::FloatToHalf(v), expected) << v;
  }
}

TEST(HdrGate, SwitchesAndScopes) {
  // These are the values before this test sets anything, so tests run earlier in the same process
  // must have left them like this.
  EXPECT_FALSE(hdr::GateEnabled());
  EXPECT_EQ(hdr::MaxDisplayBoost(), 4.0f);
  EXPECT_EQ(hdr::PqAbsoluteBoost(), 0.0f);
  // A boost below 1 or NaN becomes 1, so the display is never taken to be darker than SDR white.
  struct Case {
    float in, boost;
  } boosts[] = {{0.5f, 1.0f}, {std::nanf(""), 1.0f}, {3.5f, 3.5f}, {-4.0f, 1.0f}};
  for (auto& c : boosts) {
    hdr::SetGate(true, c.in);
    EXPECT_EQ(hdr::MaxDisplayBoost(), c.boost) << c.in;
  }
  // Zero means that no absolute boost is set, and negative values and NaN are stored as zero.
  struct Pq {
    float in, out;
  } pq[] = {{3.0f, 3.0f}, {0.0f, 0.0f}, {-1.0f, 0.0f}, {std::nanf(""), 0.0f}};
  for (auto& c : pq) {
    hdr::SetPqAbsolute(c.in);
    EXPECT_EQ(hdr::PqAbsoluteBoost(), c.out) << c.in;
  }
  EXPECT_TRUE(hdr::GateEnabled());
  {
    // The scopes nest: closing the inner one must not reopen the gate while the outer one is still
    // alive.
    hdr::ScopedSideChannelOff off;
    EXPECT_FALSE(hdr::GateEnabled());
    {
      hdr::ScopedSideChannelOff inner;
      EXPECT_FALSE(hdr::GateEnabled());
    }
    EXPECT_FALSE(hdr::GateEnabled());
    bool otherThread = false;
    // The switch-off belongs to the calling thread, so another thread still sees the gate open.
    // The join finishes the write before otherThread is read.
    std::thread([&] { otherThread = hdr::GateEnabled(); }).join();
    EXPECT_TRUE(otherThread);
  }
  EXPECT_TRUE(hdr::GateEnabled());
  hdr::EnterSideChannelOff();
  EXPECT_FALSE(hdr::GateEnabled());
  hdr::LeaveSideChannelOff();
  EXPECT_TRUE(hdr::GateEnabled());
  // The gate stays off after this test. The BuildSideChannel tests below still expect attachments
  // because they pass their headroom directly.
  hdr::SetGate(false, 2.0f);
  EXPECT_FALSE(hdr::GateEnabled());
}

TEST(BuildSideChannel, AllSdrAttachesNothing) {
  colortest::LogCapture log;
  Rows rows(40, 30, 3, 1.0f);
  // A peak of 1.02 is above SDR white but too little to count as headroom.
  rows.Set(3, 3, 1.02f, 0.5f, 0.1f);
  ImageData img = WithEarlierSideChannel();
  // Holds a second reference, so the comparison later is against a buffer that is still alive.
  auto earlier = img.hdrSide;
  EXPECT_FALSE(Build(img, rows, 4.0f));
  // The peak is known only after the last row, so all 30 rows are read before the build gives up.
  EXPECT_EQ(rows.lastRow, 29);
  ExpectUntouched(img, earlier);
  EXPECT_TRUE(log.Has("[hdr] test no-headroom maxComp=1.020 (SDR 표시 유지)"));
}

// The limit is 16384 on either side, and each case exceeds it by one in one direction only.
TEST(BuildSideChannel, OversizeIsRefusedBeforeAnyAllocation) {
  struct Case {
    uint32_t w, h;
  } cases[] = {{16385, 10}, {10, 16385}};
  colortest::LogCapture log;
  for (auto& c : cases) {
    ImageData img;
    g_largestArray = 0;
    // The context is null, and Fetch would dereference it, so the refusal has to come before the
    // first row is requested.
    const bool built = hdr::BuildSideChannel(img, c.w, c.h, 4, Rows::Fetch, nullptr, nullptr,
                                             4.0f, false, "big", nullptr);
    EXPECT_FALSE(built);
    // A 16385 x 10 side channel would need 16385 * 10 * 8 = 1310800 bytes, so a limit of 4096
    // tells a real buffer from small bookkeeping.
    EXPECT_LT(g_largestArray.load(), 4096u) << c.w << "x" << c.h;
    EXPECT_FALSE(img.hdrSide);
    // The CICP builder refuses the same size without its row buffer either.
    std::vector<uint16_t> px(16 * 4, 60000);
    g_largestArray = 0;
    // px holds far fewer samples than the declared size, so this call too must return before it
    // reads any.
    EXPECT_FALSE(hdr::BuildCicpSideChannel(img, reinterpret_cast<const uint8_t*>(px.data()), 0,
                                           c.w, c.h, 4, hdr::CicpSample::Uint16, 10, 16, 9,
                                           "big", nullptr));
    EXPECT_LT(g_largestArray.load(), 4096u);
  }
  EXPECT_TRUE(log.Has("[hdr] big skip size 16385x10 (>16384)"));
  EXPECT_TRUE(log.Has("[hdr] big skip size 10x16385 (>16384)"));
}

// Two channels, a zero width and a missing callback are each refused, and lastRow still at -1
// shows that Rows was not consulted.
TEST(BuildSideChannel, RefusesBadArgumentsSilently) {
  Rows rows(4, 4, 3, 3.0f);
  ImageData img;
  EXPECT_FALSE(hdr::BuildSideChannel(img, 4, 4, 2, Rows::Fetch, &rows, nullptr, 4, false, "t", nullptr));
  EXPECT_FALSE(hdr::BuildSideChannel(img, 0, 4, 3, Rows::Fetch, &rows, nullptr, 4, false, "t", nullptr));
  EXPECT_FALSE(hdr::BuildSideChannel(img, 4, 4, 3, nullptr, &rows, nullptr, 4, false, "t", nullptr));
  EXPECT_EQ(rows.lastRow, -1);
}

TEST(BuildSideChannel, PqLevelOfTenOnBoostTwoEndsAtTwo) {
  // 1 % of the pixels at 10.0 (2030 nits), the rest at SDR.
  Rows rows(100, 100, 3, 0.5f);
  // 100 of 10000 pixels are well above the 0.1 % that a brightness needs to count as the level, so
  // the roll-off is aimed at about 10.0.
  for (uint32_t x = 0; x < 100; ++x) rows.Set(x, 7, 10.0f, 10.0f, 10.0f);
  rows.Set(0, 0, 1.1f, 1.1f, 1.1f);
  rows.Set(1, 0, 1.6f, 1.6f, 1.6f);
  ImageData img;
  ASSERT_TRUE(Build(img, rows, 2.0f));
  // The level itself lands on the headroom: 10.0 in the source becomes exactly 2.0.
  EXPECT_EQ(SidePx(img, 5, 7)[0], 2.0f);
  EXPECT_LE(img.hdrHeadroom, 2.0f);
  EXPECT_GT(img.hdrHeadroom, 1.99f);
  EXPECT_EQ(SidePx(img, 5, 5)[0], Half(hdr::FloatToHalf(0.5f)));  // SDR untouched
  // Between SDR white and the level the curve stays in order and under the headroom.
  const float low = SidePx(img, 0, 0)[0], mid = SidePx(img, 1, 0)[0];
  EXPECT_GT(low, 1.0f);
  EXPECT_LE(low, 1.1f);
  EXPECT_GT(mid, low);
  EXPECT_LT(mid, 1.6f);
  EXPECT_LT(mid, 2.0f);
  EXPECT_EQ(img.hdrSideWidth, 100u);
  EXPECT_EQ(img.hdrSideHeight, 100u);
}

TEST(BuildSideChannel, BrighterThanTheLevelAlsoEndsAtTheHeadroom) {
  Rows rows(100, 100, 3, 0.5f);
  for (uint32_t x = 0; x < 100; ++x) rows.Set(x, 7, 10.0f, 10.0f, 10.0f);
  // 0.1 % of 10000 pixels is 10, so these five cannot raise the level and it stays near 10.0.
  for (uint32_t x = 0; x < 5; ++x) rows.Set(x, 9, 50.0f, 50.0f, 50.0f);  // fewer than 0.1 %
  ImageData img;
  ASSERT_TRUE(Build(img, rows, 2.0f));
  // A value above the level cannot exceed the headroom, so 50.0 ends at 2.0 just as the level
  // does.
  EXPECT_EQ(SidePx(img, 2, 9)[0], 2.0f);
  EXPECT_LE(SidePx(img, 5, 7)[0], 2.0f);
  EXPECT_GT(SidePx(img, 5, 7)[0], 1.9f);
  EXPECT_LE(img.hdrHeadroom, 2.0f);
}

TEST(BuildSideChannel, LevelBelowHeadroomClipsOnlyTheFewBrighterPixels) {
  colortest::LogCapture log;
  Rows rows(100, 100, 3, 0.5f);
  for (uint32_t x = 0; x < 100; ++x) rows.Set(x, 3, 3.0f, 3.0f, 3.0f);
  for (uint32_t x = 0; x < 5; ++x) rows.Set(x, 4, 8.0f, 8.0f, 8.0f);
  ImageData img;
  ASSERT_TRUE(Build(img, rows, 4.0f));
  // The level of about 3 fits under the headroom of 4, so no curve is applied and 3.0 is stored
  // unchanged.
  EXPECT_EQ(SidePx(img, 50, 3)[0], 3.0f);
  // These five pixels are too few to raise the level and are cut from 8.0 to the headroom.
  EXPECT_EQ(SidePx(img, 1, 4)[0], 4.0f);
  EXPECT_EQ(img.hdrHeadroom, 4.0f);
  // peak, minimum, maximum before roll-off, level, gamut flag, headroom
  EXPECT_TRUE(log.Has("[hdr] test 100x100 maxComp=4.000 minComp=0.000 peak=8.000 eff=3.084 gamut=0 roll<=4.00 "));
}

// With a headroom of 1 the 6.0 everywhere is brought down to 1.0, which leaves nothing above SDR
// white to attach.
TEST(BuildSideChannel, HeadroomOfOneNeverAttaches) {
  colortest::LogCapture log;
  Rows rows(50, 50, 3, 6.0f);
  ImageData img;
  EXPECT_FALSE(Build(img, rows, 1.0f));
  EXPECT_FALSE(img.hdrSide);
  // Reported with the peak after the roll-off, not the 6.0 before it.
  EXPECT_TRUE(log.Has("[hdr] test no-headroom maxComp=1.000 (SDR 표시 유지)"));
}

// NaN and infinite colours become 0. Alpha is clamped to 0..1, and a NaN alpha counts as opaque,
// so a damaged alpha does not hide the pixel.
TEST(BuildSideChannel, NonFiniteValuesAndAlphaAreSanitised) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  Rows rows(8, 2, 4, 0.25f);
  rows.Set(0, 0, 3.0f, 3.0f, 3.0f);  // headroom so the result is attached
  struct Case {
    uint32_t x;
    float in[4];
    float out[4];
  } cases[] = {
      {1, {nan, 0.5f, 0.5f, 1.0f}, {0.0f, 0.5f, 0.5f, 1.0f}},
      {2, {0.5f, inf, -inf, 1.0f}, {0.5f, 0.0f, 0.0f, 1.0f}},
      {3, {0.5f, 0.5f, 0.5f, nan}, {0.5f, 0.5f, 0.5f, 1.0f}},
      {4, {0.5f, 0.5f, 0.5f, 1.7f}, {0.5f, 0.5f, 0.5f, 1.0f}},
      {5, {0.5f, 0.5f, 0.5f, -0.5f}, {0.5f, 0.5f, 0.5f, 0.0f}},
      {6, {-0.25f, 0.5f, 0.5f, inf}, {-0.25f, 0.5f, 0.5f, 1.0f}},  // negatives are kept
  };
  // Copies four floats, because Set would leave alpha at the 1.0 from the constructor.
  for (auto& c : cases) std::memcpy(rows.Px(c.x, 1), c.in, sizeof c.in);
  ImageData img;
  ASSERT_TRUE(Build(img, rows, 4.0f));
  for (auto& c : cases) {
    auto px = SidePx(img, c.x, 1);
    // The expected values are exact in half precision, so equality needs no tolerance.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(px[i], c.out[i]) << "pixel " << c.x << " channel " << i;
  }
}

TEST(BuildSideChannel, HugeFiniteValuesThroughTheMatrixStayBounded) {
  Rows rows(4, 4, 3, 0.5f);
  rows.Set(1, 1, 3e38f, 3e38f, 0.0f);  // the gamut matrix overflows this to infinity
  // A neutral 3.0 passes a white-preserving matrix nearly unchanged and gives the build the
  // headroom it needs to attach.
  rows.Set(2, 2, 3.0f, 3.0f, 3.0f);
  ImageData img;
  ASSERT_TRUE(Build(img, rows, 4.0f, false, hdr::kBt2020ToBt709));
  EXPECT_LE(img.hdrHeadroom, 4.0f);
  // The rows are finite, so the infinity arises only inside the matrix step; sanitising the input
  // alone would let it through.
  for (float c : SidePx(img, 1, 1)) EXPECT_TRUE(std::isfinite(c));
}

TEST(BuildSideChannel, PremultipliedBuildHalvesColourAtHalfAlpha) {
  Rows rows(4, 1, 4, 0.25f);
  const float px[4] = {2.0f, 0.5f, 0.25f, 0.5f};
  std::memcpy(rows.Px(1, 0), px, sizeof px);
  // Set leaves alpha at 1, so this pixel provides headroom in both builds.
  rows.Set(0, 0, 3.0f, 3.0f, 3.0f);
  ImageData straight, premultiplied;
  ASSERT_TRUE(Build(straight, rows, 4.0f, false));
  ASSERT_TRUE(Build(premultiplied, rows, 4.0f, true));
  auto s = SidePx(straight, 1, 0), p = SidePx(premultiplied, 1, 0);
  EXPECT_EQ(s[0], 2.0f);
  // Colour is multiplied by alpha after the tone step: 2.0 * 0.5 = 1.0, 0.5 * 0.5 = 0.25 and 0.25
  // * 0.5 = 0.125, while alpha stays 0.5.
  EXPECT_EQ(p[0], 1.0f);
  EXPECT_EQ(p[1], 0.25f);
  EXPECT_EQ(p[2], 0.125f);
  EXPECT_EQ(p[3], 0.5f);
}

TEST(BuildSideChannel, MatrixIsAppliedBeforeStoring) {
  // Row-major, so the first row 0, 0, 1 takes red from the source's blue: 3.0, 0.5, 0.25 becomes
  // 0.25, 0.5, 3.0. A transposed or skipped matrix would be caught for less symmetric values or by
  // the order.
  const float swapRB[9] = {0, 0, 1, 0, 1, 0, 1, 0, 0};
  Rows rows(2, 1, 3, 0.0f);
  rows.Set(0, 0, 3.0f, 0.5f, 0.25f);
  ImageData img;
  ASSERT_TRUE(Build(img, rows, 4.0f, false, swapRB));
  auto px = SidePx(img, 0, 0);
  EXPECT_EQ(px[0], 0.25f);
  EXPECT_EQ(px[1], 0.5f);
  EXPECT_EQ(px[2], 3.0f);
}

TEST(BuildSideChannel, CancelDuringRowHundredIsNoticedAfterRow127) {
  std::atomic<uint64_t> epoch{1};
  pellcore::CancelToken token;
  token.epochNow = &epoch;
  token.epochAtRequest = 1;
  Rows rows(16, 300, 3, 3.0f);
  rows.epoch = &epoch;
  // Fetching row 100 raises the epoch from 1 to 2, which makes the token stale in the middle of
  // the build.
  rows.cancelAtRow = 100;
  ImageData img = WithEarlierSideChannel();
  auto earlier = img.hdrSide;
  EXPECT_FALSE(Build(img, rows, 4.0f, false, nullptr, &token));
  // The token is not checked on each row, so rows 101 to 127 are still fetched before the change
  // is noticed.
  EXPECT_EQ(rows.lastRow, 127);
  ExpectUntouched(img, earlier);

  // Stale before the start: no row is read.
  Rows again(16, 300, 3, 3.0f);
  // The token is still stale from the first build, which makes this the case of a cancel before
  // the start.
  EXPECT_FALSE(Build(img, again, 4.0f, false, nullptr, &token));
  EXPECT_EQ(again.lastRow, -1);
}

TEST(BuildSideChannel, MissingRowEndsTheBuild) {
  Rows rows(8, 20, 3, 3.0f);
  rows.nullAtRow = 5;
  ImageData img = WithEarlierSideChannel();
  auto earlier = img.hdrSide;
  EXPECT_FALSE(Build(img, rows, 4.0f));
  // The null row is the last one requested; the build does not skip it and go on.
  EXPECT_EQ(rows.lastRow, 5);
  ExpectUntouched(img, earlier);
}

// 16-bit PQ or HLG rows: a bright block on an SDR background.
std::vector<uint16_t> CicpRows16(uint32_t w, uint32_t h, float brightSignal, float sdrSignal,
                                 int bitDepth = 16) {
  const float maxv = static_cast<float>((1u << bitDepth) - 1);
  std::vector<uint16_t> px(static_cast<size_t>(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // The block covers a quarter of each side: 16 x 16 of 64 x 64 is 256 of 4096 pixels, about 6
      // %, enough to set the level.
      const float s = (x < w / 4 && y < h / 4) ? brightSignal : sdrSignal;
      uint16_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = p[1] = p[2] = static_cast<uint16_t>(std::lround(s * maxv));
      p[3] = static_cast<uint16_t>(maxv);
    }
  return px;
}

// With a display boost of 2.0, an absolute setting of 3.0 replaces it for transfer 16 and also
// sets the hint. Transfer 18 keeps the display boost and gets no hint.
TEST(BuildCicpSideChannel, PqAbsoluteBoostAppliesToPqOnly) {
  struct Case {
    const char* name;
    uint16_t transfer;
    float absolute;
    float headroomAtMost, headroomAbove, hint;
  } cases[] = {
      {"pq on display boost", 16, 0.0f, 2.0f, 1.9f, 0.0f},
      {"pq absolute", 16, 3.0f, 3.0f, 2.9f, 2.5375f},
      {"hlg ignores absolute", 18, 3.0f, 2.0f, 1.9f, 0.0f},
  };
  hdr::SetGate(true, 2.0f);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    hdr::SetPqAbsolute(c.absolute);
    // PQ 0.9 is about 3900 nits; HLG 1.0 is the 1000-nit peak.
    const float bright = c.transfer == 16 ? 0.9f : 1.0f;
    const float sdr = c.transfer == 16 ? hdr::LinearNitsToPq(100.0f) : 0.5f;
    auto px = CicpRows16(64, 64, bright, sdr);
    ImageData img;
    ASSERT_TRUE(hdr::BuildCicpSideChannel(img, reinterpret_cast<const uint8_t*>(px.data()),
                                          64 * 8, 64, 64, 4, hdr::CicpSample::Uint16, 16,
                                          c.transfer, 1, "cicp", nullptr));
    EXPECT_LE(img.hdrHeadroom, c.headroomAtMost);
    EXPECT_GT(img.hdrHeadroom, c.headroomAbove);
    EXPECT_EQ(img.hdrPqHint, c.hint);
  }
  // The setting outlives the test, so it is put back to zero, the value for no absolute boost.
  hdr::SetPqAbsolute(0.0f);
}

TEST(BuildCicpSideChannel, SampleScalingAndTransfers) {
  hdr::SetGate(true, 8.0f);
  // Linear float rows are taken as read.
  std::vector<float> lin = {3.0f, 2.0f, 1.0f, 0.5f, 0.5f, 0.5f};
  ImageData img;
  // The stride is 2 pixels * 3 channels * 4 bytes = 24. The bit depth of 0 is irrelevant for float
  // samples, and 3.0 stays below the boost of 8, so no roll-off changes it.
  ASSERT_TRUE(hdr::BuildCicpSideChannel(img, reinterpret_cast<const uint8_t*>(lin.data()), 24, 2,
                                        1, 3, hdr::CicpSample::Float32, 0, 8, 1, "lin", nullptr));
  EXPECT_EQ(SidePx(img, 0, 0)[0], 3.0f);
  EXPECT_EQ(SidePx(img, 0, 0)[1], 2.0f);
  EXPECT_EQ(SidePx(img, 1, 0)[2], 0.5f);

  // A bit depth outside 8..16 scales as 10-bit: code 1023 is full signal.
  std::vector<uint16_t> pq = {1023, 1023, 1023, 0, 0, 0};
  ImageData peak;
  // Depth 4 falls back to 10-bit scaling, so 1023 / 1023 = 1.0 is the PQ peak.
  ASSERT_TRUE(hdr::BuildCicpSideChannel(peak, reinterpret_cast<const uint8_t*>(pq.data()), 12, 2,
                                        1, 3, hdr::CicpSample::Uint16, 4, 16, 1, "pq", nullptr));
  EXPECT_GT(peak.hdrHeadroom, 7.9f);  // 10000 nits rolled to the 8.0 display

  // Transfer 1 carries no HDR signal for this builder, so it is refused, as are a null buffer and
  // two channels below.
  EXPECT_FALSE(hdr::BuildCicpSideChannel(img, reinterpret_cast<const uint8_t*>(pq.data()), 12, 2,
                                         1, 3, hdr::CicpSample::Uint16, 10, 1, 1, "sdr", nullptr));
  EXPECT_FALSE(hdr::BuildCicpSideChannel(img, nullptr, 12, 2, 1, 3, hdr::CicpSample::Uint16, 10,
                                         16, 1, "null", nullptr));
  EXPECT_FALSE(hdr::BuildCicpSideChannel(img, reinterpret_cast<const uint8_t*>(pq.data()), 12, 2,
                                         1, 2, hdr::CicpSample::Uint16, 10, 16, 1, "ch", nullptr));
}

TEST(BuildCicpSideChannel, Bt2020PrimariesGoThroughTheGamutMatrix) {
  hdr::SetGate(true, 8.0f);
  // Pure BT.2020 green at 400 nits becomes BT.709 with negative red and blue.
  const uint16_t g = static_cast<uint16_t>(std::lround(hdr::LinearNitsToPq(406.0f) * 65535));
  std::vector<uint16_t> px = {0, g, 0, 0, g, 0};
  ImageData img;
  ASSERT_TRUE(hdr::BuildCicpSideChannel(img, reinterpret_cast<const uint8_t*>(px.data()), 12, 2,
                                        1, 3, hdr::CicpSample::Uint16, 16, 16, 9, "2020", nullptr));
  auto p = SidePx(img, 0, 0);
  // Colours outside BT.709 are stored with their negative components; clamping them would lose the
  // wider gamut.
  EXPECT_LT(p[0], 0.0f);
  EXPECT_LT(p[2], 0.0f);
  // 406 / 203 = 2.0 in units of SDR white, so stored green is twice the matrix's green-to-green
  // weight.
  EXPECT_NEAR(p[1], 2.0f * hdr::kBt2020ToBt709[4], 0.05f);
}

}  // namespace
