/*
 * Checks the conversion between legacy code pages and UTF-8, from single table cells up to whole
 * strings. Cell and table tests look at the forward table from table_for and at the map back to
 * bytes from reverse_for; the round trips then compare decoding and encoding with text prepared by
 * the test helper. Further tables cover strict and lenient decoding, the lossy 949 encoder, and
 * the choice of pages from a text, a language tag or the environment. Environment tests set the
 * locale first and then run in a fresh process, because the system pages are read only once.
 */
#include "tq/core/codepage.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/tq/core/codepage_testutil.h"

namespace {

// The 29 pages that must have a table. A page added to the converter belongs here too, or the
// table and empty-input tests will not cover it.
constexpr int kAllPages[] = {437, 720, 737, 775, 850, 852, 855, 857, 860, 861,
                             862, 863, 865, 866, 869, 874, 932, 936, 949, 950,
                             1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258};

// Takes code points rather than text, so that expectations can name private-use characters and
// controls that would be unreadable in a literal.
std::string Utf8(std::u32string cps) {
  std::string out;
  for (char32_t c : cps) tq::put_utf8(out, c);
  return out;
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: with a signed char, 0xB1 would be negative and c >> 4 would index
  // before the digits. As written it gives "B1".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// One cell of a page after the patch list: the code point it decodes to, or none.
struct Cell {
  // The page number, which also selects the table the bytes are decoded with.
  int cp;
  std::string bytes;
  char32_t expected;  // 0 = undefined
};

// Prints the bytes as hex, since legacy bytes are mostly not valid UTF-8 and would garble a test
// report.
void PrintTo(const Cell& c, std::ostream* os) { *os << "CP" << c.cp << "_" << Hex(c.bytes); }

class CellTest : public ::testing::TestWithParam<Cell> {};

TEST_P(CellTest, DecodesAsTheWindowsTable) {
  const Cell& c = GetParam();
  std::string strict, lenient;
  const bool ok = tq::decode_codepage(c.bytes, c.cp, strict, true);
  // Lenient decoding succeeds even for undefined bytes; it fails only when the page itself is
  // unsupported.
  ASSERT_TRUE(tq::decode_codepage(c.bytes, c.cp, lenient, false));
  if (c.expected) {
    EXPECT_TRUE(ok) << "CP" << c.cp << " " << Hex(c.bytes);
    EXPECT_EQ(strict, Utf8({c.expected}));
    EXPECT_EQ(lenient, Utf8({c.expected}));
  } else {
    // Lenient decoding replaces the byte (a pair's lead alone) and reads on.
    EXPECT_FALSE(ok) << "CP" << c.cp << " " << Hex(c.bytes);
    // A strict failure hands back nothing, not even the part decoded before the bad byte.
    EXPECT_TRUE(strict.empty());
    // Only the first three bytes are compared, the length of U+FFFD in UTF-8. More may follow,
    // because after an undefined pair the trail byte can be read again as a character of its own.
    EXPECT_EQ(lenient.substr(0, 3), Utf8({0xFFFD})) << "CP" << c.cp << " " << Hex(c.bytes);
  }
}

// The user-defined areas run on from U+E000 without gaps, so the first and last cells check the
// row arithmetic. In 932 a row has 188 cells, since trail 7F is skipped: F080 is cell 63, U+E03F,
// and ten rows end at U+E757. In 949 a row has 94 cells, so C9 ends at U+E05D and FE goes on at
// U+E05E. In 950 a row has 157 cells, and the five rows from FA end at U+E310. 950 then continues
// with 8E to A0, 81 to 8D, and C6 to C8, not in byte order.
INSTANTIATE_TEST_SUITE_P(
    PatchList, CellTest,
    ::testing::Values(
        // C1 controls filled in the Windows pages, not in 1256 or the DOS pages.
        Cell{1252, "\x81", 0x81}, Cell{1252, "\x80", 0x20AC}, Cell{1250, "\x83", 0x83},
        Cell{874, "\x81", 0x81}, Cell{1256, "\x81", 0x067E},
        // Lone bytes of the double-byte pages.
        Cell{936, "\x80", 0x20AC}, Cell{949, "\x80", 0x80}, Cell{950, "\x80", 0x80},
        Cell{932, "\x80", 0x80}, Cell{932, "\xA0", 0}, Cell{932, "\xFD", 0},
        Cell{936, "\xFF", 0}, Cell{949, "\xFF", 0}, Cell{950, "\xFF", 0},
        Cell{932, "\xB1", 0xFF71},
        // Bytes the Windows tables leave undefined.
        Cell{1253, "\xAA", 0}, Cell{1253, "\xD2", 0}, Cell{1253, "\xFF", 0},
        Cell{1253, "\xE1", 0x03B1}, Cell{1257, "\xA1", 0}, Cell{1257, "\xA5", 0},
        Cell{874, "\xDB", 0}, Cell{874, "\xFF", 0}, Cell{874, "\xA1", 0x0E01},
        // 932 user-defined area.
        Cell{932, "\xF0\x40", 0xE000}, Cell{932, "\xF0\x80", 0xE03F},
        Cell{932, "\xF9\xFC", 0xE757}, Cell{932, "\x95\x5C", 0x8868},
        // 936 user-defined areas, first and last cells of each range.
        Cell{936, "\xAA\xA1", 0xE000}, Cell{936, "\xAF\xFE", 0xE233},
        Cell{936, "\xF8\xA1", 0xE234}, Cell{936, "\xFE\xFE", 0xE4C5},
        Cell{936, "\xA1\x40", 0xE4C6}, Cell{936, "\xA7\xA0", 0xE765},
        Cell{936, "\xA2\xAB", 0xE766}, Cell{936, "\xA2\xE3", 0xE76C},
        Cell{936, "\xA8\xBF", 0xE7C8}, Cell{936, "\xD7\xFA", 0xE810},
        Cell{936, "\xFE\x50", 0xE815}, Cell{936, "\xFE\xA0", 0xE864},
        Cell{936, "\xD6\xD0", 0x4E2D},
        // 949 user-defined rows and its one removed pair.
        Cell{949, "\xC9\xA1", 0xE000}, Cell{949, "\xC9\xFE", 0xE05D},
        Cell{949, "\xFE\xA1", 0xE05E}, Cell{949, "\xFE\xFE", 0xE0BB},
        Cell{949, "\xA2\xE8", 0}, Cell{949, "\xC7\xD1", 0xD55C},
        // 950 user-defined rows.
        Cell{950, "\xFA\x40", 0xE000}, Cell{950, "\xFE\xFE", 0xE310},
        Cell{950, "\x8E\x40", 0xE311}, Cell{950, "\xA0\xFE", 0xEEB7},
        Cell{950, "\x81\x40", 0xEEB8}, Cell{950, "\x8D\xFE", 0xF6B0},
        Cell{950, "\xC6\xA1", 0xF6B1}, Cell{950, "\xC6\xFE", 0xF70E},
        Cell{950, "\xC7\x40", 0xF70F}, Cell{950, "\xC8\xFE", 0xF848},
        Cell{950, "\xA4\xA4", 0x4E2D},
        // 720 comes from its own table.
        Cell{720, "A", 'A'}, Cell{720, "\x80", 0x80}, Cell{720, "\x82", 0xE9},
        Cell{720, "\x98", 0x0621}, Cell{720, "\xFE", 0x25A0}, Cell{720, "\xFF", 0xA0}));

TEST(CodepageTables, EveryListedPageHasATableAndOthersNone) {
  for (int cp : kAllPages) {
    const tq::CpTable* t = tq::table_for(cp);
    ASSERT_NE(t, nullptr) << cp;
    EXPECT_EQ(t->cp, cp);
    // 932 uses the katakana middle dot as its default character, the other pages the question
    // mark.
    EXPECT_EQ(t->default_char, cp == 932 ? 0x30FB : 0x3F) << cp;
    // The same pointer must come back, so callers may hold on to a table without copying it.
    EXPECT_EQ(tq::table_for(cp), t) << "built once";
  }
  // These have no table even where decoding accepts the number: 65001 is UTF-8 and 0 stands for
  // the system page.
  for (int cp : {0, 65001, 20127, 28591, 1200, -1}) {
    EXPECT_EQ(tq::table_for(cp), nullptr) << cp;
    EXPECT_EQ(tq::reverse_for(cp), nullptr) << cp;
  }
}

// The host converter composes base letters with the marks that follow in 1255 and 1258;
// every byte must still stand alone in the tables (glibc holds a base letter back, waiting
// for a mark, and without a flush the tables shift by one).
TEST(CodepageComposingPages, EachByteStandsAlone) {
  for (int cp : {437, 720, 737, 775, 850, 852, 855, 857, 860, 861, 862, 863, 865, 866, 869, 874,
                 932, 936, 949, 950, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258}) {
    const tq::CpTable* t = tq::table_for(cp);
    ASSERT_NE(t, nullptr) << cp;
    // ASCII must map to itself in every page. A table shifted by one fails here at once.
    for (int b = 0; b < 0x80; ++b) EXPECT_EQ(t->single[b], b) << cp << " " << b;
  }
  // Marks such as EC in 1258 must decode to the bare combining character, U+0301, and must not be
  // merged with the letter before them.
  const struct {
    int cp;
    int byte;
    int32_t cell;  // -1 undefined
  } cells[] = {{1258, 'A', 'A'},     {1258, 0xEC, 0x0301}, {1258, 0xC3, 0x0102}, {1258, 0xFD, 0x01B0},
               {1258, 0x81, 0x81},   {1255, 0xE0, 0x05D0}, {1255, 0xFA, 0x05EA}, {1255, 0xCA, 0x05BA},
               {1255, 0xC4, 0x05B4}, {1255, 0xD9, -1},     {1255, 0xFF, -1}};
  for (const auto& c : cells) {
    const int32_t cell = tq::table_for(c.cp)->single[c.byte];
    // An undefined cell still carries a code, so it is tested through cell_defined and not by
    // comparing values.
    if (c.cell < 0)
      EXPECT_FALSE(tq::cell_defined(cell)) << c.cp << " " << c.byte;
    else
      EXPECT_EQ(cell, c.cell) << c.cp << " " << c.byte;
  }
  const std::string hebrew = "שָׁלוֹם";  // letters with points, one code point per byte
  std::string out;
  // Strict mode would fail on any undefined byte, and the equality shows that letters and points
  // come back separately and in order.
  ASSERT_TRUE(tq::decode_codepage(cptest::Encode(hebrew, 1255), 1255, out, true));
  EXPECT_EQ(out, hebrew);
}

TEST(CodepageTables, ConcurrentFirstUsersShareOneBuild) {
  constexpr int kThreads = 8;
  // Plain arrays need no lock here: each thread writes only its own index, and join makes the
  // writes visible to the comparisons.
  const tq::CpTable* tables[kThreads] = {};
  const tq::CpReverse* maps[kThreads] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      // The reverse map is asked for before the forward table, so a first use that starts from the
      // map is covered as well.
      maps[i] = tq::reverse_for(950);
      tables[i] = tq::table_for(950);
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(tables[i], tables[0]);
    EXPECT_EQ(maps[i], maps[0]);
  }
  ASSERT_NE(maps[0], nullptr);
  // Equal pointers could all be null or lead to an empty map, so one known character is looked up
  // too.
  EXPECT_EQ(maps[0]->at(0x4E2D), 0xA4A4);
}

TEST(CodepageTables, LeadBytesOfTheDoubleBytePages) {
  const std::pair<int, std::vector<std::pair<int, int>>> leads[] = {
      {932, {{0x81, 0x9F}, {0xE0, 0xFC}}},
      {936, {{0x81, 0xFE}}},
      {949, {{0x81, 0xFE}}},
      {950, {{0x81, 0xFE}}}};
  for (const auto& [cp, ranges] : leads) {
    const tq::CpTable* t = tq::table_for(cp);
    ASSERT_NE(t, nullptr);
    // Lead bytes are numbered densely in byte order. In 932 the bytes 81 to 9F take 0 to 30 and E0
    // to FC take 31 to 59.
    int expectIndex = 0;
    for (int b = 0; b < 256; ++b) {
      bool lead = false;
      for (auto [lo, hi] : ranges) lead = lead || (b >= lo && b <= hi);
      if (!lead) {
        EXPECT_EQ(t->lead_index[b], -1) << cp << " " << b;
        continue;
      }
      EXPECT_EQ(t->lead_index[b], expectIndex++) << cp << " " << b;
      // A lead byte has no meaning alone, so its single cell is undefined but carries the page's
      // default character.
      EXPECT_FALSE(tq::cell_defined(t->single[b]));
      EXPECT_EQ(tq::cell_code(t->single[b]), static_cast<uint32_t>(t->default_char));
    }
    // Each lead owns a block of 256 cells, one for every possible trail byte: 60 leads make 15360
    // cells in 932, and 126 make 32256 in each of the others.
    EXPECT_EQ(t->pairs.size(), static_cast<size_t>(expectIndex) * 256);
  }
}

TEST(CodepageTables, UndefinedCellsCarryTheirPrivateUseCodePoint) {
  // The detector reads what an undefined cell carries.
  const struct {
    int cp;
    int byte;
    uint32_t carried;
  } cases[] = {{1253, 0xAA, 0xF8F9}, {1253, 0xFF, 0xF8FB}, {1257, 0xA5, 0xF8FD},
               {874, 0xDE, 0xF8C4},  {874, 0xFC, 0xF8C5},  {932, 0xA0, 0xF8F0},
               {932, 0xFF, 0xF8F3},  {936, 0xFF, 0xF8F5},  {949, 0xFF, 0xF8F7},
               {950, 0xFF, 0xF8F8}};
  for (const auto& c : cases) {
    const tq::CpTable* t = tq::table_for(c.cp);
    ASSERT_NE(t, nullptr);
    // cell_code gives the code without the undefined mark, which is why both the code and the mark
    // are checked. Changing a carried value would change what the detector sees.
    EXPECT_EQ(tq::cell_code(t->single[c.byte]), c.carried) << c.cp << " " << c.byte;
    EXPECT_FALSE(tq::cell_defined(t->single[c.byte])) << c.cp << " " << c.byte;
  }
  const tq::CpTable* t932 = tq::table_for(932);
  EXPECT_EQ(tq::cell_code(t932->pair(0x85, 0x40)), 0x30FBu) << "an undefined 932 pair carries U+30FB";
}

// Real words, encoded by iconv, come back through the tables unchanged both ways.
struct WordsCase {
  int cp;
  std::vector<std::string> words;
};

void PrintTo(const WordsCase& c, std::ostream* os) { *os << "CP" << c.cp; }

class RoundTripTest : public ::testing::TestWithParam<WordsCase> {};

// Each word has to decode to itself and then encode to the same bytes the helper produced. The
// second half also fails if the reverse map prefers a different cell for a character that has
// several.
TEST_P(RoundTripTest, MatchesTheSystemConverter) {
  const WordsCase& c = GetParam();
  const auto legacy = cptest::Encode(c.words, c.cp);
  for (size_t i = 0; i < c.words.size(); ++i) {
    std::string decoded, encoded;
    EXPECT_TRUE(tq::decode_codepage(legacy[i], c.cp, decoded, true)) << c.words[i];
    EXPECT_EQ(decoded, c.words[i]);
    EXPECT_TRUE(tq::encode_codepage(c.words[i], c.cp, encoded)) << c.words[i];
    EXPECT_EQ(Hex(encoded), Hex(legacy[i])) << c.words[i];
  }
}

// Some words are chosen for their trail bytes: in 932 both 表 and ソ end in 5C, the backslash, and
// so do all three characters of 許功蓋 in 950. Code that treated such a byte as a separator would
// break them.
INSTANTIATE_TEST_SUITE_P(
    Words, RoundTripTest,
    ::testing::Values(
        WordsCase{949, {"한글 문서.txt", "사진/여행 2019.jpg", "가나다라", "ㄱㄴㄷ", "漢字"}},
        WordsCase{932, {"表示.txt", "ひらがな", "カタカナ", "ｶﾀｶﾅ", "東京タワー", "ソ連"}},
        WordsCase{936, {"中文文件夹", "北京欢迎你.jpg", "简体字"}},
        WordsCase{950, {"繁體中文", "台北101.png", "許功蓋"}},
        WordsCase{1251, {"Привет мир", "Файл.txt"}},
        WordsCase{866, {"Документы", "Ёлка"}},
        WordsCase{1253, {"Ελληνικά", "αρχείο.doc"}},
        WordsCase{1252, {"Café Müller", "€ façade"}},
        WordsCase{1250, {"Żółć", "Příliš žluťoučký"}},
        WordsCase{1254, {"Türkçe ığdır"}},
        WordsCase{1256, {"مرحبا"}},
        WordsCase{1257, {"Ąžuolas"}},
        WordsCase{874, {"ภาษาไทย"}},
        WordsCase{437, {"Ñandú ½"}},
        WordsCase{850, {"Ærø"}}));

// When several pairs decode to one character, encoding must pick the numerically lowest, so that
// the result does not depend on the order in which the map is filled.
TEST(CodepageReverse, LowestPairWinsAmongPairs) {
  // U+FFE2 sits at 81CA, EEF9 and FA54 in 932; U+2550 at A2A4 and F9F9 in 950.
  std::string out;
  ASSERT_TRUE(tq::encode_codepage("\xEF\xBF\xA2", 932, out));
  EXPECT_EQ(Hex(out), "81CA");
  ASSERT_TRUE(tq::encode_codepage("\xE2\x88\xB5", 932, out));  // U+2235 at 81E6, 879A, FA5B
  EXPECT_EQ(Hex(out), "81E6");
  ASSERT_TRUE(tq::encode_codepage("\xE2\x95\x90", 950, out));
  EXPECT_EQ(Hex(out), "A2A4");
}

TEST(CodepageReverse, EveryDefinedCellIsReachable) {
  // Each defined code point encodes to some cell that decodes back to it.
  for (int cp : {932, 936, 949, 950, 1252, 720}) {
    const tq::CpTable* t = tq::table_for(cp);
    const tq::CpReverse* rev = tq::reverse_for(cp);
    ASSERT_TRUE(t && rev);
    for (const auto& [code, value] : *rev) {
      // A map value above FF is a pair with the lead in the high byte, so A4A4 means lead A4 and
      // trail A4. Smaller values are single bytes.
      const int32_t cell = value > 0xFF ? t->pair(value >> 8, value & 0xFF) : t->single[value];
      ASSERT_EQ(cell, static_cast<int32_t>(code)) << cp << " " << value;
      if (value > 0xFF) {
        ASSERT_TRUE(t->is_lead(value >> 8));
      } else {
        ASSERT_FALSE(t->is_lead(static_cast<uint8_t>(value)));
      }
    }
  }
}

TEST(CodepageReverse, SingleByteWinsOverAPair) {
  // No patched page maps one code point to both forms, so a crafted table shows it.
  tq::CpTable t;
  // Begins with no lead bytes, ASCII mapped to itself and all other cells undefined; the top bit
  // is the undefined mark and 3F the code carried with it. Only the cells set below can then
  // influence the result.
  for (auto& li : t.lead_index) li = -1;
  for (int b = 0; b < 256; ++b) t.single[b] = b < 0x80 ? b : static_cast<int32_t>(0x80000000u | 0x3F);
  // Two lead bytes, so the pair table needs two blocks of 256 cells, and a pair sits at lead index
  // * 256 + trail.
  t.lead_index[0x81] = 0;
  t.lead_index[0x82] = 1;
  t.pairs.assign(2 * 256, static_cast<int32_t>(0x80000000u | 0x3F));
  // U+20AC is given both a single byte and the pair 8150, and the single byte must win.
  t.single[0xA0] = 0x20AC;
  t.pairs[0 * 256 + 0x50] = 0x20AC;
  // U+4E00 sits at 8160 and 8241. The whole pair value is compared, so 8160 wins although 41 is
  // the lower trail byte.
  t.pairs[0 * 256 + 0x60] = 0x4E00;
  t.pairs[1 * 256 + 0x41] = 0x4E00;
  // Here the trails are equal and the lower lead decides: 8140 before 8240.
  t.pairs[0 * 256 + 0x40] = 0x4E01;
  t.pairs[1 * 256 + 0x40] = 0x4E01;
  const tq::CpReverse rev = tq::make_reverse(t);
  EXPECT_EQ(rev.at(0x20AC), 0xA0);
  EXPECT_EQ(rev.at(0x4E00), 0x8160);
  EXPECT_EQ(rev.at(0x4E01), 0x8140);
  EXPECT_EQ(rev.at('A'), 'A');
}

TEST(CodepageDecode, EmptyInputSucceedsEverywhere) {
  for (int cp : kAllPages) {
    for (bool strict : {true, false}) {
      // The output starts filled, to show that it is cleared even when there is nothing to decode.
      std::string out = "junk";
      EXPECT_TRUE(tq::decode_codepage("", cp, out, strict)) << cp;
      EXPECT_TRUE(out.empty());
    }
  }
  std::string out = "junk";
  EXPECT_TRUE(tq::decode_codepage("", 65001, out, true));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(tq::encode_codepage("", 949, out));
  EXPECT_TRUE(out.empty());
}

// One input with its result in both modes. Where strictOk is false, strict is empty, because a
// failed strict call returns no text.
struct DecodeCase {
  const char* what;
  int cp;
  std::string bytes;
  bool strictOk;
  std::string strict;   // UTF-8
  std::string lenient;  // UTF-8
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << "CP" << c.cp << "_" << Hex(c.bytes); }

class DecodeRuleTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeRuleTest, StrictAndLenient) {
  const DecodeCase& c = GetParam();
  std::string out = "junk";
  EXPECT_EQ(tq::decode_codepage(c.bytes, c.cp, out, true), c.strictOk) << c.what;
  EXPECT_EQ(out, c.strict) << c.what;
  // Filled again so that a lenient call that left the output alone could not pass on the strict
  // result.
  out = "junk";
  EXPECT_TRUE(tq::decode_codepage(c.bytes, c.cp, out, false)) << c.what;
  EXPECT_EQ(out, c.lenient) << c.what;
}

