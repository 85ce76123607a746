/*
 * Splits paths, measures names the way a file system counts them, and builds temporary and
 * numbered names that fit the limit. Everything works on UTF-8 bytes, and cuts fall only before a
 * byte that is not a continuation byte, so no character is split. unique_name separates stem and
 * extension, lets fit_name shorten the stem, and asks the caller's test whether the result is
 * taken.
 */
#include "tq/core/names.h"

#include <cstdio>

#include "tq/core/platform.h"

namespace tq {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "a" gives an empty string, "/a" gives "/" and "/a/b" gives "/a".
std::string dir_name(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string ext_lower(const std::string& path) {
  std::string base = base_name(path);
  size_t dot = base.rfind('.');
  // A leading dot marks a hidden file, not an extension, so ".profile" has none.
  if (dot == std::string::npos || dot == 0) return {};
  return lower_ascii(base.substr(dot + 1));
}

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

uint64_t name_units(const std::string& name, NameCount count) {
  if (!count.utf16) return name.size();
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  const size_t n = name.size();
  if (!count.decomposed) {
    uint64_t units = 0;
    // Counts one unit for each byte that starts a character and one more for four-byte characters:
    // 61 F0 9F 98 80 gives 3.
    for (size_t i = 0; i < n; ++i) {
      if (!is_continuation(p[i])) ++units;
      if (p[i] >= 0xF0) ++units;  // a surrogate pair
    }
    return units;
  }
  uint64_t units = 0;
  std::string side;  // characters whose decomposed length the platform measures
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++units;
      ++i;
      continue;
    }
    if (c >= 0xE0 && c <= 0xEF && i + 2 < n && is_continuation(p[i + 1]) &&
        is_continuation(p[i + 2])) {
      uint32_t cp = (uint32_t(c & 0x0F) << 12) | (uint32_t(p[i + 1] & 0x3F) << 6) |
                    uint32_t(p[i + 2] & 0x3F);
      // For U+D55C the offset is 10588, and 10588 % 28 is 4, so it counts as 3.
      if (cp >= 0xAC00 && cp <= 0xD7A3) {
        // A Hangul syllable decomposes into two jamo, three with a final consonant.
        units += (cp - 0xAC00) % 28 == 0 ? 2 : 3;
        i += 3;
        continue;
      }
    }
    // Takes the lead byte with up to three continuation bytes, so the platform gets whole
    // characters, all in one call at the end.
    size_t start = i++;
    for (int k = 0; k < 3 && i < n && is_continuation(p[i]); ++k) ++i;
    side.append(name, start, i - start);
  }
  if (!side.empty()) units += platform::decomposed_units(side);
  return units;
}

bool name_too_long(const std::string& name, NameCount count) {
  // Well-formed UTF-8 has at least as many bytes as UTF-16 units, so a short name needs no
  // counting. Decomposition can add units, hence the lower bound there.
  size_t plain_limit = count.utf16 && count.decomposed ? 127 : kNameLimit;
  if (name.size() <= plain_limit) return false;
  return name_units(name, count) > kNameLimit;
}

// Only the stem is shortened, one character at a time from its end. A suffix over the limit by
// itself leaves an empty stem and a result that is still too long.
std::string fit_name(std::string stem, const std::string& suffix, NameCount count) {
  uint64_t units = name_units(stem, count) + name_units(suffix, count);
  while (units > kNameLimit && !stem.empty()) {
    size_t cut = stem.size() - 1;
    while (cut > 0 && is_continuation(static_cast<unsigned char>(stem[cut]))) --cut;
    uint64_t removed = name_units(stem.substr(cut), count);
    stem.resize(cut);
    // The cut character is measured apart from its neighbours, so the subtraction is guarded
    // against wrapping below zero.
    units = removed > units ? 0 : units - removed;
  }
  return stem + suffix;
}

std::string temp_name(const std::string& path, const char* suffix) {
  uint8_t random[4];
  platform::random_bytes(random, sizeof random);
  uint32_t value = uint32_t(random[0]) | uint32_t(random[1]) << 8 | uint32_t(random[2]) << 16 |
                   uint32_t(random[3]) << 24;
  // Eight hex digits and the terminating null.
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08x", value);

  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  constexpr size_t kBaseMax = 120;
  if (base.size() > kBaseMax) {
    // base[cut] is the first byte dropped. If bytes 119 to 121 form one character, the cut moves
    // back from 120 to 119.
    size_t cut = kBaseMax;
    while (cut > 0 && is_continuation(static_cast<unsigned char>(base[cut]))) --cut;
    base.resize(cut);
  }
  return folder + base + (suffix ? suffix : "") + digits;
}

std::string unique_name(const std::string& path, const TakenTest& taken, NameCount count,
                        int first, int* number) {
  size_t slash = path.rfind('/');
  std::string folder;
  // The root keeps its slash and is joined separately below, which avoids "//name".
  if (slash != std::string::npos) folder = slash == 0 ? "/" : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

  std::string stem = base, ext;
  size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot != 0) {
    std::string e = base.substr(dot);
    // A long "extension" is more likely part of the name, unless the name is short enough.
    if (e.size() < 17 || name_units(base, count) <= 239) {
      stem = base.substr(0, dot);
      ext = e;
    }
  }
  // "a.tar.gz" becomes stem "a" and extension ".tar.gz", so the result is "a (2).tar.gz". The
  // minimum of 5 leaves at least one byte of stem.
  if (stem.size() >= 5 && lower_ascii(stem.substr(stem.size() - 4)) == ".tar") {
    ext = stem.substr(stem.size() - 4) + ext;
    stem.resize(stem.size() - 4);
  }

  if (first < 100000) {
    // Numbering never starts below 2, whatever `first` says.
    for (int n = first > 2 ? first : 2; n <= 99999; ++n) {
      std::string name = fit_name(stem, " (" + std::to_string(n) + ")" + ext, count);
      std::string candidate;
      if (folder.empty()) candidate = name;
      else if (folder == "/") candidate = "/" + name;
      else candidate = folder + "/" + name;
      if (!taken(candidate)) {
        if (number) *number = n;
        return candidate;
      }
    }
  }
  // 0 tells the caller that the name returned is the fallback and carries no number.
  if (number) *number = 0;
  return path + ".tq-new";
}

std::string unique_name(const std::string& path, const TakenTest& taken, bool utf16) {
  return unique_name(path, taken, NameCount{utf16, false}, 2, nullptr);
}

}  // namespace tq
