// The ordered list of images the viewer navigates: a folder's image files (optionally with
// its subfolders), the image entries of one archive, or a list the host hands over. Filled
// by one background enumeration; read from any thread through copies.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "arc/Archive.h"

namespace pellarc {
class ArchivePool;
}

namespace pellcore {

// Recursion request of an anchor: 0 take the list's subfolder setting, 1 none, 2 as the
// current list was built. Other values behave as 0.
enum class Recurse : uint32_t { Setting = 0, Off = 1, AsList = 2 };

// A host's tag for an explicit list; stored and returned, never interpreted.
enum class ExplicitKind : uint32_t { None = 0 };

namespace filelist {
// A folder walk's starting point and its result (defined with the walk).
struct FolderJob;
struct FolderListing;
}  // namespace filelist

class FileList {
 public:
  struct GroupAlt {
    std::wstring path;
    uint64_t size = 0;
    uint32_t entryIndex = UINT32_MAX;
  };

  FileList();
  ~FileList();
  FileList(const FileList&) = delete;
  FileList& operator=(const FileList&) = delete;

  // Accessors (copies).
  size_t Count() const;
  int Index() const;
  bool AnchorFound() const;
  // The index the engine shows first; rawIndex gets the stored index.
  int ListedAnchorIndex(int* rawIndex) const;
  // 0 read, 1 access denied, 2 not found, 3 other; detail gets the system error.
  int FolderReadResult(unsigned* detail) const;
  std::wstring PathAt(size_t i) const;
  uint64_t SizeAt(size_t i) const;
  bool IsArchive() const;
  bool IsExplicit() const;
  ExplicitKind ExplicitListKind() const;
  std::wstring ArchivePath() const;
  bool ArchiveSolid() const;
  bool ArchiveDateTakenCapable() const;
  std::vector<std::wstring> ArchiveDirs() const;
  uint32_t EntryIndexAt(size_t i) const;
  pellarc::ArcResult ArchiveOpenResult() const;
  std::wstring AnchorFolder() const;
  bool ListRecursive() const;
  // Milliseconds of the last published folder walk by phase, for the benchmarks.
  struct WalkTimes {
    double read = 0;    // folders and extension tests (and status batches read meanwhile)
    double status = 0;  // waiting for the status reads after the last folder
    double gather = 0;  // the reads' results into sort records
    double keys = 0;    // RAW filter and sort keys (file status, dates taken)
    double sort = 0;
    double finish = 0;  // groups and anchor search
    // Summed over every thread that did them: status reads, and names to wide paths.
    double statusWork = 0, convertWork = 0;
    unsigned helpers = 0;
  };
  WalkTimes LastWalkTimes() const;
  bool EnumInProgress() const { return enumInProgress_.load(); }
  // Shutdown was asked for (set before it waits for the walk).
  bool StopRequested() const { return stopRequested_.load(); }
  bool DateTakenInProgress() const { return dateInProgress_.load(); }

  // Settings, read by the next enumeration or re-sort when it reaches them.
  void SetSortMode(int mode, bool reverse);
  void SetRawPolicy(int policy);
  void SetIncludeSubfolders(bool on);

  // Anchors; none of them touches the published items.
  // A file, or a folder when path ends in "/.".
  void SetAnchor(const std::wstring& path, Recurse recurse);
  // Reads folder again and looks for target in it.
  void SetAnchorForReenum(const std::wstring& folder, const std::wstring& target, Recurse recurse);
  // The pool is not owned and must outlive every worker (until Shutdown, Clear or the next
  // EnumerateAsync returns).
  void SetAnchorArchive(const std::wstring& archivePath, pellarc::ArchivePool* pool);
  // Paths may be archive entries ("a.zip::x.jpg"); sizes are used when one per path.
  void SetExplicitList(std::vector<std::wstring> paths, const std::wstring& anchor, ExplicitKind kind,
                       std::vector<uint64_t> sizes);

  // Starts one enumeration of the current anchor; done runs on its thread after the
  // publication. Waits for the previous enumeration first.
  void EnumerateAsync(std::function<void()> done);

  // Edits.
  void Clear();
  bool RemoveAt(size_t i);
  bool RenameAt(size_t i, const std::wstring& newPath);
  int IndexOfPath(const std::wstring& path) const;
  // Re-sorts the published items; returns the new index of keepPath (0 when absent, -1 for
  // an empty list).
  int Resort(int mode, bool reverse, const std::wstring& keepPath);
  void Shutdown();

  // RAW+JPEG groups.
  size_t GroupAltCountAt(size_t i) const;
  std::vector<std::wstring> GroupPathsAt(size_t i) const;
  std::wstring CycleGroupAt(size_t i);
  int IndexOfPathOrGroup(const std::wstring& path) const;

  // Reads the dates taken of an archive list's entries in the background; done runs on
  // that thread when at least one was found. False when nothing was started.
  bool StartArchiveDateTakenAsync(std::function<void()> done);

  // Test seam: runs on the worker (or Resort's caller) just before it takes the mutex to
  // publish.
  // EnumerateStarted: EnumerateAsync has moved the generation and is about to join.
  // StatusReads: a folder walk has read its folders and is about to gather the status reads.
  enum class PublishPoint { Folder, Archive, Explicit, Resort, Dates, EnumerateStarted, StatusReads };
  void SetPublishHookForTest(std::function<void(PublishPoint)> hook);

