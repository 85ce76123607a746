/*
 * Feeds WebPDecoder pictures built by command-line tools and checks the size, flags and pixels
 * that come back in ImageData. Most tests call DecodeMemory on bytes; the last one goes through
 * BuildDecoder and a path. Failure cases cover null data, damaged bytes, a stale cancel token and
 * a missing file. The colour management switch and its cached transforms are shared by the whole
 * process, so the fixture resets them after each test.
 */
#include <gtest/gtest.h>
#include <libyuv/planar_functions.h>
#include <webp/decode.h>

#include <cstring>

#include "core/PlatformUtil.h"
#include "core/color/ColorManagement.h"
#include "core/loader/ImageFormats.h"
#include "core/decoders/WebpDecoder.h"
#include "tests/core/decoders/DecoderTestUtil.h"
#include "tests/support/IccProfiles.h"

namespace {

using pellcore::ImageData;
using pellcore::WebPDecoder;

class WebpDecodeTest : public ::testing::Test {
 protected:
  // The transforms are cached for the process; freeing them keeps the leak check meaningful.
  void TearDown() override {
    // One test switches colour management off; without this line later tests in the same process
    // would run with it off.
    pellcore::SetColorManagementEnabled(true);
    pellcore::ShutdownColorManagement();
  }
  // A lossless WebP of an ImageMagick picture.
  std::vector<uint8_t> Make(const std::string& picture, const std::string& name, const std::string& cwebp = "-lossless") {
    // The picture passes through src.png because cwebp does the encoding. The cwebp argument
    // replaces the default, so passing "-q 50" gives a lossy file.
    return dectest::MakeFile(dir_, "/usr/bin/convert " + picture + " src.png && cwebp -quiet " + cwebp +
                                       " src.png -o " + name, name);
  }
  testsupport::TempDir dir_;
};

TEST_F(WebpDecodeTest, RefusesNoData) {
  WebPDecoder d;
  // Starts non-zero so that the check for 0 shows that even a refused call resets the timing.
  d.conversionMs = 3;
  ImageData out;
  EXPECT_FALSE(d.DecodeMemory(nullptr, 4, 0, 0, pellcore::ScaleMode::Fit, out, nullptr));
  EXPECT_EQ(d.conversionMs, 0.0);
}

struct BoxCase {
  uint32_t maxW, maxH;
  uint32_t wantW, wantH;
};

TEST_F(WebpDecodeTest, FitsStillPicturesIntoTheBox) {
  const auto big = Make("-size 4000x3000 gradient:red-blue", "big.webp", "-q 50");
  // The smaller of the two side ratios rules. For 1000x1000 these are 0.25 and 0.333, so 3000
  // becomes 750. For 999x100000 the width rules: 3000 * 0.24975 = 749.25, expected as 749.
  const BoxCase cases[] = {
      {1000, 1000, 1000, 750},   // shrunk inside the library
      {0, 1000, 4000, 3000},     // a box side of 0 is no box
      {5000, 5000, 4000, 3000},  // never enlarged
      {999, 100000, 999, 749},   // 749.25
  };
  for (const auto& c : cases) {
    // The expected size is the same for mode values 0 to 3; a mode with a higher value would need
    // this bound raised.
    for (int mode = 0; mode < 4; ++mode) {
      WebPDecoder d;
      ImageData out;
      ASSERT_TRUE(d.DecodeMemory(big.data(), big.size(), c.maxW, c.maxH, pellcore::ScaleMode(mode), out, nullptr));
      EXPECT_EQ(out.width, c.wantW) << c.maxW << "x" << c.maxH;
      EXPECT_EQ(out.height, c.wantH) << c.maxW << "x" << c.maxH;
      EXPECT_EQ(out.originalWidth, 4000u);
      EXPECT_EQ(out.originalHeight, 3000u);
      EXPECT_EQ(out.stride, out.width * 4);
      EXPECT_FALSE(out.animated);
    }
  }
  // The ratios are 4/40 = 0.1 and 4/2 = 2, so 0.1 rules and the height comes to 0.2. Rounding that
  // to 0 would leave an empty picture.
  const auto tiny = Make("-size 40x2 xc:red", "tiny.webp");
  WebPDecoder d;
  ImageData out;
  ASSERT_TRUE(d.DecodeMemory(tiny.data(), tiny.size(), 4, 4, pellcore::ScaleMode::Fit, out, nullptr));
  EXPECT_EQ(out.width, 4u);
  EXPECT_EQ(out.height, 1u);  // 0.2 keeps one pixel
}

// With a profile, colours are converted on straight values and premultiplied afterwards.
TEST_F(WebpDecodeTest, ProfileConversionComesBeforePremultiplying) {
  const auto icc = testsupport::WideGamutProfileBytes();
  testsupport::WriteBytes(dir_ / "wide.icc", icc);
  // Partial alpha makes the order of converting and premultiplying visible in the result. Lossless
  // coding keeps the source values exact, and webpmux then adds the profile without encoding the
  // pixels again.
  const auto webp = dectest::MakeFile(
      dir_,
      "/usr/bin/convert -size 64x8 gradient:'srgba(200,40,90,0.35)'-'srgba(30,220,60,0.8)' src.png && "
      "cwebp -quiet -lossless -exact src.png -o plain.webp && webpmux -set icc wide.icc plain.webp -o tagged.webp",
      "tagged.webp");

  // The straight pixels libwebp gives, converted by the engine and then premultiplied.
  WebPDecoderConfig config;
  ASSERT_TRUE(WebPInitDecoderConfig(&config));
  // MODE_BGRA gives straight alpha; MODE_bgrA, used further down, gives premultiplied.
  config.output.colorspace = MODE_BGRA;
  ASSERT_EQ(WebPDecode(webp.data(), webp.size(), &config), VP8_STATUS_OK);
  const uint32_t w = config.output.width, h = config.output.height;
  // Copied before WebPFreeDecBuffer releases the library's buffer. Taking w * h * 4 bytes in one
  // run relies on rows without padding.
  std::vector<uint8_t> expected(config.output.u.RGBA.rgba, config.output.u.RGBA.rgba + size_t(w) * h * 4);
  WebPFreeDecBuffer(&config.output);
  ASSERT_TRUE(pellcore::ApplyIccToBgra(expected.data(), w, h, w * 4, icc.data(), icc.size()));
  // libyuv names ARGB after the little-endian word, so its bytes in memory are B, G, R, A, as
  // here. The call works in place.
  libyuv::ARGBAttenuate(expected.data(), int(w * 4), expected.data(), int(w * 4), int(w), int(h));

  WebPDecoder d;
  ImageData out;
  ASSERT_TRUE(d.DecodeMemory(webp.data(), webp.size(), 0, 0, pellcore::ScaleMode::Fit, out, nullptr));
  ASSERT_EQ(out.width, w);
  EXPECT_GT(d.conversionMs, 0.0);
  EXPECT_EQ(std::memcmp(out.pixels.get(), expected.data(), expected.size()), 0);
  const auto p = dectest::PixelAt(out, 0, 0);
  // A premultiplied colour can't exceed its alpha. At 0.35 alpha is about 89, so a straight red
  // near 200 would fail.
  EXPECT_LE(p.r, p.a);

  // Colour management off: libwebp's premultiplied output, untouched.
  pellcore::SetColorManagementEnabled(false);
  WebPDecoder off;
  ImageData raw;
  ASSERT_TRUE(off.DecodeMemory(webp.data(), webp.size(), 0, 0, pellcore::ScaleMode::Fit, raw, nullptr));
  EXPECT_EQ(off.conversionMs, 0.0);
  // Initialised again because the config still holds the settings and output of the first decode.
  ASSERT_TRUE(WebPInitDecoderConfig(&config));
  config.output.colorspace = MODE_bgrA;
  ASSERT_EQ(WebPDecode(webp.data(), webp.size(), &config), VP8_STATUS_OK);
  EXPECT_EQ(std::memcmp(raw.pixels.get(), config.output.u.RGBA.rgba, size_t(w) * h * 4), 0);
  WebPFreeDecBuffer(&config.output);
  // Shows that the profile really changes these pixels; otherwise the comparisons above could pass
  // with the profile ignored.
  EXPECT_NE(std::memcmp(raw.pixels.get(), out.pixels.get(), size_t(w) * h * 4), 0);
}

TEST_F(WebpDecodeTest, AnimatedGivesTheFirstFrameAtCanvasSize) {
  const auto anim = dectest::MakeFile(
      dir_,
      "/usr/bin/convert -size 120x90 xc:red -size 120x90 xc:blue -set delay 10 -loop 0 a.gif && "
      "gif2webp -quiet a.gif -o a.webp",
      "a.webp");
  // No box, one smaller than the canvas and one larger: the size stays 120x90 even for 16, unlike
  // a still picture.
  for (uint32_t box : {0u, 16u, 1000u}) {
    WebPDecoder d;
    ImageData out;
    ASSERT_TRUE(d.DecodeMemory(anim.data(), anim.size(), box, box, pellcore::ScaleMode::Fit, out, nullptr)) << box;
    EXPECT_EQ(out.width, 120u);
    EXPECT_EQ(out.height, 90u);
    EXPECT_EQ(out.originalWidth, 120u);
    EXPECT_TRUE(out.animated);
    // The second frame is blue, so pure red at the centre shows that the first one was drawn.
    const auto p = dectest::PixelAt(out, 60, 45);
    EXPECT_EQ(p.r, 255);
    EXPECT_EQ(p.b, 0);
    EXPECT_EQ(p.a, 255);
  }
}

TEST_F(WebpDecodeTest, DamagedFileFailsAndLeavesTheOutputAlone) {
  auto webp = Make("-seed 2 -size 300x200 plasma:", "d.webp", "-q 80");
  // Overwrites from one third of the file up to the last 8 bytes with a fixed pattern. The start
  // stays intact, so the header still reads and the damage lies in the picture data.
  for (size_t i = webp.size() / 3; i < webp.size() - 8; ++i) webp[i] = uint8_t(i * 37);
  ImageData out;
  // Marker values that a failed decode must not overwrite.
  out.width = 7;
  out.height = 9;
  WebPDecoder d;
  EXPECT_FALSE(d.DecodeMemory(webp.data(), webp.size(), 0, 0, pellcore::ScaleMode::Fit, out, nullptr));
  EXPECT_FALSE(out.pixels);
  EXPECT_EQ(out.width, 7u);
  EXPECT_EQ(out.height, 9u);
}

TEST_F(WebpDecodeTest, StaleTokenDecodesNothing) {
  const auto webp = Make("-size 50x50 xc:green", "g.webp");
  std::atomic<uint64_t> generation{2};
  pellcore::CancelToken token;
  token.generationNow = &generation;
  // The request belongs to generation 1 while the counter already stands at 2, which makes the
  // token stale. The picture itself is valid, so only the token can cause the refusal.
  token.generationAtRequest = 1;
  WebPDecoder d;
  ImageData out;
  EXPECT_FALSE(d.DecodeMemory(webp.data(), webp.size(), 0, 0, pellcore::ScaleMode::Fit, out, &token));
  EXPECT_FALSE(out.pixels);
}

TEST_F(WebpDecodeTest, RosterBuildsItAndItReadsFiles) {
  // Called for the file it leaves in dir_; the returned bytes aren't needed.
  Make("-size 30x20 xc:white", "w.webp");
  pellcore::DecoderSlot slot;
  // The test never deletes this plain pointer, and slot stays in scope for as long as it is used.
  pellcore::IDecoder* d = pellcore::BuildDecoder("WebP", slot);
  ASSERT_NE(d, nullptr);
  ImageData out;
  ASSERT_TRUE(d->Decode(pellcore::Utf8ToWide((dir_ / "w.webp").string()), 0, 0, pellcore::ScaleMode::Fit, out, nullptr));
  EXPECT_EQ(out.width, 30u);
  EXPECT_FALSE(d->Decode(pellcore::Utf8ToWide((dir_ / "missing.webp").string()), 0, 0, pellcore::ScaleMode::Fit, out,
                         nullptr));
}

}  // namespace
