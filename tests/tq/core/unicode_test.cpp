// Name normalisation, fold keys and hashes, path cleaning and the wide conversions.
#include "tq/core/unicode.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/TestSupport.h"

namespace {

// The same letter in two spellings: e followed by the combining acute U+0301 in three bytes, and
// the composed U+00E9 in two.
const std::string kEAcuteNfd = "e\xcc\x81";
const std::string kEAcuteNfc = "\xc3\xa9";
const std::string kECapNfd = "E\xcc\x81";

// A separate 64-bit FNV-1a to check fold_name_hash against. The loop variable is unsigned so that
// bytes from 0x80 up are not sign-extended before the XOR.
uint64_t Fnv1a(const std::string& s) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Unicode, Utf8Validity) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {kEAcuteNfc, true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xc0\xaf", false},          // overlong two-byte form
      {"\xe0\x80\xaf", false},      // overlong three-byte form
      {"\xf0\x80\x80\xaf", false},  // overlong four-byte form
      {"\xed\xa0\x80", false},      // a surrogate
      {"\x80", false},
      {"\xe2\x82", false},          // cut short
      {"\xe2\x28\xa1", false},      // not a continuation
      {"\xf5\x80\x80\x80", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tq::is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
    // Text is ASCII when none of these high bytes occurs in it. The list covers the rows above, so
    // a new row whose high bytes are all absent from it needs one added, and the length 17 raised
    // with it.
    EXPECT_EQ(tq::is_ascii(c.text), c.text.find_first_of(std::string("\x80\x81\x82\x90\x98\x9f\xa0\xaf\xbf\xc0\xc3\xe0\xe2\xed\xf0\xf4\xf5", 17)) == std::string::npos);
  }
}