const std::string kFFFD = "\xEF\xBF\xBD";

// After an undefined pair the decoder normally drops only the lead: 85 41 in 932 gives U+FFFD and
// "A". A trail of 5C is dropped with it, so no backslash appears that was never in the text. In A2
// E8 61 under 949, A2 is replaced, then E8 is tried as a lead with 61 and replaced as well, and
// "a" remains. Some literals are split in two because a hex escape would otherwise swallow the
// letter after it.
INSTANTIATE_TEST_SUITE_P(
    Rules, DecodeRuleTest,
    ::testing::Values(
        DecodeCase{"0x5C trail is part of the character", 932, "\x95\x5C\\a", true,
                   "\xE8\xA1\xA8\\a", "\xE8\xA1\xA8\\a"},
        DecodeCase{"undefined pair ending in 0x5C leaves no backslash", 932, "\x85\x5C" "abc", false, "",
                   kFFFD + "abc"},
        DecodeCase{"undefined pair with another trail drops only the lead", 932, "\x85\x41", false, "",
                   kFFFD + "A"},
        DecodeCase{"lead byte standing last", 949, "ab\xB0", false, "", "ab" + kFFFD},
        DecodeCase{"undefined single byte", 1253, "x\xAAy", false, "", "x" + kFFFD + "y"},
        DecodeCase{"UTF-8 strict keeps valid text", 65001, "\xED\x95\x9C", true, "\xED\x95\x9C",
                   "\xED\x95\x9C"},
        DecodeCase{"UTF-8 lenient replaces each ill-formed piece", 65001, "a\xC3(\xE0\x80z", false, "",
                   "a" + kFFFD + "(" + kFFFD + kFFFD + "z"},
        DecodeCase{"UTF-8 surrogates are ill-formed", 65001, "\xED\xA0\x80", false, "",
                   kFFFD + kFFFD + kFFFD},
        DecodeCase{"undefined pair reads its trail again", 949, "\xA2\xE8" "a", false, "",
                   kFFFD + kFFFD + "a"}));

