// Every format the codec reads decodes to the right pixels and reports its type and size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/platform/imageio/ImageioTestUtil.h"

using namespace imageiotest;

namespace {

struct FormatCase {
  const char* name;
  const char* file;     // written by the command
  const char* command;  // shell command; CARD is the quadrant card as a PNG in the folder
  const char* type;
  int tolerance;
  bool gray = false;  // the card in grey: levels 54, 18 and 182
};

const FormatCase kFormats[] = {
    {"png", "a.png", "cp CARD a.png", plat::kTypePNG, 0},
    {"png_palette", "a.png", "/usr/bin/convert CARD PNG8:a.png", plat::kTypePNG, 0},
    {"png_gray_alpha", "a.png", "/usr/bin/convert CARD -colorspace Gray -type GrayscaleAlpha a.png", plat::kTypePNG, 0, true},
    {"png_16bit", "a.png", "/usr/bin/convert CARD -depth 16 PNG48:a.png", plat::kTypePNG, 1},
    {"png_interlaced", "a.png", "/usr/bin/convert CARD -interlace PNG a.png", plat::kTypePNG, 0},
    {"jpeg", "a.jpg", "/usr/bin/convert CARD -quality 95 a.jpg", plat::kTypeJPEG, 40},
    {"jpeg_cjpeg_progressive", "a.jpg", "/usr/bin/convert CARD a.ppm && cjpeg -progressive -quality 95 a.ppm > a.jpg", plat::kTypeJPEG, 40},
    {"jpeg_cmyk", "a.jpg", "/usr/bin/convert CARD -colorspace CMYK -quality 95 a.jpg", plat::kTypeJPEG, 45},
    {"gif", "a.gif", "/usr/bin/convert CARD a.gif", plat::kTypeGIF, 0},
    {"gif_interlaced", "a.gif", "/usr/bin/convert CARD -interlace GIF a.gif", plat::kTypeGIF, 0},
    {"tiff", "a.tif", "/usr/bin/convert CARD -compress None a.tif", plat::kTypeTIFF, 0},
    {"tiff_lzw_tiled", "a.tif", "/usr/bin/convert CARD -type TrueColor -compress LZW -define tiff:tile-geometry=16x16 a.tif", plat::kTypeTIFF, 0},
    // Rows per strip left out (one strip by default) or written as that default, 2^32 - 1.
    {"tiff_no_rows_per_strip", "a.tif", "/usr/bin/convert CARD -type TrueColor -compress LZW -define tiff:rows-per-strip=16 a.tif && tiffset -u RowsPerStrip a.tif", plat::kTypeTIFF, 0},
    {"tiff_rows_per_strip_max", "a.tif", "/usr/bin/convert CARD -type TrueColor -define tiff:rows-per-strip=16 a.tif && tiffset -s RowsPerStrip 4294967295 a.tif", plat::kTypeTIFF, 0},
    {"tiff_gray", "a.tif", "/usr/bin/convert CARD -colorspace Gray -type Grayscale a.tif", plat::kTypeTIFF, 0, true},
    {"jpeg_gray", "a.jpg", "/usr/bin/convert CARD -colorspace Gray -type Grayscale -quality 95 a.jpg", plat::kTypeJPEG, 3, true},
    {"tiff_16bit_alpha", "a.tif", "/usr/bin/convert CARD -type TrueColorAlpha -depth 16 a.tif", plat::kTypeTIFF, 1},
    // One strip for the whole page: read by scanline.
    {"tiff_gray_one_strip", "a.tif", "/usr/bin/convert CARD -colorspace Gray -type Grayscale -compress LZW a.tif && tiffset -u RowsPerStrip a.tif", plat::kTypeTIFF, 0, true},
    {"tiff_16bit_alpha_one_strip", "a.tif", "/usr/bin/convert CARD -type TrueColorAlpha -depth 16 -compress Zip a.tif && tiffset -u RowsPerStrip a.tif", plat::kTypeTIFF, 1},
    {"bmp24", "a.bmp", "/usr/bin/convert CARD BMP3:a.bmp", plat::kTypeBMP, 0},
    {"bmp_palette", "a.bmp", "/usr/bin/convert CARD -type Palette BMP3:a.bmp", plat::kTypeBMP, 0},
    {"bmp_rle8", "a.bmp", "/usr/bin/convert CARD -type Palette -compress RLE BMP3:a.bmp", plat::kTypeBMP, 0},
    {"bmp32_alpha", "a.bmp", "/usr/bin/convert CARD -alpha on BMP:a.bmp", plat::kTypeBMP, 0},
    {"ico", "a.ico", "/usr/bin/convert CARD a.ico", plat::kTypeICO, 0},
    {"cur", "a.cur", "/usr/bin/convert CARD a.ico && printf '\\002' | dd of=a.ico bs=1 seek=2 conv=notrunc 2>/dev/null && mv a.ico a.cur", plat::kTypeCUR, 0},
};

class FormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatTest, DecodesTheCard) {
  const FormatCase& c = GetParam();
  testsupport::TempDir dir;
  Convert(dir, CardArgs(), "card.png");
  std::string cmd = c.command;
  for (size_t at; (at = cmd.find("CARD")) != std::string::npos;) cmd.replace(at, 4, "card.png");
  MustRun("cd " + testsupport::Quote(dir.path().string()) + " && " + cmd);

