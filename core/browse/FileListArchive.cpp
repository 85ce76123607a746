// An archive's listing and the dates taken of its entries, each read on its own thread.
#include <algorithm>

#include "arc/ArchivePool.h"
#include "core/ExtensionSets.h"
#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/browse/FileList.h"
#include "core/browse/FileListInternal.h"
#include "core/browse/FileSort.h"
#include "core/meta/DateTaken.h"

namespace pellcore {
using filelist::kStopPollEvery;

namespace {

// 96 KiB from the start of each entry, the only part the date search reads.
constexpr size_t kDateHeadBytes = 98304;
// Entries read under one lease. Between batches the lease is given back and the stop and
// generation checks run: 70 entries make batches of 32, 32 and 6.
constexpr size_t kDateBatch = 32;

// One image entry as the archive's listing gives it.
struct ArchiveItem {
  std::wstring path;
  uint64_t size = 0;
  // The entry's number in the archive, not its position in this list; extraction needs it after
  // filtering and sorting have moved the items.
  uint32_t entryIndex = 0;
  uint64_t mtime = 0;
};

// What reading an archive's listing found.
struct ArchiveScan {
  // Starts as a failure, so an archive without a pool is not reported as opened.
  pellarc::ArcResult rc = pellarc::ArcResult::Error;
  bool solid = false;
  bool headsOk = false;  // an entry's head could be read, for the dates taken
  bool stopped = false;
  std::vector<ArchiveItem> items;
  std::vector<std::wstring> dirs;
};

// Three parallel vectors: one position describes one entry in all of them.
struct SortedEntries {
  std::vector<std::wstring> paths;
  std::vector<uint64_t> sizes;
  std::vector<uint32_t> indices;
};

// The archive's image entries and the folders its names pass through.
void ReadListing(pellarc::ArchivePool* pool, const std::wstring& anchor, const std::atomic<bool>& stop,
                 ArchiveScan& scan) {
  if (!pool || stop.load()) return;
  // Gives Acquire a way to read the stop flag, so that opening an archive need not hold up a
  // shutdown.
  const pellarc::CancelProbe probe{
      [](const void* ctx) { return static_cast<const std::atomic<bool>*>(ctx)->load(); }, &stop};
  pellarc::ArchivePool::Lease lease = pool->Acquire(anchor, &scan.rc, nullptr, &probe);
  // rc stays as Acquire left it and is published with an empty list.
  if (!lease) return;
  scan.rc = pellarc::ArcResult::Ok;
  scan.solid = lease->IsSolid();
  const size_t n = lease->EntryCount();
  scan.items.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (i % kStopPollEvery == 0 && stop.load()) {
      scan.stopped = true;
      return;
    }
    const pellarc::EntryInfo& e = lease->Entry(i);
    // The name "a\b\c.jpg" adds "a" and "a\b"; a leading backslash adds nothing. This precedes the
    // extension test, so folders without images are listed too. Repeats are removed by
    // ArchiveWorker.
    for (size_t b = e.name.find(L'\\'); b != std::wstring::npos; b = e.name.find(L'\\', b + 1))
      if (b > 0) scan.dirs.push_back(e.name.substr(0, b));
    if (IsSupportedImageExtension(LowerExtensionOf(e.name)))
      scan.items.push_back({anchor + L"::" + e.name, e.size, e.index, e.modifiedTime});
  }
  if (scan.items.empty()) return;
  pellarc::Buffer head;
  // The first image stands for the whole archive: if its head cannot be extracted, no dates taken
  // are collected for this list.
  scan.headsOk = lease->ExtractHead(scan.items.front().entryIndex, 4096, head) == pellarc::ArcResult::Ok;
}

// The entries in the list's order, by name as a folder tree first.
SortedEntries SortEntries(std::vector<ArchiveItem>& items, int mode, bool reverse) {
  std::vector<filesort::SortItem> sortItems(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    auto& s = sortItems[i];
    s.path = std::move(items[i].path);
    s.size = items[i].size;
    s.entryIndex = static_cast<int32_t>(items[i].entryIndex);
    // The listing gives one time per entry, so it serves as both; zero means none is known and
    // clears statOk.
    s.mtime = s.birthTime = items[i].mtime;
    s.statOk = items[i].mtime != 0;
  }
  items.clear();
  // Dates taken are collected later; until then the entries' times stand in.
  const int effective = mode == 4 ? 1 : mode == 0 ? 5 : mode;
  filesort::SortItems(sortItems, 0, false);
  filesort::PrepareKeys(sortItems, effective, nullptr);
  filesort::SortItems(sortItems, effective, reverse);
  SortedEntries out;
  for (auto& s : sortItems) {
    out.paths.push_back(std::move(s.path));
    out.sizes.push_back(s.size);
    out.indices.push_back(static_cast<uint32_t>(s.entryIndex));
  }
  return out;
}

}  // namespace

