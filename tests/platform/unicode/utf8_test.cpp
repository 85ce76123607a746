#include "platform/unicode/Utf8.h"

#include <gtest/gtest.h>

#include <string>

using plat::unicode::BadUtf8;

namespace {

// The same ill-formed input under the three policies: the engine's text (one U+FFFD per
// piece), the archive facade's names (one per byte) and paths (each byte kept as U+DCxx).
TEST(Utf8ToWide, EachPolicyTreatsIllFormedBytesItsWay) {
  const struct {
    std::string in;
    std::wstring piece, byte, escape;
  } cases[] = {
      {"a\xC3\xA9\xF0\x9F\x98\x80", L"a\u00E9\U0001F600", L"a\u00E9\U0001F600", L"a\u00E9\U0001F600"},
      {std::string("x\0y", 3), std::wstring(L"x\0y", 3), std::wstring(L"x\0y", 3), std::wstring(L"x\0y", 3)},
      {"\xC0\x80", L"\uFFFD", L"\uFFFD\uFFFD", L"\xDCC0\xDC80"},               // overlong
      {"\xE2\x82\x41", L"\uFFFDA", L"\uFFFD\uFFFDA", L"\xDCE2\xDC82" L"A"},     // cut by a byte
      {"\xE2\x82", L"\uFFFD", L"\uFFFD\uFFFD", L"\xDCE2\xDC82"},                // cut by the end
      {"\xED\xA0\x80", L"\uFFFD", L"\uFFFD\uFFFD\uFFFD", L"\xDCED\xDCA0\xDC80"},  // a surrogate
      {"\xF4\x90\x80\x80", L"\uFFFD", L"\uFFFD\uFFFD\uFFFD\uFFFD", L"\xDCF4\xDC90\xDC80\xDC80"},
      {"\x80", L"\uFFFD", L"\uFFFD", L"\xDC80"},
      {"\xFF" "b", L"\uFFFDb", L"\uFFFDb", L"\xDCFF" L"b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plat::unicode::Utf8ToWide(c.in, BadUtf8::ReplacePiece), c.piece) << testing::PrintToString(c.in);
    EXPECT_EQ(plat::unicode::Utf8ToWide(c.in, BadUtf8::ReplaceByte), c.byte) << testing::PrintToString(c.in);
    EXPECT_EQ(plat::unicode::Utf8ToWide(c.in, BadUtf8::EscapeByte), c.escape) << testing::PrintToString(c.in);
  }
}

TEST(WideToUtf8, ReplacesWhatIsNoCodePointAndUnescapesOnlyWhenAsked) {
  const std::wstring text{L'a', wchar_t(0xD800), wchar_t(0x110000), wchar_t(0xDC80), wchar_t(0x10FFFF)};
  EXPECT_EQ(plat::unicode::WideToUtf8(text), "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xF4\x8F\xBF\xBF");
  EXPECT_EQ(plat::unicode::WideToUtf8(text, true), "a\xEF\xBF\xBD\xEF\xBF\xBD\x80\xF4\x8F\xBF\xBF");
  const std::string bytes = "n\xFF\xC3\xA9";
  EXPECT_EQ(plat::unicode::WideToUtf8(plat::unicode::Utf8ToWide(bytes, BadUtf8::EscapeByte), true), bytes);
}

}  // namespace
