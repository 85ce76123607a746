#include "core/browse/FileList.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "arc/ArchivePool.h"
#include "core/ExtensionSets.h"
#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/browse/FileSort.h"
#include "core/meta/DateTaken.h"

namespace pellcore {
namespace {

constexpr size_t kStopPollEvery = 1024;
constexpr size_t kDateHeadBytes = 98304;
constexpr size_t kDateBatch = 32;


// Case folding maps one character to one, so other lengths never match.
bool EqualNoCase(const std::wstring& a, const std::wstring& b) {
  return a.size() == b.size() && ::wcscasecmp(a.c_str(), b.c_str()) == 0;
}

wchar_t AsciiLower(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

std::wstring LowerAscii(const std::wstring& s) {
  std::wstring out(s);
  for (wchar_t& c : out) c = AsciiLower(c);
  return out;
}

bool IsJpegExt(const std::wstring& ext) { return ext == L"jpg" || ext == L"jpeg"; }

bool IsGroupedExt(const std::wstring& ext) { return IsRawExtension(ext) || ext == L"psd" || ext == L"psb"; }

// Exact match first, then the first ignoring case; -1 when none.
int FindPath(const std::vector<std::wstring>& paths, const std::wstring& want) {
  for (size_t i = 0; i < paths.size(); ++i)
    if (paths[i] == want) return static_cast<int>(i);
  for (size_t i = 0; i < paths.size(); ++i)
    if (EqualNoCase(paths[i], want)) return static_cast<int>(i);
  return -1;
}

int FindInGroups(const std::vector<std::vector<FileList::GroupAlt>>& groups, const std::wstring& want, bool noCase) {
  for (size_t i = 0; i < groups.size(); ++i)
    for (const auto& alt : groups[i])
      if (noCase ? EqualNoCase(alt.path, want) : alt.path == want) return static_cast<int>(i);
  return -1;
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

// ---- Status reads of a folder walk ----

// Names per status batch; the stop flag is also polled once per batch.
constexpr size_t kStatBatch = 1024;
// Pending batches before the walk opens another folder; each may hold its folder open, so
// this bounds the open folders.
constexpr size_t kMaxPendingBatches = 32;
constexpr unsigned kMaxStatHelpers = 7;
std::atomic<int> g_statHelpersOverride{-1};
std::atomic<void (*)()> g_statHelperHook{nullptr};

unsigned StatHelperCount() {
  const int forced = g_statHelpersOverride.load();
  if (forced >= 0) return static_cast<unsigned>(forced);
  const unsigned n = std::thread::hardware_concurrency();
  return n <= 1 ? 0 : std::min(n - 1, kMaxStatHelpers);
}

std::wstring JoinUtf8(const std::wstring& folder, std::string_view name);

// A folder stays open until the status reads of all its names are done.
struct OpenFolder {
  DIR* dir;
  std::wstring path;
  OpenFolder(DIR* d, std::wstring p) : dir(d), path(std::move(p)) {}
  ~OpenFolder() { ::closedir(dir); }
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
};

// Image candidates of one folder whose status is still to be read. Run reads them and joins
// the taken names to the folder's path, so that work too can leave the walk's thread.
struct StatBatch {
  std::shared_ptr<OpenFolder> folder;
  std::string names;  // NUL-terminated, side by side
  std::vector<uint32_t> starts;
  std::vector<int64_t> sizes;       // after Run; -1: gone, or no regular file
  std::vector<std::wstring> paths;  // after Run, one per taken name
  double statusMs = 0, joinMs = 0;  // spent by Run, for the walk's phase times
  bool read = false;                // Run read every name's status

  size_t Count() const { return starts.size(); }
  void Add(const char* name, size_t len) {
    starts.push_back(static_cast<uint32_t>(names.size()));
    names.append(name, len + 1);
  }
  // False when the reads could not be made (no memory, or anything else thrown): the names
  // then count as unreadable entries. The folder is let go unless `keep` is set, so that a
  // batch a helper failed can be read again on the walk's thread.
  bool Run(const std::atomic<bool>& stop, bool keep = false) {
    try {
      Read(stop);
      read = true;
    } catch (...) {
      read = false;
      sizes.clear();
      paths.clear();
      statusMs = joinMs = 0;
    }
    if (read || !keep) folder.reset();
    return read;
  }

 private:
  void Read(const std::atomic<bool>& stop) {
    sizes.assign(Count(), -1);
    if (stop.load()) return;
    const double t0 = QpcNowMs();
    const int fd = ::dirfd(folder->dir);
    size_t taken = 0;
    for (size_t i = 0; i < Count(); ++i) {
      struct stat st;
      if (::fstatat(fd, names.data() + starts[i], &st, 0) == 0 && S_ISREG(st.st_mode)) {
        sizes[i] = static_cast<int64_t>(st.st_size);
        ++taken;
      }
    }
    const double t1 = QpcNowMs();
    paths.reserve(taken);
    for (size_t i = 0; i < Count(); ++i)
      if (sizes[i] >= 0) paths.push_back(JoinUtf8(folder->path, names.data() + starts[i]));
    statusMs = t1 - t0;
    joinMs = QpcNowMs() - t1;
  }
};

// Runs the status reads of a walk's batches on a few short-lived helpers while the walk goes
// on reading folders. The helpers see only the batches, never the list, and are joined by
// Finish, so the walk's thread alone builds and publishes the result.
class StatPipeline {
 public:
  StatPipeline(const std::atomic<bool>& stop, unsigned helpers) : stop_(stop), wanted_(helpers) {}
  ~StatPipeline() { Finish(); }
  StatPipeline(const StatPipeline&) = delete;
  StatPipeline& operator=(const StatPipeline&) = delete;

  void Submit(std::unique_ptr<StatBatch> batch) {
    if (!batch || batch->Count() == 0) return;
    submitted_ += batch->Count();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      batches_.push_back(std::move(batch));
    }
    cv_.notify_one();
    // Beside the walk only while its reads wait for the disk: with the folders cached, helpers
    // running beside it slow the walk more than they gain. Small folders are not worth a thread.
    if (!started_ && submitted_ >= kStatBatch && BlockReads() > blockReadsAtStart_) Start();
  }

  // Before a folder is opened: reads batches here while too many wait.
  void Drain() {
    if (!started_ && Pending() > kMaxPendingBatches) Start();
    for (;;) {
      StatBatch* b = nullptr;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (batches_.size() - next_ > kMaxPendingBatches) b = batches_[next_++].get();
      }
      if (!b) return;
      b->Run(stop_);
    }
  }

  // Reads what is left on the calling thread, then joins the helpers.
  std::vector<std::unique_ptr<StatBatch>>& Finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
    if (!started_ && submitted_ >= kStatBatch) Start();
    while (StatBatch* b = Take()) b->Run(stop_);
    for (auto& t : helpers_) t.join();
    helpers_.clear();
    // What a helper could not read is read here once more.
    for (auto& b : batches_) {
      if (!b->read && b->folder) b->Run(stop_);
      if (!b->read) unread_ += b->Count();
    }
    return batches_;
  }

