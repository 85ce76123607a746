// Re-sorting the published list in place, carrying each item's group along.
#include <unordered_map>

#include "arc/ArchivePool.h"
#include "core/PerfLog.h"
#include "core/browse/FileList.h"
#include "core/browse/FileListInternal.h"
#include "core/browse/FileSort.h"

namespace pellcore {
using filelist::EqualNoCase;
using filelist::LowerAscii;

using filesort::SortItem;
using DateMap = std::unordered_map<uint32_t, uint64_t>;

namespace {

// The mode the items are sorted by: name sorts a recursive or archive list as a folder tree,
// and an archive's date taken stands on its entries' times until its dates were read.
int EffectiveMode(int mode, bool archive, bool recursive, bool haveDates) {
  if (mode == 0) return archive || recursive ? 5 : 0;
  if (mode == 4 && archive) return haveDates ? 4 : 1;
  return mode;
}

// The archive entries' modification times, which also stand in for their creation times.
void ApplyEntryTimes(pellarc::ArchivePool* pool, const std::wstring& path, std::vector<SortItem>& items) {
  if (!pool || path.empty()) return;
  pellarc::ArchivePool::Lease lease = pool->Acquire(path, nullptr, nullptr, nullptr);
  if (!lease) return;
  DateMap times;
  for (size_t i = 0, n = lease->EntryCount(); i < n; ++i) {
    const pellarc::EntryInfo& e = lease->Entry(i);
    times.emplace(e.index, e.modifiedTime);
  }
  for (auto& it : items) {
    auto t = times.find(static_cast<uint32_t>(it.entryIndex));
    if (t == times.end() || t->second == 0) continue;
    it.mtime = it.birthTime = t->second;
    it.statOk = true;
  }
}

void ApplyDatesTaken(const DateMap& dates, std::vector<SortItem>& items) {
  size_t n = 0;
  for (auto& it : items) {
    auto d = dates.find(static_cast<uint32_t>(it.entryIndex));
    if (d == dates.end() || d->second == 0) continue;
    it.dateTaken = d->second;
    it.hasDate = true;
    ++n;
  }
  perf::Log("sort", "arc-datetaken apply n=%zu of %zu", n, items.size());
}

// keepPath's new index (exact, then ignoring case), 0 when absent.
int KeepIndex(const std::vector<SortItem>& items, const std::wstring& keepPath) {
  int keep = -1;
  for (size_t i = 0; i < items.size() && keep < 0; ++i)
    if (items[i].path == keepPath) keep = static_cast<int>(i);
  for (size_t i = 0; i < items.size() && keep < 0; ++i)
    if (EqualNoCase(items[i].path, keepPath)) keep = static_cast<int>(i);
  return keep < 0 ? 0 : keep;
}

// Puts the published items in the new order; each group follows its item by path.
void ApplyOrder(const std::vector<SortItem>& items, bool archive, std::vector<std::wstring>& paths,
                std::vector<uint64_t>& sizes, std::vector<uint32_t>& entryIndices,
                std::vector<std::vector<FileList::GroupAlt>>& groups) {
  std::unordered_map<std::wstring, size_t> oldIndex;
  std::vector<std::vector<FileList::GroupAlt>> oldGroups;
  const bool carry = !groups.empty() && groups.size() == paths.size();
  if (carry) {
    for (size_t i = 0; i < paths.size(); ++i) oldIndex.emplace(LowerAscii(paths[i]), i);
    oldGroups = std::move(groups);
  }
  groups.clear();
  for (size_t i = 0; i < items.size(); ++i) {
    paths[i] = items[i].path;
    if (i < sizes.size()) sizes[i] = items[i].size;
    if (archive && i < entryIndices.size()) entryIndices[i] = static_cast<uint32_t>(items[i].entryIndex);
  }
  if (!carry) return;
  groups.resize(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    auto it = oldIndex.find(LowerAscii(paths[i]));
    if (it != oldIndex.end()) groups[i] = std::move(oldGroups[it->second]);
  }
}

}  // namespace

int FileList::Resort(int mode, bool reverse, const std::wstring& keepPath) {
  int effective;
  bool archive;
  DateMap dates;
  std::vector<SortItem> items;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sortMode_ = static_cast<unsigned>(mode) <= 7 ? mode : 0;
    sortReverse_ = reverse;
    archive = isArchive_;
    effective = EffectiveMode(sortMode_, archive, listRecursive_, !datesByEntry_.empty());
    if (sortMode_ == 4 && archive && !datesByEntry_.empty()) dates = datesByEntry_;
    items.resize(paths_.size());
    for (size_t i = 0; i < paths_.size(); ++i) {
      items[i].path = paths_[i];
      items[i].size = i < sizes_.size() ? sizes_[i] : 0;
      items[i].entryIndex = archive && i < entryIndices_.size() ? static_cast<int32_t>(entryIndices_[i]) : -1;
    }
  }
  if (items.empty()) return -1;

  if (archive && (effective == 1 || effective == 4 || effective == 6)) {
    std::wstring path;
    pellarc::ArchivePool* pool;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      path = archivePath_;
      pool = pool_;
    }
    ApplyEntryTimes(pool, path, items);
  }
  filesort::PrepareKeys(items, effective, nullptr);
  if (!dates.empty()) ApplyDatesTaken(dates, items);
  filesort::SortItems(items, effective, reverse);
  const int keep = KeepIndex(items, keepPath);

  HookPoint(PublishPoint::Resort);
  bool applied = false;
  size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An edit or an enumeration in between changed the list: drop this order.
    if (paths_.size() == items.size()) {
      ApplyOrder(items, archive, paths_, sizes_, entryIndices_, groups_);
      index_ = keep;
      applied = true;
      count = paths_.size();
    }
  }
  if (applied)
    perf::Log("sort", "resort type=%d reverse=%d count=%zu keepIdx=%d", effective, reverse ? 1 : 0, count, keep);
  return keep;
}

}  // namespace pellcore