// Lenient mode forgives bad bytes, not an unknown page. The false result is how a caller tells
// this from an empty text.
TEST(CodepageDecode, UnsupportedPageFailsLenientToo) {
  std::string out = "junk";
  EXPECT_FALSE(tq::decode_codepage("abc", 20127, out, false));
  EXPECT_TRUE(out.empty());
}

// A prefix that could be encoded, such as "abc" before the Hangul, must not survive the failure.
// UTF-8 as the target page is checked for well-formed input too, not just copied.
TEST(CodepageEncode, FailuresLeaveTheOutputEmpty) {
  const struct {
    const char* what;
    std::string text;
    int cp;
  } cases[] = {{"Hangul in 1252", "abc\xED\x95\x9C", 1252},
               {"emoji in 949", "\xF0\x9F\x98\x80", 949},
               {"ill-formed UTF-8", "ab\xC3", 1252},
               {"ill-formed UTF-8 to UTF-8", "\xFF", 65001},
               {"unsupported page", "abc", 20127}};
  for (const auto& c : cases) {
    std::string out = "junk";
    EXPECT_FALSE(tq::encode_codepage(c.text, c.cp, out)) << c.what;
    EXPECT_TRUE(out.empty()) << c.what;
  }
  std::string out;
  EXPECT_TRUE(tq::encode_codepage("\xED\x95\x9C", 65001, out));
  EXPECT_EQ(out, "\xED\x95\x9C");
}

