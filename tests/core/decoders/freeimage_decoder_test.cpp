// The FreeImage road: PSD, TGA, PCX, PNM and Radiance HDR through FreeImage, QOI through the
// reference decoder, and the checks made before either library sees the bytes.
#include <gtest/gtest.h>

#include <tuple>

// The reference encoder is compiled into the decoders library with the decoder.
#include <qoi.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>

#include "core/color/HdrSideChannel.h"
#include "core/loader/ImageFormats.h"
#include "core/decoders/DecoderRoster.h"
#include "core/decoders/FloatPixels.h"
#include "core/decoders/FreeImageDecoder.h"
#include "core/decoders/modules/freeimage/FreeImagePictureTable.h"
#include "platform/modules/Modules.h"
#include "tests/core/decoders/DecoderTestUtil.h"
#include "tests/support/PictureHeaderBytes.h"

namespace {

using dectest::PixelAt;
using pellcore::FreeImageDecoder;
using pellcore::ImageData;
using pellcore::PsdDecoder;
using pellcore::ScaleMode;

void PutBe16(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  v[at] = uint8_t(x >> 8);
  v[at + 1] = uint8_t(x);
}
void PutBe32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  PutBe16(v, at, x >> 16);
  PutBe16(v, at + 2, x & 0xFFFF);
}

// A raw-compressed PSD of channels x h x w at depth, with empty sections, built from the layout.
struct PsdSpec {
  uint16_t version = 1, channels = 3, depth = 8, compression = 0;
  uint32_t width = 4, height = 4;
};
std::vector<uint8_t> BuildPsd(const PsdSpec& s, size_t dataBytes) {
  std::vector<uint8_t> v(26, 0);
  std::memcpy(v.data(), "8BPS", 4);
  PutBe16(v, 4, s.version);
  PutBe16(v, 12, s.channels);
  PutBe32(v, 14, s.height);
  PutBe32(v, 18, s.width);
  PutBe16(v, 22, s.depth);
  v.insert(v.end(), 4, 0);                         // colour-mode data length
  v.insert(v.end(), 4, 0);                         // image resources length
  v.insert(v.end(), s.version == 1 ? 4 : 8, 0);    // layer and mask length
  v.push_back(uint8_t(s.compression >> 8));
  v.push_back(uint8_t(s.compression));
  v.insert(v.end(), dataBytes, 0);
  return v;
}

