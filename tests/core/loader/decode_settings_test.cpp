/*
 * Exercises the process-wide decode settings, the scopes that override them on one thread, the
 * deferral of HDR side-channel work, and the tone mapping of a finished side channel. In the
 * deferral tests, a deferral object is built on the decoding thread, a step is offered to it
 * inside a defer entry, and Attach later runs that step on an image. The HDR gate and colour
 * management are shared by the whole process, so tests that open the gate close it again at their
 * end.
 */
#include "core/loader/DecodeSettings.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/color/ColorManagement.h"
#include "core/color/HdrDefer.h"
#include "core/color/HdrSideChannel.h"
#include "tests/core/color/log_capture_testutil.h"
#include "tests/support/IccProfiles.h"

namespace {

using pellcore::HdrSideChannelDeferral;
using pellcore::ImageData;
namespace hdr = pellcore::hdr;

TEST(DecodeSettings, SetterValueMappings) {
  colortest::LogCapture log;
  // Modes 0, 1 and 2 are stored as given; anything outside that range, such as 7, -1 or 3, falls
  // back to 0.
  struct Png {
    int in, stored;
  } png[] = {{0, 0}, {1, 1}, {2, 2}, {7, 0}, {-1, 0}, {3, 0}};
  for (auto& c : png) {
    pellcore::SetPngDecoderMode(c.in);
    EXPECT_EQ(pellcore::PngDecoderMode(), c.stored) << c.in;
  }
  // Zero switches colour management off and another value switches it on, so 5 counts as enabled.
  pellcore::SetColorManagementMode(0);
  EXPECT_FALSE(pellcore::ColorManagementEnabled());
  pellcore::SetColorManagementMode(5);
  EXPECT_TRUE(pellcore::ColorManagementEnabled());
  // A boost below 1 is raised to 1, so 0.25 is stored as 1.0. The boost is stored even while the
  // gate is off, as the 6.0 below shows.
  pellcore::SetHdrDecode(true, 0.25f);
  EXPECT_TRUE(hdr::GateEnabled());
  EXPECT_EQ(hdr::MaxDisplayBoost(), 1.0f);
  pellcore::SetHdrDecode(false, 6.0f);
  EXPECT_FALSE(hdr::GateEnabled());
  EXPECT_EQ(hdr::MaxDisplayBoost(), 6.0f);
  // Negative boosts are held at 0; positive ones pass unchanged.
  pellcore::SetPqAbsolute(-2.0f);
  EXPECT_EQ(hdr::PqAbsoluteBoost(), 0.0f);
  pellcore::SetPqAbsolute(2.5f);
  EXPECT_EQ(hdr::PqAbsoluteBoost(), 2.5f);
  // The log shows the stored value with two decimals, not the argument: 0.25 appears as 1.00 and
  // -2 as 0.00.
  EXPECT_TRUE(log.Has("[hdr] decode on boost<=1.00"));
  EXPECT_TRUE(log.Has("[hdr] decode off boost<=6.00"));
  EXPECT_TRUE(log.Has("[hdr] pq-absolute boost=0.00"));
  EXPECT_TRUE(log.Has("[hdr] pq-absolute boost=2.50"));
  // A null path and a path to no file both answer false.
  EXPECT_FALSE(pellcore::SetMonitorColorProfile(nullptr));
  EXPECT_FALSE(pellcore::SetMonitorColorProfile(L"/nonexistent/display.icc"));
  pellcore::ShutdownColorManagement();
}

TEST(DecodeSettings, ScopesArePerThreadAndRestore) {
  // Primaries wider than sRGB, so the profile is a real conversion source and not an sRGB twin.
  const std::vector<uint8_t> icc =
      testsupport::RgbProfileBytes({{0.68, 0.32, 1}, {0.265, 0.69, 1}, {0.15, 0.06, 1}}, cmsBuildGamma(nullptr, 2.2));
  std::vector<uint8_t> px(16 * 4, 100);
  {
    pellcore::ArtifactDecodeScope scope(pellcore::ArtifactDecodeScope::CaptureSourceIcc);
    EXPECT_EQ(pellcore::ArtifactDecodeThreadMode(), 1);
    // In capture mode the profile is recorded instead of applied, so the call reports that no
    // pixels were converted.
    EXPECT_FALSE(pellcore::ApplyIccToBgra(px.data(), 4, 4, 16, icc.data(), icc.size()));
    EXPECT_EQ(scope.TakeSourceIcc(), icc);
    // Taking the profile empties the scope, so a second take finds nothing.
    EXPECT_TRUE(scope.TakeSourceIcc().empty());
  }
  EXPECT_EQ(pellcore::ArtifactDecodeThreadMode(), 0);
  {
    pellcore::ArtifactDecodeScope scope(pellcore::ArtifactDecodeScope::ConvertToSrgb);
    EXPECT_EQ(pellcore::ArtifactDecodeThreadMode(), 2);
    EXPECT_TRUE(pellcore::ApplyIccToBgra(px.data(), 4, 4, 16, icc.data(), icc.size()));
  }
  EXPECT_EQ(pellcore::ArtifactDecodeThreadMode(), 0);

  // The gate has to be open process-wide first; otherwise the closed gate seen inside the scope
  // would prove nothing.
  pellcore::SetHdrDecode(true, 4.0f);
  {
    pellcore::ScopedHdrSideChannelOff off;
    {
      pellcore::ScopedHdrSideChannelOff nested;
      EXPECT_FALSE(hdr::GateEnabled());
    }
    // Leaving the inner scope must not reopen the gate while the outer one still stands.
    EXPECT_FALSE(hdr::GateEnabled());
    bool elsewhere = false;
    // The override belongs to this thread, so another thread still reads the process-wide setting.
    // The join comes before the flag is read.
    std::thread([&] { elsewhere = hdr::GateEnabled(); }).join();
    EXPECT_TRUE(elsewhere);
  }
  EXPECT_TRUE(hdr::GateEnabled());
  pellcore::SetHdrDecode(false, 1.0f);
  pellcore::ShutdownColorManagement();
}

// A PQ picture kept by the "decoder" for its deferred step: 16-bit RGBA rows.
struct PqSource {
  // Four 16-bit channels take 8 bytes a pixel, so 48 x 32 pixels need 12288 bytes.
  std::vector<uint8_t> bytes;
  uint32_t width = 48, height = 32;
  // The size is spelled out in literals because bytes is declared before width and height and is
  // therefore initialised before them. Change the literals and the defaults together.
  PqSource() : bytes(static_cast<size_t>(48) * 32 * 8) {
    auto* s = reinterpret_cast<uint16_t*>(bytes.data());
    for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) {
      // In PQ, 60000/65535 is about 0.92, far above SDR white, and 30000/65535 is about 0.46,
      // below it. The bright seventh of the pixels gives the side channel its headroom.
      const uint16_t v = (i % 7 == 0) ? 60000 : 30000;
      s[i * 4] = s[i * 4 + 1] = s[i * 4 + 2] = v;
      s[i * 4 + 3] = 65535;
    }
  }
};