  unsigned Helpers() const { return helperCount_; }
  // Names whose status could be read neither on a helper nor here, after Finish.
  size_t Unread() const { return unread_; }

 private:
  void Start() {
    started_ = true;
    // Also called from the destructor while a failed walk unwinds: nothing may leave here.
    try {
      for (unsigned k = 0; k < wanted_; ++k) helpers_.emplace_back([this] { Help(); });
    } catch (...) {
      // No thread or no memory for one: fewer helpers, the walk's own thread reads what they leave.
    }
    helperCount_ = static_cast<unsigned>(helpers_.size());
  }
  // Blocks this thread has read from a disk.
  static long BlockReads() {
    struct rusage ru;
    return ::getrusage(RUSAGE_THREAD, &ru) == 0 ? ru.ru_inblock : 0;
  }
  size_t Pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return batches_.size() - next_;
  }
  StatBatch* Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return next_ < batches_.size() ? batches_[next_++].get() : nullptr;
  }
  void Help() {
    for (;;) {
      StatBatch* b;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return next_ < batches_.size() || closed_; });
        if (next_ == batches_.size()) return;
        b = batches_[next_++].get();
      }
      if (void (*hook)() = g_statHelperHook.load()) hook();
      b->Run(stop_, true);
    }
  }

  const std::atomic<bool>& stop_;
  const unsigned wanted_;
  const long blockReadsAtStart_ = BlockReads();
  bool started_ = false;
  unsigned helperCount_ = 0;
  size_t submitted_ = 0;
  size_t unread_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<StatBatch>> batches_;
  size_t next_ = 0;
  bool closed_ = false;
  std::vector<std::thread> helpers_;
};