TEST(Unicode, Utf8DecodeMarksIllFormedInput) {
  std::u32string cps;
  EXPECT_TRUE(tq::utf8_decode("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", &cps));
  EXPECT_EQ(cps, (std::u32string{U'a', 0xE9, 0x20AC, 0x1F600}));
  cps.clear();
  EXPECT_FALSE(tq::utf8_decode("\xF4\x90\x80\x80", &cps)) << "above U+10FFFF";
  // F4 can't be followed by 90, so no byte of the four joins another and each gets its own mark.
  // The cut-short F0 9F 98 below is a valid beginning and gets one mark for all three.
  EXPECT_EQ(cps, (std::u32string(4, 0xFFFD)));
  cps.clear();
  EXPECT_FALSE(tq::utf8_decode("\xF0\x9F\x98", &cps)) << "cut short";
  EXPECT_EQ(cps, (std::u32string{0xFFFD}));
  // A null output is allowed when just the verdict is wanted.
  EXPECT_FALSE(tq::utf8_decode("\xC0\xAF", nullptr)) << "overlong";
  // Values on both sides of each change in encoded length, such as 0x7FF in two bytes and 0x800 in
  // three, and the highest code point.
  for (uint32_t c : {0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string s;
    tq::put_utf8(s, c);
    cps.clear();
    EXPECT_TRUE(tq::utf8_decode(s, &cps)) << c;
    EXPECT_EQ(cps, std::u32string(1, static_cast<char32_t>(c)));
  }
}

TEST(Unicode, ToNfc) {
  EXPECT_EQ(tq::to_nfc("caf" + kEAcuteNfd), "caf" + kEAcuteNfc);
  EXPECT_EQ(tq::to_nfc("caf" + kEAcuteNfd + "\xff"), "caf" + kEAcuteNfd + "\xff")
      << "invalid bytes: unchanged";
  EXPECT_EQ(tq::to_nfc("ascii/Only"), "ascii/Only");
  // Longer than the platform is given at once: done component by component.
  std::string long_path = Repeat("d" + kEAcuteNfd + "/", 400) + "end";
  // The path has 400 * 5 + 3 = 2003 bytes, but its components are short, so every one is still
  // composed.
  EXPECT_EQ(tq::to_nfc(long_path), Repeat("d" + kEAcuteNfc + "/", 400) + "end");
  // A single component over the limit is left as it is.
  std::string huge = Repeat(kEAcuteNfd, 400);  // 1200 bytes
  // The limit applies to the component by itself, and one that is too long passes through without
  // an error.
  EXPECT_EQ(tq::to_nfc("a/" + huge), "a/" + huge);
  EXPECT_EQ(tq::to_nfc(huge + "\xff"), huge + "\xff");
}

// The function is applied to non-ASCII components. ASCII ones bypass it and are lowered if the
// flag is true, or copied if it is false. Empty components and slashes stay where they were.
TEST(Unicode, PerComponent) {
  auto mark = [](const std::string& s) { return "<" + s + ">"; };
  EXPECT_EQ(tq::per_component("A//" + kEAcuteNfc + "/B", true, mark), "a//<" + kEAcuteNfc + ">/b");
  EXPECT_EQ(tq::per_component("A/B/", false, mark), "A/B/");
  // 600 two-byte letters make 1200 bytes.
  std::string huge = Repeat(kEAcuteNfc, 600);
  EXPECT_EQ(tq::per_component(huge, false, mark), huge) << "over 1024 bytes: copied";
}

// Names that differ in case or in composition must share a key, while accents still count: é does
// not match e.
TEST(Unicode, FoldKeys) {
  EXPECT_EQ(tq::fold_name_key("R" + kEAcuteNfd + "sum" + kEAcuteNfd + ".TXT"),
            tq::fold_name_key("r" + kEAcuteNfc + "sum" + kEAcuteNfc + ".txt"));
  EXPECT_EQ(tq::fold_name_key(kECapNfd), kEAcuteNfc);
  EXPECT_EQ(tq::fold_name_key("ABC.zip"), "abc.zip");
  EXPECT_NE(tq::fold_name_key("a" + kEAcuteNfc), tq::fold_name_key("ae"));
  // Long names: ASCII components are lowered, non-ASCII ones folded.
  std::string long_path = Repeat("X" + kECapNfd + "/", 300);
  EXPECT_EQ(tq::fold_name_key(long_path), Repeat("x" + kEAcuteNfc + "/", 300));
  // One invalid byte leaves the whole name as it was, capitals included.
  EXPECT_EQ(tq::fold_name_key(long_path + "\xff"), long_path + "\xff");
}

// The hash must equal the hash of the fold key whichever way it is worked out; otherwise two names
// with equal keys could land under different hashes.
TEST(Unicode, FoldHash) {
  const std::string han = "\xed\x95\x9c\xea\xb8\x80";  // 한글
  EXPECT_EQ(tq::fold_name_hash("ABC" + han), Fnv1a("abc" + han));
  EXPECT_EQ(tq::fold_name_hash("ABC" + han), Fnv1a(tq::fold_name_key("ABC" + han)));
  EXPECT_EQ(tq::fold_name_hash("R" + kEAcuteNfd + "SUME.TXT"),
            tq::fold_name_hash("r" + kEAcuteNfc + "sume.txt"));
  EXPECT_EQ(tq::fold_name_hash(""), 0xcbf29ce484222325ULL);
  // Over the limit with a huge Hangul component: the direct way would lower ASCII inside
  // it, the key leaves that component alone; the hash follows the key.
  std::string huge = "A" + Repeat(han, 200);
  EXPECT_EQ(tq::fold_name_hash(huge), Fnv1a(tq::fold_name_key(huge)));
  EXPECT_EQ(tq::fold_name_key(huge), huge);
}

// A quick test that may say no too often: the composed é is already NFC and still gets false. True
// has to be certain, false means just that it can't be told this way.
TEST(Unicode, PlainlyNfc) {
  struct Case {
    std::string text;
    bool plain;
  };
  const Case cases[] = {
      {"abc", true},
      {"\xe3\x81\x82", true},           // あ U+3042
      {"\xe3\x82\xa2", true},           // ア U+30A2
      {"\xe4\xb8\x80", true},           // 一 U+4E00
      {"\xed\x95\x9c", true},           // 한 U+D55C
      {"\xe3\x82\x99", false},          // U+3099, a combining sound mark
      {kEAcuteNfc, false},
      {"\xe3\x81", false},              // cut short
      {"\xf0\x9f\x98\x80", false},
  };
  for (const Case& c : cases) EXPECT_EQ(tq::plainly_nfc(c.text), c.plain) << c.text;
}

// Empty and "." components go, as do leading and trailing slashes. ".." is kept and never
// resolved, so "a/../b" stays as it is. A dot that begins a longer name is part of that name.
TEST(Unicode, CleanPath) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"./", ""},       {"../x", "../x"},    {"/a/./b/", "a/b"},
      {"a//b", "a/b"},  {".", ""},           {"a/../b", "a/../b"},
      {"..", ".."},     {".hidden/x", ".hidden/x"}, {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(tq::clean_path(c.in), c.out) << c.in;
  // normalize_path cleans the path and also composes its letters.
  EXPECT_EQ(tq::normalize_path("/./d" + kEAcuteNfd + "//x"), "d" + kEAcuteNfc + "/x");
}