 private:
  void Worker(std::wstring anchor, std::function<void()> done);
  filelist::FolderJob TakeFolderJob(const std::wstring& anchor) const;
  bool PublishFolder(const filelist::FolderJob& job, filelist::FolderListing& out);
  void ArchiveWorker(std::wstring anchor, std::function<void()> done);
  void ExplicitWorker(std::wstring anchor, std::function<void()> done);
  void DateTakenWorker(uint64_t generation, std::function<void()> done);
  void GuardedWorker(void (FileList::*worker)(std::wstring, std::function<void()>), std::wstring anchor,
                     std::function<void()> done);
  void ResetAnchorState();
  void SetAnchorLocked(const std::wstring& anchor, Recurse recurse, bool archive, bool explicitList);
  bool OnWorkerThread(const char* op, bool dateThreadOnly = false) const;
  void Stop();
  void HookPoint(PublishPoint p);
  // Marks the running enumeration over: the thread id first, then the in-progress flag.
  void EnumFinished();
  void ReadSortSettings(int& mode, bool& reverse, int& policy) const;

  mutable std::mutex mutex_;
  std::thread enumThread_;
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> enumInProgress_{false};
  std::atomic<std::thread::id> enumThreadId_{};
  std::atomic<std::thread::id> dateThreadId_{};
  std::vector<std::wstring> paths_;
  std::vector<uint64_t> sizes_;
  std::vector<uint32_t> entryIndices_;
  std::vector<std::wstring> archiveDirs_;
  std::wstring anchor_;
  std::wstring reenumTarget_;
  std::wstring openedFile_;
  int index_ = -1;
  bool anchorFound_ = false;
  int folderReadResult_ = 0;
  unsigned folderReadErrno_ = 0;
  bool isArchive_ = false;
  bool archiveSolid_ = false;
  bool archiveDateTakenCapable_ = false;
  std::wstring archivePath_;
  pellarc::ArchivePool* pool_ = nullptr;
  pellarc::ArcResult archiveOpenResult_ = pellarc::ArcResult::Ok;
  bool isExplicit_ = false;
  ExplicitKind explicitKind_ = ExplicitKind::None;
  std::vector<std::wstring> explicitInput_;
  std::vector<uint64_t> explicitSizes_;
  uint64_t explicitVersion_ = 0;
  int sortMode_ = 0;
  bool sortReverse_ = false;
  int rawPolicy_ = 0;
  std::vector<std::vector<GroupAlt>> groups_;
  WalkTimes walkTimes_;
  bool includeSubfolders_ = false;
  bool listRecursive_ = false;
  Recurse recurse_ = Recurse::Setting;
  std::atomic<uint64_t> generation_{0};
  std::thread dateThread_;
  std::atomic<bool> dateInProgress_{false};
  uint64_t datesGeneration_ = 0;
  bool datesReady_ = false;
  std::unordered_map<uint32_t, uint64_t> datesByEntry_;
  std::mutex hookMutex_;
  std::function<void(PublishPoint)> publishHook_;
};

namespace filelist {
// Stem key: the path before its last dot, ASCII letters lower-cased.
std::wstring LowerNoExtKey(const std::wstring& path);
// Policies 1 (no RAW) and 2 (no RAW beside a same-stem JPEG); others keep everything.
template <typename Item, typename PathOf>
void ApplyRawPolicyFilter(std::vector<Item>& items, int policy, PathOf pathOf);
// Policy 3: RAW, PSD and PSB files with a same-stem JPEG move behind it as alternates.
// entryIndices may be null.
void BuildRawJpegGroups(std::vector<std::wstring>& paths, std::vector<uint64_t>& sizes,
                        std::vector<uint32_t>* entryIndices,
                        std::vector<std::vector<FileList::GroupAlt>>& groups);
// Stands in for the number of helper threads a folder walk reads file status with;
// negative restores the default (the processor count less one, at most 7).
void SetStatHelpersForTest(int count);
// Called on a status helper before each batch of names it reads (null: none).
void SetStatHelperHookForTest(void (*hook)());
// A directory entry's DT_ kind, from d_type or else its lstat; DT_UNKNOWN for . and .., for an
// entry that cannot be stat'ed and for one that is no folder, file or link.
unsigned char EntryKind(int dirFd, const char* name, unsigned char dType);
// folder + name with one slash between.
std::wstring JoinPath(const std::wstring& folder, const std::wstring& name);
// Which items of a list the filter keeps (policy, item paths).
std::vector<bool> RawPolicyKeeps(const std::vector<std::wstring>& paths, int policy);
}  // namespace filelist

template <typename Item, typename PathOf>
void filelist::ApplyRawPolicyFilter(std::vector<Item>& items, int policy, PathOf pathOf) {
  if (policy != 1 && policy != 2) return;
  std::vector<std::wstring> paths;
  paths.reserve(items.size());
  for (const Item& it : items) paths.push_back(pathOf(it));
  const std::vector<bool> keep = RawPolicyKeeps(paths, policy);
  size_t out = 0;
  for (size_t i = 0; i < items.size(); ++i)
    if (keep[i]) {
      if (out != i) items[out] = std::move(items[i]);
      ++out;
    }
  items.resize(out);
}

}  // namespace pellcore
