// The PNG row decoder against libpng: the same pixels for every colour type, depth, filter
// and interlace, the same thumbnails as libpng's rows through the codec's scaler, one table of
// broken files, and the row filters against their one-byte-at-a-time forms.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/graphics/PixelConvert.h"
#include "platform/imageio/CodecInternal.h"
#include "platform/imageio/PngRows.h"
#include "tests/platform/imageio/ImageioTestUtil.h"

namespace {

using Bytes = std::vector<uint8_t>;
using plat::imageio::PngPixels;
using plat::imageio::PngRowsEnd;

uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// What libpng makes of a file with the transforms the codec used: every row it delivered
// before an error, deinterlaced.
struct Decoded {
  uint32_t width = 0, height = 0;
  uint64_t rows = 0;    // rows (pass rows when interlaced) delivered
  bool failed = false;  // an error ended the rows
  Bytes pixels;
};

struct Reader {
  const Bytes* b;
  size_t pos;
};

Decoded Libpng(const Bytes& file, bool sixteen) {
  Decoded d;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr,
                                           [](png_structp p, png_const_charp) { png_longjmp(p, 1); },
                                           [](png_structp, png_const_charp) {});
  png_infop info = png_create_info_struct(png);
  Reader r{&file, 0};
  if (setjmp(png_jmpbuf(png))) {
    d.failed = true;
    png_destroy_read_struct(&png, &info, nullptr);
    return d;
  }
  png_set_read_fn(png, &r, [](png_structp p, png_bytep out, size_t n) {
    auto* rd = static_cast<Reader*>(png_get_io_ptr(p));
    if (rd->b->size() - rd->pos < n) png_error(p, "truncated");
    std::memcpy(out, rd->b->data() + rd->pos, n);
    rd->pos += n;
  });
  png_read_info(png, info);
  d.width = png_get_image_width(png, info);
  d.height = png_get_image_height(png, info);
  const int ct = png_get_color_type(png, info), depth = png_get_bit_depth(png, info);
  png_set_expand(png);
  if (sixteen) {
    png_set_expand_16(png);
    png_set_swap(png);
  } else if (depth == 16) {
    png_set_scale_16(png);
  }
  if (ct == PNG_COLOR_TYPE_GRAY || ct == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if (!sixteen) png_set_bgr(png);
  png_set_filler(png, sixteen ? 0xFFFF : 0xFF, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const size_t rowBytes = size_t(d.width) * (sixteen ? 8 : 4);
  d.pixels.assign(rowBytes * d.height, 0);
  for (int pass = 0; pass < passes; ++pass)
    for (uint32_t y = 0; y < d.height; ++y) {
      png_read_row(png, d.pixels.data() + y * rowBytes, nullptr);
      ++d.rows;
    }
  png_destroy_read_struct(&png, &info, nullptr);
  return d;
}

// The same through the row decoder, pass rows put in place.
struct CoreDecoded : Decoded {
  plat::imageio::PngRowsResult result;
  bool opened = false;
};

CoreDecoded Core(const Bytes& file, PngPixels format, int lastPass = 6) {
  CoreDecoded d;
  plat::formats::PngLayout l;
  if (!plat::formats::ReadPngLayout(file.data(), file.size(), l)) return d;
  d.opened = true;
  d.width = l.width;
  d.height = l.height;
  const size_t px = format == PngPixels::kRgba16 ? 8 : 4;
  const size_t rowBytes = size_t(l.width) * px;
  d.pixels.assign(rowBytes * l.height, 0);
  plat::imageio::PngRowSink sink;
  sink.format = format;
  sink.lastPass = lastPass;
  sink.row = [&](int pass, uint32_t y, uint8_t* row) {
    if (!l.interlace) {
      std::memcpy(d.pixels.data() + y * rowBytes, row, rowBytes);
      return true;
    }
    const auto& p = plat::imageio::kAdam7[pass];
    const uint32_t cols = plat::imageio::Adam7Cols(l.width, pass);
    for (uint32_t j = 0; j < cols; ++j)
      std::memcpy(d.pixels.data() + (p.y0 + y * p.dy) * rowBytes + (p.x0 + j * p.dx) * px, row + j * px, px);
    return true;
  };
  d.result = plat::imageio::DecodePngRows(l, 0, sink);
  d.rows = d.result.rows;
  d.failed = d.result.end != PngRowsEnd::kComplete;
  return d;
}

Bytes Deflate(const Bytes& raw) {
  uLongf n = compressBound(uLong(raw.size()));
  Bytes z(n);
  EXPECT_EQ(compress2(z.data(), &n, raw.data(), uLong(raw.size()), 9), Z_OK);
  z.resize(n);
  return z;
}

struct Chunk {
  std::string type;
  Bytes body;
};

Bytes Join(const std::vector<Chunk>& chunks) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  for (const auto& c : chunks) testsupport::AppendPngChunk(out, c.type.c_str(), c.body);
  return out;
}

std::vector<Chunk> Split(const Bytes& png) {
  std::vector<Chunk> out;
  for (size_t pos = 8; pos + 12 <= png.size();) {
    const uint32_t len = Be32(&png[pos]);
    out.push_back({std::string(png.begin() + pos + 4, png.begin() + pos + 8), Bytes(png.begin() + pos + 8, png.begin() + pos + 8 + len)});
    pos += len + 12;
  }
  return out;
}

Bytes Ihdr(uint32_t w, uint32_t h, int depth, int ct) {
  return {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w), uint8_t(h >> 24), uint8_t(h >> 16),
          uint8_t(h >> 8), uint8_t(h), uint8_t(depth), uint8_t(ct), 0, 0, 0};
}

