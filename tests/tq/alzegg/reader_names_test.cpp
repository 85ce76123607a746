// Password byte forms and the name helpers of the ALZ and EGG readers.
#include "tq/alzegg/reader_names.h"

#include <gtest/gtest.h>

#include "tq/alzegg/password_variants.h"
#include "tests/support/ZipFixtures.h"

using namespace tqtest;

namespace {

// Lets legacy byte strings be written as hex, so that a following letter cannot be read as part of
// a \x escape.
std::string H(const char* hex) {
  const auto v = FromHex(hex);
  return std::string(v.begin(), v.end());
}

// Expected legacy bytes as `iconv -f UTF-8 -t CP949` and `-t CP932` give them.
const std::string kHangulNfc = "\xed\x95\x9c\xea\xb8\x80";  // 한글
// Each syllable is split into three jamo of three bytes, so these 18 bytes stand for the same text
// as the 6 in kHangulNfc.
const std::string kHangulNfd =
    "\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab"              // ᄒ ᅡ ᆫ
    "\xe1\x84\x80\xe1\x85\xb3\xe1\x86\xaf";             // ᄀ ᅳ ᆯ
// One precomposed code point, against a base letter plus a combining voiced mark in kGaNfd.
const std::string kGaNfc = "\xe3\x82\xac";              // ガ
const std::string kGaNfd = "\xe3\x82\xab\xe3\x82\x99";  // カ + ゙

// Comparing whole vectors checks order as well as content: legacy code page bytes first, then NFC,
// then the password as given. Equal forms appear once, so "abc" yields a single entry.
TEST(PasswordVariants, FormsInOrder) {
  struct Case {
    const char* label;
    std::string password;
    int codepage;
    std::vector<std::string> forms;
  } cases[] = {
      {"ascii, 949", "abc", 949, {"abc"}},
      {"ascii, auto", "abc", 0, {"abc"}},
      {"ascii, 932", "abc", 932, {"abc"}},
      {"hangul as NFC, 949", kHangulNfc, 949, {H("c7d1b1db"), kHangulNfc}},
      {"hangul as NFD, 949", kHangulNfd, 949, {H("c7d1b1db"), kHangulNfc, kHangulNfd}},
      {"hangul as NFD, utf-8", kHangulNfd, 65001, {H("c7d1b1db"), kHangulNfc, kHangulNfd}},
      // 932 has no Hangul: its form is left out.
      {"hangul, 932", kHangulNfc, 932, {H("c7d1b1db"), kHangulNfc}},
      {"kana as NFD, 932", kGaNfd, 932, {H("834b"), H("abac"), kGaNfc, kGaNfd}},
      {"kana, auto", kGaNfc, 0, {H("abac"), kGaNfc}},
      // 949 has no é.
      {"latin, 1252", "caf\xc3\xa9", 1252, {"caf\xe9", "caf\xc3\xa9"}},
      // Not UTF-8: no legacy form, NFC leaves it as it is.
      {"invalid, 949", "\xff\xfe", 949, {"\xff\xfe"}},
      {"empty", "", 949, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(tq::password_variants(c.password, c.codepage), c.forms);
  }
}

// Backslashes count as slashes, and slashes are stripped at both ends. Inner doubles and dot
// segments survive, as "//a//b//" giving "a//b" shows.
TEST(ReaderNames, CleanArchiveName) {
  struct Case {
    const char *in, *out;
  } cases[] = {{"\\dir\\file\\", "dir/file"},
               {"///", ""},
               {"", ""},
               {"a/b", "a/b"},
               {"//a//b//", "a//b"},
               {"./x/../y", "./x/../y"},
               {"\\", ""},
               {"name", "name"}};
  for (const Case& c : cases) EXPECT_EQ(tq::clean_archive_name(c.in), c.out) << c.in;
}

// An entry becomes a directory if its size is 0 and another name continues it after a slash. "ab"
// is therefore no parent of "abc/d", and an "a" holding 3 bytes stays a file despite "a/b".
TEST(ReaderNames, InferDirs) {
  struct Case {
    const char* label;
    std::vector<std::string> names;
    std::vector<uint64_t> sizes;
    std::vector<bool> before, after;
  } cases[] = {
      {"empty parent", {"a", "a/b"}, {0, 5}, {false, false}, {true, false}},
      {"parent with data", {"a", "a/b"}, {3, 5}, {false, false}, {false, false}},
      {"deep prefixes",
       {"a/b", "a", "a/b/c/"},
       {0, 0, 0},
       {false, false, false},
       {true, true, false}},
      {"prefix only of a longer name", {"ab", "abc/d"}, {0, 1}, {false, false}, {false, false}},
      {"set flags stay", {"x", "y"}, {0, 9}, {true, true}, {true, true}},
      {"order does not matter", {"p/q", "p"}, {1, 0}, {false, false}, {false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // infer_dirs updates the flags in place, so it works on a copy of the constant case.
    std::vector<bool> flags = c.before;
    tq::infer_dirs(c.names, c.sizes, flags);
    EXPECT_EQ(flags, c.after);
  }
}

// A slash is added only when dir is neither empty nor already ends in one, so "/" and "x" give
// "/x".
TEST(ReaderNames, VolJoin) {
  struct Case {
    const char *dir, *name, *out;
  } cases[] = {{"", "x.alz", "x.alz"},
               {"/d/", "x", "/d/x"},
               {"/d", "x", "/d/x"},
               {"/", "x", "/x"},
               {"rel", "v.egg", "rel/v.egg"}};
  for (const Case& c : cases) EXPECT_EQ(tq::vol_join(c.dir, c.name), c.out) << c.dir;
}

}  // namespace
