/*
 * Brings stored names to one slash-separated form, finds folders that are recorded only as empty
 * items, and joins volume paths; it works on strings alone and touches no disk.
 */
#include "tq/alzegg/reader_names.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

namespace tq {

std::string clean_archive_name(const std::string& name) {
  std::string s = name;
  std::replace(s.begin(), s.end(), '\\', '/');
  const size_t first = s.find_first_not_of('/');
  if (first == std::string::npos) return std::string();
  const size_t last = s.find_last_not_of('/');
  return s.substr(first, last - first + 1);
}

void infer_dirs(const std::vector<std::string>& names, const std::vector<uint64_t>& sizes,
                std::vector<bool>& is_dir) {
  // Holds views into names, which must stay unchanged meanwhile. The name "a/b/c" adds "a" and
  // "a/b", so every level above an item counts as a parent.
  std::unordered_set<std::string_view> parents;
  for (const std::string& n : names) {
    const std::string_view v(n);
    for (size_t slash = v.find('/'); slash != std::string_view::npos;
         slash = v.find('/', slash + 1))
      parents.insert(v.substr(0, slash));
  }
  const size_t count = std::min({names.size(), sizes.size(), is_dir.size()});
  for (size_t i = 0; i < count; ++i) {
    if (!is_dir[i] && sizes[i] == 0 && parents.count(names[i])) is_dir[i] = true;
  }
}

std::string vol_join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace tq
