// The folder walk: reads the folders, has the candidates' status read, filters, sorts and
// groups what it found, and publishes it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwctype>
#include <memory>
#include <string_view>

#include "core/ExtensionSets.h"
#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/browse/FileList.h"
#include "core/browse/FileListInternal.h"
#include "core/browse/FileListStat.h"
#include "core/browse/FileSort.h"

namespace pellcore {
using filelist::EqualNoCase;
using filelist::FindInGroups;
using filelist::FindPath;
using filelist::JoinUtf8;
using filelist::OpenFolder;
using filelist::StatBatch;
using filelist::StatHelperCount;
using filelist::StatPipeline;
using filelist::kStatBatch;
using filelist::kStopPollEvery;

namespace {

// The extension test on a name's bytes: an ASCII extension is lowered in place, any other
// goes through the whole name's conversion. Both give what the wide name's test gives,
// since the conversion keeps every ASCII byte as it is.
bool IsImageName(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return IsSupportedImageExtension(std::wstring_view());
  const std::string_view tail = name.substr(dot + 1);
  wchar_t ext[16];
  bool plain = tail.size() < std::size(ext);
  for (size_t i = 0; plain && i < tail.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(tail[i]);
    plain = c < 0x80 && c != '/' && c != '\\';
    ext[i] = static_cast<wchar_t>(std::towlower(c));
  }
  if (plain) return IsSupportedImageExtension(std::wstring_view(ext, tail.size()));
  return IsSupportedImageExtension(LowerExtensionOf(Utf8ToWide(name)));
}

struct ReadError {
  int code = 0;
  unsigned err = 0;
  const char* word = "";
};

ReadError MapReadError(int e) {
  if (e == 0) e = EIO;
  if (e == EPERM || e == EACCES) return {1, static_cast<unsigned>(e), "access-denied"};
  if (e == ENOENT || e == ENOTDIR) return {2, static_cast<unsigned>(e), "not-found"};
  return {3, static_cast<unsigned>(e), "other"};
}

}  // namespace

namespace filelist {

unsigned char EntryKind(int dirFd, const char* name, unsigned char dType) {
  if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) return DT_UNKNOWN;
  if (dType != DT_UNKNOWN) return dType;
  // Some file systems leave d_type unset: ask without following a link.
  struct stat ls;
  if (::fstatat(dirFd, name, &ls, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  return S_ISDIR(ls.st_mode) ? DT_DIR : S_ISREG(ls.st_mode) ? DT_REG : S_ISLNK(ls.st_mode) ? DT_LNK : DT_UNKNOWN;
}

std::wstring JoinPath(const std::wstring& folder, const std::wstring& name) {
  std::wstring out;
  out.reserve(folder.size() + 1 + name.size());  // one allocation per listed file
  out += folder;
  if (folder.empty() || folder.back() != L'/') out += L'/';
  out += name;
  return out;
}

}  // namespace filelist

namespace filelist {

// What a folder walk starts from, read under the list's lock.
struct FolderJob {
  std::wstring anchor;
  bool recursive = false;
  int policyAtStart = 0;
  std::wstring target;  // the file to find: the anchor, or what a re-enumeration looks for
  std::wstring opened;
  // The opened file stays listed even when the filters would drop it.
  std::wstring keepFolder, keepName;
};

// What the walk found, published as a whole.
struct FolderListing {
  double t0 = 0;
  ReadError readError;
  std::wstring firstFolder;
  std::vector<std::wstring> paths;
  std::vector<uint64_t> sizes;
  std::vector<std::vector<FileList::GroupAlt>> groups;
  int index = -1;
  bool found = false;
  std::string why;  // why the opened file is listed outside the filters ("raw", "ext")
  int keptIndex = -1;
  FileList::WalkTimes times;
};

}  // namespace filelist

using filelist::FolderJob;
using filelist::FolderListing;
using filesort::SortItem;

namespace {

// Lists one open folder: its subfolders join the walk when it is recursive, its image
// candidates go to the status reads.
void ReadFolder(DIR* dir, const std::wstring& folder, const FolderJob& job, std::vector<std::wstring>& folders,
                StatPipeline& stats, const std::atomic<bool>& stop) {
  const bool hasKeep = !job.keepName.empty() && EqualNoCase(folder, job.keepFolder);
  auto open = std::make_shared<OpenFolder>(dir, folder);
  const int dfd = ::dirfd(dir);
  auto batch = std::make_unique<StatBatch>();
  batch->folder = open;
  size_t seen = 0;
  while (dirent* e = ::readdir(dir)) {
    if (++seen % kStopPollEvery == 0 && stop.load()) break;
    const char* n = e->d_name;
    const unsigned char type = filelist::EntryKind(dfd, n, e->d_type);
    if (type == DT_DIR) {
      // There is no hidden flag here: only dot names hide a folder.
      if (job.recursive && n[0] != '.') folders.push_back(filelist::JoinPath(folder, Utf8ToWide(n)));
      continue;
    }
    if (type != DT_REG && type != DT_LNK) continue;
    const std::string_view name(n, std::strlen(n));
    const bool isKeep = hasKeep && EqualNoCase(Utf8ToWide(name), job.keepName);
    if (!isKeep && !IsImageName(name)) continue;
    // A dot name is only ever taken as the target, so others need no status read.
    if (n[0] == '.' && !isKeep && !EqualNoCase(JoinUtf8(folder, name), job.target)) continue;
    batch->Add(n, name.size());
    if (batch->Count() == kStatBatch) {
      stats.Submit(std::move(batch));
      batch = std::make_unique<StatBatch>();
      batch->folder = open;
    }
  }
  stats.Submit(std::move(batch));
}

// The anchor's folder, then (when recursive) every folder found below it.
void WalkFolders(const FolderJob& job, StatPipeline& stats, const std::atomic<bool>& stop, FolderListing& out) {
  const size_t anchorSlash = job.anchor.rfind(L'/');
  if (anchorSlash == std::wstring::npos) return;
  std::vector<std::wstring> folders;
  folders.push_back(anchorSlash == 0 ? std::wstring(L"/") : job.anchor.substr(0, anchorSlash));
  out.firstFolder = folders[0];
  for (size_t f = 0; f < folders.size() && !stop.load(); ++f) {
    const std::wstring folder = folders[f];
    stats.Drain();
    DIR* dir = ::opendir(WideToUtf8(folder).c_str());
    if (!dir) {
      if (f == 0) out.readError = MapReadError(errno);
      continue;
    }
    ReadFolder(dir, folder, job, folders, stats, stop);
  }
}

// The status reads' results as sort records, in walk order.
void GatherStatus(std::vector<std::unique_ptr<StatBatch>>& batches, std::vector<SortItem>& items,
                  FileList::WalkTimes& times) {
  size_t taken = 0;
  for (const auto& b : batches) {
    taken += b->paths.size();
    times.statusWork += b->statusMs;
    times.convertWork += b->joinMs;
  }
  items.resize(taken);
  size_t at = 0;
  for (const auto& b : batches) {
    if (!b->read) continue;
    size_t p = 0;
    for (size_t i = 0; i < b->Count(); ++i) {
      if (b->sizes[i] < 0) continue;
      items[at].path = std::move(b->paths[p++]);
      items[at++].size = static_cast<uint64_t>(b->sizes[i]);
    }
  }
}

// The RAW filter; a RAW file the user opened stays in the list. Gives "raw" when it was kept
// against the filter.
std::string FilterKeepingOpened(std::vector<SortItem>& items, int policy, const std::wstring& opened) {
  auto pathOf = [](const SortItem& it) { return it.path; };
  auto isOpened = [&](const SortItem& it) { return EqualNoCase(it.path, opened); };
  auto openedItem = items.end();
  if ((policy == 1 || policy == 2) && !opened.empty() && IsRawExtension(LowerExtensionOf(opened)))
    openedItem = std::find_if(items.begin(), items.end(), isOpened);
  if (openedItem == items.end()) {
    filelist::ApplyRawPolicyFilter(items, policy, pathOf);
    return std::string();
  }
  const SortItem copy = *openedItem;
  filelist::ApplyRawPolicyFilter(items, policy, pathOf);
  if (std::any_of(items.begin(), items.end(), isOpened)) return std::string();
  items.push_back(copy);
  return "raw";
}

void SplitSorted(std::vector<SortItem>& items, FolderListing& out) {
  out.paths.reserve(items.size());
  out.sizes.reserve(items.size());
  for (auto& s : items) {
    out.paths.push_back(std::move(s.path));
    out.sizes.push_back(s.size);
  }
  items.clear();
}

// The target among the items, else behind a group's item; else the first item.
void FindTarget(const std::wstring& target, FolderListing& out) {
  out.index = FindPath(out.paths, target);
  out.found = out.index >= 0;
  if (!out.found) {
    out.index = FindInGroups(out.groups, target, false);
    if (out.index < 0) out.index = FindInGroups(out.groups, target, true);
    out.found = out.index >= 0;
  }
  if (!out.found) out.index = out.paths.empty() ? -1 : 0;
}

// Where the opened file stands when it is listed outside the filters.
void FindKept(const FolderJob& job, FolderListing& out) {
  if (out.why != "raw" && job.keepName.empty()) return;
  for (size_t i = 0; i < out.paths.size() && out.keptIndex < 0; ++i)
    if (EqualNoCase(out.paths[i], job.opened)) out.keptIndex = static_cast<int>(i);
  if (out.keptIndex >= 0 && out.why.empty()) out.why = "ext";
}

}  // namespace

FolderJob FileList::TakeFolderJob(const std::wstring& anchor) const {
  FolderJob job;
  job.anchor = anchor;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job.recursive = recurse_ == Recurse::Off ? false : recurse_ == Recurse::AsList ? listRecursive_ : includeSubfolders_;
    job.policyAtStart = rawPolicy_;
    job.target = reenumTarget_;
    job.opened = openedFile_;
  }
  const std::wstring& opened = job.opened;
  if (!opened.empty() && !IsSupportedImageExtension(LowerExtensionOf(opened))) {
    const size_t slash = opened.rfind(L'/');
    if (slash != std::wstring::npos && slash + 1 < opened.size()) {
      job.keepFolder = opened.substr(0, slash);
      job.keepName = opened.substr(slash + 1);
    }
  }
  if (job.target.empty()) job.target = anchor;
  return job;
}

void FileList::Worker(std::wstring anchor, std::function<void()> done) {
  enumThreadId_.store(std::this_thread::get_id());
  FolderListing out;
  out.t0 = QpcNowMs();
  const FolderJob job = TakeFolderJob(anchor);
  StatPipeline stats(stopRequested_, StatHelperCount());
  WalkFolders(job, stats, stopRequested_, out);
  HookPoint(PublishPoint::StatusReads);
  const double tRead = QpcNowMs();
  std::vector<std::unique_ptr<StatBatch>>& batches = stats.Finish();
  const double tStatus = QpcNowMs();
  std::vector<SortItem> sortItems;
  if (!stopRequested_.load()) GatherStatus(batches, sortItems, out.times);
  batches.clear();
  const double tGather = QpcNowMs();
  if (stats.Unread()) perf::Log("nav", "folder-enum status-read failed names=%zu", stats.Unread());
  if (out.readError.code != 0)
    perf::Log("nav", "folder-enum open-failed kind=%s err=%lu %ls", out.readError.word,
              static_cast<unsigned long>(out.readError.err), out.firstFolder.c_str());
  if (stopRequested_.load()) {
    EnumFinished();
    return;
  }

  int mode, policy;
  bool reverse;
  ReadSortSettings(mode, reverse, policy);
  if (job.recursive && mode == 0) mode = 5;
  out.why = FilterKeepingOpened(sortItems, policy, job.opened);
  filesort::PrepareKeys(sortItems, mode, nullptr);
  const double tKeys = QpcNowMs();
  filesort::SortItems(sortItems, mode, reverse);
  SplitSorted(sortItems, out);
  const double tSort = QpcNowMs();
  if (job.policyAtStart == 3) filelist::BuildRawJpegGroups(out.paths, out.sizes, nullptr, out.groups);
  FindTarget(job.target, out);
  FindKept(job, out);

  WalkTimes& times = out.times;
  times.read = tRead - out.t0;
  times.status = tStatus - tRead;
  times.gather = tGather - tStatus;
  times.keys = tKeys - tGather;
  times.sort = tSort - tKeys;
  times.finish = QpcNowMs() - tSort;
  times.helpers = stats.Helpers();

  HookPoint(PublishPoint::Folder);
  if (PublishFolder(job, out) && done && !stopRequested_.load()) done();
  EnumFinished();
}

// Publishes the walk's result unless the anchor moved on meanwhile; true when it did.
bool FileList::PublishFolder(const FolderJob& job, FolderListing& out) {
  bool published = false;
  size_t count;
  int shownIndex;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (anchor_ == job.anchor && !isArchive_ && !isExplicit_) {
      walkTimes_ = out.times;
      paths_ = std::move(out.paths);
      sizes_ = std::move(out.sizes);
      groups_ = std::move(out.groups);
      entryIndices_.clear();
      archiveDirs_.clear();
      index_ = out.index;
      anchorFound_ = out.found;
      listRecursive_ = job.recursive;
      folderReadResult_ = out.readError.code;
      folderReadErrno_ = out.readError.err;
      published = true;
    }
    count = paths_.size();
    shownIndex = index_;
  }
  perf::Log("nav", "folder-enum done %.2fms files=%zu anchorIdx=%d recursive=%d", QpcNowMs() - out.t0, count,
            shownIndex, job.recursive ? 1 : 0);
  if (published && out.keptIndex >= 0)
    perf::Log("nav", "folder-enum opened file kept outside filter why=%s idx=%d %ls", out.why.c_str(), out.keptIndex,
              job.opened.c_str());
  return published;
}

}  // namespace pellcore
