/*
 * Drives PLQLRender with real files and URLs and checks either the error's domain, code and text
 * or the returned image's size, pixel format and decoder name. Inputs are made on the spot by
 * ImageMagick, exiftool, cwebp or plain writes into a temporary directory, then rendered through
 * qltest::Render. The later tests skip files and hand small pixel buffers with padded rows
 * straight to the helpers for image creation and opacity. The last one checks a table of file
 * extensions.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/imageio/ImageDestination.h"
#include "platform/imageio/ImageProperties.h"
#include "ql/PLQLRender.h"
#include "tests/ql/QlTestUtil.h"

namespace {

using qltest::Render;

class RenderTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so files made by one test are not seen by
  // another.
  testsupport::TempDir dir_;
};

void ExpectError(const qltest::Rendered& r, long code, const std::string& text) {
  EXPECT_FALSE(r.image);
  // Stops this helper before the null error is dereferenced below. The calling test carries on, so
  // a table loop still reaches its other cases.
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->domain, kPLQLErrorDomain);
  EXPECT_EQ(r.error->code, code);
  EXPECT_EQ(r.error->localizedDescription, text);
}

TEST_F(RenderTest, RefusedInputs) {
  qltest::Convert(dir_, "-size 8x8 xc:red", "red.png");
  testsupport::WriteText(dir_ / "notes.txt", "hello");
  testsupport::WriteText(dir_ / "noext", "hello");
  testsupport::WriteText(dir_ / "bad.jpg", "not a jpeg at all");
  // A plain text file whose own name contains the archive separator. It exists on disk, yet the
  // expected result is a decode failure and not "unsupported extension".
  testsupport::WriteText(dir_ / "x.png::inner.png", "hello");
  std::filesystem::create_directory(dir_ / "folder.png");
  ASSERT_EQ(mkfifo((dir_ / "pipe.png").c_str(), 0600), 0);
  // The target is relative, so it resolves against the directory of the link, where red.png was
  // made above.
  ASSERT_EQ(symlink("red.png", (dir_ / "link.png").c_str()), 0);
  struct Case {
    std::string name;
    long code;
    std::string text;
  } cases[] = {
      {"missing.png", 4, "not a regular file"},
      {"folder.png", 4, "not a regular file"},
      {"pipe.png", 4, "not a regular file"},  // never opened: no hang
      {"notes.txt", 1, "unsupported extension"},
      {"noext", 1, "unsupported extension"},
      {"bad.jpg", 7, "decode failed"},
      {"x.png::inner.png", 7, "decode failed"},  // read as an archive-entry path
  };
  for (const auto& c : cases) {
    // Refusals must not depend on the purpose, so each case runs as thumbnail and as preview with
    // the same expected code and text.
    for (PLQLPurpose purpose : {PLQLPurposeThumbnail, PLQLPurposePreview}) {
      SCOPED_TRACE(c.name);
      ExpectError(Render(dir_ / c.name, 256, purpose), c.code, c.text);
    }
  }
  EXPECT_TRUE(Render(dir_ / "link.png", 256, PLQLPurposePreview).image);  // a link to a file is followed
}

TEST_F(RenderTest, UrlsWithoutAFile) {
  plat::ErrorRef error;
  EXPECT_FALSE(PLQLRender(plat::URL::WithArgument("https://example.com/a.png"), 256, PLQLPurposePreview, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 4);
  EXPECT_EQ(error->localizedDescription, "not a file URL");
  // Cleared so that the error left by the first call cannot satisfy the check after the second.
  error = nullptr;
  EXPECT_FALSE(PLQLRender(plat::URL::WithArgument("file://otherhost/a.png"), 256, PLQLPurposePreview, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->localizedDescription, "no file system path");
  // A null error pointer is simply not written.
  EXPECT_FALSE(PLQLRender(plat::URL::WithArgument("https://example.com/a.png"), 256, PLQLPurposePreview, nullptr));
}

TEST_F(RenderTest, SizeLimitsByPurpose) {
  const auto big = dir_ / "big.jpg";
  testsupport::WriteText(big, "");
  ASSERT_EQ(truncate(big.c_str(), off_t(600) << 20), 0);  // sparse: no blocks written
  // 600 MiB is 629145600 bytes and the thumbnail limit is 512 MiB, 536870912 bytes. Both figures
  // appear in the text, so a changed limit changes this line too.
  ExpectError(Render(big, 256, PLQLPurposeThumbnail), 3, "file 629145600 bytes over 536870912");
  // The preview limit is 1 GiB: the file is read and fails as an image instead.
  ExpectError(Render(big, 256, PLQLPurposePreview), 7, "decode failed");
}

// Boxes are brought into 16 to 16384 before fitting. For the 100x50 image, 0 and 5 both act as 16
// and give 16x8, while 60 is used as it is and gives 60x30. The 32000x4 image asked for at 100000
// is fitted to 16384, and its height of 4 x 16384 / 32000 = 2.048 becomes 2.
TEST_F(RenderTest, BoxIsClamped) {
  const auto small = qltest::Convert(dir_, "-size 100x50 xc:blue", "small.png");
  {
    // ImageMagick's policy refuses sides this long: the platform's PNG encoder writes it.
    const size_t w = 32000, h = 4;
    std::unique_ptr<uint8_t[]> px(new uint8_t[w * h * 4]);
    std::fill(px.get(), px.get() + w * h * 4, uint8_t(200));
    plat::Image::Desc desc;
    desc.width = w;
    desc.height = h;
    desc.bytesPerRow = w * 4;
    auto image = plat::Image::CreateOwned(desc, std::move(px), w * h * 4);
    auto dest = plat::ImageDestination::CreateWithPath((dir_ / "wide.png").string(), plat::kTypePNG, 1);
    // The order matters: the image is added before Finalize, and the && chain stops at the first
    // step that fails.
    ASSERT_TRUE(dest && dest->AddImage(image) && dest->Finalize());
  }
  struct Case {
    std::filesystem::path file;
    size_t box;
    size_t w, h;
  } cases[] = {
      {small, 0, 16, 8}, {small, 5, 16, 8}, {small, 16, 16, 8}, {small, 60, 60, 30},
      {dir_ / "wide.png", 100000, 16384, 2},
  };
  for (const auto& c : cases) {
    auto r = Render(c.file, c.box, PLQLPurposePreview);
    ASSERT_TRUE(r.image) << c.box << (r.error ? r.error->localizedDescription : "");
    EXPECT_EQ(r.image->pixelWidth(), c.w) << c.box;
    EXPECT_EQ(r.image->pixelHeight(), c.h) << c.box;
  }
}

// Orientation 6 is a quarter turn, so the stored 4000x3000 pixels must come out as 3000x4000, and
// the reported original size is the turned one as well. The thumbnail box of 400 then bounds the
// height, giving 300x400.
TEST_F(RenderTest, OrientationTurnsPixelsAndOriginalSize) {
  qltest::Convert(dir_, "-size 4000x3000 gradient:red-blue -quality 60", "turned.jpg");
  // The -n switch makes exiftool take 6 as the raw tag value and not as a printed description.
  qltest::MustRunIn(dir_, "exiftool -q -overwrite_original -Orientation=6 -n turned.jpg");
  for (PLQLPurpose purpose : {PLQLPurposePreview, PLQLPurposeThumbnail}) {
    // 16384 exceeds both sides, so the preview is expected at full size: a large box does not
    // enlarge the image.
    auto r = Render(dir_ / "turned.jpg", purpose == PLQLPurposePreview ? 16384 : 400, purpose);
    ASSERT_TRUE(r.image);
    EXPECT_EQ(r.image->originalWidth(), 3000u);
    EXPECT_EQ(r.image->originalHeight(), 4000u);
    EXPECT_EQ(r.image->method(), "turbojpeg");
    if (purpose == PLQLPurposePreview) {
      EXPECT_EQ(r.image->pixelWidth(), 3000u);
      EXPECT_EQ(r.image->pixelHeight(), 4000u);
    } else {
      EXPECT_EQ(r.image->pixelWidth(), 300u);
      EXPECT_EQ(r.image->pixelHeight(), 400u);
    }
  }
}

TEST_F(RenderTest, OpaqueAgainstTranslucent) {
  // PNG32 forces an alpha channel into the file even though each pixel is solid. Opacity therefore
  // has to be found from the pixel values, not from the file's format.
  qltest::MustRunIn(dir_, "/usr/bin/convert -size 20x10 xc:'srgba(10,200,30,1)' PNG32:solid.png");
  // Copy replaces the pixel at 3,4 together with its alpha. Ordinary blending over a solid
  // background would leave it opaque, and the two files would no longer differ in opacity.
  qltest::MustRunIn(dir_, "/usr/bin/convert solid.png -size 1x1 xc:'srgba(10,200,30,0.5)' -geometry +3+4 "
                          "-compose Copy -composite PNG32:dot.png");
  auto solid = Render(dir_ / "solid.png", 256, PLQLPurposePreview);
  auto dot = Render(dir_ / "dot.png", 256, PLQLPurposePreview);
  ASSERT_TRUE(solid.image);
  ASSERT_TRUE(dot.image);
  EXPECT_TRUE(solid.image->opaque());
  EXPECT_EQ(solid.image->image()->bitmapInfo().alpha, plat::AlphaInfo::kNoneSkipFirst);
  EXPECT_FALSE(dot.image->opaque());
  EXPECT_EQ(dot.image->image()->bitmapInfo().alpha, plat::AlphaInfo::kPremultipliedFirst);
  // Masked because only the byte order is of interest here; other flag bits may be set without
  // failing the test.
  EXPECT_EQ(dot.image->image()->bitmapInfo().flags & plat::kByteOrder32Little, plat::kByteOrder32Little);
  EXPECT_EQ(dot.image->method(), "wuffs");
  EXPECT_TRUE(dot.image->entryName().empty());
}

// Each make command leaves a 64x48 image, and the thumbnail box of 32 halves it to 32x24. The
// original width must still read 64, so it cannot be taken from the reduced pixels. WebP goes
// through an intermediate PNG because cwebp does the encoding.
TEST_F(RenderTest, DecoderNamesAsMethod) {
  struct Case {
    std::string make;
    std::string name;
    std::string method;
  } cases[] = {
      {"/usr/bin/convert -seed 1 -size 64x48 plasma: p.webp.png && cwebp -quiet p.webp.png -o p.webp", "p.webp", "webp"},
      {"/usr/bin/convert -seed 1 -size 64x48 plasma: p.gif", "p.gif", "wic"},
      {"/usr/bin/convert -seed 1 -size 64x48 plasma: p.tiff", "p.tiff", "wic"},
      {"/usr/bin/convert -seed 1 -size 64x48 plasma: p.bmp", "p.bmp", "wic"},
  };
  for (const auto& c : cases) {
    qltest::MustRunIn(dir_, c.make);
    auto r = Render(dir_ / c.name, 32, PLQLPurposeThumbnail);
    ASSERT_TRUE(r.image) << c.name;
    EXPECT_EQ(r.image->method(), c.method) << c.name;
    EXPECT_EQ(r.image->pixelWidth(), 32u) << c.name;
    EXPECT_EQ(r.image->pixelHeight(), 24u) << c.name;
    EXPECT_EQ(r.image->originalWidth(), 64u) << c.name;
    // Timing varies from run to run, so only a negative value counts as wrong.
    EXPECT_GE(r.image->decodeMs(), 0.0);
  }
}

// The image reads the decoded pixels in place and keeps them alive itself.
TEST(MakeCGImage, SharesAndHoldsThePixels) {
  pellcore::ImageData data;
  data.width = 3;
  data.height = 2;
  data.stride = 16;  // rows padded beyond width x 4
  // Two rows of 16 bytes, each with 12 bytes of pixels and 4 of padding.
  data.pixels = pellcore::AllocateSharedBytes(32);
  std::fill(data.pixels.get(), data.pixels.get() + 32, uint8_t(255));
  const uint8_t* raw = data.pixels.get();
  plat::ImageRef image = PLQLMakeCGImage(data, true);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->data(), raw);
  EXPECT_EQ(image->bytesPerRow(), 16u);
  // One owner is data and the other is the image, which shows that the pixels were shared and not
  // copied.
  EXPECT_EQ(data.pixels.use_count(), 2);
  // Drops the test's own share, leaving the image as the last owner before the read below.
  data = {};
  EXPECT_EQ(image->row(1)[0], 255);  // still readable
  pellcore::ImageData empty;
  // No pixels and zero sides must give a null image, not an empty one.
  EXPECT_FALSE(PLQLMakeCGImage(empty, true));
}

// Rows are 12 bytes apart but hold only 8 bytes of pixels, so alpha sits at 3 and 7, then at 15
// and 19. Byte 11 is padding and must be skipped, while byte 19 must be read. A value of 254 is
// enough to make the image translucent: there is no tolerance.
TEST(IsOpaque, LooksAtEveryAlphaByteWithinTheRows) {
  pellcore::ImageData data;
  data.width = 2;
  data.height = 2;
  data.stride = 12;
  data.pixels = pellcore::AllocateSharedBytes(24);
  std::fill(data.pixels.get(), data.pixels.get() + 24, uint8_t(255));
  data.pixels[11] = 0;  // padding beyond the row: not a pixel
  EXPECT_TRUE(PLQLIsOpaque(data));
  data.pixels[12 + 7] = 254;  // last pixel of the last row
  EXPECT_FALSE(PLQLIsOpaque(data));
  pellcore::ImageData empty;
  // With no pixels there is no translucent one, so the answer is true.
  EXPECT_TRUE(PLQLIsOpaque(empty));
}

// The text after the last dot counts, returned without the dot, and only if that dot is in the
// file name: "b.d/file" has no extension. A trailing dot gives an empty one.
TEST(LowerExt, Table) {
  struct Case {
    std::wstring path, ext;
  } cases[] = {
      {L"/a/b/Photo.JPG", L"jpg"}, {L"/a/b.d/file", L""}, {L"/a/b/file.", L""}, {L"name", L""},
      {L"/x/a.tar.CBZ", L"cbz"},   {L"/x/\u00c9T\u00c9.P\u00c9G", L"p\u00c9g"},  // ASCII-only lower-casing
  };
  for (const auto& c : cases) EXPECT_EQ(PLQLLowerExt(c.path), c.ext);
}

}  // namespace
