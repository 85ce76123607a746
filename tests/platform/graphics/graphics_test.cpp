// Images share their pixels through a release callback; contexts draw them fitted, clipped,
// scaled by the device scale, with the interpolation and blending asked for.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "platform/graphics/BitmapContext.h"
#include "platform/graphics/ColorSpace.h"
#include "platform/graphics/Image.h"

namespace {

using plat::BitmapContext;
using plat::Image;
using plat::ImageRef;
using plat::Rect;

// Counts the release calls and keeps the last pointer, so a test can check both how often and for
// which pixels the callback ran.
struct Released {
  int calls = 0;
  const void* data = nullptr;
};

// A plain function cannot capture anything, so the Released record arrives through the info
// pointer given to Image::Create.
void CountRelease(void* info, const void* data, size_t) {
  auto* r = static_cast<Released*>(info);
  ++r->calls;
  r->data = data;
}

// Rows are packed at four bytes a pixel; the fields not set here keep the defaults of Desc.
Image::Desc Bgra(size_t w, size_t h) {
  Image::Desc d;
  d.width = w;
  d.height = h;
  d.bytesPerRow = w * 4;
  return d;
}

// Pixels in memory order B, G, R, A.
struct Px {
  uint8_t b, g, r, a;
  bool operator==(const Px&) const = default;
};
// The initialisers follow the memory order, so red is the third number and blue the first.
const Px kRed{0, 0, 255, 255}, kBlue{255, 0, 0, 255}, kLime{0, 255, 0, 255}, kWhite{255, 255, 255, 255};
const Px kClear{0, 0, 0, 0};

// 2 x 2: top row red, blue; bottom row lime, white.
ImageRef Quad() {
  // The buffer is handed over to the image, which owns it from then on; 2 * 2 pixels of 4 bytes
  // make 16.
  auto px = std::make_unique<uint8_t[]>(16);
  const Px v[4] = {kRed, kBlue, kLime, kWhite};
  std::memcpy(px.get(), v, 16);
  return Image::CreateOwned(Bgra(2, 2), std::move(px), 16);
}

// y counts rows from the top of memory. The context's own row length is used because it may be
// larger than the width times 4.
Px At(const BitmapContext& c, size_t x, size_t y) {
  Px p;
  std::memcpy(&p, c.data() + y * c.bytesPerRow() + x * 4, 4);
  return p;
}

// With null memory and a row length of 0 the context provides both itself. The drawing tests count
// on its pixels starting as zero.
std::unique_ptr<BitmapContext> Context(size_t w, size_t h) {
  return BitmapContext::Create(nullptr, w, h, 8, 0, plat::ColorSpace(plat::ColorSpaceName::kSRGB), plat::kBGRA8PremulInfo);
}

TEST(ImageTest, ReleaseRunsOnceWhenTheLastReferenceGoes) {
  std::vector<uint8_t> pixels(4 * 4 * 4, 7);
  Released r;
  {
    ImageRef img = Image::Create(Bgra(4, 4), pixels.data(), pixels.size(), CountRelease, &r);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->data(), pixels.data());  // not copied
    ImageRef crop = Image::CreateWithImageInRect(img, Rect(1, 1, 2, 2));
    ImageRef hdr = Image::CreateWithContentHeadroom(4.0f, img);
    ASSERT_TRUE(crop && hdr);
    img.reset();
    EXPECT_EQ(r.calls, 0);  // the crop and the headroom copy still hold the pixels
    // The crop points into the same pixels: one row of 16 bytes plus one pixel of 4.
    EXPECT_EQ(crop->data(), pixels.data() + 1 * 16 + 4);
    EXPECT_EQ(crop->width(), 2u);
    EXPECT_FLOAT_EQ(hdr->contentHeadroom(), 4.0f);
    crop.reset();
    EXPECT_EQ(r.calls, 0);
  }
  // The end of the block dropped hdr, the last holder.
  EXPECT_EQ(r.calls, 1);
  EXPECT_EQ(r.data, pixels.data());
}

struct BadDesc {
  const char* name;
  Image::Desc desc;
  size_t dataSize;
};

