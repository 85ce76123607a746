// Byte-string name helpers: parts of paths, name lengths as file systems count them,
// temporary and unique names. Paths are UTF-8 with '/' separators; nothing here normalises.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace tq {

std::string lower_ascii(std::string text);
// Text after the last '/', the whole path when there is none.
std::string base_name(const std::string& path);
// Text before the last '/'; "/" when that slash is the first byte; empty without a slash.
std::string dir_name(const std::string& path);
// Extension of the base name, ASCII lower case; empty for ".profile" or "name.".
std::string ext_lower(const std::string& path);
bool ends_with(const std::string& text, const std::string& suffix);
bool starts_with(const std::string& text, const std::string& prefix);

// How the target file system measures a name; the limit is 255 units.
struct NameCount {
  bool utf16 = false;       // UTF-16 code units rather than bytes
  bool decomposed = false;  // names are stored in NFD (only with utf16)
};
constexpr uint64_t kNameLimit = 255;

uint64_t name_units(const std::string& name, NameCount count);
bool name_too_long(const std::string& name, NameCount count);
// Shortens the stem by whole characters until stem + suffix fits, and joins them.
std::string fit_name(std::string stem, const std::string& suffix, NameCount count);

// Path beside `path`: its folder, its base name cut to 120 bytes, the suffix and 8 random
// hexadecimal digits. Suffixes in use: ".tqtmp-", ".tqpart-", ".tqtar-", ".tqold-".
std::string temp_name(const std::string& path, const char* suffix);

using TakenTest = std::function<bool(const std::string& candidate)>;
// First "stem (n).ext" not taken, n from max(first, 2) to 99999; else path + ".tq-new"
// (number set to 0).
std::string unique_name(const std::string& path, const TakenTest& taken, NameCount count,
                        int first, int* number = nullptr);
std::string unique_name(const std::string& path, const TakenTest& taken, bool utf16);

}  // namespace tq
