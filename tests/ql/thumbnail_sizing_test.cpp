/*
 * Checks how a thumbnail request becomes a pixel box, how the drawing context is sized for an
 * image, and how PLQLDrawFit places and scales the image in that context. The two sizing functions
 * are run through tables that include zero, negative and non-finite input. The drawing tests build
 * a solid image and a bitmap context, draw once, then read back the context's interpolation
 * setting or its bytes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ql/PLQLThumbnail.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct BoxCase {
  plat::Size maximum;
  double scale;
  size_t want;
};

// The larger side times the scale, rounded up and held within 16 to 4096. So 30x200 at 1.5 gives
// 300, 100.2 gives 101, and 4000 at 2 is cut from 8000 to 4096. If no side is positive and finite,
// or the scale is not, the result is 256 outright: NaN sides at scale 2 give 256, not 512.
TEST(ThumbnailPixelBox, Table) {
  const BoxCase cases[] = {
      {{256, 256}, 2, 512},      {{1024, 768}, 3, 3072},   {{4000, 4000}, 2, 4096},
      {{5, 5}, 1, 16},           {{0, 0}, 1, 256},         {{-10, -20}, 1, 256},
      {{kInf, kInf}, 1, 256},    {{kNaN, kNaN}, 2, 256},   {{256, 256}, 0, 256},
      {{256, 256}, -2, 256},     {{256, 256}, kNaN, 256},  {{256, 256}, kInf, 256},
      {{100.2, 30}, 1, 101},     {{30, 200}, 1.5, 300},    {{-5, 300}, 1, 300},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PLQLThumbnailPixelBox(c.maximum, c.scale), c.want)
        << c.maximum.width << "x" << c.maximum.height << " @" << c.scale;
}

// Image sides in pixels, then the limits and the expected context size.
struct ContextCase {
  size_t w, h;
  plat::Size maximum, minimum;
  plat::Size want;
};

// One factor fits both sides: 4000x3000 into 256 is scaled by 0.064 to 256x192. Rounding comes
// first and the minimum after it, but never beyond the maximum. A maximum with a zero or negative
// side is returned unchanged.
TEST(ThumbnailContextSize, Table) {
  const ContextCase cases[] = {
      {4000, 3000, {256, 256}, {0, 0}, {256, 192}},
      {100, 3000, {256, 256}, {0, 0}, {9, 256}},       // 8.53 rounds to 9
      {10, 10, {256, 256}, {0, 0}, {256, 256}},        // small images are enlarged
      {10, 10, {256, 256}, {300, 300}, {256, 256}},    // the maximum wins over the minimum
      {1000, 10, {256, 256}, {64, 64}, {256, 64}},     // 3 raised to the minimum
      {1000, 1, {256, 256}, {0, 0}, {256, 1}},         // at least 1
      {3, 2, {256, 256}, {0, 0}, {256, 171}},          // 170.67
      {2, 1, {99, 99}, {0, 0}, {99, 50}},              // 49.5 rounds away from zero
      {0, 10, {256, 256}, {0, 0}, {256, 256}},         // nothing to fit: the maximum
      {10, 10, {0, 256}, {0, 0}, {0, 256}},
      {10, 10, {-4, 256}, {0, 0}, {-4, 256}},
  };
  for (const auto& c : cases) {
    const plat::Size got = PLQLThumbnailContextSize(c.w, c.h, c.maximum, c.minimum);
    EXPECT_EQ(got.width, c.want.width) << c.w << "x" << c.h;
    EXPECT_EQ(got.height, c.want.height) << c.w << "x" << c.h;
  }
}

// Bytes go in as blue, green, red, alpha, with alpha fixed at 255. Rows have no padding, and the
// buffer's ownership passes to the image.
plat::ImageRef SolidImage(size_t w, size_t h, uint8_t b, uint8_t g, uint8_t r) {
  std::unique_ptr<uint8_t[]> px(new uint8_t[w * h * 4]);
  for (size_t i = 0; i < w * h; ++i) {
    px[i * 4] = b;
    px[i * 4 + 1] = g;
    px[i * 4 + 2] = r;
    px[i * 4 + 3] = 255;
  }
  plat::Image::Desc d;
  d.width = w;
  d.height = h;
  d.bytesPerRow = w * 4;
  return plat::Image::CreateOwned(d, std::move(px), w * h * 4);
}

// Four bytes per pixel and no row padding, in the same blue-first order as SolidImage, so the
// tests can index the bytes directly.
std::unique_ptr<plat::BitmapContext> Context(size_t w, size_t h) {
  return plat::BitmapContext::Create(nullptr, w, h, 8, w * 4, plat::ColorSpace(), plat::kBGRA8PremulInfo);
}

struct DrawCase {
  size_t imageW, imageH;
  double pointsW, pointsH, scale;
  plat::InterpolationQuality want;
};

// Magnification is counted in device pixels per image pixel: 256 points at scale 2 over 16 pixels
// is 32. From 2 upwards smoothing is off to keep pixels sharp; 256 / 129 is about 1.98 and still
// gets high quality.
TEST(DrawFit, InterpolationByDeviceMagnification) {
  const DrawCase cases[] = {
      {16, 16, 256, 256, 2, plat::InterpolationQuality::kNone},     // 32 device pixels per pixel
      {1000, 750, 256, 192, 2, plat::InterpolationQuality::kHigh},  // shrunk
      {128, 128, 256, 256, 1, plat::InterpolationQuality::kNone},   // exactly 2
      {129, 129, 256, 256, 1, plat::InterpolationQuality::kHigh},   // just under 2
  };
  for (const auto& c : cases) {
    // The context is sized in device pixels and then scaled, so that drawing coordinates are
    // points, as in a real request at that scale.
    auto ctx = Context(size_t(c.pointsW * c.scale), size_t(c.pointsH * c.scale));
    ctx->ScaleCTM(c.scale, c.scale);
    auto image = SolidImage(c.imageW, c.imageH, 0, 0, 255);
    ASSERT_TRUE(PLQLDrawFit(ctx.get(), image.get()));
    // The quality is read after the call, so PLQLDrawFit has to leave its choice set on the
    // context.
    EXPECT_EQ(ctx->interpolationQuality(), c.want) << c.imageW << " into " << c.pointsW << " @" << c.scale;
  }
}

TEST(DrawFit, CentresTheFittedImage) {
  auto ctx = Context(100, 100);
  // The scale is 0.5 and 50 rows are left over, 25 on each side, so the image covers rows 25 to
  // 74. The probes at rows 10 and 90 fall outside, and those at columns 0 and 99 show that the
  // full width is filled.
  auto image = SolidImage(200, 100, 0, 255, 0);  // fits as 100 x 50, centred vertically
  ASSERT_TRUE(PLQLDrawFit(ctx.get(), image.get()));
  auto pixel = [&](size_t x, size_t y) { return ctx->data() + y * ctx->bytesPerRow() + x * 4; };
  EXPECT_EQ(pixel(50, 10)[3], 0);   // band above stays clear
  EXPECT_EQ(pixel(50, 90)[3], 0);   // and below
  EXPECT_EQ(pixel(50, 50)[1], 255);
  EXPECT_EQ(pixel(0, 30)[3], 255);
  EXPECT_EQ(pixel(99, 70)[3], 255);
}

// A null context, a null image and an empty clip must each return false. The clip comes last
// because it stays on the context and would hide the reason for an earlier refusal.
TEST(DrawFit, RefusesWhatCannotBeDrawn) {
  auto image = SolidImage(4, 4, 1, 2, 3);
  EXPECT_FALSE(PLQLDrawFit(nullptr, image.get()));
  auto ctx = Context(10, 10);
  EXPECT_FALSE(PLQLDrawFit(ctx.get(), nullptr));
  ctx->ClipToRect(plat::Rect(50, 50, 5, 5));  // outside the context: an empty clip
  EXPECT_FALSE(PLQLDrawFit(ctx.get(), image.get()));
}

}  // namespace
