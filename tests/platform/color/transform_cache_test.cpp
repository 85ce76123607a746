/*
 * Checks that the transform cache builds one entry per key, form and destination, retires display
 * entries when the display profile changes, and destroys its entries at shutdown. The builders
 * passed to Acquire count their calls, so a test can tell a cache hit from a build. Cache and
 * counters are process-wide, hence the fixture resets both around each test. The last test goes
 * through ColorTransform instead, whose transforms sit in the same store.
 */
#include "platform/color/TransformCache.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <vector>

#include "platform/imageio/ColorTransform.h"

namespace {

using plat::color::Dest;
using plat::color::Entry;
using plat::color::Form;

int g_builds = 0;
int g_destroyed = 0;
std::vector<void*> g_dsts;

void CountDestroy(void* p) {
  ++g_destroyed;
  delete static_cast<int*>(p);
}

Entry BuildCounted(void* dst, void*) {
  ++g_builds;
  g_dsts.push_back(dst);
  // The heap value is the build number, which lets a test tell which build it was handed.
  return {new int(g_builds), CountDestroy};
}

Entry BuildNothing(void*, void*) {
  ++g_builds;
  return {};
}

class TransformCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override {
    plat::color::SetDisplayBuiltHook(nullptr);
    Reset();
  }
  static void Reset() {
    // Shutdown comes before the counters are cleared: it destroys leftover entries through
    // CountDestroy, which would otherwise show up as destructions in the next test.
    plat::color::Shutdown();
    g_builds = 0;
    g_destroyed = 0;
    g_dsts.clear();
  }
};

TEST_F(TransformCacheTest, OneEntryPerKeyFormAndDestination) {
  void* a = plat::color::Acquire(7, Form::Bgra8, Dest::Srgb, BuildCounted, nullptr);
  EXPECT_EQ(a, plat::color::Acquire(7, Form::Bgra8, Dest::Srgb, BuildCounted, nullptr));
  EXPECT_EQ(g_builds, 1);
  void* premul = plat::color::Acquire(7, Form::Bgra8Premul, Dest::Srgb, BuildCounted, nullptr);
  void* display = plat::color::Acquire(7, Form::Bgra8, Dest::Display, BuildCounted, nullptr);
  void* other = plat::color::Acquire(8, Form::Bgra8, Dest::Srgb, BuildCounted, nullptr);
  EXPECT_EQ(g_builds, 4);
  EXPECT_NE(a, premul);
  EXPECT_NE(a, display);
  EXPECT_NE(a, other);
  EXPECT_EQ(plat::color::CachedCountForTesting(), 4u);
  plat::color::Shutdown();
  EXPECT_EQ(g_destroyed, 4);
  EXPECT_EQ(plat::color::CachedCountForTesting(), 0u);
}

// A null result is an answer worth remembering: the second Acquire must not call the builder
// again.
TEST_F(TransformCacheTest, NoConversionIsCachedToo) {
  EXPECT_EQ(plat::color::Acquire(1, Form::Cmyk8, Dest::Srgb, BuildNothing, nullptr), nullptr);
  EXPECT_EQ(plat::color::Acquire(1, Form::Cmyk8, Dest::Srgb, BuildNothing, nullptr), nullptr);
  EXPECT_EQ(g_builds, 1);
}

