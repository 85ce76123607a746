// Recognisers of the library's own temporary files and of the metadata files macOS and
// Windows leave in folders, and the parser of exclusion-pattern lists.
#pragma once
#include <string>
#include <vector>

namespace tq {

// ".tqtmp-", ".tqtar-" or ".tqpart-" and 8 lower-case hexadecimal digits at the end.
bool is_temp_name(const std::string& name);
// A component ".DS_Store", "__MACOSX" or "._" followed by at least one byte.
bool is_mac_meta_name(const std::string& path);
// The last component is "thumbs.db" in any ASCII case.
bool is_windows_meta_name(const std::string& path);
// Items split at ',', ';' and newlines, trimmed of spaces and tabs, empty ones dropped,
// in NFC. Null gives none.
std::vector<std::string> parse_patterns(const char* text);

}  // namespace tq