// What a decoder does inside one load: offer its CICP side-channel step for deferral.
bool DecodeWithDeferral(const std::shared_ptr<const std::vector<uint16_t>>& kept, uint32_t w,
                        uint32_t h) {
  hdr::ScopedDeferEntry entry;
  // The step captures the shared pointer by value, which keeps the samples alive after the
  // decoder's own reference is gone. It ignores the source bytes it is handed and reads the kept
  // rows, w * 8 bytes apart.
  return hdr::Defer(hdr::kDeferCicp, "png-cicp",
                    [kept, w, h](const uint8_t*, size_t, ImageData& image, const pellcore::CancelToken* token) {
                      return hdr::BuildCicpSideChannel(image, reinterpret_cast<const uint8_t*>(kept->data()),
                                                       w * 8, w, h, 4, hdr::CicpSample::Uint16, 16, 16, 1,
                                                       "png-cicp", token);
                    });
}

// A finished 8-bit picture without a side channel, the same 48 x 32 as PqSource so that the
// deferred step's result fits it.
ImageData ShownImage() {
  ImageData img;
  img.pixels = pellcore::AllocateSharedBytes(48 * 32 * 4);
  std::memset(img.pixels.get(), 77, 48 * 32 * 4);
  img.width = 48;
  img.height = 32;
  img.stride = 48 * 4;
  return img;
}