TEST(Unicode, NfcNameAndNewDirs) {
  testsupport::TempDir dir;
  // An existing folder stored decomposed keeps its spelling.
  std::filesystem::create_directory(dir / ("exist" + kEAcuteNfd));
  std::string base = dir.path().string() + "/exist" + kEAcuteNfd;
  EXPECT_EQ(tq::nfc_new_dirs(base + "/new" + kEAcuteNfd + " sub/fil" + kEAcuteNfd),
            base + "/new" + kEAcuteNfc + " sub/fil" + kEAcuteNfc);
  EXPECT_EQ(tq::nfc_new_dirs(base), base);
  EXPECT_EQ(tq::nfc_new_dirs("rel" + kEAcuteNfd + "/x"), "rel" + kEAcuteNfc + "/x")
      << "nothing exists: all of it";
  EXPECT_EQ(tq::nfc_new_dirs("/nonexistent-root" + kEAcuteNfd), "/nonexistent-root" + kEAcuteNfc);
  // nfc_name composes the last component and leaves the folders before it alone.
  EXPECT_EQ(tq::nfc_name("d" + kEAcuteNfd + "/f" + kEAcuteNfd), "d" + kEAcuteNfd + "/f" + kEAcuteNfc);
  EXPECT_EQ(tq::nfc_name("f" + kEAcuteNfd), "f" + kEAcuteNfc);
}

TEST(Unicode, WideConversions) {
  EXPECT_EQ(tq::utf8_to_wide("\xff"), std::wstring(1, wchar_t(0xFFFD)));
  EXPECT_EQ(tq::utf8_to_wide("a\xc3\xa9\xed\x95\x9c\xf0\x9f\x98\x80"),
            (std::wstring{L'a', wchar_t(0xE9), wchar_t(0xD55C), wchar_t(0x1F600)}));
  // Here a cut-short sequence gives one mark per byte, unlike utf8_decode, which gave a single
  // mark for F0 9F 98.
  EXPECT_EQ(tq::utf8_to_wide("\xe2\x82"), (std::wstring{wchar_t(0xFFFD), wchar_t(0xFFFD)}))
      << "a lead without its follow bytes";
  // Surrogates and values above 0x10FFFF have no UTF-8 form and become U+FFFD, the bytes EF BF BD.
  // The text after them is still converted.
  const wchar_t surrogate[] = {0xD800, 0};
  EXPECT_EQ(tq::wide_to_utf8(surrogate), "\xef\xbf\xbd");
  const wchar_t high[] = {0x110000, L'x', 0};
  EXPECT_EQ(tq::wide_to_utf8(high), "\xef\xbf\xbdx");
  std::wstring with_zero = {L'a', 0, L'b'};
  EXPECT_EQ(tq::wide_to_utf8(with_zero), "a") << "stops at the first zero";
  EXPECT_EQ(tq::wide_to_utf8(tq::utf8_to_wide("caf\xc3\xa9 \xf0\x9f\x98\x80")), "caf\xc3\xa9 \xf0\x9f\x98\x80");
  // A null pointer counts as empty text.
  EXPECT_EQ(tq::wide_to_utf8(static_cast<const wchar_t*>(nullptr)), "");
}

}  // namespace
