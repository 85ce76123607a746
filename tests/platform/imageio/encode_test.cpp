// TIFF and PNG encoding: round trips through the codec and what libtiff's own tool reads.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/imageio/ImageDestination.h"
#include "tests/platform/imageio/ImageioTestUtil.h"

using namespace imageiotest;
using testsupport::Quote;

namespace {

// Builds a 5 x 3 BGRA image whose colours step with the pixel index, so a swapped channel or
// shifted row shows up in a comparison. The steps stay within a byte: the last pixel, i = 14, gets
// blue 140, green 115 and red 238.
plat::ImageRef Card(bool translucent) {
  plat::Image::Desc d;
  d.width = 5;
  d.height = 3;
  d.bytesPerRow = 5 * 4;
  auto px = std::make_unique<uint8_t[]>(5 * 3 * 4);
  for (size_t i = 0; i < 15; ++i) {
    uint8_t* p = px.get() + i * 4;
    p[0] = uint8_t(i * 10);       // blue
    p[1] = uint8_t(255 - i * 10); // green
    p[2] = uint8_t(i * 17);       // red
    p[3] = 255;
  }
  // Index 7 is column 2 of row 1 (1 * 5 + 2). Its red equals its alpha because a premultiplied
  // channel cannot exceed alpha: 128 of 128 is full red at half opacity.
  if (translucent) {
    // Premultiplied half-transparent red.
    uint8_t* p = px.get() + 7 * 4;
    p[0] = 0;
    p[1] = 0;
    p[2] = 128;
    p[3] = 128;
  }
  return plat::Image::CreateOwned(d, std::move(px), 5 * 3 * 4);
}

struct EncodeCase {
  const char* name;
  const char* type;
  bool translucent;
};
const EncodeCase kEncodes[] = {
    {"tiff_opaque", plat::kTypeTIFF, false},
    {"tiff_alpha", plat::kTypeTIFF, true},
    {"png_opaque", plat::kTypePNG, false},
    {"png_alpha", plat::kTypePNG, true},
};

class RoundTrip : public ::testing::TestWithParam<EncodeCase> {};

// Encodes the card into memory, decodes those bytes with the codec and compares each pixel with
// the source image, allowing one level of difference per channel.
TEST_P(RoundTrip, PixelsComeBack) {
  const EncodeCase& c = GetParam();
  auto img = Card(c.translucent);
  std::vector<uint8_t> out;
  auto dest = plat::ImageDestination::CreateWithData(&out, c.type, 1);
  ASSERT_TRUE(dest);
  plat::DestinationProperties props;
  // 1 is TIFF's compression code for uncompressed data. The PNG cases pass the same properties and
  // must accept them.
  props.tiffCompression = 1;
  ASSERT_TRUE(dest->AddImage(img, props));
  ASSERT_TRUE(dest->Finalize());
  auto src = OpenBytes(out);
  ASSERT_TRUE(src);
  EXPECT_EQ(src->Type(), c.type);
  auto back = src->CreateImageAtIndex(0);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->width(), 5u);
  ASSERT_EQ(back->height(), 3u);
  for (size_t y = 0; y < 3; ++y)
    for (size_t x = 0; x < 5; ++x)
      EXPECT_TRUE(Near(At(*back, x, y), At(*img, x, y), 1)) << x << "," << y << " " << Show(At(*back, x, y));
  auto p = src->CopyPropertiesAtIndex(0);
  ASSERT_TRUE(p);
  // The test sets no resolution, so 72 dpi has to come from the encoder. PNG stores whole pixels
  // per metre: 2835 reads back as about 72.009, just inside the tolerance.
  EXPECT_NEAR(p->dpiWidth.value_or(0), 72, 0.01);
  EXPECT_NEAR(p->dpiHeight.value_or(0), 72, 0.01);
}

INSTANTIATE_TEST_SUITE_P(Formats, RoundTrip, ::testing::ValuesIn(kEncodes),
                         [](const auto& info) { return std::string(info.param.name); });