// A file no tool writes: rows of filter type 0 with pseudo-random samples, and the given
// chunks before the image data.
Bytes Written(uint32_t w, uint32_t h, int depth, int ct, std::vector<Chunk> before, uint32_t seed = 7,
              bool adam7 = false) {
  static const int kCh[7] = {1, 0, 3, 1, 2, 0, 4};
  std::mt19937 rng(seed);
  Bytes raw;
  for (int pass = 0; pass < (adam7 ? 7 : 1); ++pass) {
    const uint32_t cols = adam7 ? plat::imageio::Adam7Cols(w, pass) : w;
    const uint32_t rows = adam7 ? plat::imageio::Adam7Rows(h, pass) : h;
    if (!cols || !rows) continue;
    const size_t rowLen = (size_t(cols) * depth * kCh[ct] + 7) / 8;
    for (uint32_t y = 0; y < rows; ++y) {
      raw.push_back(0);
      for (size_t i = 0; i < rowLen; ++i) raw.push_back(uint8_t(rng()));
    }
  }
  Bytes ihdr = Ihdr(w, h, depth, ct);
  ihdr[12] = adam7;
  std::vector<Chunk> chunks{{"IHDR", ihdr}};
  for (auto& c : before) chunks.push_back(std::move(c));
  chunks.push_back({"IDAT", Deflate(raw)});
  chunks.push_back({"IEND", {}});
  return Join(chunks);
}

Bytes Palette(int n) {
  Bytes p;
  for (int i = 0; i < n; ++i) p.insert(p.end(), {uint8_t(i * 37), uint8_t(255 - i * 11), uint8_t(i * 5)});
  return p;
}

void ExpectSame(const Bytes& file, const std::string& what) {
  for (bool sixteen : {false, true}) {
    SCOPED_TRACE(what + (sixteen ? " rgba16" : " bgra8"));
    const Decoded ref = Libpng(file, sixteen);
    ASSERT_FALSE(ref.failed);
    const CoreDecoded got = Core(file, sixteen ? PngPixels::kRgba16 : PngPixels::kBgra8);
    ASSERT_TRUE(got.opened);
    EXPECT_EQ(got.result.end, PngRowsEnd::kComplete);
    EXPECT_TRUE(got.result.checked);
    if (!file[28]) {
      EXPECT_EQ(got.rows, ref.rows);
    }
    ASSERT_EQ(got.pixels.size(), ref.pixels.size());
    EXPECT_TRUE(got.pixels == ref.pixels);
  }
}

// Sources for ImageMagick, each with the colour type and depth its file must have.
struct Source {
  const char* name;
  std::string args;
  int colorType, depth;
  bool trns;
};