bool IsAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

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

// folder + "/" + name, converting name from UTF-8 in the same buffer when it is ASCII.
std::wstring JoinUtf8(const std::wstring& folder, std::string_view name) {
  if (!IsAscii(name)) return filelist::JoinPath(folder, Utf8ToWide(name));
  std::wstring out;
  out.reserve(folder.size() + 1 + name.size());
  out += folder;
  if (folder.empty() || folder.back() != L'/') out += L'/';
  for (char c : name) out.push_back(static_cast<wchar_t>(c));
  return out;
}

}  // namespace

namespace filelist {

std::wstring LowerNoExtKey(const std::wstring& path) {
  const size_t dot = path.rfind(L'.');
  return LowerAscii(dot == std::wstring::npos ? path : path.substr(0, dot));
}

std::vector<bool> RawPolicyKeeps(const std::vector<std::wstring>& paths, int policy) {
  std::vector<bool> keep(paths.size(), true);
  if (policy == 1) {
    for (size_t i = 0; i < paths.size(); ++i) keep[i] = !IsRawExtension(LowerExtensionOf(paths[i]));
  } else if (policy == 2) {
    std::unordered_set<std::wstring> jpegStems;
    for (const auto& p : paths)
      if (IsJpegExt(LowerExtensionOf(p))) jpegStems.insert(LowerNoExtKey(p));
    if (jpegStems.empty()) return keep;
    for (size_t i = 0; i < paths.size(); ++i)
      keep[i] = !(IsRawExtension(LowerExtensionOf(paths[i])) && jpegStems.count(LowerNoExtKey(paths[i])));
  }
  return keep;
}

void BuildRawJpegGroups(std::vector<std::wstring>& paths, std::vector<uint64_t>& sizes,
                        std::vector<uint32_t>* entryIndices, std::vector<std::vector<FileList::GroupAlt>>& groups) {
  groups.clear();
  std::unordered_map<std::wstring, size_t> jpegs;
  for (size_t i = 0; i < paths.size(); ++i)
    if (IsJpegExt(LowerExtensionOf(paths[i]))) jpegs.emplace(LowerNoExtKey(paths[i]), i);
  if (jpegs.empty()) return;
  std::vector<std::vector<FileList::GroupAlt>> alts(paths.size());
  std::vector<bool> owned(paths.size(), false);
  bool any = false;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!IsGroupedExt(LowerExtensionOf(paths[i]))) continue;
    auto it = jpegs.find(LowerNoExtKey(paths[i]));
    if (it == jpegs.end() || it->second == i) continue;
    FileList::GroupAlt alt;
    alt.path = paths[i];
    alt.size = i < sizes.size() ? sizes[i] : 0;
    alt.entryIndex = entryIndices && i < entryIndices->size() ? (*entryIndices)[i] : UINT32_MAX;
    alts[it->second].push_back(std::move(alt));
    owned[i] = any = true;
  }
  if (!any) return;
  std::vector<std::wstring> newPaths;
  std::vector<uint64_t> newSizes;
  std::vector<uint32_t> newIdx;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (owned[i]) continue;
    newPaths.push_back(std::move(paths[i]));
    newSizes.push_back(i < sizes.size() ? sizes[i] : 0);
    if (entryIndices) newIdx.push_back(i < entryIndices->size() ? (*entryIndices)[i] : UINT32_MAX);
    groups.push_back(std::move(alts[i]));
  }
  paths = std::move(newPaths);
  sizes = std::move(newSizes);
  if (entryIndices) *entryIndices = std::move(newIdx);
}

void SetStatHelpersForTest(int count) { g_statHelpersOverride.store(count); }
void SetStatHelperHookForTest(void (*hook)()) { g_statHelperHook.store(hook); }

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

struct FileList::ArchiveItem {
  std::wstring path;
  uint64_t size = 0;
  uint32_t entryIndex = 0;
  uint64_t mtime = 0;
};

FileList::FileList() = default;

FileList::~FileList() { Stop(); }

// ---- Accessors ----

size_t FileList::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return paths_.size();
}

int FileList::Index() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return index_;
}

bool FileList::AnchorFound() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return anchorFound_;
}

