// The JPEG XL module's decoder, reached through the roster as the loader reaches it.
#include <gtest/gtest.h>

#include "core/color/ColorManagement.h"
#include "core/color/HdrDefer.h"
#include "core/color/HdrSideChannel.h"
#include "tests/core/decoders/ModuleDecoderTest.h"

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
      {"lossless", "-size 33x17 plasma:fractal -seed 7", "-d 0", -1},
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageData out;
    EXPECT_FALSE(Decode(c.bytes, out));
  }
}

TEST_F(JxlDecodeTest, StaleTokenStopsTheDecode) {
  dectest::StaleToken stale;
  for (const auto& file : {Make("-size 32x32 xc:red", "-d 1"), Pq()}) {
    ImageData out;
    EXPECT_FALSE(Decode(file, out, &stale.token));
  }
}

}  // namespace