const std::string kGrey = "-size 37x23 -seed 1 plasma: -colorspace Gray";
const std::string kColour = "-size 37x23 -seed 1 plasma:";

std::vector<Source> Sources() {
  std::vector<Source> s;
  for (int d : {1, 2, 4, 8, 16})
    s.push_back({"grey", kGrey + " -depth " + std::to_string(d) + " -define png:color-type=0 -define png:bit-depth=" + std::to_string(d), 0, d, false});
  s.push_back({"grey_trns", kGrey + " -depth 2 -transparent black -define png:color-type=0 -define png:bit-depth=2", 0, 2, true});
  s.push_back({"grey_trns", kGrey + " -fill black -draw 'rectangle 0,0 9,9' -transparent black -define png:color-type=0 -define png:bit-depth=8", 0, 8, true});
  s.push_back({"palette", kColour + " -colors 2 -define png:color-type=3", 3, 2, false});
  s.push_back({"palette", kColour + " -colors 12 -define png:color-type=3", 3, 4, false});
  s.push_back({"palette", kColour + " -colors 200 -define png:color-type=3", 3, 8, false});
  for (int d : {8, 16}) {
    const std::string bd = " -define png:bit-depth=" + std::to_string(d);
    s.push_back({"rgb", kColour + " -define png:color-type=2" + bd, 2, d, false});
    s.push_back({"grey_alpha", kGrey + " -alpha set -channel A -fx 'i/w' +channel -define png:color-type=4" + bd, 4, d, false});
    s.push_back({"rgba", kColour + " -alpha set -channel A -fx 'j/h' +channel -define png:color-type=6" + bd, 6, d, false});
  }
  return s;
}

class PngCorpus : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
};

// One convert run per source writes every filter choice (0-4 fixed, 5 adaptive), plain and
// Adam7.
TEST_F(PngCorpus, SamePixelsAsLibpng) {
  int n = 0;
  for (const Source& s : Sources()) {
    const std::string base = std::string(s.name) + std::to_string(s.depth) + "_" + std::to_string(n++);
    std::string cmd = "cd " + testsupport::Quote(dir_.path().string()) + " && /usr/bin/convert " + s.args;
    for (int f = 0; f <= 5; ++f)
      for (int i = 0; i < 2; ++i)
        cmd += std::string(i ? " -interlace PNG" : " -interlace none") + " -define png:compression-filter=" +
               std::to_string(f) + " -write " + base + "_f" + std::to_string(f) + (i ? "i" : "") + ".png";
    imageiotest::MustRun(cmd + " null: 2>/dev/null");
    for (int f = 0; f <= 5; ++f)
      for (int i = 0; i < 2; ++i) {
        const std::string name = base + "_f" + std::to_string(f) + (i ? "i" : "") + ".png";
        const Bytes file = testsupport::ReadBytes(dir_.path() / name);
        ASSERT_GT(file.size(), 33u) << name;
        ASSERT_EQ(file[24], s.depth) << name;
        ASSERT_EQ(file[25], s.colorType) << name;
        ASSERT_EQ(file[28], i) << name;
        bool trns = false;
        for (const auto& c : Split(file)) trns = trns || c.type == "tRNS";
        ASSERT_EQ(trns, s.trns) << name;
        ExpectSame(file, name);
      }
  }
}