int FileList::ListedAnchorIndex(int* rawIndex) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const int i = index_;
  if (rawIndex) *rawIndex = i;
  if (i < 0 || anchorFound_ || isArchive_ || isExplicit_) return i;
  if (!reenumTarget_.empty()) return -1;
  // A folder was opened: its first item is shown. A vanished file shows nothing.
  if (anchor_.size() >= 2 && anchor_.compare(anchor_.size() - 2, 2, L"/.") == 0) return i;
  return -1;
}

FileList::WalkTimes FileList::LastWalkTimes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return walkTimes_;
}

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

bool FileList::IsArchive() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return isArchive_;
}

bool FileList::IsExplicit() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return isExplicit_;
}

ExplicitKind FileList::ExplicitListKind() const {
  std::lock_guard<std::mutex> lock(mutex_);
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

pellarc::ArcResult FileList::ArchiveOpenResult() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return archiveOpenResult_;
}

std::wstring FileList::AnchorFolder() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (isArchive_ || isExplicit_) return std::wstring();
  const size_t slash = anchor_.rfind(L'/');
  return slash == std::wstring::npos ? std::wstring() : anchor_.substr(0, slash);
}

bool FileList::ListRecursive() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return listRecursive_;
}

// ---- Settings and anchors ----

void FileList::SetSortMode(int mode, bool reverse) {
  std::lock_guard<std::mutex> lock(mutex_);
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

void FileList::ResetAnchorState() {
  index_ = -1;
  anchorFound_ = false;
  archiveSolid_ = false;
  archiveOpenResult_ = pellarc::ArcResult::Ok;
  folderReadResult_ = 0;
  folderReadErrno_ = 0;
}

void FileList::SetAnchor(const std::wstring& path, Recurse recurse) {
  std::lock_guard<std::mutex> lock(mutex_);
  anchor_ = path;
  reenumTarget_.clear();
  const bool folder = path.size() >= 2 && path.compare(path.size() - 2, 2, L"/.") == 0;
  openedFile_ = folder ? std::wstring() : path;
  recurse_ = recurse;
  isArchive_ = isExplicit_ = false;
  archivePath_.clear();
  pool_ = nullptr;
  explicitInput_.clear();
  ResetAnchorState();
}

void FileList::SetAnchorForReenum(const std::wstring& folder, const std::wstring& target, Recurse recurse) {
  std::lock_guard<std::mutex> lock(mutex_);
  anchor_ = folder + L"/.";
  reenumTarget_ = target;
  recurse_ = recurse;
  isArchive_ = isExplicit_ = false;
  archivePath_.clear();
  pool_ = nullptr;
  explicitInput_.clear();
  ResetAnchorState();
}

void FileList::SetAnchorArchive(const std::wstring& archivePath, pellarc::ArchivePool* pool) {
  std::lock_guard<std::mutex> lock(mutex_);
  anchor_ = archivePath;
  reenumTarget_.clear();
  openedFile_.clear();
  recurse_ = Recurse::Setting;
  isArchive_ = true;
  isExplicit_ = false;
  archivePath_ = archivePath;
  pool_ = pool;
  explicitInput_.clear();
  ResetAnchorState();
}

void FileList::SetExplicitList(std::vector<std::wstring> paths, const std::wstring& anchor, ExplicitKind kind,
                               std::vector<uint64_t> sizes) {
  std::lock_guard<std::mutex> lock(mutex_);
  anchor_ = anchor;
  reenumTarget_.clear();
  openedFile_.clear();
  recurse_ = Recurse::Setting;
  isArchive_ = false;
  isExplicit_ = true;
  archivePath_.clear();
  pool_ = nullptr;
  explicitKind_ = kind;
  explicitSizes_ = sizes.size() == paths.size() ? std::move(sizes) : std::vector<uint64_t>();
  explicitInput_ = std::move(paths);
  ++explicitVersion_;
  ResetAnchorState();
}

// ---- Threads ----

bool FileList::OnWorkerThread(const char* op, bool dateThreadOnly) const {
  const std::thread::id me = std::this_thread::get_id();
  if (me != dateThreadId_.load() && (dateThreadOnly || me != enumThreadId_.load())) return false;
  // Joining our own thread would throw and end the process.
  perf::Log("nav", "%s refused: called from the list's own worker thread", op);
  return true;
}

void FileList::HookPoint(PublishPoint p) {
  std::function<void(PublishPoint)> hook;
  {
    std::lock_guard<std::mutex> lock(hookMutex_);
    hook = publishHook_;
  }
  if (hook) hook(p);
}

void FileList::EnumFinished() {
  enumThreadId_.store(std::thread::id());
  enumInProgress_.store(false);
}

void FileList::ReadSortSettings(int& mode, bool& reverse, int& policy) const {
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
  if (stopRequested_.load()) return;
  generation_.fetch_add(1);
  HookPoint(PublishPoint::EnumerateStarted);
  if (dateThread_.joinable()) dateThread_.join();
  std::wstring anchor;
  bool archive, explicitList;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    datesByEntry_.clear();
    datesReady_ = false;
    anchor = anchor_;
    archive = isArchive_;
    explicitList = isExplicit_;
    folderReadResult_ = 0;
    folderReadErrno_ = 0;
  }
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
    try {
      perf::Log("nav", "enum failed (exception)");
    } catch (...) {
    }
    EnumFinished();
  }
}

