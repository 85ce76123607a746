// Helpers the list's source files share: path comparison and lookup.
#pragma once
#include <cwchar>
#include <string>
#include <vector>

#include "core/browse/FileList.h"

namespace pellcore::filelist {

// Polled once per this many folder or archive entries.
constexpr size_t kStopPollEvery = 1024;

// Case folding maps one character to one, so other lengths never match.
inline bool EqualNoCase(const std::wstring& a, const std::wstring& b) {
  return a.size() == b.size() && ::wcscasecmp(a.c_str(), b.c_str()) == 0;
}

std::wstring LowerAscii(const std::wstring& s);
// Exact match first, then the first ignoring case; -1 when none.
int FindPath(const std::vector<std::wstring>& paths, const std::wstring& want);
int FindInGroups(const std::vector<std::vector<FileList::GroupAlt>>& groups, const std::wstring& want, bool noCase);

}  // namespace pellcore::filelist