// What the tools do not write: 1-bit palettes, transparency in palettes and in RGB and grey
// at other depths, indices past a short palette, and a PNG with several image data chunks.
TEST_F(PngCorpus, WrittenLayoutsMatchLibpng) {
  const struct {
    const char* name;
    Bytes file;
  } cases[] = {
      {"palette1", Written(33, 9, 1, 3, {{"PLTE", Palette(2)}})},
      {"palette4_trns", Written(21, 7, 4, 3, {{"PLTE", Palette(16)}, {"tRNS", {0, 128, 255, 7}}})},
      {"palette8_short", Written(19, 5, 8, 3, {{"PLTE", Palette(5)}, {"tRNS", {10, 20}}})},
      {"palette2_short", Written(19, 5, 2, 3, {{"PLTE", Palette(3)}})},
      {"rgb8_trns", Written(17, 6, 8, 2, {{"tRNS", {0, 0x9b, 0, 0x2e, 0, 0x11}}}, 3)},
      {"rgb16_trns", Written(17, 6, 16, 2, {{"tRNS", {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc}}})},
      {"grey16_trns", Written(17, 6, 16, 0, {{"tRNS", {0xd0, 0x6b}}})},
      {"grey4_trns", Written(17, 6, 4, 0, {{"tRNS", {0, 9}}})},
      {"grey1_trns_out_of_range", Written(17, 6, 1, 0, {{"tRNS", {0, 3}}})},
      {"grey8_trns_out_of_range", Written(17, 6, 8, 0, {{"tRNS", {1, 0x9b}}}, 3)},
      {"rgb8_trns_out_of_range", Written(17, 6, 8, 2, {{"tRNS", {1, 0x9b, 0, 0x2e, 0, 0x11}}}, 3)},
      {"rgb_trns_wrong_length_ignored", Written(17, 6, 8, 2, {{"tRNS", {0, 1}}})},
      {"one_pixel", Written(1, 1, 16, 6, {})},
  };
  for (const auto& c : cases) ExpectSame(c.file, c.name);
  auto chunks = Split(Written(50, 40, 8, 6, {}));
  const Bytes z = chunks[1].body;
  chunks.erase(chunks.begin() + 1);
  for (size_t at = 0; at < z.size(); at += 97)
    chunks.insert(chunks.end() - 1, {"IDAT", Bytes(z.begin() + at, z.begin() + std::min(z.size(), at + 97))});
  chunks.insert(chunks.end() - 1, {"IDAT", {}});
  ExpectSame(Join(chunks), "many_chunks");
}

// The thumbnail of the codec is libpng's rows, premultiplied, through the same box scaler;
// an interlaced file reduced to an eighth or less is scaled from the passes it needs.
TEST_F(PngCorpus, ThumbnailsMatchTheScalerOverLibpngRows) {
  imageiotest::MustRun("cd " + testsupport::Quote(dir_.path().string()) +
                       " && /usr/bin/convert -size 301x203 -seed 5 plasma: -alpha set -channel A -fx 'i/w' +channel"
                       " -write plain.png -interlace PNG -write adam7.png null:");
  for (const char* name : {"plain.png", "adam7.png"})
    for (uint32_t maxPixel : {301u, 120u, 70u, 36u, 9u}) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(maxPixel));
      const Bytes file = testsupport::ReadBytes(dir_.path() / name);
      const Decoded ref = Libpng(file, false);
      ASSERT_FALSE(ref.failed);
      uint32_t ow = 0, oh = 0;
      plat::imageio::FitSize(ref.width, ref.height, maxPixel, ow, oh);
      int shift = 0;
      if (file[28])
        for (int s = 3; s > 0 && !shift; --s)
          if (((ref.width + (1u << s) - 1) >> s) >= ow && ((ref.height + (1u << s) - 1) >> s) >= oh) shift = s;
      const uint32_t gw = (ref.width + (1u << shift) - 1) >> shift, gh = (ref.height + (1u << shift) - 1) >> shift;
      plat::imageio::Bitmap want;
      ASSERT_TRUE(want.Allocate(ow, oh));
      plat::imageio::RowScaler scaler;
      ASSERT_TRUE(scaler.Start(gw, gh, &want));
      Bytes row(size_t(gw) * 4);
      for (uint32_t y = 0; y < gh; ++y) {
        for (uint32_t x = 0; x < gw; ++x)
          std::memcpy(&row[x * 4], &ref.pixels[((size_t(y) << shift) * ref.width + (size_t(x) << shift)) * 4], 4);
        plat::PremultiplyBgra8(row.data(), gw);
        scaler.PutRow(y, row.data());
      }
      scaler.Finish();
      auto src = imageiotest::OpenBytes(file);
      ASSERT_TRUE(src);
      plat::ThumbnailOptions o;
      o.createFromImageAlways = true;
      o.maxPixelSize = maxPixel;
      auto t = src->CreateThumbnailAtIndex(0, o);
      ASSERT_TRUE(t);
      ASSERT_EQ(t->width(), ow);
      ASSERT_EQ(t->height(), oh);
      int diff = 0;
      for (uint32_t y = 0; y < oh; ++y)
        for (uint32_t x = 0; x < ow; ++x) {
          const auto p = imageiotest::At(*t, x, y);
          const uint8_t* q = want.row(y) + x * 4;
          diff += p.b != q[0] || p.g != q[1] || p.r != q[2] || p.a != q[3];
        }
      EXPECT_EQ(diff, 0);
    }
}