TEST(HdrSideChannelDeferral, OwedStepRunsOnAnotherThreadAfterTheDecodeThreadEnded) {
  pellcore::SetHdrDecode(true, 4.0f);
  PqSource src;
  // Declared outside the thread so that it outlives it, but built inside, because the slot it arms
  // is thread-local.
  std::unique_ptr<HdrSideChannelDeferral> deferral;
  std::thread decoder([&] {
    deferral = std::make_unique<HdrSideChannelDeferral>(hdr::kDeferCicp);
    // Copies the 12288 bytes as 6144 samples, so the step owns its input independently of src.
    auto kept = std::make_shared<const std::vector<uint16_t>>(
        reinterpret_cast<const uint16_t*>(src.bytes.data()),
        reinterpret_cast<const uint16_t*>(src.bytes.data() + src.bytes.size()));
    EXPECT_TRUE(DecodeWithDeferral(kept, src.width, src.height));
    // Closed on the thread that armed it, before that thread ends and its slot disappears.
    deferral->Close();
  });
  decoder.join();
  ASSERT_EQ(deferral->OwedKind(), hdr::kDeferCicp);
  EXPECT_STREQ(deferral->OwedTag(), "png-cicp");

  ImageData shown = ShownImage();
  // Held to show that Attach adds the side channel and leaves the picture's pixel buffer in place.
  const auto pixels = shown.pixels;
  ImageData copyBefore = shown;
  ASSERT_TRUE(deferral->Attach(src.bytes.data(), src.bytes.size(), shown, nullptr));
  EXPECT_TRUE(shown.hdrSide);
  EXPECT_EQ(shown.hdrSideWidth, 48u);
  EXPECT_EQ(shown.hdrSideHeight, 32u);
  EXPECT_GT(shown.hdrHeadroom, 1.02f);
  EXPECT_EQ(shown.pixels, pixels);
  EXPECT_FALSE(copyBefore.hdrSide);  // the step worked on its own copy
  // Spent: a second attach does nothing, the owed kind stays readable.
  ImageData again = ShownImage();
  EXPECT_FALSE(deferral->Attach(src.bytes.data(), src.bytes.size(), again, nullptr));
  EXPECT_EQ(deferral->OwedKind(), hdr::kDeferCicp);
  deferral.reset();
  pellcore::SetHdrDecode(false, 1.0f);
}

// Kind 4 matches neither the gain-map nor the CICP kind, so no slot is armed and nothing can be
// owed.
TEST(HdrSideChannelDeferral, KindsFourAcceptNothing) {
  pellcore::SetHdrDecode(true, 4.0f);
  HdrSideChannelDeferral deferral(4);
  {
    hdr::ScopedDeferEntry entry;
    EXPECT_FALSE(hdr::DeferActive(hdr::kDeferGainMap));
    EXPECT_FALSE(hdr::DeferActive(hdr::kDeferCicp));
  }
  EXPECT_EQ(hdr::CaptureDeferTls().armed, nullptr);
  deferral.Close();
  EXPECT_EQ(deferral.OwedKind(), 0);
  EXPECT_EQ(deferral.OwedTag(), nullptr);
  // One real byte, so the refusal below comes from the missing step and not from an empty source.
  uint8_t byte = 0;
  ImageData img;
  EXPECT_FALSE(deferral.Attach(&byte, 1, img, nullptr));
  pellcore::SetHdrDecode(false, 1.0f);
}

// Steps that report how they ran.
struct Probe {
  int primaryRuns = 0, fallbackRuns = 0;
};