TEST(CodepageEncode, LossyKorean) {
  const auto expectBytes = [](const std::string& utf8, const std::string& expected) {
    EXPECT_EQ(Hex(tq::encode_cp949_lossy(utf8)), Hex(expected)) << utf8;
  };
  // First shows that the exact encoder refuses this letter, so the "E" below really comes from the
  // lossy substitution.
  std::string e9;
  ASSERT_FALSE(tq::encode_codepage("\xC3\x89", 949, e9)) << "949 has no capital E acute";
  expectBytes("\xC3\x89", "E");
  expectBytes("\xC2\xA9", cptest::Encode("\xE2\x93\x92", 949));  // (c) -> circled c
  expectBytes("\xC2\xA5", cptest::Encode("\xEF\xBF\xA5", 949));  // yen -> full-width yen
  // The won sign becomes the single byte 5C, which is a backslash when read as ASCII.
  expectBytes("\xE2\x82\xA9", "\\");                              // won sign
  // One emoji gives two question marks, as many as it has UTF-16 units; the snowman, which needs
  // one unit, gives one.
  expectBytes("\xF0\x9F\x98\x80", "??");
  expectBytes("\xE2\x98\x83", "?");  // snowman: not in 949, no look-alike
  expectBytes("\xC3\xBF", "y");
  expectBytes("암호 À", cptest::Encode("암호 ", 949) + "A");
  // Ill-formed input gives an empty string, the same as empty input, so the result alone does not
  // reveal the failure.
  EXPECT_EQ(tq::encode_cp949_lossy("ab\xC3"), "") << "ill-formed UTF-8";
  EXPECT_EQ(tq::encode_cp949_lossy(""), "");
}

