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

int FileList::Resort(int mode, bool reverse, const std::wstring& keepPath) {
  int effective;
  bool archive;
  std::unordered_map<uint32_t, uint64_t> dates;
  std::vector<filesort::SortItem> items;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sortMode_ = static_cast<unsigned>(mode) <= 7 ? mode : 0;
    sortReverse_ = reverse;
    archive = isArchive_;
    const int m = sortMode_;
    if (m == 0) {
      effective = archive || listRecursive_ ? 5 : 0;
    } else if (m == 4 && archive) {
      effective = datesByEntry_.empty() ? 1 : 4;
      if (!datesByEntry_.empty()) dates = datesByEntry_;
    } else {
      effective = m;
    }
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
    if (pool && !path.empty()) {
      pellarc::ArchivePool::Lease lease = pool->Acquire(path, nullptr, nullptr, nullptr);
      if (lease) {
        std::unordered_map<uint32_t, uint64_t> times;
        for (size_t i = 0, n = lease->EntryCount(); i < n; ++i) {
          const pellarc::EntryInfo& e = lease->Entry(i);
          times.emplace(e.index, e.modifiedTime);
        }
        for (auto& it : items) {
          auto t = times.find(static_cast<uint32_t>(it.entryIndex));
          if (t != times.end() && t->second != 0) {
            it.mtime = it.birthTime = t->second;
            it.statOk = true;
          }
        }
      }
    }
  }
  filesort::PrepareKeys(items, effective, nullptr);
  if (!dates.empty()) {
    size_t n = 0;
    for (auto& it : items) {
      auto d = dates.find(static_cast<uint32_t>(it.entryIndex));
      if (d != dates.end() && d->second != 0) {
        it.dateTaken = d->second;
        it.hasDate = true;
        ++n;
      }
    }
    perf::Log("sort", "arc-datetaken apply n=%zu of %zu", n, items.size());
  }
  filesort::SortItems(items, effective, reverse);
  int keep = -1;
  for (size_t i = 0; i < items.size() && keep < 0; ++i)
    if (items[i].path == keepPath) keep = static_cast<int>(i);
  for (size_t i = 0; i < items.size() && keep < 0; ++i)
    if (EqualNoCase(items[i].path, keepPath)) keep = static_cast<int>(i);
  if (keep < 0) keep = 0;

  HookPoint(PublishPoint::Resort);
  bool applied = false;
  size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An edit or an enumeration in between changed the list: drop this order.
    if (paths_.size() == items.size()) {
      std::unordered_map<std::wstring, size_t> oldIndex;
      std::vector<std::vector<GroupAlt>> oldGroups;
      const bool carry = !groups_.empty() && groups_.size() == paths_.size();
      if (carry) {
        for (size_t i = 0; i < paths_.size(); ++i) oldIndex.emplace(LowerAscii(paths_[i]), i);
        oldGroups = std::move(groups_);
      }
      groups_.clear();
      for (size_t i = 0; i < items.size(); ++i) {
        paths_[i] = items[i].path;
        if (i < sizes_.size()) sizes_[i] = items[i].size;
        if (archive && i < entryIndices_.size()) entryIndices_[i] = static_cast<uint32_t>(items[i].entryIndex);
      }
      if (carry) {
        groups_.resize(paths_.size());
        for (size_t i = 0; i < paths_.size(); ++i) {
          auto it = oldIndex.find(LowerAscii(paths_[i]));
          if (it != oldIndex.end()) groups_[i] = std::move(oldGroups[it->second]);
        }
      }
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