// Offers a primary step and, if asked, a fallback within one entry. It returns void because the
// ASSERT macros need that. The steps hold probe by reference, so callers declare the probe before
// the deferral and keep it alive until the last Attach.
void OweSteps(HdrSideChannelDeferral& d, Probe& probe, int primaryMode, bool withFallback) {
  hdr::ScopedDeferEntry entry;
  ASSERT_TRUE(hdr::Defer(hdr::kDeferGainMap, "jpeg-gainmap",
                         [&probe, primaryMode](const uint8_t*, size_t, ImageData& img, const pellcore::CancelToken*) {
                           ++probe.primaryRuns;
                           if (primaryMode == 2) throw std::runtime_error("step failed");
                           if (primaryMode == 1) {  // claims success, attaches nothing
                             // Shows that Attach judges a step by the side channel it leaves, not
                             // just by its return value.
                             img.hdrSide.reset();
                             return true;
                           }
                           // One pixel of four half floats is 8 bytes. Headroom 2.0 marks the
                           // primary's result, 3.0 the fallback's.
                           img.hdrSide = pellcore::AllocateSharedBytes(8);
                           img.hdrSideWidth = img.hdrSideHeight = 1;
                           img.hdrHeadroom = 2.0f;
                           return true;
                         }));
  if (withFallback) {
    ASSERT_TRUE(hdr::DeferFallback("heif-tmap", [&probe](const uint8_t*, size_t, ImageData& img,
                                                         const pellcore::CancelToken*) {
      ++probe.fallbackRuns;
      img.hdrSide = pellcore::AllocateSharedBytes(8);
      img.hdrSideWidth = img.hdrSideHeight = 1;
      img.hdrHeadroom = 3.0f;
      img.hdrPqHint = 2.5375f;
      return true;
    }));
  }
}

TEST(HdrSideChannelDeferral, AttachOutcomes) {
  std::atomic<uint64_t> gen{1};
  pellcore::CancelToken stale;
  stale.generationNow = &gen;
  // The request carries generation 0 while the counter stands at 1, which makes it outdated.
  stale.generationAtRequest = 0;
  struct Case {
    const char* name;
    int primaryMode;  // 0 attaches, 1 claims success without a side channel, 2 throws
    bool withFallback;
    bool gateOff;
    const pellcore::CancelToken* token;
    bool attached;
    int primaryRuns, fallbackRuns;
    float headroom;
  } cases[] = {
      {"primary attaches", 0, true, false, nullptr, true, 1, 0, 2.0f},
      {"empty success leads to the fallback", 1, true, false, nullptr, true, 1, 1, 3.0f},
      {"exception leads to the fallback", 2, true, false, nullptr, true, 1, 1, 3.0f},
      {"no fallback", 1, false, false, nullptr, false, 1, 0, 0.0f},
      {"gate closed", 0, true, true, nullptr, false, 0, 0, 0.0f},
      {"request outdated", 0, true, false, &stale, false, 0, 0, 0.0f},
  };
  colortest::LogCapture log;  // one log session per process
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log spans all cases, so each case compares the count before and after its own Attach.
    const size_t fallbackLines = log.Matching("[hdr-split] fallback heif-tmap after jpeg-gainmap").size();
    pellcore::SetHdrDecode(true, 4.0f);
    Probe probe;
    HdrSideChannelDeferral d(hdr::kDeferGainMap);
    OweSteps(d, probe, c.primaryMode, c.withFallback);
    d.Close();
    ImageData img = ShownImage();
    uint8_t src[4] = {1, 2, 3, 4};
    bool attached;
    if (c.gateOff) {
      // The gate is closed around this one Attach only; the later retry runs with it open.
      pellcore::ScopedHdrSideChannelOff off;
      attached = d.Attach(src, sizeof src, img, c.token);
    } else {
      attached = d.Attach(src, sizeof src, img, c.token);
    }
    EXPECT_EQ(attached, c.attached);
    EXPECT_EQ(probe.primaryRuns, c.primaryRuns);
    EXPECT_EQ(probe.fallbackRuns, c.fallbackRuns);
    EXPECT_EQ(log.Matching("[hdr-split] fallback heif-tmap after jpeg-gainmap").size() - fallbackLines,
              static_cast<size_t>(c.fallbackRuns));
    EXPECT_EQ(img.hdrSide != nullptr, c.attached);
    EXPECT_EQ(img.hdrHeadroom, c.headroom);
    // Whatever happened, the steps are spent: the gate open again changes nothing.
    EXPECT_FALSE(d.Attach(src, sizeof src, img, nullptr));
    EXPECT_EQ(probe.primaryRuns, c.primaryRuns);
    EXPECT_EQ(d.OwedKind(), hdr::kDeferGainMap);
    EXPECT_STREQ(d.OwedTag(), "jpeg-gainmap");
  }
  pellcore::SetHdrDecode(false, 1.0f);
}