void FileList::ArchiveWorker(std::wstring anchor, std::function<void()> done) {
  enumThreadId_.store(std::this_thread::get_id());
  const double t0 = QpcNowMs();
  pellarc::ArchivePool* pool;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pool = pool_;
  }
  ArchiveScan scan;
  // Runs without the mutex, so readers of the published list do not wait for the archive.
  ReadListing(pool, anchor, stopRequested_, scan);
  // A stop in the middle of the listing publishes nothing and does not call done.
  if (scan.stopped) {
    EnumFinished();
    return;
  }

  int mode, policy;
  bool reverse;
  // Read after the listing, so a setting changed during a slow read still takes effect.
  ReadSortSettings(mode, reverse, policy);
  // Must precede SortEntries, which moves the paths out of the items.
  filelist::ApplyRawPolicyFilter(scan.items, policy, [](const ArchiveItem& it) { return it.path; });
  SortedEntries sorted = SortEntries(scan.items, mode, reverse);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Read again because the sort takes time: a switch to policy 3 meanwhile still forms groups.
    policy = rawPolicy_;
  }
  std::vector<std::vector<GroupAlt>> groups;
  // Groups are built on the sorted vectors because each group belongs to the item at the same
  // position.
  if (policy == 3) filelist::BuildRawJpegGroups(sorted.paths, sorted.sizes, &sorted.indices, groups);
  std::vector<std::wstring>& dirs = scan.dirs;
  // std::unique removes only neighbouring repeats, so the sort has to come first.
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());

  HookPoint(PublishPoint::Archive);
  size_t count;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Another anchor may have been set during the read; the result is then dropped, though done
    // still runs.
    if (anchor_ == anchor && isArchive_) {
      // Must come before the paths are moved out, after which the test for an empty list would no
      // longer hold.
      index_ = sorted.paths.empty() ? -1 : 0;
      paths_ = std::move(sorted.paths);
      sizes_ = std::move(sorted.sizes);
      entryIndices_ = std::move(sorted.indices);
      archiveDirs_ = std::move(dirs);
      groups_ = std::move(groups);
      archiveSolid_ = scan.solid;
      archiveDateTakenCapable_ = scan.headsOk;
      archiveOpenResult_ = scan.rc;
      listRecursive_ = false;
    }
    count = paths_.size();
  }
  perf::Log("nav", "archive-enum done %.2fms entries=%zu solid=%d rc=%d %ls", QpcNowMs() - t0, count,
            scan.solid ? 1 : 0, static_cast<int>(scan.rc), anchor.c_str());
  if (done && !stopRequested_.load()) done();
  EnumFinished();
}

bool FileList::StartArchiveDateTakenAsync(std::function<void()> done) {
  if (stopRequested_.load() || dateInProgress_.load()) return false;
  // Taken before the checks below, so a later removal or enumeration moves the counter past g and
  // the worker gives up.
  const uint64_t g = generation_.load();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Dates already collected for this generation are not read twice.
    if (!isArchive_ || !archiveDateTakenCapable_ || sortMode_ != 4 || !pool_ || archivePath_.empty() ||
        paths_.empty() || (datesReady_ && datesGeneration_ == g))
      return false;
  }
  // Allowed from the enumeration's done callback; only the date thread cannot join itself.
  if (OnWorkerThread("StartArchiveDateTakenAsync", true)) return false;
  // A finished thread stays joinable until joined, and assigning over it would end the process.
  if (dateThread_.joinable()) dateThread_.join();
  dateInProgress_.store(true);
  dateThread_ = std::thread([this, g, done = std::move(done)]() mutable {
    try {
      DateTakenWorker(g, std::move(done));
    } catch (...) {
      // No memory: the entries' own times stand, as when no date could be read.
      dateThreadId_.store(std::thread::id());
      dateInProgress_.store(false);
    }
  });
  return true;
}

void FileList::DateTakenWorker(uint64_t g, std::function<void()> done) {
  dateThreadId_.store(std::this_thread::get_id());
  std::wstring path;
  pellarc::ArchivePool* pool;
  std::vector<uint32_t> entries;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    path = archivePath_;
    pool = pool_;
    entries = entryIndices_;
  }
  // Whether the copied entries are out of date or a shutdown has begun.
  const auto abandoned = [&] { return stopRequested_.load() || generation_.load() != g; };
  if (pool && !path.empty() && !entries.empty()) {
    const double t0 = QpcNowMs();
    std::unordered_map<uint32_t, uint64_t> dates(entries.size());
    size_t found = 0, failed = 0;
    bool gaveUp = false;
    for (size_t b = 0; b < entries.size() && !gaveUp; b += kDateBatch) {
      if (abandoned()) {
        gaveUp = true;
        break;
      }
      pellarc::ArchivePool::Lease lease = pool->Acquire(path, nullptr, nullptr, nullptr);
      if (!lease) {
        // Without the archive the whole run is given up and partial dates are not published.
        gaveUp = true;
        break;
      }
      for (size_t k = b; k < entries.size() && k < b + kDateBatch; ++k) {
        pellarc::Buffer head;
        if (lease->ExtractHead(entries[k], kDateHeadBytes, head) != pellarc::ArcResult::Ok || head.size == 0 ||
            !head.data) {
          // One unreadable entry is only counted; the others still get their dates.
          ++failed;
          continue;
        }
        uint64_t ticks = 0;
        if (ParseExifDateTaken(head.data.get(), head.size, ticks) && ticks != 0 &&
            dates.emplace(entries[k], ticks).second)
          ++found;
      }
    }
    if (!gaveUp) HookPoint(PublishPoint::Dates);
    // Checked again because the list may have changed since the last batch began.
    if (!gaveUp && !abandoned()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        datesByEntry_ = std::move(dates);
        datesGeneration_ = g;
        // Set even when no date was found, so the same generation is not searched again.
        datesReady_ = true;
      }
      perf::Log("sort", "arc-datetaken collect n=%zu exif=%zu headfail=%zu %.0fms", entries.size(), found, failed,
                QpcNowMs() - t0);
      // dateInProgress_ is still up here, so starting another collection from done returns false.
      if (found > 0 && done) done();
    }
  }
  dateThreadId_.store(std::thread::id());
  dateInProgress_.store(false);
}

}  // namespace pellcore
