/*
 * Replaces a sidecar by writing a temporary in the same folder, flushing it and renaming it over
 * the target. If the rename fails and the target has vanished, the content is moved to a recovered
 * name that can be computed from the sidecar's name, the rename is retried, and then the target is
 * written directly. RecoverBeforeEdit must run before the next edit, because it looks for that
 * recovered copy and decides whether its text replaces the target's. Per-folder notes, shared by
 * all writers in the process, remember sweeps, a temporary that could not be deleted, and content
 * that exists only under a temporary name.
 */
#include "core/meta/SidecarReplace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>

#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/SideInfo.h"
#include "core/meta/RatingSidecar.h"
#include "platform/fs/FileFlags.h"

namespace pellcore::rating::detail {
namespace {

constexpr const char* kTag = "meta";
constexpr int kAttempts = 64;
constexpr int64_t kSweepEverySec = 1800;
constexpr int64_t kLocalAgeSec = 1800;
// Remote folders get a day instead of half an hour: another machine may still be writing there,
// and file times may come from a different clock.
constexpr int64_t kRemoteAgeSec = 86400;
constexpr size_t kMaxRecoveredPath = 1023;
// O_NONBLOCK keeps the open from hanging on a FIFO that has taken the name; O_NOFOLLOW makes a
// symbolic link fail.
constexpr int kEventOnly = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;

// Identifies a folder by device and inode, so different spellings of its path share one note.
struct FolderKey {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator<(const FolderKey& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

// State of one folder for the life of the process. sweptAtNs counts only while swept is true;
// leftover holds a single temporary that RemoveTemp failed to delete, or is empty.
struct FolderNote {
  int64_t sweptAtNs = 0;
  bool swept = false;
  std::string leftover;
  std::map<std::string, std::string> kept;  // recovered name -> temporary holding the content
};

// mu guards the map and every note in it. keptCount is the total of kept entries over all folders;
// it changes under mu but is read without it, so the usual case of none skips the lookup.
struct Notes {
  std::mutex mu;
  std::map<FolderKey, FolderNote> folders;
  std::atomic<int32_t> keptCount{0};
};

Notes& TheNotes() {
  static Notes* notes = new Notes;  // outlives every writer, including those at exit
  return *notes;
}

FolderKey KeyOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::mutex gSeamMu;
test::Hook gHook;
test::RandomBytes gRandom;

// A non-zero result stands in for the errno of the real call, which the caller then skips. The
// hook is copied under the lock and run outside it, so it may call SetHook without deadlock.
int Seam(test::Step step, int dirFd, const std::string& name) {
  test::Hook hook;
  {
    std::lock_guard<std::mutex> lock(gSeamMu);
    hook = gHook;
  }
  return hook ? hook(step, dirFd, name) : 0;
}

void RandomFill(unsigned char* out, size_t n) {
  test::RandomBytes fn;
  {
    std::lock_guard<std::mutex> lock(gSeamMu);
    fn = gRandom;
  }
  if (fn) fn(out, n);
  else arc4random_buf(out, n);
}

// Both names are resolved against the same folder descriptor. Returns 0 or the errno, so callers
// need not read errno later.
int RenameAt(test::Step step, int dirFd, const std::string& from, const std::string& to) {
  if (int e = Seam(step, dirFd, from)) return e;
  return ::renameat(dirFd, from.c_str(), dirFd, to.c_str()) == 0 ? 0 : errno;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool IsRemoteFs(int fd) {
  struct statfs s;
  // An unknown file system is treated as remote, which gives its temporaries the longer age before
  // a sweep.
  if (::fstatfs(fd, &s) != 0) return true;
  switch (static_cast<uint32_t>(s.f_type)) {
    case 0x6969:      // nfs
    case 0xFF534D42:  // cifs
    case 0xFE534D42:  // smb2
    case 0x517B:      // smb
    case 0x65735546:  // fuse
    case 0x00C36400:  // ceph
    case 0x5346414F:  // afs
    case 0x6B414653:  // kafs
    case 0x01021997:  // 9p
    case 0x73757245:  // coda
      return true;
    default:
      return false;
  }
}

// Monotonic time for the sweep interval, unaffected by changes to the wall clock.
int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Accepts exactly what CreateTemp builds: 4 characters of prefix, 12 from kTempChars and 6 of
// suffix, 22 in all. The sweep deletes by this test, so the two must change together.
bool IsTempName(const char* name) {
  const std::string n(name);
  if (n.size() != 22 || n.compare(0, 4, ".pl-") != 0 || n.compare(16, 6, ".pltmp") != 0) return false;
  for (size_t i = 4; i < 16; ++i)
    if (std::char_traits<char>::find(kTempChars, 32, n[i]) == nullptr) return false;
  return true;
}

// Whole content, repeating partial writes; 0 or an error (EIO standing for a write of 0).
bool WriteAll(int fd, const std::string& data, int& err) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      err = w == 0 ? 0 : errno;
      return false;
    }
    done += static_cast<size_t>(w);
  }
  return true;
}

// Returns 0 or the errno, repeating only when a signal interrupts.
int Flush(int fd) {
  int r;
  do r = ::fsync(fd);
  while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : errno;
}

// Writes and flushes; on failure names the step.
bool WriteAndFlush(int fd, const std::string& data, const char*& step, int& err) {
  if (!WriteAll(fd, data, err)) {
    step = "write";
    return false;
  }
  if ((err = Flush(fd)) != 0) {
    step = "fsync";
    return false;
  }
  return true;
}

void LogFail(const char* step, int err) { perf::Log(kTag, "sidecar write FAIL at %s errno=%d", step, err); }

// The target's group, permission bits and no-dump flag onto fd.
void KeepAttributes(int fd, const struct stat* known, const struct stat& target, uint32_t targetFlags,
                    mode_t perm) {
  struct stat st;
  bool have = false;
  if (known) {
    // A status the caller already has saves an fstat. With none at all, group and mode are both
    // set without comparing.
    st = *known;
    have = true;
  } else {
    have = ::fstat(fd, &st) == 0;
  }
  mode_t want = perm & 0777;
  // The group goes first, because the mode to set depends on whether the group could be kept.
  if (!have || st.st_gid != target.st_gid) {
    if (::fchown(fd, static_cast<uid_t>(-1), target.st_gid) != 0) {
      perf::Log(kTag, "sidecar write: keep group %u FAIL errno=%d", static_cast<unsigned>(target.st_gid), errno);
      // Without the group, group bits must not reach the user's own group.
      const mode_t both = ((want >> 3) & 7) & (want & 7);
      // Group and others both get only the bits they had in common: 0640 becomes 0600, and 0664
      // becomes 0644.
      want = (want & 0700) | (both << 3) | both;
    }
  }
  // Also widens the owner-only mode a file was created with, and puts back bits that the umask
  // removed.
  if (!have || (st.st_mode & 0777) != want) {
    if (::fchmod(fd, want) != 0) perf::Log(kTag, "sidecar write: keep mode %03o FAIL errno=%d", want, errno);
  }
  // Only the no-dump flag is carried over. Flags the new file already has are read first and kept
  // in the set.
  const uint32_t carry = SideOnMac() ? (targetFlags & plat::kFileFlagNoDump) : 0;
  if (carry) {
    uint32_t own = 0;
    if (plat::GetFileFlags(fd, own) != 0) own = 0;
    if ((own & carry) != carry) {
      if (int e = plat::SetFileFlags(fd, own | carry)) perf::Log(kTag, "sidecar write: keep %s FAIL errno=%d", "nodump", e);
    }
  }
}

// Owns one descriptor; a negative value owns nothing. Code that closes by hand must set fd to -1,
// or the number would be closed twice.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Ends the side-info work on every way out of the writer. error starts at -1, so an early return
// reports failure unless Run or TargetLost has set it to 0 or to the rename's errno. A direct
// write sets only the direct flag.
struct SideGuard {
  SideMac* handle = nullptr;
  int error = -1;
  bool direct = false;
  int eventFd = -1;
  ~SideGuard() {
    SideEndMac(handle, error, direct);
    if (eventFd >= 0) ::close(eventFd);
  }
};

// Performs one write and is then discarded. It keeps references to the path and content, which
// must outlive it. side_ is declared last and so destroyed first, while the folder descriptor is
// still open.
class Writer {
 public:
  Writer(const std::wstring& wide, const std::string& content, const Recovered* rec)
      : wide_(wide), content_(content), rec_(rec) {}
  bool Run();