class RefusedImage : public ::testing::TestWithParam<BadDesc> {};

TEST_P(RefusedImage, IsNullAndReleasesOnce) {
  std::vector<uint8_t> pixels(256);
  Released r;
  // The pixels are released even when no image results, so a caller must not free them again after
  // a refusal.
  EXPECT_FALSE(Image::Create(GetParam().desc, pixels.data(), GetParam().dataSize, CountRelease, &r));
  EXPECT_EQ(r.calls, 1);
}

// Edits a copy of the description, so a table entry can state its one change in place.
Image::Desc With(Image::Desc d, void (*edit)(Image::Desc&)) {
  edit(d);
  return d;
}
// A packed 4 x 4 image needs 4 * 16 = 64 bytes, so 63 is one short, and a row of 12 bytes holds
// only three of its four pixels.
const BadDesc kBad[] = {
    {"data_too_short", Bgra(4, 4), 63},
    {"zero_width", Bgra(0, 4), 256},
    {"row_shorter_than_width", With(Bgra(4, 4), [](Image::Desc& d) { d.bytesPerRow = 12; }), 256},
    {"unsupported_alpha", With(Bgra(4, 4), [](Image::Desc& d) { d.bitmapInfo.alpha = plat::AlphaInfo::kLast; }), 256},
    {"sixteen_bits", With(Bgra(2, 2), [](Image::Desc& d) { d.bitsPerComponent = 16; d.bitsPerPixel = 64; }), 256},
};
// The case name becomes part of the test name, so it may hold only letters, digits and underscores
// and must be unique.
INSTANTIATE_TEST_SUITE_P(Layouts, RefusedImage, ::testing::ValuesIn(kBad),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ImageTest, CropIsCutToTheImage) {
  auto img = Quad();
  // The rectangle spans x from 1 to 11 and y from -5 to 5, which leaves one column and two rows of
  // the 2 x 2 image.
  auto crop = Image::CreateWithImageInRect(img, Rect(1, -5, 10, 10));
  ASSERT_TRUE(crop);
  EXPECT_EQ(crop->width(), 1u);
  EXPECT_EQ(crop->height(), 2u);
  // A crop with no overlap gives no image at all.
  EXPECT_FALSE(Image::CreateWithImageInRect(img, Rect(5, 5, 2, 2)));
}

// Where the quad lands: user space has y going up, the image's top row stays on top.
struct DrawCase {
  const char* name;
  Rect rect;
  // Expected colours of the 4 x 4 device pixels, row by row from the top ('.' untouched).
  const char* rows[4];
};
// User y runs from 2 to 4 in upper_left, which is device rows 0 and 1. In overhanging each source
// pixel covers 2 x 2 device pixels, so the left column falls outside and only blue and white
// remain.
const DrawCase kDraws[] = {
    {"fill", Rect(0, 0, 4, 4), {"RRBB", "RRBB", "LLWW", "LLWW"}},
    {"upper_left", Rect(0, 2, 2, 2), {"RB..", "LW..", "....", "...."}},
    {"lower_right", Rect(2, 0, 2, 2), {"....", "....", "..RB", "..LW"}},
    {"overhanging", Rect(-2, 0, 4, 4), {"BB..", "BB..", "WW..", "WW.."}},
};

Px Colour(char c) {
  switch (c) {
    case 'R': return kRed;
    case 'B': return kBlue;
    case 'L': return kLime;
    case 'W': return kWhite;
    default: return kClear;
  }
}

class Draw : public ::testing::TestWithParam<DrawCase> {};

TEST_P(Draw, LandsWhereTheRectangleSays) {
  auto ctx = Context(4, 4);
  ASSERT_TRUE(ctx);
  // Without interpolation each device pixel takes one source colour unmixed, so the comparison can
  // be exact.
  ctx->SetInterpolationQuality(plat::InterpolationQuality::kNone);
  ASSERT_TRUE(ctx->DrawImage(GetParam().rect, *Quad()));
  for (size_t y = 0; y < 4; ++y)
    for (size_t x = 0; x < 4; ++x) EXPECT_EQ(At(*ctx, x, y), Colour(GetParam().rows[y][x])) << x << "," << y;
}

