// The readable types are exactly what the codec decodes; extensions map to types.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/imageio/ImageSource.h"

namespace {

TEST(TypesTest, ReadableTypesAreTheDecodedFormats) {
  auto types = plat::CopyTypeIdentifiers();
  // Sorting both sides alike makes the check independent of list order. The vector comparison
  // still fails on a missing, extra or repeated type, so adding a decoder means extending this
  // list in sorted place.
  std::sort(types.begin(), types.end());
  const std::vector<std::string> want = {"com.compuserve.gif", "com.microsoft.bmp", "com.microsoft.cur",
                                         "com.microsoft.ico",  "public.jpeg",       "public.png",
                                         "public.tiff"};
  EXPECT_EQ(types, want);
}

// Being known and being readable are separate facts: "webp" has a fixed identifier yet is not
// decodable, while a dynamic type is neither known nor readable.
struct ExtCase {
  const char* ext;
  const char* type;  // nullptr: dynamic
  bool readable;
};
// Upper-case rows pin that case is ignored, and the last row that an extension of no characters
// still gets a dynamic type.
const ExtCase kExts[] = {
    {"jpg", "public.jpeg", true},        {"JPEG", "public.jpeg", true},  {"jpe", "public.jpeg", true},
    {"png", "public.png", true},         {"apng", "public.png", true},   {"gif", "com.compuserve.gif", true},
    {"tif", "public.tiff", true},        {"TIFF", "public.tiff", true},  {"bmp", "com.microsoft.bmp", true},
    {"ico", "com.microsoft.ico", true},  {"cur", "com.microsoft.cur", true},
    {"webp", "org.webmproject.webp", false}, {"heic", "public.heic", false}, {"avif", "public.avif", false},
    {"jxl", "public.jpeg-xl", false},    {"psd", "com.adobe.photoshop-image", false},
    {"cbz", nullptr, false},             {"xyz123", nullptr, false},     {"", nullptr, false},
};

class Extensions : public ::testing::TestWithParam<ExtCase> {};

TEST_P(Extensions, MapToTypes) {
  const ExtCase& c = GetParam();
  const auto t = plat::TypeWithFilenameExtension(c.ext);
  const auto readable = plat::CopyTypeIdentifiers();
  if (c.type) {
    EXPECT_FALSE(t.isDynamic);
    EXPECT_EQ(t.identifier, c.type);
  } else {
    EXPECT_TRUE(t.isDynamic);
    // A search limited to position 0 is a prefix test: "dyn.x" gives 0, "a.dyn.x" gives npos.
    EXPECT_EQ(t.identifier.rfind("dyn.", 0), 0u) << t.identifier;
  }
  // Readability is derived by looking the mapped identifier up in the codec's list, so the two
  // must spell each type identically.
  EXPECT_EQ(std::find(readable.begin(), readable.end(), t.identifier) != readable.end(), c.readable);
}

INSTANTIATE_TEST_SUITE_P(Table, Extensions, ::testing::ValuesIn(kExts));

TEST(TypesTest, DynamicTypesDifferByExtension) {
  EXPECT_NE(plat::TypeWithFilenameExtension("abc").identifier, plat::TypeWithFilenameExtension("abd").identifier);
  // Case must be folded before the dynamic identifier is formed, or one extension would yield two
  // types.
  EXPECT_EQ(plat::TypeWithFilenameExtension("ABC").identifier, plat::TypeWithFilenameExtension("abc").identifier);
}

TEST(TypesTest, ReportsASystemNewEnoughForHdrDecoding) { EXPECT_GE(plat::CurrentSystemVersion().major, 15); }

}  // namespace
