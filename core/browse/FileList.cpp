/*
 * Keeps the navigated list behind one mutex and runs the threads that fill it. Setting an anchor
 * only records what to list; EnumerateAsync then waits for earlier workers and starts the one for
 * the anchor's kind. ExplicitWorker shows the pattern: copy the input under the lock, work without
 * it, and publish only if that input is still current. A generation counter, moved by
 * enumerations, removals and shutdown, tells the dates-taken thread that its copy of the entries
 * is stale. EnumerateAsync, Clear and Shutdown join the worker threads, so they refuse to run on
 * one.
 */
#include "core/browse/FileList.h"

#include <sys/stat.h>

#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/browse/FileListInternal.h"

namespace pellcore {

namespace filelist {

// Two passes, so an exact spelling beats an earlier item that differs only in case: in {"A.jpg",
// "a.jpg"} a search for "a.jpg" gives 1, not 0.
int FindPath(const std::vector<std::wstring>& paths, const std::wstring& want) {
  for (size_t i = 0; i < paths.size(); ++i)
    if (paths[i] == want) return static_cast<int>(i);
  for (size_t i = 0; i < paths.size(); ++i)
    if (EqualNoCase(paths[i], want)) return static_cast<int>(i);
  return -1;
}

// The result is the position of the list item whose alternates hold the path, not a position
// inside its group. The caller holds the list's lock.
int FindInGroups(const std::vector<std::vector<FileList::GroupAlt>>& groups, const std::wstring& want, bool noCase) {
  for (size_t i = 0; i < groups.size(); ++i)
    for (const auto& alt : groups[i])
      if (noCase ? EqualNoCase(alt.path, want) : alt.path == want) return static_cast<int>(i);
  return -1;
}

}  // namespace filelist

namespace {

// A copy of one member, read under the list's lock.
template <typename T>
T Locked(std::mutex& mutex, const T& member) {
  std::lock_guard<std::mutex> lock(mutex);
  // The return value is copied before the guard is destroyed, so no writer can change the member
  // halfway through the copy.
  return member;
}

}  // namespace

using filelist::EqualNoCase;
using filelist::FindInGroups;
using filelist::FindPath;

FileList::FileList() = default;

// Destroying a std::thread that is still joinable ends the process, so both threads are joined
// first.
FileList::~FileList() { Stop(); }

// ---- Accessors ----

size_t FileList::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return paths_.size();
}

int FileList::Index() const { return Locked(mutex_, index_); }

bool FileList::AnchorFound() const { return Locked(mutex_, anchorFound_); }

int FileList::ListedAnchorIndex(int* rawIndex) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const int i = index_;
  if (rawIndex) *rawIndex = i;
  // What remains after this line is a folder list with items in which the anchor was not found.
  if (i < 0 || anchorFound_ || isArchive_ || isExplicit_) return i;
  // Tested before the "/." ending, because SetAnchorForReenum also stores an anchor that ends that
  // way; a missing target must not be replaced by the first item.
  if (!reenumTarget_.empty()) return -1;
  // A folder was opened: its first item is shown. A vanished file shows nothing.
  if (anchor_.size() >= 2 && anchor_.compare(anchor_.size() - 2, 2, L"/.") == 0) return i;
  return -1;
}

FileList::WalkTimes FileList::LastWalkTimes() const { return Locked(mutex_, walkTimes_); }

int FileList::FolderReadResult(unsigned* detail) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (detail) *detail = folderReadErrno_;
  return folderReadResult_;
}

std::wstring FileList::PathAt(size_t i) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return i < paths_.size() ? paths_[i] : std::wstring();
}

uint64_t FileList::SizeAt(size_t i) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return i < sizes_.size() ? sizes_[i] : 0;
}

bool FileList::IsArchive() const { return Locked(mutex_, isArchive_); }

bool FileList::IsExplicit() const { return Locked(mutex_, isExplicit_); }

ExplicitKind FileList::ExplicitListKind() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // explicitKind_ keeps its old value when another kind of anchor is set, so the flag decides
  // whether it counts.
  return isExplicit_ ? explicitKind_ : ExplicitKind::None;
}