INSTANTIATE_TEST_SUITE_P(Rects, Draw, ::testing::ValuesIn(kDraws),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ContextTest, ClipLimitsDrawingAndIsReportedInUserSpace) {
  auto ctx = Context(4, 4);
  // Keeps device columns 0 and 1 over the full height, so the same drawing shows at x = 1 and
  // leaves x = 2 untouched.
  ctx->ClipToRect(Rect(0, 0, 2, 4));
  const Rect clip = ctx->GetClipBoundingBox();
  EXPECT_EQ(clip, Rect(0, 0, 2, 4));
  ctx->SetInterpolationQuality(plat::InterpolationQuality::kNone);
  ASSERT_TRUE(ctx->DrawImage(Rect(0, 0, 4, 4), *Quad()));
  EXPECT_EQ(At(*ctx, 1, 0), kRed);
  EXPECT_EQ(At(*ctx, 2, 0), kClear);
  EXPECT_EQ(At(*ctx, 1, 3), kLime);
  EXPECT_EQ(At(*ctx, 3, 3), kClear);
}

TEST(ContextTest, DeviceScaleMapsUserSpaceOntoMorePixels) {
  auto ctx = Context(512, 512);
  ctx->ScaleCTM(2, 2);
  // 512 device pixels at scale 2 are 256 user units, so the clip box shrinks while a rectangle
  // converted to device space doubles.
  EXPECT_EQ(ctx->GetClipBoundingBox(), Rect(0, 0, 256, 256));
  const Rect dev = ctx->ConvertRectToDeviceSpace(Rect(0, 0, 16, 16));
  EXPECT_EQ(dev, Rect(0, 0, 32, 32));
  ctx->SetInterpolationQuality(plat::InterpolationQuality::kNone);
  ASSERT_TRUE(ctx->DrawImage(Rect(0, 0, 256, 256), *Quad()));
  // The quad fills all 512 pixels, 256 for each source pixel, so red ends at column 255 and blue
  // starts at 256.
  EXPECT_EQ(At(*ctx, 255, 0), kRed);
  EXPECT_EQ(At(*ctx, 256, 0), kBlue);
  EXPECT_EQ(At(*ctx, 511, 511), kWhite);
}

TEST(ContextTest, InterpolationNoneKeepsEdgesHighBlendsThem) {
  auto sharp = Context(16, 1), smooth = Context(16, 1);
  sharp->SetInterpolationQuality(plat::InterpolationQuality::kNone);
  smooth->SetInterpolationQuality(plat::InterpolationQuality::kHigh);
  // Crops count y down from the image's top row, unlike drawing rectangles, so y = 0 picks the red
  // and blue row.
  auto top = Image::CreateWithImageInRect(Quad(), Rect(0, 0, 2, 1));  // red, blue
  ASSERT_TRUE(sharp->DrawImage(Rect(0, 0, 16, 1), *top));
  ASSERT_TRUE(smooth->DrawImage(Rect(0, 0, 16, 1), *top));
  int mixedSharp = 0, mixedSmooth = 0;
  for (size_t x = 0; x < 16; ++x) {
    // Counts the pixels that are neither pure red nor pure blue; the smooth drawing needs at least
    // one.
    mixedSharp += !(At(*sharp, x, 0) == kRed || At(*sharp, x, 0) == kBlue);
    mixedSmooth += !(At(*smooth, x, 0) == kRed || At(*smooth, x, 0) == kBlue);
  }
  EXPECT_EQ(mixedSharp, 0);
  EXPECT_GT(mixedSmooth, 0);
}

struct BlendCase {
  const char* name;
  plat::BlendMode mode;
  Px want;
};
// Over opaque blue the source leaves 255 * (1 - 128 / 255) = 127 of the blue, within the tolerance
// of 1, and alpha adds up to 128 + 127 = 255. Copy takes the source pixel as it is, including its
// alpha of 128.
const BlendCase kBlends[] = {
    {"normal_is_source_over", plat::BlendMode::kNormal, {128, 0, 128, 255}},
    {"copy_replaces", plat::BlendMode::kCopy, {0, 0, 128, 128}},
};

