// Path parts, name lengths as file systems count them, temporary and unique names.
#include "tq/core/names.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace {

// n counts copies of s, not bytes: Repeat(kHan, 100) is 300 bytes long.
std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The four differ in how bytes, UTF-16 units and decomposed units relate: 3, 1, 3 for kHan; 3, 1,
// 2 for kGa; 2, 1, 2 for kEAcute; 4, 2, 2 for kEmoji, which needs a surrogate pair.
const std::string kHan = "\xed\x95\x9c";   // U+D55C, with a final consonant
const std::string kGa = "\xea\xb0\x80";    // U+AC00, without one
const std::string kEAcute = "\xc3\xa9";    // decomposes into two units
const std::string kEmoji = "\xf0\x9f\x98\x80";

// A dot makes an extension only when it is neither the first nor the last character of the base
// name, and dots in the folder part do not count. A trailing slash leaves an empty base name, and
// the folder of "/x" is the root itself.
TEST(Names, PartsOfPaths) {
  struct Case {
    std::string path, base, dir, ext;
  };
  const Case cases[] = {
      {"a/b.TaR", "b.TaR", "a", "tar"},
      {"ARCHIVE.ZIP", "ARCHIVE.ZIP", "", "zip"},
      {".zip", ".zip", "", ""},
      {"dir/.profile", ".profile", "dir", ""},
      {"name.", "name.", "", ""},
      {"/x", "x", "/", ""},
      {"a.b/c", "c", "a.b", ""},
      {"a/b/", "", "a/b", ""},
      {"x.tar.GZ", "x.tar.GZ", "", "gz"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tq::base_name(c.path), c.base) << c.path;
    EXPECT_EQ(tq::dir_name(c.path), c.dir) << c.path;
    EXPECT_EQ(tq::ext_lower(c.path), c.ext) << c.path;
  }
  // Only ASCII letters change; the two bytes of the accented capital pass through, so UTF-8 stays
  // intact.
  EXPECT_EQ(tq::lower_ascii("AbC\xc3\x89Z"), "abc\xc3\x89z");
  EXPECT_TRUE(tq::ends_with("a.zip", ".zip"));
  // A suffix longer than the text is simply no match.
  EXPECT_FALSE(tq::ends_with("zip", "a.zip"));
  EXPECT_TRUE(tq::starts_with("abc", ""));
  EXPECT_FALSE(tq::starts_with("ab", "abc"));
}

TEST(Names, UnitsByFileSystem) {
  // The first flag counts UTF-16 units instead of bytes, the second counts them after
  // decomposition.
  const tq::NameCount bytes{false, false}, utf16{true, false}, nfd{true, true};
  struct Case {
    std::string name;
    uint64_t bytes, utf16, nfd;
  };
  // The mixed row is the sum of its parts: 1 + 3 + 2 + 3 = 9 bytes, four UTF-16 units, and 1 + 3 +
  // 2 + 2 = 8 decomposed units.
  const Case cases[] = {
      {"abc", 3, 3, 3},
      {kHan, 3, 1, 3},
      {kGa, 3, 1, 2},
      {kEAcute, 2, 1, 2},
      {kEmoji, 4, 2, 2},
      {"a" + kHan + kEAcute + kGa, 9, 4, 8},
      {"\xff", 1, 2, 2},  // counted as the lead of a supplementary character
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tq::name_units(c.name, bytes), c.bytes) << c.name;
    EXPECT_EQ(tq::name_units(c.name, utf16), c.utf16) << c.name;
    EXPECT_EQ(tq::name_units(c.name, nfd), c.nfd) << c.name;
  }
}