// A picture of many row bands and deflate blocks: ImageMagick, a decoder of its own, reads the
// same pixels back (chunk CRCs and the zlib stream checked), opaque as RGB, translucent as RGBA.
TEST(EncodeTest, LargePngIsReadBackByAnotherDecoder) {
  const size_t w = 1000, h = 300;
  for (const bool translucent : {false, true}) {
    SCOPED_TRACE(translucent);
    plat::Image::Desc d;
    d.width = w;
    d.height = h;
    d.bytesPerRow = w * 4;
    auto px = std::make_unique<uint8_t[]>(w * h * 4);
    std::vector<uint8_t> want(w * h * 4);  // straight R, G, B, A
    // The seed restarts on each pass, so the noise is the same on every run. The multiplication
    // wraps at 32 bits, and samples are taken from the upper bits because the low bits of such a
    // generator repeat quickly.
    uint32_t seed = 7;
    for (size_t i = 0; i < w * h; ++i) {
      seed = seed * 1103515245u + 12345u;
      uint8_t* p = px.get() + i * 4;
      uint8_t* q = want.data() + i * 4;
      if (translucent) {
        // Channels of 0 or 255 under varying alpha: premultiplied both ways without rounding.
        const uint8_t a = uint8_t(1 + (i % w) % 255);
        // c runs over R, G, B while the source is stored B, G, R, hence 2 - c. Alpha runs from 1
        // to 255 and is never 0, which would erase the colour. A lit channel premultiplies to
        // exactly a and divides back to 255.
        for (int c = 0; c < 3; ++c) {
          const bool on = (seed >> (20 + c)) & 1;
          p[2 - c] = on ? a : 0;
          q[c] = on ? 255 : 0;
        }
        p[3] = q[3] = a;
      } else {
        // Smooth rows with noise in the low bits.
        p[0] = q[2] = uint8_t((i % w) / 4 + (seed >> 28));
        // The last row gives 299 * 255 / 300 = 254. The blue sum above can reach 249 + 15 = 264
        // and wrap to 8, which does no harm since both buffers take the same value.
        p[1] = q[1] = uint8_t((i / w) * 255 / h);
        p[2] = q[0] = uint8_t(seed >> 24);
        p[3] = q[3] = 255;
      }
    }
    auto img = plat::Image::CreateOwned(d, std::move(px), w * h * 4);
    testsupport::TempDir dir;
    const auto path = (dir / "big.png").string();
    auto dest = plat::ImageDestination::CreateWithPath(path, plat::kTypePNG, 1);
    ASSERT_TRUE(dest);
    ASSERT_TRUE(dest->AddImage(img));
    ASSERT_TRUE(dest->Finalize());
    EXPECT_NE(MustRun("identify -verbose " + Quote(path)).find(translucent ? "Type: TrueColorAlpha" : "Type: TrueColor"),
              std::string::npos);
    // Raw RGBA output has four bytes per pixel even for the opaque file, with alpha 255, so its
    // size and layout match want.
    MustRun("/usr/bin/convert " + Quote(path) + " -depth 8 rgba:" + Quote((dir / "back.rgba").string()));
    const auto back = testsupport::ReadBytes(dir / "back.rgba");
    ASSERT_EQ(back.size(), want.size());
    // Finding the first mismatch gives one failure message instead of up to 1.2 million. The size
    // check above keeps the index within back.
    size_t first = 0;
    while (first < want.size() && back[first] == want[first]) ++first;
    EXPECT_EQ(first, want.size()) << "first difference at pixel " << first / 4;
  }
}

// Adds the image without properties, so this checks the encoder's defaults as tiffinfo reports
// them.
TEST(EncodeTest, TiffIsUncompressedAt72Dpi) {
  testsupport::TempDir dir;
  const auto path = (dir / "out.tif").string();
  auto dest = plat::ImageDestination::CreateWithPath(path, plat::kTypeTIFF, 1);
  ASSERT_TRUE(dest);
  ASSERT_TRUE(dest->AddImage(Card(false)));
  ASSERT_TRUE(dest->Finalize());
  const std::string info = MustRun("tiffinfo " + Quote(path));
  EXPECT_NE(info.find("Compression Scheme: None"), std::string::npos) << info;
  EXPECT_NE(info.find("Resolution: 72, 72 pixels/inch"), std::string::npos) << info;
  EXPECT_NE(info.find("Image Width: 5 Image Length: 3"), std::string::npos) << info;
}

// An unsupported type, a zero count and a second PNG image are refused at creation, whereas a TIFF
// may hold two.
TEST(EncodeTest, RefusesWhatItCannotWrite) {
  std::vector<uint8_t> out;
  EXPECT_FALSE(plat::ImageDestination::CreateWithData(&out, "public.jpeg", 1));
  EXPECT_FALSE(plat::ImageDestination::CreateWithData(&out, plat::kTypeTIFF, 0));
  EXPECT_FALSE(plat::ImageDestination::CreateWithData(&out, plat::kTypePNG, 2));
  auto dest = plat::ImageDestination::CreateWithData(&out, plat::kTypeTIFF, 2);
  ASSERT_TRUE(dest);
  plat::DestinationProperties lzw;
  // 5 is TIFF's code for LZW. The refusal leaves the destination usable, and the next AddImage
  // succeeds.
  lzw.tiffCompression = 5;
  EXPECT_FALSE(dest->AddImage(Card(false), lzw));
  ASSERT_TRUE(dest->AddImage(Card(false)));
  EXPECT_FALSE(dest->Finalize());  // one of two images
  EXPECT_TRUE(out.empty());
}

TEST(EncodeTest, WritesThroughATemporaryFile) {
  testsupport::TempDir dir;
  const auto path = dir / "keep.png";
  testsupport::WriteText(path, "old");
  // A write that cannot happen reports it.
  auto dest = plat::ImageDestination::CreateWithPath((dir / "no" / "such.png").string(), plat::kTypePNG, 1);
  // Creation succeeds although the folder "no" does not exist; the failure surfaces only in
  // Finalize.
  ASSERT_TRUE(dest);
  ASSERT_TRUE(dest->AddImage(Card(false)));
  EXPECT_FALSE(dest->Finalize());
  auto ok = plat::ImageDestination::CreateWithPath(path.string(), plat::kTypePNG, 1);
  ASSERT_TRUE(ok);
  ASSERT_TRUE(ok->AddImage(Card(false)));
  ASSERT_TRUE(ok->Finalize());
  auto src = OpenFile(path);
  ASSERT_TRUE(src);
  EXPECT_EQ(src->Type(), plat::kTypePNG);
  size_t files = 0;
  // Counts regular files directly in the folder, so keep.png must be the only one after both the
  // failed and the successful write.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);  // no temporary left behind
  // A link planted where a fixed temporary name would be is not followed.
  testsupport::WriteText(dir / "victim", "keep");
  std::filesystem::create_symlink(dir / "victim", path.string() + ".plattmp");
  auto again = plat::ImageDestination::CreateWithPath(path.string(), plat::kTypePNG, 1);
  // The && chain keeps the required order: create, add, finalize. The victim's bytes are then
  // compared to show that nothing was written through the link.
  ASSERT_TRUE(again && again->AddImage(Card(false)) && again->Finalize());
  EXPECT_EQ(testsupport::ReadBytes(dir / "victim"), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
}

}  // namespace
