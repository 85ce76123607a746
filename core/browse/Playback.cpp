/*
 * Turns a mixed list of files, folders and archives into one ordered list of image paths, and
 * sorts a ready list in place. Each argument becomes records through SearchFolder, AddArchive or
 * directly; repeated files are then dropped and the rest sorted by name. Modes 0 and 5 next go
 * through a copy with rewritten paths to get folder-tree order, the others through PrepareKeys and
 * SortItems.
 */
#include "core/browse/Playback.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <unordered_set>

#include "arc/Archive.h"
#include "arc/ArchiveExtensions.h"
#include "core/ExtensionSets.h"
#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/browse/FileList.h"
#include "core/browse/FileSort.h"
#include "core/browse/ThumbDiskCache.h"

namespace pellcore {
namespace {

using filesort::SortItem;

SortItem Record(std::wstring path, uint64_t size) {
  SortItem s;
  s.path = std::move(path);
  s.size = size;
  return s;
}

// Folders breadth-first; only dot names hide (there is no hidden flag here), and links to
// folders are never entered.
void SearchFolder(const std::wstring& root, bool recurse, std::vector<SortItem>& out) {
  std::vector<std::wstring> folders{root};
  for (size_t f = 0; f < folders.size(); ++f) {
    // A copy, because folders grows inside the loop and a reference into it could dangle after a
    // push_back.
    const std::wstring folder = folders[f];
    DIR* dir = ::opendir(WideToUtf8(folder).c_str());
    if (!dir) continue;
    const int dfd = ::dirfd(dir);
    while (dirent* e = ::readdir(dir)) {
      const char* n = e->d_name;
      const unsigned char type = filelist::EntryKind(dfd, n, e->d_type);
      if (type == DT_DIR) {
        // The dot test also keeps out the entries for the folder itself and its parent, which
        // would make the walk endless.
        if (recurse && n[0] != '.') folders.push_back(filelist::JoinPath(folder, Utf8ToWide(n)));
        continue;
      }
      if (type != DT_REG && type != DT_LNK) continue;
      const std::wstring name = Utf8ToWide(n);
      if (!IsSupportedImageExtension(LowerExtensionOf(name))) continue;
      struct stat st;
      // The status is read through links, so a link to a regular file is taken with its target's
      // size, while a link to a folder or a dangling one drops out here.
      if (::fstatat(dfd, n, &st, 0) != 0 || !S_ISREG(st.st_mode) || n[0] == '.') continue;
      out.push_back(Record(filelist::JoinPath(folder, name), static_cast<uint64_t>(st.st_size)));
    }
    ::closedir(dir);
  }
}

bool AddArchive(const std::wstring& path, std::vector<SortItem>& out) {
  pellarc::Archive archive;
  // A password is never asked for here: such an archive is skipped.
  const pellarc::ArcResult rc = archive.Open(path, nullptr, nullptr, false);
  if (rc != pellarc::ArcResult::Ok) {
    perf::Log("nav", "multi-expand archive skip rc=%d %ls", static_cast<int>(rc), path.c_str());
    return false;
  }
  for (size_t i = 0, n = archive.EntryCount(); i < n; ++i) {
    const pellarc::EntryInfo& e = archive.Entry(i);
    if (!IsSupportedImageExtension(LowerExtensionOf(e.name))) continue;
    SortItem s = Record(path + L"::" + e.name, e.size);
    s.entryIndex = static_cast<int32_t>(e.index);
    s.mtime = s.birthTime = e.modifiedTime;
    // An entry without a time is marked as having no valid times and sorts behind the dated ones.
    s.statOk = e.modifiedTime != 0;
    out.push_back(std::move(s));
  }
  return true;
}

// An archive entry becomes a path below a folder of the archive's name.
std::wstring TreePath(const std::wstring& path) {
  // /p/a.zip::d\x.jpg becomes /p/a.zip/d/x.jpg. Only the part behind the :: has its backslashes
  // turned, as one in the archive's own path belongs to a name.
  const size_t sep = path.find(L"::");
  if (sep == std::wstring::npos) return path;
  std::wstring out = path.substr(0, sep) + L"/" + path.substr(sep + 2);
  for (size_t i = sep + 1; i < out.size(); ++i)
    if (out[i] == L'\\') out[i] = L'/';
  return out;
}

}  // namespace

std::vector<std::wstring> ExpandPathsForPlayback(const std::vector<std::wstring>& args, bool recurse, int mode,
                                                 bool reverse) {
  const double t0 = QpcNowMs();
  std::vector<SortItem> records;
  size_t skipped = 0;
  for (const std::wstring& arg : args) {
    struct stat st;
    if (::stat(WideToUtf8(arg).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      SearchFolder(arg, recurse, records);
      continue;
    }
    const std::wstring ext = LowerExtensionOf(arg);
    if (pellarc::IsArchiveExtension(ext)) {
      if (!AddArchive(arg, records)) ++skipped;
    } else if (IsSupportedImageExtension(ext)) {
      records.push_back(Record(arg, static_cast<uint64_t>(st.st_size)));
    }
  }
  {
    // The first record of a file wins, so a file named directly and found again in a folder
    // appears once.
    std::unordered_set<std::wstring> seen;
    std::vector<SortItem> unique;
    unique.reserve(records.size());
    for (auto& r : records)
      if (seen.insert(thumbdisk::SameFileText(r.path)).second) unique.push_back(std::move(r));
    records = std::move(unique);
  }
  // Groundwork for the sorts below: the stable time orders have no name tie-break of their own, so
  // files with equal times keep this name order.
  filesort::SortItems(records, 0, false);
  // Mode 0 means tree order here, not the plain name order SortItems gives it.
  if (mode != 0 && mode != 5) {
    filesort::PrepareKeys(records, mode, nullptr);
    filesort::SortItems(records, mode, reverse);
  } else {
    std::vector<SortItem> tree(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
      tree[i].path = TreePath(records[i].path);
      // Carries the record's position through the sort, since the rewritten path cannot be given
      // back to the caller. SortItems moves this field along without reading it.
      tree[i].entryIndex = static_cast<int32_t>(i);
    }
    filesort::SortItems(tree, 5, reverse);
    std::vector<SortItem> ordered;
    ordered.reserve(records.size());
    for (const auto& t : tree) ordered.push_back(std::move(records[static_cast<size_t>(t.entryIndex)]));
    records = std::move(ordered);
  }
  std::vector<std::wstring> out;
  out.reserve(records.size());
  for (auto& r : records) out.push_back(std::move(r.path));
  perf::Log("nav", "multi-expand args=%zu files=%zu arcskip=%zu sort=%d rev=%d %.1fms head=%ls", args.size(),
            out.size(), skipped, mode, reverse ? 1 : 0, QpcNowMs() - t0, out.empty() ? L"-" : out[0].c_str());
  return out;
}

// The paths are moved into the records and back, so entries hold no usable paths in between.
// cancel only cuts short the reading of dates; the list is still sorted in full, with file times
// for what was not read. Unlike above, mode 0 is plain name order.
void SortListEntries(std::vector<ListSortEntry>& entries, int mode, bool reverse, const std::function<bool()>& cancel) {
  if (entries.size() < 2) return;
  const double t0 = QpcNowMs();
  std::vector<SortItem> items;
  items.reserve(entries.size());
  for (auto& e : entries) items.push_back(Record(std::move(e.path), e.size));
  filesort::PrepareKeys(items, mode, cancel);
  filesort::SortItems(items, mode, reverse);
  for (size_t k = 0; k < items.size(); ++k) {
    entries[k].path = std::move(items[k].path);
    entries[k].size = items[k].size;
  }
  perf::Log("nav", "shell-list sort n=%zu sort=%d rev=%d %.1fms", entries.size(), mode, reverse ? 1 : 0,
            QpcNowMs() - t0);
}

}  // namespace pellcore