// The limit is 255 units and is inclusive. The same 100 syllables fit or not depending on the
// unit, so a length means nothing without its NameCount.
TEST(Names, TooLong) {
  const tq::NameCount bytes{false, false}, utf16{true, false}, nfd{true, true};
  EXPECT_TRUE(tq::name_too_long(std::string(300, 'a'), utf16));
  EXPECT_FALSE(tq::name_too_long(std::string(255, 'a'), bytes));
  EXPECT_TRUE(tq::name_too_long(std::string(256, 'a'), bytes));
  // 100 Hangul syllables: 300 bytes, 100 UTF-16 units, 300 decomposed units.
  EXPECT_TRUE(tq::name_too_long(Repeat(kHan, 100), bytes));
  EXPECT_FALSE(tq::name_too_long(Repeat(kHan, 100), utf16));
  EXPECT_TRUE(tq::name_too_long(Repeat(kHan, 100), nfd));
  EXPECT_FALSE(tq::name_too_long(Repeat(kGa, 100), nfd)) << "200 units";
}

TEST(Names, FitNameKeepsTheSuffixWhole) {
  const tq::NameCount utf16{true, false}, nfd{true, true};
  std::string fitted = tq::fit_name(std::string(300, 'a'), " (2).txt", utf16);
  // The suffix takes 8 units, which leaves 247 for the stem.
  EXPECT_EQ(fitted, std::string(255 - 8, 'a') + " (2).txt");
  // Hangul with final consonants decompose into three units each.
  fitted = tq::fit_name(Repeat(kHan, 100), ".txt", nfd);
  // An 84th syllable would give 84 * 3 + 4 = 256, one over the limit, so the cut leaves two units
  // unused.
  EXPECT_EQ(fitted, Repeat(kHan, 83) + ".txt");  // 83 * 3 + 4 = 253
  EXPECT_EQ(tq::name_units(fitted, nfd), 253u);
  fitted = tq::fit_name(Repeat(kHan, 100), ".txt", utf16);
  EXPECT_EQ(fitted, Repeat(kHan, 100) + ".txt") << "fits in UTF-16 units";
  // 200 emoji are 400 units. 127 of them fill 254, and the last unit stays empty because half a
  // pair is no character.
  fitted = tq::fit_name(Repeat(kEmoji, 200), "", utf16);
  EXPECT_EQ(fitted, Repeat(kEmoji, 127)) << "a surrogate pair is never split";
  // A suffix alone over the limit empties the stem and stays whole.
  EXPECT_EQ(tq::fit_name("abc", std::string(260, 'x'), utf16), std::string(260, 'x'));
}

// The result is the path, the tag and eight lowercase hex digits, so the temporary file lies in
// the same folder as the target.
TEST(Names, TempNameBesideThePath) {
  const std::regex digits("[0-9a-f]{8}");
  std::string t = tq::temp_name("/out/report.zip", ".tqtmp-");
  // Must hold before the substr calls below: 15 characters of path and 7 of tag put the digits at
  // index 22.
  ASSERT_EQ(t.size(), std::string("/out/report.zip.tqtmp-").size() + 8);
  EXPECT_EQ(t.substr(0, 22), "/out/report.zip.tqtmp-");
  EXPECT_TRUE(std::regex_match(t.substr(22), digits)) << t;
  EXPECT_NE(tq::temp_name("/out/report.zip", ".tqtmp-"), t) << "drawn anew each time";

  // 200 bytes of three-byte characters keep 120 bytes, 40 whole characters.
  std::string long_name = Repeat(kHan, 66) + "ab";  // byte 120 starts a character
  t = tq::temp_name("d/" + long_name, ".tqpart-");
  // The folder's two characters are not part of the 120 bytes, which limit the base name alone.
  EXPECT_EQ(t.substr(0, 2 + 120), "d/" + Repeat(kHan, 40));
  EXPECT_EQ(t.substr(122, 8), ".tqpart-");
  // Shifted by one byte, byte 120 is inside a character: the cut moves back to its start.
  t = tq::temp_name("a" + Repeat(kHan, 66), ".tqtar-");
  // One letter and 39 syllables end at byte 118. The next syllable covers bytes 118 to 120, so a
  // cut at 120 would split it.
  EXPECT_EQ(t.substr(0, 118), "a" + Repeat(kHan, 39));
  EXPECT_EQ(t.substr(118, 7), ".tqtar-");
}

