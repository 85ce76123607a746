// Normalisation, folding and letter classes of the Unicode layer, and the legacy
// character-set converter.
#include "platform/unicode/Normalize.h"

#include <gtest/gtest.h>

#include "platform/unicode/Charset.h"
#include "platform/unicode/Languages.h"
#include "tests/support/TestSupport.h"

namespace {

const std::string kEAcuteNfd = "e\xcc\x81";     // e + U+0301
const std::string kEAcuteNfc = "\xc3\xa9";      // U+00E9
const std::string kHanNfc = "\xed\x95\x9c";     // U+D55C
// The same syllable as three conjoining jamo: U+1112, U+1161, U+11AB.
const std::string kHanNfd = "\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab";

// The folded column is case folded and composed: a decomposed accent comes back as one code point,
// and U+00DF grows to "ss", so folding can change the length.
TEST(Normalize, FormsOfValidText) {
  struct Case {
    std::string in, nfc, nfd, folded;
  };
  const Case cases[] = {
      {kEAcuteNfd, kEAcuteNfc, kEAcuteNfd, kEAcuteNfc},
      {kEAcuteNfc, kEAcuteNfc, kEAcuteNfd, kEAcuteNfc},
      {kHanNfd, kHanNfc, kHanNfd, kHanNfc},
      {"R" + kEAcuteNfd + "SUM\xc3\x89.TXT", "R" + kEAcuteNfc + "SUM\xc3\x89.TXT",
       "R" + kEAcuteNfd + "SUME\xcc\x81.TXT", "r" + kEAcuteNfc + "sum" + kEAcuteNfc + ".txt"},
      {"Stra\xc3\x9f" "e", "Stra\xc3\x9f" "e", "Stra\xc3\x9f" "e", "strasse"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plat::NormalizeNfc(c.in), c.nfc) << c.in;
    EXPECT_EQ(plat::NormalizeNfd(c.in), c.nfd) << c.in;
    EXPECT_EQ(plat::NfcCaseFold(c.in), c.folded) << c.in;
  }
}

// One bad sequence leaves the whole string alone, not just the bad part: the first case begins
// with a decomposed e-acute that NFC would otherwise compose.
TEST(Normalize, InvalidTextComesBackUnchanged) {
  const std::string cases[] = {
      kEAcuteNfd + "\xff",
      "\xc0\xaf",            // overlong slash
      "\xed\xa0\x80",        // a surrogate
      "abc\xe2\x82",         // cut short
  };
  for (const std::string& s : cases) {
    EXPECT_EQ(plat::NormalizeNfc(s), s);
    EXPECT_EQ(plat::NormalizeNfd(s), s);
    EXPECT_EQ(plat::NfcCaseFold(s), s);
  }
}

// Counts UTF-16 units after decomposition, not bytes or characters: U+00E9 becomes a letter and an
// accent, so 2, and U+D55C becomes three jamo, so 3.
TEST(Normalize, DecomposedUtf16Length) {
  EXPECT_EQ(plat::DecomposedUtf16Length(kEAcuteNfc), 2u);
  EXPECT_EQ(plat::DecomposedUtf16Length(kHanNfc), 3u);
  EXPECT_EQ(plat::DecomposedUtf16Length("\xf0\x9f\x98\x80"), 2u);  // a surrogate pair
  EXPECT_EQ(plat::DecomposedUtf16Length("abc"), 3u);
}

TEST(Normalize, LetterClasses) {
  EXPECT_TRUE(plat::IsLowercaseLetter('a'));
  EXPECT_TRUE(plat::IsLowercaseLetter(0x00E9));
  EXPECT_FALSE(plat::IsLowercaseLetter('A'));
  EXPECT_TRUE(plat::IsUppercaseLetter(0x0416));  // Cyrillic Zhe
  EXPECT_FALSE(plat::IsUppercaseLetter(0xD55C));  // Hangul has no case
  EXPECT_FALSE(plat::IsLowercaseLetter('1'));
}

// LC_ALL=C hides the Korean LANG, LC_MESSAGES wins over LANG, and a LANGUAGE list replaces the
// single locale while keeping its order. The encoding after "." and the modifier after "@" are
// dropped, and "_" becomes "-", so de_DE@euro gives de-DE.
TEST(Languages, FromTheLocaleVariables) {
  struct Case {
    const char* language;
    const char* all;
    const char* messages;
    const char* lang;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, "ko_KR.UTF-8", {"ko-KR"}},
      {nullptr, "C", nullptr, "ko_KR.UTF-8", {}},
      {nullptr, nullptr, "ja_JP.eucJP", "en_US.UTF-8", {"ja-JP"}},
      {"zh_TW:en", nullptr, nullptr, "ko_KR.UTF-8", {"zh-TW", "en"}},
      {"zh_TW:en", nullptr, nullptr, "POSIX", {}},  // LANGUAGE needs a real locale
      {nullptr, nullptr, nullptr, nullptr, {}},
      {nullptr, "de_DE@euro", nullptr, nullptr, {"de-DE"}},
  };
  for (const Case& c : cases) {
    auto opt = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
    // The four objects live to the end of the loop body, so all the settings are in force together
    // when the languages are read.
    testsupport::ScopedEnv a("LANGUAGE", opt(c.language));
    testsupport::ScopedEnv b("LC_ALL", opt(c.all));
    testsupport::ScopedEnv d("LC_MESSAGES", opt(c.messages));
    testsupport::ScopedEnv e("LANG", opt(c.lang));
    EXPECT_EQ(plat::PreferredLanguages(), c.expected) << (c.lang ? c.lang : "-");
  }
}

TEST(Charset, DecodesAndRecoversFromAnIncompleteSequence) {
  plat::CharsetDecoder cp949("CP949");
  ASSERT_TRUE(cp949.valid());
  uint8_t out[16];
  size_t used = 0, made = 0;
  const uint8_t han[] = {0xC7, 0xD1};  // U+D55C
  EXPECT_EQ(cp949.Convert(han, 2, out, sizeof out, used, made), 0u);
  EXPECT_EQ(used, 2u);
  // One character makes four output bytes, low byte first, and the next line puts its code
  // together from the lowest two.
  ASSERT_EQ(made, 4u);
  EXPECT_EQ(out[0] | out[1] << 8, 0xD55C);
  const uint8_t lead[] = {0xC7};
  EXPECT_EQ(cp949.Convert(lead, 1, out, sizeof out, used, made), size_t(-1));
  // The lone lead byte ended in an error, so the decoder is reset before the full pair is tried
  // again; it must then decode as it did the first time.
  cp949.Reset();
  EXPECT_EQ(cp949.Convert(han, 2, out, sizeof out, used, made), 0u);
  EXPECT_EQ(made, 4u);
  EXPECT_FALSE(plat::CharsetDecoder("CP99999").valid());
}

}  // namespace
