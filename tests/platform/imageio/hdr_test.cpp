// HDR sources: gain-map JPEGs rebuilt into linear floats, PQ and HLG PNGs, float TIFFs.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstring>

#include "tests/platform/imageio/ImageioTestUtil.h"

using namespace imageiotest;
using testsupport::Quote;

namespace {

using Bytes = std::vector<uint8_t>;

void Be16(Bytes& b, size_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void Be32(Bytes& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
Bytes Segment(uint8_t marker, const std::string& payload) {
  Bytes b = {0xFF, marker};
  Be16(b, payload.size() + 2);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
std::string Xmp(const std::string& description) {
  return std::string("http://ns.adobe.com/xap/1.0/\0", 29) +
         "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
         "<rdf:Description xmlns:hdrgm=\"http://ns.adobe.com/hdr-gain-map/1.0/\" " +
         description + "/></rdf:RDF></x:xmpmeta>";
}

const std::string kIsoUrn("urn:iso:std:iso:ts:21496:-1\0", 28);

// A gain-map file: the primary announces the map (XMP or the ISO URN) and carries an MPF
// index pointing at the gain-map JPEG appended after it, which holds the map's metadata.
Bytes GainMapJpeg(const Bytes& base, const Bytes& map, const Bytes& primaryMeta, const Bytes& mapMeta) {
  Bytes mapFile = {0xFF, 0xD8};
  mapFile.insert(mapFile.end(), mapMeta.begin(), mapMeta.end());
  mapFile.insert(mapFile.end(), map.begin() + 2, map.end());

  const Bytes& px = primaryMeta;
  // MPF: "MPF\0", big-endian TIFF header, IFD with the MP entry table (two entries).
  auto mpf = [&](uint32_t secondOffset, uint32_t primarySize) {
    Bytes t = {'M', 'M', 0, 42, 0, 0, 0, 8};
    Be16(t, 1);                 // one IFD entry
    Be16(t, 0xB002);
    Be16(t, 7);                 // UNDEFINED
    Be32(t, 32);                // two 16-byte MP entries
    Be32(t, 8 + 2 + 12 + 4);    // their offset
    Be32(t, 0);                 // no next IFD
    Be32(t, 0x030000);          // primary: attributes, size, offset 0, dependencies
    Be32(t, primarySize);
    Be32(t, 0);
    Be32(t, 0);
    Be32(t, 0);                 // gain map
    Be32(t, uint32_t(mapFile.size()));
    Be32(t, secondOffset);
    Be32(t, 0);
    std::string payload = std::string("MPF\0", 4) + std::string(t.begin(), t.end());
    return Segment(0xE2, payload);
  };
  const size_t mpfLen = mpf(0, 0).size();
  const size_t primarySize = 2 + px.size() + mpfLen + (base.size() - 2);
  const size_t tiffStart = 2 + px.size() + 4 + 4;  // after marker, length and "MPF\0"
  const Bytes m = mpf(uint32_t(primarySize - tiffStart), uint32_t(primarySize));
  Bytes out = {0xFF, 0xD8};
  out.insert(out.end(), px.begin(), px.end());
  out.insert(out.end(), m.begin(), m.end());
  out.insert(out.end(), base.begin() + 2, base.end());
  out.insert(out.end(), mapFile.begin(), mapFile.end());
  return out;
}

// ISO 21496-1 metadata (big-endian): versions, flags (common denominator, one channel),
// denominator, base and alternate headroom, then gain-map min, max, gamma, base and
// alternate offsets as numerators.
std::string IsoMetadata() {
  Bytes b = {0, 0, 0, 0, 0x08};
  for (uint32_t v : {1u, 0u, 2u, 0u, 2u, 1u, 0u, 0u}) Be32(b, v);
  return kIsoUrn + std::string(b.begin(), b.end());
}

struct CarrierCase {
  const char* name;
  Bytes primary, map;
};
const CarrierCase kCarriers[] = {
    {"ultrahdr_xmp", Segment(0xE1, Xmp("hdrgm:Version=\"1.0\"")),
     Segment(0xE1, Xmp("hdrgm:Version=\"1.0\" hdrgm:GainMapMin=\"0\" hdrgm:GainMapMax=\"2\" hdrgm:Gamma=\"1\" "
                       "hdrgm:OffsetSDR=\"0\" hdrgm:OffsetHDR=\"0\" hdrgm:HDRCapacityMin=\"0\" "
                       "hdrgm:HDRCapacityMax=\"2\""))},
    {"iso_21496_binary", Segment(0xE2, kIsoUrn + std::string(4, '\0')), Segment(0xE2, IsoMetadata())},
};

class GainMap : public ::testing::TestWithParam<CarrierCase> {};

TEST_P(GainMap, JpegRebuildsLinearHdr) {
  testsupport::TempDir dir;
  // Base: mid grey; gain map: full gain on the left half, none on the right.
  MustRun("cd " + Quote(dir.path().string()) +
          " && /usr/bin/convert -size 64x32 xc:'rgb(128,128,128)' -quality 98 base.jpg"
          " && /usr/bin/convert -size 32x16 xc:black \\( -size 16x16 xc:white \\) -geometry +0+0 -composite"
          " -colorspace Gray -quality 98 map.jpg");
  const Bytes file = GainMapJpeg(testsupport::ReadBytes(dir / "base.jpg"), testsupport::ReadBytes(dir / "map.jpg"),
                                 GetParam().primary, GetParam().map);
  auto src = OpenBytes(file);
  ASSERT_TRUE(src);
  EXPECT_EQ(src->Type(), plat::kTypeJPEG);
  EXPECT_EQ(src->Count(), 1u);
  auto props = src->CopyPropertiesAtIndex(0);
  ASSERT_TRUE(props);
  EXPECT_NEAR(props->headroom.value_or(0), 4.0, 1e-6);

  // The default request is the SDR base.
  auto sdr = src->CreateImageAtIndex(0);
  ASSERT_TRUE(sdr);
  EXPECT_EQ(sdr->pixelFormat(), plat::PixelFormat::kBGRA8Premultiplied);
  EXPECT_TRUE(Near(At(*sdr, 4, 4), {128, 128, 128, 255}, 3));

  plat::ImageOptions o;
  o.decodeRequest = plat::DecodeRequest::kToHDR;
  auto hdr = src->CreateImageAtIndex(0, o);
  ASSERT_TRUE(hdr);
  ASSERT_EQ(hdr->pixelFormat(), plat::PixelFormat::kRGBAFloatPremultiplied);
  EXPECT_TRUE(hdr->colorSpace().UsesExtendedRange());
  EXPECT_FLOAT_EQ(hdr->contentHeadroom(), 4.0f);
  ASSERT_EQ(hdr->width(), 64u);
  auto px = [&](size_t x, size_t y) { return reinterpret_cast<const float*>(hdr->row(y)) + x * 4; };
  const float grey = 0.2158f;  // linear value of sRGB 128
  EXPECT_NEAR(px(8, 16)[0], grey * 4, 0.06);   // boosted by 2^2
  EXPECT_NEAR(px(56, 16)[1], grey, 0.02);      // no gain
  EXPECT_FLOAT_EQ(px(8, 16)[3], 1.0f);
}

INSTANTIATE_TEST_SUITE_P(Carriers, GainMap, ::testing::ValuesIn(kCarriers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HdrTest, JpegWithoutGainMapHasNoHdrRendition) {
  testsupport::TempDir dir;
  auto path = Convert(dir, "-size 8x8 xc:gray", "p.jpg");
  auto src = OpenFile(path);
  ASSERT_TRUE(src);
  EXPECT_FALSE(src->CopyPropertiesAtIndex(0)->headroom);
  plat::ImageOptions o;
  o.decodeRequest = plat::DecodeRequest::kToHDR;
  auto img = src->CreateImageAtIndex(0, o);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->pixelFormat(), plat::PixelFormat::kBGRA8Premultiplied);
}

// A 16-bit PNG with a cICP chunk (BT.2020 primaries, PQ or HLG transfer) inserted after IHDR.
Bytes WithCicp(const Bytes& png, uint8_t transfer) {
  Bytes chunk;
  Be32(chunk, 4);
  const size_t at = chunk.size();
  chunk.insert(chunk.end(), {'c', 'I', 'C', 'P', 9, transfer, 0, 1});
  Be32(chunk, uint32_t(crc32(0, chunk.data() + at, 8)));
  Bytes out(png.begin(), png.begin() + 33);
  out.insert(out.end(), chunk.begin(), chunk.end());
  out.insert(out.end(), png.begin() + 33, png.end());
  return out;
}

struct TransferCase {
  const char* name;
  uint8_t transfer;
  const char* profileWord;
  uint16_t signal;   // the grey level stored
  float linear;      // expected linear value (1.0 = 203 nits), each channel
};
const TransferCase kTransfers[] = {
    // PQ 0.58 is about 203 nits: SDR white.
    {"pq_sdr_white", 16, " PQ", uint16_t(0.5806 * 65535), 1.0f},
    {"pq_1000_nits", 16, " PQ", uint16_t(0.7518 * 65535), 1000.0f / 203.0f},
    {"hlg_peak", 18, "HLG", 65535, 1000.0f / 203.0f},
};

class Transfers : public ::testing::TestWithParam<TransferCase> {};

TEST_P(Transfers, DecodeToLinearFloats) {
  const TransferCase& c = GetParam();
  testsupport::TempDir dir;
  const double level = c.signal / 65535.0 * 100.0;
  auto path = Convert(dir, "-size 4x4 xc:'gray(" + std::to_string(level) + "%)' -depth 16 -define png:color-type=2",
                      "g.png");
  const Bytes file = WithCicp(testsupport::ReadBytes(path), c.transfer);
  auto src = OpenBytes(file);
  ASSERT_TRUE(src);
  auto props = src->CopyPropertiesAtIndex(0);
  ASSERT_TRUE(props);
  EXPECT_NE(props->profileName.value_or("").find(c.profileWord), std::string::npos);
  EXPECT_GT(props->headroom.value_or(0), 1.02);
  plat::ImageOptions o;
  o.decodeRequest = plat::DecodeRequest::kToHDR;
  auto hdr = src->CreateImageAtIndex(0, o);
  ASSERT_TRUE(hdr);
  ASSERT_EQ(hdr->pixelFormat(), plat::PixelFormat::kRGBAFloatPremultiplied);
  const float* p = reinterpret_cast<const float*>(hdr->row(1)) + 4;
  // Grey stays grey through the primaries conversion.
  for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(p[ch], c.linear, c.linear * 0.03) << ch;
  // The SDR rendition clips at SDR white.
  auto sdr = src->CreateImageAtIndex(0);
  ASSERT_TRUE(sdr);
  EXPECT_TRUE(Near(At(*sdr, 1, 1), {255, 255, 255, 255}, 3)) << Show(At(*sdr, 1, 1));
}

INSTANTIATE_TEST_SUITE_P(Png, Transfers, ::testing::ValuesIn(kTransfers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HdrTest, ThumbnailHonoursTheHdrRequest) {
  testsupport::TempDir dir;
  // 1000 nits on the left half, SDR white on the right, 16 x 8.
  auto path = Convert(dir, "-size 8x8 xc:'gray(75.18%)' -size 8x8 xc:'gray(58.06%)' +append -depth 16 "
                      "-define png:color-type=2", "g.png");
  const Bytes file = WithCicp(testsupport::ReadBytes(path), 16);
  auto src = OpenBytes(file);
  ASSERT_TRUE(src);
  plat::ThumbnailOptions o;
  o.createFromImageAlways = true;
  o.maxPixelSize = 4;
  o.shouldCacheImmediately = true;
  auto sdr = src->CreateThumbnailAtIndex(0, o);
  ASSERT_TRUE(sdr);
  EXPECT_EQ(sdr->pixelFormat(), plat::PixelFormat::kBGRA8Premultiplied);
  o.decodeRequest = plat::DecodeRequest::kToHDR;
  auto hdr = src->CreateThumbnailAtIndex(0, o);
  ASSERT_TRUE(hdr);
  ASSERT_EQ(hdr->pixelFormat(), plat::PixelFormat::kRGBAFloatPremultiplied);
  EXPECT_EQ(hdr->width(), 4u);
  EXPECT_EQ(hdr->height(), 2u);
  const float* left = reinterpret_cast<const float*>(hdr->row(1));
  const float* right = left + 3 * 4;
  EXPECT_NEAR(left[1], 1000.0f / 203.0f, 0.15f);
  EXPECT_NEAR(right[1], 1.0f, 0.03f);
  EXPECT_FLOAT_EQ(left[3], 1.0f);
  // A JPEG has no HDR rendition: the request falls to the SDR thumbnail.
  auto jpeg = OpenFile(Convert(dir, "-size 16x8 xc:gray", "g.jpg"));
  ASSERT_TRUE(jpeg);
  auto plain = jpeg->CreateThumbnailAtIndex(0, o);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->pixelFormat(), plat::PixelFormat::kBGRA8Premultiplied);
  EXPECT_EQ(plain->width(), 4u);
}

TEST(HdrTest, FloatTiffIsHdr) {
  testsupport::TempDir dir;
  // Samples of 3.0 (above SDR white), grey, written by libtiff's raw2tiff.
  Bytes raw;
  for (int i = 0; i < 16; ++i) {
    float v = 3.0f;
    uint8_t b[4];
    std::memcpy(b, &v, 4);
    raw.insert(raw.end(), b, b + 4);
  }
  testsupport::WriteBytes(dir / "f.raw", raw);
  MustRun("cd " + Quote(dir.path().string()) + " && raw2tiff -w 4 -l 4 -d float -b 1 -p minisblack f.raw h.tif");
  auto src = OpenFile(dir / "h.tif");
  ASSERT_TRUE(src);
  auto props = src->CopyPropertiesAtIndex(0);
  ASSERT_TRUE(props);
  EXPECT_TRUE(props->isFloat.value_or(false));
  plat::ImageOptions o;
  o.decodeRequest = plat::DecodeRequest::kToHDR;
  auto hdr = src->CreateImageAtIndex(0, o);
  ASSERT_TRUE(hdr);
  ASSERT_EQ(hdr->pixelFormat(), plat::PixelFormat::kRGBAFloatPremultiplied);
  const float* p = reinterpret_cast<const float*>(hdr->row(2)) + 8;
  EXPECT_FLOAT_EQ(p[0], 3.0f);
  EXPECT_FLOAT_EQ(p[2], 3.0f);
  auto sdr = src->CreateImageAtIndex(0);
  ASSERT_TRUE(sdr);
  EXPECT_TRUE(Near(At(*sdr, 2, 2), {255, 255, 255, 255}, 0));
}

}  // namespace

namespace {

// Float pages the way ImageMagick writes them: 32-bit and half floats, in strips and tiles.
struct FloatTiffCase {
  const char* name;
  const char* args;
};
const FloatTiffCase kFloatTiffs[] = {
    {"float32_strips_zip", "-define quantum:format=floating-point -depth 32 -compress Zip"},
    {"float16_strips_zip", "-define quantum:format=floating-point -depth 16 -compress Zip"},
    {"float32_tiles_lzw", "-define quantum:format=floating-point -depth 32 -define tiff:tile-geometry=16x16 -compress LZW"},
    {"float16_tiles_lzw", "-define quantum:format=floating-point -depth 16 -define tiff:tile-geometry=16x16 -compress LZW"},
};

class FloatTiff : public ::testing::TestWithParam<FloatTiffCase> {};

TEST_P(FloatTiff, DecodesTheCard) {
  testsupport::TempDir dir;
  auto path = Convert(dir, CardArgs() + " -resize 40x40 -type TrueColor " + GetParam().args, "f.tif");
  auto src = OpenFile(path);
  ASSERT_TRUE(src);
  auto props = src->CopyPropertiesAtIndex(0);
  ASSERT_TRUE(props);
  EXPECT_TRUE(props->isFloat.value_or(false));
  auto img = src->CreateImageAtIndex(0);
  ASSERT_TRUE(img);
  EXPECT_TRUE(Near(At(*img, 5, 5), {0, 0, 255, 255}, 2)) << Show(At(*img, 5, 5));
  EXPECT_TRUE(Near(At(*img, 34, 5), {255, 0, 0, 255}, 2)) << Show(At(*img, 34, 5));
  EXPECT_TRUE(Near(At(*img, 20, 34), {0, 255, 0, 255}, 2)) << Show(At(*img, 20, 34));
  plat::ImageOptions o;
  o.decodeRequest = plat::DecodeRequest::kToHDR;
  auto hdr = src->CreateImageAtIndex(0, o);
  ASSERT_TRUE(hdr);
  EXPECT_EQ(hdr->pixelFormat(), plat::PixelFormat::kRGBAFloatPremultiplied);
}

INSTANTIATE_TEST_SUITE_P(Layouts, FloatTiff, ::testing::ValuesIn(kFloatTiffs),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
