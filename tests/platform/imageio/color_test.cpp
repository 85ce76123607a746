// Images tagged with a colour profile other than sRGB come out converted to sRGB.
#include <gtest/gtest.h>

#include "tests/platform/imageio/ImageioTestUtil.h"

using namespace imageiotest;
using testsupport::Quote;

namespace {

// libvips converts a pure sRGB red into Display P3 and tags the file with its P3 profile
// ("sP3C"); ImageMagick carries that profile into the other formats.
struct IccCase {
  const char* name;
  const char* make;  // from p3.png (the tagged PNG) and p3.icc
  const char* file;
  int tolerance;
};
const IccCase kIcc[] = {
    {"png", "true", "p3.png", 3},
    {"jpeg", "/usr/bin/convert p3.png -quality 98 a.jpg", "a.jpg", 8},
    {"tiff", "/usr/bin/convert p3.png a.tif", "a.tif", 3},
};

class IccConversion : public ::testing::TestWithParam<IccCase> {};

TEST_P(IccConversion, DisplayP3RedBecomesSrgbRed) {
  testsupport::TempDir dir;
  MustRun("cd " + Quote(dir.path().string()) +
          " && /usr/bin/convert -size 8x8 xc:'rgb(255,0,0)' red.png && vips icc_transform red.png p3.png p3 && " +
          GetParam().make);
  // The stored values are P3 values: visibly not (255, 0, 0).
  auto raw = MustRun("/usr/bin/convert " + Quote((dir / GetParam().file).string()) + " -format '%[pixel:p{1,1}]' info:");
  EXPECT_EQ(raw.find("(255,0,0)"), std::string::npos) << raw;

  auto src = OpenFile(dir / GetParam().file);
  ASSERT_TRUE(src);
  auto props = src->CopyPropertiesAtIndex(0);
  ASSERT_TRUE(props);
  EXPECT_EQ(props->profileName.value_or(""), "sP3C");
  auto img = src->CreateImageAtIndex(0);
  ASSERT_TRUE(img);
  const Px got = At(*img, 1, 1);
  EXPECT_TRUE(Near(got, {0, 0, 255, 255}, GetParam().tolerance)) << Show(got);
  // The thumbnail road converts too.
  plat::ThumbnailOptions o;
  o.createFromImageAlways = true;
  o.maxPixelSize = 4;
  auto t = src->CreateThumbnailAtIndex(0, o);
  ASSERT_TRUE(t);
  EXPECT_TRUE(Near(At(*t, 1, 1), {0, 0, 255, 255}, GetParam().tolerance)) << Show(At(*t, 1, 1));
}

INSTANTIATE_TEST_SUITE_P(Formats, IccConversion, ::testing::ValuesIn(kIcc),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ColorTest, SrgbTaggedImagesAreLeftAlone) {
  testsupport::TempDir dir;
  auto path = Convert(dir, "-size 4x4 xc:'rgb(200,100,50)' -define png:include-chunk=sRGB", "s.png");
  auto src = OpenFile(path);
  ASSERT_TRUE(src);
  auto img = src->CreateImageAtIndex(0);
  ASSERT_TRUE(img);
  EXPECT_TRUE(Near(At(*img, 1, 1), {50, 100, 200, 255}, 0)) << Show(At(*img, 1, 1));
}

}  // namespace
