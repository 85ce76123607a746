/*
 * Decodes and encodes UTF-8, tidies paths and brings names to NFC or to a case-folded key. ASCII
 * text is handled here, other text goes to the platform, and components over 1024 bytes are passed
 * through unconverted. Longer texts must first prove to be valid UTF-8 and are then split at '/'
 * by per_component. fold_name_key and fold_name_hash belong together: names with equal keys must
 * hash equally, so a change to one has to be matched in the other.
 */
#include "tq/core/unicode.h"

#include <errno.h>
#include <sys/stat.h>

#include "tq/core/platform.h"

namespace tq {
namespace {

constexpr size_t kPlatformMax = 1024;  // longer components never reach the platform

bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Only A to Z change, whatever the locale, so the bytes of multi-byte characters are left intact.
std::string lower_plain(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// True when some '/'-component longer than the platform limit holds a non-ASCII byte.
bool has_long_non_ascii_component(const std::string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end - start > kPlatformMax) {
      for (size_t i = start; i < end; ++i)
        if (static_cast<unsigned char>(path[i]) >= 0x80) return true;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

bool is_ascii(const std::string& text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

bool utf8_decode(const std::string& bytes, std::u32string* out) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  bool ok = true;
  size_t i = 0;
  while (i < n) {
    const unsigned b = s[i];
    if (b < 0x80) {
      if (out) out->push_back(b);
      ++i;
      continue;
    }
    size_t need = 0;
    // These bounds apply to the first continuation byte only. After E0 and F0 the raised low bound
    // refuses overlong forms, after ED the lowered high bound refuses surrogates, and after F4 it
    // refuses values above 10FFFF. Lead bytes 80 to C1 and F5 to FF leave need at 0 and fail.
    unsigned lo = 0x80, hi = 0xBF;
    uint32_t cp = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      cp = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    size_t j = i + 1;
    bool good = need > 0;
    for (size_t k = 0; good && k < need; ++k, ++j) {
      const unsigned c = j < n ? s[j] : 0;
      const unsigned klo = k == 0 ? lo : 0x80, khi = k == 0 ? hi : 0xBF;
      if (j >= n || c < klo || c > khi) {
        good = false;
        break;
      }
      cp = cp << 6 | (c & 0x3F);
    }
    if (good) {
      if (out) out->push_back(cp);
      i = j;
    } else {
      if (!out) return false;  // only validating: the first fault settles it
      // The maximal well-formed prefix (at least the lead byte) becomes one U+FFFD.
      out->push_back(0xFFFD);
      ok = false;
      // j stands on the byte that broke the sequence, which is decoded afresh: E2 82 41 gives one
      // U+FFFD and then "A". At least one byte is always consumed, so the loop ends.
      i = j > i + 1 ? j : i + 1;
    }
  }
  return ok;
}

// Does no range check: the caller must keep out surrogates and values above 10FFFF. 0x20AC becomes
// E2 82 AC.
void put_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_valid_utf8(const std::string& text) { return utf8_decode(text, nullptr); }

// ASCII components never reach convert; they are copied, or lowered when lower_plain_parts is set.
// Every '/' is kept, including leading, trailing and doubled ones.
std::string per_component(const std::string& path, bool lower_plain_parts,
                          const std::function<std::string(const std::string&)>& convert) {
  std::string out;
  out.reserve(path.size());
  size_t start = 0;
  for (;;) {
    size_t end = path.find('/', start);
    std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!is_ascii(part)) {
      out += part.size() > kPlatformMax ? part : convert(part);
    } else {
      out += lower_plain_parts ? lower_plain(part) : part;
    }
    if (end == std::string::npos) break;
    out += '/';
    start = end + 1;
  }
  return out;
}

std::string to_nfc(const std::string& text) {
  if (is_ascii(text)) return text;
  if (text.size() <= kPlatformMax) return platform::nfc(text);
  // Checked for the whole text before splitting, so one bad byte leaves every component as it was.
  if (!is_valid_utf8(text)) return text;
  return per_component(text, false, [](const std::string& s) { return platform::nfc(s); });
}

// Empty and "." components vanish, and with them a leading '/': "/a/./b//c/" becomes "a/b/c". A
// ".." is kept, so the result can still climb.
std::string clean_path(const std::string& path) {
  std::string out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    size_t len = end - start;
    if (len > 0 && !(len == 1 && path[start] == '.')) {
      if (!out.empty()) out += '/';
      out.append(path, start, len);
    }
    start = end + 1;
  }
  return out;
}

std::string normalize_path(const std::string& path) { return to_nfc(clean_path(path)); }

// The folders before the last '/' keep their spelling, since they may already exist under exactly
// those bytes.
std::string nfc_name(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return to_nfc(path);
  return path.substr(0, slash + 1) + to_nfc(path.substr(slash + 1));
}

// Strips components from the end until stat finds something, converting each one taken off. With
// only /x present, "/x/new/e" ends as rest "/x" and tail "new/e", so the existing part keeps its
// spelling.
std::string nfc_new_dirs(const std::string& path) {
  std::string rest = path, tail;
  for (;;) {
    if (rest.empty() || rest == "/") break;
    struct stat st;
    // Only ENOENT proves a component is missing. After any other error, such as EACCES, the
    // remaining path is left alone.
    if (stat(rest.c_str(), &st) == 0 || errno != ENOENT) break;
    size_t slash = rest.rfind('/');
    std::string part;
    if (slash == std::string::npos) {
      part = rest;
      rest.clear();
    } else {
      part = rest.substr(slash + 1);
      // A slash at position 0 leaves "/" rather than an empty string, which would make an absolute
      // path relative.
      rest = slash == 0 ? std::string("/") : rest.substr(0, slash);
    }
    std::string converted = to_nfc(part);
    tail = tail.empty() ? converted : converted + "/" + tail;
  }
  if (tail.empty()) return path;
  if (rest.empty()) return tail;
  if (rest == "/") return "/" + tail;
  return rest + "/" + tail;
}

std::string fold_name_key(const std::string& name) {
  if (is_ascii(name)) return lower_plain(name);
  if (name.size() <= kPlatformMax) return platform::nfc_casefold(name);
  if (!is_valid_utf8(name)) return name;
  return per_component(name, true, [](const std::string& s) { return platform::nfc_casefold(s); });
}

uint64_t fold_name_hash(const std::string& name) {
  // 64-bit FNV-1a: each byte is xored in before the multiplication.
  uint64_t h = 0xcbf29ce484222325ULL;
  auto feed = [&h](unsigned char c) {
    h ^= c;
    h *= 0x100000001b3ULL;
  };
  // The direct path must feed the same bytes as fold_name_key would return. That fails for a
  // non-ASCII component over 1024 bytes, whose key keeps its capitals while the direct path would
  // lower them, so such names take the slow path.
  bool direct = plainly_nfc(name) &&
                !(name.size() > kPlatformMax && has_long_non_ascii_component(name));
  if (direct) {
    // Kana, ideographs and Hangul syllables have no case and are already NFC.
    for (unsigned char c : name) feed(c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c);
    return h;
  }
  for (unsigned char c : fold_name_key(name)) feed(c);
  return h;
}

// True is certain, false only means not known: "é" is refused although its composed form is NFC.
// The answer saves a conversion and must not be used to reject names.
bool plainly_nfc(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    if (c < 0xE0 || c > 0xEF || n - i < 3 || !is_cont(p[i + 1]) || !is_cont(p[i + 2]))
      return false;
    uint32_t cp = (uint32_t(c & 0x0F) << 12) | (uint32_t(p[i + 1] & 0x3F) << 6) |
                  uint32_t(p[i + 2] & 0x3F);
    // Combining marks such as U+3099 and the separate Hangul jamo lie outside these ranges, so no
    // two accepted neighbours can compose. Overlong forms and surrogates fall outside as well.
    bool plain = (cp >= 0x3041 && cp <= 0x3096) || (cp >= 0x30A1 && cp <= 0x30FA) ||
                 (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xAC00 && cp <= 0xD7A3);
    if (!plain) return false;
    i += 3;
  }
  return true;
}

std::wstring utf8_to_wide(const std::string& text) {
  std::wstring out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    // Counts the bytes after the lead, so a sequence cut off by the end is never read past it: a
    // final E2 82 gives two U+FFFD, where utf8_decode gives one.
    size_t left = n - i - 1;
    uint32_t cp;
    if (c < 0x80) {
      cp = c;
      i += 1;
    } else if (c >= 0xC2 && c <= 0xDF && left >= 1) {
      cp = (uint32_t(c & 0x1F) << 6) | (p[i + 1] & 0x3F);
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF && left >= 2) {
      cp = (uint32_t(c & 0x0F) << 12) | (uint32_t(p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4 && left >= 3) {
      cp = (uint32_t(c & 0x07) << 18) | (uint32_t(p[i + 1] & 0x3F) << 12) |
           (uint32_t(p[i + 2] & 0x3F) << 6) | (p[i + 3] & 0x3F);
      i += 4;
    } else {
      cp = 0xFFFD;
      i += 1;
    }
    // One element for each code point, which relies on the 32-bit wchar_t of Linux.
    out += static_cast<wchar_t>(cp);
  }
  return out;
}

std::string wide_to_utf8(const wchar_t* text) {
  std::string out;
  if (!text) return out;
  for (const wchar_t* w = text; *w; ++w) {
    uint32_t cp = static_cast<uint32_t>(*w);
    // Replaced here because put_utf8 would encode these values without complaint.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
    put_utf8(out, cp);
  }
  return out;
}

// Goes through the terminated form, so the text ends at its first null character.
std::string wide_to_utf8(const std::wstring& text) { return wide_to_utf8(text.c_str()); }

}  // namespace tq
