/*
 * Guesses which code page a batch of file names was written in, from their bytes alone. Both
 * detect_codepage and choose_legacy_codepage can pass through detect_impl: it takes a sample,
 * scores likely pages by the scripts their readings show, and hands the best one to
 * decide_codepage. That function first weighs double-byte patterns, then penalises single-byte
 * readings that break spelling habits, and falls back to the script winner. Names are judged
 * together, so one undecodable name can rule a page out for the whole batch. Letter lists are
 * built once in function-local statics, while the working state of a detection lives only for that
 * call.
 */
#include "tq/core/codepage_detect.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <set>
#include <utility>

#include "tq/core/platform.h"

namespace tq {
namespace {

constexpr size_t kSampleNames = 4096;
constexpr size_t kSampleBytes = 2048;
constexpr int kScriptCandidates[] = {932, 936, 949, 950, 1251, 866, 1252, 1250};
constexpr int kDbcs[] = {949, 932, 936, 950};
// Candidates with equal penalties are settled by this order, after the script winner, the primary
// page and its OEM page.
constexpr int kSingleByte[] = {1252, 850, 1250, 852, 1251, 866, 1253, 737, 1254,
                               857,  1257, 775, 1255, 862, 1256, 720, 874, 437};

// Common Hangul syllables, in code point order.
constexpr const char* kCommonHangulText =
    "가각간갈감값강같개갱거건걸검것게겠겨격견결겸겹겼경계고곡골곱"
    "곳공과곽관광교구국권귀규균그근글금급기긴길김까깔깨꺼께꼴꽃꾸"
    "꾼꿈꿔뀌뀐끄끌끝끼나난날남납낮내낸낼냅너널넘넣네넷녀년노녹논"
    "놀농높놓누눈눌눠뉴느는늘능니닌님닝다단닫달닭담답당대더덕던덟"
    "덮데도독돈돌동돼됐되된될됨됩두둔둘둡뒤드든들등디딩따딸땅때떡"
    "떤떻또뛰뜨띄라락란람래램략량러런럼렇레렌려력렬렸령례로록론료"
    "루류률륨르른를름리릭린릴림립릿링마막만많말맛맞맡매맥맨맷맹머"
    "먼멀멈메며면명몇모목못무묶문묻물므미민밀밋밍바박밖반받발밥방"
    "배백뱅버번범법벤변별병보복본볼봄봉봐부북분불붙뷰브블비빈빌빛"
    "빠빨빼뿐사삭산살삼상새색생샷서석선설섭섯성세센셀셋션셸소속손"
    "솔송쇼수숙순술숨숫숲쉬쉽스슬습승시식신실심십싱싶쌀써썸썼쓰쓴"
    "쓸씁씩아악안않알암압았앞애액앨앱야약양어억언얻얼엄업없엇었에"
    "엑엔여역연열염였영예옛오옥온올옮옴옵옷와완왔왕왜외왼요용우욱"
    "운울움웅워원월웠웨웹위윈유육윤율으은을음응의이익인일읽임입있"
    "자작잔잘잠잡장재잰저적전절점접정제젝져졌조족존졸좀종좋죠주준"
    "줄중줘즈즉즘증지직진질짐집짓짜째쪽찌찍차찬참창찾채책처척천철"
    "첨첩첫청체쳐쳤초촌최추축춘출춤충취측치칙친칠침카칸캐캔캠캡커"
    "컨컴케켜코콘콜크큰클큼키킨킹타탁탄탐탕태택탭터턴테텍텔템토톡"
    "톨통퇴투툰툴튜트특튼틀티팅파판패퍼페편평포폰폴표푸푼풀품퓨프"
    "픈플피필핑하학한할함합항해핸했행향허험헤혀혁현형혜호혹혼홈홉"
    "홍화확환활황회획효후훈휘휴흔희히힌"
    ;

// Accented letters of each language, lower and upper case.
constexpr const char* kLangWest[] = {
    "àâæçéèêëîïôœùûüÿÀÂÆÇÉÈÊËÎÏÔŒÙÛÜŸ", "äöüßÄÖÜ", "áéíñóúüÁÉÍÑÓÚÜ",
    "áâãàçéêíóôõúÁÂÃÀÇÉÊÍÓÔÕÚ", "àèéìíîòóùúÀÈÉÌÍÎÒÓÙÚ", "áéëïóöüÁÉËÏÓÖÜ", "åäöÅÄÖ",
    "æøåÆØÅ", "áðéíóúýþæöÁÐÉÍÓÚÝÞÆÖ", "àçèéíïòóúüÀÇÈÉÍÏÒÓÚÜ", "äöõüÄÖÕÜ"};
constexpr const char* kLangCentral[] = {
    "ąćęłńóśźżĄĆĘŁŃÓŚŹŻ", "áčďéěíňóřšťúůýžÁČĎÉĚÍŇÓŘŠŤÚŮÝŽ",
    "áäčďéíĺľňóôŕšťúýžÁÄČĎÉÍĹĽŇÓÔŔŠŤÚÝŽ", "áéíóöőúüűÁÉÍÓÖŐÚÜŰ", "čćđšžČĆĐŠŽ",
    "ăâîşţșțĂÂÎŞŢȘȚ", "äöüßÄÖÜ", "çëÇË"};
constexpr const char* kLangTurkish[] = {"çğıöşüâîûÇĞİÖŞÜÂÎÛ"};
constexpr const char* kLangBaltic[] = {"ąčęėįšųūžĄČĘĖĮŠŲŪŽ", "āčēģīķļņšūžĀČĒĢĪĶĻŅŠŪŽ",
                                       "äöõüšžÄÖÕÜŠŽ"};

constexpr const char* kGreekVowels = "ΆΈΉΊΌΎΏΐΑΕΗΙΟΥΩΪΫάέήίΰαεηιουωϊϋόύώ";
constexpr const char* kGreekTonos = "ΆΈΉΊΌΎΏΐάέήίΰόύώ";
constexpr const char* kCyrillicVowels = "АЕИОУЫЭЮЯаеиоуыэюяЁЄІЇёєії";

std::u32string code_points(const char* utf8) {
  std::u32string out;
  utf8_decode(utf8, &out);
  return out;
}

// Distinct letters of a list, in order.
std::u32string letter_set(const char* utf8) {
  // Repeats are dropped because the language score adds up a count for each letter in the list; a
  // repeated letter would count twice.
  std::u32string out;
  for (char32_t c : code_points(utf8))
    if (out.find(c) == std::u32string::npos) out.push_back(c);
  return out;
}

bool contains(const std::u32string& set, uint32_t c) {
  return set.find(static_cast<char32_t>(c)) != std::u32string::npos;
}

const std::vector<uint32_t>& common_hangul() {
  static const std::vector<uint32_t> list = [] {
    std::u32string cps = code_points(kCommonHangulText);
    return std::vector<uint32_t>(cps.begin(), cps.end());
  }();
  return list;
}

bool is_common_hangul(uint32_t c) {
  const auto& list = common_hangul();
  // The binary search needs the syllable text to stay sorted by code point; a new syllable placed
  // out of order could go unfound, or hide others.
  auto it = std::lower_bound(list.begin(), list.end(), c);
  return it != list.end() && *it == c;
}

// Letter-case flags of U+0000-U+05FF, asked of the host once.
struct CaseTable {
  uint8_t flags[0x600];
};

const CaseTable& case_table() {
  static const CaseTable table = [] {
    CaseTable t{};
    for (uint32_t c = 0; c < 0x600; ++c)
      t.flags[c] = static_cast<uint8_t>((platform::is_lower_letter(c) ? 1 : 0) |
                                        (platform::is_upper_letter(c) ? 2 : 0));
    return t;
  }();
  return table;
}

bool is_lower(uint32_t c) {
  return c < 0x600 ? (case_table().flags[c] & 1) != 0 : platform::is_lower_letter(c);
}
bool is_upper(uint32_t c) {
  return c < 0x600 ? (case_table().flags[c] & 2) != 0 : platform::is_upper_letter(c);
}

bool ascii_letter(uint32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_lower(uint32_t c) { return c >= 'a' && c <= 'z'; }
bool ascii_upper(uint32_t c) { return c >= 'A' && c <= 'Z'; }

// Script classes of the single-byte stage: 1 Latin, 2 Cyrillic, 3 Greek, 4 Hebrew,
// 5 Arabic, 6 Thai, 7 East-Asian, 0 no letter.
int letter_class(uint32_t c) {
  if (ascii_letter(c)) return 1;
  if (c >= 0xC0 && c <= 0x24F) return (c == 0xD7 || c == 0xF7) ? 0 : 1;
  if (c >= 0x386 && c <= 0x3CE) return c == 0x387 ? 0 : 3;
  if ((c >= 0x400 && c <= 0x45F) || c == 0x490 || c == 0x491) return 2;
  if (c >= 0x5B0 && c <= 0x5EA) return 4;
  if ((c >= 0x621 && c <= 0x652) || (c >= 0x671 && c <= 0x6D3)) return c == 0x640 ? 0 : 5;
  if ((c >= 0xE01 && c <= 0xE3A) || (c >= 0xE40 && c <= 0xE4E)) return 6;
  if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3040 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7AF))
    return 7;
  return 0;
}
bool is_letter(uint32_t c) { return letter_class(c) != 0; }

bool is_choosable_single(int cp) {
  // The same eighteen pages as kSingleByte. Adding the primary or the script winner early
  // therefore changes only the order of candidates, and a page such as 1258 never becomes one.
  switch (cp) {
    case 437: case 720: case 737: case 775: case 850: case 852: case 857: case 862:
    case 866: case 874: case 1250: case 1251: case 1252: case 1253: case 1254: case 1255:
    case 1256: case 1257:
      return true;
    default:
      return false;
  }
}

// Reading of one name in a page; false for an empty name, an undefined cell, bad UTF-8
// (65001) or a page without a table (empty reading).
bool read_name(int page, const std::string& name, std::u32string& out) {
  // Cleared here because win_decode appends. After a failure the reading can still hold text,
  // which the script score uses.
  out.clear();
  if (page == 65001) return !name.empty() && utf8_decode(name, &out);
  const CpTable* t = table_for(page);
  if (!t) return false;
  return win_decode(*t, name, &out);
}

std::vector<std::string> take_sample(const std::vector<std::string>& names) {
  bool long_name = false;
  for (const auto& n : names)
    if (n.size() > kSampleBytes) {
      long_name = true;
      break;
    }
  if (names.size() <= kSampleNames && !long_name) return names;
  // Rounding up keeps the sample within the limit: 10000 names give (10000 + 4095) / 4096 = 3, so
  // every third name is visited, 3334 in all.
  const size_t step = (names.size() + kSampleNames - 1) / kSampleNames;
  std::vector<std::string> sample;
  for (size_t i = 0; i < names.size(); i += step) {
    const std::string& n = names[i];
    if (n.size() <= kSampleBytes) {
      sample.push_back(n);
      continue;
    }
    // Keep the folder part that fits; a name without one is left out.
    const size_t slash = n.rfind('/', kSampleBytes - 1);
    // The cut cannot split a defined pair, because '/' is 0x2F and the tables hold trail bytes
    // from 0x40 on. A slash at index 0 would leave an empty name and is skipped.
    if (slash != std::string::npos && slash >= 1) sample.push_back(n.substr(0, slash));
  }
  return sample;
}

using ScriptRecord = std::vector<std::pair<int, int>>;

int script_total(const ScriptRecord& record, int page) {
  for (auto [p, total] : record)
    if (p == page) return total;
  return INT_MIN;
}

// Script score of one page over all names; false when no name gave a reading.
bool detect_by_script_score(const std::vector<std::string>& names, int page, int& total) {
  // Each name adds its character points, a flat 20, and a bonus for keeping to one script, less 70
  // if it does not decode fully. Three Hangul syllables in page 949 give 60 + 20 + 60 = 140; the
  // same six bytes read in page 1252 as Latin-range characters, none of them U+00AD, give 30 + 20
  // + 60 = 110.
  total = 0;
  bool scored = false;
  std::u32string w;
  for (const auto& name : names) {
    const bool clean = read_name(page, name, w);
    if (w.empty()) continue;
    scored = true;
    enum { kLatin, kGreek, kCyrillic, kHebrew, kArabic, kThai, kKana, kHan, kHangul, kScripts };
    int counts[kScripts] = {};
    int d = 0;
    for (char32_t c : w) {
      if (c < 32) {
        if (c != '\t' && c != '\n' && c != '\r') d -= 100;
      } else if (c < 128) {
      } else if (c >= 0xA0 && c <= 0x24F) {
        if (c == 0xAD) {
          d -= 20;
        } else {
          d += 5;
          ++counts[kLatin];
        }
      } else if (c >= 0x370 && c <= 0x3FF) {
        d += 10;
        ++counts[kGreek];
      } else if (c >= 0x400 && c <= 0x4FF) {
        d += 10;
        ++counts[kCyrillic];
      } else if (c >= 0x590 && c <= 0x5FF) {
        d += 10;
        ++counts[kHebrew];
      } else if (c >= 0x600 && c <= 0x6FF) {
        d += 10;
        ++counts[kArabic];
      } else if (c >= 0xE00 && c <= 0xE7F) {
        d += 10;
        ++counts[kThai];
      } else if (c >= 0x2000 && c <= 0x206F) {
        d -= 5;
      } else if (c >= 0x2400 && c <= 0x257F) {
        d -= 30;
      } else if (c >= 0x3040 && c <= 0x30FF) {
        d += 30;
        ++counts[kKana];
      } else if (c >= 0x4E00 && c <= 0x9FFF) {
        d += 20;
        ++counts[kHan];
      } else if (c >= 0xAC00 && c <= 0xD7AF) {
        d += 20;
        ++counts[kHangul];
      } else if (c >= 0xE000 && c <= 0xF8FF) {
        d -= 50;
      } else if (c == 0xFFFD) {
        d -= 30;
      } else if (c == 0xFEFF) {
        d -= 20;
      }
    }
    int n = 0, largest = 0;
    for (int k : counts) {
      n += k;
      largest = std::max(largest, k);
    }
    const int m = 100 * largest;
    int bonus = 0;
    // The largest script needs 95 percent of the counted characters for 60 points and 80 percent
    // for 30: 9 of 10 gives 900 against 950 and 800, so 30. Without counted characters there is no
    // bonus.
    if (n > 0) bonus = m >= 95 * n ? 60 : m >= 80 * n ? 30 : 0;
    total += d + 20 + bonus - (clean ? 0 : 70);
  }
  return scored;
}

bool shape_typical(int page, unsigned lead, unsigned t, bool& kana) {
  // Works on raw bytes, not on table cells, and picks out the rows where a page keeps its everyday
  // characters: kana and common kanji, common hanzi, or Hangul syllables. A pair outside them is
  // not wrong, only weaker evidence.
  kana = false;
  switch (page) {
    case 932:
      if ((lead == 0x82 && t >= 0x9F && t <= 0xF1) || (lead == 0x83 && t >= 0x40 && t <= 0x96)) {
        kana = true;
        return true;
      }
      if (lead >= 0x88 && lead <= 0x98 && ((t >= 0x40 && t <= 0x7E) || (t >= 0x80 && t <= 0xFC))) {
        if (lead == 0x88 && t < 0x9F) return false;
        if (lead == 0x98 && t >= 0x73) return false;
        return true;
      }
      return false;
    case 936:
      return lead >= 0xB0 && lead <= 0xD7 && t >= 0xA1 && t <= 0xFE;
    case 949:
      return lead >= 0xB0 && lead <= 0xC8 && t >= 0xA1 && t <= 0xFE;
    case 950:
      return lead >= 0xA4 && lead <= 0xC6 && ((t >= 0x40 && t <= 0x7E) || (t >= 0xA1 && t <= 0xFE));
    default:
      return false;
  }
}

// Called after shape_typical has failed. It accepts the punctuation and symbol rows; in page 949
// it also flags single Korean letters, 0xA4A1 to 0xA4D3.
bool shape_symbol(int page, unsigned lead, unsigned t, bool& jamo) {
  jamo = false;
  switch (page) {
    case 932:
      return lead == 0x81 || (lead == 0x82 && t < 0x9F);
    case 936:
      return lead >= 0xA1 && lead <= 0xA9 && t >= 0xA1 && t <= 0xFE;
    case 949:
      if (lead < 0xA1 || lead > 0xAC || t < 0xA1 || t > 0xFE) return false;
      if (lead == 0xA4) {
        if (t > 0xD3) return false;
        jamo = true;
      }
      return true;
    case 950:
      return lead >= 0xA1 && lead <= 0xA3;
    default:
      return false;
  }
}

// Computes a page's shape on first request, since a shape walks all names. It refers to the
// caller's list, which must outlive it, and returns copies because growing the vector would
// invalidate references.
struct ShapeCache {
  const std::vector<std::string>& names;
  std::vector<std::pair<int, DbcsShape>> shapes;
  DbcsShape get(int page) {
    for (const auto& [p, s] : shapes)
      if (p == page) return s;
    shapes.emplace_back(page, dbcs_shape_of(names, page));
    return shapes.back().second;
  }
};

// A double-byte alternative to a rejected reading: the qualifying page with the best
// script total (the first one on a tie); 0 when none qualifies.
template <typename Qualifies>
int best_dbcs_alternative(ShapeCache& shapes, int skip, const ScriptRecord& record,
                          Qualifies qualifies) {
  int best = 0;
  long long best_total = LLONG_MIN;
  for (int page : kDbcs) {
    if (page == skip) continue;
    const DbcsShape sh = shapes.get(page);
    if (!qualifies(page, sh)) continue;
    const long long total = script_total(record, page);
    if (best == 0 || total > best_total) {
      best = page;
      best_total = total;
    }
  }
  return best;
}

enum class Group { kWest, kCentral, kTurkish, kBaltic, kNone };

Group group_of(int cp) {
  switch (cp) {
    case 1252: case 850: case 437: return Group::kWest;
    case 1250: case 852: return Group::kCentral;
    case 1254: case 857: return Group::kTurkish;
    case 1257: case 775: return Group::kBaltic;
    default: return Group::kNone;
  }
}

struct LetterSets {
  std::vector<std::u32string> west, central, turkish, baltic;
  std::u32string greek_vowels, greek_tonos, cyrillic_vowels;
};

const LetterSets& letter_sets() {
  static const LetterSets sets = [] {
    LetterSets s;
    for (const char* l : kLangWest) s.west.push_back(letter_set(l));
    for (const char* l : kLangCentral) s.central.push_back(letter_set(l));
    for (const char* l : kLangTurkish) s.turkish.push_back(letter_set(l));
    for (const char* l : kLangBaltic) s.baltic.push_back(letter_set(l));
    s.greek_vowels = code_points(kGreekVowels);
    s.greek_tonos = code_points(kGreekTonos);
    s.cyrillic_vowels = code_points(kCyrillicVowels);
    return s;
  }();
  return sets;
}

// What one page's reading of the names shows: strict holds while no name has an undefined byte,
// penalty is better when smaller, high counts letters above 0x7F, and positive records that some
// word looks like real text. After strict turns false the other fields are partial.
struct SingleByteScore {
  bool strict = true;
  int penalty = 0;
  int high = 0;
  bool positive = false;
};

constexpr uint32_t kNone = 0xFFFFFFFF;

// Walks each name as words of letters and the characters between them. A word is passed twice: the
// first pass finds its scripts and case, the second charges letters that sit in unlikely places.
// Frequencies over all names are judged at the end, since one short name proves little.
SingleByteScore score_single_byte(const std::vector<std::string>& names, int page, bool trace) {
  SingleByteScore r;
  const CpTable* table = table_for(page);
  const LetterSets& sets = letter_sets();
  const Group group = group_of(page);
  // Accented Latin letters seen (all below U+0250), counted by code point.
  std::vector<int> accented(0x250, 0);
  int accented_total = 0;
  int cyr_letters = 0, cyr_vowels = 0, greek_letters = 0, greek_vowels = 0, thai_chars = 0;
  std::u32string w;

  auto cyr_vowel = [&](uint32_t c) { return letter_class(c) == 2 && contains(sets.cyrillic_vowels, c); };

  for (const auto& name : names) {
    w.clear();
    // One name that fails rejects the page for the whole batch, so the rest need no scoring.
    if (!table || !win_decode(*table, name, &w)) {
      r.strict = false;
      break;
    }
    const size_t n = w.size();
    size_t stem_end = n;
    {
      // The stem ends at the last dot after the last separator, so that an extension such as txt
      // does not count as evidence of Latin words.
      const size_t dot = w.rfind(U'.');
      const size_t sep = w.find_last_of(U"/\\");
      if (dot != std::u32string::npos && (sep == std::u32string::npos || dot > sep)) stem_end = dot;
    }
    int ascii_words = 0, ascii_words_in_stem = 0, cyr_one = 0, cyr_longer = 0;
    bool weak_positive = false;

    size_t i = 0;
    while (i < n) {
      const uint32_t c = w[i];
      if (c < 0x80 && !ascii_letter(c)) {
        ++i;
        continue;
      }
      if (!is_letter(c)) {
        // A high non-letter, judged by its neighbours.
        const bool prev_letter = i > 0 && is_letter(w[i - 1]);
        const bool next_letter = i + 1 < n && is_letter(w[i + 1]);
        if ((c >= 0x80 && c <= 0x9F) || (c >= 0x2500 && c <= 0x259F) || (c >= 0xE000 && c <= 0xF8FF) ||
            c == 0xFFFD) {
          r.penalty += 40;
        } else if (c == 0xA0 || c == 0x2019) {
        } else if (c == 0xB7) {
          if (!next_letter || !prev_letter) r.penalty += 6;
        } else if ((c == 0x2013 || c == 0x2014) && !prev_letter) {
        } else {
          // A symbol between two letters is a typical sign of a misread accented letter and costs
          // 30; elsewhere it costs 6.
          r.penalty += (prev_letter && next_letter) ? 30 : 6;
        }
        ++i;
        continue;
      }

      // A word: a run of letters.
      size_t j = i;
      while (j < n && is_letter(w[j])) ++j;
      const size_t len = j - i;
      bool has_latin = false, has_script = false, has_high = false, has_lower = false;
      int ascii_letters = 0, last_script = 0;
      for (size_t k = i; k < j; ++k) {
        const uint32_t ck = w[k];
        const int cls = letter_class(ck);
        if (cls == 1) has_latin = true;
        if (cls >= 2 && cls <= 6) {
          if (last_script != 0 && last_script != cls) r.penalty += 40;
          last_script = cls;
          has_script = true;
        }
        if (ck > 0x7F) {
          ++r.high;
          has_high = true;
        }
        if (ascii_letter(ck)) ++ascii_letters;
        if (is_lower(ck)) has_lower = true;
      }
      if (has_latin && has_script) {
        r.penalty += 40;
      } else if (has_latin) {
        if (len >= 3 && ascii_letters == 0) r.penalty += 25;
        if (!has_high && len >= 2) {
          ++ascii_words;
          if (i < stem_end) ++ascii_words_in_stem;
        }
        if (has_high && has_lower) {
          // Two plain letters beside an accented one are good evidence of a Latin word. With one,
          // as in né, the name also needs a plain word in its stem: le né.txt passes, né.txt does
          // not.
          if (ascii_letters >= 2) r.positive = true;
          else if (ascii_letters == 1) weak_positive = true;
        }
      } else {
        // Cyrillic and Greek need four letters to count as a real word, Hebrew and Arabic three.
        if ((last_script == 2 || last_script == 3) && len > 3) r.positive = true;
        if ((last_script == 4 || last_script == 5) && len > 2) r.positive = true;
        if (last_script == 2) (len == 1 ? cyr_one : cyr_longer)++;
      }

      int word_greek_vowels = 0;
      bool word_tonos = false, word_greek_lower = false;
      for (size_t k = i; k < j; ++k) {
        const uint32_t c0 = w[k];
        const uint32_t prev = k > i ? w[k - 1] : kNone;
        const bool last = k + 1 == j;
        const uint32_t next = last ? kNone : w[k + 1];
        const int cls = letter_class(c0);

        if (cls == 1 && c0 > 0x7F) {
          ++accented[c0];
          ++accented_total;
          if (c0 == 0xD0 || c0 == 0xDE || c0 == 0xF0 || c0 == 0xFE) r.penalty += 5;
          if (group == Group::kWest && (c0 == 0xDD || c0 == 0xFD)) r.penalty += 5;
          if ((c0 == 0xDD || c0 == 0xFD) && k == i && len >= 2) r.penalty += 6;
          if ((c0 == 0x110 || c0 == 0x111) && !last && ascii_letter(next)) {
            // Setting bit 0x20 turns an ASCII capital into its small letter, so one test covers
            // both cases. A consonant after this letter costs 6.
            const char v = static_cast<char>(next | 0x20);
            if (v != 'a' && v != 'e' && v != 'i' && v != 'o' && v != 'u') r.penalty += 6;
          }
          if (prev != kNone && ascii_upper(prev) && is_upper(c0) && !last && is_lower(next)) r.penalty += 6;
        } else if (cls == 3) {
          ++greek_letters;
          if (contains(sets.greek_vowels, c0)) {
            ++greek_vowels;
            ++word_greek_vowels;
          }
          if (contains(sets.greek_tonos, c0)) word_tonos = true;
          if (is_lower(c0)) word_greek_lower = true;
          if (c0 == 0x3C2 && !last) r.penalty += 20;
          else if (c0 == 0x3C3 && last && len >= 3) r.penalty += 8;
          else if (c0 == 0x390 || c0 == 0x3B0) r.penalty += 10;
          else if (c0 == 0x3CA || c0 == 0x3CB) r.penalty += 4;
        } else if (cls == 2) {
          const bool prev_cyr = prev != kNone && letter_class(prev) == 2;
          const bool prev_vowel = prev_cyr && cyr_vowel(prev);
          const bool prev_consonant = prev_cyr && !prev_vowel;
          // This letter normally follows a vowel: after a consonant it costs 12, and at a word's
          // start before anything but a vowel 6.
          if (c0 == 0x419 || c0 == 0x439) {
            if (prev_consonant) r.penalty += 12;
            else if (!last && !prev_cyr && !cyr_vowel(next)) r.penalty += 6;
          }
          // Hard and soft signs follow consonants, so these rules charge them after vowels and,
          // further down, at the start of a word.
          if (c0 == 0x42A || c0 == 0x44A) {
            if (last && len >= 2) r.penalty += 25;
            else if (prev_vowel) r.penalty += 20;
          }
          if ((c0 == 0x42C || c0 == 0x44C) && prev_vowel) r.penalty += 20;
          ++cyr_letters;
          if (cyr_vowel(c0)) ++cyr_vowels;
          if (k == i && len >= 2 &&
              (c0 == 0x42A || c0 == 0x42B || c0 == 0x42C || c0 == 0x44A || c0 == 0x44B || c0 == 0x44C))
            r.penalty += 20;
        }

        // A capital after a small letter inside a word.
        if (prev != kNone && (c0 > 0x7F || prev > 0x7F) && is_upper(c0) && is_lower(prev)) {
          // A small letter after the capital may mean joined words, as in caféBar, so it costs 4
          // rather than 15. Plain ASCII pairs, as in fileName, are exempt.
          r.penalty += (!last && is_lower(next)) ? 4 : 15;
          if (c0 == 0x42A || c0 == 0x42B || c0 == 0x42C) r.penalty += 20;
        }

        if (cls == 6) {
          // After an above or below vowel sign the base check is skipped, since further marks may
          // stack there. Otherwise a mark must follow a consonant or one of the upper marks; a
          // mark that opens a word has no base and costs 30.
          if (!(prev == 0xE31 || (prev >= 0xE34 && prev <= 0xE3A))) {
            const bool base = prev != kNone && ((prev >= 0xE01 && prev <= 0xE2E) || (prev >= 0xE47 && prev <= 0xE4E));
            const bool mark = c0 == 0xE31 || (c0 >= 0xE34 && c0 <= 0xE3A) || (c0 >= 0xE47 && c0 <= 0xE4E);
            if (mark && !base) r.penalty += 30;
            if ((c0 == 0xE30 || c0 == 0xE32 || c0 == 0xE33) && !base) r.penalty += 30;
            if (c0 == 0xE46 && (prev == kNone || prev < 0xE01)) r.penalty += 30;
          }
          ++thai_chars;
          if (c0 >= 0xE40 && c0 <= 0xE44 && (last || !(next >= 0xE01 && next <= 0xE2E))) r.penalty += 30;
        } else if (cls == 5) {
          if ((c0 == 0x649 || c0 == 0x629) && !last) r.penalty += 15;
        } else if (cls == 4) {
          const bool final_form = c0 == 0x5DA || c0 == 0x5DD || c0 == 0x5DF || c0 == 0x5E3 || c0 == 0x5E5;
          // Five Hebrew letters have a special shape for the end of a word; inside one it costs
          // 20.
          if (final_form && !last) r.penalty += 20;
          if (c0 < 0x5D0) r.penalty += 6;
        }
      }
      // Greek words in small letters normally carry an accent; two or more vowels without one cost
      // 8.
      if (last_script == 3 && !has_latin && word_greek_lower && word_greek_vowels >= 2 && !word_tonos)
        r.penalty += 8;
      i = j;
    }

    if (weak_positive && ascii_words_in_stem >= 1) r.positive = true;
    // With plain words and no longer Cyrillic word in the name, a lone Cyrillic letter is probably
    // an accented Latin one: the byte 0xE0 is à in 1252 but U+0430 in 1251.
    if (ascii_words > 0 && cyr_longer == 0) r.penalty += 12 * cyr_one;
  }

  if (r.strict) {
    // Below 20 percent vowels costs 60 once six letters were seen: 1 in 10 gives 100 < 200 and is
    // charged, 2 in 10 gives 200 and is not.
    if (cyr_letters >= 6 && 100 * cyr_vowels < 20 * cyr_letters) r.penalty += 60;
    if (greek_letters >= 6 && 100 * greek_vowels < 20 * greek_letters) r.penalty += 60;
    if (thai_chars > 5) r.positive = true;
    const std::vector<std::u32string>* langs = nullptr;
    switch (group) {
      case Group::kWest: langs = &sets.west; break;
      case Group::kCentral: langs = &sets.central; break;
      case Group::kTurkish: langs = &sets.turkish; break;
      case Group::kBaltic: langs = &sets.baltic; break;
      case Group::kNone: break;
    }
    if (langs && accented_total > 0) {
      // Letters that no single language of the group explains cost 12 each.
      int best = 0;
      // A language is credited with the accented letters it has. With three é and one ø in page
      // 1252 the best language explains three, leaving 12 points.
      for (const auto& lang : *langs) {
        int count = 0;
        for (char32_t c : lang)
          if (c < accented.size()) count += accented[c];
        best = std::max(best, count);
      }
      r.penalty += 12 * (accented_total - best);
    }
  }
  if (trace)
    std::fprintf(stderr, "[cp-trace] shape cp=%d strict=%d penalty=%d high=%d positive=%d\n", page,
                 r.strict ? 1 : 0, r.penalty, r.high, r.positive ? 1 : 0);
  return r;
}

bool accepted_as_script_winner(int s, int p, const DbcsShape& sh) {
  // The primary page needs less proof than a rival. As rivals, 936 and 949 must show twice as many
  // typical pairs as unexplained ones, while for 932 kana alone is enough.
  if (s == p) return sh.standalone > 0 && sh.typical >= sh.other;
  switch (s) {
    case 932:
      return sh.kana > 0 || (sh.standalone > 0 && sh.other == 0) ||
             (sh.typical >= 2 && sh.typical >= 2 * sh.other);
    case 936:
      return sh.standalone > 0 && sh.typical >= 2 * sh.other;
    case 949:
      return sh.standalone > 0 && (sh.other == 0 || sh.typical >= 2 * sh.other);
    case 950:
      return sh.standalone > 0 && sh.typical >= sh.other;
    default:
      return false;
  }
}

int decide_codepage(const std::vector<std::string>& names, int p, int oem, int s,
                    const ScriptRecord& record, bool trace) {
  ShapeCache shapes{names, {}};
  const bool p_dbcs = is_dbcs_codepage(p);
  const bool s_dbcs = is_dbcs_codepage(s);

  // A. The primary double-byte page holds unless another one reads clearly better.
  if (p_dbcs) {
    // A rival is strong with two typical pairs, a run and nothing unexplained. It then suspends
    // the primary page's first test.
    bool strong_s = false;
    if (s != p && s_dbcs) {
      const DbcsShape shS = shapes.get(s);
      strong_s = shS.valid && shS.typical >= 2 && shS.has_run && shS.other == 0;
    }
    const DbcsShape shP = shapes.get(p);
    if (p == 949 && strong_s) {
      const int t = shP.jamo + shP.typical;
      // For 949 the rival stays strong only if it has more typical pairs than 949 has syllables
      // and single letters together, and the 949 reading is mostly symbols, has unexplained pairs
      // or fails to decode.
      strong_s = t < shapes.get(s).typical && (t <= shP.symbols || shP.other != 0 || !shP.valid);
    }
    if (!strong_s && shP.valid && shP.other == 0 && shP.symbols + shP.typical > 0) return p;
    // Tolerates one unexplained pair for each eight typical ones, even against a strong rival: 16
    // typical allow 2.
    if (p == 949 && shP.standalone > 0 && shP.valid && shP.typical >= 8 && 8 * shP.other <= shP.typical)
      return p;
    if ((p == 950 || p == 932) && !strong_s && shP.valid && shP.typical >= 2 && shP.typical >= 4 * shP.other)
      return p;
  }

  // B. A double-byte script winner.
  int required_high = 0;
  if (s_dbcs) {
    const DbcsShape shS = shapes.get(s);
    if (shS.valid && accepted_as_script_winner(s, p, shS)) {
      // A pair that is typical in 949 is typical in 936 too, so Korean names can win as 936. A 949
      // reading with five typical pairs and nothing unexplained therefore takes precedence.
      if (s == 936 && p != 936) {
        const DbcsShape sh949 = shapes.get(949);
        if (sh949.valid && sh949.other == 0 && sh949.typical >= 5) return 949;
      }
      return s;
    }
    if (!shS.valid && p_dbcs && p != s) {
      const DbcsShape shP = shapes.get(p);
      if (shP.valid && shP.typical > 0) return p;
    }
    const int alt = best_dbcs_alternative(shapes, s, record, [&](int page, const DbcsShape& sh) {
      // The bar depends on the rejected winner. If it had typical pairs, two are enough, or three
      // when it was also the primary; if it had none, the page must also have four times as many
      // typical as unexplained pairs.
      if (!sh.valid || !sh.has_run) return false;
      if (sh.typical < (page == 936 ? 2 * sh.other : sh.other)) return false;
      if (shS.typical > 0) return sh.typical >= (s == p ? 3 : 2);
      return sh.typical >= 2 && sh.typical >= 4 * sh.other;
    });
    if (alt != 0) return alt;
    const bool inv = !shS.valid || shS.latin_like;
    if (s == p && !inv && (s != 949 || shS.typical > 0)) return s;
    // Sets how many letters above 0x7F a single-byte page must show to displace the double-byte
    // winner: 1 if that reading fails or looks Latin, 8 if it had typical pairs, else 4.
    required_high = inv ? 1 : shS.typical > 0 ? 8 : 4;
  }

  // C. Single-byte candidates.
  std::vector<int> candidates;
  auto add = [&](int cp, bool must_choose) {
    if (must_choose && !is_choosable_single(cp)) return;
    if (!table_for(cp)) return;
    if (std::find(candidates.begin(), candidates.end(), cp) != candidates.end()) return;
    candidates.push_back(cp);
  };
  if (!s_dbcs) add(s, true);
  add(p, true);
  add(oem, true);
  for (int cp : kSingleByte) add(cp, false);

  // D. The accepted candidate with the smallest penalty.
  int chosen = 0;
  SingleByteScore chosen_score;
  bool s_strict = false;
  int s_penalty = 0;
  for (int cp : candidates) {
    const SingleByteScore sc = score_single_byte(names, cp, trace);
    if (cp == s) {
      s_strict = sc.strict;
      s_penalty = sc.penalty;
    }
    bool ok = sc.strict && (sc.high > 0 || sc.penalty == 0);
    if (ok && s_dbcs) ok = sc.penalty == 0 && sc.positive && sc.high >= required_high;
    if (ok && (chosen == 0 || sc.penalty < chosen_score.penalty)) {
      chosen = cp;
      chosen_score = sc;
    }
  }

  // E. A plain single-byte reading still yields to a convincing double-byte one.
  if (chosen == 0) return s;
  if (chosen == s || s_dbcs) return chosen;
  // A handicap in favour of the script winner: a penalty of 10 displaces one of 14, since 13 < 14,
  // but not one of 13.
  chosen_score.penalty += 3;
  const int alt = best_dbcs_alternative(shapes, s, record, [](int page, const DbcsShape& sh) {
    return sh.valid && sh.has_run && sh.typical >= 3 &&
           sh.typical >= (page == 936 ? 2 * sh.other : sh.other);
  });
  if (alt != 0) return alt;
  // Without a complete reading by the script winner there is no penalty to compare, so the chosen
  // page stands.
  if (s_strict && !(chosen_score.penalty < s_penalty)) return s;
  return chosen;
}

}  // namespace