std::wstring FileList::ArchivePath() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return isArchive_ ? archivePath_ : std::wstring();
}

bool FileList::ArchiveSolid() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return isArchive_ && archiveSolid_;
}

bool FileList::ArchiveDateTakenCapable() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // No anchor change resets archiveDateTakenCapable_; without the flag, a folder list could report
  // the value of an archive listed before it.
  return isArchive_ && archiveDateTakenCapable_;
}

std::vector<std::wstring> FileList::ArchiveDirs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return isArchive_ ? archiveDirs_ : std::vector<std::wstring>();
}

uint32_t FileList::EntryIndexAt(size_t i) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return isArchive_ && i < entryIndices_.size() ? entryIndices_[i] : UINT32_MAX;
}

pellarc::ArcResult FileList::ArchiveOpenResult() const { return Locked(mutex_, archiveOpenResult_); }

std::wstring FileList::AnchorFolder() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (isArchive_ || isExplicit_) return std::wstring();
  // A file and a folder anchor give the same result: "/pics/a.jpg" and "/pics/." both yield
  // "/pics".
  const size_t slash = anchor_.rfind(L'/');
  return slash == std::wstring::npos ? std::wstring() : anchor_.substr(0, slash);
}

bool FileList::ListRecursive() const { return Locked(mutex_, listRecursive_); }

// ---- Settings and anchors ----

void FileList::SetSortMode(int mode, bool reverse) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The cast turns negative values into large ones, so one comparison covers both ends: -1 and 8
  // both become 0.
  sortMode_ = static_cast<unsigned>(mode) <= 7 ? mode : 0;
  sortReverse_ = reverse;
}

void FileList::SetRawPolicy(int policy) {
  std::lock_guard<std::mutex> lock(mutex_);
  rawPolicy_ = static_cast<unsigned>(policy) <= 3 ? policy : 0;
}

void FileList::SetIncludeSubfolders(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  includeSubfolders_ = on;
}

// The caller holds mutex_. The published items stay, so until the next publication Index() can be
// -1 while Count() is above zero.
void FileList::ResetAnchorState() {
  index_ = -1;
  anchorFound_ = false;
  archiveSolid_ = false;
  archiveOpenResult_ = pellarc::ArcResult::Ok;
  folderReadResult_ = 0;
  folderReadErrno_ = 0;
}

// Under the lock: the new anchor and its kind; what the other kinds kept is let go.
void FileList::SetAnchorLocked(const std::wstring& anchor, Recurse recurse, bool archive, bool explicitList) {
  // Callers set the fields of their own kind after this call, since it clears the archive path,
  // the pool, the explicit input and the re-enumeration target.
  anchor_ = anchor;
  reenumTarget_.clear();
  recurse_ = recurse;
  isArchive_ = archive;
  isExplicit_ = explicitList;
  archivePath_.clear();
  pool_ = nullptr;
  explicitInput_.clear();
  ResetAnchorState();
}

void FileList::SetAnchor(const std::wstring& path, Recurse recurse) {
  std::lock_guard<std::mutex> lock(mutex_);
  SetAnchorLocked(path, recurse, false, false);
  const bool folder = path.size() >= 2 && path.compare(path.size() - 2, 2, L"/.") == 0;
  openedFile_ = folder ? std::wstring() : path;
}

void FileList::SetAnchorForReenum(const std::wstring& folder, const std::wstring& target, Recurse recurse) {
  std::lock_guard<std::mutex> lock(mutex_);
  SetAnchorLocked(folder + L"/.", recurse, false, false);
  // openedFile_ is left alone here, unlike in the other anchor setters, so reading the folder
  // again does not forget which file was opened.
  reenumTarget_ = target;
}

void FileList::SetAnchorArchive(const std::wstring& archivePath, pellarc::ArchivePool* pool) {
  std::lock_guard<std::mutex> lock(mutex_);
  SetAnchorLocked(archivePath, Recurse::Setting, true, false);
  openedFile_.clear();
  archivePath_ = archivePath;
  pool_ = pool;
}

