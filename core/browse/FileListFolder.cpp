// The folder walk: reads the folders, has the candidates' status read, filters, sorts and
// groups what it found, and publishes it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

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

void FileList::Worker(std::wstring anchor, std::function<void()> done) {
  enumThreadId_.store(std::this_thread::get_id());
  const double t0 = QpcNowMs();
  bool recursive;
  int policyAtStart;
  std::wstring target, opened;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    recursive = recurse_ == Recurse::Off ? false : recurse_ == Recurse::AsList ? listRecursive_ : includeSubfolders_;
    policyAtStart = rawPolicy_;
    target = reenumTarget_;
    opened = openedFile_;
  }
  // The opened file stays listed even when the filters would drop it.
  std::wstring keepFolder, keepName;
  if (!opened.empty() && !IsSupportedImageExtension(LowerExtensionOf(opened))) {
    const size_t slash = opened.rfind(L'/');
    if (slash != std::wstring::npos && slash + 1 < opened.size()) {
      keepFolder = opened.substr(0, slash);
      keepName = opened.substr(slash + 1);
    }
  }
  if (target.empty()) target = anchor;

  using filesort::SortItem;
  ReadError readError;
  std::wstring firstFolder;
  std::vector<std::wstring> folders;
  StatPipeline stats(stopRequested_, StatHelperCount());
  const size_t anchorSlash = anchor.rfind(L'/');
  if (anchorSlash != std::wstring::npos) {
    folders.push_back(anchorSlash == 0 ? std::wstring(L"/") : anchor.substr(0, anchorSlash));
    firstFolder = folders[0];
    for (size_t f = 0; f < folders.size() && !stopRequested_.load(); ++f) {
      const std::wstring folder = folders[f];
      const bool hasKeep = !keepName.empty() && EqualNoCase(folder, keepFolder);
      stats.Drain();
      DIR* dir = ::opendir(WideToUtf8(folder).c_str());
      if (!dir) {
        if (f == 0) readError = MapReadError(errno);
        continue;
      }
      auto open = std::make_shared<OpenFolder>(dir, folder);
      const int dfd = ::dirfd(dir);
      auto batch = std::make_unique<StatBatch>();
      batch->folder = open;
      size_t seen = 0;
      while (dirent* e = ::readdir(dir)) {
        if (++seen % kStopPollEvery == 0 && stopRequested_.load()) break;
        const char* n = e->d_name;
        const unsigned char type = filelist::EntryKind(dfd, n, e->d_type);
        if (type == DT_DIR) {
          // There is no hidden flag here: only dot names hide a folder.
          if (recursive && n[0] != '.') folders.push_back(filelist::JoinPath(folder, Utf8ToWide(n)));
          continue;
        }
        if (type != DT_REG && type != DT_LNK) continue;
        const std::string_view name(n, std::strlen(n));
        const bool isKeep = hasKeep && EqualNoCase(Utf8ToWide(name), keepName);
        if (!isKeep && !IsImageName(name)) continue;
        // A dot name is only ever taken as the target, so others need no status read.
        if (n[0] == '.' && !isKeep && !EqualNoCase(JoinUtf8(folder, name), target)) continue;
        batch->Add(n, name.size());
        if (batch->Count() == kStatBatch) {
          stats.Submit(std::move(batch));
          batch = std::make_unique<StatBatch>();
          batch->folder = open;
        }
      }
      stats.Submit(std::move(batch));
    }
  }
  HookPoint(PublishPoint::StatusReads);
  const double tRead = QpcNowMs();
  std::vector<std::unique_ptr<StatBatch>>& batches = stats.Finish();
  const double tStatus = QpcNowMs();
  std::vector<SortItem> sortItems;
  double statusWork = 0, convertWork = 0;
  if (!stopRequested_.load()) {
    size_t taken = 0;
    for (const auto& b : batches) {
      taken += b->paths.size();
      statusWork += b->statusMs;
      convertWork += b->joinMs;
    }
    sortItems.resize(taken);
    size_t at = 0;
    for (const auto& b : batches) {
      if (!b->read) continue;
      size_t p = 0;
      for (size_t i = 0; i < b->Count(); ++i) {
        if (b->sizes[i] < 0) continue;
        sortItems[at].path = std::move(b->paths[p++]);
        sortItems[at++].size = static_cast<uint64_t>(b->sizes[i]);
      }
    }
  }
  batches.clear();
  const double tGather = QpcNowMs();
  if (stats.Unread()) perf::Log("nav", "folder-enum status-read failed names=%zu", stats.Unread());
  if (readError.code != 0)
    perf::Log("nav", "folder-enum open-failed kind=%s err=%lu %ls", readError.word,
              static_cast<unsigned long>(readError.err), firstFolder.c_str());
  if (stopRequested_.load()) {
    EnumFinished();
    return;
  }

  int mode, policy;
  bool reverse;
  ReadSortSettings(mode, reverse, policy);
  if (recursive && mode == 0) mode = 5;

  std::string why;
  auto pathOf = [](const SortItem& it) { return it.path; };
  if ((policy == 1 || policy == 2) && !opened.empty() && IsRawExtension(LowerExtensionOf(opened))) {
    const SortItem* openedItem = nullptr;
    for (const auto& it : sortItems)
      if (EqualNoCase(it.path, opened)) {
        openedItem = &it;
        break;
      }
    if (openedItem) {
      const SortItem copy = *openedItem;
      filelist::ApplyRawPolicyFilter(sortItems, policy, pathOf);
      bool still = false;
      for (const auto& it : sortItems) still = still || EqualNoCase(it.path, opened);
      if (!still) {
        sortItems.push_back(copy);
        why = "raw";
      }
    } else {
      filelist::ApplyRawPolicyFilter(sortItems, policy, pathOf);
    }
  } else {
    filelist::ApplyRawPolicyFilter(sortItems, policy, pathOf);
  }

  filesort::PrepareKeys(sortItems, mode, nullptr);
  const double tKeys = QpcNowMs();
  filesort::SortItems(sortItems, mode, reverse);
  std::vector<std::wstring> paths;
  std::vector<uint64_t> sizes;
  paths.reserve(sortItems.size());
  sizes.reserve(sortItems.size());
  for (auto& s : sortItems) {
    paths.push_back(std::move(s.path));
    sizes.push_back(s.size);
  }
  sortItems.clear();
  const double tSort = QpcNowMs();
  std::vector<std::vector<GroupAlt>> groups;
  if (policyAtStart == 3) filelist::BuildRawJpegGroups(paths, sizes, nullptr, groups);

  int index = FindPath(paths, target);
  bool found = index >= 0;
  if (!found) {
    index = FindInGroups(groups, target, false);
    if (index < 0) index = FindInGroups(groups, target, true);
    found = index >= 0;
  }
  if (!found) index = paths.empty() ? -1 : 0;

  int keptIndex = -1;
  if (why == "raw" || !keepName.empty()) {
    for (size_t i = 0; i < paths.size() && keptIndex < 0; ++i)
      if (EqualNoCase(paths[i], opened)) keptIndex = static_cast<int>(i);
    if (keptIndex >= 0 && why.empty()) why = "ext";
  }

  WalkTimes times;
  times.read = tRead - t0;
  times.status = tStatus - tRead;
  times.gather = tGather - tStatus;
  times.keys = tKeys - tGather;
  times.sort = tSort - tKeys;
  times.finish = QpcNowMs() - tSort;
  times.statusWork = statusWork;
  times.convertWork = convertWork;
  times.helpers = stats.Helpers();

  HookPoint(PublishPoint::Folder);
  bool published = false;
  size_t count;
  int shownIndex;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (anchor_ == anchor && !isArchive_ && !isExplicit_) {
      walkTimes_ = times;
      paths_ = std::move(paths);
      sizes_ = std::move(sizes);
      groups_ = std::move(groups);
      entryIndices_.clear();
      archiveDirs_.clear();
      index_ = index;
      anchorFound_ = found;
      listRecursive_ = recursive;
      folderReadResult_ = readError.code;
      folderReadErrno_ = readError.err;
      published = true;
    }
    count = paths_.size();
    shownIndex = index_;
  }
  perf::Log("nav", "folder-enum done %.2fms files=%zu anchorIdx=%d recursive=%d", QpcNowMs() - t0, count, shownIndex,
            recursive ? 1 : 0);
  if (published && keptIndex >= 0)
    perf::Log("nav", "folder-enum opened file kept outside filter why=%s idx=%d %ls", why.c_str(), keptIndex,
              opened.c_str());
  if (published && done && !stopRequested_.load()) done();
  EnumFinished();
}

}  // namespace pellcore