// pages is the exact list expected, with its order and any repeats.
struct TextCase {
  const char* text;
  std::vector<int> pages;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << "text_" << Hex(c.text); }

class TextPagesTest : public ::testing::TestWithParam<TextCase> {};

// The vectors are compared whole, so a page in the wrong place fails just like a missing one.
TEST_P(TextPagesTest, PagesInGroupOrder) {
  EXPECT_EQ(tq::codepages_for_text(GetParam().text), GetParam().pages) << GetParam().text;
}

// The list for accented Latin letters, which do not point to one script's page.
const std::vector<int> kOtherPages = {1252, 850, 437, 1250, 852, 1254, 857, 1257, 775, 1258};

// Each script found adds its group of pages, in a fixed order and not in the order of the text: 한漢
// and 漢한 give the same list. Repeats stay, so Hangul adds 949 and the ideographs then add 936,
// 950, 932 and 949 again. Plain ASCII, an emoji, empty text and ill-formed UTF-8 add nothing.
INSTANTIATE_TEST_SUITE_P(
    Scripts, TextPagesTest,
    ::testing::Values(TextCase{"한漢", {949, 936, 950, 932, 949}},
                      TextCase{"漢한", {949, 936, 950, 932, 949}},
                      TextCase{"ㅎ", {949}},
                      TextCase{"かな", {932}},
                      TextCase{"ｶﾅ", {932}},
                      TextCase{"Привет", {1251, 866, 855}},
                      TextCase{"Ωmega", {1253, 737, 869}},
                      TextCase{"שלום", {1255, 862}},
                      TextCase{"مرحبا", {1256, 720}},
                      TextCase{"ไทย", {874}},
                      TextCase{"Café", kOtherPages},
                      TextCase{"日本語とカナ", {932, 936, 950, 932, 949}},
                      TextCase{"password", {}},
                      TextCase{"\xF0\x9F\x98\x80", {}},
                      TextCase{"", {}},
                      TextCase{"\xC3", {}}));

