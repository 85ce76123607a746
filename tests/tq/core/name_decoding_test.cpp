/*
 * Builds small lists of archive entry names, decodes each list with one call to
 * tq::decode_archive_names, and compares the UTF-8 names, the reported page and the legacy flag
 * with what is expected. A test fills an Archive through chained add calls, runs decode, then
 * reads page and legacy from the same object. The names of one list are judged together, so a case
 * may add a second name only to sway how the first is read. The fixture pins a Korean locale,
 * because the outcome of detection must not depend on the machine. The last test calls the piece
 * helpers directly, with neither an archive nor the fixture.
 */
#include "tq/core/name_decoding.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/tq/core/codepage_testutil.h"
#include "tq/core/codepage.h"
#include "tq/core/unicode.h"

namespace {

// Owns the strings the sources point to.
class Archive {
 public:
  // Returns the archive so that calls chain. By default an entry has no flag, no page of its own,
  // no Unix origin and no Unicode field, so nothing but its bytes speaks for an encoding.
  Archive& add(std::string raw, bool flag = false, int codepage = 0, bool unix = false,
               std::optional<std::string> unicode = std::nullopt) {
    raws_.push_back(std::move(raw));
    tq::NameSource s;
    // Points at the stored copy, not at the parameter, which is gone when add returns.
    s.raw = &raws_.back();
    s.utf8_flag = flag;
    s.codepage = codepage;
    s.unix_origin = unix;
    if (unicode) {
      unicodes_.push_back(*unicode);
      s.unicode = &unicodes_.back();
    }
    sources_.push_back(s);
    return *this;
  }
  // An entry without raw bytes. It still takes a slot in the result, as an empty string, so names
  // keep the index of their entry.
  Archive& nameless() {
    sources_.push_back(tq::NameSource{});
    return *this;
  }
  // A given of 0 asks for detection; another value is the page to use. Both outputs are reset
  // first, and page starts at -1, which no test expects, so a call that failed to set it would
  // show.
  std::vector<std::string> decode(int given) {
    page = -1;
    legacy = false;
    return tq::decode_archive_names(sources_, given, page, &legacy);
  }
  int page = -1;
  bool legacy = false;