// Consumes two bytes even for an undefined pair, unlike decode_codepage, so the detector sees one
// character per pair. It appends to out, fills it with the codes of undefined cells too, and takes
// null when only validity matters. An empty name fails.
bool win_decode(const CpTable& table, const std::string& name, std::u32string* out) {
  const auto* s = reinterpret_cast<const uint8_t*>(name.data());
  const size_t n = name.size();
  bool ok = n > 0;
  if (out) out->reserve(out->size() + n);
  size_t i = 0;
  while (i < n) {
    const uint8_t b = s[i];
    int32_t cell;
    if (table.is_lead(b)) {
      if (i + 1 < n && s[i + 1] != 0) {
        cell = table.pair(b, s[i + 1]);
        i += 2;
      } else {
        cell = static_cast<int32_t>(static_cast<uint32_t>(table.default_char) | 0x80000000u);
        i += 1;
      }
    } else {
      cell = table.single[b];
      i += 1;
    }
    if (!cell_defined(cell)) ok = false;
    if (out) out->push_back(cell_code(cell));
  }
  return ok;
}

// Describes how the names look as raw byte pairs of one page. A run is a series of typical pairs
// in a row; a word is a stretch of non-ASCII pairs of either kind. Runs show real text, while
// words show whether the pairs are really accented letters next to ASCII ones. The counts are
// still filled in when a name fails to decode.
DbcsShape dbcs_shape_of(const std::vector<std::string>& names, int page) {
  DbcsShape sh;
  sh.valid = true;
  std::u32string scratch;
  for (const auto& name : names)
    if (!read_name(page, name, scratch)) sh.valid = false;

  int word_total = 0, letter_total = 0;
  for (const auto& name : names) {
    const auto* s = reinterpret_cast<const uint8_t*>(name.data());
    const size_t n = name.size();
    size_t run_len = 0, run_start = 0;
    int word_chars = 0, word_letters = 0;
    size_t word_start = 0;

    // `at` is the index of the byte that ends the run (n at the end of the name).
    auto end_run = [&](size_t at) {
      if (run_len >= 2) {
        sh.has_run = true;
        sh.standalone += static_cast<int>(run_len);
      } else if (run_len == 1) {
        // A single typical pair beside small ASCII letters is probably two accented letters: one
        // that directly follows an a does not count as standalone.
        const bool glued_after = at + 1 < n && ascii_lower(s[at]) && ascii_lower(s[at + 1]);
        const bool glued_before = run_start > 0 && ascii_lower(s[run_start - 1]);
        if (!glued_after && !glued_before) sh.standalone += 1;
      }
      run_len = 0;
    };
    auto end_word = [&](size_t at) {
      if (word_chars == 0) return;
      word_total += word_chars;
      const bool letter_after = at < n && ascii_letter(s[at]);
      const bool letter_before = word_start > 0 && ascii_letter(s[word_start - 1]);
      // Counts pairs that may be an accented letter with the ASCII letter after it. The page 1252
      // bytes of résumé give one pair, E9 73, so both totals are 1 and the shape is latin_like.
      letter_total += (word_chars == 1 && letter_after && letter_before) ? 1 : word_letters;
      word_chars = 0;
      word_letters = 0;
    };
    auto join_word = [&](size_t at) {
      if (word_chars == 0) word_start = at;
      ++word_chars;
    };

    size_t i = 0;
    while (i < n) {
      const uint8_t b = s[i];
      if (b < 0x80) {
        end_run(i);
        end_word(i);
        ++i;
        continue;
      }
      // Half-width katakana take one byte each in page 932. They count as unexplained and end a
      // run, but stay part of the word.
      if (page == 932 && b >= 0xA1 && b <= 0xDF) {
        ++sh.other;
        join_word(i);
        end_run(i);
        ++i;
        continue;
      }
      if (i + 1 >= n) {
        ++sh.other;
        end_run(n);
        end_word(n);
        ++i;
        continue;
      }
      const uint8_t t = s[i + 1];
      bool kana = false, jamo = false;
      if (shape_typical(page, b, t, kana)) {
        if (run_len == 0) run_start = i;
        ++run_len;
        ++sh.typical;
        if (kana) ++sh.kana;
      } else {
        end_run(i);
        if (shape_symbol(page, b, t, jamo)) {
          ++sh.symbols;
          if (jamo) ++sh.jamo;
        } else {
          ++sh.other;
        }
      }
      join_word(i);
      if (ascii_letter(t)) ++word_letters;
      i += 2;
    }
    end_run(n);
    end_word(n);
  }
  sh.latin_like = word_total > 0 && letter_total == word_total;
  return sh;
}

