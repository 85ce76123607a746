// Thumbnails: sizes of scaled JPEG decodes, EXIF orientation, stored thumbnails (JPEG EXIF
// and TIFF reduced pages), and row-band reduction of PNG, TIFF and GIF within the budget.
#include <gtest/gtest.h>

#include <optional>

#include <algorithm>
#include <cstdlib>

#include "tests/platform/imageio/ImageioTestUtil.h"

using namespace imageiotest;
using testsupport::Quote;

namespace {

const Px kRed{0, 0, 255, 255}, kBlue{255, 0, 0, 255}, kLime{0, 255, 0, 255}, kYellow{0, 255, 255, 255};

struct SizeCase {
  int w, h;
  uint32_t maxPixel;
  size_t wantW, wantH;
};
const SizeCase kSizes[] = {
    {1200, 800, 256, 256, 171}, {1200, 800, 100, 100, 67},   {1200, 800, 150, 150, 100},
    {1200, 800, 601, 601, 401}, {1200, 800, 1200, 1200, 800}, {1200, 800, 5000, 1200, 800},
    {800, 1200, 256, 171, 256}, {1201, 799, 16, 16, 11},      {3000, 10, 256, 256, 1},
};

class JpegThumbSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(JpegThumbSize, LongestSideBecomesTheMaximum) {
  const SizeCase& c = GetParam();
  testsupport::TempDir dir;
  auto path = Convert(dir, "-size " + std::to_string(c.w) + "x" + std::to_string(c.h) + " gradient:red-blue", "g.jpg");
  auto src = OpenFile(path);
  ASSERT_TRUE(src);
  plat::ThumbnailOptions o;
  o.createFromImageAlways = true;
  o.maxPixelSize = c.maxPixel;
  auto t = src->CreateThumbnailAtIndex(0, o);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->width(), c.wantW);
  EXPECT_EQ(t->height(), c.wantH);
}

INSTANTIATE_TEST_SUITE_P(Sizes, JpegThumbSize, ::testing::ValuesIn(kSizes));

// The reduced decode keeps the picture: quadrants stay where they are, for baseline and
// progressive files, at sizes that take the DCT scale alone and with a further box filter.
struct ContentCase {
  const char* name;
  const char* encode;  // turns card.ppm into a.jpg
  uint32_t maxPixel;
};
const ContentCase kContent[] = {
    {"baseline_eighth", "cjpeg -quality 90 card.ppm > a.jpg", 200},
    {"baseline_between", "cjpeg -quality 90 card.ppm > a.jpg", 333},
    {"progressive_eighth", "cjpeg -progressive -quality 90 card.ppm > a.jpg", 200},
    {"progressive_small", "cjpeg -progressive -quality 90 card.ppm > a.jpg", 37},
    {"full_size", "cjpeg -quality 90 card.ppm > a.jpg", 1600},
};

class JpegThumbContent : public ::testing::TestWithParam<ContentCase> {};

TEST_P(JpegThumbContent, QuadrantsSurviveTheReduction) {
  testsupport::TempDir dir;
  MustRun("cd " + Quote(dir.path().string()) +
          " && /usr/bin/convert -size 1600x1600 xc:lime \\( -size 800x800 xc:red \\) -geometry +0+0 -composite "
          "\\( -size 800x800 xc:blue \\) -geometry +800+0 -composite card.ppm && " + GetParam().encode);
  auto src = OpenFile(dir / "a.jpg");
  ASSERT_TRUE(src);
  plat::ThumbnailOptions o;
  o.createFromImageIfAbsent = true;
  o.maxPixelSize = GetParam().maxPixel;
  auto t = src->CreateThumbnailAtIndex(0, o);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->width(), GetParam().maxPixel);
  const size_t w = t->width();
  EXPECT_TRUE(Near(At(*t, w / 4, w / 4), kRed, 40)) << Show(At(*t, w / 4, w / 4));
  EXPECT_TRUE(Near(At(*t, 3 * w / 4, w / 4), kBlue, 40)) << Show(At(*t, 3 * w / 4, w / 4));
  EXPECT_TRUE(Near(At(*t, w / 2, 7 * w / 8), kLime, 40)) << Show(At(*t, w / 2, 7 * w / 8));
}