class Blend : public ::testing::TestWithParam<BlendCase> {};

TEST_P(Blend, HalfTransparentRedOverBlue) {
  auto ctx = Context(1, 1);
  // The backdrop is written straight into the context's memory, so it does not depend on the
  // drawing under test.
  std::memcpy(ctx->data(), &kBlue, 4);
  const Px half{0, 0, 128, 128};  // premultiplied
  auto px = std::make_unique<uint8_t[]>(4);
  std::memcpy(px.get(), &half, 4);
  auto img = Image::CreateOwned(Bgra(1, 1), std::move(px), 4);
  ctx->SetBlendMode(GetParam().mode);
  ASSERT_TRUE(ctx->DrawImage(Rect(0, 0, 1, 1), *img));
  const Px got = At(*ctx, 0, 0);
  EXPECT_NEAR(got.b, GetParam().want.b, 1);
  EXPECT_NEAR(got.r, GetParam().want.r, 1);
  EXPECT_EQ(got.a, GetParam().want.a);
}

INSTANTIATE_TEST_SUITE_P(Modes, Blend, ::testing::ValuesIn(kBlends),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ContextTest, FloatContextHoldsLinearLightAndBackAgain) {
  auto fctx = BitmapContext::Create(nullptr, 1, 1, 32, 0, plat::ColorSpace(plat::ColorSpaceName::kExtendedLinearSRGB),
                                    plat::kRGBAFloatInfo);
  ASSERT_TRUE(fctx);
  const Px grey{128, 128, 128, 255};
  auto px = std::make_unique<uint8_t[]>(4);
  std::memcpy(px.get(), &grey, 4);
  auto img = Image::CreateOwned(Bgra(1, 1), std::move(px), 4);
  fctx->SetBlendMode(plat::BlendMode::kCopy);
  ASSERT_TRUE(fctx->DrawImage(Rect(0, 0, 1, 1), *img));
  const float* f = reinterpret_cast<const float*>(fctx->data());
  // sRGB 128 is 128 / 255 = 0.502, and ((0.502 + 0.055) / 1.055) ^ 2.4 gives about 0.2158 in
  // linear light. Alpha carries no curve and stays 1.
  EXPECT_NEAR(f[0], 0.2158, 0.001);
  EXPECT_FLOAT_EQ(f[3], 1.0f);

  // Float pixels above SDR white clip when drawn into an 8-bit context.
  Image::Desc d;
  d.width = 2;
  d.height = 1;
  d.bitsPerComponent = 32;
  // Four 32-bit floats make 128 bits or 16 bytes a pixel, so a row of two takes 32 bytes.
  d.bitsPerPixel = 128;
  d.bytesPerRow = 32;
  d.colorSpace = plat::ColorSpace(plat::ColorSpaceName::kExtendedLinearSRGB);
  d.bitmapInfo = plat::kRGBAFloatInfo;
  auto fp = std::make_unique<uint8_t[]>(32);
  const float vals[8] = {0.2158f, 0.2158f, 0.2158f, 1, 4.0f, 0, 0, 1};
  std::memcpy(fp.get(), vals, 32);
  auto fimg = Image::CreateOwned(d, std::move(fp), 32);
  ASSERT_TRUE(fimg);
  auto ctx = Context(2, 1);
  ctx->SetInterpolationQuality(plat::InterpolationQuality::kNone);
  ASSERT_TRUE(ctx->DrawImage(Rect(0, 0, 2, 1), *fimg));
  // The linear 0.2158 returns to 128, while a red of 4.0 is cut to 255 and becomes plain red.
  EXPECT_NEAR(At(*ctx, 0, 0).r, 128, 1);
  EXPECT_EQ(At(*ctx, 1, 0), kRed);
}

