#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pellcore::filesort {

// One element of a list being sorted. Times are 100-ns ticks since 1601-01-01 UTC.
struct SortItem {
  std::wstring path;       // file path, or archive path + "::" + entry name
  uint64_t size = 0;       // unpacked size for an archive entry
  int32_t entryIndex = -1; // archive entry index, -1 for a file; carried, never read here
  uint64_t mtime = 0;
  uint64_t birthTime = 0;
  bool statOk = false;     // mtime and birthTime are valid
  bool dataless = false;
  uint64_t dateTaken = 0;
  bool hasDate = false;    // dateTaken came from the image's metadata
  int32_t rating = -1;     // 0..5, -1 for none
};

// One node of the folder tree of the folder-tree order.
struct WalkNode {
  std::map<std::wstring, std::unique_ptr<WalkNode>> children;
  bool listed = false;  // some record's path ends here
};

// Reorders items into the order of mode (0..7, anything else is name order), then
// reverses the whole list when reverse is set.
void SortItems(std::vector<SortItem>& items, int mode, bool reverse);

// Name order of the last path components: ASCII digit runs compare as numbers, letters
// without case. Leaves that compare equal are equivalent (false both ways).
bool NaturalCompare(const std::wstring& a, const std::wstring& b);

// Last component; inside an archive entry name a backslash separates too.
std::wstring LeafOf(const std::wstring& path);
// Lower-cased extension of the last component, empty when there is none.
std::wstring LowerExtOf(const std::wstring& path);
// Appends the tree paths below node in tree order: files first, then each folder in full.
void DfsForward(const WalkNode* node, const std::wstring& prefix, std::vector<std::wstring>& out);

// Fills the keys mode needs: 7 the rating, 1 and 6 the file status, 4 also the date taken.
// Other modes return at once. cancel may be empty; it is consulted only in mode 4.
void PrepareKeys(std::vector<SortItem>& items, int mode, const std::function<bool()>& cancel);

// The first bytes of a file, at most max of them; false when none could be read.
bool ReadHeadBytes(const std::wstring& path, size_t max, std::vector<uint8_t>& out);

// Seams for tests of the date collection.
namespace test {
// Stands in for the processor count the thread library reports; negative restores it.
void SetProcessorCount(int count);
// Workers (caller included) of the last date collection; 0 when nothing was read.
int LastWorkerCount();
// Files opened by date collections since the start of the process.
uint64_t HeadReads();
size_t DateCacheSize();
// Fills the date cache with n entries under keys no file has.
void FillDateCache(size_t n);
void ClearDateCache();
}  // namespace test

}  // namespace pellcore::filesort