void FileList::SetExplicitList(std::vector<std::wstring> paths, const std::wstring& anchor, ExplicitKind kind,
                               std::vector<uint64_t> sizes) {
  std::lock_guard<std::mutex> lock(mutex_);
  SetAnchorLocked(anchor, Recurse::Setting, false, true);
  openedFile_.clear();
  explicitKind_ = kind;
  // The counts are compared before paths is moved from on the next line. One size for two paths is
  // dropped as a whole, and ExplicitWorker then finds the sizes itself.
  explicitSizes_ = sizes.size() == paths.size() ? std::move(sizes) : std::vector<uint64_t>();
  explicitInput_ = std::move(paths);
  // Lets a running ExplicitWorker notice that its input was replaced, even by a list with the same
  // anchor.
  ++explicitVersion_;
}

// ---- Threads ----

bool FileList::OnWorkerThread(const char* op, bool dateThreadOnly) const {
  const std::thread::id me = std::this_thread::get_id();
  // An idle worker's id is the default thread id, which no running thread has, so it matches no
  // caller. With dateThreadOnly the enumeration thread passes, because its done callback may start
  // the date thread.
  if (me != dateThreadId_.load() && (dateThreadOnly || me != enumThreadId_.load())) return false;
  // Joining our own thread would throw and end the process.
  perf::Log("nav", "%s refused: called from the list's own worker thread", op);
  return true;
}

void FileList::HookPoint(PublishPoint p) {
  // The hook is copied and then run outside hookMutex_, so it may install another hook without a
  // deadlock.
  std::function<void(PublishPoint)> hook;
  {
    std::lock_guard<std::mutex> lock(hookMutex_);
    hook = publishHook_;
  }
  if (hook) hook(p);
}

void FileList::EnumFinished() {
  // In this order, a caller that sees the flag down also finds the id cleared and is not taken for
  // the worker.
  enumThreadId_.store(std::thread::id());
  enumInProgress_.store(false);
}

void FileList::ReadSortSettings(int& mode, bool& reverse, int& policy) const {
  // One lock for all three, so the caller gets settings that were in force together.
  std::lock_guard<std::mutex> lock(mutex_);
  mode = sortMode_;
  reverse = sortReverse_;
  policy = rawPolicy_;
}

void FileList::SetPublishHookForTest(std::function<void(PublishPoint)> hook) {
  std::lock_guard<std::mutex> lock(hookMutex_);
  publishHook_ = std::move(hook);
}

void FileList::EnumerateAsync(std::function<void()> done) {
  if (OnWorkerThread("EnumerateAsync")) return;
  if (enumThread_.joinable()) enumThread_.join();
  // Stop never lowers this flag, so no enumeration starts once shutdown has begun.
  if (stopRequested_.load()) return;
  // Moved before the date thread is joined: DateTakenWorker compares it at each batch and gives
  // up, where otherwise the join would last until all entries were read.
  generation_.fetch_add(1);
  HookPoint(PublishPoint::EnumerateStarted);
  if (dateThread_.joinable()) dateThread_.join();
  std::wstring anchor;
  bool archive, explicitList;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared only after the join, so the old date thread cannot put its results back.
    datesByEntry_.clear();
    datesReady_ = false;
    anchor = anchor_;
    archive = isArchive_;
    explicitList = isExplicit_;
    folderReadResult_ = 0;
    folderReadErrno_ = 0;
  }
  // Raised before the thread exists, so a caller polling right after this call does not see the
  // enumeration as already over.
  enumInProgress_.store(true);
  const auto worker = explicitList ? &FileList::ExplicitWorker : archive ? &FileList::ArchiveWorker : &FileList::Worker;
  enumThread_ = std::thread(&FileList::GuardedWorker, this, worker, std::move(anchor), std::move(done));
}