// The number goes before the extension, and ".tar.gz" moves as one. The path itself is not tried:
// rows where nothing is taken still get 2.
TEST(Names, UniqueName) {
  const tq::NameCount plain{false, false};
  struct Case {
    std::string path;
    std::set<std::string> taken;
    std::string expected;
    int number;
  };
  const Case cases[] = {
      {"dir/a.tar.gz", {"dir/a.tar.gz"}, "dir/a (2).tar.gz", 2},
      {"dir/A.TAR.GZ", {}, "dir/A (2).TAR.GZ", 2},
      {".config", {".config"}, ".config (2)", 2},
      {"x/.tar.gz", {}, "x/.tar (2).gz", 2},  // the stem ".tar" is too short to move
      {"/top", {}, "/top (2)", 2},
      {"f.txt", {"f (2).txt", "f (3).txt"}, "f (4).txt", 4},
      {"noext", {}, "noext (2)", 2},
      {"d/name.averyveryverylongextension", {}, "d/name (2).averyveryverylongextension", 2},
  };
  for (const Case& c : cases) {
    // Starts at a value no row expects, so a number left unset would fail.
    int number = -1;
    // The callback receives the whole path with its folder, as the taken sets show, not just the
    // base name.
    std::string got = tq::unique_name(
        c.path, [&](const std::string& p) { return c.taken.count(p) > 0; }, plain, 2, &number);
    EXPECT_EQ(got, c.expected) << c.path;
    EXPECT_EQ(number, c.number) << c.path;
  }
}

TEST(Names, UniqueNameStartsAndGivesUp) {
  const tq::NameCount plain{false, false};
  int number = -1;
  auto none = [](const std::string&) { return false; };
  auto all = [](const std::string&) { return true; };
  EXPECT_EQ(tq::unique_name("a.txt", none, plain, 7, &number), "a (7).txt");
  EXPECT_EQ(number, 7);
  // A start below 2 is raised to 2, since the plain name counts as the first.
  EXPECT_EQ(tq::unique_name("a.txt", none, plain, 0, &number), "a (2).txt");
  // When no number is free the path gets a fixed ending and the number is 0. The callback calls
  // that name taken too, so the caller must not assume that this result is free.
  EXPECT_EQ(tq::unique_name("dir/a.txt", all, plain, 2, &number), "dir/a.txt.tq-new");
  EXPECT_EQ(number, 0);
  // A start this high gives up at once, even though every name is free.
  EXPECT_EQ(tq::unique_name("a.txt", none, plain, 100000, &number), "a.txt.tq-new");
  EXPECT_EQ(number, 0);
  EXPECT_EQ(tq::unique_name("a.txt", none, false), "a (2).txt");
}

TEST(Names, UniqueNameFitsTheLimit) {
  // A long extension is only an extension when the name leaves room for the number.
  const tq::NameCount utf16{true, false};
  std::string ext = "." + std::string(20, 'e');
  std::string base = std::string(240, 's') + ext;  // 261 units
  std::string got = tq::unique_name("d/" + base, [](const std::string&) { return false; }, utf16, 2);
  // 240 + 1 + 10 + 4 = 255: ten letters of the long ending are cut and the number comes last.
  EXPECT_EQ(got, "d/" + std::string(240, 's') + "." + std::string(10, 'e') + " (2)")
      << "the whole name became the stem";
  EXPECT_EQ(tq::name_units(tq::base_name(got), utf16), 255u);

  std::string stem = Repeat(kHan, 300);
  got = tq::unique_name(stem + ".txt", [](const std::string&) { return false; }, utf16, 2);
  // Here the extension is short and stays whole; the stem gives way, down to 247 syllables of one
  // unit each.
  EXPECT_EQ(got, Repeat(kHan, 255 - 8) + " (2).txt");
}

}  // namespace