// HDR bands: a crop of rows of a float picture drawn 1:1 into a float context of that band.
TEST(ContextTest, FloatCropDrawsItsRowsInOrder) {
  Image::Desc d;
  d.width = 3;
  d.height = 4;
  d.bitsPerComponent = 32;
  d.bitsPerPixel = 128;
  d.bytesPerRow = 3 * 16;
  d.colorSpace = plat::ColorSpace(plat::ColorSpaceName::kExtendedLinearSRGB);
  d.bitmapInfo = plat::kRGBAFloatInfo;
  auto px = std::make_unique<uint8_t[]>(3 * 4 * 16);
  float* f = reinterpret_cast<float*>(px.get());
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 3; ++x) {
      // Red holds twice the row and green the column, so each pixel tells where it came from and a
      // swapped or flipped row would show.
      float* p = f + (y * 3 + x) * 4;
      p[0] = float(y) * 2.0f;  // above SDR white on the lower rows
      p[1] = float(x);
      p[2] = 0;
      p[3] = 1;
    }
  auto img = Image::CreateOwned(d, std::move(px), 3 * 4 * 16);
  auto band = Image::CreateWithImageInRect(img, Rect(0, 2, 3, 2));
  ASSERT_TRUE(band);
  // The context draws straight into this caller-owned buffer, so it has to outlive the context.
  // The -1 cannot come from the picture, so undrawn floats would stand out.
  std::vector<float> out(3 * 2 * 4, -1);
  auto ctx = BitmapContext::Create(out.data(), 3, 2, 32, 3 * 16, d.colorSpace, plat::kRGBAFloatInfo);
  ASSERT_TRUE(ctx);
  ctx->SetBlendMode(plat::BlendMode::kCopy);
  ctx->SetInterpolationQuality(plat::InterpolationQuality::kNone);
  ASSERT_TRUE(ctx->DrawImage(Rect(0, 0, 3, 2), *band));
  EXPECT_FLOAT_EQ(out[0], 4.0f);            // row 0 of the band is row 2 of the picture
  // Column 2 of band row 1 is picture row 3, so red is 3 * 2 = 6 and green is 2.
  EXPECT_FLOAT_EQ(out[(1 * 3 + 2) * 4], 6.0f);
  EXPECT_FLOAT_EQ(out[(1 * 3 + 2) * 4 + 1], 2.0f);
}

// In turn: no width, 16 bits with an 8-bit layout, alpha that is not premultiplied, and a 12-byte
// row where four pixels need 16.
TEST(ContextTest, RefusesLayoutsItCannotDraw) {
  const auto srgb = plat::ColorSpace(plat::ColorSpaceName::kSRGB);
  EXPECT_FALSE(BitmapContext::Create(nullptr, 0, 4, 8, 0, srgb, plat::kBGRA8PremulInfo));
  EXPECT_FALSE(BitmapContext::Create(nullptr, 4, 4, 16, 0, srgb, plat::kBGRA8PremulInfo));
  plat::BitmapInfo straight{plat::AlphaInfo::kFirst, plat::kByteOrder32Little};
  EXPECT_FALSE(BitmapContext::Create(nullptr, 4, 4, 8, 0, srgb, straight));
  uint8_t buf[64];
  EXPECT_FALSE(BitmapContext::Create(buf, 4, 4, 8, 12, srgb, plat::kBGRA8PremulInfo));
}

TEST(ContextTest, SnapshotIsACopy) {
  auto ctx = Context(2, 2);
  ASSERT_TRUE(ctx->DrawImage(Rect(0, 0, 2, 2), *Quad()));
  auto snap = ctx->CreateImage();
  ASSERT_TRUE(snap);
  // Wipes the context's memory after the snapshot; an image sharing those pixels would now read as
  // clear.
  std::memset(ctx->data(), 0, 16);
  Px first;
  std::memcpy(&first, snap->data(), 4);
  EXPECT_EQ(first, kRed);
}

