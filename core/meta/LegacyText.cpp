/*
 * Turns metadata bytes of unknown encoding into wide strings. Bytes that pass a strict UTF-8 test
 * are read as UTF-8; the rest go through a Windows code page guessed from the user's language
 * list. The guess tries the first tag's language, then its region, then the later tags if the
 * first is English, and is kept for the life of the process. JoinSurrogatePairs stands apart from
 * that path and serves callers that collect UTF-16 units themselves.
 */
#include "core/meta/LegacyText.h"

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "core/PlatformUtil.h"
#include "platform/unicode/Charset.h"
#include "platform/unicode/Languages.h"

namespace pellcore {
namespace {

struct CodePageRow {
  const char* tag;
  unsigned codePage;
};

// Keys are lower case because SplitLangTag lowers its pieces. Languages whose page depends on
// script or region (zh, yue, sr, bs, az, uz) are absent: LegacyCodePageForLanguage settles them
// before it looks here.
constexpr CodePageRow kLanguages[] = {
    {"ko", 949},  {"ja", 932},  {"th", 874},  {"vi", 1258}, {"el", 1253}, {"tr", 1254},
    {"he", 1255}, {"iw", 1255}, {"ar", 1256}, {"fa", 1256}, {"ur", 1256}, {"ru", 1251},
    {"uk", 1251}, {"bg", 1251}, {"be", 1251}, {"mk", 1251}, {"kk", 1251}, {"ky", 1251},
    {"tt", 1251}, {"mn", 1251}, {"tg", 1251}, {"pl", 1250}, {"cs", 1250}, {"hu", 1250},
    {"sk", 1250}, {"hr", 1250}, {"ro", 1250}, {"sl", 1250}, {"sq", 1250}, {"et", 1257},
    {"lv", 1257}, {"lt", 1257}};
static_assert(sizeof(kLanguages) / sizeof(kLanguages[0]) == 32);

// Consulted only when the language gave the default page, so "en-KR" still reaches 949 through
// "kr".
constexpr CodePageRow kRegions[] = {
    {"kr", 949},  {"kp", 949},  {"jp", 932},  {"cn", 936},  {"sg", 936},  {"tw", 950},
    {"hk", 950},  {"mo", 950},  {"th", 874},  {"vn", 1258}, {"gr", 1253}, {"tr", 1254},
    {"az", 1254}, {"uz", 1254}, {"il", 1255}, {"sa", 1256}, {"ae", 1256}, {"bh", 1256},
    {"dz", 1256}, {"eg", 1256}, {"iq", 1256}, {"jo", 1256}, {"kw", 1256}, {"lb", 1256},
    {"ly", 1256}, {"ma", 1256}, {"om", 1256}, {"qa", 1256}, {"sy", 1256}, {"tn", 1256},
    {"ye", 1256}, {"ir", 1256}, {"ru", 1251}, {"ua", 1251}, {"by", 1251}, {"bg", 1251},
    {"mk", 1251}, {"rs", 1251}, {"kg", 1251}, {"mn", 1251}, {"tj", 1251}, {"kz", 1251},
    {"pl", 1250}, {"cz", 1250}, {"sk", 1250}, {"hu", 1250}, {"hr", 1250}, {"si", 1250},
    {"ro", 1250}, {"md", 1250}, {"al", 1250}, {"ba", 1250}, {"me", 1250}, {"ee", 1257},
    {"lv", 1257}, {"lt", 1257}};
static_assert(sizeof(kRegions) / sizeof(kRegions[0]) == 56);

// Also means "undecided": LegacyCodePageForLanguages goes on to its next source whenever it gets
// this value.
constexpr unsigned kDefaultCodePage = 1252;

// Strict on purpose: a pass here bypasses the legacy code page altogether. Empty input and plain
// ASCII pass.
bool IsValidUtf8(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    const uint8_t b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    // Leads 0xC0 and 0xC1 could only start overlong forms, and those above 0xF4 only values past
    // U+10FFFF, so all of them fall through to the refusal.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (len > n - i) return false;
    for (size_t k = 1; k < len; ++k) {
      const uint8_t c = p[i + k];
      if (c < 0x80 || c > 0xBF) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    // Refuses overlong forms and surrogates: E0 80 80 decodes to 0, below 0x800, and ED A0 80
    // decodes to 0xD800.
    if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
    if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
    i += len;
  }
  return true;
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Returns 0 for an unknown key, which is free to mean that because no row holds page 0.
unsigned LookUp(const CodePageRow* rows, size_t count, std::string_view key) {
  for (size_t i = 0; i < count; ++i)
    if (key == rows[i].tag) return rows[i].codePage;
  return 0;
}

// Each group of four bytes becomes one element; a tail shorter than four is dropped.
void AppendUtf32Le(std::wstring& out, const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i + 4 <= n; i += 4)
    out.push_back(static_cast<wchar_t>(bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 |
                                       static_cast<uint32_t>(bytes[i + 3]) << 24));
}

}  // namespace

// "zh-Hant-TW" gives zh, hant, tw; "zh_CN" gives zh, no script, cn. Pieces that are neither script
// nor region, such as variants, are passed over.
LangTagParts SplitLangTag(std::string_view tag) {
  LangTagParts parts;
  size_t start = 0;
  bool first = true;
  while (start <= tag.size()) {
    size_t end = tag.find_first_of("-_", start);
    if (end == std::string_view::npos) end = tag.size();
    std::string piece(tag.substr(start, end - start));
    for (char& c : piece)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (first) {
      parts.language = piece;
      first = false;
    } else {
      // A one-character subtag opens an extension or private-use part, whose pieces could be
      // mistaken for a region. An empty piece stops the scan too.
      if (piece.size() < 2) break;
      bool letters = true, digits = true;
      for (char c : piece) {
        letters = letters && IsLetter(c);
        digits = digits && IsDigit(c);
      }
      if (piece.size() == 4 && letters) {
        if (parts.script.empty() && parts.region.empty()) parts.script = piece;
      } else if ((piece.size() == 2 && letters) || (piece.size() == 3 && digits)) {
        if (parts.region.empty()) parts.region = piece;
      }
    }
    if (end == tag.size()) break;
    start = end + 1;
  }
  return parts;
}

unsigned LegacyCodePageForLanguage(std::string_view tag) {
  const LangTagParts p = SplitLangTag(tag);
  const std::string& lang = p.language;
  // Script outranks region, so "zh-Hans-HK" gives 936 although "hk" alone would give 950.
  if (lang == "zh" || lang == "yue") {
    if (p.script == "hant") return 950;
    if (p.script == "hans") return 936;
    if (p.region == "tw" || p.region == "hk" || p.region == "mo") return 950;
    if (p.region == "cn" || p.region == "sg") return 936;
    return lang == "yue" ? 950 : 936;
  }
  if (lang == "sr") return p.script == "latn" ? 1250 : 1251;
  if (lang == "bs") return p.script == "cyrl" ? 1251 : 1250;
  if (lang == "az" || lang == "uz") return p.script == "cyrl" ? 1251 : 1254;
  const unsigned cp = LookUp(kLanguages, sizeof(kLanguages) / sizeof(kLanguages[0]), lang);
  return cp ? cp : kDefaultCodePage;
}

// The region must already be lower case; an empty one gets the default.
unsigned LegacyCodePageForRegion(std::string_view region) {
  const unsigned cp = LookUp(kRegions, sizeof(kRegions) / sizeof(kRegions[0]), region);
  return cp ? cp : kDefaultCodePage;
}

// With {"en-US", "ko-KR"}, "en" and "us" both give 1252, so the second tag decides: 949. With
// {"fr-FR", "ko-KR"} the result stays 1252, because only English as first language lets later tags
// speak.
unsigned LegacyCodePageForLanguages(const std::vector<std::string>& tags) {
  if (tags.empty()) return kDefaultCodePage;
  if (unsigned cp = LegacyCodePageForLanguage(tags[0]); cp != kDefaultCodePage) return cp;
  const LangTagParts first = SplitLangTag(tags[0]);
  if (unsigned cp = LegacyCodePageForRegion(first.region); cp != kDefaultCodePage) return cp;
  if (first.language == "en" && tags.size() >= 2) {
    for (size_t i = 1; i < tags.size(); ++i)
      if (unsigned cp = LegacyCodePageForLanguage(tags[i]); cp != kDefaultCodePage) return cp;
  }
  return kDefaultCodePage;
}

std::vector<std::string> PreferredLanguagesMac() { return plat::PreferredLanguages(); }

unsigned LegacyCodePageMac() {
  static std::once_flag once;
  static unsigned codePage = kDefaultCodePage;
  std::call_once(once, [] { codePage = LegacyCodePageForLanguages(PreferredLanguagesMac()); });
  return codePage;
}

std::wstring LegacyBytesToWide(unsigned codePage, const uint8_t* bytes, size_t size) {
  std::wstring out;
  if (!bytes || size == 0) return out;
  char name[16];
  std::snprintf(name, sizeof name, "CP%u", codePage);
  plat::CharsetDecoder decoder(name);
  if (!decoder.valid()) {
    out.reserve(size);
    for (size_t i = 0; i < size; ++i) out.push_back(static_cast<wchar_t>(bytes[i]));
    return out;
  }
  uint8_t buffer[1024];
  size_t pos = 0;
  while (pos < size) {
    size_t used = 0, made = 0;
    // Cleared so that an old errno value is not taken for this call's error.
    errno = 0;
    const size_t r = decoder.Convert(bytes + pos, size - pos, buffer, sizeof buffer, used, made);
    const int err = errno;
    // Output made before an error still counts, so it is appended and the input advanced before
    // the result is examined.
    AppendUtf32Le(out, buffer, made);
    pos += used;
    if (r != static_cast<size_t>(-1)) continue;
    // A full buffer is no decoding error, but going on requires progress; otherwise the loop could
    // repeat the same call forever.
    if (err == E2BIG && (used > 0 || made > 0)) continue;
    if (pos >= size) break;
    // An invalid or cut sequence: mark it and go on after one byte.
    decoder.Reset();
    out.push_back(L'\uFFFD');
    ++pos;
  }
  decoder.Reset();
  return out;
}

std::wstring AcpOrUtf8ToWide(const uint8_t* bytes, size_t size) {
  if (!bytes) return {};
  while (size > 0 && bytes[size - 1] == 0) --size;
  if (size == 0) return {};
  std::wstring text;
  // Bytes C7 D1 show the split: C7 opens a two-byte form but D1 is no continuation byte, so they
  // go to the legacy page.
  if (IsValidUtf8(bytes, size))
    text = Utf8ToWide(std::string_view(reinterpret_cast<const char*>(bytes), size));
  else
    text = LegacyBytesToWide(LegacyCodePageMac(), bytes, size);
  // Runs before the trimming, so control characters at either end become blanks and are cut off as
  // well.
  for (wchar_t& c : text)
    if (static_cast<uint32_t>(c) < 0x20 && c != L'\t' && c != L'\n') c = L' ';
  auto trimmed = [](wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; };
  size_t b = 0, e = text.size();
  while (b < e && trimmed(text[b])) ++b;
  while (e > b && trimmed(text[e - 1])) --e;
  return text.substr(b, e - b);
}

// The units D83D DE00 become 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high unit at the very end
// has no partner and is copied as it is.
void JoinSurrogatePairs(std::wstring& text) {
  std::wstring out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const uint32_t u = static_cast<uint32_t>(text[i]);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size()) {
      const uint32_t low = static_cast<uint32_t>(text[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00)));
        ++i;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  text.swap(out);
}

}  // namespace pellcore
