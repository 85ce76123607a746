// The platform decoder: its size rule, whole decodes through the platform codec, the
// animated flag, embedded thumbnails and the JPEG XR gate.
#include "core/decoders/WicDecoder.h"
#include "core/decoders/DecoderRoster.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>

#include "platform/formats/Signatures.h"
#include "tests/core/decoders/DecoderTestUtil.h"

namespace {

using pellcore::ScaleMode;

// One row of the size table: picture size, box, byte budget and the expected result. reduced says
// whether the scale must come out below 1. The name becomes part of the test's name, so it must be
// unique and use only letters, digits and underscores.
struct SizeCase {
  const char* name;
  int64_t w, h;
  uint32_t maxW, maxH;
  uint64_t budget;
  uint32_t wantW, wantH;
  bool reduced;
};

// 64 bits wide, because 4096 * kMiB is 4 GiB and doesn't fit in 32 bits.
constexpr uint64_t kMiB = 1024 * 1024;

// Sizes round down: 8000 * 4096 / 12000 = 2730.67 gives 2730. A budget counts 4 bytes a pixel, so
// 256 MiB holds 67108864 pixels, or 8192 x 8192. A 4 GiB budget is cut to 0x7FFF0000 bytes, which
// leaves a square of side 23170. A zero on either box side turns off the whole box, and a budget
// of 0 means no limit. In the thin case the height of 0.001 is raised to 1.
const SizeCase kSizeCases[] = {
    {"box_12000x8000_into_4096", 12000, 8000, 4096, 4096, 2048 * kMiB, 4096, 2730, true},
    {"budget_20000_square_256MiB", 20000, 20000, 0, 0, 256 * kMiB, 8192, 8192, true},
    {"smaller_than_box_never_enlarged", 300, 200, 4096, 4096, 2048 * kMiB, 300, 200, false},
    {"box_side_zero_is_no_box", 12000, 8000, 0, 4096, 2048 * kMiB, 12000, 8000, false},
    {"box_other_side_zero", 12000, 8000, 4096, 0, 2048 * kMiB, 12000, 8000, false},
    {"budget_applies_after_the_box", 40000, 40000, 30000, 30000, 256 * kMiB, 8192, 8192, true},
    {"budget_capped_below_2GiB", 30000, 30000, 0, 0, 4096 * kMiB, 23170, 23170, true},
    {"no_budget_no_limit", 30000, 30000, 0, 0, 0, 30000, 30000, false},
    {"thin_sides_at_least_one", 100000, 1, 100, 100, 2048 * kMiB, 100, 1, true},
};

class WicSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(WicSizeTest, ChoosesTheDecodeSize) {
  const SizeCase& c = GetParam();
  const auto s = pellcore::wicsize::ChooseDecodeSize(c.w, c.h, c.maxW, c.maxH, c.budget);
  EXPECT_EQ(s.targetW, c.wantW);
  EXPECT_EQ(s.targetH, c.wantH);
  EXPECT_EQ(s.scale < 1.0, c.reduced);
  EXPECT_LE(s.scale, 1.0);
  // Skipped for a budget of 0, where 30000 x 30000 keeps its full size and takes 3.6 billion
  // bytes, more than the cap used below.
  if (c.budget) {
    // The first factor is widened so that the whole product is computed in 64 bits.
    EXPECT_LE(uint64_t(s.targetW) * s.targetH * 4, std::min<uint64_t>(c.budget, 0x7FFF0000));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, WicSizeTest, ::testing::ValuesIn(kSizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WicSize, BudgetScaleIsTheSquareRootOfTheShare) {
  const auto s = pellcore::wicsize::ChooseDecodeSize(20000, 20000, 0, 0, 256 * kMiB);
  // The scale applies to both sides, so the share of bytes is its square. Here 268435456 /
  // 1600000000 = 0.16777216, whose root is 0.4096, and 20000 * 0.4096 = 8192.
  EXPECT_NEAR(s.scale, std::sqrt(268435456.0 / 1600000000.0), 1e-12);
}

class WicDecodeTest : public ::testing::Test {
 protected:
  std::vector<uint8_t> Make(const std::string& command, const std::string& name) {
    return dectest::MakeFile(dir_, command, name);
  }
  // Uses a new decoder for each call, so nothing carries over between decodes, and passes no
  // cancel token.
  bool DecodeBytes(const std::vector<uint8_t>& b, uint32_t maxW, uint32_t maxH, ScaleMode mode,
                   pellcore::ImageData& out) {
    pellcore::WicDecoder dec;
    return dec.DecodeMemory(b.data(), b.size(), maxW, maxH, mode, out, nullptr);
  }
  testsupport::TempDir dir_;
};

TEST_F(WicDecodeTest, LargeJpegIsAskedForAsAThumbnail) {
  dectest::MustRunIn(dir_, "vips black big.jpg[Q=40] 12000 8000");
  const auto bytes = testsupport::ReadBytes(dir_ / "big.jpg");
  pellcore::ImageData out;
  ASSERT_TRUE(DecodeBytes(bytes, 4096, 4096, ScaleMode::FullQuality, out));
  // The original size is that of the full picture, although the pixels come back reduced.
  EXPECT_EQ(out.originalWidth, 12000u);
  EXPECT_EQ(out.originalHeight, 8000u);
  EXPECT_EQ(out.width, 4096u);
  // The exact height is 2730.67, so the codec may give 2730 or 2731. The size table is stricter
  // because it tests the rule alone.
  EXPECT_NEAR(double(out.height), 2730.0, 1.0);
  EXPECT_EQ(out.stride, out.width * 4);
  EXPECT_EQ(out.orientation, 1u);
  EXPECT_FALSE(out.animated);
}

TEST_F(WicDecodeTest, SmallPictureIsNeverEnlarged) {
  const auto bytes = Make("/usr/bin/convert -size 100x50 xc:'rgb(0,128,255)' a.png", "a.png");
  // The box is far larger than the picture, so each mode must return it at 100x50.
  for (ScaleMode mode : {ScaleMode::Fit, ScaleMode::FullQuality, ScaleMode::Thumbnail, ScaleMode::DisplayTarget}) {
    pellcore::ImageData out;
    ASSERT_TRUE(DecodeBytes(bytes, 4096, 4096, mode, out));
    EXPECT_EQ(out.width, 100u);
    EXPECT_EQ(out.height, 50u);
    const auto p = dectest::PixelAt(out, 50, 25);
    EXPECT_EQ(p.b, 255);
    // The middle value may move by one in rounding; the extremes 0 and 255 must be exact.
    EXPECT_NEAR(p.g, 128, 1);
    EXPECT_EQ(p.r, 0);
    EXPECT_EQ(p.a, 255);
  }
}

TEST_F(WicDecodeTest, AnimatedOnlyForGifAndPngWithTwoFrames) {
  // The two-page TIFF shows that a second image alone doesn't make a file animated; the format
  // counts too.
  struct Case {
    const char* name;
    const char* command;
    const char* file;
    bool animated;
  } cases[] = {
      {"gif_one_frame", "/usr/bin/convert -size 8x8 xc:red a.gif", "a.gif", false},
      {"gif_two_frames", "/usr/bin/convert -size 8x8 xc:red xc:blue a.gif", "a.gif", true},
      {"png_still", "/usr/bin/convert -size 8x8 xc:red a.png", "a.png", false},
      {"apng_two_frames",
       "/usr/bin/convert -size 8x8 xc:red f1.png && /usr/bin/convert -size 8x8 xc:blue f2.png && "
       "apngasm a.png f1.png f2.png 1 10 >/dev/null",
       "a.png", true},
      {"tiff_two_pages", "/usr/bin/convert -size 8x8 xc:red xc:blue a.tif", "a.tif", false},
  };
  for (const Case& c : cases) {
    // A directory for each case, since names such as a.gif and a.png come back and a file left by
    // an earlier case could be read instead.
    testsupport::TempDir dir;
    const auto bytes = dectest::MakeFile(dir, c.command, c.file);
    pellcore::ImageData out;
    ASSERT_TRUE(DecodeBytes(bytes, 0, 0, ScaleMode::FullQuality, out)) << c.name;
    EXPECT_EQ(out.animated, c.animated) << c.name;
  }
}

TEST_F(WicDecodeTest, StoredOrientationIsNotApplied) {
  // Orientation 6 asks a viewer to turn the picture by 90 degrees. Applying it would give 20x40
  // instead of 40x20.
  Make("/usr/bin/convert -size 40x20 xc:gray o.jpg && exiftool -q -overwrite_original -n -Orientation=6 o.jpg",
       "o.jpg");
  const auto bytes = testsupport::ReadBytes(dir_ / "o.jpg");
  pellcore::ImageData out;
  ASSERT_TRUE(DecodeBytes(bytes, 0, 0, ScaleMode::FullQuality, out));
  EXPECT_EQ(out.width, 40u);
  EXPECT_EQ(out.height, 20u);
  // Reports 1, the upright value, and not the 6 stored in the file.
  EXPECT_EQ(out.orientation, 1u);
}

TEST_F(WicDecodeTest, EmbeddedThumbnailOnly) {
  // The thumbnail is red and the main picture blue, so the colour tells which one was decoded. One
  // command makes both files but Make returns only with.jpg, hence the two reads from disk below.
  Make("/usr/bin/convert -size 64x48 xc:red t.jpg && /usr/bin/convert -size 640x480 xc:blue with.jpg && "
       "exiftool -q -overwrite_original '-ThumbnailImage<=t.jpg' with.jpg && "
       "/usr/bin/convert -size 640x480 xc:blue -strip without.jpg",
       "with.jpg");
  const auto with = testsupport::ReadBytes(dir_ / "with.jpg");
  const auto without = testsupport::ReadBytes(dir_ / "without.jpg");

  pellcore::ImageData thumb;
  ASSERT_TRUE(pellcore::WicLoadEmbeddedThumbnailFromMemory(with.data(), with.size(), thumb));
  EXPECT_EQ(thumb.width, 64u);
  EXPECT_EQ(thumb.height, 48u);
  // The original size here is the thumbnail's own width, not the 640 of the picture around it.
  EXPECT_EQ(thumb.originalWidth, 64u);
  // A threshold and not 255, because JPEG is lossy.
  EXPECT_GT(dectest::PixelAt(thumb, 30, 20).r, 200);
  pellcore::ImageData byPath;
  EXPECT_TRUE(pellcore::WicLoadEmbeddedThumbnail((dir_ / "with.jpg").wstring(), byPath));
  EXPECT_EQ(byPath.width, 64u);

  // The picture itself decodes, yet there is no stored thumbnail to give.
  pellcore::ImageData none, whole;
  EXPECT_FALSE(pellcore::WicLoadEmbeddedThumbnailFromMemory(without.data(), without.size(), none));
  EXPECT_FALSE(pellcore::WicLoadEmbeddedThumbnail((dir_ / "without.jpg").wstring(), none));
  // Checked after a refusal from memory and one by path, both given the same output: neither may
  // leave pixels behind.
  EXPECT_FALSE(none.pixels);
  EXPECT_TRUE(DecodeBytes(without, 256, 256, ScaleMode::Thumbnail, whole));
  EXPECT_FALSE(pellcore::WicLoadEmbeddedThumbnailFromMemory(nullptr, 0, none));
}

TEST_F(WicDecodeTest, ByPathMatchesFromMemory) {
  const auto bytes = Make("/usr/bin/convert -size 300x200 xc:green a.tif", "a.tif");
  pellcore::WicDecoder dec;
  pellcore::ImageData byPath, fromMemory;
  // The 300x200 picture is halved to fit 150x150, so both routes are compared on a reduced decode.
  ASSERT_TRUE(dec.Decode((dir_ / "a.tif").wstring(), 150, 150, ScaleMode::FullQuality, byPath, nullptr));
  ASSERT_TRUE(DecodeBytes(bytes, 150, 150, ScaleMode::FullQuality, fromMemory));
  EXPECT_EQ(byPath.width, fromMemory.width);
  EXPECT_EQ(byPath.height, fromMemory.height);
  EXPECT_EQ(byPath.width, 150u);
  EXPECT_EQ(byPath.originalWidth, 300u);
  EXPECT_FALSE(dec.Decode((dir_ / "missing.tif").wstring(), 0, 0, ScaleMode::FullQuality, byPath, nullptr));
}

TEST_F(WicDecodeTest, FifoIsRefusedWithoutWaiting) {
  const auto fifo = dir_ / "pipe.jpg";
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here. A
  // decoder that simply opened the path would hang the test instead of failing it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  pellcore::WicDecoder dec;
  pellcore::ImageData out;
  EXPECT_FALSE(dec.Decode(fifo.wstring(), 0, 0, ScaleMode::FullQuality, out, nullptr));
  EXPECT_FALSE(pellcore::WicLoadEmbeddedThumbnail(fifo.wstring(), out));
}

TEST_F(WicDecodeTest, JpegXrSignatureNeverReachesTheCodec) {
  struct Case {
    uint8_t version;
    bool jxr;
  } cases[] = {{0, true}, {1, true}, {2, false}};
  for (const Case& c : cases) {
    // Only the fourth byte varies: 0 and 1 count as JPEG XR, 2 does not.
    std::vector<uint8_t> bytes = {'I', 'I', 0xBC, c.version, 0x13, 0x37, 0x42, 0x99, 0, 1, 2, 3};
    EXPECT_EQ(plat::formats::sig::IsJpegXr(bytes.data(), bytes.size()), c.jxr);
    pellcore::ImageData out;
    // All three are refused, including version 2, which the signature check doesn't recognise.
    EXPECT_FALSE(DecodeBytes(bytes, 0, 0, ScaleMode::FullQuality, out));
  }
  // The first four bytes match version 1, but seven bytes are too short for the check to accept.
  const uint8_t seven[] = {'I', 'I', 0xBC, 1, 0, 0, 0};
  EXPECT_FALSE(plat::formats::sig::IsJpegXr(seven, sizeof seven));
}

TEST_F(WicDecodeTest, NothingToDecode) {
  pellcore::ImageData out;
  pellcore::WicDecoder dec;
  EXPECT_FALSE(dec.DecodeMemory(nullptr, 0, 0, 0, ScaleMode::FullQuality, out, nullptr));
  // sizeof also counts the closing zero byte, which does no harm as the input only has to be
  // something that isn't a picture.
  const uint8_t text[] = "plain words, no picture";
  EXPECT_FALSE(dec.DecodeMemory(text, sizeof text, 0, 0, ScaleMode::FullQuality, out, nullptr));
  EXPECT_FALSE(out.pixels);
}

}  // namespace