TEST_F(TransformCacheTest, DisplayChangeRetiresEntriesUntilShutdown) {
  plat::color::Acquire(1, Form::Bgra8, Dest::Display, BuildCounted, nullptr);
  plat::color::Acquire(1, Form::Bgra8, Dest::Srgb, BuildCounted, nullptr);
  EXPECT_TRUE(plat::color::DisplayIsBuiltinSrgb());
  plat::color::SetDisplayProfile(cmsCreate_sRGBProfile());
  EXPECT_FALSE(plat::color::DisplayIsBuiltinSrgb());  // a profile the host set, even an sRGB one
  // A thread that took the old display entry may still run it.
  EXPECT_EQ(g_destroyed, 0);
  // Of the two entries only the sRGB one still counts; the retired display entry is out of the
  // count but not yet destroyed.
  EXPECT_EQ(plat::color::CachedCountForTesting(), 1u);
  plat::color::Acquire(1, Form::Bgra8, Dest::Display, BuildCounted, nullptr);
  plat::color::Acquire(1, Form::Bgra8, Dest::Srgb, BuildCounted, nullptr);
  EXPECT_EQ(g_builds, 3);
  ASSERT_EQ(g_dsts.size(), 3u);
  // Indexes 0 and 2 are the display builds before and after the change; index 1 is the sRGB build.
  EXPECT_NE(g_dsts[0], g_dsts[2]);
  plat::color::Shutdown();
  EXPECT_EQ(g_destroyed, 3);
  EXPECT_TRUE(plat::color::DisplayIsBuiltinSrgb());
}

// Changes the profile on the first call only, so the rebuild it forces is not made stale in turn.
void ChangeDisplayOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  plat::color::SetDisplayProfile(cmsCreate_sRGBProfile());
}

TEST_F(TransformCacheTest, EntryBuiltDuringDisplayChangeIsBuiltAgain) {
  plat::color::SetDisplayBuiltHook(ChangeDisplayOnce);
  void* got = plat::color::Acquire(3, Form::Bgra8, Dest::Display, BuildCounted, nullptr);
  EXPECT_EQ(g_builds, 2);
  EXPECT_EQ(g_destroyed, 1);  // the stale build is dropped at once
  ASSERT_EQ(g_dsts.size(), 2u);
  EXPECT_NE(g_dsts[0], g_dsts[1]);
  EXPECT_EQ(*static_cast<int*>(got), 2);
}

std::vector<uint8_t> WideGamutProfile() {
  const cmsCIExyY white = {0.3127, 0.329, 1.0};
  const cmsCIExyYTRIPLE prim = {{0.708, 0.292, 1.0}, {0.170, 0.797, 1.0}, {0.131, 0.046, 1.0}};
  cmsToneCurve* g = cmsBuildGamma(nullptr, 2.2);
  cmsToneCurve* curves[3] = {g, g, g};
  cmsHPROFILE p = cmsCreateRGBProfile(&white, &prim, curves);
  // One curve serves all three channels, so it is freed once; the profile holds its own copy.
  cmsFreeToneCurve(g);
  cmsUInt32Number n = 0;
  cmsSaveProfileToMem(p, nullptr, &n);
  std::vector<uint8_t> bytes(n);
  cmsSaveProfileToMem(p, bytes.data(), &n);
  cmsCloseProfile(p);
  return bytes;
}

TEST_F(TransformCacheTest, CodecTransformsLiveInTheStoreAndOutliveItsShutdown) {
  const std::vector<uint8_t> icc = WideGamutProfile();
  auto t = plat::imageio::ColorTransform::ToSrgb(icc.data(), icc.size(), plat::imageio::PixelInput::kBgra8Premul);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(plat::color::CachedCountForTesting(), 1u);
  EXPECT_EQ(t, plat::imageio::ColorTransform::ToSrgb(icc.data(), icc.size(), plat::imageio::PixelInput::kBgra8Premul));
  EXPECT_EQ(plat::color::CachedCountForTesting(), 1u);
  plat::color::Shutdown();
  EXPECT_EQ(plat::color::CachedCountForTesting(), 0u);
  // One opaque red pixel in BGRA order, converted in place: alpha must stay 255 and red, at index
  // 2, must stay high.
  uint8_t px[4] = {0, 0, 255, 255};
  t->Apply(px, px, 1);  // still whole: the caller's handle keeps it
  EXPECT_EQ(px[3], 255);
  EXPECT_GT(px[2], 200);
}

}  // namespace