// Broken files, one table: the rows libpng and the row decoder deliver, and whether the
// decoder calls the data complete (the engine's decoder refuses anything else).
enum class Verdict { kAll, kSome, kNone };

Verdict Of(const Decoded& d, uint64_t allRows) { return d.rows == allRows ? Verdict::kAll : d.rows ? Verdict::kSome : Verdict::kNone; }

struct BrokenCase {
  const char* name;
  std::function<Bytes(std::vector<Chunk>&)> edit;  // of a 64 x 48 RGB file in four IDAT chunks
  Verdict libpng, core;
  bool coreEndsComplete;
};

Bytes WithCrc(std::vector<Chunk>& chunks, size_t which, uint32_t flip) {
  Bytes b = Join(chunks);
  size_t pos = 8;
  for (size_t i = 0; i < which; ++i) pos += Be32(&b[pos]) + 12;
  b[pos + 8 + Be32(&b[pos]) + 3] ^= uint8_t(flip);
  return b;
}

Bytes Recompressed(std::vector<Chunk>& chunks, const std::function<void(Bytes&)>& editRaw, bool cutStream = false) {
  const Bytes raw0 = [&] {
    Bytes z;
    for (const auto& c : chunks)
      if (c.type == "IDAT") z.insert(z.end(), c.body.begin(), c.body.end());
    Bytes raw(64 * 48 * 3 + 48);
    uLongf n = uLongf(raw.size());
    EXPECT_EQ(uncompress(raw.data(), &n, z.data(), uLong(z.size())), Z_OK);
    return raw;
  }();
  Bytes raw = raw0;
  editRaw(raw);
  Bytes z = Deflate(raw);
  if (cutStream) z.resize(z.size() / 2);
  std::vector<Chunk> out{chunks[0], {"IDAT", z}, {"IEND", {}}};
  return Join(out);
}

