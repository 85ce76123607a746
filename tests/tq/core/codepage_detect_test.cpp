/*
 * Encodes short lists of file names into a legacy page and checks which page the detector names
 * for the raw bytes, given a primary page and its OEM companion. The lists at the top feed a table
 * of encodings and devices, and later tests reuse them to probe the byte-pair counts, the sampling
 * limits, ties and the Korean checks. The last three flags of detect_impl turn on trace output,
 * scoring by script alone and the legacy mode, in that order. Where an answer hangs on the system
 * or device page, a locale is pinned first.
 */
#include "tq/core/codepage_detect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "tests/tq/core/codepage_testutil.h"

namespace {

// The lists are written in UTF-8 and encoded inside each test, so one list can serve several
// pages, as the Russian one does for 1251 and 866.
const std::vector<std::string> kKorean = {"사진", "여행 사진/제주도 바다.jpg", "문서/보고서 최종.hwp",
                                          "가족 사진 2020.png", "음악/노래 모음.mp3"};
const std::vector<std::string> kJapanese = {"写真", "旅行/東京タワー.jpg", "ひらがなとカタカナ.txt",
                                            "資料/会議の議事録.doc", "音楽フォルダ"};
const std::vector<std::string> kSimplified = {"中文文件夹", "北京欢迎你.jpg", "照片/长城旅游.png",
                                              "工作报告/年度总结.doc", "我们的音乐"};
const std::vector<std::string> kTraditional = {"繁體中文", "台北旅遊/照片.jpg", "資料夾/會議記錄.doc",
                                               "我們的音樂", "學校作業.txt"};
const std::vector<std::string> kRussian = {"Документы", "Фотографии/Отпуск на море.jpg",
                                           "Отчёт за год.doc", "Музыка/Песни.mp3", "Новая папка"};
const std::vector<std::string> kGreek = {"Έγγραφα", "Φωτογραφίες/Διακοπές στη θάλασσα.jpg",
                                         "Αναφορά του έτους.doc", "Μουσική/Τραγούδια.mp3"};
const std::vector<std::string> kGerman = {"Müller.txt", "Ärger im Büro.doc", "Größe/Übersicht.pdf",
                                          "Straße und Brücke.jpg"};
const std::vector<std::string> kFrench = {"Café crème.txt", "Été à la plage/Photos.jpg", "Résumé.doc",
                                          "Garçon.png"};
const std::vector<std::string> kPolish = {"Zażółć gęślą jaźń.txt", "Dokumenty/Łódź.jpg", "Kraków.png",
                                          "Gdańsk zdjęcia"};
const std::vector<std::string> kTurkish = {"Türkçe belgeler.txt", "Fotoğraflar/İstanbul.jpg", "Ağaç.png",
                                           "Şehir ışıkları"};
const std::vector<std::string> kArabic = {"مرحبا بالعالم.txt", "صور/القاهرة.jpg", "مستندات"};
const std::vector<std::string> kThai = {"ภาษาไทย.txt", "รูปภาพ/กรุงเทพ.jpg", "เอกสาร"};
// CP1252 bytes of these words also form valid CP949 pairs (an accented capital and the
// letter after it).
const std::vector<std::string> kGermanAlsoKorean = {"Ärger.txt", "Äpfel.jpg", "Änderung.doc",
                                                    "Ärzte/Ämter.pdf"};
const std::vector<std::string> kPortugueseAlsoKorean = {"Ações.doc", "Água.txt", "Ângulo.png",
                                                        "Âncora/Águas.jpg"};

// One row: the words are encoded in encodedIn, then detected with primary as the device's page.
// expected is the page the detector must name, which need not be the primary.
struct DetectCase {
  const char* what;
  const std::vector<std::string>* words;
  int encodedIn;
  int primary;
  bool legacy;
  int expected;
};

// GoogleTest finds this overload by argument type and uses it to describe the parameter. Spaces
// and commas become underscores to keep the description in one piece.
void PrintTo(const DetectCase& c, std::ostream* os) {
  std::string name = c.what;
  std::replace_if(name.begin(), name.end(), [](char ch) { return ch == ' ' || ch == ','; }, '_');
  *os << name;
}

class DetectTest : public ::testing::TestWithParam<DetectCase> {};

TEST_P(DetectTest, RealLegacyNames) {
  const DetectCase& c = GetParam();
  // Pinned before oem_for is called, as the OEM companion of 1252 depends on the language: 437 for
  // US English, 850 for British English.
  cptest::PinnedLocale pin("en_US.UTF-8");
  const auto names = cptest::Encode(*c.words, c.encodedIn);
  EXPECT_EQ(tq::detect_impl(names, c.primary, tq::oem_for(c.primary), false, false, c.legacy), c.expected)
      << c.what;
}

// Legacy mode is on in exactly the rows whose primary is 932, 936, 949 or 950. The same words
// appear under several primaries, so a detector that simply returned the primary would fail. The
// last rows hold the hardest input, Latin text whose bytes are also valid double-byte pairs.
INSTANTIATE_TEST_SUITE_P(
    Names, DetectTest,
    ::testing::Values(
        DetectCase{"Korean on a Korean device", &kKorean, 949, 949, true, 949},
        DetectCase{"Korean on a Western device", &kKorean, 949, 1252, false, 949},
        DetectCase{"Korean on a Japanese device", &kKorean, 949, 932, true, 949},
        DetectCase{"Japanese on a Korean device", &kJapanese, 932, 949, true, 932},
        DetectCase{"Japanese on a Western device", &kJapanese, 932, 1252, false, 932},
        DetectCase{"GBK on a Chinese device", &kSimplified, 936, 936, true, 936},
        DetectCase{"GBK on a Western device", &kSimplified, 936, 1252, false, 936},
        DetectCase{"Big5 on a Taiwanese device", &kTraditional, 950, 950, true, 950},
        DetectCase{"Big5 on a Western device", &kTraditional, 950, 1252, false, 950},
        DetectCase{"CP1251 on a Russian device", &kRussian, 1251, 1251, false, 1251},
        DetectCase{"CP866 on a Russian device", &kRussian, 866, 1251, false, 866},
        DetectCase{"CP1251 on a Western device", &kRussian, 1251, 1252, false, 1251},
        DetectCase{"CP1253 on a Western device", &kGreek, 1253, 1252, false, 1253},
        DetectCase{"CP1253 on a Greek device", &kGreek, 1253, 1253, false, 1253},
        DetectCase{"CP1250 on a Western device", &kPolish, 1250, 1252, false, 1250},
        DetectCase{"CP852 on a Polish device", &kPolish, 852, 1250, false, 852},
        DetectCase{"CP1254 on a Western device", &kTurkish, 1254, 1252, false, 1254},
        DetectCase{"CP1256 on a Korean device", &kArabic, 1256, 949, true, 1256},
        DetectCase{"CP874 on a Korean device", &kThai, 874, 949, true, 874},
        DetectCase{"German CP1252 on a Western device", &kGerman, 1252, 1252, false, 1252},
        DetectCase{"German CP1252 on a Korean device", &kGerman, 1252, 949, true, 1252},
        DetectCase{"French CP1252 on a Western device", &kFrench, 1252, 1252, false, 1252},
        DetectCase{"French CP1252 on a Korean device", &kFrench, 1252, 949, true, 1252},
        DetectCase{"CP1252 that reads as CP949 pairs, Korean device", &kGermanAlsoKorean, 1252, 949,
                   true, 1252},
        DetectCase{"CP1252 that reads as CP949 pairs, Western device", &kGermanAlsoKorean, 1252, 1252,
                   false, 1252},
        DetectCase{"Portuguese CP1252 as CP949 pairs, Korean device", &kPortugueseAlsoKorean, 1252,
                   949, true, 1252},
        DetectCase{"Portuguese CP1252 as CP949 pairs, Chinese device", &kPortugueseAlsoKorean, 1252,
                   936, true, 1252}));

// In CP1252 the word "Ärger" begins with C4 72, which 949 reads as one valid pair. Validity alone
// therefore cannot tell the two apart. The shape does: such pairs stand singly among letters and
// set latin_like, while real Korean has neighbouring syllables and sets has_run.
TEST(DetectShape, LatinBytesThatReadAsKoreanAreLatinLike) {
  for (const auto* words : {&kGermanAlsoKorean, &kPortugueseAlsoKorean}) {
    const tq::DbcsShape sh = tq::dbcs_shape_of(cptest::Encode(*words, 1252), 949);
    EXPECT_TRUE(sh.valid);
    EXPECT_TRUE(sh.latin_like);
    EXPECT_FALSE(sh.has_run);
  }
  const tq::DbcsShape korean = tq::dbcs_shape_of(cptest::Encode(kKorean, 949), 949);
  EXPECT_TRUE(korean.valid);
  EXPECT_FALSE(korean.latin_like);
  EXPECT_TRUE(korean.has_run);
  EXPECT_EQ(korean.other, 0);
  EXPECT_GT(korean.typical, 20);
}

TEST(DetectShape, CountsPerPage) {
  // Two kana and two kanji in 932; a lone trailing lead byte counts as other.
  const std::string kana = cptest::Encode("かな漢字", 932) + "\x82";
  const tq::DbcsShape sh = tq::dbcs_shape_of({kana}, 932);
  // The stray lead byte makes the shape invalid, yet the counts of the characters before it are
  // kept.
  EXPECT_FALSE(sh.valid);
  // Kana count as typical as well, so the four characters give typical 4, of which kana is 2.
  EXPECT_EQ(sh.typical, 4);
  EXPECT_EQ(sh.kana, 2);
  EXPECT_EQ(sh.other, 1);
  EXPECT_EQ(sh.standalone, 4);
  EXPECT_TRUE(sh.has_run);
  // Half-width katakana are single bytes, counted as other.
  const tq::DbcsShape half = tq::dbcs_shape_of({cptest::Encode("ｶﾀｶﾅ", 932)}, 932);
  // Half-width katakana are defined cells, so the shape stays valid even though all four land in
  // other.
  EXPECT_TRUE(half.valid);
  EXPECT_EQ(half.other, 4);
  EXPECT_EQ(half.typical, 0);
  // Compatibility jamo are 949 symbols that also count as jamo.
  const tq::DbcsShape jamo = tq::dbcs_shape_of({cptest::Encode("ㄱㄴ 가", 949)}, 949);
  EXPECT_EQ(jamo.jamo, 2);
  EXPECT_EQ(jamo.symbols, 2);
  // Only the full syllable is typical. The space before it makes it standalone, and the two
  // adjacent jamo do not amount to a run.
  EXPECT_EQ(jamo.typical, 1);
  EXPECT_EQ(jamo.standalone, 1);
  EXPECT_FALSE(jamo.has_run);
  // One syllable glued to lowercase letters on both sides is not standalone.
  const tq::DbcsShape glued = tq::dbcs_shape_of({"ab" + cptest::Encode("가", 949) + "cd"}, 949);
  EXPECT_EQ(glued.typical, 1);
  EXPECT_EQ(glued.standalone, 0);
  EXPECT_TRUE(glued.latin_like) << "one high character between two letters";
}

TEST(DetectSample, EmptyListAndEmptyName) {
  // With nothing to examine, the primary is the answer.
  EXPECT_EQ(tq::detect_impl({}, 1251, 866, false, false, false), 1251);
  // An empty name reads nowhere: no single-byte candidate is strict, no shape valid.
  EXPECT_EQ(tq::detect_impl({""}, 1250, 852, false, false, false), 1250);
  auto names = cptest::Encode(kKorean, 949);
  EXPECT_TRUE(tq::dbcs_shape_of(names, 949).valid);
  // A single empty name spoils the shape of the whole list, however good the other names are, and
  // both Korean tests then say no. Callers who want a useful answer have to leave empty names out.
  names.push_back("");
  EXPECT_FALSE(tq::dbcs_shape_of(names, 949).valid);
  EXPECT_FALSE(tq::looks_korean_cp949(names, false));
  EXPECT_FALSE(tq::looks_cp949_on_korean_device(names));
}

// Plain ASCII names read the same everywhere and keep the primary page; Korean names
// among them lead to 949. Which names the sample takes decides between the two.
std::vector<std::string> AsciiWithKoreanAtOddIndices(size_t count) {
  const auto korean = cptest::Encode(kKorean, 949);
  std::vector<std::string> names;
  // Korean names go to the odd indices only. A sample that steps by two from index 0 therefore
  // sees nothing but ASCII. The list has five names, an odd number, so the odd indices still reach
  // each of them.
  for (size_t i = 0; i < count; ++i)
    names.push_back(i % 2 ? korean[i % korean.size()] : "file" + std::to_string(i) + ".txt");
  return names;
}

// At 4096 names the step is still one, so the Korean names are seen and outweigh the primary.
TEST(DetectSample, AllOf4096NamesAreExamined) {
  EXPECT_EQ(tq::detect_impl(AsciiWithKoreanAtOddIndices(4096), 1252, 850, false, false, false), 949);
}

// One name more and the step becomes two: indices 0, 2, 4 and so on are all ASCII, and the primary
// 1252 stays.
TEST(DetectSample, Of4097NamesEveryOtherIsExamined) {
  EXPECT_EQ(tq::detect_impl(AsciiWithKoreanAtOddIndices(4097), 1252, 850, false, false, false), 1252);
}

// Builds exactly the given number of bytes. The word takes 5 bytes, two pairs and a space, and the
// rest is padded with "a" so that no pair is cut: 2047 bytes are 409 words and two letters.
std::string KoreanRun(size_t bytes) {
  const std::string word = cptest::Encode("사진 ", 949);
  std::string out;
  while (out.size() + word.size() <= bytes) out += word;
  while (out.size() < bytes) out += "a";
  return out;
}

TEST(DetectSample, LongNamesKeepOnlyTheirFolderPart) {
  // Always present beside the long name. If the long name is left out, only this ASCII name
  // remains and the primary 1252 is returned; if its Korean bytes are used, the answer is 949.
  const std::string ascii = "readme.txt";
  const struct {
    const char* what;
    std::string name;
    int expected;
  } cases[] = {
      {"slash at 2047: its first 2047 bytes", KoreanRun(2047) + "/x", 949},
      {"slash at 2048: left out", KoreanRun(2048) + "/x", 1252},
      {"3000 bytes without a slash: left out", KoreanRun(3000), 1252},
      {"3000 bytes, slash only at 0: left out", "/" + KoreanRun(2999), 1252},
      {"2048 bytes: whole", KoreanRun(2048), 949},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tq::detect_impl({ascii, c.name}, 1252, 850, false, false, false), c.expected) << c.what;
}

TEST(DetectScript, TieGoesToThePrimaryPage) {
  // ASCII reads alike in every page; 932 is scored right after the primary.
  const std::vector<std::string> names = {"readme.txt", "src/main.cpp"};
  // If an equal score were enough to take over, 932 would win here, being scored next. A candidate
  // has to beat the primary, not just match it.
  for (int primary : {1250, 1251, 936, 950, 949})
    EXPECT_EQ(tq::detect_impl(names, primary, tq::oem_for(primary), false, true, false), primary);
  // The same rule through the public entry point, with a primary outside the loop above.
  EXPECT_EQ(tq::detect_codepage(names, 1257), 1257);
}

TEST(DetectScript, ScriptScoreAlonePicksTheReadingScript) {
  // Here the primary 1252 has to lose on the script score alone.
  EXPECT_EQ(tq::detect_impl(cptest::Encode(kJapanese, 932), 1252, 850, false, true, false), 932);
  EXPECT_EQ(tq::detect_impl(cptest::Encode(kRussian, 1251), 1252, 850, false, true, false), 1251);
}

// Compares two tests of different strictness. The general one wants more evidence, while the one
// for Korean devices already accepts a single common syllable. Rare syllables, a broken pair at
// the end and Latin look-alikes fail both.
TEST(DetectKorean, SyllableTests) {
  const auto korean = cptest::Encode(kKorean, 949);
  EXPECT_TRUE(tq::looks_korean_cp949(korean, false));
  EXPECT_TRUE(tq::looks_cp949_on_korean_device(korean));
  const struct {
    const char* what;
    std::vector<std::string> names;
    bool korean;
    bool onDevice;
  } cases[] = {
      {"a single syllable", {cptest::Encode("가", 949)}, false, true},
      {"rare syllables only", {cptest::Encode("뷁뛟 꿿", 949)}, false, false},
      {"GBK bytes", cptest::Encode(kSimplified, 936), false, false},
      {"lone lead byte", {cptest::Encode("사진", 949) + "\xB0"}, false, false},
      {"Latin pairs glued to letters", cptest::Encode(kGermanAlsoKorean, 1252), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tq::looks_korean_cp949(c.names, false), c.korean) << c.what;
    EXPECT_EQ(tq::looks_cp949_on_korean_device(c.names), c.onDevice) << c.what;
  }
}

TEST(DetectLegacy, KoreanReadAsChineseTurnsBackTo949) {
  // Korean bytes are valid GBK with the same script score; the primary 936 holds, and only
  // the legacy mode's Korean test turns the answer to 949.
  const auto korean = cptest::Encode(kKorean, 949);
  EXPECT_EQ(tq::detect_impl(korean, 936, 936, false, false, false), 936);
  EXPECT_EQ(tq::detect_impl(korean, 936, 936, false, false, true), 949);
  // The counterpart: real Chinese keeps 936 in legacy mode, so the Korean test does not take over
  // every list that 949 can read.
  const auto chinese = cptest::Encode(kSimplified, 936);
  EXPECT_EQ(tq::detect_impl(chinese, 936, 936, false, false, true), 936);
}

TEST(DetectLegacy, ChooseLeansToTheDevicePage) {
  // Makes 949 the device page, which is also the answer for an empty list. Japanese and German
  // names must still win against it.
  cptest::PinnedLocale pin("ko_KR.UTF-8");
  EXPECT_EQ(tq::choose_legacy_codepage(cptest::Encode(kKorean, 949)), 949);
  EXPECT_EQ(tq::choose_legacy_codepage(cptest::Encode(kJapanese, 932)), 932);
  EXPECT_EQ(tq::choose_legacy_codepage(cptest::Encode(kGerman, 1252)), 1252);
  EXPECT_EQ(tq::choose_legacy_codepage({}), 949);
}

TEST(DetectCodepage, UnknownPrimaryFallsBackToTheSystemPage) {
  cptest::PinnedLocale pin("ru_RU.UTF-8");
  const auto russian = cptest::Encode(kRussian, 866);
  // The system page is read once per process, so the calls run in a new one where no earlier test
  // has fixed it.
  cptest::InFreshProcess([&] {
    const std::vector<std::string> ascii = {"readme.txt"};
    // Neither 0 nor 20127 is a page with a table, so the Russian system page 1251 stands in as
    // primary. 1253 is known and is kept.
    EXPECT_EQ(tq::detect_codepage(ascii, 0), 1251);
    EXPECT_EQ(tq::detect_codepage(ascii, 20127), 1251);
    EXPECT_EQ(tq::detect_codepage(ascii, 1253), 1253);
    // The replaced primary is only a starting point: bytes in 866 are still recognized.
    EXPECT_EQ(tq::detect_codepage(russian, 0), 866);
  });
}

TEST(DetectSample, ArbitraryBytesGiveAKnownPage) {
  // A fixed seed makes each run test the same bytes, so a failure can be repeated.
  std::mt19937 rng(7);
  // The pages a result may come from. 65001 belongs here because it is also passed as a primary
  // below.
  const std::vector<int> known = {65001, 437, 720, 737, 775, 850, 852, 857, 862, 866, 874,
                                  932, 936, 949, 950, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257};
  for (int round = 0; round < 60; ++round) {
    // One to eight names of 0 to 39 bytes, empty ones included. About two thirds of the bytes are
    // 0x80 or higher, which makes broken and accidental pairs common.
    std::vector<std::string> names(1 + rng() % 8);
    for (auto& n : names)
      for (size_t k = rng() % 40; k > 0; --k) n.push_back(static_cast<char>(rng() % 3 ? 0x80 + rng() % 0x80 : rng() % 0x80));
    for (int primary : {949, 1252, 65001}) {
      const int page = tq::detect_impl(names, primary, tq::oem_for(primary), false, false, true);
      EXPECT_NE(std::find(known.begin(), known.end(), page), known.end()) << page;
    }
  }
}

TEST(DetectTrace, LinesOnlyWithTheFlag) {
  const auto names = cptest::Encode(kGerman, 1252);
  // GoogleTest holds one stderr capture at a time, so each one is collected before the next
  // begins.
  testing::internal::CaptureStderr();
  tq::detect_impl(names, 1252, 850, false, false, true);
  tq::looks_korean_cp949(cptest::Encode(kKorean, 949), false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  testing::internal::CaptureStderr();
  tq::detect_impl(names, 1252, 850, true, false, false);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[cp-trace] cp=1252 total="), std::string::npos) << out;
  // kGerman has four names, and all of them must be counted.
  EXPECT_NE(out.find(" names=4\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[cp-trace] shape cp=1252 strict=1 penalty=0 high="), std::string::npos) << out;
  size_t lines = 0;
  // Stepping one past each match finds the next marker. Their number must equal the number of
  // newlines, so an extra line without the marker is noticed.
  for (size_t at = 0; (at = out.find("[cp-trace] ", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, static_cast<size_t>(std::count(out.begin(), out.end(), '\n')));

  testing::internal::CaptureStderr();
  tq::looks_korean_cp949(cptest::Encode(kKorean, 949), true);
  const std::string korean = testing::internal::GetCapturedStderr();
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(korean.rfind("[cp-trace] korean score=", 0), 0u) << korean;
  EXPECT_NE(korean.find(" -> 1\n"), std::string::npos) << korean;
}

}  // namespace