// A missing or empty source is refused before the step is spent, unlike a closed gate or an
// outdated request, which use it up.
TEST(HdrSideChannelDeferral, AttachWithoutSourceBytesKeepsTheStep) {
  pellcore::SetHdrDecode(true, 4.0f);
  Probe probe;
  HdrSideChannelDeferral d(hdr::kDeferGainMap);
  OweSteps(d, probe, 0, false);
  ImageData img = ShownImage();
  uint8_t byte = 1;
  EXPECT_FALSE(d.Attach(nullptr, 4, img, nullptr));
  EXPECT_FALSE(d.Attach(&byte, 0, img, nullptr));
  EXPECT_EQ(probe.primaryRuns, 0);
  // Attach disarmed the slot itself; the step is still owed and runs now.
  EXPECT_EQ(hdr::CaptureDeferTls().armed, nullptr);
  EXPECT_TRUE(d.Attach(&byte, 1, img, nullptr));
  EXPECT_EQ(probe.primaryRuns, 1);
  pellcore::SetHdrDecode(false, 1.0f);
}

// The slot points at the deferral's state, so the destructor must disarm it even when Close was
// never called.
TEST(HdrSideChannelDeferral, DestroyedWhileArmedLeavesNoDanglingSlot) {
  pellcore::SetHdrDecode(true, 4.0f);
  {
    HdrSideChannelDeferral d(hdr::kDeferCicp);
    EXPECT_NE(hdr::CaptureDeferTls().armed, nullptr);
  }
  EXPECT_EQ(hdr::CaptureDeferTls().armed, nullptr);
  hdr::ScopedDeferEntry entry;
  EXPECT_FALSE(hdr::DeferActive(hdr::kDeferCicp));
  pellcore::SetHdrDecode(false, 1.0f);
}

// Builds a side channel of linear-looking half-float RGBA, 8 bytes a pixel, with red above green
// above blue so that a swapped channel order shows up.
ImageData WithSideChannel(uint32_t w, uint32_t h) {
  ImageData img;
  img.hdrSide = pellcore::AllocateSharedBytes(static_cast<size_t>(w) * h * 8);
  auto* s = reinterpret_cast<uint16_t*>(img.hdrSide.get());
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
    s[i * 4] = hdr::FloatToHalf(2.0f);
    s[i * 4 + 1] = hdr::FloatToHalf(0.5f);
    s[i * 4 + 2] = hdr::FloatToHalf(0.1f);
    s[i * 4 + 3] = hdr::FloatToHalf(1.0f);
  }
  img.hdrSideWidth = w;
  img.hdrSideHeight = h;
  img.hdrHeadroom = 2.0f;
  return img;
}

TEST(TonemapHdrSideToBgra8, NeedsASideChannelAndTakesItsSize) {
  ImageData plain = ShownImage();
  ImageData dest;
  dest.animated = true;
  EXPECT_FALSE(pellcore::TonemapHdrSideToBgra8(plain, dest));
  // A refusal leaves the destination as it was.
  EXPECT_FALSE(dest.pixels);
  EXPECT_EQ(dest.width, 0u);

  // The picture claims half the side channel's size, which shows that the result takes 3000 x 2000
  // from the side channel.
  ImageData src = ShownImage();
  src.width = 1500;
  src.height = 1000;
  src.orientation = 6;
  ImageData side = WithSideChannel(3000, 2000);
  src.hdrSide = side.hdrSide;
  src.hdrSideWidth = 3000;
  src.hdrSideHeight = 2000;
  ASSERT_TRUE(pellcore::TonemapHdrSideToBgra8(src, dest));
  EXPECT_TRUE(dest.pixels);
  EXPECT_EQ(dest.width, 3000u);
  EXPECT_EQ(dest.height, 2000u);
  EXPECT_EQ(dest.stride, 12000u);
  EXPECT_EQ(dest.originalWidth, 3000u);
  EXPECT_EQ(dest.originalHeight, 2000u);
  EXPECT_EQ(dest.orientation, 6u);
  EXPECT_TRUE(dest.animated);  // untouched
  // The last pixel starts at (1999 * 3000 + 2999) * 4 = 23999996, so reading it shows that the
  // conversion reached the end. In BGRA order index 2 is red, and the source's red > green > blue
  // must survive tone mapping.
  const uint8_t* last = dest.pixels.get() + (static_cast<size_t>(1999) * 3000 + 2999) * 4;
  EXPECT_EQ(last[3], 255);
  EXPECT_GT(last[2], last[1]);
  EXPECT_GT(last[1], last[0]);
}

}  // namespace