INSTANTIATE_TEST_SUITE_P(Content, JpegThumbContent, ::testing::ValuesIn(kContent),
                         [](const auto& info) { return std::string(info.param.name); });

// Stored quadrants TL red, TR blue, BL lime, BR yellow; what the upright picture shows.
struct OrientCase {
  int orientation;
  Px topLeft, topRight;
};
const OrientCase kOrient[] = {
    {1, kRed, kBlue},   {2, kBlue, kRed},    {3, kYellow, kLime}, {4, kLime, kYellow},
    {5, kRed, kLime},   {6, kLime, kRed},    {7, kYellow, kBlue}, {8, kBlue, kYellow},
};

// exiftool writes the tag: into the EXIF segment of a JPEG, the first directory of a TIFF
// and an eXIf chunk of a PNG.
const char* const kOrientFormats[] = {"o.jpg", "o.tif", "o.png"};

class Orientation : public ::testing::TestWithParam<std::tuple<const char*, OrientCase>> {};

TEST_P(Orientation, ReportedAndAppliedOnlyOnRequest) {
  const auto& [file, c] = GetParam();
  testsupport::TempDir dir;
  auto path = Convert(dir,
                      "-size 32x16 xc:yellow \\( -size 16x8 xc:red \\) -geometry +0+0 -composite "
                      "\\( -size 16x8 xc:blue \\) -geometry +16+0 -composite \\( -size 16x8 xc:lime \\) "
                      "-geometry +0+8 -composite -quality 95",
                      file);
  MustRun("exiftool -q -q -n -overwrite_original -Orientation=" + std::to_string(c.orientation) + " " +
          Quote(path.string()));
  auto src = OpenFile(path);
  ASSERT_TRUE(src);
  auto props = src->CopyPropertiesAtIndex(0);
  ASSERT_TRUE(props);
  EXPECT_EQ(props->orientation.value_or(0), c.orientation);

  // Without the transform the stored picture comes back as stored.
  auto plain = src->CreateImageAtIndex(0);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->width(), 32u);
  EXPECT_TRUE(Near(At(*plain, 4, 2), kRed, 40));

  plat::ThumbnailOptions o;
  o.createFromImageAlways = true;
  o.createWithTransform = true;
  auto t = src->CreateThumbnailAtIndex(0, o);
  ASSERT_TRUE(t);
  const bool swapped = c.orientation >= 5;
  ASSERT_EQ(t->width(), swapped ? 16u : 32u);
  ASSERT_EQ(t->height(), swapped ? 32u : 16u);
  const size_t w = t->width(), h = t->height();
  EXPECT_TRUE(Near(At(*t, w / 4, h / 4), c.topLeft, 40)) << Show(At(*t, w / 4, h / 4));
  EXPECT_TRUE(Near(At(*t, 3 * w / 4, h / 4), c.topRight, 40)) << Show(At(*t, 3 * w / 4, h / 4));
}

INSTANTIATE_TEST_SUITE_P(Exif, Orientation, ::testing::Combine(::testing::ValuesIn(kOrientFormats), ::testing::ValuesIn(kOrient)),
                         [](const auto& info) {
                           std::string f = std::get<0>(info.param);
                           return f.substr(2) + "_" + std::to_string(std::get<1>(info.param).orientation);
                         });

