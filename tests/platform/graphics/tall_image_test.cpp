// Drawing and scaling bitmaps with a side beyond 32,768 pixels, which libyuv's fixed-point
// scalers cannot step through (a strip of a web comic, a long screenshot).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/graphics/BitmapContext.h"
#include "platform/graphics/ColorSpace.h"
#include "platform/graphics/Image.h"
#include "platform/graphics/PixelConvert.h"

namespace {

using plat::InterpolationQuality;

struct Px {
  uint8_t b, g, r, a;
  bool operator==(const Px&) const = default;
};
const Px kRed{0, 0, 255, 255}, kLime{0, 255, 0, 255}, kBlue{255, 0, 0, 255}, kWhite{255, 255, 255, 255};
const Px kClear{0, 0, 0, 0};

// Quadrants: red top left, lime top right, blue bottom left, white bottom right.
std::vector<uint8_t> Quadrants(size_t w, size_t h) {
  std::vector<uint8_t> px(w * h * 4);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      const Px& p = y < h / 2 ? (x < w / 2 ? kRed : kLime) : (x < w / 2 ? kBlue : kWhite);
      std::memcpy(&px[(y * w + x) * 4], &p, 4);
    }
  return px;
}

Px At(const std::vector<uint8_t>& px, size_t w, size_t x, size_t y) {
  Px p;
  std::memcpy(&p, &px[(y * w + x) * 4], 4);
  return p;
}

struct Case {
  const char* name;
  size_t sw, sh, dw, dh;
  InterpolationQuality q;
};

const Case kCases[] = {
    {"tall_into_thumbnail_box", 20, 32788, 2, 16, InterpolationQuality::kHigh},
    {"tall_bilinear", 20, 32788, 2, 16, InterpolationQuality::kLow},
    {"tall_nearest", 20, 32788, 2, 16, InterpolationQuality::kNone},
    {"taller", 20, 40000, 4, 32, InterpolationQuality::kHigh},
    {"wide", 40000, 20, 32, 4, InterpolationQuality::kHigh},
    {"tall_at_full_size", 8, 32770, 8, 32770, InterpolationQuality::kHigh},
    {"within_libyuv", 64, 64, 8, 8, InterpolationQuality::kHigh},
};

class TallDraw : public ::testing::TestWithParam<Case> {};

// The drawn picture keeps its quadrants wherever libyuv can or cannot do the scale.
TEST_P(TallDraw, DrawsEveryQuadrantInPlace) {
  const Case& c = GetParam();
  std::vector<uint8_t> src = Quadrants(c.sw, c.sh);
  plat::Image::Desc d;
  d.width = c.sw;
  d.height = c.sh;
  d.bytesPerRow = c.sw * 4;
  auto image = plat::Image::Create(d, src.data(), src.size(), nullptr, nullptr);
  ASSERT_TRUE(image);
  std::vector<uint8_t> dst(c.dw * c.dh * 4);
  auto ctx = plat::BitmapContext::Create(dst.data(), c.dw, c.dh, 8, c.dw * 4,
                                         plat::ColorSpace(plat::ColorSpaceName::kSRGB), plat::kBGRA8PremulInfo);
  ASSERT_TRUE(ctx);
  ctx->SetInterpolationQuality(c.q);
  ctx->SetBlendMode(plat::BlendMode::kCopy);
  ASSERT_TRUE(ctx->DrawImage(plat::Rect(0, 0, double(c.dw), double(c.dh)), *image));
  EXPECT_EQ(At(dst, c.dw, 0, 0), kRed);
  EXPECT_EQ(At(dst, c.dw, c.dw - 1, 0), kLime);
  EXPECT_EQ(At(dst, c.dw, 0, c.dh - 1), kBlue);
  EXPECT_EQ(At(dst, c.dw, c.dw - 1, c.dh - 1), kWhite);

  // The same scale without a context.
  std::vector<uint8_t> scaled(c.dw * c.dh * 4);
  ASSERT_TRUE(plat::ScaleBgra8(src.data(), c.sw * 4, uint32_t(c.sw), uint32_t(c.sh), scaled.data(), c.dw * 4,
                               uint32_t(c.dw), uint32_t(c.dh), c.q));
  EXPECT_EQ(At(scaled, c.dw, 0, 0), kRed);
  EXPECT_EQ(At(scaled, c.dw, c.dw - 1, c.dh - 1), kWhite);
}

INSTANTIATE_TEST_SUITE_P(Sizes, TallDraw, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A clip over the lower half of the destination draws the lower half of the picture there
// and leaves the upper half untouched.
TEST(TallDrawClip, ClippedPartComesFromItsPlaceInThePicture) {
  const size_t sw = 20, sh = 40000, dw = 4, dh = 32;
  std::vector<uint8_t> src = Quadrants(sw, sh);
  plat::Image::Desc d;
  d.width = sw;
  d.height = sh;
  d.bytesPerRow = sw * 4;
  auto image = plat::Image::Create(d, src.data(), src.size(), nullptr, nullptr);
  ASSERT_TRUE(image);
  std::vector<uint8_t> dst(dw * dh * 4);
  auto ctx = plat::BitmapContext::Create(dst.data(), dw, dh, 8, dw * 4, plat::ColorSpace(plat::ColorSpaceName::kSRGB),
                                         plat::kBGRA8PremulInfo);
  ASSERT_TRUE(ctx);
  ctx->SetBlendMode(plat::BlendMode::kCopy);
  ctx->ClipToRect(plat::Rect(0, 0, double(dw), double(dh / 2)));  // user space y goes up
  ASSERT_TRUE(ctx->DrawImage(plat::Rect(0, 0, double(dw), double(dh)), *image));
  for (size_t y = 0; y < dh / 2; ++y) EXPECT_EQ(At(dst, dw, 0, y), kClear) << y;
  EXPECT_EQ(At(dst, dw, 0, dh / 2), kBlue);
  EXPECT_EQ(At(dst, dw, dw - 1, dh - 1), kWhite);
}

}  // namespace