// An enumeration that throws (no memory) publishes nothing, as one whose anchor moved on,
// and ends; the exception must not leave the thread.
void FileList::GuardedWorker(void (FileList::*worker)(std::wstring, std::function<void()>), std::wstring anchor,
                             std::function<void()> done) {
  try {
    (this->*worker)(std::move(anchor), std::move(done));
  } catch (...) {
    // Logging can itself throw when memory is short; EnumFinished must still run, or the list
    // would report an enumeration in progress until it is stopped.
    try {
      perf::Log("nav", "enum failed (exception)");
    } catch (...) {
    }
    EnumFinished();
  }
}

void FileList::Stop() {
  stopRequested_.store(true);
  // The enumeration is joined first because its done callback may start a date thread; in the
  // reverse order that thread could appear after its join.
  if (enumThread_.joinable()) enumThread_.join();
  enumInProgress_.store(false);
  generation_.fetch_add(1);
  if (dateThread_.joinable()) dateThread_.join();
  dateInProgress_.store(false);
}

void FileList::Shutdown() {
  if (OnWorkerThread("Shutdown")) return;
  Stop();
}

void FileList::Clear() {
  if (OnWorkerThread("Clear")) return;
  // stopRequested_ is not raised, so a running enumeration is waited for in full and the list can
  // be enumerated again later.
  if (enumThread_.joinable()) enumThread_.join();
  generation_.fetch_add(1);
  if (dateThread_.joinable()) dateThread_.join();
  // Taken only after both joins: the workers need this mutex to publish, and waiting for them
  // while holding it would deadlock.
  std::lock_guard<std::mutex> lock(mutex_);
  datesByEntry_.clear();
  datesReady_ = false;
  paths_.clear();
  sizes_.clear();
  entryIndices_.clear();
  archiveDirs_.clear();
  anchor_.clear();
  reenumTarget_.clear();
  openedFile_.clear();
  archivePath_.clear();
  groups_.clear();
  explicitInput_.clear();
  index_ = -1;
  anchorFound_ = isArchive_ = archiveSolid_ = isExplicit_ = listRecursive_ = false;
  pool_ = nullptr;
  archiveOpenResult_ = pellarc::ArcResult::Ok;
  folderReadResult_ = 0;
  folderReadErrno_ = 0;
  // Sort mode, RAW policy and the subfolder setting are the host's choices and survive.
  recurse_ = Recurse::Setting;
}

// ---- Explicit worker ----

void FileList::ExplicitWorker(std::wstring anchor, std::function<void()> done) {
  enumThreadId_.store(std::this_thread::get_id());
  try {
    const double t0 = QpcNowMs();
    std::vector<std::wstring> paths;
    std::vector<uint64_t> sizes;
    uint64_t version;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Copied rather than moved, so a later EnumerateAsync can build the same list again.
      paths = explicitInput_;
      sizes = explicitSizes_;
      version = explicitVersion_;
    }
    // Either the host gave one size per path or none are kept. Each path then gets exactly one
    // entry, with 0 for an archive entry, a folder or a file that cannot be read, so sizes stay
    // parallel to paths.
    if (sizes.size() != paths.size()) {
      sizes.clear();
      for (const auto& p : paths) {
        if (stopRequested_.load()) {
          EnumFinished();
          return;
        }
        struct stat st;
        if (p.find(L"::") != std::wstring::npos) sizes.push_back(0);
        else if (::stat(WideToUtf8(p).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) sizes.push_back(0);
        else sizes.push_back(static_cast<uint64_t>(st.st_size));
      }
    }
    int index = FindPath(paths, anchor);
    const bool found = index >= 0;
    // An anchor that is not in the list falls back to the first item, with anchorFound_ false; an
    // empty list gets -1.
    if (!found) index = paths.empty() ? -1 : 0;
    HookPoint(PublishPoint::Explicit);
    size_t count;
    int shown;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // If the list was replaced or another kind of anchor was set meanwhile, the result is
      // dropped and the published items stay; done is still called.
      if (isExplicit_ && explicitVersion_ == version) {
        paths_ = std::move(paths);
        sizes_ = std::move(sizes);
        entryIndices_.clear();
        archiveDirs_.clear();
        groups_.clear();
        index_ = index;
        anchorFound_ = found;
        listRecursive_ = false;
      }
      count = paths_.size();
      shown = index_;
    }
    perf::Log("nav", "explicit-enum done %.2fms files=%zu anchorIdx=%d", QpcNowMs() - t0, count, shown);
  } catch (...) {
    // Control falls through to done, so a host waiting for the callback hears of the end even
    // after a failure.
    perf::Log("nav", "explicit-enum failed (exception)");
  }
  // done runs while this thread still counts as the worker, so calling EnumerateAsync or Clear
  // from it is refused instead of joining itself.
  if (done && !stopRequested_.load()) done();
  EnumFinished();
}

