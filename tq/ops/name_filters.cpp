/*
 * Plain string tests on names, and the splitter of pattern lists; nothing here touches the disk or
 * keeps state. The temporary-name test reads the end of the name, the macOS test each component of
 * a path, the Windows test just the last one.
 */
#include "tq/ops/name_filters.h"

#include <cstring>

#include "tq/core/names.h"
#include "tq/core/unicode.h"

namespace tq {

bool is_temp_name(const std::string& name) {
  constexpr size_t kDigits = 8;
  // Sixteen is ".tqpart-" plus its 8 digits; the other two endings come to 15 bytes, so they need
  // at least one byte before them.
  if (name.size() < 16) return false;
  const size_t digits_at = name.size() - kDigits;
  for (size_t i = digits_at; i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  const std::string head = name.substr(0, digits_at);
  return ends_with(head, ".tqtmp-") || ends_with(head, ".tqtar-") || ends_with(head, ".tqpart-");
}

bool is_mac_meta_name(const std::string& path) {
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    const std::string_view part(path.data() + begin, end - begin);
    if (part == ".DS_Store" || part == "__MACOSX" ||
        (part.size() >= 3 && part.substr(0, 2) == "._"))
      return true;
    begin = end + 1;
  }
  return false;
}

bool is_windows_meta_name(const std::string& path) {
  return lower_ascii(base_name(path)) == "thumbs.db";
}

std::vector<std::string> parse_patterns(const char* text) {
  std::vector<std::string> out;
  if (!text) return out;
  std::string item;
  auto finish = [&]() {
    size_t first = item.find_first_not_of(" \t");
    if (first != std::string::npos) {
      size_t last = item.find_last_not_of(" \t");
      out.push_back(to_nfc(item.substr(first, last - first + 1)));
    }
    item.clear();
  };
  // The closing NUL runs finish as well, so the last item needs no separator: "a; b,,c" gives a, b
  // and c.
  for (const char* p = text;; ++p) {
    const char c = *p;
    if (c == ',' || c == ';' || c == '\n' || c == '\0') {
      finish();
      if (c == '\0') break;
    } else {
      item.push_back(c);
    }
  }
  return out;
}

}  // namespace tq