// Checks a batch against Korean spelling: common syllables earn points, and rare ones, hanja and
// odd pairs lose them. A name that does not decode in page 949 ends the check with false.
bool looks_korean_cp949(const std::vector<std::string>& names, bool trace) {
  const CpTable* t = table_for(949);
  if (!t) return false;
  for (const auto& name : names)
    if (name.empty() || !win_decode(*t, name, nullptr)) return false;

  // Tokens: runs of pairs with the spaces between them.
  std::vector<std::string> tokens;
  for (const auto& name : names) {
    const auto* s = reinterpret_cast<const uint8_t*>(name.data());
    const size_t n = name.size();
    std::string token;
    size_t spaces = 0;
    auto flush = [&] {
      if (!token.empty()) tokens.push_back(token);
      token.clear();
      spaces = 0;
    };
    size_t i = 0;
    while (i < n) {
      const uint8_t b = s[i];
      if (b >= 0x80) {
        if (b == 0x80 || b == 0xFF || i + 1 >= n) return false;
        // Spaces are held back until another pair arrives, so a token never ends with one.
        token.append(spaces, ' ');
        spaces = 0;
        token.push_back(static_cast<char>(b));
        token.push_back(static_cast<char>(s[i + 1]));
        i += 2;
        continue;
      }
      if (b == ' ' && !token.empty()) {
        ++spaces;
      } else {
        flush();
      }
      ++i;
    }
    flush();
  }

  int score = 0, syllables = 0, symbols = 0;
  std::set<std::string> seen;
  auto is_syllable = [](unsigned lead, unsigned trail) {
    return lead >= 0xB0 && lead <= 0xC8 && trail >= 0xA1;
  };
  for (const auto& token : tokens) {
    // A repeated token counts once, so a folder shared by many names cannot decide the result by
    // repetition.
    if (!seen.insert(token).second) continue;
    bool prev_part_syllable = false;
    size_t start = 0;
    while (start < token.size()) {
      size_t end = token.find(' ', start);
      if (end == std::string::npos) end = token.size();
      const auto* part = reinterpret_cast<const uint8_t*>(token.data() + start);
      const size_t len = end - start;
      start = end + 1;
      if (len == 0) continue;
      bool has_syllable = false;
      for (size_t k = 0; k + 1 < len; k += 2)
        if (is_syllable(part[k], part[k + 1])) has_syllable = true;
      const int hanja = has_syllable ? -6 : -3;
      bool last_syllable = false;
      for (size_t k = 0; k + 1 < len; k += 2) {
        const unsigned lead = part[k], trail = part[k + 1];
        last_syllable = false;
        if (lead < 0xA1 || trail < 0xA1) {
          score -= 3;
        } else if (lead >= 0xB0 && lead <= 0xC8) {
          ++syllables;
          last_syllable = true;
          const int32_t cell = t->pair(static_cast<uint8_t>(lead), static_cast<uint8_t>(trail));
          score += is_common_hangul(cell_code(cell)) ? 2 : -3;
          if (k == 0 && prev_part_syllable) score += 4;
        } else if (lead == 0xA4 && trail < 0xD4) {
        } else if ((lead >= 0xA1 && lead <= 0xA3) || (lead >= 0xA5 && lead <= 0xA9)) {
          ++symbols;
        } else if (lead >= 0xCA && lead <= 0xFD) {
          score += hanja;
        } else {
          score -= 6;
        }
      }
      prev_part_syllable = last_syllable;
    }
  }
  // Two words of two common syllables each score 4 * 2 + 4 = 12 and pass; one such word scores 4
  // and fails the minimum of 10. Symbols may number at most half the syllables.
  const bool result = syllables >= 2 && score >= syllables && score >= 10 && syllables >= 2 * symbols;
  if (trace)
    std::fprintf(stderr, "[cp-trace] korean score=%d syllables=%d symbols=%d -> %d\n", score, syllables,
                 symbols, result ? 1 : 0);
  return result;
}

