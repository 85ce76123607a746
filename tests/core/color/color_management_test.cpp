/*
 * Runs small pixel buffers through the colour conversion calls and compares the bytes with what
 * Little CMS gives for the same source and destination profiles. The destination is the display,
 * which is sRGB until SetMonitorProfile accepts a file, or plain sRGB when the thread is in
 * artifact mode 2. The display setting and the cached transforms outlive a single call, so the
 * fixtures end each test with ShutdownColorManagement. A hook that runs when a transform has been
 * built lets tests count builds or change the display in the middle of one. The last part
 * assembles PNG files chunk by chunk and checks which of them ExtractPngIcc finds a profile in.
 */
#include "core/color/ColorManagement.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "core/color/RowBands.h"
#include "icc_testutil.h"
#include "log_capture_testutil.h"
#include "tests/support/TestSupport.h"

namespace {

using colortest::LcmsReference;
using colortest::TestPixels;
using testsupport::TempDir;

// Counts parser complaints, which serve as evidence that a profile was really handed to Little
// CMS. The test that installs the handler expects 0 before its first parse, so nothing may count
// earlier.
std::atomic<int> g_lcmsErrors{0};
void CountLcmsError(cmsContext, cmsUInt32Number, const char*) { ++g_lcmsErrors; }

// Widens byte by byte, one wchar_t for each char, which keeps the path intact as long as it is
// ASCII.
std::wstring Wide(const std::filesystem::path& p) {
  std::string s = p.string();
  return std::wstring(s.begin(), s.end());
}

// Writes a profile file and makes it the display profile.
void UseMonitorProfile(const TempDir& dir, const std::vector<uint8_t>& icc) {
  auto path = dir / "monitor.icc";
  testsupport::WriteBytes(path, icc);
  // A failed ASSERT returns from this helper only, so the calling test carries on with its next
  // statement.
  ASSERT_TRUE(pellcore::SetMonitorProfile(Wide(path).c_str()));
}

// Tests that change process state use this fixture. It does not turn the colour management switch
// back on, so a test that turns it off must restore it itself.
class ColorManagement : public testing::Test {
 protected:
  // The hook is removed first so that no later build calls into a finished test's counters. The
  // mode reset affects just the thread that runs TearDown, which is the one the tests set it on.
  void TearDown() override {
    pellcore::detail::SetDisplayTransformBuiltHook(nullptr);
    pellcore::SetArtifactDecodeThreadMode(0);
    pellcore::ShutdownColorManagement();
  }
};

// Gives the converter rows with padding and Little CMS the same pixels without it, so both the
// colours and the handling of the stride are checked.
TEST_F(ColorManagement, EmbeddedProfilesConvertExactlyAsLittleCmsDoes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> icc;
  } cases[] = {
      {"wide gamut gamma 2.2", colortest::WideGamutProfileBytes()},
      {"display p3", colortest::DisplayP3ProfileBytes()},
      {"v2 gamma 1.8",
       colortest::RgbProfileBytes({{0.625, 0.34, 1}, {0.28, 0.595, 1}, {0.155, 0.07, 1}},
                                  cmsBuildGamma(nullptr, 1.8), 2.1)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A row holds 61 * 4 = 244 pixel bytes and the stride is 256, which leaves 12 bytes of padding
    // that must still be 0xAB afterwards.
    const uint32_t w = 61, h = 23, stride = w * 4 + 12;
    std::vector<uint8_t> tight = TestPixels(w, h);
    std::vector<uint8_t> padded(static_cast<size_t>(stride) * h, 0xAB);
    for (uint32_t y = 0; y < h; ++y) std::memcpy(&padded[y * stride], &tight[y * w * 4], w * 4);
    ASSERT_TRUE(pellcore::ApplyIccToBgra(padded.data(), w, h, stride, c.icc.data(), c.icc.size()));
    std::vector<uint8_t> expected = LcmsReference(tight, c.icc);
    // Makes sure the profile really changes these pixels; otherwise a converter that did nothing
    // would pass.
    EXPECT_NE(expected, tight);
    for (uint32_t y = 0; y < h; ++y) {
      ASSERT_EQ(0, std::memcmp(&padded[y * stride], &expected[y * w * 4], w * 4)) << "row " << y;
      for (uint32_t i = w * 4; i < stride; ++i) ASSERT_EQ(padded[y * stride + i], 0xAB);
    }
  }
}

// Uses a PNG written by an independent tool, so the extractor is not tested only against the
// hand-built chunks further down.
TEST_F(ColorManagement, ProfileEmbeddedByImageMagickIsExtractedAndApplied) {
  if (!testsupport::HaveTool("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick missing";
  TempDir dir;
  const std::vector<uint8_t> icc = colortest::WideGamutProfileBytes();
  testsupport::WriteBytes(dir / "wide.icc", icc);
  auto png = dir / "tagged.png";
  auto r = testsupport::Run("/usr/bin/convert -size 40x30 gradient:'#ff8000-#2040c0' -profile " +
                            testsupport::Quote((dir / "wide.icc").string()) + " " +
                            testsupport::Quote(png.string()));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  std::vector<uint8_t> file = testsupport::ReadBytes(png);
  std::vector<uint8_t> extracted;
  ASSERT_TRUE(pellcore::ExtractPngIcc(file.data(), file.size(), extracted));
  // The profile has to come back byte for byte, and the extracted bytes, not the original ones,
  // then drive the conversion.
  EXPECT_EQ(extracted, icc);

  std::vector<uint8_t> px = TestPixels(40, 30);
  const std::vector<uint8_t> expected = LcmsReference(px, icc);
  ASSERT_TRUE(pellcore::ApplyIccToBgra(px.data(), 40, 30, 160, extracted.data(), extracted.size()));
  EXPECT_EQ(px, expected);
}

// An sRGB source for an sRGB display needs no work, so the call returns false. Capture mode must
// treat it the same way and leave nothing to take, although it keeps other profiles.
TEST_F(ColorManagement, EmbeddedSrgbLeavesPixelsBitIdenticalAndIsNotCaptured) {
  const std::vector<uint8_t> srgb = colortest::SrgbProfileBytes();
  std::vector<uint8_t> px = TestPixels(50, 20);
  const std::vector<uint8_t> before = px;
  EXPECT_FALSE(pellcore::ApplyIccToBgra(px.data(), 50, 20, 200, srgb.data(), srgb.size()));
  EXPECT_EQ(px, before);
  pellcore::SetArtifactDecodeThreadMode(1);
  EXPECT_FALSE(pellcore::ApplyIccToBgra(px.data(), 50, 20, 200, srgb.data(), srgb.size()));
  EXPECT_TRUE(pellcore::TakeArtifactCapturedIcc().empty());
  EXPECT_EQ(px, before);
}

// Covers both sides of the 128-byte ICC header size: 127 bytes are turned away by length alone,
// while 128 bytes of rubbish get as far as the parser.
TEST_F(ColorManagement, ShortProfileIsRejectedUnparsedAndBrokenOneIsParsedOnce) {
  cmsSetLogErrorHandler(CountLcmsError);
  std::vector<uint8_t> px = TestPixels(8, 8);
  const std::vector<uint8_t> before = px;

  std::vector<uint8_t> truncated = colortest::WideGamutProfileBytes();
  truncated.resize(127);
  EXPECT_FALSE(pellcore::ApplyIccToBgra(px.data(), 8, 8, 32, truncated.data(), truncated.size()));
  EXPECT_EQ(g_lcmsErrors.load(), 0) << "a 127-byte profile must not reach the parser";

  std::vector<uint8_t> broken(128, 0x5A);
  EXPECT_FALSE(pellcore::ApplyIccToBgra(px.data(), 8, 8, 32, broken.data(), broken.size()));
  // One parse may report several errors, so the count after the first call is the baseline and its
  // exact value does not matter.
  const int afterFirst = g_lcmsErrors.load();
  EXPECT_GT(afterFirst, 0) << "the first call parses the broken profile";
  // If a failed profile were not remembered, each of these calls would parse it again and raise
  // the count above the baseline.
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(pellcore::ApplyIccToBgra(px.data(), 8, 8, 32, broken.data(), broken.size()));
  EXPECT_EQ(g_lcmsErrors.load(), afterFirst) << "the unusable profile is remembered";
  EXPECT_EQ(px, before);
  // Null puts the default Little CMS handler back, since the handler is global and would otherwise
  // keep counting for later tests.
  cmsSetLogErrorHandler(nullptr);
}

// Tries missing pixels, zero width and a missing profile while the switch is on, so those refusals
// owe nothing to the switch. The profile itself is valid throughout.
TEST_F(ColorManagement, NothingIsConvertedWhenSwitchedOffOrGivenNoPixels) {
  const std::vector<uint8_t> icc = colortest::WideGamutProfileBytes();
  std::vector<uint8_t> px = TestPixels(8, 8);
  const std::vector<uint8_t> before = px;
  EXPECT_FALSE(pellcore::ApplyIccToBgra(nullptr, 8, 8, 32, icc.data(), icc.size()));
  EXPECT_FALSE(pellcore::ApplyIccToBgra(px.data(), 0, 8, 32, icc.data(), icc.size()));
  EXPECT_FALSE(pellcore::ApplyIccToBgra(px.data(), 8, 8, 32, nullptr, icc.size()));
  pellcore::SetColorManagementEnabled(false);
  EXPECT_FALSE(pellcore::ColorManagementEnabled());
  EXPECT_FALSE(pellcore::ApplyIccToBgra(px.data(), 8, 8, 32, icc.data(), icc.size()));
  // Primaries 1 with transfer 4 differs from sRGB in its curve and is listed as a converting pair
  // in the table further down, so the call has something to refuse.
  pellcore::CicpInfo bt709{1, 4, 1, false};
  EXPECT_FALSE(pellcore::ApplyCicpToBgra(px.data(), 8, 8, 32, bt709));
  EXPECT_EQ(px, before);
  pellcore::SetColorManagementEnabled(true);
  // The same arguments now succeed, which shows that the switch alone stopped the earlier call and
  // that the refusal was not remembered.
  EXPECT_TRUE(pellcore::ApplyIccToBgra(px.data(), 8, 8, 32, icc.data(), icc.size()));
}

// The image has 1.2 million pixels, or 4.8 MB. A gap or an overlap at the edge of a band would
// show up as a difference from the single-pass reference.
TEST_F(ColorManagement, LargeImageSplitIntoBandsMatchesOnePass) {
  const std::vector<uint8_t> icc = colortest::DisplayP3ProfileBytes();
  const uint32_t w = 3000, h = 400;
  std::vector<uint8_t> px = TestPixels(w, h);
  const std::vector<uint8_t> expected = LcmsReference(px, icc);
  // Sets the thread count used for splitting rows to 8, so the test does not depend on how many
  // cores the machine has.
  pellcore::color::SetRowBandHardwareThreads(8);
  ASSERT_TRUE(pellcore::ApplyIccToBgra(px.data(), w, h, w * 4, icc.data(), icc.size()));
  pellcore::color::SetRowBandHardwareThreads(0);
  EXPECT_EQ(px, expected);
}

// What Little CMS makes of pixels from a source built in memory from the code points'
// primaries and curve, to the given destination profile bytes (null = built-in sRGB).
std::vector<uint8_t> CicpReference(const std::vector<uint8_t>& pixels, uint16_t p, uint16_t t,
                                   const std::vector<uint8_t>* dstBytes) {
  // Only codes 1, 9 and 12 fill in the primaries, so callers must pass one of these three.
  cmsCIExyYTRIPLE prim;
  if (p == 1) prim = {{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}};
  if (p == 12) prim = {{0.68, 0.32, 1}, {0.265, 0.69, 1}, {0.15, 0.06, 1}};
  if (p == 9) prim = {{0.708, 0.292, 1}, {0.170, 0.797, 1}, {0.131, 0.046, 1}};
  // Parameters of the Little CMS type 4 curve: ((x + 0.055) / 1.055) ^ 2.4 from 0.04045 upwards
  // and x / 12.92 below it. Transfers other than 4, 5 and 8 use this curve, so the BT.2020 case
  // with transfer 1 is expected to convert with the sRGB curve too.
  const cmsFloat64Number srgb[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
  cmsToneCurve* curve = t == 4   ? cmsBuildGamma(nullptr, 2.2)
                        : t == 5 ? cmsBuildGamma(nullptr, 2.8)
                        : t == 8 ? cmsBuildGamma(nullptr, 1.0)
                                 : cmsBuildParametricToneCurve(nullptr, 4, srgb);
  static const cmsCIExyY kD65 = {0.3127, 0.329, 1.0};
  // The three channels share one curve object, so it is freed once. That can happen before the
  // profile is used because the profile holds its own copy.
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE src = cmsCreateRGBProfile(&kD65, &prim, curves);
  cmsFreeToneCurve(curve);
  return colortest::LcmsReferenceFrom(pixels, src, dstBytes);
}

// The three permitted outcomes. LikeUntaggedSrgb is kept apart from Converts because such pairs
// must give exactly what pixels without any colour information give.
enum class Cicp { LikeUntaggedSrgb, Converts, Refused };


// One row of the table: a pair of CICP code points and the outcome it must have. The name is also
// used as the test's name.
struct CicpCase {
  const char* name;
  uint16_t primaries, transfer;
  Cicp expect;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const CicpCase& c, std::ostream* os) { *os << c.name; }

// Parameterised tests need their own base class. Shutdown drops the monitor profile that each case
// sets.
class CicpTable : public testing::TestWithParam<CicpCase> {
 protected:
  void TearDown() override { pellcore::ShutdownColorManagement(); }
};

// With a wide-gamut display, every pair either converts like untagged sRGB, converts from
// its own primaries and curve, or is refused and leaves the pixels alone.
TEST_P(CicpTable, ConvertsToTheDisplayAsTheCodePointsSay) {
  const CicpCase& c = GetParam();
  TempDir dir;
  const std::vector<uint8_t> monitor = colortest::WideGamutProfileBytes();
  // The display must differ from sRGB here. On an sRGB display untagged pixels are left alone, and
  // LikeUntaggedSrgb could not be told from Refused.
  UseMonitorProfile(dir, monitor);
  const uint32_t w = 32, h = 16;
  std::vector<uint8_t> px = TestPixels(w, h);
  const std::vector<uint8_t> source = px;
  const bool converted =
      pellcore::ApplyCicpToBgra(px.data(), w, h, w * 4, {c.primaries, c.transfer, 1, true});
  switch (c.expect) {
    case Cicp::Refused:
      EXPECT_FALSE(converted);
      EXPECT_EQ(px, source);
      break;
    case Cicp::LikeUntaggedSrgb: {
      EXPECT_TRUE(converted);
      std::vector<uint8_t> untagged = source;
      // The first comparison ties the result to the untagged path; the second checks it against
      // Little CMS, so both paths being wrong in the same way would not pass.
      ASSERT_TRUE(pellcore::ApplyAssumedSrgbToBgra(untagged.data(), w, h, w * 4));
      EXPECT_EQ(px, untagged);
      EXPECT_EQ(px, LcmsReference(source, colortest::SrgbProfileBytes(), &monitor));
      break;
    }
    case Cicp::Converts:
      EXPECT_TRUE(converted);
      EXPECT_EQ(px, CicpReference(source, c.primaries, c.transfer, &monitor));
      break;
  }
}

// Primaries 1 or 2 combined with curves 1, 2, 6 or 13 stand for sRGB in the pairs listed. An
// explicit gamma needs known primaries: 1 with 4 converts, but 2 with 4 is refused. The names use
// only letters, digits and underscores because GoogleTest accepts nothing else in a parameter
// name.
INSTANTIATE_TEST_SUITE_P(
    Pairs, CicpTable,
    testing::Values(CicpCase{"bt709_srgb_curve", 1, 13, Cicp::LikeUntaggedSrgb},
                    CicpCase{"unspecified_unspecified", 2, 2, Cicp::LikeUntaggedSrgb},
                    CicpCase{"bt709_bt709", 1, 1, Cicp::LikeUntaggedSrgb},
                    CicpCase{"unspecified_bt601", 2, 6, Cicp::LikeUntaggedSrgb},
                    CicpCase{"bt709_unspecified", 1, 2, Cicp::LikeUntaggedSrgb},
                    CicpCase{"bt709_gamma22", 1, 4, Cicp::Converts},
                    CicpCase{"bt709_gamma28", 1, 5, Cicp::Converts},
                    CicpCase{"bt709_linear", 1, 8, Cicp::Converts},
                    CicpCase{"p3_srgb_curve", 12, 13, Cicp::Converts},
                    CicpCase{"bt2020_bt709_curve", 9, 1, Cicp::Converts},
                    CicpCase{"bt2020_linear", 9, 8, Cicp::Converts},
                    CicpCase{"unspecified_gamma22", 2, 4, Cicp::Refused},
                    CicpCase{"p3_d65_code_11", 11, 1, Cicp::Refused},
                    CicpCase{"bt2020_pq", 9, 16, Cicp::Refused},
                    CicpCase{"bt2020_hlg", 9, 18, Cicp::Refused},
                    CicpCase{"p3_unspecified_curve", 12, 2, Cicp::Refused},
                    CicpCase{"bt470m", 4, 1, Cicp::Refused}),
    [](const testing::TestParamInfo<CicpCase>& i) { return std::string(i.param.name); });

// Keeps a wide-gamut display set throughout, so a mode that wrongly converted for the display
// would give different bytes from one that aims at sRGB.
TEST_F(ColorManagement, ArtifactModesCaptureOrConvertToSrgb) {
  colortest::LogCapture log;
  TempDir dir;
  UseMonitorProfile(dir, colortest::WideGamutProfileBytes());
  const std::vector<uint8_t> p3 = colortest::DisplayP3ProfileBytes();
  std::vector<uint8_t> px = TestPixels(16, 8);
  const std::vector<uint8_t> source = px;

  // In mode 1 the pixels stay as they are and the profile is kept for the caller. Taking it
  // empties the slot, so the second take finds nothing.
  pellcore::SetArtifactDecodeThreadMode(1);
  EXPECT_FALSE(pellcore::ApplyIccToBgra(px.data(), 16, 8, 64, p3.data(), p3.size()));
  EXPECT_EQ(px, source);
  EXPECT_EQ(pellcore::TakeArtifactCapturedIcc(), p3);
  EXPECT_TRUE(pellcore::TakeArtifactCapturedIcc().empty());
  // Mode 1 turns off the untagged conversion too, even though the display is not sRGB.
  EXPECT_FALSE(pellcore::ApplyAssumedSrgbToBgra(px.data(), 16, 8, 64));
  EXPECT_FALSE(pellcore::AssumedSrgbTransformActive());

  pellcore::SetArtifactDecodeThreadMode(2);
  // To sRGB (the built-in profile as serialised bytes), not to the display.
  const std::vector<uint8_t> srgb = colortest::SrgbProfileBytes();
  ASSERT_TRUE(pellcore::ApplyIccToBgra(px.data(), 16, 8, 64, p3.data(), p3.size()));
  EXPECT_EQ(px, LcmsReference(source, p3, &srgb));
  // The previous call converted px in place. The pair 1 and 13 is already sRGB and must leave the
  // pixels alone, so the call after it still starts from source.
  px = source;
  EXPECT_FALSE(pellcore::ApplyCicpToBgra(px.data(), 16, 8, 64, {1, 13, 1, true}));
  ASSERT_TRUE(pellcore::ApplyCicpToBgra(px.data(), 16, 8, 64, {12, 13, 1, true}));
  EXPECT_EQ(px, CicpReference(source, 12, 13, &srgb));

  // Values outside the known modes, above or below, fall back to 0 and do not keep the mode 2 set
  // before.
  pellcore::SetArtifactDecodeThreadMode(7);
  EXPECT_EQ(pellcore::ArtifactDecodeThreadMode(), 0);
  pellcore::SetArtifactDecodeThreadMode(-1);
  EXPECT_EQ(pellcore::ArtifactDecodeThreadMode(), 0);
  px = source;
  // Back in mode 0 the same thread converts untagged pixels for the wide-gamut display again,
  // which mode 1 had refused.
  EXPECT_TRUE(pellcore::ApplyAssumedSrgbToBgra(px.data(), 16, 8, 64));
  EXPECT_TRUE(log.Has("[convert] icc→srgb(artifact) 16x8 "));
  EXPECT_TRUE(log.Has("[convert] cicp p=12 t=13 16x8 "));
  EXPECT_TRUE(log.Has("[convert] untagged-srgb 16x8 "));
}

// The main thread stays in mode 1 while the other one runs. The other must start in mode 0 and
// convert, and it must not disturb the main thread's mode.
TEST_F(ColorManagement, ArtifactModeIsPerThread) {
  const std::vector<uint8_t> p3 = colortest::DisplayP3ProfileBytes();
  pellcore::SetArtifactDecodeThreadMode(1);
  std::thread other([&] {
    EXPECT_EQ(pellcore::ArtifactDecodeThreadMode(), 0);
    std::vector<uint8_t> px = TestPixels(4, 4);
    EXPECT_TRUE(pellcore::ApplyIccToBgra(px.data(), 4, 4, 16, p3.data(), p3.size()));
  });
  other.join();
  EXPECT_EQ(pellcore::ArtifactDecodeThreadMode(), 1);
}

// One kind of file offered as a monitor profile and whether it should be accepted. The enum sits
// inside the struct so its short names do not spread into the namespace.
struct MonitorCase {
  const char* name;
  enum { Missing, Folder, Fifo, Empty, Exactly64MiB, Garbage, PaddedToLimit, Valid } kind;
  bool accepted;
};

void PrintTo(const MonitorCase& c, std::ostream* os) { *os << c.name; }

class MonitorProfileRules : public testing::TestWithParam<MonitorCase> {
 protected:
  void TearDown() override { pellcore::ShutdownColorManagement(); }
};

// A refused file must leave the display at sRGB, which is checked in three ways: the return value,
// the log line and the treatment of untagged pixels.
TEST_P(MonitorProfileRules, OnlyAReadableProfileUnder64MiBReplacesSrgb) {
  const MonitorCase& c = GetParam();
  colortest::LogCapture log;
  TempDir dir;
  auto path = dir / "display.icc";
  const std::vector<uint8_t> icc = colortest::WideGamutProfileBytes();
  // Writes a valid profile and then extends it with zero bytes. The content is the same for both
  // sizes, so only the length can decide the outcome.
  auto sized = [&](off_t size) {
    testsupport::WriteBytes(path, icc);
    ASSERT_EQ(::truncate(path.c_str(), size), 0);
  };
  switch (c.kind) {
    case MonitorCase::Missing: break;
    case MonitorCase::Folder: std::filesystem::create_directory(path); break;
    // Nothing ever writes to this pipe, so an ordinary blocking open for reading would wait
    // forever and hang the test.
    case MonitorCase::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
    case MonitorCase::Empty: testsupport::WriteText(path, ""); break;
    // 64 << 20 is 67108864 bytes and is refused; one byte less, 67108863, is accepted in the next
    // case.
    case MonitorCase::Exactly64MiB: sized(64 << 20); break;
    case MonitorCase::PaddedToLimit: sized((64 << 20) - 1); break;
    // The size is acceptable here, so the refusal has to come from the content.
    case MonitorCase::Garbage: testsupport::WriteText(path, std::string(4096, 'x')); break;
    case MonitorCase::Valid: testsupport::WriteBytes(path, icc); break;
  }
  EXPECT_EQ(pellcore::SetMonitorProfile(Wide(path).c_str()), c.accepted);
  EXPECT_TRUE(log.Has(std::string("[convert] monitor-profile ") +
                      (c.accepted ? "set (" : "srgb-fallback (") + path.string() + ")"));
  // Untagged pixels convert only when the display is no longer sRGB.
  EXPECT_EQ(pellcore::AssumedSrgbTransformActive(), c.accepted);
  std::vector<uint8_t> px = TestPixels(8, 8);
  const std::vector<uint8_t> source = px;
  EXPECT_EQ(pellcore::ApplyAssumedSrgbToBgra(px.data(), 8, 8, 32), c.accepted);
  if (c.accepted) {
    // The padded file must convert exactly like the bare profile, so the zero bytes after it may
    // not influence the result.
    EXPECT_EQ(px, LcmsReference(source, colortest::SrgbProfileBytes(), &icc));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, MonitorProfileRules,
    testing::Values(MonitorCase{"missing", MonitorCase::Missing, false},
                    MonitorCase{"folder", MonitorCase::Folder, false},
                    MonitorCase{"fifo", MonitorCase::Fifo, false},
                    MonitorCase{"empty", MonitorCase::Empty, false},
                    MonitorCase{"exactly_64_mib", MonitorCase::Exactly64MiB, false},
                    MonitorCase{"not_a_profile", MonitorCase::Garbage, false},
                    MonitorCase{"one_byte_under_64_mib", MonitorCase::PaddedToLimit, true},
                    MonitorCase{"valid", MonitorCase::Valid, true}),
    [](const testing::TestParamInfo<MonitorCase>& i) { return std::string(i.param.name); });

// Null and an empty string both select sRGB and both return false, since false means that no
// monitor profile is in use. The wide profile is set again in between so that the empty string
// also has something to undo.
TEST_F(ColorManagement, NoPathMeansSrgbAgain) {
  colortest::LogCapture log;
  TempDir dir;
  UseMonitorProfile(dir, colortest::WideGamutProfileBytes());
  EXPECT_TRUE(pellcore::AssumedSrgbTransformActive());
  EXPECT_FALSE(pellcore::SetMonitorProfile(nullptr));
  EXPECT_TRUE(log.Has("[convert] monitor-profile srgb-fallback ((none))"));
  EXPECT_FALSE(pellcore::AssumedSrgbTransformActive());
  UseMonitorProfile(dir, colortest::WideGamutProfileBytes());
  EXPECT_FALSE(pellcore::SetMonitorProfile(L""));
  EXPECT_FALSE(pellcore::AssumedSrgbTransformActive());
}

// Untagged pixels on the sRGB display are left alone without building a transform, also after
// a monitor profile comes and goes; a wide-gamut display still gets one.
std::atomic<int> g_displayBuilds{0};
// The hook is a plain function pointer and cannot capture anything, so the count lives in a global
// that the test resets.
void CountDisplayBuild() { ++g_displayBuilds; }

TEST_F(ColorManagement, UntaggedPixelsOnTheSrgbDisplayBuildNoTransform) {
  g_displayBuilds = 0;
  pellcore::detail::SetDisplayTransformBuiltHook(CountDisplayBuild);
  std::vector<uint8_t> px = TestPixels(8, 8);
  const std::vector<uint8_t> source = px;
  EXPECT_FALSE(pellcore::ApplyAssumedSrgbToBgra(px.data(), 8, 8, 32));
  EXPECT_FALSE(pellcore::AssumedSrgbTransformActive());
  EXPECT_EQ(px, source);
  EXPECT_EQ(g_displayBuilds.load(), 0);
  TempDir dir;
  UseMonitorProfile(dir, colortest::WideGamutProfileBytes());
  EXPECT_TRUE(pellcore::AssumedSrgbTransformActive());
  // The wide-gamut display has cost exactly one build by the time the query has answered.
  EXPECT_EQ(g_displayBuilds.load(), 1);
  EXPECT_FALSE(pellcore::SetMonitorProfile(nullptr));
  EXPECT_FALSE(pellcore::AssumedSrgbTransformActive());
  // Returning to sRGB must not build a transform either, so the count stays at 1.
  EXPECT_EQ(g_displayBuilds.load(), 1);
}

// The display changes while a transform is being built: the builder throws its transform
// away and builds again against the new display.
std::atomic<int> g_builds{0};
// Carries the path to the hook below, which takes no arguments. It must be set before the hook can
// fire.
std::filesystem::path g_switchTo;
// The old count is compared with 0, so only the first build switches the display. Switching on
// each build would make every result out of date and the builder would keep retrying. The call
// comes from inside the build, on the building thread.
void SwitchDisplayOnFirstBuild() {
  if (g_builds++ == 0) {
    std::string s = g_switchTo.string();
    pellcore::SetMonitorProfile(std::wstring(s.begin(), s.end()).c_str());
  }
}

// Starts on the sRGB display and ends on the wide one within a single conversion call, and the
// caller must receive pixels for the new display.
TEST_F(ColorManagement, DisplayChangeDuringBuildRebuildsAgainstNewDisplay) {
  colortest::LogCapture log;
  TempDir dir;
  const std::vector<uint8_t> monitor = colortest::WideGamutProfileBytes();
  g_switchTo = dir / "new-display.icc";
  testsupport::WriteBytes(g_switchTo, monitor);
  pellcore::detail::SetDisplayTransformBuiltHook(SwitchDisplayOnFirstBuild);
  const std::vector<uint8_t> p3 = colortest::DisplayP3ProfileBytes();
  std::vector<uint8_t> px = TestPixels(16, 16);
  const std::vector<uint8_t> source = px;
  ASSERT_TRUE(pellcore::ApplyIccToBgra(px.data(), 16, 16, 64, p3.data(), p3.size()));
  // One build for sRGB that is thrown away and one for the new display, with a single retry in the
  // log.
  EXPECT_EQ(g_builds.load(), 2);
  EXPECT_EQ(log.Matching("[convert] dst-gen race retry key=").size(), 1u);
  EXPECT_EQ(px, LcmsReference(source, p3, &monitor));
  // Shows that the two displays give different pixels, so the match above cannot be an accident.
  EXPECT_NE(px, LcmsReference(source, p3));
}

// Two threads meet the same new profile at once: both build, one transform is kept, and
// both convert correctly.
std::atomic<int> g_racers{0};
// Holds each builder until the other has arrived, so neither can store its transform before both
// have built one. The wait ends after 2000 sleeps of 1 ms, about two seconds or somewhat more, so
// a lone builder makes the test fail and not hang. Once the count is 2, later builds pass straight
// through.
void WaitForBothBuilders() {
  ++g_racers;
  for (int i = 0; i < 2000 && g_racers.load() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(ColorManagement, ConcurrentFirstUseKeepsOneTransform) {
  pellcore::detail::SetDisplayTransformBuiltHook(WaitForBothBuilders);
  const std::vector<uint8_t> p3 = colortest::DisplayP3ProfileBytes();
  const std::vector<uint8_t> source = TestPixels(32, 32);
  const std::vector<uint8_t> expected = LcmsReference(source, p3);
  std::vector<uint8_t> a = source, b = source;
  bool okA = false, okB = false;
  // Each thread has its own buffer and flag, and the main thread reads them only after the joins,
  // so they need no lock.
  std::thread ta([&] { okA = pellcore::ApplyIccToBgra(a.data(), 32, 32, 128, p3.data(), p3.size()); });
  std::thread tb([&] { okB = pellcore::ApplyIccToBgra(b.data(), 32, 32, 128, p3.data(), p3.size()); });
  ta.join();
  tb.join();
  EXPECT_EQ(g_racers.load(), 2);
  EXPECT_TRUE(okA);
  EXPECT_TRUE(okB);
  EXPECT_EQ(a, expected);
  EXPECT_EQ(b, expected);
  // Later calls hit the cache: no further build.
  std::vector<uint8_t> c = source;
  ASSERT_TRUE(pellcore::ApplyIccToBgra(c.data(), 32, 32, 128, p3.data(), p3.size()));
  // A third build would have raised the count to 3.
  EXPECT_EQ(g_racers.load(), 2);
  EXPECT_EQ(c, expected);
}

// Creates a display transform, retires it by changing the display, and adds one for artifact mode
// 2, so shutdown has different kinds of transform to release.
TEST_F(ColorManagement, ShutdownFreesEverythingAndStartsAfresh) {
  TempDir dir;
  const std::vector<uint8_t> p3 = colortest::DisplayP3ProfileBytes();
  std::vector<uint8_t> px = TestPixels(8, 8);
  ASSERT_TRUE(pellcore::ApplyIccToBgra(px.data(), 8, 8, 32, p3.data(), p3.size()));
  UseMonitorProfile(dir, colortest::WideGamutProfileBytes());  // retires the first transform
  pellcore::SetArtifactDecodeThreadMode(2);
  // px has been converted once already, so only success is checked here. The pixels are made
  // afresh before the comparison with the reference.
  ASSERT_TRUE(pellcore::ApplyIccToBgra(px.data(), 8, 8, 32, p3.data(), p3.size()));
  pellcore::SetArtifactDecodeThreadMode(0);
  pellcore::ShutdownColorManagement();
  // Back to the sRGB display after shutdown.
  EXPECT_FALSE(pellcore::AssumedSrgbTransformActive());
  px = TestPixels(8, 8);
  const std::vector<uint8_t> source = px;
  ASSERT_TRUE(pellcore::ApplyIccToBgra(px.data(), 8, 8, 32, p3.data(), p3.size()));
  // The reference has no destination profile and therefore means sRGB: the monitor profile set
  // before shutdown must no longer have any effect.
  EXPECT_EQ(px, LcmsReference(source, p3));
}

// PNG layouts for the iCCP walker.
void Chunk(std::vector<uint8_t>& png, const char* type, const std::vector<uint8_t>& body) {
  // Builds the PNG chunk layout: length, type, body and CRC, with numbers in big-endian order. The
  // length counts the body alone, so a body of 300 bytes gives 00 00 01 2C.
  const uint32_t n = static_cast<uint32_t>(body.size());
  const uint8_t len[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  png.insert(png.end(), len, len + 4);
  // An index is kept and not a pointer, because the inserts that follow may move the buffer.
  size_t typeAt = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), body.begin(), body.end());
  // The checksum covers the four type bytes and the body but not the length, hence 4 + n.
  uint32_t crc = crc32(0, png.data() + typeAt, static_cast<uInt>(4 + n));
  const uint8_t c[4] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
  png.insert(png.end(), c, c + 4);
}

// Allocates the upper bound libdeflate gives for this input, so the output always fits, and then
// shrinks the vector to the size really written.
std::vector<uint8_t> Zlib(const std::vector<uint8_t>& data) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  std::vector<uint8_t> out(libdeflate_zlib_compress_bound(c, data.size()));
  out.resize(libdeflate_zlib_compress(c, data.data(), data.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

// Makes a PNG of one 8-bit RGBA pixel. The given chunks go between IHDR and IDAT, where a colour
// profile belongs. The five zero bytes of image data are one filter byte and four samples.
std::vector<uint8_t> Png(const std::vector<std::pair<const char*, std::vector<uint8_t>>>& chunks) {
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Chunk(png, "IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0});
  for (auto& [type, body] : chunks) Chunk(png, type, body);
  Chunk(png, "IDAT", Zlib({0, 0, 0, 0, 0}));
  Chunk(png, "IEND", {});
  return png;
}

// Joins the parts of an iCCP body: name, zero byte, compression method, compressed data. Nothing
// is checked, so tests can pass an empty or overlong name or a wrong method on purpose.
std::vector<uint8_t> Iccp(const std::string& name, uint8_t method, const std::vector<uint8_t>& z) {
  std::vector<uint8_t> body(name.begin(), name.end());
  body.push_back(0);
  body.push_back(method);
  body.insert(body.end(), z.begin(), z.end());
  return body;
}

// Tries valid and damaged layouts side by side. PNG allows names of 1 to 79 bytes, so both an
// empty name and one of 80 bytes must be refused.
TEST(PngIcc, ChunkLayoutsDecideWhetherAProfileIsFound) {
  const std::vector<uint8_t> icc = colortest::DisplayP3ProfileBytes();
  // 5 MiB once inflated, which is over the 4 MiB limit, although the compressed chunk itself is
  // well formed.
  std::vector<uint8_t> big(5 << 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  std::vector<uint8_t> medium(300 * 1024);
  for (size_t i = 0; i < medium.size(); ++i) medium[i] = static_cast<uint8_t>(i * 40503u >> 7);
  // 4194288 bytes, 16 below the limit, so this one must still be extracted whole.
  std::vector<uint8_t> justUnder4MiB((4 << 20) - 16, 7);
  std::vector<uint8_t> ok = Png({{"iCCP", Iccp("ICC profile", 0, Zlib(icc))}});
  // The signature takes 8 bytes and IHDR 25, so 40 bytes leave 7 of the iCCP chunk: its length and
  // three letters of its type.
  std::vector<uint8_t> truncated(ok.begin(), ok.begin() + 40);
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    const std::vector<uint8_t>* expect;  // null = not found
  } cases[] = {
      {"profile", ok, &icc},
      {"after another chunk", Png({{"gAMA", {0, 0, 0xb1, 0x8f}}, {"iCCP", Iccp("p", 0, Zlib(icc))}}), &icc},
      {"grows the buffer", Png({{"iCCP", Iccp("big", 0, Zlib(medium))}}), &medium},
      {"fits the last try", Png({{"iCCP", Iccp("big", 0, Zlib(justUnder4MiB))}}), &justUnder4MiB},
      {"inflates past 4 MiB", Png({{"iCCP", Iccp("huge", 0, Zlib(big))}}), nullptr},
      {"empty name", Png({{"iCCP", Iccp("", 0, Zlib(icc))}}), nullptr},
      {"80-byte name", Png({{"iCCP", Iccp(std::string(80, 'n'), 0, Zlib(icc))}}), nullptr},
      {"compression method 1", Png({{"iCCP", Iccp("p", 1, Zlib(icc))}}), nullptr},
      {"no compressed data", Png({{"iCCP", Iccp("p", 0, {})}}), nullptr},
      {"empty chunk", Png({{"iCCP", {}}}), nullptr},
      {"not zlib", Png({{"iCCP", Iccp("p", 0, {1, 2, 3, 4, 5, 6})}}), nullptr},
      {"no iCCP", Png({}), nullptr},
      {"cut inside the chunk", truncated, nullptr},
      {"not a PNG", std::vector<uint8_t>(100, 0x89), nullptr},
  };
  // A profile after the image data is not looked for.
  std::vector<uint8_t> late = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Built by hand because Png() puts its extra chunks before the image data.
  Chunk(late, "IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0});
  Chunk(late, "IDAT", Zlib({0, 0, 0, 0, 0}));
  Chunk(late, "iCCP", Iccp("p", 0, Zlib(icc)));
  Chunk(late, "IEND", {});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with old content, so a failed extraction has to clear the vector and a successful one
    // has to replace it, not append to it.
    std::vector<uint8_t> out = {1, 2, 3};
    EXPECT_EQ(pellcore::ExtractPngIcc(c.file.data(), c.file.size(), out), c.expect != nullptr);
    if (c.expect) {
      // Compared inside EXPECT_TRUE so that a mismatch does not print the contents of buffers that
      // can be megabytes long.
      EXPECT_TRUE(out == *c.expect);
    } else {
      EXPECT_TRUE(out.empty());
    }
  }
  std::vector<uint8_t> out;
  // The profile in this file is valid, so its position behind IDAT is the only reason for not
  // finding it.
  EXPECT_FALSE(pellcore::ExtractPngIcc(late.data(), late.size(), out));
}

}  // namespace
