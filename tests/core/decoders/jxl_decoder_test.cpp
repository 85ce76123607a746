// The JPEG XL module's decoder, reached through the roster as the loader reaches it.
#include <gtest/gtest.h>
#include <jxl/decode.h>
#include <jxl/encode.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "core/color/ColorManagement.h"
#include "core/color/HdrDefer.h"
#include "core/color/HdrSideChannel.h"
#include "core/PixelOps.h"
#include "tests/core/decoders/ModuleDecoderTest.h"
#include "tests/support/IccProfiles.h"

namespace {

using pellcore::ImageData;
using pellcore::ScaleMode;
namespace hdr = pellcore::hdr;

class JxlDecodeTest : public dectest::ModuleDecoderTest {
 protected:
  JxlDecodeTest() : ModuleDecoderTest("JPEG XL") {}
  // cjxl of an ImageMagick picture written as input: a PNG or, for a colour space set with
  // -x, a PPM (cjxl keeps a PNG's own).
  std::vector<uint8_t> Make(const std::string& picture, const std::string& options, const char* input = "in.png") {
    return dectest::MakeFile(dir_,
                             "/usr/bin/convert " + picture + " " + input + " && cjxl " + options + " " + input +
                                 " t.jxl >/dev/null 2>&1",
                             "t.jxl");
  }
  std::vector<uint8_t> Pq() {
    return Make("-size 64x48 gradient:white-red -depth 16", "-x color_space=RGB_D65_202_Rel_PeQ", "in.ppm");
  }
};

// Against djxl's decode of the same file, within 1 (rounding of the premultiplication).
TEST_F(JxlDecodeTest, PixelsMatchAnIndependentDecode) {
  struct Case {
    const char* name;
    const char* picture;
    const char* options;
    int container;  // -1: whichever cjxl chose
  } cases[] = {
      {"codestream", "-size 96x64 gradient:red-blue", "-d 1 --container=0", 0},
      {"container", "-size 96x64 gradient:red-blue", "-d 1 --container=1", 1},
      {"lossless", "-size 33x17 -seed 7 plasma:fractal", "-d 0", -1},
      {"alpha", "-size 64x40 gradient:red-blue -alpha set -channel A -fx i/w +channel -depth 8", "-d 0", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = Make(c.picture, c.options);
    ASSERT_GE(file.size(), 12u);
    if (c.container >= 0) {
      EXPECT_EQ(file[0] == 0 && file[4] == 'J', c.container == 1);
    }
    dectest::MustRunIn(dir_, "djxl t.jxl ref.png >/dev/null 2>&1");
    ImageData out;
    ASSERT_TRUE(Decode(file, out));
    EXPECT_EQ(out.stride, out.width * 4);
    EXPECT_EQ(out.originalWidth, out.width);
    EXPECT_EQ(out.orientation, 1u);
    EXPECT_FALSE(out.animated);
    EXPECT_LE(dectest::MaxDiffToReference(out, dectest::ReferenceRgba(dir_, "ref.png")), 1);
  }
}

// Alpha stored premultiplied comes out as it is stored, not premultiplied a second time.
TEST_F(JxlDecodeTest, PremultipliedAlphaIsNotPremultipliedAgain) {
  const char* picture = "-size 64x40 gradient:red-blue -alpha set -channel A -fx i/w +channel";
  const auto straight = Make(picture, "-d 0");
  const auto stored = Make(picture, "-d 0 --premultiply=1");
  ImageData a, b;
  ASSERT_TRUE(Decode(straight, a));
  ASSERT_TRUE(Decode(stored, b));
  int worst = 0;
  for (uint32_t y = 0; y < 40; y += 3)
    for (uint32_t x = 0; x < 64; x += 3) {
      const auto p = dectest::PixelAt(a, x, y), q = dectest::PixelAt(b, x, y);
      worst = std::max({worst, std::abs(p.r - q.r), std::abs(p.b - q.b), std::abs(p.a - q.a)});
    }
  EXPECT_LE(worst, 2);
}

TEST_F(JxlDecodeTest, AnimationGivesItsFirstFrameNotMarkedAnimated) {
  const auto anim = dectest::MakeFile(
      dir_, "/usr/bin/convert -delay 10 -size 32x32 xc:red xc:blue anim.gif && cjxl anim.gif a.jxl >/dev/null 2>&1",
      "a.jxl");
  ExpectRedFirstPicture(anim, false);
}

TEST_F(JxlDecodeTest, PqIsToneMappedAndGivesASideChannelOnlyWithTheGate) {
  const auto pq = Pq();
  for (bool gate : {false, true}) {
    SCOPED_TRACE(gate ? "gate on" : "gate off");
    hdr::SetGate(gate, 4.0f);
    ImageData out;
    ASSERT_TRUE(Decode(pq, out));
    EXPECT_EQ(out.hdrSide != nullptr, gate);
    // The float pass replaced libjxl's 8-bit rendering of the PQ signal.
    dectest::MustRunIn(dir_, "djxl t.jxl ref.png >/dev/null 2>&1");
    EXPECT_GT(dectest::MaxDiffToReference(out, dectest::ReferenceRgba(dir_, "ref.png")), 8);
  }
}

TEST_F(JxlDecodeTest, DeferredSideChannelOutlivesTheDecode) { ExpectDeferredSideChannel(Pq(), "jxl-hdr"); }

// A lossless 8-bit RGB file written with libjxl's encoder, tagged with the profile or, when
// there is none, with sRGB.
std::vector<uint8_t> EncodeLossless(const std::vector<uint8_t>& rgb, uint32_t w, uint32_t h,
                                    const std::vector<uint8_t>& icc, uint32_t orientation = 1) {
  std::unique_ptr<JxlEncoder, void (*)(JxlEncoder*)> enc(JxlEncoderCreate(nullptr), JxlEncoderDestroy);
  JxlBasicInfo info;
  JxlEncoderInitBasicInfo(&info);
  info.xsize = w;
  info.ysize = h;
  info.bits_per_sample = 8;
  info.num_color_channels = 3;
  info.uses_original_profile = JXL_TRUE;
  info.orientation = JxlOrientation(orientation);
  EXPECT_EQ(JxlEncoderSetBasicInfo(enc.get(), &info), JXL_ENC_SUCCESS);
  if (icc.empty()) {
    JxlColorEncoding srgb;
    JxlColorEncodingSetToSRGB(&srgb, JXL_FALSE);
    EXPECT_EQ(JxlEncoderSetColorEncoding(enc.get(), &srgb), JXL_ENC_SUCCESS);
  } else {
    EXPECT_EQ(JxlEncoderSetICCProfile(enc.get(), icc.data(), icc.size()), JXL_ENC_SUCCESS);
  }
  JxlEncoderFrameSettings* frame = JxlEncoderFrameSettingsCreate(enc.get(), nullptr);
  EXPECT_EQ(JxlEncoderSetFrameLossless(frame, JXL_TRUE), JXL_ENC_SUCCESS);
  const JxlPixelFormat format = {3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  EXPECT_EQ(JxlEncoderAddImageFrame(frame, &format, rgb.data(), rgb.size()), JXL_ENC_SUCCESS);
  JxlEncoderCloseInput(enc.get());
  std::vector<uint8_t> out(64 * 1024);
  size_t used = 0;
  for (;;) {
    uint8_t* next = out.data() + used;
    size_t avail = out.size() - used;
    const JxlEncoderStatus st = JxlEncoderProcessOutput(enc.get(), &next, &avail);
    used = size_t(next - out.data());
    if (st != JXL_ENC_NEED_MORE_OUTPUT) {
      EXPECT_EQ(st, JXL_ENC_SUCCESS);
      break;
    }
    out.resize(out.size() * 2);
  }
  out.resize(used);
  return out;
}

// The size of the profile the file carries, as libjxl reads it back (0 when it refuses).
size_t CarriedProfileSize(const std::vector<uint8_t>& file) {
  std::unique_ptr<JxlDecoder, void (*)(JxlDecoder*)> dec(JxlDecoderCreate(nullptr), JxlDecoderDestroy);
  JxlDecoderSubscribeEvents(dec.get(), JXL_DEC_COLOR_ENCODING);
  JxlDecoderSetInput(dec.get(), file.data(), file.size());
  JxlDecoderCloseInput(dec.get());
  for (;;) {
    const JxlDecoderStatus st = JxlDecoderProcessInput(dec.get());
    if (st == JXL_DEC_COLOR_ENCODING) break;
    if (st == JXL_DEC_ERROR || st == JXL_DEC_SUCCESS || st == JXL_DEC_NEED_MORE_INPUT) return 0;
  }
  size_t size = 0;
  if (JxlDecoderGetICCProfileSize(dec.get(), nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &size) != JXL_DEC_SUCCESS)
    return 0;
  return size;
}

// A profile is used up to 16 MiB; a larger one is passed over and the picture taken as sRGB.
// libjxl refuses to read back a profile that compresses more than 256 to 1, so the padding
// past the profile's tags is zeros with a pseudo-random byte every 512.
TEST_F(JxlDecodeTest, ProfileAbove16MiBIsIgnored) {
  constexpr uint32_t w = 64, h = 48;
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
      p[0] = uint8_t(255 - x * 4);
      p[1] = uint8_t(x * 4);
      p[2] = uint8_t(y * 5);
    }
  const auto wide = testsupport::WideGamutProfileBytes();
  auto huge = wide;
  const size_t hugeSize = 16u * 1024 * 1024 + 1;
  huge.resize(hugeSize, 0);
  uint32_t seed = 12345;
  for (size_t i = wide.size(); i < hugeSize; i += 512) {
    seed = seed * 1103515245u + 12345u;
    huge[i] = uint8_t(seed >> 24);
  }
  for (int i = 0; i < 4; ++i) huge[size_t(i)] = uint8_t(hugeSize >> (24 - 8 * i));  // the header's size field

  const auto none = EncodeLossless(rgb, w, h, {});
  const auto small = EncodeLossless(rgb, w, h, wide);
  const auto big = EncodeLossless(rgb, w, h, huge);
  ASSERT_EQ(CarriedProfileSize(small), wide.size());
  ASSERT_EQ(CarriedProfileSize(big), hugeSize);

  pellcore::SetColorManagementEnabled(true);
  ImageData a, b, c;
  ASSERT_TRUE(Decode(none, a));
  ASSERT_TRUE(Decode(small, b));
  ASSERT_TRUE(Decode(big, c));
  int converted = 0;
  for (uint32_t y = 0; y < h; y += 7)
    for (uint32_t x = 0; x < w; x += 9) {
      const auto p = dectest::PixelAt(c, x, y), q = dectest::PixelAt(a, x, y), t = dectest::PixelAt(b, x, y);
      converted = std::max({converted, std::abs(t.r - q.r), std::abs(t.g - q.g), std::abs(t.b - q.b)});
      EXPECT_EQ(p.r, q.r) << x << "," << y;
      EXPECT_EQ(p.g, q.g) << x << "," << y;
      EXPECT_EQ(p.b, q.b) << x << "," << y;
    }
  EXPECT_GT(converted, 8);  // the same profile within the limit does change the colours
}

TEST_F(JxlDecodeTest, BadSignaturesAndHostileFilesAreRefused) {
  const auto good = Make("-size 32x32 xc:red", "-d 1 --container=0");
  const auto box = Make("-size 32x32 xc:red", "-d 1 --container=1");
  const auto png = dectest::MakeFile(dir_, "/usr/bin/convert -size 8x8 xc:red p.png", "p.png");
  auto claim = box;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"a PNG", png},
      {"one signature byte", {0xFF}},
      {"codestream cut after the signature", std::vector<uint8_t>(good.begin(), good.begin() + 2)},
      {"codestream cut in the frame", std::vector<uint8_t>(good.begin(), good.end() - 4)},
      {"container cut in its first box", std::vector<uint8_t>(box.begin(), box.begin() + 20)},
      // Signature, a size header of 65536 x 65536 (30-bit fields) and default metadata.
      {"65536 x 65536 claimed",
       {0xFF, 0x0A, 0xFE, 0xFF, 0x07, 0x00, 0xF0, 0xFF, 0x3F, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  // libjxl's own failure traces go to the diagnostic log, not to standard error.
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageData out;
    EXPECT_FALSE(Decode(c.bytes, out));
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// The budget counts the 8-bit output asked of libjxl and what libjxl holds beside it: a
// 2048 x 2048 VarDCT picture (about 44 MiB) decodes under a 64 MiB budget, which the count of
// float planes (96 MiB) refused.
TEST_F(JxlDecodeTest, BudgetCountsTheEightBitOutputAsked) {
  const auto file = Make("-size 2048x2048 gradient:red-blue", "-d 1 --container=0");
  testsupport::ScopedEnv budget("PELLORA_IMAGE_BUDGET_MB", "64");
  ImageData out;
  ASSERT_TRUE(Decode(file, out, nullptr, 0));
  EXPECT_EQ(out.width, 2048u);
}

// The first frame of an animation costs libjxl a canvas and a reference beside the frame,
// about 47 bytes a pixel (measured): at 1536 x 1536 that is some 110 MiB, past a 64 MiB budget
// which the still-picture count (12 bytes a pixel, 27 MiB) lets through.
TEST_F(JxlDecodeTest, BudgetCountsAnAnimationsCanvasAndReference) {
  const auto still = Make("-size 1536x1536 xc:red -alpha on", "-d 1");
  const auto animation =
      Make("-size 1536x1536 xc:red -alpha on \\( -size 1536x1536 xc:blue -alpha on \\) -set delay 10 -loop 0", "-d 1",
           "in.gif");
  testsupport::ScopedEnv budget("PELLORA_IMAGE_BUDGET_MB", "64");
  ImageData out;
  ASSERT_TRUE(Decode(still, out, nullptr, 0));
  EXPECT_FALSE(Decode(animation, out, nullptr, 0));
}

TEST_F(JxlDecodeTest, StaleTokenStopsTheDecode) {
  dectest::StaleToken stale;
  for (const auto& file : {Make("-size 32x32 xc:red", "-d 1"), Pq()}) {
    ImageData out;
    EXPECT_FALSE(Decode(file, out, &stale.token));
  }
}

// Largest difference of any channel between two pictures of the same size.
int MaxDiff(const ImageData& a, const ImageData& b) {
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  if (a.width != b.width || a.height != b.height) return 256;
  int worst = 0;
  for (uint32_t y = 0; y < a.height; ++y)
    for (uint32_t x = 0; x < a.width; ++x) {
      const auto p = dectest::PixelAt(a, x, y), q = dectest::PixelAt(b, x, y);
      worst = std::max({worst, std::abs(p.b - q.b), std::abs(p.g - q.g), std::abs(p.r - q.r), std::abs(p.a - q.a)});
    }
  return worst;
}

// RGB8 rows of a gradient with fine detail that a box must average away.
std::vector<uint8_t> DetailedGradient(uint32_t w, uint32_t h) {
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
      p[0] = uint8_t(x * 255 / w);
      p[1] = uint8_t(y * 255 / h);
      p[2] = uint8_t(((x ^ y) & 4) ? 200 : 40);
    }
  return rgb;
}

// A picture larger than the box whose full-size road (libjxl's 8-bit output, our BGRA copy and
// libjxl's working set at its worst, 10 bytes a sample) is over a 64 MiB budget, but not
// without the copy, comes out reduced into the box from libjxl's output, as the engine's box
// scaler would shrink the full-size picture decoded under a larger budget: colour from the
// profile, alpha premultiplied.
TEST_F(JxlDecodeTest, OverTheFullSizeBudgetIsReducedIntoTheBox) {
  // 1400 x 1400 RGB: 37 bytes a pixel whole, 33 reduced; 1600 x 1200 the same.
  constexpr uint32_t side = 1400;
  const auto rgb = DetailedGradient(side, side);
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    bool manage;
    uint32_t width, height;  // fitted into the 64 x 64 box
  } cases[] = {
      {"opaque, sRGB", EncodeLossless(rgb, side, side, {}), false, 64, 64},
      {"opaque, wide-gamut profile", EncodeLossless(rgb, side, side, testsupport::WideGamutProfileBytes()), true, 64,
       64},
      // Stored 1600 x 1200, shown turned a quarter clockwise: the box is upright.
      {"turned by its orientation", EncodeLossless(DetailedGradient(1600, 1200), 1600, 1200, {}, 6), false, 48, 64},
      // 1320 x 1100 with straight alpha: 48 bytes a pixel whole, 44 reduced.
      {"straight alpha",
       Make("-size 1320x1100 gradient:red-blue \\( -size 1100x1320 gradient:white-black -rotate 90 \\) -alpha off "
            "-compose copy_opacity -composite",
            "-d 0 -e 1"),
       false, 64, 53},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pellcore::SetColorManagementEnabled(c.manage);
    ImageData whole;
    {
      testsupport::ScopedEnv budget("PELLORA_IMAGE_BUDGET_MB", "1024");
      ASSERT_TRUE(Decode(c.file, whole));
    }
    ASSERT_GT(whole.width, 64u);
    const uint32_t wholeW = whole.width, wholeH = whole.height;
    pellcore::DownscaleToBox(whole, 64);
    testsupport::ScopedEnv budget("PELLORA_IMAGE_BUDGET_MB", "64");
    ImageData reduced;
    ASSERT_TRUE(Decode(c.file, reduced));
    EXPECT_EQ(reduced.width, c.width);
    EXPECT_EQ(reduced.height, c.height);
    EXPECT_EQ(reduced.stride, c.width * 4);
    EXPECT_EQ(reduced.originalWidth, wholeW);  // the source's upright sides
    EXPECT_EQ(reduced.originalHeight, wholeH);
    EXPECT_EQ(reduced.orientation, 1u);
    EXPECT_LE(MaxDiff(reduced, whole), 2);
  }
}

// Where even the reduced count is over the budget (libjxl's modular frame counted whole), the
// picture is decoded in the helper, which is held to the budget by what it really holds: a
// plain lossless file (libjxl holds little beside its output) decodes; a progressive one, or
// one with alpha (libjxl then holds its frame whole, some 20 to 25 bytes a pixel), is refused.
TEST_F(JxlDecodeTest, OverTheCountTheHelperDecodesWhatFitsTheBudget) {
  const char* opaque = "-size 2400x2400 gradient:red-blue -swirl 90";
  const char* alpha =
      "-size 2400x2400 gradient:red-blue \\( -size 2400x2400 gradient:white-black -rotate 90 \\) -alpha off "
      "-compose copy_opacity -composite";
  struct Case {
    const char* name;
    const char* picture;
    const char* options;
    bool decodes;
  } cases[] = {
      {"plain lossless", opaque, "-d 0 -e 1", true},
      {"progressive lossless", opaque, "-d 0 -e 3 -p", false},
      {"lossless with alpha", alpha, "-d 0 -e 1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = Make(c.picture, c.options);
    ImageData whole;
    {
      testsupport::ScopedEnv budget("PELLORA_IMAGE_BUDGET_MB", "1024");
      ASSERT_TRUE(Decode(file, whole));
    }
    pellcore::DownscaleToBox(whole, 64);
    // 2400 x 2400 counts at least 15 bytes a pixel reduced: 82 MiB.
    testsupport::ScopedEnv budget("PELLORA_IMAGE_BUDGET_MB", "64");
    ImageData out;
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(Decode(file, out), c.decodes);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    if (!c.decodes) continue;
    EXPECT_EQ(out.width, 64u);
    EXPECT_EQ(out.height, 64u);
    EXPECT_EQ(out.originalWidth, 2400u);
    EXPECT_LE(MaxDiff(out, whole), 2);
  }
}

// A picture wanted whole whose worst-case count (libjxl at 10 bytes a sample, its output and
// our copy) is over a 64 MiB budget, but whose whole BGRA picture fits it twice over (the
// helper's reply and the colour pass's copy), is decoded by the helper held to the budget by
// what it really holds: the same pixels as this process decodes under a larger budget, colour
// from the profile, straight alpha premultiplied once. A progressive lossless file, whose
// libjxl holds some 20 bytes a pixel, fails cleanly; a picture over even the whole count is
// refused.
TEST_F(JxlDecodeTest, WantedWholeOverTheCountTheHelperDecodesWhatFitsTheBudget) {
  constexpr uint32_t side = 1400;  // RGB: 37 bytes a pixel counted, 72 MB; 8 whole, 16 MB
  const auto rgb = DetailedGradient(side, side);
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    bool manage;
    bool decodes;
  } cases[] = {
      {"opaque, sRGB", EncodeLossless(rgb, side, side, {}), false, true},
      {"opaque, wide-gamut profile", EncodeLossless(rgb, side, side, testsupport::WideGamutProfileBytes()), true,
       true},
      // 1320 x 1100 RGBA: 48 bytes a pixel counted, 70 MB.
      {"straight alpha",
       Make("-size 1320x1100 gradient:red-blue \\( -size 1100x1320 gradient:white-black -rotate 90 \\) -alpha off "
            "-compose copy_opacity -composite",
            "-d 0 -e 1"),
       true, true},
      {"progressive lossless", Make("-size 2400x2400 gradient:red-blue -swirl 90", "-d 0 -e 3 -p"), false, false},
      // 3000 x 3000: 72 MB for the reply and its copy.
      {"over the whole count", Make("-size 3000x3000 gradient:red-blue", "-d 0 -e 1"), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pellcore::SetColorManagementEnabled(c.manage);
    ImageData inProcess;
    if (c.decodes) {
      testsupport::ScopedEnv budget("PELLORA_IMAGE_BUDGET_MB", "1024");
      ASSERT_TRUE(Decode(c.file, inProcess, nullptr, 0));
    }
    testsupport::ScopedEnv budget("PELLORA_IMAGE_BUDGET_MB", "64");
    ImageData out;
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(Decode(c.file, out, nullptr, 0), c.decodes);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    if (!c.decodes) continue;
    EXPECT_EQ(out.stride, out.width * 4);
    EXPECT_EQ(out.originalWidth, inProcess.width);
    EXPECT_EQ(out.originalHeight, inProcess.height);
    EXPECT_EQ(MaxDiff(out, inProcess), 0);
  }
  pellcore::SetColorManagementEnabled(true);
}

// True once this process has a child (the helper started).
bool HasChild() {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream children(task.path() / "children");
    std::string pid;
    if (children >> pid) return true;
  }
  return false;
}

// A request that goes stale while the helper decodes ends the decode, with no picture.
TEST_F(JxlDecodeTest, CancelWhileTheHelperDecodesFails) {
  const auto file = Make("-size 2400x2400 gradient:red-blue -swirl 90", "-d 0 -e 1");
  testsupport::ScopedEnv budget("PELLORA_IMAGE_BUDGET_MB", "64");
  std::atomic<uint64_t> generation{1};
  pellcore::CancelToken token;
  token.generationNow = &generation;
  token.generationAtRequest = 1;
  std::atomic<bool> done{false}, sawHelper{false};
  std::thread cancel([&] {
    while (!done.load()) {
      if (HasChild()) {
        sawHelper = true;
        generation = 2;
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  ImageData out;
  EXPECT_FALSE(Decode(file, out, &token));
  done = true;
  cancel.join();
  EXPECT_TRUE(sawHelper.load());
}

}  // namespace