// A language tag with the Windows (ANSI) page and the DOS (OEM) page expected for it.
struct TagCase {
  const char* tag;
  int ansi;
  int oem;
};

void PrintTo(const TagCase& c, std::ostream* os) { *os << "tag_" << c.tag; }

class TagTest : public ::testing::TestWithParam<TagCase> {};

TEST_P(TagTest, AnsiAndOem) {
  const auto [ansi, oem] = tq::codepages_for_tag(GetParam().tag);
  EXPECT_EQ(ansi, GetParam().ansi) << GetParam().tag;
  EXPECT_EQ(oem, GetParam().oem) << GetParam().tag;
}

// A script subtag outranks the region: zh-HK gives 950, but zh-Hans-HK gives 936. Case does not
// matter, and an underscore separates like a hyphen. English gets OEM page 437 for US or with no
// region, and 850 otherwise, so "en-USA" counts as some other region. An empty tag falls back to
// 1252 and 850.
INSTANTIATE_TEST_SUITE_P(
    Languages, TagTest,
    ::testing::Values(TagCase{"zh_Hant_HK", 950, 950}, TagCase{"zh-Hans-HK", 936, 936},
                      TagCase{"zh-HK", 950, 950}, TagCase{"zh-TW", 950, 950},
                      TagCase{"zh-CN", 936, 936}, TagCase{"zh", 936, 936},
                      TagCase{"sr-Latn-RS", 1250, 852}, TagCase{"sr-RS", 1251, 855},
                      TagCase{"sr-Cyrl", 1251, 855}, TagCase{"bs", 1250, 852},
                      TagCase{"bs-Cyrl", 1251, 855}, TagCase{"az-Cyrl", 1251, 866},
                      TagCase{"az", 1254, 857}, TagCase{"uz-Latn", 1254, 857},
                      TagCase{"en-US", 1252, 437}, TagCase{"en", 1252, 437},
                      TagCase{"en-GB", 1252, 850}, TagCase{"en-USA", 1252, 850},
                      TagCase{"en-Latn-US", 1252, 437}, TagCase{"KO_kr", 949, 949},
                      TagCase{"ja-JP", 932, 932}, TagCase{"ru-RU", 1251, 866},
                      TagCase{"el", 1253, 737}, TagCase{"tr", 1254, 857}, TagCase{"iw", 1255, 862},
                      TagCase{"fa-IR", 1256, 720}, TagCase{"lv", 1257, 775},
                      TagCase{"vi-VN", 1258, 1258}, TagCase{"th", 874, 874},
                      TagCase{"hsb", 1250, 852}, TagCase{"de-DE", 1252, 850},
                      TagCase{"", 1252, 850}));

