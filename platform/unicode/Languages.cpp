/*
 * Builds the list from the environment: the first non-empty of LC_ALL, LC_MESSAGES and LANG gives
 * a base tag, which stands alone unless LANGUAGE yields tags to replace it.
 */
#include "platform/unicode/Languages.h"

#include <cstdlib>

namespace plat {
namespace {

// "ko_KR.UTF-8@euro" gives "ko-KR"; "C" and "POSIX" give nothing.
std::string LocaleToTag(std::string name) {
  size_t cut = name.find_first_of(".@");
  if (cut != std::string::npos) name.resize(cut);
  if (name.empty() || name == "C" || name == "POSIX") return {};
  for (char& c : name)
    if (c == '_') c = '-';
  return name;
}

// A variable set to an empty string counts as unset, so the next one in the chain is asked.
const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

}  // namespace

std::vector<std::string> PreferredLanguages() {
  std::vector<std::string> out;
  const char* all = Env("LC_ALL");
  const char* messages = all ? all : Env("LC_MESSAGES");
  const char* locale = messages ? messages : Env("LANG");
  std::string base = locale ? LocaleToTag(locale) : std::string();
  // LANGUAGE is a colon-separated priority list, honoured only when a locale is set.
  if (const char* list = Env("LANGUAGE"); list && !base.empty()) {
    std::string s(list);
    size_t start = 0;
    // An empty piece is dropped by LocaleToTag. With "ko:en" start goes 0, 3, 6, and 6 is past the
    // size of 5.
    while (start <= s.size()) {
      size_t end = s.find(':', start);
      if (end == std::string::npos) end = s.size();
      std::string tag = LocaleToTag(s.substr(start, end - start));
      if (!tag.empty()) out.push_back(tag);
      start = end + 1;
    }
  }
  if (out.empty() && !base.empty()) out.push_back(base);
  return out;
}

}  // namespace plat