 private:
  // Deques, because the sources hold pointers into them: push_back on a deque leaves earlier
  // elements where they are, while a growing vector would move the strings and leave earlier
  // sources dangling.
  std::deque<std::string> raws_, unicodes_;
  std::vector<tq::NameSource> sources_;
};

// Two spellings of the same letter: three bytes decomposed, two bytes composed. Input uses the
// first and expectations the second, which shows that normalization took place.
const std::string kNfdE = "e\xCC\x81";  // e + combining acute
const std::string kNfcE = "\xC3\xA9";

// The pin is a member, so it is in place before a test body starts and lasts until that test ends.
class NameDecoding : public ::testing::Test {
 protected:
  cptest::PinnedLocale pin_{"ko_KR.UTF-8"};
};

// ASCII reads the same either way, so the page stays 0 even when 65001 is given or an item names
// 949 for itself.
TEST_F(NameDecoding, AllAsciiNeedsNoPage) {
  for (int given : {0, 65001}) {
    Archive a;
    a.add("readme.txt").add("src/main.cpp", true).add("dir/", false, 949).nameless();
    EXPECT_EQ(a.decode(given), (std::vector<std::string>{"readme.txt", "src/main.cpp", "dir/", ""}));
    EXPECT_EQ(a.page, 0) << given;
    EXPECT_FALSE(a.legacy) << given;
  }
}

// One flagged name with non-ASCII bytes is enough to report 65001 for the list. No name needed a
// legacy page, so legacy stays false.
TEST_F(NameDecoding, FlaggedUtf8ComesBackInNfc) {
  Archive a;
  a.add("caf" + kNfdE + ".txt", true).add("plain.txt");
  EXPECT_EQ(a.decode(0), (std::vector<std::string>{"caf" + kNfcE + ".txt", "plain.txt"}));
  EXPECT_EQ(a.page, 65001);
  EXPECT_FALSE(a.legacy);
}

// The first entry's CP949 bytes leave no trace in page or legacy, because its Unicode field is
// used instead. The second shows that the field replaces even a plain ASCII name, and that it is
// normalized too.
TEST_F(NameDecoding, UnicodeFieldWinsOverLegacyBytes) {
  Archive a;
  a.add(cptest::Encode("사진.jpg", 949), false, 0, false, "사진.jpg");
  a.add("ascii.txt", false, 0, false, "r" + kNfdE + "sum" + kNfdE + ".txt");
  EXPECT_EQ(a.decode(0), (std::vector<std::string>{"사진.jpg", "r" + kNfcE + "sum" + kNfcE + ".txt"}));
  EXPECT_EQ(a.page, 65001);
  EXPECT_FALSE(a.legacy);
}

// The flag does not settle the whole name. Each piece between slashes is read by itself: the
// folder is not valid UTF-8 and falls to the page, while the file name stays UTF-8 and is
// composed.
TEST_F(NameDecoding, FlaggedNameWithACp949Piece) {
  // A folder of legacy bytes holding a file named on a UTF-8 system.
  const std::string folder = cptest::Encode("사진 모음", 949);
  Archive a;
  a.add(folder + "/" + "여행" + kNfdE + ".jpg", true);
  a.add(cptest::Encode("문서/보고서.hwp", 949));
  const auto names = a.decode(0);
  EXPECT_EQ(names[0], "사진 모음/여행" + kNfcE + ".jpg");
  EXPECT_EQ(names[1], "문서/보고서.hwp");
  EXPECT_EQ(a.page, 949);
  EXPECT_TRUE(a.legacy);
}

// The same split without the flag: the Hangul file name is three-byte UTF-8 and is recognized by
// its form, and the other pieces lead to 949.
TEST_F(NameDecoding, UnflaggedMixOfCp949AndUtf8Pieces) {
  Archive a;
  a.add(cptest::Encode("가족 사진", 949) + "/한글 파일.txt");
  a.add(cptest::Encode("음악/노래 모음.mp3", 949));
  const auto names = a.decode(0);
  EXPECT_EQ(names[0], "가족 사진/한글 파일.txt");
  EXPECT_EQ(names[1], "음악/노래 모음.mp3");
  EXPECT_EQ(a.page, 949);
}

TEST_F(NameDecoding, TwoByteUtf8WaitsForTheArchive) {
  // CP949 "카타" is also the well-formed UTF-8 of "īŸ": the Korean test decides.
  const std::string bytes = cptest::Encode("카타.txt", 949);
  // Guards the premise of the blocks below: each CP949 pair, C4 AB and C5 B8, is also a UTF-8 lead
  // byte with one continuation byte.
  ASSERT_EQ(bytes, "\xC4\xAB\xC5\xB8.txt");
  {
    Archive a;
    a.add(bytes);
    EXPECT_EQ(a.decode(0), (std::vector<std::string>{"카타.txt"}));
    EXPECT_EQ(a.page, 949);
    EXPECT_TRUE(a.legacy);
  }
  {
    // Written on a Unix host: taken as UTF-8.
    Archive a;
    a.add(bytes, false, 0, true);
    EXPECT_EQ(a.decode(0), (std::vector<std::string>{"\xC4\xAB\xC5\xB8.txt"}));
    EXPECT_EQ(a.page, 65001);
  }
  {
    // A three-byte UTF-8 name elsewhere in the archive settles it as UTF-8.
    Archive a;
    a.add(bytes).add("한글.txt");
    EXPECT_EQ(a.decode(0), (std::vector<std::string>{"\xC4\xAB\xC5\xB8.txt", "한글.txt"}));
    EXPECT_EQ(a.page, 65001);
  }
  {
    // CP1252 bytes that form two-byte UTF-8 and read like no Korean: UTF-8.
    Archive a;
    // Like the first block this is valid two-byte UTF-8 with nothing else in the archive, yet it
    // goes the other way, so the byte form alone does not decide.
    a.add("Caf\xC3\xA9.txt");
    EXPECT_EQ(a.decode(0), (std::vector<std::string>{"Caf" + kNfcE + ".txt"}));
    EXPECT_EQ(a.page, 65001);
  }
}

// A given page applies only to names that need one: ASCII passes through, and the flagged name is
// still read as UTF-8 and composed.
TEST_F(NameDecoding, GivenPageDecodesEveryLegacyName) {
  const auto legacy = cptest::Encode(std::vector<std::string>{"사진.jpg", "문서/보고서.hwp"}, 949);
  Archive a;
  a.add(legacy[0]).add(legacy[1]).add("plain.txt").add("flag" + kNfdE, true);
  const auto names = a.decode(949);
  EXPECT_EQ(names, (std::vector<std::string>{"사진.jpg", "문서/보고서.hwp", "plain.txt", "flag" + kNfcE}));
  EXPECT_EQ(a.page, 949);
  EXPECT_TRUE(a.legacy);
}

// Even a given page is not forced on a piece that is well-formed three-byte UTF-8; read as 932,
// the file name would come out garbled.
TEST_F(NameDecoding, GivenPageKeepsThreeByteUtf8Pieces) {
  Archive a;
  a.add(cptest::Encode("資料", 932) + "/日本語.txt");
  EXPECT_EQ(a.decode(932), (std::vector<std::string>{"資料/日本語.txt"}));
  EXPECT_EQ(a.page, 932);
}

TEST_F(NameDecoding, ItemPageDiffersFromTheDevicePage) {
  // The device is Korean; the format names 932 for these items.
  ASSERT_EQ(tq::device_cjk_codepage(), 949);
  const auto legacy = cptest::Encode(std::vector<std::string>{"写真.jpg", "ひらがな/カタカナ.txt"}, 932);
  Archive a;
  a.add(legacy[0], false, 932).add(legacy[1], false, 932).add("ascii.txt", false, 932);
  EXPECT_EQ(a.decode(0), (std::vector<std::string>{"写真.jpg", "ひらがな/カタカナ.txt", "ascii.txt"}));
  EXPECT_EQ(a.page, 932);
  EXPECT_TRUE(a.legacy);
}

// Each row holds several names, since the guess is made over the archive's text as a whole. The
// Japanese and German rows show that the Korean device does not force 949.
TEST_F(NameDecoding, DetectedPageOnAKoreanDevice) {
  const struct {
    const char* what;
    std::vector<std::string> words;
    int cp;
  } cases[] = {
      {"Korean", {"사진", "여행 사진/제주도 바다.jpg", "문서/보고서 최종.hwp"}, 949},
      {"Japanese", {"写真", "旅行/東京タワー.jpg", "ひらがなとカタカナ.txt", "資料/会議の議事録.doc"}, 932},
      {"German", {"Müller.txt", "Ärger im Büro.doc", "Größe/Übersicht.pdf", "Straße und Brücke.jpg"}, 1252},
  };
  for (const auto& c : cases) {
    const auto legacy = cptest::Encode(c.words, c.cp);
    Archive a;
    for (const auto& n : legacy) a.add(n);
    // The capture must be closed by GetCapturedStderr before the next row opens a new one.
    testing::internal::CaptureStderr();
    EXPECT_EQ(a.decode(0), c.words) << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the detector's trace stays off";
    EXPECT_EQ(a.page, c.cp) << c.what;
    EXPECT_TRUE(a.legacy) << c.what;
  }
}

TEST_F(NameDecoding, UndefinedPairEndingInBackslash) {
  // 0x85 0x5C is no character in 932: one replacement, and no stray '\'.
  Archive a;
  // The literal is split before "a.txt" because a hex escape takes every hex digit that follows:
  // "\x5Ca" would be read as one escape.
  a.add(cptest::Encode("表示", 932) + "\x85\x5C" "a.txt");
  EXPECT_EQ(a.decode(932), (std::vector<std::string>{"表示\xEF\xBF\xBD" "a.txt"}));
  EXPECT_EQ(a.page, 932);
}

// With 65001 given, C4 AB stays a two-byte UTF-8 letter and no Korean reading is tried. Legacy is
// true although the bytes are UTF-8, as the names carry no flag.
TEST_F(NameDecoding, Utf8GivenReportsUtf8) {
  Archive a;
  a.add("한글.txt").add("\xC4\xAB.txt");
  EXPECT_EQ(a.decode(65001), (std::vector<std::string>{"한글.txt", "\xC4\xAB.txt"}));
  EXPECT_EQ(a.page, 65001);
  EXPECT_TRUE(a.legacy);
}

TEST_F(NameDecoding, ArbitraryBytesAlwaysGiveUtf8) {
  // Hostile names: random high bytes, slashes, backslashes, NULs and letters.
  std::mt19937 rng(20260101);
  // The backslash is listed twice, once as an escape and once by its code, so it is drawn two
  // times in eight.
  const char alphabet[] = {'/', '\\', '\0', 'a', 'Z', '.', ' ', '\x5C'};
  const int pages[] = {0, 65001, 949, 932, 936, 950, 1252, 1251, 874, 720, 20127};
  for (int round = 0; round < 150; ++round) {
    Archive a;
    const int count = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < count; ++i) {
      std::string name;
      // Lengths run from 0 to 23, so empty names occur as well. In the loop two bytes in three are
      // drawn from 0x80 to 0xFF.
      const size_t len = rng() % 24;
      for (size_t k = 0; k < len; ++k)
        name.push_back(rng() % 3 ? static_cast<char>(0x80 + rng() % 0x80) : alphabet[rng() % sizeof alphabet]);
      a.add(name, rng() % 4 == 0, rng() % 5 == 0 ? 932 : 0, rng() % 6 == 0);
    }
    const int given = pages[rng() % (sizeof pages / sizeof pages[0])];
    const auto names = a.decode(given);
    ASSERT_EQ(names.size(), static_cast<size_t>(count));
    // Only validity and the count are checked: random bytes have no right reading, but a result
    // must be well-formed UTF-8 whatever page was given.
    for (const auto& n : names) ASSERT_TRUE(tq::is_valid_utf8(n)) << given;
    EXPECT_GE(a.page, 0);
  }
}

