// Legacy text decoding: UTF-8 first, else the code page of the preferred languages, which is
// chosen once per process (so every language case runs in a child process of its own).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "core/meta/LegacyText.h"
#include "tests/support/TestSupport.h"

namespace {

std::wstring Decode(const std::string& bytes) { return pellcore::AcpOrUtf8ToWide(bytes); }

std::string CodePoints(const std::wstring& s) {
  std::string out;
  char buf[16];
  for (wchar_t c : s) {
    std::snprintf(buf, sizeof buf, "%s%04X", out.empty() ? "" : " ", static_cast<unsigned>(c));
    out += buf;
  }
  return out;
}

// Runs in a child started by the case below: reports the process's code page and decodings.
TEST(LegacyTextChild, Report) {
  if (!std::getenv("PELLORA_META_CHILD")) GTEST_SKIP() << "runs only as a child";
  const unsigned first = pellcore::LegacyCodePageMac();
  const std::wstring hangul = Decode("\xB0\xA1");
  const std::wstring latin = Decode("caf\xE9");
  setenv("LANGUAGE", "ko_KR", 1);  // too late: the choice is made once
  std::printf("codepage=%u again=%u b0a1=%s e9=%s\n", first, pellcore::LegacyCodePageMac(),
              CodePoints(hangul).c_str(), CodePoints(latin.substr(3)).c_str());
}

struct ChildCase {
  const char* language;  // LANGUAGE, as a user sets it
  unsigned codePage;
  const char* b0a1;  // code points of the bytes B0 A1 (empty: not checked)
  const char* e9;
};

const ChildCase kChildCases[] = {
    {"ko_KR", 949, "AC00", ""},
    {"en_US:ja_JP", 932, "FF70 FF61", ""},
    {"en_US:ko_KR", 949, "AC00", ""},
    {"en_US", 1252, "00B0 00A1", "00E9"},
    {"zh-Hant", 950, "", ""},
    {"zh-HK", 950, "", ""},
    {"zh-Hans-SG", 936, "", ""},
    {"zh", 936, "", ""},
    {"yue", 950, "", ""},
    {"yue-CN", 936, "", ""},
    {"sr-Latn-RS", 1250, "", ""},
    {"sr-RS", 1251, "", ""},
    {"az-Cyrl", 1251, "", ""},
    {"az", 1254, "", ""},
    {"bs", 1250, "", ""},
    {"fr-CA", 1252, "", ""},
    {"de-PL", 1250, "", ""},
    {"es-419", 1252, "", ""},
    {"ru_RU", 1251, "", "0439"},
};

TEST(LegacyCodePage, ChosenOncePerProcessFromThePreferredLanguages) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (const ChildCase& c : kChildCases) {
    const std::string cmd = "env -u LC_ALL -u LC_MESSAGES LANG=en_US.UTF-8 LANGUAGE=" + testsupport::Quote(c.language) +
                            " PELLORA_META_CHILD=1 " + testsupport::Quote(self) +
                            " --gtest_filter=LegacyTextChild.Report 2>&1";
    const testsupport::CommandResult r = testsupport::Run(cmd);
    ASSERT_EQ(r.exitCode, 0) << c.language << "\n" << r.output;
    const size_t at = r.output.find("codepage=");
    ASSERT_NE(at, std::string::npos) << r.output;
    std::istringstream line(r.output.substr(at));
    std::string cp, again, b0a1, e9;
    std::getline(line, cp, ' ');
    std::getline(line, again, ' ');
    std::getline(line, b0a1, '=');
    std::getline(line, b0a1, '=');
    std::getline(line, e9);
    const std::string b0a1Value = b0a1.substr(0, b0a1.rfind(" e9"));
    EXPECT_EQ(cp, "codepage=" + std::to_string(c.codePage)) << c.language;
    EXPECT_EQ(again, "again=" + std::to_string(c.codePage)) << c.language;
    if (*c.b0a1) { EXPECT_EQ(b0a1Value, c.b0a1) << c.language; }
    if (*c.e9) { EXPECT_EQ(e9, c.e9) << c.language; }
  }
}

TEST(LegacyCodePage, EnglishFirstLooksFurtherOnlyForEnglish) {
  EXPECT_EQ(pellcore::LegacyCodePageForLanguages({}), 1252u);
  EXPECT_EQ(pellcore::LegacyCodePageForLanguages({"en-GB", "fr-FR", "ko-KR"}), 949u);
  EXPECT_EQ(pellcore::LegacyCodePageForLanguages({"fr-FR", "ko-KR"}), 1252u);
  EXPECT_EQ(pellcore::LegacyCodePageForLanguages({"en-KR"}), 949u);  // the region of the first tag
  const pellcore::LangTagParts p = pellcore::SplitLangTag("ZH_hant_TW_x_private");
  EXPECT_EQ(p.language, "zh");
  EXPECT_EQ(p.script, "hant");
  EXPECT_EQ(p.region, "tw");
  EXPECT_EQ(pellcore::SplitLangTag("en-x-Latn-US").region, "");  // a one-letter piece ends it
}

TEST(LegacyBytes, CodePagesMapAndMarkWhatTheyCannot) {
  auto dec = [](unsigned cp, const std::string& b) {
    return pellcore::LegacyBytesToWide(cp, reinterpret_cast<const uint8_t*>(b.data()), b.size());
  };
  EXPECT_EQ(dec(949, "\xB0\xA1"), L"\uAC00");
  EXPECT_EQ(dec(1252, "a\x81" "b\xE9"), L"a\uFFFDb\u00E9");
  EXPECT_EQ(dec(949, "x\xB0"), L"x\uFFFD");  // a lead byte cut by the end
  EXPECT_EQ(dec(99999, "\xB0\xA1"), L"\u00B0\u00A1");  // no such converter: byte per character
  const std::string longText(5000, '\xE9');
  EXPECT_EQ(dec(1252, longText), std::wstring(5000, L'\u00E9'));  // more than one output step
}

TEST(AcpOrUtf8ToWide, Utf8IsTakenAsItStandsAndTheTextIsCleaned) {
  EXPECT_EQ(Decode("Caf\xC3\xA9"), L"Caf\u00E9");
  EXPECT_EQ(Decode(std::string("abc\0\0\0", 6)), L"abc");
  EXPECT_EQ(Decode(std::string("\0\0", 2)), L"");
  EXPECT_EQ(Decode("A\rB"), L"A B");
  EXPECT_EQ(Decode(" \tword\n"), L"word");
  EXPECT_EQ(Decode("a\tb\nc\x01"), L"a\tb\nc");
  EXPECT_EQ(pellcore::AcpOrUtf8ToWide(nullptr, 5), L"");
}

TEST(JoinSurrogatePairs, PairsMergeLoneUnitsStay) {
  std::wstring s = {0xD83D, 0xDE00, L'a', 0xDC00, 0xD800};
  pellcore::JoinSurrogatePairs(s);
  EXPECT_EQ(s, (std::wstring{0x1F600, L'a', 0xDC00, 0xD800}));
}

}  // namespace
