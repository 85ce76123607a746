// Sorting outside the navigation list: a playback list built from the host's mix of files,
// folders and archives, and the entries of a list the host already holds.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pellcore {

struct ListSortEntry {
  std::wstring path;
  uint64_t size = 0;
};

// Image files and archive image entries of args, de-duplicated without case, in the order
// of mode (0 is the folder-tree order, like 5). Unusable arguments are left out.
std::vector<std::wstring> ExpandPathsForPlayback(const std::vector<std::wstring>& args, bool recurse, int mode,
                                                 bool reverse);

// Reorders entries by mode; cancel (may be empty) only shortens a date-taken collection.
void SortListEntries(std::vector<ListSortEntry>& entries, int mode, bool reverse, const std::function<bool()>& cancel);

}  // namespace pellcore