TEST(PngBroken, VerdictsAgainstLibpng) {
  const BrokenCase cases[] = {
      {"intact", [](auto& c) { return Join(c); }, Verdict::kAll, Verdict::kAll, true},
      // libpng checks a chunk's CRC after using its data; the decoder checks first.
      {"bad_crc_second_idat", [](auto& c) { return WithCrc(c, 2, 1); }, Verdict::kSome, Verdict::kSome, false},
      {"bad_crc_first_idat", [](auto& c) { return WithCrc(c, 1, 1); }, Verdict::kSome, Verdict::kNone, false},
      // libpng's check fails while the last row is inflated; the decoder has it by then.
      {"bad_adler32", [](auto& c) { c[4].body.back() ^= 1; return Join(c); }, Verdict::kSome, Verdict::kAll, false},
      {"idat_ends_early", [](auto& c) { c.erase(c.begin() + 3, c.begin() + 5); c[2].body.resize(c[2].body.size() / 2); return Join(c); }, Verdict::kSome, Verdict::kSome, false},
      {"stream_cut_in_the_middle", [](auto& c) { return Recompressed(c, [](Bytes&) {}, true); }, Verdict::kSome, Verdict::kSome, false},
      {"extra_data_after_the_stream", [](auto& c) { c[4].body.insert(c[4].body.end(), 40, 0x5a); return Join(c); }, Verdict::kAll, Verdict::kAll, true},
      {"extra_idat_after_the_stream", [](auto& c) { c.insert(c.end() - 1, {"IDAT", {1, 2, 3}}); return Join(c); }, Verdict::kAll, Verdict::kAll, true},
      {"extra_rows_in_the_stream", [](auto& c) { return Recompressed(c, [](Bytes& r) { r.resize(r.size() + 193 * 4, 0); }); }, Verdict::kAll, Verdict::kAll, true},
      {"zero_length_idat_chain", [](auto& c) { for (size_t i = 1; i <= 4; ++i) c[i].body.clear(); return Join(c); }, Verdict::kNone, Verdict::kNone, false},
      {"zero_length_idats_between", [](auto& c) { c.insert(c.begin() + 2, {"IDAT", {}}); c.insert(c.begin() + 1, {"IDAT", {}}); return Join(c); }, Verdict::kAll, Verdict::kAll, true},
      {"filter_type_5_in_row_20", [](auto& c) { return Recompressed(c, [](Bytes& r) { r[20 * 193] = 5; }); }, Verdict::kSome, Verdict::kSome, false},
      {"filter_type_5_in_row_0", [](auto& c) { return Recompressed(c, [](Bytes& r) { r[0] = 5; }); }, Verdict::kNone, Verdict::kNone, false},
      {"bad_zlib_header", [](auto& c) { c[1].body[0] = 0x79; return Join(c); }, Verdict::kNone, Verdict::kNone, false},
  };
  // The base: one convert-made file, its stream split over four IDAT chunks.
  testsupport::TempDir dir;
  const Bytes made = testsupport::ReadBytes(imageiotest::Convert(dir, "-size 64x48 -seed 2 plasma: -depth 8 -define png:color-type=2 -define png:exclude-chunks=all", "b.png"));
  std::vector<Chunk> base;
  Bytes z;
  for (const auto& c : Split(made)) {
    if (c.type == "IHDR") base.push_back(c);
    if (c.type == "IDAT") z.insert(z.end(), c.body.begin(), c.body.end());
  }
  ASSERT_EQ(base.size(), 1u);
  const size_t q = z.size() / 4;
  for (size_t i = 0; i < 4; ++i) base.push_back({"IDAT", Bytes(z.begin() + i * q, i == 3 ? z.end() : z.begin() + (i + 1) * q)});
  base.push_back({"IEND", {}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chunks = base;
    const Bytes file = c.edit(chunks);
    const Decoded ref = Libpng(file, false);
    const CoreDecoded got = Core(file, PngPixels::kBgra8);
    ASSERT_TRUE(got.opened);
    EXPECT_EQ(Of(got, 48), c.core) << got.rows;
    EXPECT_EQ(Of(ref, 48), c.libpng) << ref.rows;
    EXPECT_EQ(got.result.end == PngRowsEnd::kComplete, c.coreEndsComplete);
    // The rows both delivered are the same rows.
    EXPECT_EQ(0, std::memcmp(got.pixels.data(), ref.pixels.data(), size_t(std::min(got.rows, ref.rows)) * 64 * 4));
    // The codec shows a picture whenever rows came, as it did with libpng.
    auto src = imageiotest::OpenBytes(file);
    ASSERT_TRUE(src);
    EXPECT_EQ(src->CreateImageAtIndex(0) != nullptr, got.rows > 0);
  }
}

// A palette image needs a sound palette; the sizes claimed are checked before any buffer.
TEST(PngBroken, RefusedBeforeDecoding) {
  const Bytes noPalette = Written(8, 8, 8, 3, {});
  const Bytes oddPalette = Written(8, 8, 8, 3, {{"PLTE", {1, 2, 3, 4}}});
  Bytes badPaletteCrc = Written(8, 8, 8, 3, {{"PLTE", Palette(4)}});
  const Bytes& badCrc = badPaletteCrc;
  badPaletteCrc[33 + 8 + 12 + 3] ^= 1;
  const Bytes twoPalettes = Written(8, 8, 8, 3, {{"PLTE", Palette(4)}, {"PLTE", Palette(4)}});
  const Bytes huge = Join({{"IHDR", Ihdr(0x7fffffff, 1, 16, 6)}, {"IDAT", Deflate({0, 0, 0})}, {"IEND", {}}});
  for (const Bytes* f : {&noPalette, &oddPalette, &badCrc, &twoPalettes}) {
    EXPECT_TRUE(Libpng(*f, false).failed);
    EXPECT_EQ(Core(*f, PngPixels::kBgra8).result.end, PngRowsEnd::kRefused);
  }
  plat::formats::PngLayout l;
  ASSERT_TRUE(plat::formats::ReadPngLayout(huge.data(), huge.size(), l));
  plat::imageio::PngRowSink sink;
  sink.format = PngPixels::kRgba16;
  EXPECT_EQ(plat::imageio::DecodePngRows(l, 0, sink).end, PngRowsEnd::kRefused);
  // A damaged transparency chunk is dropped, as libpng drops it.
  Bytes badTrnsCrc = Written(8, 8, 8, 0, {{"tRNS", {0, 7}}});
  badTrnsCrc[33 + 8 + 2 + 3] ^= 1;
  ExpectSame(badTrnsCrc, "bad_trns_crc");
}

// Both callbacks stop the decode where they answer false; an Adam7 read that stops after
// the first passes never inflates the rest.
TEST(PngRows, CancellationAndPartialPasses) {
  const Bytes file = Written(400, 300, 8, 2, {});  // noise: about 360 KB of data
  const Bytes adam7 = Written(400, 300, 8, 2, {}, 7, true);
  plat::formats::PngLayout l;
  ASSERT_TRUE(plat::formats::ReadPngLayout(file.data(), file.size(), l));
  plat::imageio::PngRowSink sink;
  int windows = 0, rows = 0;
  sink.window = [&](const uint8_t* end) {
    EXPECT_GT(end, file.data());
    EXPECT_LE(end, file.data() + file.size());
    return ++windows < 2;
  };
  sink.row = [&](int, uint32_t, uint8_t*) { return ++rows < 1000; };
  auto r = plat::imageio::DecodePngRows(l, 0, sink);
  EXPECT_EQ(r.end, PngRowsEnd::kCancelled);
  EXPECT_EQ(windows, 2);
  EXPECT_GT(rows, 0);
  EXPECT_LT(rows, 300);
  rows = 0;
  sink.window = nullptr;
  sink.row = [&](int, uint32_t y, uint8_t*) { return ++rows, y < 9; };
  r = plat::imageio::DecodePngRows(l, 0, sink);
  EXPECT_EQ(r.end, PngRowsEnd::kCancelled);
  EXPECT_EQ(rows, 10);

  l = {};
  ASSERT_TRUE(plat::formats::ReadPngLayout(adam7.data(), adam7.size(), l));
  sink.row = nullptr;
  windows = 0;
  sink.window = [&](const uint8_t*) { return ++windows, true; };
  sink.lastPass = 0;
  r = plat::imageio::DecodePngRows(l, 0, sink);
  EXPECT_EQ(r.end, PngRowsEnd::kComplete);
  EXPECT_EQ(r.rows, plat::imageio::Adam7Rows(300, 0));
  EXPECT_EQ(windows, 1);  // the first pass lies in the first piece of input
  sink.lastPass = 6;
  r = plat::imageio::DecodePngRows(l, 0, sink);
  EXPECT_EQ(r.end, PngRowsEnd::kComplete);
  EXPECT_GT(windows, 2);
}

// The row filters the decoder runs against the one-byte-at-a-time forms, for every pixel
// width, on rows of random bytes.
TEST(PngRows, FiltersMatchTheReference) {
  std::mt19937 rng(9);
  for (size_t bpp : {1, 2, 3, 4, 6, 8})
    for (uint8_t type = 0; type <= 4; ++type)
      for (size_t n : {size_t(1), bpp, bpp * 5 + 1, size_t(301)}) {
        Bytes prev(n), row(n);
        for (auto& v : prev) v = uint8_t(rng());
        for (auto& v : row) v = uint8_t(rng());
        Bytes ref = row;
        ASSERT_TRUE(plat::imageio::pngrows::UnfilterReference(type, ref.data(), prev.data(), n, bpp));
        ASSERT_TRUE(plat::imageio::pngrows::Unfilter(type, row.data(), prev.data(), n, bpp));
        EXPECT_EQ(row, ref) << "bpp " << bpp << " type " << int(type) << " n " << n;
      }
  Bytes row(8), prev(8);
  EXPECT_FALSE(plat::imageio::pngrows::Unfilter(5, row.data(), prev.data(), 8, 3));
  EXPECT_FALSE(plat::imageio::pngrows::UnfilterReference(255, row.data(), prev.data(), 8, 3));
}

}  // namespace