TEST(PsdLayout, ChecksEveryHeaderFieldAndSection) {
  struct Case {
    const char* name;
    PsdSpec spec;
    size_t data;
    bool accepted;
  };
  const uint64_t rawSmall = 3 * 4 * 4;
  const Case cases[] = {
      {"plain raw", {}, rawSmall, true},
      {"raw one byte short", {}, rawSmall - 1, false},
      {"width 30000", {1, 1, 1, 0, 30000, 1}, 3750, true},
      {"width 30001", {1, 1, 1, 0, 30001, 1}, 3751, false},
      {"PSB width 300000", {2, 1, 1, 0, 300000, 1}, 37500, true},
      {"PSB width 300001", {2, 1, 1, 0, 300001, 1}, 37501, false},
      {"height 0", {1, 3, 8, 0, 4, 0}, rawSmall, false},
      {"version 3", {3, 3, 8, 0, 4, 4}, rawSmall, false},
      {"0 channels", {1, 0, 8, 0, 4, 4}, rawSmall, false},
      {"56 channels", {1, 56, 8, 0, 4, 4}, 56 * 16, true},
      {"57 channels", {1, 57, 8, 0, 4, 4}, 57 * 16, false},
      {"depth 4", {1, 3, 4, 0, 4, 4}, rawSmall, false},
      {"depth 32", {1, 3, 32, 0, 4, 4}, rawSmall * 4, true},
      {"ZIP compression", {1, 3, 8, 2, 4, 4}, 1, true},
      {"ZIP without data", {1, 3, 8, 3, 4, 4}, 0, false},
      {"compression 4", {1, 3, 8, 4, 4, 4}, rawSmall, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto psd = BuildPsd(c.spec, c.data);
    EXPECT_EQ(pellcore::PsdLayoutAcceptable(psd.data(), psd.size()), c.accepted);
  }
}

TEST(PsdLayout, RleCountsAndSectionLengthsMustFit) {
  PsdSpec spec;
  spec.compression = 1;
  spec.channels = 1;
  spec.height = 2;
  // Two rows: a count table of 2 x 2 bytes, then rows of 3 bytes each (a literal of two).
  auto psd = BuildPsd(spec, 4 + 6);
  const size_t table = psd.size() - 10;
  PutBe16(psd, table, 3);
  PutBe16(psd, table + 2, 3);
  psd[table + 4] = psd[table + 7] = 1;
  EXPECT_TRUE(pellcore::PsdLayoutAcceptable(psd.data(), psd.size()));
  PutBe16(psd, table + 2, 4);  // the counts add up to one byte more than there is
  EXPECT_FALSE(pellcore::PsdLayoutAcceptable(psd.data(), psd.size()));

  auto sections = BuildPsd({}, 48);
  PutBe32(sections, 26, 0xFFFFFFF0);  // colour-mode data past the end
  EXPECT_FALSE(pellcore::PsdLayoutAcceptable(sections.data(), sections.size()));
  sections = BuildPsd({}, 48);
  PutBe32(sections, 30, 49 + 4 + 2);  // image resources past the end
  EXPECT_FALSE(pellcore::PsdLayoutAcceptable(sections.data(), sections.size()));
  sections = BuildPsd({}, 48);
  PutBe32(sections, 34, 49);  // layers past the end
  EXPECT_FALSE(pellcore::PsdLayoutAcceptable(sections.data(), sections.size()));
  EXPECT_FALSE(pellcore::PsdLayoutAcceptable(sections.data(), 39));
}

// FreeImage copies a PackBits run or literal that passes the row's end past its row buffer:
// a row of 4 pixels in one channel, its bytes as the count table gives them.
TEST(PsdLayout, RleRowsStayInsideTheirRow) {
  struct Case {
    const char* name;
    std::vector<uint8_t> row;
    bool accepted;
  };
  const Case cases[] = {
      {"literal of the whole row", {3, 1, 2, 3, 4}, true},
      {"run of the whole row", {0xFD, 9}, true},
      {"no-operation, then a literal", {0x80, 3, 1, 2, 3, 4}, true},
      {"a row short of its pixels", {1, 7, 8}, true},
      {"literal past the row's end", {4, 1, 2, 3, 4, 5}, false},
      {"run past the row's end", {0xFC, 9}, false},
      {"run after a full row", {3, 1, 2, 3, 4, 0xFF, 0}, false},
      {"literal past the row's bytes", {3, 1, 2}, false},
      {"run without its value", {0xFD}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PsdSpec spec;
    spec.compression = 1;
    spec.channels = 1;
    spec.height = 1;
    auto psd = BuildPsd(spec, 2);
    PutBe16(psd, psd.size() - 2, uint32_t(c.row.size()));
    psd.insert(psd.end(), c.row.begin(), c.row.end());
    EXPECT_EQ(pellcore::PsdLayoutAcceptable(psd.data(), psd.size()), c.accepted);
  }
}

TEST(FloatAlpha, NegativeNanAndLargeValuesAreClamped) {
  EXPECT_EQ(pellcore::FloatAlphaByte(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(pellcore::FloatAlphaByte(-0.5f), 0);
  EXPECT_EQ(pellcore::FloatAlphaByte(std::numeric_limits<float>::infinity()), 0);
  EXPECT_EQ(pellcore::FloatAlphaByte(7.0f), 255);
  EXPECT_EQ(pellcore::FloatAlphaByte(0.5f), 128);
  EXPECT_EQ(pellcore::FloatAlphaByte(1.0f), 255);
}

std::vector<uint8_t> EncodeQoi(uint32_t w, uint32_t h, uint8_t channels, const std::vector<uint8_t>& px) {
  qoi_desc desc{w, h, channels, QOI_SRGB};
  int len = 0;
  void* made = qoi_encode(px.data(), &desc, &len);
  std::vector<uint8_t> v(static_cast<uint8_t*>(made), static_cast<uint8_t*>(made) + len);
  std::free(made);
  return v;
}

class FreeImageRoad : public ::testing::Test {
 protected:
  void TearDown() override { pellcore::hdr::SetGate(false, 1.0f); }
  bool DecodeWith(pellcore::IDecoder& d, const std::vector<uint8_t>& file, ImageData& out,
                  const pellcore::CancelToken* token = nullptr) {
    return d.DecodeMemory(file.data(), file.size(), 64, 64, ScaleMode::Thumbnail, out, token);
  }
  // A table of files for a layout check made before FreeImage: the check's answer for each,
  // and whether d decodes it, which is the same answer.
  struct LayoutCase {
    const char* what;
    std::vector<uint8_t> bytes;
    bool acceptable;
  };
  void ExpectLayouts(bool (*check)(const uint8_t*, size_t), pellcore::IDecoder& d,
                     const std::vector<LayoutCase>& cases) {
    for (const LayoutCase& c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_FALSE(c.bytes.empty());
      EXPECT_EQ(check(c.bytes.data(), c.bytes.size()), c.acceptable);
      ImageData out;
      EXPECT_EQ(DecodeWith(d, c.bytes, out), c.acceptable);
    }
  }
  testsupport::TempDir dir_;
};

TEST_F(FreeImageRoad, QoiThreeChannelsIsNeverPremultiplied) {
  // A 3-channel file decoded to 4 channels comes out opaque, colour as stored.
  std::vector<uint8_t> rgb = {200, 100, 50, 10, 20, 30};
  const auto qoi = EncodeQoi(2, 1, 3, rgb);
  FreeImageDecoder d;
  ImageData out;
  ASSERT_TRUE(DecodeWith(d, qoi, out));
  const auto p = PixelAt(out, 0, 0);
  EXPECT_EQ(p.r, 200);
  EXPECT_EQ(p.g, 100);
  EXPECT_EQ(p.b, 50);
  EXPECT_EQ(p.a, 255);
}

TEST_F(FreeImageRoad, QoiAlphaPremultipliedOnlyWhenTranslucent) {
  FreeImageDecoder d;
  ImageData opaque;
  ASSERT_TRUE(DecodeWith(d, EncodeQoi(1, 1, 4, {200, 100, 50, 255}), opaque));
  EXPECT_EQ(PixelAt(opaque, 0, 0).r, 200);
  ImageData half;
  ASSERT_TRUE(DecodeWith(d, EncodeQoi(2, 1, 4, {200, 100, 50, 128, 0, 0, 0, 255}), half));
  const auto p = PixelAt(half, 0, 0);
  EXPECT_NEAR(p.r, 100, 1);
  EXPECT_NEAR(p.g, 50, 1);
  EXPECT_EQ(p.a, 128);
}

TEST_F(FreeImageRoad, BadQoiIsRefusedWithoutFreeImage) {
  auto qoi = EncodeQoi(2, 2, 4, std::vector<uint8_t>(16, 7));
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {{"header only", {qoi.begin(), qoi.begin() + 14}}, {"channels 5", qoi}, {"huge", qoi}, {"zero", qoi}};
  cases[1].bytes[12] = 5;
  // 22 bytes claiming 20000 x 20000: the reference decoder would allocate 1.6 GB first.
  cases[2].bytes.resize(22);
  PutBe32(cases[2].bytes, 4, 20000);
  PutBe32(cases[2].bytes, 8, 20000);
  PutBe32(cases[3].bytes, 4, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreeImageDecoder d;
    ImageData out;
    EXPECT_FALSE(DecodeWith(d, c.bytes, out));
    EXPECT_EQ(out.pixels, nullptr);
  }
  EXPECT_FALSE(plat::ModuleLoaded("freeimage"));
}

TEST_F(FreeImageRoad, OversizedPsdIsRefusedBeforeFreeImage) {
  std::vector<uint8_t> big(PsdDecoder::kInputLimit + 1, 0);
  std::memcpy(big.data(), "8BPS", 4);
  PsdDecoder d;
  ImageData out;
  EXPECT_FALSE(DecodeWith(d, big, out));
  EXPECT_FALSE(plat::ModuleLoaded("freeimage"));
}

// ImageMagick's RLE PSD, and the same file with one run header of the merged picture made
// to pass its row's end (found by fuzzing: FreeImage copied a negative length).
TEST_F(FreeImageRoad, RleRunPastItsRowIsRefusedBeforeFreeImage) {
  const auto good = testsupport::ReadBytes(testsupport::SourceDir() / "fuzz/corpus/freeimage/rle.psd");
  ASSERT_GT(good.size(), 0x15Cu);
  ASSERT_EQ(good[0x15C], 0x80);  // a no-operation after a full row
  auto bad = good;
  bad[0x15C] = 0x87;  // a run of 122
  PsdDecoder d;
  ImageData out;
  EXPECT_TRUE(DecodeWith(d, good, out));
  ImageData none;
  EXPECT_FALSE(pellcore::PsdLayoutAcceptable(bad.data(), bad.size()));
  EXPECT_FALSE(DecodeWith(d, bad, none));
  EXPECT_EQ(none.pixels, nullptr);
}

// FreeImage's DDS plugin reads no header without its pixels and allocated the surface a
// header claims (found by fuzzing: 117,440,520 x 8): the DDS header is read first.
TEST_F(FreeImageRoad, DdsClaimIsHeldToTheBudgetBeforeFreeImageAllocates) {
  const auto bad =
      testsupport::ReadBytes(testsupport::SourceDir() / "fuzz/corpus/freeimage/found_dds_surface_beyond_the_buffer_rule");
  ASSERT_FALSE(bad.empty());
  FreeImageDecoder d;
  ImageData out;
  EXPECT_FALSE(DecodeWith(d, bad, out));
  // 8 x 754,974,798: the plugin allocated it in its header-only read already.
  const auto tall =
      testsupport::ReadBytes(testsupport::SourceDir() / "fuzz/corpus/freeimage/found_dds_header_read_allocates");
  ASSERT_FALSE(tall.empty());
  EXPECT_FALSE(DecodeWith(d, tall, out));
  testsupport::ScopedEnv budget("PELLORA_IMAGE_BUDGET_MB", std::string("64"));
  const auto big = testsupport::DdsHeader(8192, 8192);  // 256 MiB as BGRA, 512 MiB with FreeImage's copy
  EXPECT_FALSE(DecodeWith(d, big, out));
  const auto small = dectest::MakeFile(dir_, "convert -size 40x30 xc:red -define dds:compression=none s.dds", "s.dds");
  EXPECT_TRUE(DecodeWith(d, small, out));
  EXPECT_EQ(out.width, 40u);
}

TEST_F(FreeImageRoad, ConvertFixturesDecodeWithTheirColours) {
  struct Case {
    const char* file;
    const char* row;  // of the format table
  } cases[] = {
      {"p.psd", "Photoshop"}, {"p.tga", "TGA"}, {"p.pcx", "PCX"},
      {"p.ppm", "PNM"},       {"p.pgm", "PNM"}, {"p.hdr", "Radiance HDR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // ImageMagick writes 16-bit samples where the format has them (PSD, PNM).
    const auto file = dectest::MakeFile(dir_, std::string("convert -size 8x6 xc:'rgb(255,0,0)' ") + c.file, c.file);
    pellcore::DecoderSlot slot;
    pellcore::IDecoder* d = pellcore::BuildDecoder(c.row, slot);
    ASSERT_NE(d, nullptr);
    ImageData out;
    ASSERT_TRUE(DecodeWith(*d, file, out));
    EXPECT_EQ(out.width, 8u);
    EXPECT_EQ(out.height, 6u);
    EXPECT_EQ(out.stride, 32u);
    const auto p = PixelAt(out, 7, 5);
    const bool grey = std::strcmp(c.file, "p.pgm") == 0;
    EXPECT_GT(p.r, 150);  // Radiance HDR's 1.0 goes through the tone curve
    EXPECT_EQ(p.a, 255);
    if (!grey) { EXPECT_LT(p.g, 16); }
  }
}

TEST_F(FreeImageRoad, TranslucentPsdComesOutPremultiplied) {
  const auto file = dectest::MakeFile(dir_, "convert -size 4x4 xc:'rgba(255,0,0,0.5)' a.psd", "a.psd");
  PsdDecoder d;
  ImageData out;
  ASSERT_TRUE(DecodeWith(d, file, out));
  const auto p = PixelAt(out, 1, 1);
  EXPECT_NEAR(p.a, 128, 2);
  EXPECT_NEAR(p.r, 128, 3);
}

// A palette PSD comes out in its table's colours, never as its indices in grey; one whose
// data does not match its header (ImageMagick's default writer puts 16-bit indices under an
// 8-bit header) is refused rather than drawn as another picture.
TEST_F(FreeImageRoad, PalettePsdIsDrawnInItsColoursOrRefused) {
  const std::string palette = "convert -size 16x8 xc:'rgb(255,0,0)' xc:'rgb(0,0,255)' -append -type Palette ";
  const auto good = dectest::MakeFile(dir_, palette + "-depth 8 p8.psd", "p8.psd");
  ASSERT_EQ(good[25], 2) << "an indexed PSD";
  PsdDecoder d;
  ImageData out;
  ASSERT_TRUE(DecodeWith(d, good, out));
  ASSERT_EQ(out.width, 16u);
  ASSERT_EQ(out.height, 16u);
  for (const auto& [y, r, b] : {std::tuple{2u, 255, 0}, std::tuple{13u, 0, 255}}) {
    const auto p = PixelAt(out, 5, y);
    EXPECT_EQ(p.r, r) << y;
    EXPECT_EQ(p.g, 0) << y;
    EXPECT_EQ(p.b, b) << y;
    EXPECT_EQ(p.a, 255) << y;
  }
  for (const char* name : {"p16.psd", "p16rle.psd"}) {
    const auto wide = dectest::MakeFile(
        dir_, palette + (std::strcmp(name, "p16rle.psd") == 0 ? "-compress RLE " : "") + name, name);
    ASSERT_EQ(wide[25], 2) << name;
    ImageData refused;
    EXPECT_FALSE(DecodeWith(d, wide, refused)) << name;
  }
}

TEST_F(FreeImageRoad, RadianceHdrGetsTheSideChannelOnlyWithTheGateOpen) {
  // White at 4 times SDR white, RGBE pixels stored flat (ImageMagick's quantum clamps at 1).
  std::string head = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 4 +X 4\n";
  std::vector<uint8_t> file(head.begin(), head.end());
  for (int i = 0; i < 16; ++i) file.insert(file.end(), {128, 128, 128, 131});
  FreeImageDecoder d;
  ImageData closed;
  ASSERT_TRUE(DecodeWith(d, file, closed));
  EXPECT_EQ(closed.hdrSide, nullptr);
  pellcore::hdr::SetGate(true, 8.0f);
  ImageData open;
  ASSERT_TRUE(DecodeWith(d, file, open));
  EXPECT_NE(open.hdrSide, nullptr);
}

// FreeImage's TGA decoder reads past run-length data cut short and, when the data starts past
// the end (found by fuzzing: an ID field longer than the file), frees the picture it returns.
TEST_F(FreeImageRoad, TgaLayoutIsCheckedBeforeFreeImage) {
  const auto rle = dectest::MakeFile(dir_, "convert -size 8x8 xc:red -compress RLE r.tga", "r.tga");
  ASSERT_GT(rle.size(), 19u);
  ASSERT_EQ(rle[2], 10);  // run-length true colour
  auto idPastEnd = rle;
  idPastEnd[0] = 0xFF;
  auto mapPastEnd = rle;
  mapPastEnd[1] = 1, mapPastEnd[5] = 0xFF, mapPastEnd[7] = 24;
  const std::vector<LayoutCase> cases = {
      {"whole", rle, true},
      {"header only", std::vector<uint8_t>(rle.begin(), rle.begin() + 18), false},
      {"cut inside a packet", std::vector<uint8_t>(rle.begin(), rle.begin() + 25), false},
      {"last byte missing", std::vector<uint8_t>(rle.begin(), rle.end() - 1), false},
      {"ID past the end", idPastEnd, false},
      {"colour map past the end", mapPastEnd, false},
      {"found", testsupport::ReadBytes(testsupport::SourceDir() / "fuzz/corpus/freeimage/found_tga_id_past_the_end"), false},
  };
  FreeImageDecoder d(pellcore::kFreeImageTga);
  ExpectLayouts(pellcore::TgaLayoutAcceptable, d, cases);
}

// FreeImage's Radiance reader takes the resolution's sizes with %d into unsigned values: a
// signed one gives a picture of its absolute size whose rows it writes outside the picture
// (found by fuzzing: "-Y-8", a free() of a pointer it overwrote). The header and every
// scanline are read first, as FreeImage reads them.
TEST_F(FreeImageRoad, RadianceLayoutIsCheckedBeforeFreeImage) {
  const auto rle = dectest::MakeFile(dir_, "convert -size 16x8 gradient:red-blue r.hdr", "r.hdr");
  const auto narrow = dectest::MakeFile(dir_, "convert -size 4x3 xc:red n.hdr", "n.hdr");
  const std::string text(rle.begin(), rle.end());
  const size_t resolution = text.find("-Y 8 +X 16\n");
  ASSERT_NE(resolution, std::string::npos);
  const size_t pixels = resolution + 11;
  ASSERT_EQ(rle[pixels], 2);  // a run-length scanline: 2, 2, width
  ASSERT_EQ(rle[pixels + 3], 16);
  ASSERT_GT(rle[pixels + 4], 128);  // starts with a run
  const std::vector<uint8_t> header(rle.begin(), rle.begin() + long(resolution));
  auto withHeader = [&](const std::string& lines, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> v = header;
    v.insert(v.end(), lines.begin(), lines.end());
    v.insert(v.end(), body.begin(), body.end());
    return v;
  };
  const std::vector<uint8_t> body(rle.begin() + long(pixels), rle.end());
  auto patched = [&](size_t at, uint8_t value) {
    auto v = rle;
    v[pixels + at] = value;
    return v;
  };
  std::vector<uint8_t> noFormat(rle.begin(), rle.begin() + 11);
  const std::string rest = "\n-Y 8 +X 16\n";
  noFormat.insert(noFormat.end(), rest.begin(), rest.end());
  noFormat.insert(noFormat.end(), body.begin(), body.end());
  // Flat RGBE pixels at a width that allows runs (writers may store any scanline flat).
  std::vector<uint8_t> flat;
  for (int i = 0; i < 2 * 16; ++i) flat.insert(flat.end(), {200, 100, 50, 128});
  // Header lines the size of FreeImage's 256-byte buffer: the newline as its last byte leaves
  // no room for the terminator.
  auto withComment = [&](size_t lineBytes) {
    std::vector<uint8_t> v(rle.begin(), rle.begin() + 11);  // "#?RADIANCE\n"
    std::string comment = "# " + std::string(lineBytes - 3, 'c') + "\n";
    v.insert(v.end(), comment.begin(), comment.end());
    v.insert(v.end(), rle.begin() + 11, rle.end());
    return v;
  };
  const std::vector<LayoutCase> cases = {
      {"run-length, whole", rle, true},
      {"narrower than runs allow, flat", narrow, true},
      {"flat scanlines at a run width", withHeader("-Y 2 +X 16\n", flat), true},
      {"x first", withHeader("+X 2 +Y 16\n", flat), true},
      {"header line of 255 bytes", withComment(255), true},
      {"header line of 256 bytes", withComment(256), false},
      {"found", testsupport::ReadBytes(testsupport::SourceDir() / "fuzz/corpus/freeimage/found_hdr_signed_resolution"), false},
      {"first line only", std::vector<uint8_t>(rle.begin(), rle.begin() + 11), false},
      {"cut before the blank line", std::vector<uint8_t>(rle.begin(), rle.begin() + long(resolution) - 1), false},
      {"cut inside the resolution", std::vector<uint8_t>(rle.begin(), rle.begin() + long(resolution) + 6), false},
      {"header only", std::vector<uint8_t>(rle.begin(), rle.begin() + long(pixels)), false},
      {"no format line", noFormat, false},
      {"signed height", withHeader("-Y -8 +X 16\n", body), false},
      {"height joined to its sign", withHeader("-Y-8 +X 16\n", body), false},
      {"signed width", withHeader("-Y 8 +X -16\n", body), false},
      {"zero height", withHeader("-Y 0 +X 16\n", body), false},
      {"ten-digit height", withHeader("-Y 4294967288 +X 16\n", body), false},
      {"unknown order", withHeader("-Y 8 -X 16\n", body), false},
      {"run past its channel", patched(4, 128 + 17), false},
      {"empty literal", patched(4, 0), false},
      {"literal past its channel", patched(4, 17), false},
      {"scanline of another width", patched(3, 15), false},
      {"last byte missing", std::vector<uint8_t>(rle.begin(), rle.end() - 1), false},
      {"flat scanline cut short", withHeader("-Y 2 +X 16\n", std::vector<uint8_t>(flat.begin(), flat.end() - 1)), false},
  };
  pellcore::DecoderSlot slot;
  pellcore::IDecoder* d = pellcore::BuildDecoder("Radiance HDR", slot);
  ASSERT_NE(d, nullptr);
  ExpectLayouts(pellcore::RadianceLayoutAcceptable, *d, cases);
}

// FreeImage's PCX reader takes a whole row of pixels from each plane's row of bytesPerLine
// bytes, reading past its row buffer when that is shorter.
TEST_F(FreeImageRoad, PcxLayoutIsCheckedBeforeFreeImage) {
  const auto rgb = dectest::MakeFile(dir_, "convert -size 9x4 gradient:red-blue a.pcx", "a.pcx");
  const auto palette = dectest::MakeFile(dir_, "convert -size 9x4 gradient:red-blue -colors 16 b.pcx", "b.pcx");
  ASSERT_GT(rgb.size(), 128u);
  ASSERT_EQ(rgb[65], 3);  // three planes of 8 bits
  ASSERT_EQ(rgb[66], 9);  // bytes a plane's row
  auto patched = [](std::vector<uint8_t> v, size_t at, uint8_t value) {
    v[at] = value;
    return v;
  };
  const std::vector<LayoutCase> cases = {
      {"three planes", rgb, true},
      {"palette", palette, true},
      {"planes' rows one byte short", patched(rgb, 66, 8), false},
      {"planes' rows of one byte", patched(rgb, 66, 1), false},
      {"palette row short", patched(palette, 66, 4), false},
      {"window without width", patched(rgb, 8, 0), false},
      {"header cut", std::vector<uint8_t>(rgb.begin(), rgb.begin() + 100), false},
  };
  FreeImageDecoder d;
  ExpectLayouts(pellcore::PcxLayoutAcceptable, d, cases);
}

// FreeImage's Sun raster reader fills the palette from an RGB colour map whatever the depth:
// for a true-colour picture, which has none, it writes through a null pointer.
TEST_F(FreeImageRoad, SunRasterLayoutIsCheckedBeforeFreeImage) {
  const auto rgb = dectest::MakeFile(dir_, "convert -size 9x4 gradient:red-blue a.sun", "a.sun");
  const auto palette = dectest::MakeFile(dir_, "convert -size 9x4 gradient:red-blue -colors 16 b.sun", "b.sun");
  ASSERT_GT(rgb.size(), 32u);
  ASSERT_EQ(rgb[15], 24);        // depth
  ASSERT_EQ(palette[27], 1);     // an RGB colour map
  auto withMap = rgb;
  withMap[27] = 1;               // RGB colour map of 3 bytes, taken from the pixels
  withMap[31] = 3;
  auto depth4 = palette;
  depth4[15] = 4;
  const std::vector<LayoutCase> cases = {
      {"true colour", rgb, true},
      {"palette with its colour map", palette, true},
      {"true colour with a colour map", withMap, false},
      {"depth FreeImage does not read", depth4, false},
      {"header cut", std::vector<uint8_t>(rgb.begin(), rgb.begin() + 20), false},
  };
  FreeImageDecoder d;
  ExpectLayouts(pellcore::RasLayoutAcceptable, d, cases);
}

// FreeImage's XPM reader quotes a colour string it cannot name in a 256-byte message (a stack
// overflow for a longer one), and takes every pixel's characters from a row string shorter
// than that.
TEST_F(FreeImageRoad, XpmLayoutIsCheckedBeforeFreeImage) {
  const auto xpm = dectest::MakeFile(dir_, "convert -size 8x6 gradient:red-blue -colors 4 a.xpm", "a.xpm");
  const std::string text(xpm.begin(), xpm.end());
  auto edited = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    const size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) t.replace(at, from.size(), to);
    return std::vector<uint8_t>(t.begin(), t.end());
  };
  const std::string firstColour = "\"  c #CCCC00003333\"";
  const size_t firstRow = text.find("\"        \"");
  ASSERT_NE(firstRow, std::string::npos);
  const std::vector<LayoutCase> cases = {
      {"whole", xpm, true},
      {"known colour padded to 200 bytes", edited(firstColour, "\"  c #CCCC00003333" + std::string(183, ' ') + "\""), true},
      {"colour string over 200 bytes", edited(firstColour, "\"  c #CCCC00003333" + std::string(184, ' ') + "\""), false},
      {"found", testsupport::ReadBytes(testsupport::SourceDir() / "fuzz/corpus/freeimage/found_xpm_unknown_colour_longer_than_the_message"), false},
      {"row a pixel short", edited("\"        \"", "\"       \""), false},
      {"rows missing", std::vector<uint8_t>(xpm.begin(), xpm.begin() + long(firstRow) + 12), false},
      {"colours missing", edited(firstColour, ""), false},
      {"values not numbers", edited("\"8 6 2 1 \"", "\"8 6 two 1\""), false},
      {"no brace", edited("{", "("), false},
  };
  FreeImageDecoder d;
  ExpectLayouts(pellcore::XpmLayoutAcceptable, d, cases);
}

// FreeImage's PNM reader sums a header number's digits in an int: a width that wraps negative
// makes a picture of its absolute size whose rows it writes at the width taken as unsigned
// (found by fuzzing: a heap overflow).
TEST_F(FreeImageRoad, PnmHeaderIsCheckedBeforeFreeImage) {
  const auto ppm = dectest::MakeFile(dir_, "convert -size 8x6 xc:red a.ppm", "a.ppm");
  const auto plain = dectest::MakeFile(dir_, "convert -size 8x6 xc:red -compress none b.pgm", "b.pgm");
  const auto bitmap = dectest::MakeFile(dir_, "convert -size 8x6 xc:red -monochrome c.pbm", "c.pbm");
  auto text = [](const std::string& t) { return std::vector<uint8_t>(t.begin(), t.end()); };
  auto withPixels = [&](const std::string& header, size_t bytes) {
    auto v = text(header);
    v.insert(v.end(), bytes, 0x80);
    return v;
  };
  const std::vector<LayoutCase> cases = {
      {"raw pixmap", ppm, true},
      {"plain greymap", plain, true},
      {"raw bitmap", bitmap, true},
      {"comment in the header", withPixels("P5\n# a comment 99999999999\n2 2\n255\n", 4), true},
      {"found", testsupport::ReadBytes(testsupport::SourceDir() / "fuzz/corpus/freeimage/found_pnm_width_past_int"), false},
      {"width past an int", withPixels("P4\n4294967304 2\n", 64), false},
      {"height past an int", withPixels("P5\n2 2147483648\n255\n", 64), false},
      {"zero width", withPixels("P5\n0 2\n255\n", 64), false},
      {"maximum value past 16 bits", withPixels("P5\n2 2\n65536\n", 64), false},
      {"header ends inside a number", text("P5\n2 2\n255"), false},
  };
  FreeImageDecoder d;
  ExpectLayouts(pellcore::PnmLayoutAcceptable, d, cases);
}

// Plugins without a header-only read (GIF, SGI, ...) allocate and clear the picture their
// header claims before the budget can be applied (a 576-byte SGI file asks for 17 GB, a
// 29-byte GIF for 4 GB: the fuzz seeds, whose runs hold the memory), so FreeImage reads those
// formats only when their size was read first.
TEST_F(FreeImageRoad, FormatsWhoseSizeIsUnknownBeforeAllocationAreRefused) {
  struct Case {
    const char* command;
    const char* file;
    bool decodes;
  };
  const Case cases[] = {
      {"convert -size 8x6 xc:red a.gif", "a.gif", false},
      {"convert -size 8x6 xc:red a.sgi", "a.sgi", false},
      {"convert -size 8x6 xc:red a.xbm", "a.xbm", false},
      {"convert -size 8x6 xc:red a.pict", "a.pict", false},
      {"convert -size 8x6 xc:red -define dds:compression=none a.dds", "a.dds", true},  // its size is read first
      {"convert -size 8x6 xc:red a.sun", "a.sun", true},  // FreeImage reads its header alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto file = dectest::MakeFile(dir_, c.command, c.file);
    FreeImageDecoder d;
    ImageData out;
    EXPECT_EQ(DecodeWith(d, file, out), c.decodes);
  }
}

// Formats FreeImage detects that it does not get: bitmaps and icons are read by the platform
// decoder, which checks them first (FreeImage's icon reader takes a negative height or any bit
// count and reads the rest of the file into the picture), and FreeImage's MNG and JNG reader
// loops for ever at the end of a file cut before its end chunk (found by fuzzing: the JNG
// signature alone).
TEST_F(FreeImageRoad, FormatsLeftToThePlatformDecoderAreRefused) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const auto found = [](const char* name) {
    return testsupport::ReadBytes(testsupport::SourceDir() / "fuzz/corpus/freeimage" / name);
  };
  const Case cases[] = {
      {"bitmap", dectest::MakeFile(dir_, "convert -size 8x6 xc:red a.bmp", "a.bmp")},
      {"icon", dectest::MakeFile(dir_, "convert -size 16x16 xc:red a.ico", "a.ico")},
      {"icon of negative height", found("found_ico_negative_height")},
      {"MNG", dectest::MakeFile(dir_, "convert -size 8x6 xc:red a.mng", "a.mng")},
      {"JNG", dectest::MakeFile(dir_, "convert -size 8x6 xc:red a.jng", "a.jng")},
      {"JNG signature alone", found("found_jng_signature_alone")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.bytes.empty());
    FreeImageDecoder d;
    ImageData out;
    EXPECT_FALSE(DecodeWith(d, c.bytes, out));
  }
}

TEST_F(FreeImageRoad, StaleAndBrokenInputsAreRefused) {
  const auto tga = dectest::MakeFile(dir_, "convert -size 8x8 xc:red t.tga", "t.tga");
  FreeImageDecoder d(pellcore::kFreeImageTga);
  dectest::StaleToken stale;
  ImageData out;
  EXPECT_FALSE(DecodeWith(d, tga, out, &stale.token));
  for (size_t cut : {size_t(1), size_t(10), size_t(18), tga.size() / 2}) {
    SCOPED_TRACE(cut);
    std::vector<uint8_t> part(tga.begin(), tga.begin() + cut);
    ImageData o;
    // A truncated TGA may decode with missing rows, but never crashes or reads past the end.
    if (DecodeWith(d, part, o)) { EXPECT_EQ(o.width, 8u); }
  }
  const auto ppm = dectest::MakeFile(dir_, "convert -size 8x8 xc:red t.ppm", "t.ppm");
  std::string big = "P6\n60000 60000\n255\n";
  std::vector<uint8_t> huge(big.begin(), big.end());
  huge.resize(huge.size() + 64);
  FreeImageDecoder detect;
  EXPECT_FALSE(DecodeWith(detect, huge, out));
  EXPECT_FALSE(DecodeWith(detect, {'X', 'Y', 'Z', 'W'}, out));
}

}  // namespace