// ---- Edits ----

bool FileList::RemoveAt(size_t i) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (i >= paths_.size()) return false;
  // Makes a running date collection give up, and makes dates already collected count as out of
  // date.
  generation_.fetch_add(1);
  paths_.erase(paths_.begin() + static_cast<ptrdiff_t>(i));
  // The companion vectors can be empty or absent for this kind of list, so each is checked against
  // its own length.
  if (i < sizes_.size()) sizes_.erase(sizes_.begin() + static_cast<ptrdiff_t>(i));
  if (i < entryIndices_.size()) entryIndices_.erase(entryIndices_.begin() + static_cast<ptrdiff_t>(i));
  if (i < groups_.size()) groups_.erase(groups_.begin() + static_cast<ptrdiff_t>(i));
  const int count = static_cast<int>(paths_.size());
  // Removing the last of three items while it is current moves the index from 2 to 1; removing the
  // only item gives -1.
  if (index_ >= count) index_ = count - 1;
  return true;
}

bool FileList::RenameAt(size_t i, const std::wstring& newPath) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (i >= paths_.size()) return false;
  // Must come before the next line, which overwrites the old path it compares with.
  if (!openedFile_.empty() && EqualNoCase(openedFile_, paths_[i])) openedFile_ = newPath;
  paths_[i] = newPath;
  return true;
}

int FileList::IndexOfPath(const std::wstring& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return FindPath(paths_, path);
}

// ---- Groups ----

size_t FileList::GroupAltCountAt(size_t i) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts the alternates without the shown item, so a RAW and JPEG pair gives 1.
  return i < groups_.size() ? groups_[i].size() : 0;
}

std::vector<std::wstring> FileList::GroupPathsAt(size_t i) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::wstring> out;
  if (i >= paths_.size()) return out;
  out.push_back(paths_[i]);
  if (i < groups_.size())
    for (const auto& alt : groups_[i]) out.push_back(alt.path);
  return out;
}

std::wstring FileList::CycleGroupAt(size_t i) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (i >= paths_.size() || i >= groups_.size() || groups_[i].empty()) return std::wstring();
  // The group is a ring: J shown with {A, B} behind it becomes A shown with {B, J}, and a third
  // call brings J back. Size and entry index travel with the path.
  auto& group = groups_[i];
  GroupAlt next = std::move(group.front());
  group.erase(group.begin());
  GroupAlt current;
  current.path = paths_[i];
  current.size = i < sizes_.size() ? sizes_[i] : 0;
  current.entryIndex = i < entryIndices_.size() ? entryIndices_[i] : UINT32_MAX;
  group.push_back(std::move(current));
  paths_[i] = std::move(next.path);
  if (i < sizes_.size()) sizes_[i] = next.size;
  if (i < entryIndices_.size()) entryIndices_[i] = next.entryIndex;
  return paths_[i];
}

int FileList::IndexOfPathOrGroup(const std::wstring& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Exact matches are tried in both the shown items and the alternates before case is ignored in
  // either, so an exactly spelled alternate wins over a shown item that differs in case.
  for (size_t i = 0; i < paths_.size(); ++i)
    if (paths_[i] == path) return static_cast<int>(i);
  int g = FindInGroups(groups_, path, false);
  if (g >= 0) return g;
  for (size_t i = 0; i < paths_.size(); ++i)
    if (EqualNoCase(paths_[i], path)) return static_cast<int>(i);
  return FindInGroups(groups_, path, true);
}

}  // namespace pellcore
