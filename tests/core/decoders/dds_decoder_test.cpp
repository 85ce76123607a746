// The DDS decoder over headers built from the file layout (the DX10 header, numeric FourCCs,
// cube maps) and textures written by ImageMagick, and the loader's three-decoder chain.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "core/loader/ImageLoader.h"
#include "core/color/HdrSideChannel.h"
#include "core/color/HdrTransfer.h"
#include "core/decoders/DdsDecoder.h"
#include "tests/core/decoders/DecoderTestUtil.h"

namespace {

using dectest::PixelAt;
using pellcore::DdsDecoder;
using pellcore::ImageData;

// Little-endian, and it overwrites in place: the vector must already reach at + 4 bytes.
void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(x >> (8 * i));
}

// The defaults describe a valid 4 x 4 texture of 64 payload bytes, so a test sets only the fields
// it is about.
struct DdsSpec {
  uint32_t width = 4, height = 4;
  uint32_t fourCc = 0x30315844;  // "DX10"
  uint32_t dxgi = 87;            // B8G8R8A8_UNORM
  uint32_t dimension = 3;
  uint32_t misc = 0;
  uint32_t caps2 = 0;
  uint32_t mips = 1;
  // Marks the FourCC field as in use; other values make the header describe its pixels by bit
  // count and masks.
  uint32_t flags = 0x4;
};

std::vector<uint8_t> BuildDds(const DdsSpec& s, const std::vector<uint8_t>& payload) {
  const bool dx10 = s.fourCc == 0x30315844;
  // Four bytes of magic and a 124-byte header make 128, and the DX10 extension adds five 32-bit
  // fields. The offsets below count from the start of the file, magic included. Fields not set
  // stay zero.
  std::vector<uint8_t> v(dx10 ? 148 : 128, 0);
  std::memcpy(v.data(), "DDS ", 4);
  Put32(v, 4, 124);
  Put32(v, 12, s.height);
  Put32(v, 16, s.width);
  Put32(v, 28, s.mips);
  Put32(v, 76, 32);
  Put32(v, 80, s.flags);
  Put32(v, 84, s.fourCc);
  // Without the DX10 extension, misc is not written at all, so a legacy cube map has to be
  // declared here.
  Put32(v, 112, s.caps2);
  if (dx10) {
    Put32(v, 128, s.dxgi);
    Put32(v, 132, s.dimension);
    Put32(v, 136, s.misc);
  }
  v.insert(v.end(), payload.begin(), payload.end());
  return v;
}

std::vector<uint8_t> Repeat(std::initializer_list<uint8_t> unit, size_t times) {
  std::vector<uint8_t> v;
  for (size_t i = 0; i < times; ++i) v.insert(v.end(), unit);
  return v;
}

// Copying the bytes gives the bit pattern without a numeric conversion: 0.5f gives 0x3F000000.
uint32_t FloatBits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

class DdsTest : public ::testing::Test {
 protected:
  // The gate is global state, so it is closed after each test, including one that ended early on a
  // failed ASSERT.
  void TearDown() override { pellcore::hdr::SetGate(false, 1.0f); }
  // The 64 x 64 target is larger than the textures used here, so the tests see native sizes.
  bool Decode(const std::vector<uint8_t>& file, ImageData& out, const pellcore::CancelToken* token = nullptr) {
    return d_.DecodeMemory(file.data(), file.size(), 64, 64, pellcore::ScaleMode::Thumbnail, out, token);
  }
  DdsDecoder d_;
  testsupport::TempDir dir_;
};

// Partial blocks count as whole ones: 5 pixels need two blocks each way, so 4 blocks of 8 bytes.
// Pixel (4, 4) is the first one of the fourth block, and a payload of 31 bytes is refused
// outright.
TEST_F(DdsTest, FiveByFiveBc1NeedsFourBlocks) {
  DdsSpec s;
  s.width = s.height = 5;
  s.dxgi = 71;
  // Every block red (index 0 everywhere).
  const auto blocks = Repeat({0x00, 0xF8, 0x1F, 0x00, 0, 0, 0, 0}, 4);
  ImageData out;
  ASSERT_TRUE(Decode(BuildDds(s, blocks), out));
  EXPECT_EQ(out.width, 5u);
  EXPECT_EQ(out.height, 5u);
  EXPECT_EQ(PixelAt(out, 4, 4).r, 255);
  std::vector<uint8_t> shortBlocks(blocks.begin(), blocks.end() - 1);
  ImageData none;
  EXPECT_FALSE(Decode(BuildDds(s, shortBlocks), none));
}

