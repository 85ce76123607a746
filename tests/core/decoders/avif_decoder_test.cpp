// The AVIF module's decoder, reached through the roster as the loader reaches it.
#include <gtest/gtest.h>

#include "core/color/ColorManagement.h"
#include "core/color/HdrDefer.h"
#include "core/color/HdrSideChannel.h"
#include "tests/core/decoders/ModuleDecoderTest.h"
#include "tests/support/IccProfiles.h"
#include "tests/support/TestSupport.h"

namespace {

using pellcore::ImageData;
using pellcore::ScaleMode;
namespace hdr = pellcore::hdr;

// Builds its input with command line tools while the test runs. Each Make overwrites in.png and
// t.avif in the fixture's folder but returns the bytes, so earlier results stay usable in memory.
class AvifDecodeTest : public dectest::ModuleDecoderTest {
 protected:
  AvifDecodeTest() : ModuleDecoderTest("AVIF") {}
  // avifenc of an ImageMagick picture.
  std::vector<uint8_t> Make(const std::string& picture, const std::string& options) {
    // The command runs inside dir_, so options can name files the test wrote there, such as
    // wide.icc, without a path.
    return dectest::MakeFile(dir_,
                             "/usr/bin/convert " + picture + " in.png && avifenc -s 10 " + options +
                                 " in.png t.avif >/dev/null",
                             "t.avif");
  }
  // cicp is primaries/transfer/matrix: 9/16/9 is BT.2020 with PQ, 9/18/9 the same with HLG. The
  // 16-bit source gives the 10-bit samples finer steps than an 8-bit one could.
  std::vector<uint8_t> Hdr(const char* cicp) {
    return Make("-size 64x48 gradient:white-red -depth 16", std::string("-d 10 --cicp ") + cicp);
  }
};

// Against avifdec's decode of the same file: both convert with libavif, so only rounding
// may differ: of premultiplied alpha (within 1) and of 10 bits to 8 (within 2).
TEST_F(AvifDecodeTest, PixelsMatchAnIndependentDecode) {
  struct Case {
    const char* name;
    const char* picture;
    const char* options;
    int tolerance;
  } cases[] = {
      {"opaque 4:2:0", "-size 96x64 gradient:red-blue", "--min 10 --max 20", 1},
      {"lossless 4:4:4", "-size 33x17 -seed 7 plasma:fractal", "-l", 1},
      {"alpha", "-size 64x40 gradient:red-blue -alpha set -channel A -fx i/w +channel", "--min 10 --max 20", 1},
      {"10-bit SDR", "-size 40x30 gradient:lime-navy -depth 16", "-d 10", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = Make(c.picture, c.options);
    // Reads the t.avif that Make just left in dir_, so no other Make may come between the two.
    dectest::MustRunIn(dir_, "avifdec -d 8 t.avif ref.png >/dev/null");
    ImageData out;
    ASSERT_TRUE(Decode(file, out));
    EXPECT_EQ(out.stride, out.width * 4);
    EXPECT_EQ(out.orientation, 1u);
    EXPECT_FALSE(out.animated);
    EXPECT_LE(dectest::MaxDiffToReference(out, dectest::ReferenceRgba(dir_, "ref.png")), c.tolerance);
  }
}

// Only a crop that starts at 0,0 and is smaller than the picture changes the size, here 120x100 to
// 100x80. The same crop from 10,10 keeps the whole picture, as does a crop equal to it; the log
// line tells those two apart.
TEST_F(AvifDecodeTest, CleanApertureCropsOnlyFromTheOrigin) {
  struct Case {
    const char* crop;
    uint32_t w, h;
    const char* logged;
  } cases[] = {
      {"0,0,100,80", 100, 80, "avif clap 120x100 -> 100x80"},
      {"10,10,100,80", 120, 100, "avif clap 무시 — 원점 10,10 (전체 그림)"},
      {"0,0,120,100", 120, 100, "avif clap 자를 것 없음 120x100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.crop);
    ImageData out;
    ASSERT_TRUE(Decode(Make("-size 120x100 gradient:red-blue", std::string("--crop ") + c.crop), out));
    EXPECT_EQ(out.width, c.w);
    EXPECT_EQ(out.height, c.h);
    EXPECT_EQ(out.originalWidth, c.w);
    EXPECT_EQ(out.originalHeight, c.h);
    EXPECT_FALSE(Log().Find(c.logged).empty());
  }
}

// The pixels stay as stored; the transforms become the EXIF orientation.
TEST_F(AvifDecodeTest, RotationAndMirrorBecomeTheOrientation) {
  // irot counts quarter turns anticlockwise while EXIF 6 and 8 are described clockwise, so --irot
  // 1 becomes 8 and --irot 3 becomes 6. With both transforms present only the rotation counts:
  // --irot 1 --imir 1 gives 8, the same as --irot 1 alone.
  struct Case {
    const char* options;
    uint32_t orientation;
  } cases[] = {
      {"", 1},           {"--irot 1", 8}, {"--irot 2", 3}, {"--irot 3", 6},
      {"--imir 0", 4},   {"--imir 1", 2}, {"--irot 1 --imir 1", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    ImageData out;
    ASSERT_TRUE(Decode(Make("-size 40x20 gradient:red-blue", c.options), out));
    EXPECT_EQ(out.orientation, c.orientation);
    // Holds for the quarter turns too; turned pixels would be 20 wide.
    EXPECT_EQ(out.width, 40u);
  }
  EXPECT_FALSE(Log().Find("avif irot+imir 복합 변환 — 회전만 반영 (angle=1 axis=1)").empty());
}

TEST_F(AvifDecodeTest, SequenceGivesItsFirstImageMarkedAnimated) {
  const auto seq = dectest::MakeFile(dir_,
                                     "/usr/bin/convert -size 32x32 xc:red red.png && /usr/bin/convert -size 32x32 "
                                     "xc:blue blue.png && avifenc -s 10 red.png blue.png blue.png seq.avif >/dev/null",
                                     "seq.avif");
  ExpectRedFirstPicture(seq, true);
}

TEST_F(AvifDecodeTest, PqAndHlgTakeTheSixteenBitRoad) {
  struct Case {
    const char* cicp;
    bool gate;
  } cases[] = {{"9/16/9", false}, {"9/16/9", true}, {"9/18/9", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cicp) + (c.gate ? " gate on" : " gate off"));
    hdr::SetGate(c.gate, 4.0f);
    const auto file = Hdr(c.cicp);
    ImageData out, sdr;
    ASSERT_TRUE(Decode(file, out));
    // The decode succeeds with the gate open or closed, but only the open gate adds the side
    // channel.
    EXPECT_EQ(out.hdrSide != nullptr, c.gate);
    // Tone-mapped, not the plain 8-bit conversion of the same samples.
    hdr::SetGate(false, 1.0f);
    // Same picture, primaries and matrix, with transfer 1 in place of PQ or HLG, so a different
    // pixel comes from how the transfer is handled. The gate was closed first, which also leaves
    // it closed after the loop.
    ASSERT_TRUE(Decode(Make("-size 64x48 gradient:white-red -depth 16", "-d 10 --cicp 9/1/9"), sdr));
    EXPECT_NE(dectest::PixelAt(out, 32, 24).g, dectest::PixelAt(sdr, 32, 24).g);
  }
  EXPECT_FALSE(Log().Find("avif-cicp 64x48 tf=16 prim=9 ok=1").empty());
}

// The bytes go in as a temporary, so the helper holds the only copy and freeing it leaves the
// stored step without the file.
TEST_F(AvifDecodeTest, DeferredSideChannelOutlivesTheDecode) { ExpectDeferredSideChannel(Hdr("9/16/9"), "avif-cicp"); }

// A profile is used up to 16 MiB; a larger one is passed over as if there were none.
TEST_F(AvifDecodeTest, ProfileAbove16MiBIsIgnored) {
  auto wide = testsupport::WideGamutProfileBytes();
  testsupport::WriteBytes(dir_ / "wide.icc", wide);
  // Zeros pad the profile to 16,777,217 bytes, one over the limit. Its beginning is unchanged, so
  // its size is what sets it apart from wide.icc.
  wide.resize(16u * 1024 * 1024 + 1, 0);
  testsupport::WriteBytes(dir_ / "huge.icc", wide);
  pellcore::SetColorManagementEnabled(true);
  const char* picture = "-size 64x48 gradient:red-lime";
  ImageData none, small, huge;
  ASSERT_TRUE(Decode(Make(picture, "-l"), none));
  ASSERT_TRUE(Decode(Make(picture, "-l --icc wide.icc"), small));
  ASSERT_TRUE(Decode(Make(picture, "-l --icc huge.icc"), huge));
  // Shows that the small profile does change the pixels; otherwise the equal pixels below would
  // prove nothing about the huge one.
  EXPECT_NE(dectest::PixelAt(small, 0, 24).r, dectest::PixelAt(none, 0, 24).r);
  for (uint32_t x = 0; x < 64; x += 9) {
    EXPECT_EQ(dectest::PixelAt(huge, x, 24).r, dectest::PixelAt(none, x, 24).r) << x;
    EXPECT_EQ(dectest::PixelAt(huge, x, 24).g, dectest::PixelAt(none, x, 24).g) << x;
  }
}

TEST_F(AvifDecodeTest, HostileFilesAreRefused) {
  const auto good = Make("-size 32x32 xc:red", "");
  ASSERT_LT(good.size(), 400u);
  // 65536 x 65536 is 2^32 pixels, a product that wraps to 0 in 32 bits; 65536 x 8193 is one row
  // more than 2^29 pixels. Both claims sit on a file of under 400 bytes.
  ExpectRefused({
                    {"empty", {}},
                    {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 40)},
                    {"truncated picture data", std::vector<uint8_t>(good.begin(), good.end() - 10)},
                    {"65536 x 65536 claimed", dectest::WithIspe(good, 65536, 65536)},
                    {"65536 x 8193 claimed", dectest::WithIspe(good, 65536, 8193)},
                },
                false);
}

TEST_F(AvifDecodeTest, StaleTokenStopsTheDecode) {
  dectest::StaleToken stale;
  // An ordinary file and a PQ one, since the token must stop the 8-bit and the sixteen-bit road
  // alike.
  for (const auto& file : {Make("-size 32x32 xc:red", ""), Hdr("9/16/9")}) {
    ImageData out;
    EXPECT_FALSE(Decode(file, out, &stale.token));
  }
}

}  // namespace
