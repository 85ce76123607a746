// Pictures taller than 32,768 pixels through the platform decoder into a small box: the
// codec's shrink and the final drawing both go beyond what libyuv's scalers can step through.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/decoders/WicDecoder.h"
#include "tests/core/decoders/DecoderTestUtil.h"

namespace {

constexpr uint32_t kW = 20, kH = 32788;  // a height at which libyuv read out of bounds

// vips writes the tall PNG and TIFF; ImageMagick's pixel-cache limit keeps every tool here
// from writing a BMP this tall, so that one is laid out by hand (24-bit, bottom-up rows).
std::vector<uint8_t> TallBmp() {
  const uint32_t rowBytes = (kW * 3 + 3) & ~3u, pixelBytes = rowBytes * kH, fileBytes = 54 + pixelBytes;
  std::vector<uint8_t> b(fileBytes, 0);
  auto le32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
  };
  b[0] = 'B';
  b[1] = 'M';
  le32(2, fileBytes);
  le32(10, 54);
  le32(14, 40);
  le32(18, kW);
  le32(22, kH);
  b[26] = 1;
  b[28] = 24;
  le32(34, pixelBytes);
  for (uint32_t row = 0; row < kH; ++row) {  // row 0 is the bottom: blue
    const bool blue = row < kH / 2;
    for (uint32_t x = 0; x < kW; ++x) {
      uint8_t* p = &b[54 + size_t(row) * rowBytes + x * 3];
      p[0] = blue ? 255 : 0;
      p[2] = blue ? 0 : 255;
    }
  }
  return b;
}

std::vector<uint8_t> TallFromVips(const testsupport::TempDir& dir, const std::string& name) {
  return dectest::MakeFile(dir,
                           "vips black k.v 20 16394 --bands 3 && vips linear k.v red.v '1 1 1' '255 0 0' --uchar"
                           " && vips linear k.v blue.v '1 1 1' '0 0 255' --uchar"
                           " && vips join red.v blue.v tall.v vertical && vips copy tall.v " + name,
                           name);
}

struct Case {
  const char* name;
  const char* file;
  pellcore::ScaleMode mode;
  uint32_t box;
};

class WicTall : public ::testing::TestWithParam<Case> {};

TEST_P(WicTall, ShrinksIntoTheBoxTopRedBottomBlue) {
  const Case& c = GetParam();
  testsupport::TempDir dir;
  // 20 x 32788: the upper half red, the lower half blue.
  const std::string file = c.file;
  auto bytes = file == "tall.bmp" ? TallBmp() : TallFromVips(dir, file);
  ASSERT_FALSE(bytes.empty());
  pellcore::WicDecoder decoder;
  pellcore::ImageData out;
  ASSERT_TRUE(decoder.DecodeMemory(bytes.data(), bytes.size(), c.box, c.box, c.mode, out, nullptr));
  EXPECT_EQ(out.height, c.box);
  EXPECT_GE(out.width, 1u);
  EXPECT_EQ(out.originalWidth, kW);
  EXPECT_EQ(out.originalHeight, kH);
  const auto top = dectest::PixelAt(out, 0, 0), bottom = dectest::PixelAt(out, 0, out.height - 1);
  EXPECT_GT(top.r, 200);
  EXPECT_LT(top.b, 50);
  EXPECT_GT(bottom.b, 200);
  EXPECT_LT(bottom.r, 50);
}

INSTANTIATE_TEST_SUITE_P(Files, WicTall,
                         ::testing::Values(Case{"bmp_fit", "tall.bmp", pellcore::ScaleMode::Fit, 16},
                                           Case{"bmp_thumbnail", "tall.bmp", pellcore::ScaleMode::Thumbnail, 16},
                                           Case{"png_fit", "tall.png", pellcore::ScaleMode::Fit, 64},
                                           Case{"tiff_thumbnail", "tall.tif", pellcore::ScaleMode::Thumbnail, 256}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