// The system and device pages come from the user's languages, read once per process.
struct LocaleCase {
  // Value for the pinned locale, which decides the ANSI and OEM pages unless the LANGUAGE list
  // names others.
  const char* lang;
  const char* language;  // LANGUAGE list, or null
  int ansi;
  int oem;
  // The double-byte page assumed for the device, which can differ from ansi when the first
  // language is not Chinese, Japanese or Korean.
  int device;
};

void PrintTo(const LocaleCase& c, std::ostream* os) {
  *os << c.lang << (c.language ? std::string("_LANGUAGE_") + c.language : std::string());
}

class LocalePagesTest : public ::testing::TestWithParam<LocaleCase> {};

TEST_P(LocalePagesTest, FromTheEnvironment) {
  const LocaleCase& c = GetParam();
  // Both settings must be in place before the fresh process starts, as the pages are fixed at
  // their first use there.
  cptest::PinnedLocale pin(c.lang);
  testsupport::ScopedEnv language("LANGUAGE",
                                  c.language ? std::optional<std::string>(c.language) : std::nullopt);
  cptest::InFreshProcess([&] {
    EXPECT_EQ(tq::system_codepage(), c.ansi);
    EXPECT_EQ(tq::system_oem_codepage(), c.oem);
    EXPECT_EQ(tq::device_cjk_codepage(), c.device);
    // Page 0 is the system page in both directions.
    std::string viaZero, viaPage;
    // Lenient, because E9 at the end is a lead byte without a trail in the double-byte pages and
    // strict decoding would fail. Both the return values and the texts must agree.
    EXPECT_EQ(tq::decode_codepage("a\xE9", 0, viaZero, false),
              tq::decode_codepage("a\xE9", c.ansi, viaPage, false));
    EXPECT_EQ(viaZero, viaPage);
  });
}

