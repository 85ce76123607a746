#include "platform/fs/PathExtension.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

using plat::ExtensionCase;
using plat::LowerExtension;

namespace {

TEST(PathExtension, TakesTheTextAfterTheLastDotOfTheName) {
  const struct {
    std::wstring_view path;
    std::wstring ext;
  } cases[] = {
      {L"/a/B.JPG", L"jpg"},
      {L"/a.b/c", L""},             // the dot is a folder's
      {L"a.b\\c", L""},             //
      {L"/a/file.", L""},           // nothing after the dot
      {L"/a/file", L""},            //
      {L"/a/.Hidden", L"hidden"},   // a leading dot counts
      {L"x.cbz::p/01.PNG", L"png"}, // an archive entry's own extension
      {L"a.b:c", L"b:c"},           // a colon is no folder mark
  };
  for (const auto& c : cases) EXPECT_EQ(LowerExtension(c.path), c.ext) << testing::PrintToString(std::wstring(c.path));
  EXPECT_EQ(LowerExtension(L"a.b\\C", ExtensionCase::Locale, {}), L"b\\c");  // a leaf with no folder marks
}

// Under a UTF-8 locale the C library lowers more than A to Z; the Ascii rule does not.
TEST(PathExtension, AsciiRuleIgnoresTheLocale) {
  const char* saved = std::setlocale(LC_CTYPE, nullptr);
  const std::string restore = saved ? saved : "C";
  if (!std::setlocale(LC_CTYPE, "C.UTF-8")) GTEST_SKIP() << "no C.UTF-8 locale";
  EXPECT_EQ(LowerExtension(L"f.\u00C9PS", ExtensionCase::Locale), L"\u00E9ps");
  EXPECT_EQ(LowerExtension(L"f.\u00C9PS", ExtensionCase::Ascii), L"\u00C9ps");
  std::setlocale(LC_CTYPE, restore.c_str());
  EXPECT_EQ(LowerExtension(L"f.\u00C9PS", ExtensionCase::Locale), L"\u00C9ps");  // the C locale
}

}  // namespace
