/*
 * Converts text between UTF-8 and legacy code pages through lookup tables, and picks likely pages
 * from language tags or from the scripts in a text. A page number maps to a slot; the first
 * request for that slot builds the forward table from the host converter and patches it, and the
 * first encoding request derives the reverse map from that finished table. Both are kept in global
 * slots guarded by once flags, so the conversion functions share them as read-only data. The
 * converters resolve page 0 to the system page before a lookup, and handle 65001 apart because it
 * has no slot.
 */
#include "tq/core/codepage.h"

#include <array>
#include <memory>
#include <mutex>

#include "tq/core/names.h"
#include "tq/core/platform.h"
#include "tq/core/unicode.h"

namespace tq {
namespace {

constexpr int kCpDefs[] = {437, 720, 737, 775, 850, 852, 855, 857, 860, 861,
                           862, 863, 865, 866, 869, 874, 932, 936, 949, 950,
                           1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258};
constexpr size_t kSlots = sizeof(kCpDefs) / sizeof(kCpDefs[0]);

// Bytes 0x80-0xFF of page 720, which the host converter lacks.
constexpr uint16_t kCp720High[128] = {
    0x0080, 0x0081, 0x00E9, 0x00E2, 0x0084, 0x00E0, 0x0086, 0x00E7, 0x00EA, 0x00EB, 0x00E8,
    0x00EF, 0x00EE, 0x008D, 0x008E, 0x008F, 0x0090, 0x0651, 0x0652, 0x00F4, 0x00A4, 0x0640,
    0x00FB, 0x00F9, 0x0621, 0x0622, 0x0623, 0x0624, 0x00A3, 0x0625, 0x0626, 0x0627, 0x0628,
    0x0629, 0x062A, 0x062B, 0x062C, 0x062D, 0x062E, 0x062F, 0x0630, 0x0631, 0x0632, 0x0633,
    0x0634, 0x0635, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562,
    0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534,
    0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560,
    0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x0636, 0x0637, 0x0638,
    0x0639, 0x063A, 0x0641, 0x00B5, 0x0642, 0x0643, 0x0644, 0x0645, 0x0646, 0x0647, 0x0648,
    0x0649, 0x064A, 0x2261, 0x064B, 0x064C, 0x064D, 0x064E, 0x064F, 0x0650, 0x2248, 0x00B0,
    0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// Look-alikes the lossy Korean encoder falls back to.
constexpr std::pair<uint32_t, uint32_t> kNear[] = {
    {0x00A2, 0xFFE0}, {0x00A3, 0xFFE1}, {0x00A5, 0xFFE5}, {0x00A6, 0x007C},
    {0x00A9, 0x24D2}, {0x00AB, 0x226A}, {0x00AC, 0xFFE2}, {0x00B5, 0x03BC},
    {0x00BB, 0x226B}, {0x0110, 0x0111}, {0x20A9, 0x005C}};
constexpr char kLatinFallback[] =
    "AAAAAA?CEEEEIIII?NOOOOO??UUUUY??aaaaaa?ceeeeiiii?nooooo??uuuuy?y";
// One character for each code point from U+00C0 to U+00FF makes 64, and the terminating zero makes
// 65; a missing letter would shift the replacements after it.
static_assert(sizeof(kLatinFallback) == 65);

struct TableSlot {
  std::once_flag once;
  std::unique_ptr<CpTable> table;
};
struct ReverseSlot {
  std::once_flag once;
  std::unique_ptr<CpReverse> map;
};
std::array<TableSlot, kSlots> g_tables;
std::array<ReverseSlot, kSlots> g_reverse;

int slot_of(int cp) {
  for (size_t i = 0; i < kSlots; ++i)
    if (kCpDefs[i] == cp) return static_cast<int>(i);
  return -1;
}

// Sets the sign bit to mark the cell undefined while keeping the code readable: 0xF8F9 becomes
// 0x8000F8F9, which is negative, and cell_code masks it back to 0xF8F9.
int32_t undefined_cell(uint32_t cp) { return static_cast<int32_t>(cp | 0x80000000u); }

bool is_lead_byte(int cp, unsigned b) {
  // The gap from 0xA0 to 0xDF stays single-byte in page 932, so that page has 31 + 29 = 60 lead
  // bytes where the other three have 126.
  if (cp == 932) return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
  return b >= 0x81 && b <= 0xFE;
}

// The lead must already have an index. With -1 the computed position would fall outside the pairs
// array.
void set_pair(CpTable& t, unsigned lead, unsigned trail, int32_t cell) {
  t.pairs[static_cast<size_t>(t.lead_index[lead]) * 256 + trail] = cell;
}

// Consecutive code points from `next` over the given leads, trails in the given ranges.
void fill_private(CpTable& t, unsigned lead_lo, unsigned lead_hi,
                  std::initializer_list<std::pair<unsigned, unsigned>> trails, uint32_t& next) {
  // The caller's counter moves on with each cell, so successive calls continue one numbering and
  // their order decides which pair gets which code point.
  for (unsigned lead = lead_lo; lead <= lead_hi; ++lead)
    for (auto [lo, hi] : trails)
      for (unsigned trail = lo; trail <= hi; ++trail) set_pair(t, lead, trail, static_cast<int32_t>(next++));
}

// Where the host converter and the Windows tables disagree.
void patch_table(CpTable& t) {
  const int cp = t.cp;
  switch (cp) {
    case 1250: case 1251: case 1252: case 1253: case 1254: case 1255: case 1257:
    case 1258: case 874:
      // Unassigned bytes in this range decode to the control code of the same value, so strict
      // decoding accepts them. Page 1256 is not in the list.
      for (unsigned b = 0x80; b <= 0x9F; ++b)
        if (!cell_defined(t.single[b])) t.single[b] = static_cast<int32_t>(b);
      break;
    default:
      break;
  }
  switch (cp) {
    case 1253:
      // These bytes stay undefined for conversion, yet carry a private-use code that the detector
      // reads and scores.
      t.single[0xAA] = undefined_cell(0xF8F9);
      t.single[0xD2] = undefined_cell(0xF8FA);
      t.single[0xFF] = undefined_cell(0xF8FB);
      break;
    case 1255:
      t.single[0xCA] = 0x05BA;
      for (unsigned b = 0xD9; b <= 0xDF; ++b) t.single[b] = undefined_cell(0xF88D + (b - 0xD9));
      t.single[0xFB] = undefined_cell(0xF894);
      t.single[0xFC] = undefined_cell(0xF895);
      t.single[0xFF] = undefined_cell(0xF896);
      break;
    case 1257:
      t.single[0xA1] = undefined_cell(0xF8FC);
      t.single[0xA5] = undefined_cell(0xF8FD);
      break;
    case 874:
      for (unsigned b = 0xDB; b <= 0xDE; ++b) t.single[b] = undefined_cell(0xF8C1 + (b - 0xDB));
      for (unsigned b = 0xFC; b <= 0xFF; ++b) t.single[b] = undefined_cell(0xF8C5 + (b - 0xFC));
      break;
    case 932: {
      t.single[0x80] = 0x0080;
      t.single[0xA0] = undefined_cell(0xF8F0);
      t.single[0xFD] = undefined_cell(0xF8F1);
      t.single[0xFE] = undefined_cell(0xF8F2);
      t.single[0xFF] = undefined_cell(0xF8F3);
      uint32_t next = 0xE000;
      // Each lead takes 63 + 125 = 188 trails, so the ten leads cover U+E000 to U+E757.
      fill_private(t, 0xF0, 0xF9, {{0x40, 0x7E}, {0x80, 0xFC}}, next);
      break;
    }
    case 936: {
      const int32_t undef = undefined_cell(static_cast<uint32_t>(t.default_char));
      t.single[0x80] = 0x20AC;
      t.single[0xFF] = undefined_cell(0xF8F5);
      // Both pairs are emptied here so that the loop below finds them undefined and gives them
      // private-use codes in sequence.
      set_pair(t, 0xA2, 0xE3, undef);
      set_pair(t, 0xA8, 0xBF, undef);
      // Private-use codes from the host are dropped before the fixed ranges are numbered;
      // otherwise a code could appear in two cells, and make_reverse would keep the lower pair.
      for (int32_t& cell : t.pairs)
        if (cell >= 0xE000 && cell <= 0xF8FF) cell = undef;
      uint32_t next = 0xE000;
      fill_private(t, 0xAA, 0xAF, {{0xA1, 0xFE}}, next);
      fill_private(t, 0xF8, 0xFE, {{0xA1, 0xFE}}, next);
      fill_private(t, 0xA1, 0xA7, {{0x40, 0x7E}, {0x80, 0xA0}}, next);
      // The fills above use 564 + 658 + 672 = 1894 codes, which is 0x766, so this value is the
      // next free one and must change if their ranges do.
      next = 0xE766;
      for (unsigned lead = 0x81; lead <= 0xFE; ++lead) {
        for (unsigned trail = 0x40; trail <= 0xFE; ++trail) {
          if (trail == 0x7F || cell_defined(t.pair(static_cast<uint8_t>(lead), static_cast<uint8_t>(trail))))
            continue;
          const unsigned code = lead << 8 | trail;
          const bool user_row = (lead >= 0xA1 && lead <= 0xA9) || (code >= 0xD7FA && code <= 0xD7FE) ||
                                (code >= 0xFE50 && code <= 0xFEA0);
          if (user_row) set_pair(t, lead, trail, static_cast<int32_t>(next++));
        }
      }
      break;
    }
    case 949: {
      t.single[0x80] = 0x0080;
      t.single[0xFF] = undefined_cell(0xF8F7);
      set_pair(t, 0xA2, 0xE8, undefined_cell(static_cast<uint32_t>(t.default_char)));
      uint32_t next = 0xE000;
      fill_private(t, 0xC9, 0xC9, {{0xA1, 0xFE}}, next);
      fill_private(t, 0xFE, 0xFE, {{0xA1, 0xFE}}, next);
      break;
    }
    case 950: {
      t.single[0x80] = 0x0080;
      t.single[0xFF] = undefined_cell(0xF8F8);
      uint32_t next = 0xE000;
      // The leads are filled out of byte order, 0xFA first, so the order of these five calls is
      // part of the mapping. The first takes 5 * 157 = 785 codes, and the next starts at U+E311.
      fill_private(t, 0xFA, 0xFE, {{0x40, 0x7E}, {0xA1, 0xFE}}, next);
      fill_private(t, 0x8E, 0xA0, {{0x40, 0x7E}, {0xA1, 0xFE}}, next);
      fill_private(t, 0x81, 0x8D, {{0x40, 0x7E}, {0xA1, 0xFE}}, next);
      fill_private(t, 0xC6, 0xC6, {{0xA1, 0xFE}}, next);
      fill_private(t, 0xC7, 0xC8, {{0x40, 0x7E}, {0xA1, 0xFE}}, next);
      break;
    }
    default:
      break;
  }
}

// Returns null when the host decoder is not valid for the page. Single bytes are read first,
// because that pass gives the leads their indexes and so the size of the pair array; patches come
// last and overwrite what the host said.
std::unique_ptr<CpTable> build_table(int cp) {
  auto t = std::make_unique<CpTable>();
  t->cp = cp;
  t->default_char = cp == 932 ? 0x30FB : 0x3F;
  for (auto& li : t->lead_index) li = -1;

  if (cp == 720) {
    for (unsigned b = 0; b < 0x80; ++b) t->single[b] = static_cast<int32_t>(b);
    for (unsigned b = 0x80; b < 0x100; ++b) t->single[b] = kCp720High[b - 0x80];
    return t;
  }

  platform::CodepageDecoder dec(cp);
  if (!dec.valid()) return nullptr;
  const bool dbcs = is_dbcs_codepage(cp);
  int16_t leads = 0;
  for (unsigned b = 0; b < 0x100; ++b) {
    if (dbcs && is_lead_byte(cp, b)) {
      // Leads are numbered without gaps, which keeps the pair array compact: in page 932 0x9F gets
      // 30 and 0xE0 gets 31.
      t->lead_index[b] = leads++;
      t->single[b] = undefined_cell(static_cast<uint32_t>(t->default_char));
      continue;
    }
    const uint8_t byte = static_cast<uint8_t>(b);
    const int32_t v = dec.decode(&byte, 1);
    t->single[b] = v >= 0 ? v : undefined_cell(0x3F);
  }
  if (dbcs) {
    t->pairs.assign(static_cast<size_t>(leads) * 256,
                    undefined_cell(static_cast<uint32_t>(t->default_char)));
    for (unsigned lead = 0x81; lead <= 0xFE; ++lead) {
      if (t->lead_index[lead] < 0) continue;
      for (unsigned trail = 0x40; trail <= 0xFE; ++trail) {
        const uint8_t two[2] = {static_cast<uint8_t>(lead), static_cast<uint8_t>(trail)};
        const int32_t v = dec.decode(two, 2);
        if (v >= 0) set_pair(*t, lead, trail, v);
      }
    }
  }
  patch_table(*t);
  return t;
}

}  // namespace

CpReverse make_reverse(const CpTable& t) {
  CpReverse map;
  map.reserve(t.pairs.size() / 2 + 256);
  for (unsigned b = 0; b < 0x100; ++b)
    if (!t.is_lead(static_cast<uint8_t>(b)) && cell_defined(t.single[b]))
      map.emplace(static_cast<uint32_t>(t.single[b]), static_cast<uint16_t>(b));
  for (unsigned lead = 0; lead < 0x100; ++lead) {
    if (!t.is_lead(static_cast<uint8_t>(lead))) continue;
    for (unsigned trail = 0; trail < 0x100; ++trail) {
      const int32_t cell = t.pair(static_cast<uint8_t>(lead), static_cast<uint8_t>(trail));
      // emplace keeps an existing key: single bytes and lower pairs win.
      if (cell_defined(cell)) map.emplace(static_cast<uint32_t>(cell), static_cast<uint16_t>(lead << 8 | trail));
    }
  }
  return map;
}

namespace {

std::string upper_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

bool one_of(const std::string& s, std::initializer_list<const char*> list) {
  for (const char* item : list)
    if (s == item) return true;
  return false;
}

// Worked out once per process, so a later change of the language setting has no effect. An empty
// tag counts as en-US, giving 1252 and 437.
const std::pair<int, int>& system_pair() {
  static const std::pair<int, int> pair = [] {
    std::string tag = platform::preferred_language();
    if (tag.empty()) tag = "en-US";
    return codepages_for_tag(tag);
  }();
  return pair;
}

}  // namespace

bool is_dbcs_codepage(int cp) { return cp == 932 || cp == 936 || cp == 949 || cp == 950; }

// The pointer stays valid for the rest of the process, because a filled slot is not reset. A
// failed build leaves null behind and is not tried again, since the once flag is already set.
const CpTable* table_for(int cp) {
  const int slot = slot_of(cp);
  if (slot < 0) return nullptr;
  TableSlot& s = g_tables[static_cast<size_t>(slot)];
  std::call_once(s.once, [&] { s.table = build_table(cp); });
  return s.table.get();
}

// The table is fetched before the reverse slot's flag is touched, so a page without a table
// returns early and the lambda can dereference t.
const CpReverse* reverse_for(int cp) {
  const int slot = slot_of(cp);
  if (slot < 0) return nullptr;
  const CpTable* t = table_for(cp);
  if (!t) return nullptr;
  ReverseSlot& s = g_reverse[static_cast<size_t>(slot)];
  std::call_once(s.once, [&] { s.map = std::make_unique<CpReverse>(make_reverse(*t)); });
  return s.map.get();
}

std::pair<int, int> codepages_for_tag(const std::string& tag) {
  std::string lang, script, region;
  size_t start = 0;
  bool first = true;
  // The <= lets an empty tag yield one empty piece, which falls through to the last return. In
  // zh_Hant_HK the pieces become zh, hant and HK.
  while (start <= tag.size()) {
    size_t end = tag.find_first_of("-_", start);
    if (end == std::string::npos) end = tag.size();
    std::string piece = tag.substr(start, end - start);
    if (first) {
      lang = lower_ascii(piece);
      first = false;
    } else if (piece.size() == 4 && script.empty() && region.empty()) {
      script = lower_ascii(piece);
    } else if ((piece.size() == 2 || piece.size() == 3) && region.empty()) {
      region = upper_ascii(piece);
    }
    start = end + 1;
  }

  if (lang == "ko") return {949, 949};
  if (lang == "ja") return {932, 932};
  if (lang == "zh") {
    if (script == "hant") return {950, 950};
    if (script == "hans") return {936, 936};
    if (one_of(region, {"TW", "HK", "MO"})) return {950, 950};
    return {936, 936};
  }
  // Cyrillic forms are settled first, because az and uz would otherwise match the rule for 1254.
  // Plain sr counts as Cyrillic, while sr-Latn reaches the rule for 1250 and 852.
  const bool cyrl = script == "cyrl";
  const bool latn = script == "latn";
  if (one_of(lang, {"sr", "bs", "az", "uz"}) && cyrl)
    return {1251, one_of(lang, {"sr", "bs"}) ? 855 : 866};
  if (lang == "sr" && !latn) return {1251, 855};
  if (one_of(lang, {"az", "uz"})) return {1254, 857};
  if (lang == "sr" || lang == "bs") return {1250, 852};
  if (one_of(lang, {"ru", "uk", "be", "bg", "mk", "kk", "ky", "tg", "tt", "mn", "ba"})) return {1251, 866};
  if (lang == "el") return {1253, 737};
  if (lang == "tr") return {1254, 857};
  if (one_of(lang, {"he", "iw", "yi"})) return {1255, 862};
  if (one_of(lang, {"ar", "fa", "ur", "ps", "ug", "sd", "ckb"})) return {1256, 720};
  if (one_of(lang, {"lt", "lv", "et"})) return {1257, 775};
  if (lang == "vi") return {1258, 1258};
  if (lang == "th") return {874, 874};
  if (one_of(lang, {"pl", "cs", "sk", "hu", "hr", "sl", "ro", "sq", "hsb", "dsb", "tk"})) return {1250, 852};
  if (lang == "en" && (region == "US" || region.empty())) return {1252, 437};
  return {1252, 850};
}

int system_codepage() { return system_pair().first; }
int system_oem_codepage() { return system_pair().second; }

int oem_for(int cp) {
  // The system's own pair comes first because one ANSI page can go with several OEM pages: 1252
  // gives 437 on an en-US system but 850 through the switch.
  if (cp == system_codepage()) return system_oem_codepage();
  switch (cp) {
    case 1250: return 852;
    case 1251: return 866;
    case 1252: return 850;
    case 1253: return 737;
    case 1254: return 857;
    case 1255: return 862;
    case 1256: return 720;
    case 1257: return 775;
    default: return cp;
  }
}

int device_cjk_codepage() {
  static const int page = [] {
    // The order of the user's languages decides: en-US followed by ja-JP gives 932. The answer is
    // cached for the process.
    for (const std::string& tag : platform::preferred_languages()) {
      const int ansi = codepages_for_tag(tag).first;
      if (is_dbcs_codepage(ansi)) return ansi;
    }
    return 949;
  }();
  return page;
}

// Scripts are only noted as present, then their page lists are joined in the fixed group order,
// not in text order. A page can repeat: Hangul with Han gives 949, 936, 950, 932, 949. Plain
// ASCII, empty text and bad UTF-8 give an empty list.
std::vector<int> codepages_for_text(const std::string& utf8) {
  std::u32string cps;
  if (utf8.empty() || !utf8_decode(utf8, &cps)) return {};
  enum { kHangul, kKana, kHan, kCyrillic, kGreek, kHebrew, kArabic, kThai, kOther, kGroups };
  bool seen[kGroups] = {};
  for (char32_t c : cps) {
    if (c < 0x80 || c > 0xFFFF) continue;
    if ((c >= 0xAC00 && c <= 0xD7A3) || (c >= 0x3130 && c <= 0x318F)) seen[kHangul] = true;
    else if ((c >= 0x3040 && c <= 0x30FF) || (c >= 0xFF66 && c <= 0xFF9F)) seen[kKana] = true;
    else if ((c >= 0x3400 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF)) seen[kHan] = true;
    else if (c >= 0x0400 && c <= 0x052F) seen[kCyrillic] = true;
    else if (c >= 0x0370 && c <= 0x03FF) seen[kGreek] = true;
    else if (c >= 0x0590 && c <= 0x05FF) seen[kHebrew] = true;
    else if (c >= 0x0600 && c <= 0x06FF) seen[kArabic] = true;
    else if (c >= 0x0E00 && c <= 0x0E7F) seen[kThai] = true;
    else seen[kOther] = true;
  }
  static const std::vector<int> pages[kGroups] = {
      {949},
      {932},
      {936, 950, 932, 949},
      {1251, 866, 855},
      {1253, 737, 869},
      {1255, 862},
      {1256, 720},
      {874},
      {1252, 850, 437, 1250, 852, 1254, 857, 1257, 775, 1258}};
  std::vector<int> out;
  for (int g = 0; g < kGroups; ++g)
    if (seen[g]) out.insert(out.end(), pages[g].begin(), pages[g].end());
  return out;
}

// The output is cleared before the input is read, so the two must be different strings.
bool decode_codepage(const std::string& bytes, int cp, std::string& out, bool strict) {
  out.clear();
  if (cp == 0) cp = system_codepage();
  if (cp == 65001) {
    if (strict) {
      if (!is_valid_utf8(bytes)) return false;
      out = bytes;
      return true;
    }
    std::u32string cps;
    // The decoder's result is ignored here, because lenient mode works with whatever code points
    // it produced.
    utf8_decode(bytes, &cps);
    out.reserve(bytes.size() + 8);
    for (char32_t c : cps) put_utf8(out, c);
    return true;
  }
  const CpTable* t = table_for(cp);
  if (!t) return false;
  out.reserve(bytes.size() * 2);
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t b = s[i];
    if (!t->is_lead(b)) {
      const int32_t cell = t->single[b];
      if (cell_defined(cell)) {
        put_utf8(out, static_cast<uint32_t>(cell));
      } else {
        if (strict) {
          out.clear();
          return false;
        }
        put_utf8(out, 0xFFFD);
      }
      ++i;
      continue;
    }
    // The pair is consumed only when it is defined. Otherwise the lead alone becomes U+FFFD and
    // the next byte is read again: 0x81 0x20 gives U+FFFD and a space.
    if (i + 1 < n) {
      const int32_t cell = t->pair(b, s[i + 1]);
      if (cell_defined(cell)) {
        put_utf8(out, static_cast<uint32_t>(cell));
        i += 2;
        continue;
      }
    }
    if (strict) {
      out.clear();
      return false;
    }
    put_utf8(out, 0xFFFD);
    // A '\' after a lead byte is its trail byte, never a path separator.
    i += (i + 1 < n && s[i + 1] == 0x5C) ? 2 : 1;
  }
  return true;
}

bool encode_codepage(const std::string& utf8, int cp, std::string& out) {
  out.clear();
  if (cp == 0) cp = system_codepage();
  std::u32string cps;
  if (!utf8_decode(utf8, &cps)) return false;
  if (cp == 65001) {
    out = utf8;
    return true;
  }
  const CpReverse* rev = reverse_for(cp);
  if (!rev) return false;
  out.reserve(utf8.size() * 2);
  for (char32_t c : cps) {
    auto it = rev->find(c);
    if (it == rev->end()) {
      out.clear();
      return false;
    }
    // Lead bytes start at 0x81, so a value above 0xFF can only be a pair and is written as two
    // bytes: 0xB0A1 becomes B0 then A1.
    const uint16_t v = it->second;
    if (v > 0xFF) out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
  }
  return true;
}

std::string encode_cp949_lossy(const std::string& utf8) {
  const CpReverse* rev = table_for(949) ? reverse_for(949) : nullptr;
  std::u32string cps;
  if (!rev || !utf8_decode(utf8, &cps)) return {};
  std::string out;
  out.reserve(utf8.size() * 2);
  auto put = [&out](uint16_t v) {
    if (v > 0xFF) out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
  };
  for (char32_t c : cps) {
    if (auto it = rev->find(c); it != rev->end()) {
      put(it->second);
      continue;
    }
    bool done = false;
    // Tried only after a direct lookup fails. Each source occurs once in the list, so the loop
    // stops at the first match, and a look-alike missing from the page falls through to the
    // replacements below.
    for (auto [from, to] : kNear) {
      if (from != c) continue;
      if (auto it = rev->find(to); it != rev->end()) {
        put(it->second);
        done = true;
      }
      break;
    }
    if (done) continue;
    if (c >= 0xC0 && c <= 0xFF) {
      out.push_back(kLatinFallback[c - 0xC0]);
    } else {
      out.push_back('?');
      if (c > 0xFFFF) out.push_back('?');
    }
  }
  return out;
}

}  // namespace tq
