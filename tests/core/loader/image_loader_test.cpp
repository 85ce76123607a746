// The loader: sniffing, the choice of road, the fallback to the platform decoder from memory
// and by path, the JPEG road's orientation and box swap, and hostile input.
#include "core/loader/ImageLoader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>

#include <lcms2.h>
#include <zlib.h>

#include "arc/ArchivePool.h"
#include "core/loader/DecodeSettings.h"
#include "core/loader/ImageFormats.h"
#include "core/color/ColorManagement.h"
#include "core/decoders/JpegDecoder.h"
#include "tests/core/decoders/DecoderTestUtil.h"
#include "tests/support/IccProfiles.h"
#include "tests/support/PictureHeaderBytes.h"

namespace {

using pellcore::ScaleMode;

// Builds a buffer from byte values. The size only pads: {0xFF, 0x0A} with size 12 gains ten fill
// bytes, while a head longer than size is kept whole.
std::vector<uint8_t> Bytes(std::initializer_list<int> head, size_t size = 0, uint8_t fill = 0) {
  std::vector<uint8_t> b;
  for (int v : head) b.push_back(uint8_t(v));
  if (b.size() < size) b.resize(size, fill);
  return b;
}

// For text assembled at run time; literals go to the array overload below, which is the better
// match.
std::vector<uint8_t> Text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
// A literal with its inner NUL bytes (not the final one).
template <size_t N>
std::vector<uint8_t> Text(const char (&s)[N]) {
  // N counts the closing NUL, hence N - 1. Going through a C string instead would cut
  // "8BPS\0\1\0\0" down to its first four bytes.
  return std::vector<uint8_t>(s, s + N - 1);
}

// One buffer and the number Sniff must answer for it; 18 is the answer for content it doesn't
// recognise.
struct SniffCase {
  const char* name;
  std::vector<uint8_t> bytes;
  int code;
};

std::vector<SniffCase> SniffCases() {
  // 5007 bytes of comment, enough to push the svg tag out of the range that is searched.
  const std::string comment = "<!--" + std::string(5000, 'x') + "-->";
  // The leading "<" matters: text that begins with anything else but blanks or a byte order mark
  // is not taken for SVG, as svg_text_first shows. One "<" and 4091 blanks fill 4092 bytes, and
  // the four of "<svg" end at 4096.
  std::string edgeIn = "<" + std::string(4091, ' ') + "<svg>";   // "<svg" ends at byte 4096
  std::string edgeOut = "<" + std::string(4092, ' ') + "<svg>";  // one byte too far
  // Many rows come in pairs around a boundary. Eight bytes are enough for a signature and seven
  // are not. The PCX rows alter one field at a time, version, encoding or bits, and each
  // alteration must end in 18.
  return {
      {"jpeg", Bytes({0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F'}), 0},
      {"jpeg_seven_bytes", Bytes({0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J'}), 18},
      {"png", Bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}), 1},
      {"webp", Text("RIFF\x10\0\0\0WEBPVP8 "), 2},
      {"riff_not_webp", Text("RIFF\x10\0\0\0AVI LIST"), 18},
      {"heif", Bytes({0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c'}), 3},
      {"avif", Bytes({0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'a', 'v', 'i', 'f'}), 4},
      {"avif_sequence", Bytes({0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'a', 'v', 'i', 's'}), 4},
      {"jxl_codestream", Bytes({0xFF, 0x0A}, 12), 5},
      {"jxl_codestream_8_bytes", Bytes({0xFF, 0x0A}, 8), 5},
      {"jxl_container", Bytes({0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A}), 5},
      {"exr", Bytes({0x76, 0x2F, 0x31, 0x01}, 12), 6},
      {"exr_8_bytes", Bytes({0x76, 0x2F, 0x31, 0x01}, 8), 6},
      {"j2k_codestream", Bytes({0xFF, 0x4F, 0xFF, 0x51}, 12), 7},
      {"j2k_codestream_8_bytes", Bytes({0xFF, 0x4F, 0xFF, 0x51}, 8), 7},
      {"jp2", Bytes({0, 0, 0, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A}), 7},
      {"bpg", Bytes({'B', 'P', 'G', 0xFB}, 12), 8},
      {"bpg_8_bytes", Bytes({'B', 'P', 'G', 0xFB}, 8), 8},
      {"psd", Text("8BPS\0\1\0\0\0\0\0\0"), 9},
      {"psd_8_bytes", Text("8BPS\0\1\0\0"), 9},
      {"qoi", Text("qoif\0\0\0\x10\0\0\0\x10\4\0"), 10},
      {"dds", Text("DDS \x7C\0\0\0"), 11},
      {"pnm_p6_newline", Text("P6\n4 4\n255\n"), 12},
      {"pnm_p1_space", Text("P1 4 4 0 1"), 12},
      {"pnm_p4_comment", Text("P4#made\n4 4"), 12},
      {"pnm_p5_tab", Text("P5\t4\t4\t255"), 12},
      {"pnm_p3_cr", Text("P3\r4 4 255"), 12},
      {"pnm_p7_is_not", Text("P7\nWIDTH 4"), 18},
      {"pnm_no_blank", Text("P6x4 4 255"), 18},
      {"radiance", Text("#?RADIANCE\nFORMAT"), 13},
      {"radiance_rgbe", Text("#?RGBE\n\n"), 13},
      {"pcx", Bytes({0x0A, 5, 1, 8}, 128), 14},
      {"pcx_version_6", Bytes({0x0A, 6, 1, 8}, 128), 18},
      {"pcx_encoding_2", Bytes({0x0A, 5, 2, 8}, 128), 18},
      {"pcx_bits_3", Bytes({0x0A, 5, 1, 3}, 128), 18},
      {"tiff_little", Bytes({'I', 'I', 0x2A, 0, 8, 0, 0, 0}), 16},
      {"tiff_big", Bytes({'M', 'M', 0, 0x2A, 0, 0, 0, 8}), 16},
      {"jpeg_xr_is_not_tiff", Bytes({'I', 'I', 0xBC, 1, 8, 0, 0, 0}), 18},
      {"gzip", Bytes({0x1F, 0x8B, 8, 0}, 20), 17},
      {"svg", Text("<svg xmlns=\"http://www.w3.org/2000/svg\"/>"), 15},
      {"svg_after_bom_and_blanks", Text("\xEF\xBB\xBF\r\n\n\t  <svg width=\"1\"/>"), 15},
      {"svg_after_declaration", Text("<?xml version=\"1.0\"?>\n<svg/>"), 15},
      {"svg_within_4096", Text(edgeIn), 15},
      {"svg_beyond_4096", Text(edgeOut), 18},
      {"svg_behind_long_comment", Text(comment + "<svg/>"), 18},
      {"svg_text_first", Text("hello <svg/> there"), 18},
      {"svg_upper_case", Text("<SVG width=\"1\"/>"), 18},
      {"blanks_only", Text("\xEF\xBB\xBF      \n\n"), 18},
      {"random", Bytes({0x13, 0x37, 0x42, 0x99, 0x01, 0x02, 0x03, 0x04, 0x05}), 18},
  };
}

// GoogleTest finds this by the argument's type and prints the case name in place of a dump of the
// struct's bytes.
void PrintTo(const SniffCase& c, std::ostream* os) { *os << c.name; }

class SniffTest : public ::testing::TestWithParam<SniffCase> {};

TEST_P(SniffTest, Code) {
  const SniffCase& c = GetParam();
  EXPECT_EQ(int(pellcore::loader::Sniff(c.bytes.data(), c.bytes.size())), c.code);
}

// The case name becomes part of the test name, so it must be unique in the table and consist of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, SniffTest, ::testing::ValuesIn(SniffCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Sniff, NoData) {
  // A null pointer is refused even with a length of 100, so the pointer is tested before any byte
  // is read.
  EXPECT_EQ(pellcore::loader::Sniff(nullptr, 100), 18);
  const uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F'};
  EXPECT_EQ(pellcore::loader::Sniff(jpeg, 0), 18);
  EXPECT_EQ(pellcore::loader::Sniff(jpeg, 8), 0);
}

// The row a buffer is handed to: its label and the decoder name it reports (null: the
// platform decoder takes it straight away).
struct RoadCase {
  const char* name;
  std::vector<uint8_t> bytes;
  // The file extension without its dot, or null when none is known.
  const wchar_t* hint;
  // The PNG decoder mode: with 2, ChooseFormat answers no row for a PNG, which sends it to the
  // platform decoder.
  int pngRoute;
  const char* label;
  const char* decoder;
  // Stays -1 in the cases that don't name it; the TGA case is the one that does.
  int formatHint = -1;
};

// Content normally beats the extension: a PNG named jpg takes the PNG row. The exceptions are
// tested here too: clip and ugoira win over the content, cr2 turns a TIFF into a libraw job, and
// svgz gives gzip data to the SVG decoder.
std::vector<RoadCase> RoadCases() {
  const auto png = Bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, 40);
  const auto jpeg = Bytes({0xFF, 0xD8, 0xFF, 0xE0}, 40);
  const auto tiff = Bytes({'I', 'I', 0x2A, 0, 8, 0, 0, 0}, 40);
  // The same TIFF with "CR" at offset 8. It goes to libraw even under the name tif, so those two
  // bytes decide and not the extension.
  auto canonTiff = tiff;
  canonTiff[8] = 'C';
  canonTiff[9] = 'R';
  // Matches no signature, so the row depends on the hint alone, and a null or empty hint leaves no
  // row.
  const auto unknown = Bytes({0, 0, 2, 0, 0, 0, 0, 0}, 40);
  const auto gzip = Bytes({0x1F, 0x8B, 8, 0}, 40);
  return {
      {"png_named_jpg", png, L"jpg", 0, "PNG", "wuffs"},
      {"png_route_2", png, L"png", 2, nullptr, nullptr},
      {"png_route_1", png, L"png", 1, "PNG", "wuffs"},
      {"jpeg_named_png", jpeg, L"png", 0, "JPEG", "turbojpeg"},
      {"jpeg_without_hint", jpeg, nullptr, 0, "JPEG", "turbojpeg"},
      {"tiff_named_cr2", tiff, L"cr2", 0, "TIFF", "libraw"},
      {"tiff_with_cr_bytes", canonTiff, L"tif", 0, "TIFF-based RAW", "libraw"},
      {"tiff_plain", tiff, L"tif", 0, nullptr, nullptr},
      {"unknown_tga", unknown, L"tga", 0, "TGA", "freeimage", 17},
      {"unknown_pcx", unknown, L"pcx", 0, "other raster", "freeimage"},
      {"unknown_cr2", unknown, L"cr2", 0, "camera RAW", "libraw"},
      {"unknown_no_hint", unknown, nullptr, 0, nullptr, nullptr},
      {"unknown_empty_hint", unknown, L"", 0, nullptr, nullptr},
      {"gzip_svgz", gzip, L"svgz", 0, "gzip", "svg"},
      {"gzip_gz", gzip, L"gz", 0, nullptr, nullptr},
      {"jpeg_named_clip", jpeg, L"clip", 0, "CLIP", "clip"},
      {"png_named_ugoira", png, L"ugoira", 0, "Ugoira", "ugoira"},
      {"seven_bytes", Bytes({0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J'}), L"jpg", 0, nullptr, nullptr},
      {"dds", Text("DDS \x7C\0\0\0"), L"dds", 0, "DDS", "dds"},
      {"qoi", Text("qoif\0\0\0\x10\0\0\0\x10\4\0"), L"qoi", 0, "QOI", "qoi"},
      {"psd", Text("8BPS\0\1\0\0\0\0\0\0"), L"psd", 0, "Photoshop", "freeimage"},
      {"pnm", Text("P6\n4 4\n255\n"), L"ppm", 0, "PNM", "freeimage"},
      {"radiance", Text("#?RADIANCE\n"), L"hdr", 0, "Radiance HDR", "freeimage"},
      {"svg", Text("<svg/>  "), L"svg", 0, "SVG", "svg"},
      {"webp", Text("RIFF\x10\0\0\0WEBPVP8 "), L"webp", 0, "WebP", "webp"},
      {"heif", Bytes({0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c'}), L"heic", 0, "HEIF", "heif"},
      {"avif", Bytes({0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'a', 'v', 'i', 's'}), L"heic", 0, "AVIF", "avif"},
      {"exr", Bytes({0x76, 0x2F, 0x31, 0x01, 2, 0, 0, 0}), L"exr", 0, "OpenEXR", "tinyexr"},
      {"jp2", Text("\0\0\0\x0CjP  \r\n\x87\n"), L"jp2", 0, "JPEG 2000", "openjpeg"},
      {"jxl", Bytes({0xFF, 0x0A, 0, 0, 0, 0, 0, 0}), L"jxl", 0, "JPEG XL", "jxl"},
      {"bpg", Text("BPG\xFB\0\0\0\0"), L"bpg", 0, "BPG", "bpg"},
  };
}

void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }

class RoadTest : public ::testing::TestWithParam<RoadCase> {};

TEST_P(RoadTest, Chosen) {
  const RoadCase& c = GetParam();
  const pellcore::ImageFormat* row = pellcore::ChooseFormat(c.bytes.data(), c.bytes.size(), c.hint, c.pngRoute);
  if (!c.label) {
    // The message is built only when the check fails, which means row is not null, so reading its
    // label there is sound.
    EXPECT_EQ(row, nullptr) << row->label;
    return;
  }
  // Must stop the test here, since the lines below read through the pointer.
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row->label, c.label);
  EXPECT_STREQ(row->decoder, c.decoder);
  EXPECT_EQ(row->formatHint, c.formatHint);
}

INSTANTIATE_TEST_SUITE_P(Table, RoadTest, ::testing::ValuesIn(RoadCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Every row can be found by its label, and a code that sniffing answers belongs to one row.
TEST(FormatTable, LabelsAndSniffCodesAreUnique) {
  std::set<std::string> labels;
  std::set<int> sniffed;
  // Bound by reference because FindFormat is compared by address; a copy of the row would never be
  // equal.
  for (const pellcore::ImageFormat& row : pellcore::ImageFormats()) {
    EXPECT_TRUE(labels.insert(row.label).second) << row.label;
    EXPECT_EQ(pellcore::FindFormat(row.label), &row);
    // Codes need to be unique only among rows that sniffing can reach. Rows picked by extension
    // are left out of the set.
    if (row.sniff) { EXPECT_TRUE(sniffed.insert(row.code).second) << row.label; }
    // A row that is tried by extension class before the content needs a class to be tried by.
    EXPECT_FALSE(row.byClassFirst && row.cls == pellcore::ExtClass::None) << row.label;
    // A row that names a module must also have its build entry.
    EXPECT_TRUE(row.module == nullptr || row.build != nullptr) << row.label;
  }
  EXPECT_EQ(pellcore::FindFormat("no such format"), nullptr);
}

// Headers that claim a picture, with no pixel data behind them.
std::vector<uint8_t> PngHeader(uint32_t w, uint32_t h, uint32_t frames = 0) {
  std::vector<uint8_t> b = Bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});
  // PNG stores its numbers with the high byte first.
  auto be = [](std::vector<uint8_t>& v, uint32_t x) {
    for (int s = 24; s >= 0; s -= 8) v.push_back(uint8_t(x >> s));
  };
  std::vector<uint8_t> ihdr;
  be(ihdr, w);
  be(ihdr, h);
  // Bit depth 8, colour type 6 (RGBA), then default compression, filter and no interlace. With
  // width and height this makes the 13 bytes of an IHDR, and it is why the PNG cases count 4 bytes
  // a pixel.
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  testsupport::AppendPngChunk(b, "IHDR", ihdr);
  // With frames set, an acTL chunk goes in before IDAT, where APNG requires it: the frame count,
  // then a play count of 0.
  if (frames) {
    std::vector<uint8_t> actl;
    be(actl, frames);
    be(actl, 0);
    testsupport::AppendPngChunk(b, "acTL", actl);
  }
  testsupport::AppendPngChunk(b, "IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
  testsupport::AppendPngChunk(b, "IEND", {});
  return b;
}

// Start marker, a baseline frame header with one component, end marker. The frame header stores
// the height before the width, so the arguments are swapped on the way in.
std::vector<uint8_t> JpegHeader(uint16_t w, uint16_t h) {
  return Bytes({0xFF, 0xD8, 0xFF, 0xC0, 0, 11, 8, h >> 8, h & 0xFF, w >> 8, w & 0xFF, 1, 1, 0x11, 0, 0xFF, 0xD9});
}

// A lossless WebP header (VP8L): 14-bit sides minus one.
std::vector<uint8_t> WebPLosslessHeader(uint32_t w, uint32_t h) {
  // The width takes the low 14 bits and the height the next 14. A side of 16384 is stored as
  // 16383, the largest value 14 bits hold.
  const uint32_t bits = (w - 1) | (h - 1) << 14;
  return Bytes({'R', 'I', 'F', 'F', 26, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L', 14, 0, 0, 0, 0x2F,
                int(bits & 0xFF), int(bits >> 8 & 0xFF), int(bits >> 16 & 0xFF), int(bits >> 24 & 0xFF), 0, 0, 0, 0, 0,
                0, 0, 0, 0});
}

// An animated WebP header (VP8X with the animation flag): 24-bit canvas sides minus one.
std::vector<uint8_t> WebPAnimationHeader(uint32_t w, uint32_t h) {
  // Both sides are stored minus one in three bytes, low byte first. No frame chunks follow the
  // ANIM chunk, so the probe reports 0 frames for these headers.
  --w;
  --h;
  return Bytes({'R', 'I', 'F', 'F', 30, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'X', 10, 0, 0, 0, 0x02, 0, 0, 0,
                int(w & 0xFF), int(w >> 8 & 0xFF), int(w >> 16), int(h & 0xFF), int(h >> 8 & 0xFF), int(h >> 16),
                'A', 'N', 'I', 'M', 6, 0, 0, 0, 0, 0, 0, 0, 0, 0});
}

struct ProbeCase {
  // What a header claims and what the row's probe must make of it. The box is square; 0 means that
  // no target size is given.
  const char* name;
  const char* label;
  std::vector<uint8_t> bytes;
  uint32_t box;
  uint32_t width, height, frames;
  // The least memory the decoder is expected to hold. It is 0 in the rows named
  // beyond_the_buffer_rule, which are refused because of a side's length and not because of this
  // sum.
  uint64_t decodeBytes;
  bool fits;  // at a 64 MiB budget
  const wchar_t* hint;  // the extension, for rows chosen by it
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

// The expected figures are written as products so that the bytes per pixel stay visible. Large
// ones carry ull because they overflow int: 16384 * 12000 * 14 is 2752512000. The limit is 64 MiB,
// or 67108864 bytes, so jxl_whole_from_the_helper fits with 2800 * 2800 * 8 = 62720000, while
// webp_animation_canvas_three_times fails with 144000000.
std::vector<ProbeCase> ProbeCases() {
  namespace ts = testsupport;
  constexpr uint64_t kMiB = 1 << 20;
  return {
      {"png_small", "PNG", PngHeader(1000, 800), 256, 1000, 800, 1, 3200000, true},
      {"png_bomb", "PNG", PngHeader(16384, 16384), 256, 16384, 16384, 1, 1024 * kMiB, false},
      {"apng_frames", "PNG", PngHeader(64, 64, 7), 0, 64, 64, 7, 64 * 64 * 4, true},
      {"png_beyond_the_buffer_rule", "PNG", PngHeader(70000, 10), 0, 70000, 10, 1, 0, false},
      // A JPEG is scaled in the DCT as far as 1/8 before any pixel is kept.
      {"jpeg_large_scales_down", "JPEG", JpegHeader(12000, 9000), 256, 12000, 9000, 1, 1500 * 1125 * 4, true},
      {"jpeg_too_large_even_at_an_eighth", "JPEG", JpegHeader(65000, 65000), 0, 65000, 65000, 1, 8125ull * 8125 * 4,
       false},
      {"webp_lossless_whole_inside_the_library", "WebP", WebPLosslessHeader(16384, 16384), 256, 16384, 16384, 1,
       1024 * kMiB + 256 * 256 * 4, false},
      {"webp_lossless_small", "WebP", WebPLosslessHeader(800, 600), 0, 800, 600, 1, 2 * 800 * 600 * 4, true},
      {"webp_animation_canvas_three_times", "WebP", WebPAnimationHeader(4000, 3000), 256, 4000, 3000, 0,
       3ull * 4000 * 3000 * 4, false},
      {"webp_animation_small", "WebP", WebPAnimationHeader(300, 200), 256, 300, 200, 0, 3ull * 300 * 200 * 4, true},
      // Module rows: each figure is the least the row's decoder holds by its own rule.
      {"heif_decoded_whole", "HEIF", ts::IsoBmffStill("heic", 16384, 12000), 256, 16384, 12000, 1,
       16384ull * 12000 * 14, false},
      {"heif_small", "HEIF", ts::IsoBmffStill("heic", 1000, 800), 256, 1000, 800, 1, 1000 * 800 * 14, true},
      {"heif_beyond_the_buffer_rule", "HEIF", ts::IsoBmffStill("heic", 100000, 16), 256, 100000, 16, 1, 0, false},
      {"avif_decoded_whole", "AVIF", ts::IsoBmffStill("avif", 8000, 8000), 256, 8000, 8000, 1, 8000ull * 8000 * 18,
       false},
      {"avif_small", "AVIF", ts::IsoBmffStill("avif", 640, 480), 256, 640, 480, 1, 640 * 480 * 18, true},
      {"jxl_beyond_the_buffer_rule", "JPEG XL", ts::JxlHeader(70000, 100), 256, 70000, 100, 1, 0, false},
      // Without a box the picture is wanted whole: past the least this process decodes in, the
      // helper decodes it, and this process holds its reply and the colour pass's copy.
      {"jxl_container", "JPEG XL", ts::JxlHeader(16000, 9000, true), 0, 16000, 9000, 1, 16000ull * 9000 * 8,
       false},
      {"jxl_whole_from_the_helper", "JPEG XL", ts::JxlHeader(2800, 2800), 0, 2800, 2800, 1, 2800 * 2800 * 8, true},
      // Larger than the box, it may be reduced into it by the helper held to the budget.
      {"jxl_reduced_into_the_box", "JPEG XL", ts::JxlHeader(16384, 16384), 256, 16384, 16384, 1, 256 * 256 * 4, true},
      {"jxl_wide_into_the_box", "JPEG XL", ts::JxlHeader(16000, 9000, true), 256, 16000, 9000, 1, 256 * 144 * 4,
       true},
      {"jxl_small", "JPEG XL", ts::JxlHeader(1000, 600), 0, 1000, 600, 1, 1000 * 600 * 11, true},
      // 8-bit output, our copy and libjxl's VarDCT working set: 44 MB, not 96 MB of float planes.
      {"jxl_fits_at_eight_bits", "JPEG XL", ts::JxlHeader(2000, 2000), 0, 2000, 2000, 1, 2000 * 2000 * 11, true},
      // OpenJPEG can drop every decomposition level: five levels leave 1/32 of each side.
      {"j2k_reduced_to_fit", "JPEG 2000", ts::J2kHeader(60000, 8000, 3, 5), 256, 60000, 8000, 1,
       1875ull * 250 * 4 * 4, true},
      {"j2k_no_levels_to_drop", "JPEG 2000", ts::J2kHeader(16000, 16000, 3, 0, true), 256, 16000, 16000, 1,
       16000ull * 16000 * 4 * 4, false},
      {"j2k_beyond_the_buffer_rule", "JPEG 2000", ts::J2kHeader(70000, 100, 1, 5), 256, 70000, 100, 1, 0, false},
      {"bpg_planes_beside_the_result", "BPG", ts::BpgHeader(8000, 6000, 1, 10, true), 256, 8000, 6000, 1,
       8000ull * 6000 * 4 + 8001ull * 6001 * 2 * 4, false},
      {"bpg_grey_small", "BPG", ts::BpgHeader(1000, 1000, 0, 8), 256, 1000, 1000, 1, 4000000 + 1001 * 1001, true},
      {"exr_as_floats", "OpenEXR", ts::ExrHeader(4000, 3000, 6), 256, 4000, 3000, 1, 4000ull * 3000 * 24, false},
      {"exr_grey_small", "OpenEXR", ts::ExrHeader(640, 480, 1), 256, 640, 480, 1, 640 * 480 * 12, true},
      {"psd_freeimage_bitmap_and_copy", "Photoshop", ts::PsdHeader(20000, 20000, 4, 16), 256, 20000, 20000, 1,
       20000ull * 20000 * 12, false},
      {"psd_small", "Photoshop", ts::PsdHeader(1200, 900, 3, 8), 256, 1200, 900, 1, 1200 * 900 * 7, true},
      {"qoi_reference_decoder_and_copy", "QOI", ts::QoiHeader(20000, 20000, 4), 256, 20000, 20000, 1,
       20000ull * 20000 * 8, false},
      {"pnm_bitmap", "PNM", ts::PnmHeader("P4\n# made by hand\n20000 20000\n"), 256, 20000, 20000, 1,
       20000ull * 20000 * 4 + 20000ull * 20000 / 8, false},
      {"pnm_small", "PNM", ts::PnmHeader("P6 300 200 65535\n"), 256, 300, 200, 1, 300 * 200 * 10, true},
      {"radiance_floats", "Radiance HDR", ts::RadianceHeader(6000, 4000), 256, 6000, 4000, 1, 6000ull * 4000 * 16,
       false},
      {"pcx_planes", "PCX", ts::PcxHeader(60000, 8000, 8, 3), 256, 60000, 8000, 1, 60000ull * 8000 * 7, false},
      // The DDS chain's least is its own decoder's main surface.
      {"dds_main_surface", "DDS", ts::DdsHeader(20000, 20000), 256, 20000, 20000, 1, 20000ull * 20000 * 4, false},
      {"dds_small", "DDS", ts::DdsHeader(1024, 512), 256, 1024, 512, 1, 1024 * 512 * 4, true},
      {"tga_by_its_extension", "TGA", ts::TgaHeader(20000, 20000, 32), 256, 20000, 20000, 1, 20000ull * 20000 * 8,
       false, L"tga"},
  };
}

class ProbeTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeTest, ClaimAgainstTheBudget) {
  const ProbeCase& c = GetParam();
  // The fits column assumes this budget, so it must be set before ProbeWithinBudget runs.
  testsupport::ScopedEnv budget("PELLORA_IMAGE_BUDGET_MB", std::string("64"));
  // The row is found the way the loader finds it, not by label, since the TGA case is reachable
  // only through its hint.
  const pellcore::ImageFormat* row = pellcore::ChooseFormat(c.bytes.data(), c.bytes.size(), c.hint, 0);
  ASSERT_NE(row, nullptr);
  ASSERT_STREQ(row->label, c.label);
  ASSERT_NE(row->probe, nullptr);
  pellcore::HeaderProbe probe;
  // The probe reads the header alone, and the box goes in because scaling decoders need less
  // memory: a 12000 x 9000 JPEG counts as 1500 x 1125.
  ASSERT_TRUE(row->probe(c.bytes.data(), c.bytes.size(), c.box, c.box, probe));
  EXPECT_EQ(probe.width, c.width);
  EXPECT_EQ(probe.height, c.height);
  EXPECT_EQ(probe.frames, c.frames);
  EXPECT_EQ(probe.decodeBytes, c.decodeBytes);
  // The decode call has to refer to an output image, although no picture is decoded here.
  pellcore::ImageData out;
  EXPECT_EQ(pellcore::ProbeWithinBudget(
                *row, pellcore::DecodeCall{c.bytes.data(), c.bytes.size(), c.box, c.box, ScaleMode::Thumbnail, out,
                                           nullptr}),
            c.fits);
}

INSTANTIATE_TEST_SUITE_P(Table, ProbeTest, ::testing::ValuesIn(ProbeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A header that cannot be read leaves the verdict to the decoder.
TEST(ProbeTest, UnreadableHeaderIsNoVerdict) {
  const auto cut = PngHeader(100, 100);
  const pellcore::ImageFormat* png = pellcore::FindFormat("PNG");
  ASSERT_NE(png, nullptr);
  pellcore::ImageData out;
  // Twenty bytes end right after the IHDR width: 8 of signature, 4 of length, 4 of type, 4 of
  // width. The height is missing, so there is no claim to hold against the budget.
  EXPECT_TRUE(pellcore::ProbeWithinBudget(*png, {cut.data(), 20, 0, 0, ScaleMode::Thumbnail, out, nullptr}));
  const pellcore::ImageFormat* qoi = pellcore::FindFormat("QOI");
  ASSERT_NE(qoi, nullptr);
  // Here the buffer is complete but is a PNG, which the QOI probe cannot read. The answer is the
  // same: no objection.
  EXPECT_TRUE(pellcore::ProbeWithinBudget(*qoi, {cut.data(), cut.size(), 0, 0, ScaleMode::Thumbnail, out, nullptr}));
}

// GoogleTest builds a new fixture for each test, so the folder starts empty and the log counts
// cover that test alone.
class LoaderTest : public ::testing::Test {
 protected:
  // Runs a shell command in the temporary folder and returns the bytes of the file it made. Tests
  // that need just the file on disk ignore the result.
  std::vector<uint8_t> Make(const std::string& command, const std::string& name) {
    return dectest::MakeFile(dir_, command, name);
  }
  std::wstring PathOf(const std::string& name) const { return (dir_ / name).wstring(); }

  testsupport::TempDir dir_;
  dectest::LogCapture log_;
};

// Which decoder a picture in memory ends at: content before the extension, a refused road
// falling back to the platform decoder, and the PNG route that goes there directly.
struct MemoryRoadCase {
  // Also used as the test name, so letters and digits only.
  const char* name;
  const char* command;  // makes `file` in the folder
  const char* file;
  const wchar_t* hint;
  int pngMode;
  const char* decoder;
  // The size of the decoded picture, which with no box equals the source size.
  uint32_t width, height;
  const char* logLine;  // logged once; null: not checked
  bool noConversion;    // the platform decoder converted nothing itself
};

void PrintTo(const MemoryRoadCase& c, std::ostream* os) { *os << c.name; }

// The "0KB" in the log lines is a whole-number division by 1024 of files smaller than that; a
// larger test picture would change the text. The GIF and the icon match no sniffed format, so
// their pcx hint leads to FreeImage first and the platform decoder gets them after it refuses.
const MemoryRoadCase kMemoryRoads[] = {
    {"ContentWinsOverTheExtension", "/usr/bin/convert -size 30x20 xc:red a.png", "a.png", L"jpg", 0, "wuffs", 30, 20,
     "wuffs mem 0KB -> 30x20 (orig 30x20)", false},
    // The JPEG road refuses CMYK; the platform decoder reads it.
    {"FailedRoadFallsBackFromMemory", "/usr/bin/convert -size 40x30 xc:blue -colorspace CMYK a.jpg", "a.jpg", L"jpg",
     0, "wic", 40, 30, "wic mem 0KB -> 40x30", true},
    // FreeImage refuses a GIF, whose size it cannot read before allocating; the platform reads it.
    {"GifNamedPcxEndsAtThePlatformDecoder", "/usr/bin/convert -size 30x20 xc:red a.gif", "a.gif", L"pcx", 0, "wic",
     30, 20, nullptr, false},
    {"IconNamedPcxEndsAtThePlatformDecoder", "/usr/bin/convert -size 16x16 xc:red a.ico", "a.ico", L"pcx", 0, "wic",
     16, 16, nullptr, false},
    {"PngRouteTwoGoesStraightToThePlatformDecoder", "/usr/bin/convert -size 30x20 xc:red a.png", "a.png", L"png", 2,
     "wic", 30, 20, nullptr, false},
};

class MemoryRoadTest : public LoaderTest, public ::testing::WithParamInterface<MemoryRoadCase> {};

TEST_P(MemoryRoadTest, EndsAtTheDecoder) {
  const MemoryRoadCase& c = GetParam();
  const auto bytes = Make(c.command, c.file);
  // The mode is process-wide. It is put back before the first ASSERT, so a failed case cannot
  // leave mode 2 behind for the tests that follow.
  pellcore::SetPngDecoderMode(c.pngMode);
  pellcore::ImageData out;
  pellcore::DecodeStats stats;
  const bool ok = pellcore::LoadImageFromMemory(bytes.data(), bytes.size(), 0, 0, ScaleMode::FullQuality, out, &stats,
                                                nullptr, c.hint);
  pellcore::SetPngDecoderMode(0);
  ASSERT_TRUE(ok);
  EXPECT_STREQ(stats.decoder, c.decoder);
  EXPECT_EQ(out.width, c.width);
  EXPECT_EQ(out.height, c.height);
  if (c.noConversion) {
    // Exactly zero, not merely small: the conversion step must not have run.
    EXPECT_EQ(stats.convertMs, 0.0);
  }
  if (c.logLine) {
    EXPECT_EQ(log_.Find(c.logLine).size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, MemoryRoadTest, ::testing::ValuesIn(kMemoryRoads),
                         [](const auto& info) { return std::string(info.param.name); });

// A claim over the budget never reaches the decoder: the loader says so and hands the file on.
TEST_F(LoaderTest, ClaimOverTheBudgetIsRefusedBeforeTheDecoder) {
  testsupport::ScopedEnv budget("PELLORA_IMAGE_BUDGET_MB", std::string("64"));
  // 16384 x 16384 pixels of 4 bytes claim 1 GiB, sixteen times the budget, from a buffer of well
  // under a hundred bytes.
  const auto bomb = PngHeader(16384, 16384);
  pellcore::ImageData out;
  pellcore::DecodeStats stats;
  // The load still fails in the end, because the platform decoder that gets the file next finds no
  // pixel data either. That is why the statistics name it.
  EXPECT_FALSE(pellcore::LoadImageFromMemory(bomb.data(), bomb.size(), 256, 256, ScaleMode::Thumbnail, out, &stats,
                                             nullptr, L"png"));
  EXPECT_EQ(log_.Find("PNG 16384x16384 refused before decoding").size(), 1u);
  EXPECT_STREQ(stats.decoder, "wic");
  EXPECT_EQ(out.pixels, nullptr);
}

TEST_F(LoaderTest, SevenBytesGoToThePlatformDecoder) {
  // A good JPEG start, but one byte short of the eight that sniffing needs. The jpg hint does not
  // make up for it.
  const uint8_t seven[] = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J'};
  pellcore::ImageData out;
  pellcore::DecodeStats stats;
  EXPECT_FALSE(pellcore::LoadImageFromMemory(seven, sizeof seven, 0, 0, ScaleMode::FullQuality, out, &stats,
                                             nullptr, L"jpg"));
  EXPECT_STREQ(stats.decoder, "wic");
  EXPECT_EQ(log_.Find("wic mem 0KB").size(), 1u);
}

TEST_F(LoaderTest, JpegRoadKeepsTheOrientationAndLogsItInOrder) {
  // The -n switch makes exiftool take 6 as the raw tag value, which stands for a quarter turn.
  const auto bytes = Make("/usr/bin/convert -size 64x32 xc:gray o.jpg && "
                          "exiftool -q -overwrite_original -n -Orientation=6 o.jpg",
                          "o.jpg");
  pellcore::ImageData out;
  pellcore::DecodeStats stats;
  // The png hint is wrong on purpose: the content must still lead to the JPEG road.
  ASSERT_TRUE(pellcore::LoadImageFromMemory(bytes.data(), bytes.size(), 0, 0, ScaleMode::FullQuality, out, &stats,
                                            nullptr, L"png"));
  EXPECT_STREQ(stats.decoder, "turbojpeg");
  EXPECT_EQ(out.orientation, 6u);
  // The width stays 64, so the turn is reported and not applied; applied, it would be 32.
  EXPECT_EQ(out.width, 64u);
  const auto lines = log_.Find("orient=6 parse ");
  ASSERT_EQ(lines.size(), 1u);
  // Rebuilds the size as the log prints it, in whole KB, and looks for it on the same line as the
  // orientation and parse time.
  const std::string mem = "ms (mem " + std::to_string(bytes.size() / 1024) + "KB)";
  EXPECT_NE(lines[0].find(mem), std::string::npos) << lines[0];
}

// The PNG road reports an eXIf chunk's orientation, as the platform codec applies it.
TEST_F(LoaderTest, PngRoadReportsTheExifOrientation) {
  const auto bytes = Make("/usr/bin/convert -size 64x32 xc:gray o.png && "
                          "exiftool -q -overwrite_original -n -Orientation=6 o.png",
                          "o.png");
  pellcore::ImageData out;
  pellcore::DecodeStats stats;
  ASSERT_TRUE(pellcore::LoadImageFromMemory(bytes.data(), bytes.size(), 0, 0, ScaleMode::FullQuality, out, &stats,
                                            nullptr, L"png"));
  EXPECT_STREQ(stats.decoder, "wuffs");
  // As on the JPEG road, the orientation is handed on while the pixels stay 64 wide.
  EXPECT_EQ(out.orientation, 6u);
  EXPECT_EQ(out.width, 64u);
}

TEST_F(LoaderTest, JpegRoadConvertsFromTheEmbeddedProfile) {
  // A linear-light profile: mid grey in it is much lighter in sRGB.
  testsupport::WriteBytes(dir_ / "linear.icc",
                          testsupport::RgbProfileBytes({{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}},
                                                       cmsBuildGamma(nullptr, 1.0)));
  // Quality 100 keeps the grey close to 128, so the narrow range below can hold.
  const auto bytes = Make("/usr/bin/convert -size 16x16 xc:'rgb(128,128,128)' -quality 100 -profile linear.icc a.jpg",
                          "a.jpg");
  // Linear 128/255 is about 0.50, which sRGB encodes as about 188, inside 170 to 200. Without
  // colour management the value stays at 128, give or take JPEG rounding. The ranges don't
  // overlap, so each run can pass only for its own reason.
  struct Case {
    bool colour;
    int lowest, highest;
  } cases[] = {{true, 170, 200}, {false, 124, 132}};
  for (const Case& c : cases) {
    pellcore::SetColorManagementEnabled(c.colour);
    // A fresh image and fresh statistics for each run, so nothing carries over from the first.
    pellcore::ImageData out;
    pellcore::DecodeStats stats;
    ASSERT_TRUE(pellcore::LoadImageFromMemory(bytes.data(), bytes.size(), 0, 0, ScaleMode::FullQuality, out, &stats,
                                              nullptr, L"jpg"));
    const auto p = dectest::PixelAt(out, 8, 8);
    EXPECT_GE(p.g, c.lowest) << "colour " << c.colour;
    EXPECT_LE(p.g, c.highest) << "colour " << c.colour;
    if (c.colour) {
      EXPECT_GT(stats.convertMs, 0.0);
    }
  }
  // The switch is process-wide and the last run left it off.
  pellcore::SetColorManagementEnabled(true);
  pellcore::ShutdownImageLoader();  // frees the cached transforms
}

// Inserts a chunk right after IHDR; no tool writes cICP here.
std::vector<uint8_t> WithChunkAfterHeader(std::vector<uint8_t> png, const char* type, std::vector<uint8_t> body) {
  // Only the lowest length byte is filled, so the body must stay under 256 bytes. A cICP body has
  // four.
  std::vector<uint8_t> chunk = {0, 0, 0, uint8_t(body.size())};
  chunk.insert(chunk.end(), type, type + 4);
  chunk.insert(chunk.end(), body.begin(), body.end());
  // A PNG checksum covers the type and the body but not the length, hence the offset of 4.
  const uLong crc = crc32(0, chunk.data() + 4, uInt(chunk.size() - 4));
  for (int i = 3; i >= 0; --i) chunk.push_back(uint8_t(crc >> (8 * i)));
  // Offset 33 is the end of IHDR: 8 bytes of signature, then 4 of length, 4 of type, 13 of body
  // and 4 of checksum. The chunk has to come before the pixel data. The picture was passed by
  // value, so the caller's copy stays unchanged.
  png.insert(png.begin() + 33, chunk.begin(), chunk.end());
  return png;
}

TEST_F(LoaderTest, PqPngTakesTheHighPrecisionRoad) {
  // 16-bit samples of 0.584, the PQ code of SDR white (203 nits).
  const auto plain = Make("/usr/bin/convert -size 8x8 xc:'rgb(58.4%,58.4%,58.4%)' -strip -depth 16 PNG48:a.png", "a.png");
  // The four cICP bytes are primaries, transfer, matrix and the full-range flag; 9 and 16 mean
  // BT.2020 and PQ. Taken as plain values, 0.584 * 255 is about 149, inside 140 to 160, while
  // decoding it as PQ white must give at least 170. The second case differs only in the range
  // flag, and that alone sends it down the ordinary road.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int lowest, highest;
  } cases[] = {
      {"pq_cicp", WithChunkAfterHeader(plain, "cICP", {9, 16, 0, 1}), 170, 255},
      {"narrow_range_is_not_hdr", WithChunkAfterHeader(plain, "cICP", {9, 16, 0, 0}), 140, 160},
      {"no_cicp", plain, 140, 160},
  };
  for (const Case& c : cases) {
    pellcore::ImageData out;
    pellcore::DecodeStats stats;
    ASSERT_TRUE(pellcore::LoadImageFromMemory(c.bytes.data(), c.bytes.size(), 0, 0, ScaleMode::FullQuality, out,
                                              &stats, nullptr, L"png"))
        << c.name;
    EXPECT_STREQ(stats.decoder, "wuffs") << c.name;
    EXPECT_FALSE(out.hdrSide) << c.name;  // the HDR gate is closed
    const auto p = dectest::PixelAt(out, 4, 4);
    EXPECT_GE(p.g, c.lowest) << c.name;
    EXPECT_LE(p.g, c.highest) << c.name;
    EXPECT_EQ(p.a, 255) << c.name;
  }
}

TEST_F(LoaderTest, PqPngSideChannelNowOrDeferred) {
  // 0.75 is the PQ code of about 1000 nits: well above SDR white.
  const auto plain = Make("/usr/bin/convert -size 8x8 xc:'rgb(75%,75%,75%)' -strip -depth 16 PNG48:a.png", "a.png");
  const auto png = WithChunkAfterHeader(plain, "cICP", {9, 16, 0, 1});
  // Both loads below need the gate open, as no side channel is made or deferred while it is
  // closed.
  pellcore::SetHdrDecode(true, 4.0f);

  // With no deferral armed, the load builds the side channel itself and logs it.
  pellcore::ImageData now;
  ASSERT_TRUE(pellcore::LoadImageFromMemory(png.data(), png.size(), 0, 0, ScaleMode::FullQuality, now, nullptr, nullptr,
                                            L"png"));
  EXPECT_TRUE(now.hdrSide);
  EXPECT_EQ(now.hdrSideWidth, 8u);
  EXPECT_EQ(log_.Find("png-cicp 8x8 tf=16 prim=9 ok=1").size(), 1u);

  pellcore::ImageData shown;
  // The same bytes again, but the deferral is armed before the load, so the decoder leaves its
  // step there instead of running it.
  pellcore::HdrSideChannelDeferral deferral(2);
  ASSERT_TRUE(pellcore::LoadImageFromMemory(png.data(), png.size(), 0, 0, ScaleMode::FullQuality, shown, nullptr,
                                            nullptr, L"png"));
  // Ends the time in which steps are accepted, before the owed one is inspected and run.
  deferral.Close();
  EXPECT_FALSE(shown.hdrSide);
  EXPECT_STREQ(deferral.OwedTag(), "png-cicp");
  // Runs the owed step on the picture already shown, and only now does the side channel appear.
  EXPECT_TRUE(deferral.Attach(png.data(), png.size(), shown, nullptr));
  EXPECT_TRUE(shown.hdrSide);
  pellcore::SetHdrDecode(false, 1.0f);
}

TEST_F(LoaderTest, PngWhoseProfileSaysPqTakesTheHighPrecisionRoad) {
  // An sRGB profile in all but its description. Its curves say nothing of PQ, so the text alone
  // must choose the road.
  cmsHPROFILE profile = cmsCreate_sRGBProfile();
  cmsMLU* desc = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(desc, "en", "US", "Rec. 2100 PQ");
  cmsWriteTag(profile, cmsSigProfileDescriptionTag, desc);
  // Safe to free at once, because lcms stores its own copy of the tag.
  cmsMLUfree(desc);
  testsupport::WriteBytes(dir_ / "pq.icc", testsupport::SaveAndClose(profile));
  const auto png = Make("/usr/bin/convert -size 8x8 xc:'rgb(58.4%,58.4%,58.4%)' -depth 16 -profile pq.icc "
                        "PNG48:a.png",
                        "a.png");
  pellcore::ImageData out;
  pellcore::DecodeStats stats;
  ASSERT_TRUE(pellcore::LoadImageFromMemory(png.data(), png.size(), 0, 0, ScaleMode::FullQuality, out, &stats, nullptr,
                                            L"png"));
  EXPECT_STREQ(stats.decoder, "wuffs");
  // The transfer 16 comes from the description, the same number a cICP chunk would carry for PQ.
  EXPECT_EQ(log_.Find("png icc-hdr desc→tf=16").size(), 1u);
  // The undecoded grey would be about 149, so 170 shows that the PQ curve was applied.
  EXPECT_GE(dectest::PixelAt(out, 4, 4).g, 170);
}

TEST_F(LoaderTest, DisplayTargetSwapsTheBoxForTurnedJpegs) {
  // Stored as 4000 x 3000 and shown turned, as 3000 x 4000.
  dectest::MustRunIn(dir_, "vips black o.jpg 4000 3000 && exiftool -q -overwrite_original -n -Orientation=6 o.jpg");
  const auto bytes = testsupport::ReadBytes(dir_ / "o.jpg");
  // The box is 1000 x 500. Swapped to 500 x 1000 it limits the stored width of 4000 to 1/8, giving
  // 500 x 375. Left as it is, it leads to 2/8, giving 1000 x 750. The output size therefore tells
  // which box the decoder received.
  struct Case {
    ScaleMode mode;
    uint32_t w, h;
  } cases[] = {
      {ScaleMode::DisplayTarget, 500, 375},  // reached the decoder as 500 x 1000
      {ScaleMode::FullQuality, 1000, 750},   // box unchanged
  };
  for (const Case& c : cases) {
    pellcore::ImageData out;
    ASSERT_TRUE(
        pellcore::LoadImageFromMemory(bytes.data(), bytes.size(), 1000, 500, c.mode, out, nullptr, nullptr, L"jpg"));
    EXPECT_EQ(out.width, c.w);
    EXPECT_EQ(out.height, c.h);
    // In both modes the turn itself is still left to whoever shows the picture.
    EXPECT_EQ(out.orientation, 6u);
  }
}

TEST_F(LoaderTest, HugePngIsLeftToThePlatformDecoderOnlyWithABox) {
  // Very wide but only 100 rows high, so the test hits the size rule without needing much memory.
  dectest::MustRunIn(dir_, "vips black wide.png 20000 100");
  const auto bytes = testsupport::ReadBytes(dir_ / "wide.png");
  pellcore::ImageData boxed, whole;
  ASSERT_TRUE(pellcore::LoadImageFromMemory(bytes.data(), bytes.size(), 4096, 4096, ScaleMode::FullQuality, boxed,
                                            nullptr, nullptr, L"png"));
  EXPECT_EQ(log_.Find("png wic-route 20000x100 target 4096x4096").size(), 1u);
  EXPECT_EQ(boxed.width, 4096u);
  ASSERT_TRUE(pellcore::LoadImageFromMemory(bytes.data(), bytes.size(), 0, 0, ScaleMode::FullQuality, whole, nullptr,
                                            nullptr, L"png"));
  // Still one line in total: it came from the boxed load, so the second load did not take that
  // route.
  EXPECT_EQ(log_.Find("png wic-route").size(), 1u);
  // Without a box the picture comes back at its full width.
  EXPECT_EQ(whole.width, 20000u);
}

TEST_F(LoaderTest, PlainFileFallsBackByPathAfterMemory) {
  testsupport::WriteText(dir_ / "broken.jpg", "not a picture at all, only words");
  pellcore::ImageData out;
  pellcore::DecodeStats stats;
  // A marker value, so the check below proves that the loader wrote the field.
  stats.decoder = "preset";
  EXPECT_FALSE(pellcore::LoadImageFile(PathOf("broken.jpg"), 0, 0, ScaleMode::FullQuality, out, &stats, nullptr, -1,
                                       nullptr));
  EXPECT_STREQ(stats.decoder, "wic");
  // One line for the attempt from memory and one for the attempt by path: both were made, each
  // once, and the second logs 0x0 because it got no picture either.
  EXPECT_EQ(log_.Find("wic mem 0KB").size(), 1u);
  EXPECT_EQ(log_.Find("wic path-fallback -> 0x0").size(), 1u);

  // A file that decodes from memory never reaches the path fallback.
  Make("/usr/bin/convert -size 16x16 xc:blue good.jpg", "good.jpg");
  pellcore::DecodeStats goodStats;
  ASSERT_TRUE(pellcore::LoadImageFile(PathOf("good.jpg"), 0, 0, ScaleMode::FullQuality, out, &goodStats, nullptr, -1,
                                      nullptr));
  EXPECT_STREQ(goodStats.decoder, "turbojpeg");
  EXPECT_GE(goodStats.readMs, 0.0);
  // The count includes the broken file's line from above, so 1 means that the good file added
  // none.
  EXPECT_EQ(log_.Find("wic path-fallback").size(), 1u);
  EXPECT_FALSE(log_.Find("[read] 0KB").empty());
}

TEST_F(LoaderTest, StaleTokenStopsTheFallback) {
  testsupport::WriteText(dir_ / "broken.png", "not a picture at all, only words");
  std::atomic<uint64_t> epoch{0}, generation{1};
  // Each counter stands next to the value noted at the request. The first pair agrees, 0 and 0;
  // the second does not, 1 against 0, and that alone makes the token stale.
  pellcore::CancelToken stale{&epoch, 0, &generation, 0, nullptr};
  pellcore::ImageData out;
  pellcore::DecodeStats stats;
  stats.decoder = "preset";
  const auto bytes = testsupport::ReadBytes(dir_ / "broken.png");
  EXPECT_FALSE(pellcore::LoadImageFromMemory(bytes.data(), bytes.size(), 0, 0, ScaleMode::FullQuality, out, &stats,
                                             &stale, L"png"));
  EXPECT_FALSE(pellcore::LoadImageFile(PathOf("broken.png"), 0, 0, ScaleMode::FullQuality, out, &stats, &stale, -1,
                                       nullptr));
  // Both calls failed, yet the marker is still there: a stale request stops before the statistics
  // are filled and before a decode line is logged.
  EXPECT_STREQ(stats.decoder, "preset");  // no statistics
  EXPECT_TRUE(log_.Find("[decode]").empty());

  // A JPEG whose decoder notices the stale token fails the same way.
  const auto jpeg = Make("/usr/bin/convert -size 16x16 xc:blue a.jpg", "a.jpg");
  EXPECT_FALSE(pellcore::LoadImageFromMemory(jpeg.data(), jpeg.size(), 0, 0, ScaleMode::FullQuality, out, &stats,
                                             &stale, L"jpg"));
  EXPECT_TRUE(log_.Find("[decode]").empty());
}

TEST_F(LoaderTest, ArchiveEntryPathNeverFallsBackByPath) {
  // The file in front of the "::" is a real, readable picture, so a loader that opened it by path
  // would be caught.
  Make("/usr/bin/convert -size 16x16 xc:blue real.jpg", "real.jpg");
  pellcore::ImageData out;
  pellcore::DecodeStats stats;
  for (const std::string& path : {std::string("real.jpg::cover.jpg"), std::string("missing.zip::a.jpg")}) {
    // No archive source is passed, so an entry cannot be read. The loader must fail instead of
    // handing the path to the platform decoder.
    EXPECT_FALSE(
        pellcore::LoadImageFile(PathOf(path), 0, 0, ScaleMode::FullQuality, out, &stats, nullptr, -1, nullptr))
        << path;
  }
  EXPECT_TRUE(log_.Find("path-fallback").empty());
  EXPECT_FALSE(out.pixels);
}

// "::" names an archive entry only where no file has the whole path as its name and a regular
// file stands before it: a real file named a::b.jpg is that file, a real book.cbz::001.jpg
// is a page of the book.
TEST_F(LoaderTest, DoubleColonIsAnEntryOnlyWhereNoFileHasTheName) {
  // The pictures differ in width, 24 for the plain file and 12 for the page, so the width shows
  // which one was opened.
  Make("/usr/bin/convert -size 24x16 xc:red p.jpg && mv p.jpg 'a::b.jpg'", "a::b.jpg");
  Make("/usr/bin/convert -size 12x8 xc:blue 001.jpg && zip -q book.cbz 001.jpg && mkdir album", "book.cbz");
  // Declared before the source that points to it, so the pool outlives its user.
  pellarc::ArchivePool pool{2};
  const pellcore::ArchiveSource source{&pool, nullptr};
  const struct {
    const char* path;
    bool ok;
    uint32_t width;
  } cases[] = {{"a::b.jpg", true, 24},
               {"book.cbz::001.jpg", true, 12},
               {"book.cbz::002.jpg", false, 0},
               {"album::001.jpg", false, 0},  // a folder is no archive
               {"a::missing.jpg", false, 0}};
  for (const auto& c : cases) {
    pellcore::ImageData out;
    // The same pool serves all cases, which means that the plain file is recognised even though an
    // archive source is on offer.
    EXPECT_EQ(pellcore::LoadImageFile(PathOf(c.path), 0, 0, ScaleMode::FullQuality, out, nullptr, nullptr, -1, &source),
              c.ok)
        << c.path;
    // A failed load leaves the new image at width 0.
    EXPECT_EQ(out.width, c.width) << c.path;
  }
}

TEST_F(LoaderTest, UnreadableFileIsNoDecode) {
  pellcore::ImageData out;
  EXPECT_FALSE(
      pellcore::LoadImageFile(PathOf("missing.jpg"), 0, 0, ScaleMode::FullQuality, out, nullptr, nullptr, -1, nullptr));
  // The read failure is logged once and no decoder is started, so there is no decode line.
  EXPECT_EQ(log_.Find("FAIL ").size(), 1u);
  EXPECT_TRUE(log_.Find("[decode]").empty());
}

// Hostile input: each a clean false, within the budget.
struct HostileCase {
  const char* name;
  std::vector<uint8_t> bytes;
};

TEST_F(LoaderTest, HostileInputIsACleanFalse) {
  testsupport::ScopedEnv budget("PELLORA_IMAGE_BUDGET_MB", "64");
  // GIF pixel data starts with its minimum code size, here 8, followed by blocks that begin with
  // their length. Four blocks of 255 patterned bytes and a closing 0 make 1026 bytes that are
  // framed correctly but hold no valid picture.
  std::vector<uint8_t> garbageLzw = {8};
  for (int block = 0; block < 4; ++block) {
    garbageLzw.push_back(255);
    for (int i = 0; i < 255; ++i) garbageLzw.push_back(uint8_t(i * 37 + block));
  }
  garbageLzw.push_back(0);
  auto tiff = Make("/usr/bin/convert -size 64x64 gradient:red-blue -compress None a.tif", "a.tif");
  // The stored pixels are uncompressed, so half the file cannot hold what the header describes.
  tiff.resize(tiff.size() / 2);
  // A single row, so the width alone is what gets this picture refused.
  dectest::MustRunIn(dir_, "vips black w.png 65537 1");
  const auto wide = testsupport::ReadBytes(dir_ / "w.png");

  std::vector<HostileCase> cases = {
      {"gif_huge_screen_garbage_lzw", dectest::BuildGif(65535, 65535, 1, 65535, 65535, 0, garbageLzw)},
      {"gif_huge_screen_two_frames", dectest::BuildGif(65535, 65535, 2, 65535, 65535, 0, garbageLzw)},
      {"truncated_tiff", tiff},
      {"png_65537_wide", wide},
      {"one_byte", {0xFF}},
  };
  // Each input is tried both whole and as a thumbnail, since a target size can lead to a different
  // road through the loader.
  const struct Box {
    uint32_t w, h;
    ScaleMode mode;
  } boxes[] = {{0, 0, ScaleMode::FullQuality}, {256, 256, ScaleMode::Thumbnail}};
  for (const HostileCase& c : cases) {
    for (const Box& b : boxes) {
      pellcore::ImageData out;
      const bool ok = pellcore::LoadImageFromMemory(c.bytes.data(), c.bytes.size(), b.w, b.h, b.mode, out, nullptr,
                                                    nullptr, nullptr);
      EXPECT_FALSE(ok) << c.name << " box " << b.w;
    }
    // The same bytes by path, under an extension that gives the loader no hint.
    testsupport::WriteBytes(dir_ / "hostile.bin", c.bytes);
    pellcore::ImageData byPath;
    // The result is not checked, because the platform decoder may make something of the file by
    // path. What counts is the check below: a picture, if there is one, stays within 64 MiB.
    pellcore::LoadImageFile(PathOf("hostile.bin"), 0, 0, ScaleMode::FullQuality, byPath, nullptr, nullptr, -1,
                            nullptr);
    if (byPath.pixels) {
      // Widened to 64 bits before multiplying, so a huge picture cannot wrap round to a small
      // number and pass.
      EXPECT_LE(uint64_t(byPath.stride) * byPath.height, 64ull << 20) << c.name;
    }
  }
  pellcore::ImageData out;
  EXPECT_FALSE(pellcore::LoadImageFromMemory(nullptr, 0, 0, 0, ScaleMode::FullQuality, out, nullptr, nullptr, nullptr));
  // C++ has no arrays of length zero, so one byte stands behind a valid pointer while the length
  // passed is 0.
  const uint8_t empty[1] = {0};
  EXPECT_FALSE(pellcore::LoadImageFromMemory(empty, 0, 0, 0, ScaleMode::FullQuality, out, nullptr, nullptr, L"jpg"));
  testsupport::WriteBytes(dir_ / "empty.jpg", empty, 0);
  EXPECT_FALSE(
      pellcore::LoadImageFile(PathOf("empty.jpg"), 0, 0, ScaleMode::FullQuality, out, nullptr, nullptr, -1, nullptr));
}

TEST_F(LoaderTest, ExifThumbnail) {
  // A red 64 x 48 thumbnail inside a blue 640 x 480 picture that is marked as turned, plus a
  // second picture stripped of all metadata. The sizes tell the thumbnail and the picture apart.
  Make("/usr/bin/convert -size 64x48 xc:red t.jpg && /usr/bin/convert -size 640x480 xc:blue with.jpg && "
       "exiftool -q -overwrite_original -n -Orientation=6 '-ThumbnailImage<=t.jpg' with.jpg && "
       "/usr/bin/convert -size 640x480 xc:blue -strip without.jpg",
       "with.jpg");
  pellcore::ImageData thumb;
  // A negative start value, so a time of 0 or more proves that it was written.
  double ms = -1;
  ASSERT_TRUE(pellcore::LoadExifThumbnail(PathOf("with.jpg"), thumb, &ms));
  EXPECT_EQ(thumb.width, 64u);
  EXPECT_EQ(thumb.height, 48u);
  // The file says 6, but the thumbnail is reported as upright.
  EXPECT_EQ(thumb.orientation, 1u);
  EXPECT_GE(ms, 0.0);

  pellcore::ImageData none;
  EXPECT_FALSE(pellcore::LoadExifThumbnail(PathOf("without.jpg"), none, &ms));
  // Also shows that the time pointer may be null.
  EXPECT_FALSE(pellcore::LoadExifThumbnail(PathOf("missing.jpg"), none, nullptr));
  EXPECT_FALSE(none.pixels);

  // The picture cut off behind its EXIF block: only the byte reader finds the thumbnail.
  auto with = testsupport::ReadBytes(dir_ / "with.jpg");
  // Finds where the thumbnail lies in the file, so the cut below can be placed just behind it.
  const auto exif = pellcore::ParseJpegExif(with.data(), with.size());
  ASSERT_GT(exif.thumbnailLength, 0u);
  // Keeps two bytes past the thumbnail's end, so it is complete while the main picture's data is
  // gone.
  with.resize(size_t(exif.thumbnailOffset + exif.thumbnailLength) + 2);
  testsupport::WriteBytes(dir_ / "cut.jpg", with);
  pellcore::ImageData fromCut;
  ASSERT_TRUE(pellcore::LoadExifThumbnail(PathOf("cut.jpg"), fromCut, nullptr));
  EXPECT_EQ(fromCut.width, 64u);
  EXPECT_FALSE(log_.Find("exif-thumb 64x48").empty());
  pellcore::ImageData fromMemory;
  EXPECT_TRUE(pellcore::LoadExifThumbnailFromMemory(with.data(), with.size(), fromMemory));
  EXPECT_EQ(fromMemory.height, 48u);
  const auto without = testsupport::ReadBytes(dir_ / "without.jpg");
  // The image passed here has been refused twice already and is reused, since a refusal does not
  // fill it.
  EXPECT_FALSE(pellcore::LoadExifThumbnailFromMemory(without.data(), without.size(), none));
}

TEST_F(LoaderTest, ExifThumbnailOfAFifoDoesNotWait) {
  const auto fifo = dir_ / "pipe.jpg";
  // Opening a pipe for reading normally waits for a writer, and none ever comes here. A loader
  // that waited would hang this test instead of failing it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  pellcore::ImageData out;
  EXPECT_FALSE(pellcore::LoadExifThumbnail(fifo.wstring(), out, nullptr));
}

TEST_F(LoaderTest, ProbeDimensions) {
  // A progressive JPEG, whose frame header has a different marker from a baseline one; the probe
  // must read both sides from it.
  const auto jpeg = Make("/usr/bin/convert -size 33x22 xc:gray -interlace JPEG a.jpg", "a.jpg");
  const auto png = Make("/usr/bin/convert -size 44x11 xc:gray a.png", "a.png");
  const auto gif = Make("/usr/bin/convert -size 5x5 xc:gray a.gif", "a.gif");
  // Non-zero start values, so a call that forgot to set its outputs would be noticed.
  uint32_t w = 9, h = 9;
  ASSERT_TRUE(pellcore::ProbeImageDimensions(jpeg.data(), jpeg.size(), w, h));
  EXPECT_EQ(w, 33u);
  EXPECT_EQ(h, 22u);
  ASSERT_TRUE(pellcore::ProbeImageDimensions(png.data(), png.size(), w, h));
  EXPECT_EQ(w, 44u);
  EXPECT_EQ(h, 11u);
  // GIF is not among the formats this probe reads. A refusal sets both sides to 0 and does not
  // leave the PNG's 44 and 11 in place.
  EXPECT_FALSE(pellcore::ProbeImageDimensions(gif.data(), gif.size(), w, h));
  EXPECT_EQ(w, 0u);
  EXPECT_EQ(h, 0u);
  // The JPEG that passed above fails when only seven of its bytes are offered.
  EXPECT_FALSE(pellcore::ProbeImageDimensions(jpeg.data(), 7, w, h));
}

TEST(PngChunks, AnimationControlAndHeader) {
  testsupport::TempDir dir;
  // Two still frames joined into an animation; the first one also serves as the PNG without
  // animation.
  dectest::MustRunIn(dir, "/usr/bin/convert -size 4x3 xc:red f1.png && /usr/bin/convert -size 4x3 xc:blue f2.png && "
                          "apngasm anim.png f1.png f2.png >/dev/null");
  const auto still = testsupport::ReadBytes(dir / "f1.png");
  const auto anim = testsupport::ReadBytes(dir / "anim.png");
  EXPECT_FALSE(pellcore::loader::PngHasAnimationControl(still.data(), still.size()));
  EXPECT_TRUE(pellcore::loader::PngHasAnimationControl(anim.data(), anim.size()));
  uint32_t w = 0, h = 0;
  ASSERT_TRUE(pellcore::loader::PngHeaderDimensions(anim.data(), anim.size(), w, h));
  EXPECT_EQ(w, 4u);
  EXPECT_EQ(h, 3u);
  // A chunk length that runs past the data stops the walk.
  auto broken = anim;
  // Byte 8 is the top byte of the first chunk's length. It turns 13 into 0x7F00000D, so the walk
  // ends before it reaches the acTL chunk that is still there.
  broken[8] = 0x7F;
  EXPECT_FALSE(pellcore::loader::PngHasAnimationControl(broken.data(), broken.size()));
  // Nineteen bytes stop inside the first chunk, before any animation chunk could be seen.
  EXPECT_FALSE(pellcore::loader::PngHasAnimationControl(anim.data(), 19));
}

// A profile whose description tag says what transfer it carries.
std::vector<uint8_t> DescProfile(const std::string& type, const std::string& text) {
  // An ICC profile starts with a 128-byte header and a 4-byte tag count, followed by 12 bytes for
  // each tag. One tag puts its data at offset 144.
  std::vector<uint8_t> p(132 + 12, 0);
  // ICC numbers are stored with the high byte first.
  auto put32 = [&](size_t at, uint32_t v) {
    p[at] = uint8_t(v >> 24);
    p[at + 1] = uint8_t(v >> 16);
    p[at + 2] = uint8_t(v >> 8);
    p[at + 3] = uint8_t(v);
  };
  put32(128, 1);
  std::memcpy(&p[132], "desc", 4);
  const size_t tag = p.size();
  std::vector<uint8_t> body(type.begin(), type.end());
  // Both tag types begin with their four-letter name and four reserved bytes.
  body.resize(8, 0);
  if (type == "mluc") {
    // In an mluc tag the first text's length is at byte 20 and its offset at byte 24. The text
    // itself follows at 28, in UTF-16, so 11 characters are recorded as 22 bytes.
    body.resize(28, 0);
    const uint32_t len = uint32_t(text.size() * 2);
    for (int i = 0; i < 4; ++i) body[20 + i] = uint8_t(len >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) body[24 + i] = uint8_t(28u >> (24 - 8 * i));
    for (char c : text) {
      // The high byte of each UTF-16 unit is 0, which is enough for the plain ASCII used here.
      body.push_back(0);
      body.push_back(uint8_t(c));
    }
  } else {
    // The older desc type has the character count at byte 8 and single-byte text from byte 12.
    body.resize(12, 0);
    const uint32_t n = uint32_t(text.size());
    for (int i = 0; i < 4; ++i) body[8 + i] = uint8_t(n >> (24 - 8 * i));
    body.insert(body.end(), text.begin(), text.end());
    // Pads very short texts to 16 bytes and leaves longer ones alone.
    body.resize(std::max<size_t>(body.size(), 16), 0);
  }
  p.insert(p.end(), body.begin(), body.end());
  // The offset and size go into the tag table last, once the body has its final length.
  put32(136, uint32_t(tag));
  put32(140, uint32_t(body.size()));
  return p;
}

TEST(IccDescHdrTransfer, FromTheDescriptionText) {
  // The answers are the transfer codes also used in cICP: 16 for PQ, 18 for HLG, 0 for neither.
  // The name of the curve counts only together with 2100, which the last row lacks, and its case
  // doesn't matter, as hlg shows.
  struct Case {
    const char* type;
    const char* text;
    uint32_t want;
  } cases[] = {
      {"mluc", "Rec. 2100 PQ", 16},      {"mluc", "BT.2100 hlg", 18}, {"desc", "ITU-R BT.2100 PQ", 16},
      {"desc", "Display P3", 0},         {"mluc", "sRGB IEC61966-2.1", 0},
      {"desc", "PQ without the number", 0},
  };
  for (const Case& c : cases) {
    const auto p = DescProfile(c.type, c.text);
    EXPECT_EQ(pellcore::loader::IccDescHdrTransfer(p.data(), p.size()), c.want) << c.type << " " << c.text;
  }
  auto p = DescProfile("desc", "BT.2100 PQ");
  // The tag count ends at byte 132, so 131 bytes leave it incomplete.
  EXPECT_EQ(pellcore::loader::IccDescHdrTransfer(p.data(), 131), 0u);
  // The lowest byte of the count. 200 tags would need 132 + 200 * 12 = 2532 bytes, while this
  // profile has 166, so the table must be refused although its first entry is still good.
  p[131] = 200;  // tag count far beyond the data
  EXPECT_EQ(pellcore::loader::IccDescHdrTransfer(p.data(), p.size()), 0u);
}

}  // namespace