// In the rows below, strict also accepts a piece whose UTF-8 has only two-byte characters; without
// it a three-byte one is needed. The last field is the name left once the UTF-8 pieces are
// dropped.
struct PieceCase {
  const char* name;
  bool strict;
  bool has;
  const char* without;
};

// Dropping a piece takes one slash with it, so "a//X/b" becomes "a//b" and the empty piece
// survives. A name that is one UTF-8 piece comes back whole and not empty.
TEST(NamePieces, Utf8PiecesByMode) {
  const PieceCase cases[] = {
      {"\xB0\xA1/\xED\x95\x9C", true, true, "\xB0\xA1"},
      {"\xB0\xA1/caf\xC3\xA9", true, true, "\xB0\xA1"},
      {"\xB0\xA1/caf\xC3\xA9", false, false, "\xB0\xA1/caf\xC3\xA9"},
      {"\xED\x95\x9C", false, true, "\xED\x95\x9C"},
      {"a//\xED\x95\x9C/b", false, true, "a//b"},
      {"ascii/only", true, false, "ascii/only"},
      {"\xB0\xA1", true, false, "\xB0\xA1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tq::has_utf8_piece(c.name, c.strict), c.has) << c.name;
    EXPECT_EQ(tq::without_utf8_pieces(c.name, c.strict), c.without) << c.name;
  }
  // Leading, doubled and trailing slashes survive, because empty pieces are kept when the name is
  // joined again.
  EXPECT_EQ(tq::decode_pieces("/\xB0\xA1//\xED\x95\x9C/", true, 949), "/가//한/");
  EXPECT_EQ(tq::decode_chosen("\xB0\xA1\xFF", 949), "가\xEF\xBF\xBD");
  // C3 A9 is also valid UTF-8, but 1252 defines both bytes, so the chosen page wins and gives two
  // characters of two bytes each.
  EXPECT_EQ(tq::decode_chosen("\xC3\xA9", 1252), "\xC3\x83\xC2\xA9") << "strict 1252 reading first";
  EXPECT_EQ(tq::decode_chosen("\xC3\xA9", 20127), kNfcE) << "no table: UTF-8";
  EXPECT_EQ(tq::utf8_nfc("e\xCC\x81\xFF"), kNfcE + "\xEF\xBF\xBD");
}

}  // namespace