// The device page comes from the first Chinese, Japanese or Korean language in the list:
// de:fr:zh_CN:ja passes over two entries and stops at zh_CN, 936. With no such language it is 949,
// as for Russian. Under POSIX the LANGUAGE list is ignored, so "ja" changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Environment, LocalePagesTest,
    ::testing::Values(LocaleCase{"ko_KR.UTF-8", nullptr, 949, 949, 949},
                      LocaleCase{"ja_JP.UTF-8", nullptr, 932, 932, 932},
                      LocaleCase{"zh_TW.UTF-8", nullptr, 950, 950, 950},
                      LocaleCase{"de_DE.UTF-8", "de:fr:zh_CN:ja", 1252, 850, 936},
                      LocaleCase{"ru_RU.UTF-8", nullptr, 1251, 866, 949},
                      LocaleCase{"C", nullptr, 1252, 437, 949},
                      LocaleCase{"POSIX", "ja", 1252, 437, 949}));

TEST(CodepageOem, CompanionOfAnAnsiPage) {
  // Needed for the first pair: 1252 is shared by many languages, and 437 is its companion for US
  // English only by way of the locale.
  cptest::PinnedLocale pin("en_US.UTF-8");
  // The double-byte pages, 874 and 1258 are their own companions, and 866, already an OEM page,
  // comes back unchanged.
  const std::pair<int, int> cases[] = {{1252, 437}, {1250, 852}, {1251, 866}, {1253, 737},
                                       {1254, 857}, {1255, 862}, {1256, 720}, {1257, 775},
                                       {1258, 1258}, {874, 874},  {932, 932},  {866, 866}};
  for (auto [ansi, oem] : cases) EXPECT_EQ(tq::oem_for(ansi), oem) << ansi;
}

}  // namespace