// A separate test, used when the device page is already 949. It has no fixed minimum score and
// counts repeated names each time, but gives up at once on byte patterns that its rules exclude.
bool looks_cp949_on_korean_device(const std::vector<std::string>& names) {
  const CpTable* t = table_for(949);
  if (!t || names.empty()) return false;
  for (const auto& name : names)
    if (name.empty() || !win_decode(*t, name, nullptr)) return false;

  int score = 0, syllables = 0, common = 0;
  std::vector<std::pair<unsigned, unsigned>> run;
  for (const auto& name : names) {
    const auto* s = reinterpret_cast<const uint8_t*>(name.data());
    const size_t n = name.size();
    size_t i = 0;
    while (i < n) {
      if (s[i] < 0x80) {
        ++i;
        continue;
      }
      const size_t run_start = i;
      run.clear();
      bool extended = false;
      while (i < n && s[i] >= 0x80) {
        if (i + 1 >= n) return false;
        const unsigned lead = s[i], trail = s[i + 1];
        if (lead == 0xC9 || lead == 0xFE) return false;
        const bool ext = lead < 0xA1 || trail <= 0xA0;
        if (ext && lead > 0xC6) return false;
        extended = extended || ext;
        run.emplace_back(lead, trail);
        i += 2;
      }
      const size_t run_end = i;
      auto is_syllable = [](std::pair<unsigned, unsigned> p) {
        return p.first >= 0xB0 && p.first <= 0xC8 && p.second >= 0xA1;
      };
      if (extended) {
        // Extended pairs only pass as a whole Korean word, never glued to Latin letters.
        if (run_start > 0 && ascii_letter(s[run_start - 1])) return false;
        if (run_end < n && ascii_letter(s[run_end])) return false;
        // The ordinary pairs beside extended ones must be syllables; a symbol or hanja in the run
        // fails the batch.
        for (auto p : run)
          if (p.first >= 0xA1 && p.second >= 0xA1 && !is_syllable(p)) return false;
      }
      bool run_has_syllable = false;
      for (auto p : run)
        if (is_syllable(p)) run_has_syllable = true;
      for (auto p : run) {
        if (is_syllable(p)) {
          ++syllables;
          const int32_t cell = t->pair(static_cast<uint8_t>(p.first), static_cast<uint8_t>(p.second));
          if (is_common_hangul(cell_code(cell))) {
            score += 2;
            ++common;
          } else {
            score -= 3;
          }
        }
        if (p.first >= 0xCA && p.first <= 0xFD && run_has_syllable) score -= 3;
      }
    }
  }
  // At least three quarters of the syllables must be common: 3 of 4 passes with score 6 - 3 = 3, 2
  // of 3 fails since 8 < 9.
  return syllables > 0 && score > 0 && 4 * common >= 3 * syllables;
}