TEST_F(DdsTest, Dx10ResourceDimensionAndFourCcChecks) {
  // Sixteen red pixels of four bytes fill the default 4 x 4 texture, so the refusals below come
  // from the header and not from missing data.
  const auto px = Repeat({0, 0, 255, 255}, 16);
  struct Case {
    const char* name;
    DdsSpec spec;
    bool ok;
  };
  DdsSpec buffer, dim5, tex2d, dim0, dxt1, noFourCc, unknownDxgi;
  buffer.dimension = 1;
  dim5.dimension = 5;
  dim0.dimension = 0;
  dxt1.fourCc = 0x31545844;  // "DXT1": FreeImage's
  // The FourCC field still reads DX10, but the flag that makes it valid is off.
  noFourCc.flags = 0x40;
  unknownDxgi.dxgi = 100;
  const Case cases[] = {{"buffer", buffer, false},   {"dimension 5", dim5, false},      {"texture 2D", tex2d, true},
                        {"dimension 0", dim0, true}, {"DXT1", dxt1, false},             {"no FourCC", noFourCc, false},
                        {"DXGI 100", unknownDxgi, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageData out;
    EXPECT_EQ(Decode(BuildDds(c.spec, px), out), c.ok);
  }
}

TEST_F(DdsTest, R11G11B10InfinityIsTheLargestValueAndNanIsZero) {
  DdsSpec s;
  s.width = 2, s.height = 1, s.dxgi = 26;
  // Pixel 0: red exponent 31 with mantissa 0 (infinity); pixel 1: red exponent 31 with a
  // mantissa (NaN). Green and blue 0.
  std::vector<uint8_t> payload(8, 0);
  // Red is the lowest 11 bits, a 6-bit mantissa below a 5-bit exponent, so 31 << 6 sets the whole
  // exponent and nothing else.
  Put32(payload, 0, 31u << 6);
  Put32(payload, 4, 31u << 6 | 1);
  ImageData out;
  ASSERT_TRUE(Decode(BuildDds(s, payload), out));
  // 65024, the largest finite value: the tone curve scales a maximum above 4.93 by 1/max,
  // so red becomes 1.0, code 255.
  EXPECT_EQ(PixelAt(out, 0, 0).r, 255);
  EXPECT_EQ(PixelAt(out, 1, 0).r, 0);
  // The format has no alpha, so even the NaN pixel is opaque.
  EXPECT_EQ(PixelAt(out, 1, 0).a, 255);
}

TEST_F(DdsTest, FullCubeIsACrossAndAPartialCubeItsFirstFace) {
  DdsSpec s;
  s.width = s.height = 2;
  s.misc = 0x4;
  const uint8_t colours[6][4] = {{0, 0, 255, 255}, {0, 255, 0, 255},   {255, 0, 0, 255},
                                 {0, 255, 255, 255}, {255, 0, 255, 255}, {255, 255, 0, 255}};
  std::vector<uint8_t> faces;
  // Each face is four pixels of one colour in B, G, R, A order, 16 bytes, stored in the order +X,
  // -X, +Y, -Y, +Z, -Z.
  for (const auto& c : colours)
    for (int i = 0; i < 4; ++i) faces.insert(faces.end(), c, c + 4);
  ImageData cross;
  ASSERT_TRUE(Decode(BuildDds(s, faces), cross));
  // The cross is four cells wide and three high, and a cell is one 2 x 2 face.
  ASSERT_EQ(cross.width, 8u);
  ASSERT_EQ(cross.height, 6u);
  // +X at (2, 1), -X (0, 1), +Y (1, 0), -Y (1, 2), +Z (1, 1), -Z (3, 1); cells of 2 x 2.
  const int cells[6][2] = {{2, 1}, {0, 1}, {1, 0}, {1, 2}, {1, 1}, {3, 1}};
  for (int f = 0; f < 6; ++f) {
    SCOPED_TRACE(f);
    // Reads the lower right pixel of each cell: +X in cell (2, 1) is pixel (5, 3).
    const auto p = PixelAt(cross, uint32_t(cells[f][0] * 2 + 1), uint32_t(cells[f][1] * 2 + 1));
    EXPECT_EQ(p.b, colours[f][0]);
    EXPECT_EQ(p.g, colours[f][1]);
    EXPECT_EQ(p.r, colours[f][2]);
  }
  // The six of the twelve cells that hold no face are transparent.
  for (auto cell : {std::pair{0, 0}, {2, 0}, {3, 0}, {0, 2}, {2, 2}, {3, 2}})
    EXPECT_EQ(PixelAt(cross, uint32_t(cell.first * 2), uint32_t(cell.second * 2)).a, 0);
  // The same through the legacy header's caps2 bits.
  DdsSpec legacy = s;
  legacy.fourCc = 113;  // half RGBA
  legacy.caps2 = 0xFE00;
  // Half floats take 8 bytes a pixel, so six faces of four pixels need 192 bytes.
  std::vector<uint8_t> halfFaces(6 * 4 * 8, 0);
  ImageData legacyCross;
  ASSERT_TRUE(Decode(BuildDds(legacy, halfFaces), legacyCross));
  EXPECT_EQ(legacyCross.width, 8u);
  // Five faces' data: the first face alone.
  faces.resize(faces.size() - 16);
  ImageData first;
  // 80 of the 96 bytes remain. The header still declares a full cube, but the result is the red +X
  // face at its own size, not a cross with a gap.
  ASSERT_TRUE(Decode(BuildDds(s, faces), first));
  EXPECT_EQ(first.width, 2u);
  EXPECT_EQ(PixelAt(first, 0, 0).r, 255);
}

TEST_F(DdsTest, CubeMipCountsZeroAndTooMany) {
  DdsSpec s;
  s.width = s.height = 2;
  s.misc = 0x4;
  // 24 pixels are exactly one 2 x 2 level for six faces, with nothing left for further levels.
  const auto oneLevel = Repeat({1, 2, 3, 255}, 24);
  for (uint32_t mips : {0u, 24u, 25u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(mips);
    s.mips = mips;
    ImageData out;
    // Zero counts as one level; 24 and more need a longer chain than the data holds, so the
    // first face is shown.
    ASSERT_TRUE(Decode(BuildDds(s, oneLevel), out));
    // Width 8 means the cross and width 2 the single face. The largest count also checks that the
    // size calculation neither wraps round to something that fits nor runs on.
    EXPECT_EQ(out.width, mips == 0 ? 8u : 2u);
  }
}

TEST_F(DdsTest, SignedFormatsMapMinusOneZeroOne) {
  DdsSpec s;
  s.width = 4, s.height = 1, s.dxgi = 31;  // R8G8B8A8_SNORM
  // R = -1, 0, +1, -128 (counts as -1); G, B 0; A +1.
  const std::vector<uint8_t> payload = {0x81, 0, 0, 0x7F, 0, 0, 0, 0x7F, 0x7F, 0, 0, 0x7F, 0x80, 0, 0, 0x7F};
  ImageData out;
  ASSERT_TRUE(Decode(BuildDds(s, payload), out));
  EXPECT_EQ(PixelAt(out, 0, 0).r, 0);
  // Zero lies in the middle of the range: (0 + 1) / 2 * 255 is 127.5, which rounds up to 128.
  EXPECT_EQ(PixelAt(out, 1, 0).r, 128);
  EXPECT_EQ(PixelAt(out, 2, 0).r, 255);
  EXPECT_EQ(PixelAt(out, 3, 0).r, 0);
  EXPECT_EQ(PixelAt(out, 1, 0).g, 128);
}

TEST_F(DdsTest, PackedFormatsTable) {
  struct Case {
    const char* name;
    uint32_t dxgi;
    std::vector<uint8_t> pixel;
    int b, g, r, a;
  };
  // Pixels are little-endian and the expected values are in B, G, R, A order. B4G4R4A4 reads
  // 0xF321, whose nibbles from the lowest are 1, 2, 3 and 15, each times 17. Alpha comes out as
  // 255 in all the rows, so premultiplying leaves the colours as they are.
  const Case cases[] = {
      {"A8 as grey", 65, {200}, 200, 200, 200, 255},
      {"R8", 61, {77}, 77, 77, 77, 255},
      {"R8G8", 49, {10, 20}, 0, 20, 10, 255},
      {"B5G6R5", 85, {0x1F, 0xF8}, 255, 0, 255, 255},
      {"B4G4R4A4", 115, {0x21, 0xF3}, 17, 34, 51, 255},
      {"R10G10B10A2", 24, {0xFF, 0x03, 0, 0xC0}, 0, 0, 255, 255},
      {"R16G16B16A16", 11, {0, 0x80, 0, 0x40, 0, 0x20, 0xFF, 0xFF}, 0x20, 0x40, 0x80, 255},
      {"R8G8B8A8", 28, {1, 2, 3, 255}, 3, 2, 1, 255},
      {"B8G8R8X8", 88, {1, 2, 3, 0}, 1, 2, 3, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DdsSpec s;
    s.width = s.height = 1;
    s.dxgi = c.dxgi;
    ImageData out;
    ASSERT_TRUE(Decode(BuildDds(s, c.pixel), out));
    const auto p = PixelAt(out, 0, 0);
    EXPECT_EQ(p.b, c.b);
    EXPECT_EQ(p.g, c.g);
    EXPECT_EQ(p.r, c.r);
    EXPECT_EQ(p.a, c.a);
  }
}

TEST_F(DdsTest, HalfAlphaFloatsArePremultipliedWithAndWithoutTheGate) {
  DdsSpec s;
  s.width = s.height = 2;
  s.dxgi = 2;  // R32G32B32A32_FLOAT
  std::vector<uint8_t> payload;
  for (int i = 0; i < 4; ++i)
    for (float v : {4.0f, 4.0f, 4.0f, 0.5f}) {
      const uint32_t b = FloatBits(v);
      for (int k = 0; k < 4; ++k) payload.push_back(uint8_t(b >> (8 * k)));
    }
  const auto file = BuildDds(s, payload);
  ImageData closed;
  ASSERT_TRUE(Decode(file, closed));
  EXPECT_EQ(closed.hdrSide, nullptr);
  EXPECT_EQ(PixelAt(closed, 0, 0).a, 128);
  // Premultiplied colour cannot exceed its alpha, so a red above 128 would mean that the
  // multiplication was left out.
  EXPECT_LE(PixelAt(closed, 0, 0).r, 128);
  // The same file is decoded again with the gate open, and only then does the side buffer exist.
  pellcore::hdr::SetGate(true, 8.0f);
  ImageData open;
  ASSERT_TRUE(Decode(file, open));
  ASSERT_NE(open.hdrSide, nullptr);
  // Alpha 0.5, colour premultiplied to 2.0 (half 0x4000) before the roll-off keeps it.
  const uint16_t* side = reinterpret_cast<const uint16_t*>(open.hdrSide.get());
  // The side buffer holds half floats in R, G, B, A order, so index 3 is the alpha of the first
  // pixel.
  EXPECT_EQ(side[3], 0x3800);  // alpha 0.5
  // 4.0 times 0.5 is 2.0; colour that was not premultiplied could stay near 4.0 and fail here.
  EXPECT_LE(pellcore::hdr::HalfToFloatTable()[side[0]], 2.01f);
}

TEST_F(DdsTest, DxtTexturesGoThroughTheLoaderChain) {
  // ImageMagick writes DXT1/DXT5 FourCCs and plain bit-mask textures: FreeImage's.
  for (const char* compression : {"dxt1", "dxt5", "none"}) {
    SCOPED_TRACE(compression);
    const std::string name = std::string("t_") + compression + ".dds";
    const auto file = dectest::MakeFile(
        dir_, std::string("convert -size 8x8 xc:red -define dds:mipmaps=0 -define dds:compression=") + compression + " " + name,
        name);
    ImageData own;
    // DdsDecoder has to refuse the file itself, otherwise the loader would not get as far as
    // FreeImage.
    EXPECT_FALSE(Decode(file, own));
    ImageData out;
    pellcore::DecodeStats stats;
    ASSERT_TRUE(pellcore::LoadImageFromMemory(file.data(), file.size(), 0, 0, pellcore::ScaleMode::FullQuality, out,
                                              &stats, nullptr, L"dds"));
    EXPECT_STREQ(stats.decoder, "freeimage");
    EXPECT_GT(PixelAt(out, 3, 3).r, 240);
  }
}

TEST_F(DdsTest, LegacyMaskedLayouts) {
  struct Case {
    const char* name;
    uint32_t flags, bits, r, g, b, a;
    std::vector<uint8_t> pixel;
    int expectB, expectG, expectR, expectA;
  };
  // A missing alpha mask gives 255, even where the unused byte is 0 as in X8R8G8B8. A texture with
  // alpha alone is shown as opaque grey. In A4L4 each nibble widens to eight bits, so 15 becomes
  // 255.
  const Case cases[] = {
      {"R5G6B5", 0x40, 16, 0xF800, 0x07E0, 0x001F, 0, {0x1F, 0x00}, 255, 0, 0, 255},
      {"A8 only", 0x2, 8, 0, 0, 0, 0xFF, {90}, 90, 90, 90, 255},
      {"L8", 0x20000, 8, 0xFF, 0, 0, 0, {60}, 60, 60, 60, 255},
      {"A4L4", 0x20001, 8, 0x0F, 0, 0, 0xF0, {0xFF}, 255, 255, 255, 255},
      {"X8R8G8B8", 0x40, 32, 0xFF0000, 0xFF00, 0xFF, 0, {3, 2, 1, 0}, 3, 2, 1, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DdsSpec s;
    s.width = s.height = 1;
    s.fourCc = 0;
    s.flags = c.flags;
    auto file = BuildDds(s, c.pixel);
    // The bit count and the four masks follow the FourCC at byte 84. BuildDds leaves them zero, so
    // they are patched in afterwards.
    Put32(file, 88, c.bits);
    Put32(file, 92, c.r);
    Put32(file, 96, c.g);
    Put32(file, 100, c.b);
    Put32(file, 104, c.a);
    ImageData out;
    // Called directly, because the test is about this method and not about which decoder the chain
    // picks.
    ASSERT_TRUE(d_.DecodeLegacyMasked(file.data(), file.size(), out, nullptr));
    const auto p = PixelAt(out, 0, 0);
    EXPECT_EQ(p.b, c.expectB);
    EXPECT_EQ(p.g, c.expectG);
    EXPECT_EQ(p.r, c.expectR);
    EXPECT_EQ(p.a, c.expectA);
    file.pop_back();  // one byte short of the pixel
    ImageData none;
    EXPECT_FALSE(d_.DecodeLegacyMasked(file.data(), file.size(), none, nullptr));
  }
}

TEST_F(DdsTest, TruncatedTexturesOfEveryClassAreRefused) {
  DdsSpec bc7, bc6, packed, floats, bc4;
  bc7.dxgi = 98;
  bc6.dxgi = 95;
  packed.dxgi = 67;
  floats.fourCc = 116;
  bc4.fourCc = 0x55344342;  // "BC4U"
  for (const auto& s : {bc7, bc6, packed, floats, bc4}) {
    const auto full = BuildDds(s, std::vector<uint8_t>(256, 0x5A));
    ImageData ok;
    // The whole file has to decode first, so that the refusals below can only come from the cut.
    EXPECT_TRUE(Decode(full, ok));
    const size_t header = full.size() - 256;
    // The cuts leave nothing, the magic alone, one byte less than the basic header, one byte less
    // than this file's own header, and seven bytes of pixels, one short of the single 8-byte block
    // that a 4 x 4 BC4 texture needs.
    for (size_t cut : {size_t(0), size_t(4), size_t(127), header - 1, header + 7}) {
      SCOPED_TRACE(cut);
      std::vector<uint8_t> part(full.begin(), full.begin() + std::min(cut, full.size()));
      ImageData out;
      EXPECT_FALSE(Decode(part, out));
    }
  }
  dectest::StaleToken stale;
  ImageData out;
  EXPECT_FALSE(Decode(BuildDds(bc7, std::vector<uint8_t>(256, 0)), out, &stale.token));
}

}  // namespace