  auto src = OpenFile(dir / c.file);
  ASSERT_TRUE(src);
  EXPECT_EQ(src->Type(), c.type);
  ASSERT_GE(src->Count(), 1u);
  auto props = src->CopyPropertiesAtIndex(0);
  ASSERT_TRUE(props);
  EXPECT_EQ(props->pixelWidth.value_or(0), 16);
  EXPECT_EQ(props->pixelHeight.value_or(0), 16);

  auto img = src->CreateImageAtIndex(0);
  ASSERT_TRUE(img);
  ASSERT_EQ(img->width(), 16u);
  ASSERT_EQ(img->height(), 16u);
  EXPECT_EQ(img->pixelFormat(), plat::PixelFormat::kBGRA8Premultiplied);
  struct Probe {
    int x, y;
    Px want;
  } probes[] = {{2, 2, {0, 0, 255, 255}}, {13, 2, {255, 0, 0, 255}}, {8, 13, {0, 255, 0, 255}}};
  if (c.gray) {
    probes[0].want = {54, 54, 54, 255};
    probes[1].want = {18, 18, 18, 255};
    probes[2].want = {182, 182, 182, 255};
  }
  for (const auto& p : probes) {
    const Px got = At(*img, p.x, p.y);
    EXPECT_TRUE(Near(got, p.want, c.tolerance)) << "at " << p.x << "," << p.y << " got " << Show(got);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, FormatTest, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

// Translucent pixels come out premultiplied, whatever the format stores.
struct AlphaCase {
  const char* name;
  const char* file;
};
const AlphaCase kAlpha[] = {{"png", "a.png"}, {"tiff", "a.tif"}, {"bmp", "a.bmp"}, {"ico", "a.ico"}};

class AlphaTest : public ::testing::TestWithParam<AlphaCase> {};

TEST_P(AlphaTest, TranslucentPixelsArePremultiplied) {
  testsupport::TempDir dir;
  auto path = Convert(dir, "-size 4x4 xc:'rgba(255,0,0,0.5)'", GetParam().file);
  auto src = OpenFile(path);
  ASSERT_TRUE(src);
  auto img = src->CreateImageAtIndex(0);
  ASSERT_TRUE(img);
  const Px got = At(*img, 1, 1);
  EXPECT_TRUE(Near(got, {0, 0, 128, 128}, 2)) << Show(got);
}

INSTANTIATE_TEST_SUITE_P(Formats, AlphaTest, ::testing::ValuesIn(kAlpha),
                         [](const auto& info) { return std::string(info.param.name); });

using Bytes = std::vector<uint8_t>;

// A bottom-up RLE bitmap of w x h, palette entries i -> (B, G, R) = (i, 2i, 3i) made by the
// test from the format: 8- or 4-bit indices, the run data as given.
Bytes RleBmp(int bits, uint32_t w, uint32_t h, const Bytes& runs) {
  const uint32_t colors = bits == 8 ? 256 : 16, offBits = 14 + 40 + colors * 4;
  Bytes b = {'B', 'M'};
  auto le = [&b](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
  };
  le(offBits + uint32_t(runs.size()), 4);
  le(0, 4);
  le(offBits, 4);
  le(40, 4);
  le(w, 4);
  le(h, 4);
  le(1, 2);
  le(uint32_t(bits), 2);
  le(bits == 8 ? 1 : 2, 4);
  le(uint32_t(runs.size()), 4);
  le(2835, 4);
  le(2835, 4);
  le(colors, 4);
  le(0, 4);
  for (uint32_t i = 0; i < colors; ++i) b.insert(b.end(), {uint8_t(i), uint8_t(2 * i), uint8_t(3 * i), 0});
  b.insert(b.end(), runs.begin(), runs.end());
  return b;
}

struct RleCase {
  const char* name;
  Bytes file;
  // Palette index of each pixel, top row first; -1: not checked.
  std::vector<std::vector<int>> rows;
};

void PrintTo(const RleCase& c, std::ostream* os) { *os << c.name; }

std::vector<RleCase> RleCases() {
  return {
      // Bottom row first: a run, then a literal of three padded to an even length.
      {"rle8_runs_and_literal", RleBmp(8, 5, 2, {2, 7, 0, 3, 1, 2, 3, 0, 0, 0, 5, 9, 0, 1}),
       {{9, 9, 9, 9, 9}, {7, 7, 1, 2, 3}}},
      // A delta skips two pixels right and one row up; skipped pixels keep entry 0.
      {"rle8_delta", RleBmp(8, 4, 3, {1, 5, 0, 2, 2, 1, 1, 6, 0, 0, 4, 8, 0, 1}),
       {{8, 8, 8, 8}, {0, 0, 0, 6}, {5, 0, 0, 0}}},
      // Data that stops mid-row keeps what was drawn; the rest stays entry 0.
      {"rle8_cut_short", RleBmp(8, 3, 2, {3, 4, 0, 0, 2}), {{0, 0, 0}, {4, 4, 4}}},
      // Runs longer than the row are clipped at its end.
      {"rle8_run_past_the_row", RleBmp(8, 2, 1, {200, 3, 0, 0, 0, 1}), {{3, 3}}},
      {"rle8_end_of_bitmap_early", RleBmp(8, 2, 3, {2, 1, 0, 1, 2, 9}), {{0, 0}, {0, 0}, {1, 1}}},
      // Nibbles alternate in a run; a literal of three nibbles takes two bytes.
      {"rle4_runs_and_literal", RleBmp(4, 6, 1, {3, 0x12, 0, 3, 0x45, 0x60, 0, 1}), {{1, 2, 1, 4, 5, 6}}},
  };
}

class RleTest : public ::testing::TestWithParam<RleCase> {};

TEST_P(RleTest, DecodesTheRuns) {
  const RleCase& c = GetParam();
  auto src = OpenBytes(c.file);
  ASSERT_TRUE(src);
  auto img = src->CreateImageAtIndex(0);
  ASSERT_TRUE(img);
  ASSERT_EQ(img->height(), c.rows.size());
  for (size_t y = 0; y < c.rows.size(); ++y) {
    ASSERT_EQ(img->width(), c.rows[y].size());
    for (size_t x = 0; x < c.rows[y].size(); ++x) {
      const int i = c.rows[y][x];
      const Px got = At(*img, x, y);
      EXPECT_TRUE(Near(got, {i, 2 * i, 3 * i, 255}, 0))
          << "at " << x << "," << y << " got " << Show(got) << " want entry " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RleTest, ::testing::ValuesIn(RleCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A header that claims a huge run-length picture over a few bytes: the thumbnail costs one
// row, not the picture, and a claim past the buffer rule is refused.
TEST(RleTest, ThumbnailOfAHugeClaim) {
  plat::ThumbnailOptions o;
  o.createFromImageAlways = true;
  o.maxPixelSize = 64;
  auto big = OpenBytes(RleBmp(8, 6000, 3000, {255, 7, 0, 0, 0, 1}));
  ASSERT_TRUE(big);
  auto t = big->CreateThumbnailAtIndex(0, o);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->width(), 64u);
  EXPECT_EQ(t->height(), 32u);
  auto refused = OpenBytes(RleBmp(8, 65535, 65535, {0, 1}));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->CreateThumbnailAtIndex(0, o));
}

TEST(DecodeTest, IcoListsEveryIconSize) {
  testsupport::TempDir dir;
  Convert(dir, "-size 64x64 xc:red -define icon:auto-resize=64,32,16", "multi.ico");
  auto src = OpenFile(dir / "multi.ico");
  ASSERT_TRUE(src);
  ASSERT_EQ(src->Count(), 3u);
  std::vector<int64_t> widths;
  for (size_t i = 0; i < 3; ++i) {
    auto p = src->CopyPropertiesAtIndex(i);
    ASSERT_TRUE(p);
    widths.push_back(p->pixelWidth.value_or(0));
    auto img = src->CreateImageAtIndex(i);
    ASSERT_TRUE(img) << i;
    EXPECT_EQ(int64_t(img->width()), widths.back());
    EXPECT_TRUE(Near(At(*img, 3, 3), {0, 0, 255, 255}, 0));
  }
  std::sort(widths.begin(), widths.end());
  EXPECT_EQ(widths, (std::vector<int64_t>{16, 32, 64}));
}

uint32_t Le32At(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// Real-world favicons store 32-bit bitmaps without the AND mask after them (40 + w x h x 4
// bytes): alpha comes from the pixels. Other readers draw them; so do we. Built from the
// tool's icon with every mask cut off.
TEST(DecodeTest, IconBitmapsWithoutMaskDecode) {
  testsupport::TempDir dir;
  const auto tool = testsupport::ReadBytes(
      Convert(dir, "-size 32x32 xc:'rgba(255,0,0,0.5)' -define icon:auto-resize=32,16", "mask.ico"));
  ASSERT_GE(tool.size(), 6u + 32);
  const size_t count = tool[4];
  ASSERT_EQ(count, 2u);
  std::vector<uint8_t> out(tool.begin(), tool.begin() + 6 + 16 * count);
  for (size_t i = 0; i < count; ++i) {
    const size_t entry = 6 + 16 * i;
    const uint32_t w = tool[entry] ? tool[entry] : 256, off = Le32At(tool, entry + 12);
    ASSERT_EQ(Le32At(tool, off), 40u);
    ASSERT_EQ(tool[off + 14], 32) << "the tool wrote no 32-bit bitmap";
    const uint32_t bytes = 40 + w * w * 4;
    const uint32_t at = uint32_t(out.size());
    for (int k = 0; k < 4; ++k) {
      out[entry + 8 + size_t(k)] = uint8_t(bytes >> (8 * k));
      out[entry + 12 + size_t(k)] = uint8_t(at >> (8 * k));
    }
    out.insert(out.end(), tool.begin() + off, tool.begin() + off + bytes);
  }
  auto src = OpenBytes(out);
  ASSERT_TRUE(src);
  ASSERT_EQ(src->Count(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    auto img = src->CreateImageAtIndex(i);
    ASSERT_TRUE(img) << i;
    EXPECT_TRUE(Near(At(*img, 3, 3), {0, 0, 128, 128}, 2)) << Show(At(*img, 3, 3));
  }
  // An entry that cannot hold even its colour rows is still refused.
  out[6 + 8] = 40 + 16;
  out[6 + 9] = out[6 + 10] = out[6 + 11] = 0;
  auto cut = OpenBytes(out);
  ASSERT_TRUE(cut);
  EXPECT_FALSE(cut->CreateImageAtIndex(0) && cut->CreateImageAtIndex(0)->width() == 32);
}

// Min-is-white samples are inverted, as the tool that wrote them reads them back.
TEST(DecodeTest, TiffMinIsWhiteOneStrip) {
  testsupport::TempDir dir;
  const auto path = Convert(dir, "-size 80x80 xc:gray20 -define quantum:polarity=min-is-white", "w.tif");
  MustRun("tiffset -u RowsPerStrip " + testsupport::Quote(path.string()));
  const int level = 255 - 51;  // gray20 stored, shown inverted (ImageMagick reads gray(204))
  auto src = OpenFile(path);
  ASSERT_TRUE(src);
  auto img = src->CreateImageAtIndex(0);
  ASSERT_TRUE(img);
  EXPECT_TRUE(Near(At(*img, 70, 70), {level, level, level, 255}, 1)) << Show(At(*img, 70, 70));
}

// Blank pages pack far tighter than a 4096th in the codecs that code a row in a bit (Group 4,
// a blank scanned A4 page at 600 dpi) or a long run in a few bytes (zstd, LZMA): still drawn.
struct PackedPage {
  const char* name;
  const char* args;
  uint32_t width, height;
};
class TiffPackedPageTest : public ::testing::TestWithParam<PackedPage> {};

TEST_P(TiffPackedPageTest, BlankPageDraws) {
  testsupport::TempDir dir;
  const PackedPage& c = GetParam();
  const auto path = Convert(dir, c.args, "blank.tif");
  auto src = OpenFile(path);
  ASSERT_TRUE(src);
  plat::ThumbnailOptions o;
  o.createFromImageAlways = true;
  o.maxPixelSize = 256;
  auto img = src->CreateThumbnailAtIndex(0, o);
  ASSERT_TRUE(img);
  EXPECT_EQ(std::max(img->width(), img->height()), 256u) << c.width << "x" << c.height;
  EXPECT_TRUE(Near(At(*img, img->width() / 2, img->height() / 2), {255, 255, 255, 255}, 0));
}

const PackedPage kPackedPages[] = {
    {"group4_a4_600dpi", "-size 4960x7016 xc:white -monochrome -compress Group4", 4960, 7016},
    {"zstd_one_strip", "-size 1000x1000 xc:white -type TrueColor -compress Zstd -define tiff:rows-per-strip=1000", 1000, 1000},
    {"lzma_one_strip", "-size 1000x1000 xc:white -type TrueColor -compress LZMA -define tiff:rows-per-strip=1000", 1000, 1000},
};
INSTANTIATE_TEST_SUITE_P(Codecs, TiffPackedPageTest, ::testing::ValuesIn(kPackedPages),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeTest, TiffPagesAreImages) {
  testsupport::TempDir dir;
  Convert(dir, "-size 8x8 xc:red -size 12x10 xc:blue", "pages.tif");
  auto src = OpenFile(dir / "pages.tif");
  ASSERT_TRUE(src);
  ASSERT_EQ(src->Count(), 2u);
  auto second = src->CreateImageAtIndex(1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->width(), 12u);
  EXPECT_EQ(second->height(), 10u);
  EXPECT_TRUE(Near(At(*second, 5, 5), {255, 0, 0, 255}, 0));
}

TEST(DecodeTest, BytesAndPathGiveTheSameImage) {
  testsupport::TempDir dir;
  auto path = Convert(dir, CardArgs(), "card.png");
  auto bytes = testsupport::ReadBytes(path);
  auto fromBytes = plat::ImageSource::CreateWithData(bytes.data(), bytes.size());
  auto fromPath = OpenFile(path);
  ASSERT_TRUE(fromBytes && fromPath);
  auto a = fromBytes->CreateImageAtIndex(0), b = fromPath->CreateImageAtIndex(0);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(0, std::memcmp(a->data(), b->data(), 16 * 16 * 4));
}

}  // namespace