// Which road a thumbnail request takes with and without a stored thumbnail.
struct StoredCase {
  const char* name;
  bool stored;          // the file carries a thumbnail (blue; the picture is red)
  bool ifAbsent, always;
  bool wantImage;
  Px want;
};
const StoredCase kStored[] = {
    {"stored_only", true, false, false, true, kBlue},
    {"stored_preferred", true, true, false, true, kBlue},
    {"always_from_picture", true, false, true, true, kRed},
    {"absent_refused", false, false, false, false, {}},
    {"absent_from_picture", false, true, false, true, kRed},
};

struct StoredFormat {
  const char* name;
  // Writes a.EXT: the picture red 400x300, with (STORED=1) a blue 160x120 thumbnail.
  const char* make;
  const char* file;
};
const StoredFormat kStoredFormats[] = {
    {"jpeg_exif",
     "/usr/bin/convert -size 400x300 xc:red -quality 95 a.jpg && /usr/bin/convert -size 160x120 xc:blue t.jpg && "
     "if [ $STORED = 1 ]; then exiftool -q -overwrite_original '-ThumbnailImage<=t.jpg' a.jpg; fi",
     "a.jpg"},
    {"tiff_reduced_page",
     "if [ $STORED = 1 ]; then /usr/bin/convert -size 400x300 xc:red -size 160x120 xc:blue a.tif && "
     "tiffset -d 1 -s 254 1 a.tif; else /usr/bin/convert -size 400x300 xc:red a.tif; fi",
     "a.tif"},
};

class StoredThumb : public ::testing::TestWithParam<std::tuple<StoredFormat, StoredCase>> {};

TEST_P(StoredThumb, TakesTheRightRoad) {
  const auto& [f, c] = GetParam();
  testsupport::TempDir dir;
  MustRun("cd " + Quote(dir.path().string()) + " && STORED=" + (c.stored ? "1" : "0") + " && " + f.make);
  auto src = OpenFile(dir / f.file);
  ASSERT_TRUE(src);
  EXPECT_EQ(src->Count(), 1u);  // a reduced page is no image of its own
  plat::ThumbnailOptions o;
  o.createFromImageIfAbsent = c.ifAbsent;
  o.createFromImageAlways = c.always;
  auto t = src->CreateThumbnailAtIndex(0, o);
  ASSERT_EQ(bool(t), c.wantImage);
  if (!t) return;
  EXPECT_TRUE(Near(At(*t, 5, 5), c.want, 40)) << Show(At(*t, 5, 5));
  if (c.stored && !c.always) { EXPECT_EQ(t->width(), 160u); }

  // A stored thumbnail larger than the maximum is reduced to it.
  o.maxPixelSize = 80;
  auto small = src->CreateThumbnailAtIndex(0, o);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->width(), 80u);
  EXPECT_EQ(small->height(), 60u);
}