struct FitCase {
  double iw, ih;
  Rect bounds, want;
};
// For 4000 x 3000 in a square of 256 the scale is 256 / 4000 = 0.064, giving 256 x 192 with (256 -
// 192) / 2 = 32 above and below. For 100 x 3000 the height decides, and the width is 256 / 30. An
// image without width has no proportions and yields the null rectangle.
const FitCase kFits[] = {
    {4000, 3000, Rect(0, 0, 256, 256), Rect(0, 32, 256, 192)},
    {100, 3000, Rect(0, 0, 256, 256), Rect(128 - 256.0 / 60, 0, 256.0 / 30, 256)},
    {16, 16, Rect(0, 0, 256, 128), Rect(64, 0, 128, 128)},  // enlarged
    {10, 10, Rect(10, 20, 30, 30), Rect(10, 20, 30, 30)},
    {0, 10, Rect(0, 0, 10, 10), Rect::Null()},
};

class Fit : public ::testing::TestWithParam<FitCase> {};

TEST_P(Fit, CentresTheLargestRectangleOfTheImageProportions) {
  const FitCase& c = GetParam();
  const Rect r = plat::AspectFitRect(plat::Size{c.iw, c.ih}, c.bounds);
  // A null rectangle is recognised by IsNull; its coordinates are not compared.
  if (c.want.IsNull()) {
    EXPECT_TRUE(r.IsNull());
    return;
  }
  EXPECT_NEAR(r.origin.x, c.want.origin.x, 1e-9);
  EXPECT_NEAR(r.origin.y, c.want.origin.y, 1e-9);
  EXPECT_NEAR(r.size.width, c.want.size.width, 1e-9);
  EXPECT_NEAR(r.size.height, c.want.size.height, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Fit, ::testing::ValuesIn(kFits));

TEST(ContextTest, FittedDrawingLeavesTheMarginsAlone) {
  auto ctx = Context(4, 4);
  ctx->SetInterpolationQuality(plat::InterpolationQuality::kNone);
  auto top = Image::CreateWithImageInRect(Quad(), Rect(0, 0, 2, 1));  // 2 x 1: red, blue
  // A 2 x 1 image fits into 4 x 4 as 4 x 2, centred on rows 1 and 2, so rows 0 and 3 must stay
  // clear.
  ASSERT_TRUE(ctx->DrawImageFitted(*top));
  EXPECT_EQ(At(*ctx, 0, 0), kClear);
  EXPECT_EQ(At(*ctx, 0, 1), kRed);
  EXPECT_EQ(At(*ctx, 3, 2), kBlue);
  EXPECT_EQ(At(*ctx, 3, 3), kClear);
  // With an empty clip there is no area to fit into, and the call reports false.
  ctx->ClipToRect(Rect(0, 0, 0, 0));
  EXPECT_FALSE(ctx->DrawImageFitted(*top));
}

struct SpaceCase {
  const char* constant;
  bool itur2100, extended;
};
// The two traits are separate: PQ and HLG use an ITU-R 2100 transfer function without counting as
// extended range, and extended linear sRGB is the reverse.
const SpaceCase kSpaces[] = {
    {"kCGColorSpaceSRGB", false, false},
    {"kCGColorSpaceExtendedLinearSRGB", false, true},
    {"kCGColorSpaceITUR_2100_PQ", true, false},
    {"kCGColorSpaceITUR_2100_HLG", true, false},
};

class Spaces : public ::testing::TestWithParam<SpaceCase> {};

TEST_P(Spaces, NamesAndTraits) {
  auto cs = plat::ColorSpace::WithName(std::string_view(GetParam().constant));
  ASSERT_TRUE(cs);
  // The name must survive the round trip through the lookup unchanged.
  EXPECT_STREQ(cs->NameString(), GetParam().constant);
  EXPECT_EQ(cs->UsesITUR2100TF(), GetParam().itur2100);
  EXPECT_EQ(cs->UsesExtendedRange(), GetParam().extended);
}

INSTANTIATE_TEST_SUITE_P(Names, Spaces, ::testing::ValuesIn(kSpaces));

TEST(ColorSpaceTest, UnknownNameIsRefused) { EXPECT_FALSE(plat::ColorSpace::WithName(std::string_view("nope"))); }

}  // namespace