void FileList::Stop() {
  stopRequested_.store(true);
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
  if (enumThread_.joinable()) enumThread_.join();
  generation_.fetch_add(1);
  if (dateThread_.joinable()) dateThread_.join();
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
  recurse_ = Recurse::Setting;
}

// ---- Folder worker ----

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

// ---- Archive worker ----

void FileList::ArchiveWorker(std::wstring anchor, std::function<void()> done) {
  enumThreadId_.store(std::this_thread::get_id());
  const double t0 = QpcNowMs();
  pellarc::ArchivePool* pool;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pool = pool_;
  }
  pellarc::ArcResult rc = pellarc::ArcResult::Error;
  bool solid = false, headsOk = false;
  std::vector<ArchiveItem> items;
  std::vector<std::wstring> dirs;
  bool stopped = false;
  if (pool && !stopRequested_.load()) {
    const pellarc::CancelProbe probe{[](const void* ctx) {
                                       return static_cast<const FileList*>(ctx)->stopRequested_.load();
                                     },
                                     this};
    pellarc::ArchivePool::Lease lease = pool->Acquire(anchor, &rc, nullptr, &probe);
    if (lease) {
      rc = pellarc::ArcResult::Ok;
      solid = lease->IsSolid();
      const size_t n = lease->EntryCount();
      items.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        if (i % kStopPollEvery == 0 && stopRequested_.load()) {
          stopped = true;
          break;
        }
        const pellarc::EntryInfo& e = lease->Entry(i);
        for (size_t b = e.name.find(L'\\'); b != std::wstring::npos; b = e.name.find(L'\\', b + 1))
          if (b > 0) dirs.push_back(e.name.substr(0, b));
        if (IsSupportedImageExtension(LowerExtensionOf(e.name)))
          items.push_back({anchor + L"::" + e.name, e.size, e.index, e.modifiedTime});
      }
      if (!stopped && !items.empty()) {
        pellarc::Buffer head;
        headsOk = lease->ExtractHead(items.front().entryIndex, 4096, head) == pellarc::ArcResult::Ok;
      }
    }
  }
  if (stopped) {
    EnumFinished();
    return;
  }

  int mode, policy;
  bool reverse;
  ReadSortSettings(mode, reverse, policy);
  filelist::ApplyRawPolicyFilter(items, policy, [](const ArchiveItem& it) { return it.path; });
  std::vector<filesort::SortItem> sortItems(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    auto& s = sortItems[i];
    s.path = std::move(items[i].path);
    s.size = items[i].size;
    s.entryIndex = static_cast<int32_t>(items[i].entryIndex);
    s.mtime = s.birthTime = items[i].mtime;
    s.statOk = items[i].mtime != 0;
  }
  items.clear();
  // Dates taken are collected later; until then the entries' times stand in.
  const int effective = mode == 4 ? 1 : mode == 0 ? 5 : mode;
  filesort::SortItems(sortItems, 0, false);
  filesort::PrepareKeys(sortItems, effective, nullptr);
  filesort::SortItems(sortItems, effective, reverse);
  std::vector<std::wstring> paths;
  std::vector<uint64_t> sizes;
  std::vector<uint32_t> indices;
  for (auto& s : sortItems) {
    paths.push_back(std::move(s.path));
    sizes.push_back(s.size);
    indices.push_back(static_cast<uint32_t>(s.entryIndex));
  }
  sortItems.clear();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    policy = rawPolicy_;
  }
  std::vector<std::vector<GroupAlt>> groups;
  if (policy == 3) filelist::BuildRawJpegGroups(paths, sizes, &indices, groups);
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());

  HookPoint(PublishPoint::Archive);
  size_t count;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (anchor_ == anchor && isArchive_) {
      index_ = paths.empty() ? -1 : 0;
      paths_ = std::move(paths);
      sizes_ = std::move(sizes);
      entryIndices_ = std::move(indices);
      archiveDirs_ = std::move(dirs);
      groups_ = std::move(groups);
      archiveSolid_ = solid;
      archiveDateTakenCapable_ = headsOk;
      archiveOpenResult_ = rc;
      listRecursive_ = false;
    }
    count = paths_.size();
  }
  perf::Log("nav", "archive-enum done %.2fms entries=%zu solid=%d rc=%d %ls", QpcNowMs() - t0, count, solid ? 1 : 0,
            static_cast<int>(rc), anchor.c_str());
  if (done && !stopRequested_.load()) done();
  EnumFinished();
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
      paths = explicitInput_;
      sizes = explicitSizes_;
      version = explicitVersion_;
    }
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
    if (!found) index = paths.empty() ? -1 : 0;
    HookPoint(PublishPoint::Explicit);
    size_t count;
    int shown;
    {
      std::lock_guard<std::mutex> lock(mutex_);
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
    perf::Log("nav", "explicit-enum failed (exception)");
  }
  if (done && !stopRequested_.load()) done();
  EnumFinished();
}