int detect_impl(const std::vector<std::string>& names, int primary, int oem, bool trace,
                bool script_only, bool legacy) {
  const std::vector<std::string> sample = take_sample(names);
  // The sample can be empty although names is not, when the names are too long and have no folder
  // part.
  if (sample.empty()) return primary;

  ScriptRecord record;
  int best = primary;
  int best_total = INT_MIN;
  auto score_page = [&](int page) {
    int total = 0;
    if (!detect_by_script_score(sample, page, total)) return;
    record.emplace_back(page, total);
    if (trace) std::fprintf(stderr, "[cp-trace] cp=%d total=%d names=%zu\n", page, total, sample.size());
    if (total > best_total || (total == best_total && page == primary)) {
      best = page;
      best_total = total;
    }
  };
  // The primary goes first, so a later page must score strictly more to replace it.
  score_page(primary);
  for (int page : kScriptCandidates)
    if (page != primary) score_page(page);
  if (script_only) return best;

  int result = decide_codepage(sample, primary, oem, best, record, trace);
  // Legacy mode gives Korean a second chance when the result is Thai or Chinese.
  if (legacy && (result == 874 || result == 950 || result == 936) && looks_korean_cp949(sample, trace))
    result = 949;
  return result;
}

int detect_codepage(const std::vector<std::string>& names, int cp) {
  int primary = cp;
  // Page 65001 has no table but is kept as a primary; read_name decodes it separately.
  if (cp == 0 || (cp != 65001 && !table_for(cp))) primary = system_codepage();
  return detect_impl(names, primary, oem_for(primary), false, false, false);
}

// The device page is always double-byte, so decide_codepage starts with its primary-page tests.
// The Korean check comes before them and can settle the answer without scoring.
int choose_legacy_codepage(const std::vector<std::string>& names) {
  const int device = device_cjk_codepage();
  if (names.empty()) return device;
  if (device == 949 && looks_cp949_on_korean_device(names)) return 949;
  return detect_impl(names, device, oem_for(device), false, false, true);
}

}  // namespace tq