 private:
  bool Folder();
  bool Refusals();
  void Sweep();
  bool TargetStatus();
  bool CreateTemp();
  void SideInfo();
  bool FolderStatus();
  void RemoveTemp();
  bool TargetLost(int renameErr);

  std::string Rel(const std::string& name) const { return prefix_ + name; }

  const std::wstring& wide_;
  const std::string& content_;
  const Recovered* rec_;
  std::string path_, folder_, target_, fileName_, prefix_;
  FdCloser dir_;
  int at_ = AT_FDCWD;
  struct stat folderSt_ {};
  bool folderKnown_ = false;
  bool exists_ = false;
  struct stat targetSt_ {};
  uint32_t targetFlags_ = 0;
  mode_t perm_ = 0666;
  mode_t createMode_ = 0666;
  std::string temp_;
  FdCloser tempFd_;
  struct stat tempSt_ {};
  bool tempKnown_ = false;
  SideGuard side_;
};

// A folder that can't be opened does not end the write: names then carry the folder as a prefix
// and are resolved from the working directory. For "/a/b.xmp" the prefix is "/a/".
bool Writer::Folder() {
  path_ = WideToUtf8(wide_);
  const size_t slash = path_.rfind('/');
  if (slash == std::string::npos) folder_ = ".";
  else folder_ = slash == 0 ? "/" : path_.substr(0, slash);
  fileName_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  dir_.fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Reading permission is needed for O_RDONLY but not for O_PATH, which still gives a descriptor
  // for the calls relative to the folder. Such a descriptor cannot be used to list it.
  if (dir_.fd < 0 && folder_.size() > 1000) dir_.fd = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_.fd >= 0) {
    at_ = dir_.fd;
    target_ = fileName_;
  } else {
    target_ = path_;
    prefix_ = slash == std::string::npos ? "" : path_.substr(0, slash + 1);
  }
  folderKnown_ = dir_.fd >= 0 ? ::fstat(dir_.fd, &folderSt_) == 0 : ::stat(folder_.c_str(), &folderSt_) == 0;
  return true;
}

// Asks again when the first attempt failed, since the notes cannot be keyed without device and
// inode.
bool Writer::FolderStatus() {
  if (!folderKnown_)
    folderKnown_ = dir_.fd >= 0 ? ::fstat(dir_.fd, &folderSt_) == 0 : ::stat(folder_.c_str(), &folderSt_) == 0;
  return folderKnown_;
}

// Stops before a temporary is created when the folder is known to forbid deleting. Otherwise each
// attempt there would leave one more file behind. Needs folderSt_ to be filled.
bool Writer::Refusals() {
  uint32_t flags = 0;
  if (dir_.fd >= 0 && plat::GetFileFlags(dir_.fd, flags) == 0 && (flags & plat::kFileFlagAppend)) {
    LogFail("append-only folder", 1);
    return false;
  }
  Notes& notes = TheNotes();
  std::string leftover;
  {
    std::lock_guard<std::mutex> lock(notes.mu);
    auto it = notes.folders.find(KeyOf(folderSt_));
    if (it != notes.folders.end()) leftover = it->second.leftover;
  }
  if (leftover.empty()) return true;
  int e = Seam(test::Step::Unlink, at_, Rel(leftover));
  if (e == 0 && ::unlinkat(at_, Rel(leftover).c_str(), 0) != 0) e = errno;
  // A leftover that has already disappeared is as good as deleted; any other error shows that the
  // folder still refuses.
  if (e != 0 && e != ENOENT) {
    LogFail("no-delete folder", e);
    return false;
  }
  perf::Log(kTag, "sidecar write: removed leftover temp %s", leftover.c_str());
  std::lock_guard<std::mutex> lock(notes.mu);
  FolderNote& note = notes.folders[KeyOf(folderSt_)];
  // The lock was released during the unlink, and another writer may have noted a different
  // leftover since; that one must stay.
  if (note.leftover == leftover) note.leftover.clear();
  return true;
}

void Writer::Sweep() {
  if (dir_.fd < 0) return;
  Notes& notes = TheNotes();
  const int64_t now = SteadyNs();
  {
    std::lock_guard<std::mutex> lock(notes.mu);
    FolderNote& note = notes.folders[KeyOf(folderSt_)];
    if (note.swept && now - note.sweptAtNs < kSweepEverySec * 1000000000LL) return;
    // Marked before the listing starts, so writers arriving meanwhile do not sweep the same folder
    // too.
    note.swept = true;
    note.sweptAtNs = now;
  }
  const bool remote = IsRemoteFs(dir_.fd);
  const int64_t minAge = remote ? kRemoteAgeSec : kLocalAgeSec;
  // closedir closes the descriptor it was given, so the listing gets its own and dir_ stays
  // usable.
  const int listFd = ::openat(dir_.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return;
  DIR* d = ::fdopendir(listFd);
  if (!d) {
    ::close(listFd);
    return;
  }
  const time_t wall = ::time(nullptr);
  const uid_t me = ::geteuid();
  while (dirent* e = ::readdir(d)) {
    // Some file systems report no entry type; the fstatat below settles those.
    if (!IsTempName(e->d_name) || (e->d_type != DT_UNKNOWN && e->d_type != DT_REG)) continue;
    struct stat st;
    // Only a regular file of this user with a single link is a candidate; a second hard link means
    // something else still refers to it.
    if (::fstatat(dir_.fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != me || st.st_nlink != 1)
      continue;
    const int64_t age = static_cast<int64_t>(wall) - static_cast<int64_t>(st.st_mtim.tv_sec);
    // A modification time in the future gives a negative age and says nothing about how old the
    // file is, so it is left.
    if (age < 0 || age < minAge) continue;
    // A temporary listed in kept holds content stored under no other name, so its age does not
    // matter.
    if (notes.keptCount.load() != 0) {
      bool kept = false;
      std::lock_guard<std::mutex> lock(notes.mu);
      auto it = notes.folders.find(KeyOf(folderSt_));
      if (it != notes.folders.end())
        for (const auto& [rec, temp] : it->second.kept) kept = kept || temp == e->d_name;
      if (kept) continue;
    }
    if (::unlinkat(dir_.fd, e->d_name, 0) == 0)
      perf::Log(kTag, "sidecar temp sweep: removed %s (%lld min old%s)", e->d_name, static_cast<long long>(age / 60),
                remote ? ", remote" : "");
    else
      perf::Log(kTag, "sidecar temp sweep: unlink FAIL %s errno=%d", e->d_name, errno);
  }
  ::closedir(d);
}

bool Writer::TargetStatus() {
  // When content is merged, the target may be missing or cut short, so group, mode and flags come
  // from the recovered copy.
  if (rec_) {
    exists_ = true;
    targetSt_ = rec_->st;
    targetFlags_ = rec_->flags;
    perm_ = rec_->st.st_mode & 0777;
  } else if (::fstatat(at_, target_.c_str(), &targetSt_, 0) == 0) {
    exists_ = true;
    perm_ = targetSt_.st_mode & 0777;
    FdCloser t{::openat(at_, target_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (t.fd >= 0 && plat::GetFileFlags(t.fd, targetFlags_) != 0) targetFlags_ = 0;
  } else if (errno == ENOENT) {
    exists_ = false;
    perm_ = 0666;
  } else {
    LogFail("stat", errno);
    return false;
  }
  // A replacement starts with the owner's bits only, 0644 giving 0600, until KeepAttributes has
  // set the group. A new sidecar asks for 0666 and lets the umask decide.
  createMode_ = exists_ ? (perm_ & 0700) : 0666;
  return true;
}

bool Writer::CreateTemp() {
  int err = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    unsigned char bytes[12];
    RandomFill(bytes, sizeof bytes);
    std::string name = ".pl-";
    // 256 is a multiple of 32, so the mask favours no character; 12 characters of 5 bits give 60
    // random bits.
    for (unsigned char b : bytes) name += kTempChars[b & 31];
    name += ".pltmp";
    // O_EXCL guarantees that the file is new, so no existing file or link is ever written through.
    const int fd = ::openat(at_, Rel(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, createMode_);
    if (fd >= 0) {
      temp_ = name;
      tempFd_.fd = fd;
      if (exists_) tempKnown_ = ::fstat(fd, &tempSt_) == 0;
      return true;
    }
    err = errno;
    // A taken name or an interruption is worth another random name. Other errors would repeat, so
    // they end the loop at once.
    if (err != EEXIST && err != ELOOP && err != EINTR) break;
  }
  LogFail("create", err);
  return false;
}

void Writer::SideInfo() {
  if (!SideOnMac()) return;
  const int ev = ::openat(at_, Rel(temp_).c_str(), kEventOnly);
  struct stat a, b;
  // The temporary is opened a second time by name, so it must be compared with the descriptor that
  // created it: the name could now lead to a different file.
  if (ev >= 0 && ::fstat(ev, &a) == 0 && ::fstat(tempFd_.fd, &b) == 0 && SameFile(a, b)) {
    side_.eventFd = ev;
  } else {
    perf::Log(kTag, "sidecar write: temp is no longer ours - side info skipped");
    if (ev >= 0) ::close(ev);
    return;
  }
  if (exists_) {
    FdCloser src{rec_ ? ::open(rec_->path.c_str(), kEventOnly)
                      : ::openat(at_, target_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    struct stat s;
    // The source must be the very file whose status was taken in TargetStatus; otherwise side info
    // of one file would be combined with mode and group of another. On a mismatch the handle stays
    // null and the write goes on without side info.
    if (src.fd >= 0 && ::fstat(src.fd, &s) == 0 && S_ISREG(s.st_mode) && SameFile(s, targetSt_)) {
      side_.handle = SideBeginMac(src.fd, side_.eventFd, wide_, "replace");
      if (rec_) SideAclFromTempMac(side_.handle);
      SideXattrsMac(side_.handle);
    }
  } else {
    side_.handle = SideBeginMac(-1, side_.eventFd, wide_, "replace");
    SideXattrsMac(side_.handle);
  }
  if (!side_.handle) {
    ::close(side_.eventFd);
    side_.eventFd = -1;
  }
}

// A temporary that can't be deleted is noted for Refusals to try again on the next write. ENOENT
// needs no note, and a newer leftover replaces an older one.
void Writer::RemoveTemp() {
  int e = Seam(test::Step::Unlink, at_, Rel(temp_));
  if (e == 0 && ::unlinkat(at_, Rel(temp_).c_str(), 0) != 0) e = errno;
  if (e == 0) return;
  perf::Log(kTag, "sidecar write: temp unlink FAIL errno=%d", e);
  if (e == ENOENT || !FolderStatus()) return;
  Notes& notes = TheNotes();
  std::lock_guard<std::mutex> lock(notes.mu);
  notes.folders[KeyOf(folderSt_)].leftover = temp_;
}

// The order matters: the temporary must have its attributes, its content and a completed flush
// before the rename, since from then on readers see it as the sidecar. Until then a failure only
// removes the temporary and the old sidecar stays untouched.
bool Writer::Run() {
  Folder();
  if (folderKnown_) {
    if (!Refusals()) return false;
    Sweep();
  }
  if (!TargetStatus() || !CreateTemp()) return false;
  SideInfo();

  if (exists_) KeepAttributes(tempFd_.fd, tempKnown_ ? &tempSt_ : nullptr, targetSt_, targetFlags_, perm_);
  const char* step = nullptr;
  int err = 0;
  const bool written = WriteAndFlush(tempFd_.fd, content_, step, err);
  const int fd = tempFd_.fd;
  // Cleared before the close so that the guard does not close the number again, even if close
  // fails.
  tempFd_.fd = -1;
  // A close error counts only after a good write; otherwise it would hide the step that failed
  // first.
  if (::close(fd) != 0 && written) {
    step = "close";
    err = errno;
  }
  if (step) {
    RemoveTemp();
    LogFail(step, err);
    return false;
  }

  SideTimesAclMac(side_.handle, 0);
  const bool injected = SideMoveInjectedMac(side_.handle);
  // An injected move counts as a refused rename, EACCES, and the real rename is not tried.
  const int renameErr = injected ? EACCES : RenameAt(test::Step::Replace, at_, Rel(temp_), target_);
  if (renameErr == 0) {
    side_.error = 0;
    return true;
  }
  side_.error = renameErr;
  SideUndoAclMac(side_.handle);
  struct stat st;
  // While something still has the target's name, the failed rename did no harm and the temporary
  // can go. If the name can't be found, the temporary may be the only copy, so TargetLost takes
  // over.
  if (injected || ::fstatat(at_, target_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    RemoveTemp();
    LogFail("rename", renameErr);
    return false;
  }
  return TargetLost(renameErr);
}

// Tries three ways to keep the content: move it to the recovered name, rename it again, write the
// target directly. Returns true if the target ends up holding it. Must be entered straight after
// the failed fstatat in Run, whose errno it reads first.
bool Writer::TargetLost(int renameErr) {
  const int statErr = errno;
  const char* desc = exists_ ? "lost the target" : "left no sidecar";
  const char* tag = exists_ ? "TARGET LOST" : "NOT WRITTEN";
  if (!tempKnown_) tempKnown_ = ::fstatat(at_, Rel(temp_).c_str(), &tempSt_, AT_SYMLINK_NOFOLLOW) == 0;

  // Move the content aside first, so that a failed retry leaves it under a name the next
  // write looks for.
  const std::string recName = RecoveredName(fileName_);
  const bool haveRecName = !RecoveredPath(path_).empty();
  int moveErr = ENAMETOOLONG;  // no recovered name that short
  if (haveRecName) moveErr = RenameAt(test::Step::Aside, at_, Rel(temp_), Rel(recName));
  const bool moved = moveErr == 0;
  // Whichever name the content has now; the retry renames from there.
  const std::string holder = moved ? recName : temp_;

  SideRetryMac(side_.handle, renameErr);
  const int retryErr = RenameAt(test::Step::Retry, at_, Rel(holder), target_);
  if (retryErr == 0) {
    perf::Log(kTag, "sidecar write: rename errno=%d %s (stat errno=%d) - retry ok", renameErr, desc, statErr);
    SideRedoAclMac(side_.handle);
    side_.error = 0;
    return true;
  }

  const char* failStep = nullptr;
  int failErr = 0;
  int dfd = -1;
  // O_EXCL makes this fail if the target has reappeared, so a file from another writer is not
  // overwritten. A hook's error goes into errno so that it is handled like a failed open.
  if (int e = Seam(test::Step::Direct, at_, target_)) errno = e;
  else dfd = ::openat(at_, target_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, createMode_);
  if (dfd < 0) {
    const int createErr = errno;
    struct stat now;
    // The target exists again, or its absence can't be confirmed. A copy already moved aside stays
    // for RecoverBeforeEdit to judge, while a plain temporary is dropped.
    if (createErr == EEXIST && (::fstatat(at_, target_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)) {
      if (moved) {
        perf::Log(kTag,
                  "sidecar write: rename errno=%d, the target is there again (stat errno=%d, retry errno=%d) - this "
                  "content stays in %s until the next write",
                  renameErr, statErr, retryErr, holder.c_str());
      } else {
        perf::Log(kTag,
                  "sidecar write: rename errno=%d, the target is there again (stat errno=%d, retry errno=%d) - temp "
                  "dropped",
                  renameErr, statErr, retryErr);
        RemoveTemp();
      }
      LogFail("rename", renameErr);
      return false;
    }
    failStep = "create";
    failErr = createErr;
  } else {
    struct stat dst;
    bool dKnown = ::fstat(dfd, &dst) == 0;
    const bool ok = WriteAndFlush(dfd, content_, failStep, failErr);
    // Here the attributes follow the content; a replacement stays readable by its owner alone
    // until it is complete.
    if (ok && exists_) KeepAttributes(dfd, dKnown ? &dst : nullptr, targetSt_, targetFlags_, perm_);
    int fstatErr = 0;
    if (!dKnown) {
      // A second attempt, since without device and inode a half-written file could not be
      // recognised later and would have to be left.
      dKnown = ::fstat(dfd, &dst) == 0;
      if (!dKnown) fstatErr = errno;
    }
    if (::close(dfd) != 0 && ok) {
      failStep = "close";
      failErr = errno;
    }
    if (!failStep) {
      perf::Log(kTag, "sidecar write: rename errno=%d %s (stat errno=%d), retry errno=%d - wrote it directly",
                renameErr, desc, statErr, retryErr);
      side_.direct = true;
      // The target now holds the content, so the copy is redundant. It is removed only if it is
      // still the temporary that was moved; if that can't be told, it stays for the next write.
      if (moved && tempKnown_) {
        struct stat r;
        if (::fstatat(at_, Rel(recName).c_str(), &r, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(r, tempSt_) &&
            ::unlinkat(at_, Rel(recName).c_str(), 0) != 0)
          perf::Log(kTag, "sidecar write: recovered copy unlink FAIL errno=%d", errno);
      } else if (!moved) {
        RemoveTemp();
      }
      return true;
    }
    // Take back the half-written file, but only when it is still the one this call made.
    if (dKnown) {
      struct stat now;
      if (::fstatat(at_, target_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0) {
        if (SameFile(now, dst) && ::unlinkat(at_, target_.c_str(), 0) != 0)
          perf::Log(kTag, "sidecar write: half-written target left (%s errno=%d)", "unlink", errno);
      } else if (errno != ENOENT) {
        perf::Log(kTag, "sidecar write: half-written target left (%s errno=%d)", "stat", errno);
      }
    } else {
      perf::Log(kTag, "sidecar write: half-written target left (%s errno=%d)", "fstat", fstatErr);
    }
  }

  if (moved) {
    perf::Log(kTag,
              "sidecar write: %s - rename errno=%d (stat errno=%d), retry errno=%d, direct write FAIL at %s errno=%d; "
              "new content kept in %s for the next write",
              tag, renameErr, statErr, retryErr, failStep, failErr, holder.c_str());
  } else {
    // Nothing on disk links this random name to the sidecar. The note keeps the sweep away from it
    // and lets RecoverBeforeEdit move it to the recovered name, but only within this process.
    if (FolderStatus() && haveRecName) NoteOnlyCopy(folderSt_, recName, holder);
    perf::Log(kTag,
              "sidecar write: %s - rename errno=%d (stat errno=%d), retry errno=%d, direct write FAIL at %s errno=%d; "
              "new content kept only in %s (move errno=%d)",
              tag, renameErr, statErr, retryErr, failStep, failErr, holder.c_str(), moveErr);
  }
  LogFail("rename", renameErr);
  return false;
}

// h is the starting value, so two starts give two different hashes of one name. The unsigned
// product wraps modulo 2^32.
uint32_t Fnv1a(const std::string& s, uint32_t h) {
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// Equal strings do not count. An empty head counts for any non-empty whole.
bool IsStrictPrefix(const std::string& head, const std::string& whole) {
  return head.size() < whole.size() && whole.compare(0, head.size(), head) == 0;
}

}  // namespace

bool WriteAllAtomic(const std::wstring& sidecarPath, const std::string& content, const Recovered* recovered) {
  Writer w(sidecarPath, content, recovered);
  return w.Run();
}

// Must always give the same result for the same name, because a later write, perhaps in another
// process, finds the copy only by computing it again. A name of 241 bytes reaches 255 and keeps
// its readable form; one of 242 is hashed.
std::string RecoveredName(const std::string& fileName) {
  if (fileName.size() + 14 < 256) return "." + fileName + kRecoveredSuffix;
  char hex[20];
  std::snprintf(hex, sizeof hex, "%08x%08x", Fnv1a(fileName, 2166136261u), Fnv1a(fileName, 3670897744u));
  return std::string(".pl-") + hex + kRecoveredSuffix;
}

// An empty result means the path would be too long. TargetLost then does not move content aside,
// and RecoverBeforeEdit has nothing to look for.
std::string RecoveredPath(const std::string& sidecarPath) {
  const size_t slash = sidecarPath.rfind('/');
  std::string out = slash == std::string::npos
                        ? RecoveredName(sidecarPath)
                        : sidecarPath.substr(0, slash + 1) + RecoveredName(sidecarPath.substr(slash + 1));
  return out.size() > kMaxRecoveredPath ? std::string() : out;
}

void NoteOnlyCopy(const struct stat& folder, const std::string& recoveredName, const std::string& keptName) {
  Notes& notes = TheNotes();
  std::lock_guard<std::mutex> lock(notes.mu);
  auto& kept = notes.folders[KeyOf(folder)].kept;
  // Only a new entry raises the count; replacing the name of an existing one does not, which keeps
  // keptCount equal to the number of entries.
  if (kept.find(recoveredName) == kept.end()) notes.keptCount.fetch_add(1);
  kept[recoveredName] = keptName;
}

// False means the write must be refused, because content from an earlier write may exist but can't
// be reached. True lets it go on, with base and status possibly changed: to the copy's text, or to
// absent when the photo is newer.
bool RecoverBeforeEdit(const std::wstring& imagePath, const std::string& sidecarPath, std::string& base, int& status,
                       Recovery& out) {
  const std::string recPath = RecoveredPath(sidecarPath);
  if (recPath.empty()) return true;
  Notes& notes = TheNotes();
  if (notes.keptCount.load() != 0) {
    const size_t slash = recPath.rfind('/');
    const std::string prefix = slash == std::string::npos ? "" : recPath.substr(0, slash + 1);
    const std::string recName = slash == std::string::npos ? recPath : recPath.substr(slash + 1);
    struct stat folder;
    // Without the folder's identity it can't be told whether the pending copy belongs to this
    // sidecar, and going on might edit outdated text.
    if (::stat(prefix.empty() ? "." : prefix.c_str(), &folder) != 0) {
      perf::Log(kTag, "sidecar: folder stat FAIL errno=%d while a kept copy is pending - refused", errno);
      return false;
    }
    std::string kept;
    {
      std::lock_guard<std::mutex> lock(notes.mu);
      auto it = notes.folders.find(KeyOf(folder));
      if (it != notes.folders.end()) {
        auto k = it->second.kept.find(recName);
        if (k != it->second.kept.end()) kept = k->second;
      }
    }
    if (!kept.empty()) {
      // Gives the kept temporary the recovered name, so that the open below finds it like any
      // other recovered copy.
      if (::rename((prefix + kept).c_str(), recPath.c_str()) != 0) {
        if (errno != ENOENT) {
          perf::Log(kTag, "sidecar: kept copy %s still not moved errno=%d - refused", kept.c_str(), errno);
          return false;
        }
        perf::Log(kTag, "sidecar: kept copy %s is gone - forgotten", kept.c_str());
      } else {
        perf::Log(kTag, "sidecar: kept copy %s moved to %s", kept.c_str(), recName.c_str());
      }
      std::lock_guard<std::mutex> lock(notes.mu);
      auto& map = notes.folders[KeyOf(folder)].kept;
      auto k = map.find(recName);
      // The lock was released during the rename, so the entry is dropped only if it still names
      // the same temporary.
      if (k != map.end() && k->second == kept) {
        map.erase(k);
        notes.keptCount.fetch_sub(1);
      }
    }
  }

  FdCloser fd{::open(recPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (fd.fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return true;
    // With O_NOFOLLOW a symbolic link fails with ELOOP. This writer creates only regular files
    // under that name, so a link is no recovered copy.
    if (errno == ELOOP) {
      perf::Log(kTag, "sidecar: recovered-copy name is a link - ignored");
      return true;
    }
    perf::Log(kTag, "sidecar: recovered copy open FAIL errno=%d", errno);
    return false;
  }
  Recovered rec;
  rec.path = recPath;
  if (::fstat(fd.fd, &rec.st) != 0) {
    perf::Log(kTag, "sidecar: recovered copy fstat FAIL errno=%d", errno);
    return false;
  }
  if (!S_ISREG(rec.st.st_mode)) {
    perf::Log(kTag, "sidecar: recovered-copy name is not a file - ignored");
    return true;
  }
  if (static_cast<uint64_t>(rec.st.st_size) > kMaxSidecarBytes) {
    perf::Log(kTag, "sidecar: recovered copy too large (%lld)", static_cast<long long>(rec.st.st_size));
    return false;
  }
  std::string copy;
  if (!ReadExact(fd.fd, copy, static_cast<size_t>(rec.st.st_size))) {
    perf::Log(kTag, "sidecar: recovered copy read FAIL errno=%d", errno);
    return false;
  }
  if (plat::GetFileFlags(fd.fd, rec.flags) != 0) rec.flags = 0;
  ::close(fd.fd);
  fd.fd = -1;

  // From here on WriteLocked removes the copy after a successful write, whether its text was
  // merged or judged outdated. The early returns above leave it in place.
  out.noted = true;
  out.path = recPath;
  out.dev = static_cast<uint64_t>(rec.st.st_dev);
  out.ino = static_cast<uint64_t>(rec.st.st_ino);

  const bool missing = status != kReadInFull || base.empty();
  // The target stands if it is not a mere beginning of the copy and looks whole. A text with
  // <rdf:Description but no </rdf:RDF> was cut off, as by an interrupted direct write, and the
  // copy wins.
  if (!missing && !IsStrictPrefix(base, copy) &&
      (base.find("<rdf:Description") == std::string::npos || base.find("</rdf:RDF") != std::string::npos)) {
    perf::Log(kTag, "sidecar: the target supersedes the recovered copy - removed after this write");
    return true;
  }
  struct stat photo;
  if (::stat(WideToUtf8(imagePath).c_str(), &photo) == 0) {
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    const auto later = [](const timespec& a, const timespec& b) {
      return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
    };
    // A photo changed after the copy was saved may be a different picture under the old name, so
    // neither text is used and the edit starts from the template. A photo time in the future is no
    // evidence and is disregarded; equal times still merge.
    if (!later(photo.st_mtim, now) && later(photo.st_mtim, rec.st.st_mtim)) {
      perf::Log(kTag, "sidecar: the photo is newer than the recovered copy - not merged, removed after this write");
      base.clear();
      status = kAbsent;
      return true;
    }
  }
  perf::Log(kTag, "sidecar: merging the recovered copy (target %s)", missing ? "missing" : "incomplete");
  base = std::move(copy);
  // Reported as read in full even if the target was missing, so WriteLocked edits this text
  // instead of the template.
  status = kReadInFull;
  rec.merged = true;
  out.merge = true;
  out.rec = std::move(rec);
  return true;
}

namespace test {
void SetHook(Hook hook) {
  std::lock_guard<std::mutex> lock(gSeamMu);
  gHook = std::move(hook);
}
void SetRandomBytes(RandomBytes fn) {
  std::lock_guard<std::mutex> lock(gSeamMu);
  gRandom = std::move(fn);
}
size_t KeptCopyCount() { return static_cast<size_t>(TheNotes().keptCount.load()); }
// Lets the next write sweep again at once. Leftover and kept names are untouched, since they
// describe files on disk.
void ForgetSweeps() {
  Notes& notes = TheNotes();
  std::lock_guard<std::mutex> lock(notes.mu);
  for (auto& [key, note] : notes.folders) note.swept = false;
}
}  // namespace test

}  // namespace pellcore::rating::detail