// ---- Edits ----

bool FileList::RemoveAt(size_t i) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (i >= paths_.size()) return false;
  generation_.fetch_add(1);
  paths_.erase(paths_.begin() + static_cast<ptrdiff_t>(i));
  if (i < sizes_.size()) sizes_.erase(sizes_.begin() + static_cast<ptrdiff_t>(i));
  if (i < entryIndices_.size()) entryIndices_.erase(entryIndices_.begin() + static_cast<ptrdiff_t>(i));
  if (i < groups_.size()) groups_.erase(groups_.begin() + static_cast<ptrdiff_t>(i));
  const int count = static_cast<int>(paths_.size());
  if (index_ >= count) index_ = count - 1;
  return true;
}

bool FileList::RenameAt(size_t i, const std::wstring& newPath) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (i >= paths_.size()) return false;
  if (!openedFile_.empty() && EqualNoCase(openedFile_, paths_[i])) openedFile_ = newPath;
  paths_[i] = newPath;
  return true;
}

int FileList::IndexOfPath(const std::wstring& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return FindPath(paths_, path);
}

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

// ---- Groups ----

size_t FileList::GroupAltCountAt(size_t i) const {
  std::lock_guard<std::mutex> lock(mutex_);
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
  for (size_t i = 0; i < paths_.size(); ++i)
    if (paths_[i] == path) return static_cast<int>(i);
  int g = FindInGroups(groups_, path, false);
  if (g >= 0) return g;
  for (size_t i = 0; i < paths_.size(); ++i)
    if (EqualNoCase(paths_[i], path)) return static_cast<int>(i);
  return FindInGroups(groups_, path, true);
}

// ---- Archive dates taken ----

bool FileList::StartArchiveDateTakenAsync(std::function<void()> done) {
  if (stopRequested_.load() || dateInProgress_.load()) return false;
  const uint64_t g = generation_.load();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!isArchive_ || !archiveDateTakenCapable_ || sortMode_ != 4 || !pool_ || archivePath_.empty() ||
        paths_.empty() || (datesReady_ && datesGeneration_ == g))
      return false;
  }
  // Allowed from the enumeration's done callback; only the date thread cannot join itself.
  if (OnWorkerThread("StartArchiveDateTakenAsync", true)) return false;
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
        gaveUp = true;
        break;
      }
      for (size_t k = b; k < entries.size() && k < b + kDateBatch; ++k) {
        pellarc::Buffer head;
        if (lease->ExtractHead(entries[k], kDateHeadBytes, head) != pellarc::ArcResult::Ok || head.size == 0 ||
            !head.data) {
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
    if (!gaveUp && !abandoned()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        datesByEntry_ = std::move(dates);
        datesGeneration_ = g;
        datesReady_ = true;
      }
      perf::Log("sort", "arc-datetaken collect n=%zu exif=%zu headfail=%zu %.0fms", entries.size(), found, failed,
                QpcNowMs() - t0);
      if (found > 0 && done) done();
    }
  }
  dateThreadId_.store(std::thread::id());
  dateInProgress_.store(false);
}

}  // namespace pellcore