INSTANTIATE_TEST_SUITE_P(Roads, StoredThumb,
                         ::testing::Combine(::testing::ValuesIn(kStoredFormats), ::testing::ValuesIn(kStored)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// A picture whose full decode breaks the budget still gives a thumbnail, reduced row band by
// row band; the full image is refused before any pixel buffer is made.
struct BandCase {
  const char* name;
  const char* file;
  const char* extra;
};
const BandCase kBands[] = {
    {"png", "big.png", "-define png:compression-level=1"},
    {"tiff_strips", "big.tif", "-compress LZW"},
    {"gif", "big.gif", ""},
    {"jpeg", "big.jpg", "-quality 80"},
};

class BandThumb : public ::testing::TestWithParam<BandCase> {};

TEST_P(BandThumb, ThumbnailWithinBudgetWhenTheImageIsNot) {
  testsupport::TempDir dir;
  // 4200 x 4200 x 4 bytes is above the 64 MiB budget.
  auto path = Convert(dir,
                      "-size 4200x4200 xc:blue \\( -size 2100x4200 xc:red \\) -geometry +0+0 -composite " +
                          std::string(GetParam().extra),
                      GetParam().file);
  testsupport::ScopedEnv budget("PELLORA_IMAGE_BUDGET_MB", "64");
  auto src = OpenFile(path);
  ASSERT_TRUE(src);
  EXPECT_FALSE(src->CreateImageAtIndex(0));
  plat::ThumbnailOptions o;
  o.createFromImageAlways = true;
  o.maxPixelSize = 256;
  auto t = src->CreateThumbnailAtIndex(0, o);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->width(), 256u);
  EXPECT_EQ(t->height(), 256u);
  EXPECT_TRUE(Near(At(*t, 60, 128), kRed, 30)) << Show(At(*t, 60, 128));
  EXPECT_TRUE(Near(At(*t, 200, 128), kBlue, 30)) << Show(At(*t, 200, 128));
}

INSTANTIATE_TEST_SUITE_P(Formats, BandThumb, ::testing::ValuesIn(kBands),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A progressive file reduced to an eighth or less reads only its first scans; the result must
// match the baseline file of the same picture (the same coefficients, stored in another order)
// but for the lowest bits, which the skipped refinement scans carry (the box reduction of the
// scaled rows averages as few as one or two of them, so a difference of 6 may show).
TEST(JpegThumbTest, ProgressiveMatchesBaselineAtSmallSizes) {
  testsupport::TempDir dir;
  MustRun("cd " + Quote(dir.path().string()) +
          " && /usr/bin/convert -seed 3 -size 800x600 plasma:fractal -depth 8 p.ppm"
          " && cjpeg -quality 90 p.ppm > b.jpg && cjpeg -quality 90 -progressive p.ppm > p.jpg");
  for (uint32_t maxPixel : {64u, 99u}) {
    plat::ThumbnailOptions o;
    o.createFromImageAlways = true;
    o.maxPixelSize = maxPixel;
    auto b = OpenFile(dir / "b.jpg")->CreateThumbnailAtIndex(0, o);
    auto p = OpenFile(dir / "p.jpg")->CreateThumbnailAtIndex(0, o);
    ASSERT_TRUE(b && p);
    ASSERT_EQ(b->width(), p->width());
    ASSERT_EQ(b->height(), p->height());
    int worst = 0;
    for (size_t y = 0; y < b->height(); ++y)
      for (size_t x = 0; x < b->width(); ++x) {
        const Px q = At(*b, x, y), r = At(*p, x, y);
        worst = std::max({worst, std::abs(q.b - r.b), std::abs(q.g - r.g), std::abs(q.r - r.r)});
      }
    EXPECT_LE(worst, 6) << maxPixel;
  }
}

// A mapped file gives back the pages the JPEG reader has passed; they come back from the file
// when read again, so decodes of a file equal decodes of its bytes in memory, whose buffer is
// never touched. Segments larger than the reader's window are skipped across windows.
TEST(JpegThumbTest, MappedFileDecodesAsItsBytesAgainAndAgain) {
  testsupport::TempDir dir;
  MustRun("cd " + Quote(dir.path().string()) +
          " && /usr/bin/convert -seed 4 -size 900x700 plasma:fractal -depth 8 p.ppm && cjpeg -quality 85 p.ppm > b.jpg");
  const auto plain = testsupport::ReadBytes(dir / "b.jpg");
  auto commented = plain;
  std::vector<uint8_t> comments;
  for (int i = 0; i < 6; ++i) {
    comments.insert(comments.end(), {0xFF, 0xFE, 0xEA, 0x60});
    comments.insert(comments.end(), 0xEA60 - 2, uint8_t('a' + i));
  }
  commented.insert(commented.begin() + 2, comments.begin(), comments.end());
  auto cut = plain;
  cut.resize(cut.size() * 2 / 3);
  testsupport::WriteBytes(dir / "c.jpg", commented);
  testsupport::WriteBytes(dir / "cut.jpg", cut);
  auto pixels = [](const plat::ImageRef& img) {
    return std::vector<uint8_t>(img->data(), img->data() + img->bytesPerRow() * img->height());
  };
  for (const char* name : {"b.jpg", "c.jpg", "cut.jpg"}) {
    SCOPED_TRACE(name);
    const auto bytes = testsupport::ReadBytes(dir / name);
    const auto copy = bytes;
    auto fromFile = OpenFile(dir / name);
    auto fromBytes = OpenBytes(bytes);
    ASSERT_TRUE(fromFile && fromBytes);
    for (uint32_t maxPixel : {100u, 256u, 0u}) {
      plat::ThumbnailOptions o;
      o.createFromImageAlways = true;
      o.maxPixelSize = maxPixel;
      for (int round = 0; round < 2; ++round) {
        auto a = maxPixel ? fromFile->CreateThumbnailAtIndex(0, o) : fromFile->CreateImageAtIndex(0);
        auto b = maxPixel ? fromBytes->CreateThumbnailAtIndex(0, o) : fromBytes->CreateImageAtIndex(0);
        ASSERT_TRUE(a && b) << maxPixel;
        ASSERT_EQ(a->width(), b->width());
        EXPECT_TRUE(pixels(a) == pixels(b)) << maxPixel << " round " << round;
      }
    }
    EXPECT_TRUE(bytes == copy);
  }
  // The skipped segments change nothing.
  plat::ThumbnailOptions o;
  o.createFromImageAlways = true;
  o.maxPixelSize = 120;
  auto b = OpenFile(dir / "b.jpg")->CreateThumbnailAtIndex(0, o);
  auto c = OpenFile(dir / "c.jpg")->CreateThumbnailAtIndex(0, o);
  ASSERT_TRUE(b && c);
  EXPECT_TRUE(pixels(b) == pixels(c));
}

// An interlaced PNG is thumbnailed from its first passes: close to the plain file's thumbnail
// at every reduction, and the same picture at full size.
TEST(PngThumbTest, InterlacedMatchesPlain) {
  testsupport::TempDir dir;
  MustRun("cd " + Quote(dir.path().string()) +
          " && /usr/bin/convert -size 803x601 radial-gradient:white-navy -depth 8 plain.png"
          " && /usr/bin/convert plain.png -interlace PNG adam7.png"
          " && /usr/bin/convert -size 9x3 xc:orange plain-tiny.png && /usr/bin/convert plain-tiny.png -interlace PNG adam7-tiny.png");
  struct Case {
    const char* plain;
    const char* adam7;
    std::optional<uint32_t> maxPixel;
    int tolerance;
  } cases[] = {
      {"plain.png", "adam7.png", 64, 8},   {"plain.png", "adam7.png", 100, 8}, {"plain.png", "adam7.png", 200, 8},
      {"plain.png", "adam7.png", 399, 8},  {"plain.png", "adam7.png", std::nullopt, 0},
      {"plain-tiny.png", "adam7-tiny.png", 2, 0}, {"plain-tiny.png", "adam7-tiny.png", 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.adam7) + " " + std::to_string(c.maxPixel.value_or(0)));
    plat::ThumbnailOptions o;
    o.createFromImageAlways = true;
    o.maxPixelSize = c.maxPixel;
    auto a = OpenFile(dir / c.plain)->CreateThumbnailAtIndex(0, o);
    auto b = OpenFile(dir / c.adam7)->CreateThumbnailAtIndex(0, o);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->width(), b->width());
    ASSERT_EQ(a->height(), b->height());
    int worst = 0;
    for (size_t y = 0; y < a->height(); ++y)
      for (size_t x = 0; x < a->width(); ++x) {
        const Px q = At(*a, x, y), r = At(*b, x, y);
        worst = std::max({worst, std::abs(q.b - r.b), std::abs(q.g - r.g), std::abs(q.r - r.r), std::abs(q.a - r.a)});
      }
    EXPECT_LE(worst, c.tolerance);
  }
}

}  // namespace
