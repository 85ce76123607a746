/*
 * Moves a finished replacement file over a target after giving it the target's side information.
 * ReplaceFileAtomic captures the old file, applies attributes, group, mode, flags, times and ACL
 * through one open descriptor, syncs, and calls RenameOver. That renames directly where the file
 * system replaces atomically; elsewhere it sets the target aside first and Restore puts it back if
 * the move fails. ReplaceLegacyMac is the reduced route, used when side information is off or the
 * replacement cannot be opened. The renames pass through a hook, and tKeptAside remembers, per
 * thread, an old file that could not be put back.
 */
#include "core/AtomicReplace.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/SideInfo.h"
#include "platform/fs/Acl.h"
#include "platform/fs/FileFlags.h"
#include "platform/fs/FileSystemType.h"
#include "platform/fs/Rename.h"
#include "platform/fs/Xattr.h"

namespace pellcore {
namespace {

constexpr const char* kTag = "sideinfo";
constexpr const char* kAsideSuffix = ".plold";
// Attributes this large are the first to go when a full volume refuses the move.
constexpr int64_t kBigAttribute = 3805;
// Only these bits come from the old file; CarryFlags leaves the replacement's other flag bits as
// they are.
constexpr uint32_t kCarriedFlags = plat::kFileFlagNoDump | plat::kFileFlagHidden;

// Set by Restore when it gives up and cleared when ReplaceFileAtomic starts, so within one
// replacement a second move can tell that the old file still sits under its aside name.
thread_local std::string tKeptAside;

std::mutex gHookLock;
ReplaceRenameHook gHook;

// The hook is copied under the lock and called after its release, so a hook may itself install
// another one without deadlocking.
int Hook(ReplaceRename step, const char* from, const char* to) {
  ReplaceRenameHook hook;
  {
    std::lock_guard<std::mutex> lock(gHookLock);
    hook = gHook;
  }
  return hook ? hook(step, from, to) : 0;
}

int PlainRename(ReplaceRename step, const char* from, const char* to) {
  if (int e = Hook(step, from, to)) return e;
  return rename(from, to) == 0 ? 0 : errno;
}

// Returns an error number rather than setting errno. EEXIST means the destination name is taken
// and nothing was moved, which RenameOver uses to pick another name.
int ExclRename(ReplaceRename step, const char* from, const char* to) {
  if (int e = Hook(step, from, to)) return e;
  if (plat::RenameNoReplace(from, to) == 0) return 0;
  int e = errno;
  // Only these errors say that the exclusive rename is unavailable; anything else is a real answer
  // about the two paths.
  if (e != ENOTSUP && e != EOPNOTSUPP && e != EINVAL) return e;
  // The volume cannot rename exclusively: check first, then rename.
  struct stat st;
  if (lstat(to, &st) == 0) return EEXIST;
  // Only ENOENT shows that the name is free. If lstat failed for another reason, the existence of
  // the target is unknown and nothing is renamed.
  if (errno != ENOENT) return errno;
  return rename(from, to) == 0 ? 0 : errno;
}

std::string FolderWithSlash(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Used when the target's own name plus the suffix is too long. Each of 12 random bytes gives its
// low five bits as an index into 32 characters, so the name is 3 + 12 + 6 = 21 characters whatever
// the target is called, and stays in the same folder.
std::string ShortAsideName(const std::string& target) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  unsigned char bytes[12];
  arc4random_buf(bytes, sizeof bytes);
  std::string name = FolderWithSlash(target) + "pl-";
  for (unsigned char b : bytes) name += kAlphabet[b & 31];
  return name + kAsideSuffix;
}

// For target a.txt, attempt 1 gives a.txt.plold and attempt 2 gives a.txt.plold2.
std::string NumberedAsideName(const std::string& target, int attempt) {
  std::string name = target + kAsideSuffix;
  if (attempt >= 2) name += std::to_string(attempt);
  return name;
}

void FullSync(int fd) { fsync(fd); }  // fsync reaches the device here

// A rename is recorded in the folder, so the folder needs its own sync for the new name to survive
// a power loss. Failure is ignored because the move has already happened by then.
void FlushFolderOf(const std::string& target) {
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  FullSync(fd);
  close(fd);
}

// Owner bits kept; group and others both get only what the old group and others shared,
// for a file whose group could not be carried over.
mode_t ReducedMode(mode_t m) {
  // For 0664 the group has 6 and others 4, they share 4, and the result is 0644. For 0640 they
  // share nothing, giving 0600.
  mode_t common = ((m >> 3) & m) & 07;
  return (m & 0700) | (common << 3) | common;
}

// Tries up to three times, waiting 100 ms and then 400 ms. ENOENT and EEXIST end the loop early,
// since waiting does not bring back a missing aside or free a name already taken. The rename is
// exclusive so that a file which has since appeared at the target is not overwritten.
void Restore(const std::string& aside, const char* to, int moveErr) {
  int e = 0, tries = 0;
  for (;;) {
    ++tries;
    e = ExclRename(ReplaceRename::Restore, aside.c_str(), to);
    if (e == 0 || e == ENOENT || e == EEXIST || tries == 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(tries == 1 ? 100 : 400));
  }
  if (e == 0) {
    if (tries > 1) perf::Log(kTag, "replace aside restore ok tries=%d move-err=%d %s", tries, moveErr, to);
    return;
  }
  tKeptAside = aside;
  perf::Log(kTag, "replace aside restore FAIL err=%d move-err=%d tries=%d original kept at %s", e, moveErr, tries,
            aside.c_str());
}

// O_NONBLOCK keeps the open from hanging on a FIFO with no writer, and O_NOCTTY keeps a terminal
// from becoming the controlling one. Callers check for a regular file afterwards.
int OpenNoFollow(const std::string& path, bool followLink) {
  return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
}

// Reads through the descriptor if there is one, otherwise by path. The result stays zero when the
// call fails or the file system reports no birth time.
void CaptureBirthOf(const char* path, int fd, bool followLink, timespec& out) {
  struct statx sx;
  out = {};
  int rc = fd >= 0 ? statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx)
                   : statx(AT_FDCWD, path, followLink ? 0 : AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx);
  if (rc == 0 && (sx.stx_mask & STATX_BTIME))
    out = {static_cast<time_t>(sx.stx_btime.tv_sec), static_cast<long>(sx.stx_btime.tv_nsec)};
}

// The replaced file's flag word carried onto the replacement; 0 or the error.
int CarryFlags(const SideMac& s) {
  uint32_t cur = 0;
  plat::GetFileFlags(s.newFd, cur);
  // Clears the carried bits and takes them from the old file. If the word comes out unchanged, no
  // set call is made, so a volume without such flags is not asked for them needlessly.
  uint32_t want = (cur & ~kCarriedFlags) | (s.oldFlags & kCarriedFlags);
  return want == cur ? 0 : plat::SetFileFlags(s.newFd, want);
}

}  // namespace

// A null or unlisted type counts as not atomic, which sends RenameOver the longer way through an
// aside file.
bool RenameReplacesAtomically(const char* fsType) {
  static const char* const kAtomic[] = {"apfs", "hfs",   "ext2", "ext3", "ext4",   "xfs",
                                        "btrfs", "tmpfs", "f2fs", "zfs",  "overlay"};
  if (!fsType) return false;
  for (const char* t : kAtomic)
    if (std::strcmp(fsType, t) == 0) return true;
  return false;
}

void SetReplaceRenameHookForTest(ReplaceRenameHook hook) {
  std::lock_guard<std::mutex> lock(gHookLock);
  gHook = std::move(hook);
}

std::string LastReplaceKeptAsideMac() { return tKeptAside; }

// The hook sees this rename as an Aside step, whoever the caller is.
int RenameExcl(const char* from, const char* to) { return ExclRename(ReplaceRename::Aside, from, to); }

// Returns 0 or the error of the step that stopped it. After a failed move the old file is either
// back under its name or recorded in tKeptAside.
int RenameOver(const char* from, const char* to, const char* fsType, bool targetExists) {
  if (!targetExists || RenameReplacesAtomically(fsType)) return PlainRename(ReplaceRename::Move, from, to);
  std::string aside;
  bool shortNames = false;
  int r = EEXIST;
  int attempt = 1;
  // A taken name leads to the next attempt. The first ENAMETOOLONG switches to short random names
  // for the remaining attempts; a second one ends the search, as no shorter form is left.
  for (; attempt <= 64; ++attempt) {
    aside = shortNames ? ShortAsideName(to) : NumberedAsideName(to, attempt);
    r = ExclRename(ReplaceRename::Aside, to, aside.c_str());
    if (r == EEXIST) continue;
    if (r == ENAMETOOLONG) {
      if (shortNames) break;
      shortNames = true;
      continue;
    }
    break;
  }
  if (attempt > 64) r = EEXIST;
  if (r == 0) {
    int m = PlainRename(ReplaceRename::Move, from, to);
    if (m == 0) {
      // The new file is already in place, so a leftover aside is logged but does not turn success
      // into failure.
      if (unlink(aside.c_str()) != 0)
        perf::Log(kTag, "replace aside unlink FAIL err=%d %s", errno, aside.c_str());
      return 0;
    }
    Restore(aside, to, m);
    // The caller gets the error of the move, not of the restore, since ReplaceFileAtomic decides
    // on its second try from it.
    return m;
  }
  if (r == ENOENT) {
    // The target vanished meanwhile: nothing to set aside.
    int m = PlainRename(ReplaceRename::Move, from, to);
    if (m) return m;
    // A move can get here because an earlier one on this thread left the old file aside. With the
    // new content in place that copy is no longer needed.
    if (!tKeptAside.empty()) {
      if (unlink(tKeptAside.c_str()) == 0) perf::Log(kTag, "replace aside dropped %s", tKeptAside.c_str());
      else perf::Log(kTag, "replace aside unlink FAIL err=%d %s", errno, tKeptAside.c_str());
      tKeptAside.clear();
    }
    return 0;
  }
  return r;
}

// Syncs, renames, then repairs mode and hidden flag by path. Once the rename has succeeded the
// result is true, even if a repair fails.
bool ReplaceLegacyMac(const char* replacement, const char* target) {
  struct stat rs;
  if (lstat(replacement, &rs) != 0) return false;
  if (S_ISLNK(rs.st_mode)) {
    errno = ELOOP;
    return false;
  }
  if (!S_ISREG(rs.st_mode)) {
    errno = EINVAL;
    return false;
  }
  // The content has to be on disk before the name points to it, or a crash could leave the target
  // name on incomplete data.
  int fd = open(replacement, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    FullSync(fd);
    close(fd);
  }
  struct stat ts;
  bool exists = lstat(target, &ts) == 0;
  bool wasRegular = exists && S_ISREG(ts.st_mode);
  // The flags must be read before the move; afterwards the target name leads to the new file.
  uint32_t oldFlags = 0;
  if (wasRegular) {
    int ofd = OpenNoFollow(target, false);
    if (ofd >= 0) {
      plat::GetFileFlags(ofd, oldFlags);
      close(ofd);
    }
  }
  std::string fsType = plat::FileSystemTypeOfPath(replacement).value_or("");
  // A directory or special file is passed as not existing, so it is never set aside; the plain
  // rename decides, and over a directory it fails.
  int r = RenameOver(replacement, target, fsType.c_str(), exists && (wasRegular || S_ISLNK(ts.st_mode)));
  if (r) {
    errno = r;
    return false;
  }
  FlushFolderOf(target);
  struct stat ns;
  if (wasRegular && lstat(target, &ns) == 0 && S_ISREG(ns.st_mode)) {
    if ((ts.st_mode & 0777) != (ns.st_mode & 0777)) {
      // Some systems refuse a mode change with the no-follow flag. The lstat above has just shown
      // a regular file, so the call is repeated without it.
      if (fchmodat(AT_FDCWD, target, ts.st_mode & 0777, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOTSUP)
        fchmodat(AT_FDCWD, target, ts.st_mode & 0777, 0);
    }
    if (oldFlags & plat::kFileFlagHidden) {
      int nfd = OpenNoFollow(target, false);
      uint32_t nowFlags = 0;
      if (nfd >= 0) {
        if (plat::GetFileFlags(nfd, nowFlags) == 0 && !(nowFlags & plat::kFileFlagHidden))
          plat::SetFileFlags(nfd, nowFlags | plat::kFileFlagHidden);
        close(nfd);
      }
    }
  }
  return true;
}

bool ReplaceFileAtomic(const std::wstring& replacementW, const std::wstring& targetW, uint64_t modTime) {
  const std::string repl = WideToUtf8(replacementW);
  const std::string tgt = WideToUtf8(targetW);
  // Cleared before either route, so that LastReplaceKeptAsideMac speaks of this call only.
  tKeptAside.clear();
  if (!SideOnMac()) return ReplaceLegacyMac(repl.c_str(), tgt.c_str());
  const SideConfig& cfg = GetSideConfig();

  SideMac s;
  s.opName = "replace";
  s.path = tgt;
  s.tBegin = QpcNow();

  // Capture the file being replaced.
  bool targetExists = false, targetIsLink = false;
  int oldFd = -1;
  // Used after a stat has shown a regular file. If the open fails, haveOld stays set and the reads
  // below go by path; if something other than a regular file was opened, haveOld is withdrawn.
  auto captureOpen = [&](bool followLink) {
    oldFd = OpenNoFollow(tgt, followLink);
    if (oldFd < 0) {
      s.captureErr = errno;
      perf::Log(kTag, "capture FAIL err=%d %s", s.captureErr, tgt.c_str());
      return;
    }
    struct stat st;
    if (fstat(oldFd, &st) != 0 || !S_ISREG(st.st_mode)) {
      s.haveOld = false;
      close(oldFd);
      oldFd = -1;
    }
  };
  // A target that lstat cannot tell about is examined by opening it.
  auto examine = [&](bool followLink) {
    // ENOENT here simply means there is no old file. Other open errors set captureFailed, so the
    // ACL and attributes are still tried by path.
    oldFd = OpenNoFollow(tgt, followLink);
    struct stat st;
    if (oldFd >= 0 && fstat(oldFd, &st) == 0 && S_ISREG(st.st_mode)) {
      s.haveOld = true;
      s.oldStat = st;
      targetExists = true;
      return;
    }
    int e = oldFd < 0 ? errno : 0;
    if (oldFd >= 0) close(oldFd);
    oldFd = -1;
    if (e && e != ENOENT) {
      s.captureErr = e;
      s.captureFailed = true;
      perf::Log(kTag, "capture FAIL err=%d %s", e, tgt.c_str());
    }
  };
  struct stat lst;
  if (lstat(tgt.c_str(), &lst) == 0) {
    if (S_ISLNK(lst.st_mode)) {
      // The side information comes from the file the link points to, while the rename replaces the
      // link itself. A dangling link therefore counts as an existing target with nothing to
      // capture.
      targetIsLink = targetExists = true;
      struct stat st;
      if (stat(tgt.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode)) {
          s.haveOld = true;
          s.oldStat = st;
          captureOpen(true);
        }
      } else if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
        examine(true);
      }
    } else if (S_ISREG(lst.st_mode)) {
      targetExists = true;
      s.haveOld = true;
      s.oldStat = lst;
      captureOpen(false);
    }
  } else if (errno != ENOENT && errno != ENOTDIR) {
    examine(false);
  }
  s.oldFd = oldFd;
  s.oldOpen = oldFd >= 0;
  if (oldFd >= 0) {
    plat::GetFileFlags(oldFd, s.oldFlags);
    s.aclErr = plat::ReadAcl(oldFd, s.oldAcl);
  } else if (s.haveOld || s.captureFailed) {
    s.aclErr = plat::ReadAcl(tgt.c_str(), targetIsLink, s.oldAcl);
  }
  if (s.haveOld) CaptureBirthOf(tgt.c_str(), oldFd, targetIsLink, s.oldBirth);
  s.aclCaptured = (s.haveOld || s.captureFailed) && s.aclErr == 0;
  s.tCaptured = QpcNow();

  // Open the replacement: a regular file, never through a link.
  int newFd = OpenNoFollow(repl, false);
  int openErr = newFd < 0 ? errno : 0;
  struct stat nst;
  if (newFd >= 0 && (fstat(newFd, &nst) != 0 || !S_ISREG(nst.st_mode))) {
    close(newFd);
    newFd = -1;
    openErr = EINVAL;
  }
  if (newFd < 0) {
    struct stat rs;
    // Opening a socket, for instance, fails with ENXIO, so the kind of file is looked up to give a
    // proper refusal. A regular file that is merely unreadable keeps its error and goes on to
    // ReplaceLegacyMac, which can rename without opening it.
    if (openErr != ELOOP && openErr != EINVAL && lstat(repl.c_str(), &rs) == 0) {
      if (S_ISLNK(rs.st_mode)) openErr = ELOOP;
      else if (!S_ISREG(rs.st_mode)) openErr = EINVAL;
    }
    perf::Log(kTag, "tmp open FAIL err=%d %s", openErr, repl.c_str());
    if (oldFd >= 0) close(oldFd);
    if (openErr == ELOOP || openErr == EINVAL) {
      perf::Log(kTag, "replace FAIL err=%d probe=0 tries=1 dacl-restore=- %s", openErr, tgt.c_str());
      errno = openErr;
      return false;
    }
    return ReplaceLegacyMac(repl.c_str(), tgt.c_str());
  }
  s.newFd = newFd;
  s.extendedSecurity = plat::AclSupported(newFd);
  if (auto fs = plat::FileSystemTypeOfFd(newFd)) std::snprintf(s.fsType, sizeof s.fsType, "%s", fs->c_str());
  if (s.haveOld || modTime != 0 || s.captureFailed) SideClearInheritedDeny(s);

  // Extended attributes.
  s.tAttrStart = QpcNow();
  if (oldFd >= 0) {
    SideCopyXattrs(s, oldFd, newFd);
  } else if (s.haveOld || s.captureFailed) {
    std::vector<std::string> names;
    if (int e = plat::ListXattrs(tgt.c_str(), targetIsLink, names)) {
      if (cfg.failStreams) perf::Log(kTag, "stream FAIL %s name=* err=inject %s", s.opName, tgt.c_str());
      else perf::Log(kTag, "stream FAIL %s name=* err=%d %s", s.opName, e, tgt.c_str());
    }
    std::vector<uint8_t> value;
    for (const std::string& n : names) {
      if (!plat::XattrTravelsWithContent(n)) continue;
      if (cfg.failStreams) {
        if (!plat::IsSystemXattrName(n)) perf::Log(kTag, "stream FAIL %s name=%s err=inject", s.opName, n.c_str());
        continue;
      }
      int e = plat::GetXattr(tgt.c_str(), targetIsLink, n.c_str(), value);
      SidePutStream(s, newFd, n, e, value);
    }
  }
  s.tAttrDone = QpcNow();

  // Owner group, mode, flags and times.
  bool groupFailed = false;
  if (s.haveOld || modTime != 0) {
    if (cfg.failBasic) {
      std::snprintf(s.basicResult, sizeof s.basicResult, "0");
      perf::Log(kTag, "basic FAIL err=inject %s", tgt.c_str());
    } else {
      bool ok = true;
      if (s.haveOld) {
        struct stat cur {};
        fstat(newFd, &cur);
        // The group comes before the mode because the mode depends on it: if the old group cannot
        // be set, the old group bits would give rights to a different group, so ReducedMode trims
        // them.
        if (cur.st_gid != s.oldStat.st_gid && fchown(newFd, static_cast<uid_t>(-1), s.oldStat.st_gid) != 0) {
          perf::Log(kTag, "basic FAIL err=%d step=group %s", errno, tgt.c_str());
          groupFailed = true;
          ok = false;
        }
        mode_t want = groupFailed ? ReducedMode(s.oldStat.st_mode & 0777) : (s.oldStat.st_mode & 0777);
        // Read again because a change of group can alter the mode bits.
        fstat(newFd, &cur);
        if ((cur.st_mode & 0777) != want && fchmod(newFd, want) != 0) {
          perf::Log(kTag, "basic FAIL err=%d step=mode %s", errno, tgt.c_str());
          ok = false;
        }
        if (int e = CarryFlags(s)) {
          perf::Log(kTag, "basic FAIL err=%d step=flags %s", e, tgt.c_str());
          ok = false;
        }
      }
      if (!SideApplyTimes(s, modTime)) ok = false;
      std::snprintf(s.basicResult, sizeof s.basicResult, "%s", ok ? "1" : "0");
    }
  }

  // Applied after the mode, because a chmod can rewrite the mask of a POSIX ACL.
  SideApplyAcl(s);
  if (oldFd >= 0) close(oldFd);
  s.oldFd = -1;
  // These two stamps bracket the sync, which puts content and metadata on disk before the name
  // changes hands.
  s.tTimesStart = QpcNow();
  FullSync(newFd);
  s.tTimesDone = QpcNow();

  // The move.
  int error;
  bool undone = false;
  // Undoes the ACL at most once per application, since both the retry and the final failure path
  // call it. The retry applies the ACL again and resets the flag.
  auto undo = [&] {
    if (!undone) SideUndoAclMac(&s);
    undone = true;
  };
  if (cfg.failMove) {
    perf::Log(kTag, "move FAIL err=inject %s", tgt.c_str());
    undo();
    error = EACCES;
  } else {
    error = RenameOver(repl.c_str(), tgt.c_str(), s.fsType, targetExists);
  }
  if ((error == ENOSPC || error == EDQUOT) && (s.haveOld || s.captureFailed)) {
    // The copied attributes may be what no longer fits: drop the large ones and try once more.
    undo();
    struct stat cur;
    // Removing a user attribute needs write permission, so a read-only file lends itself the
    // owner's write bit for the loop: 0444 becomes 0644 and is put back below.
    bool lent = fstat(newFd, &cur) == 0 && !(cur.st_mode & S_IWUSR) &&
                fchmod(newFd, (cur.st_mode & 07777) | S_IWUSR) == 0;
    std::vector<std::string> names;
    plat::ListXattrs(newFd, names);
    int dropped = 0;
    for (const std::string& n : names) {
      if (plat::IsSystemXattrName(n)) continue;
      int64_t size = plat::XattrSize(newFd, n.c_str());
      // An attribute of 3804 bytes stays and one of 3805 goes. One whose size cannot be read goes
      // too.
      if (size >= 0 && size < kBigAttribute) continue;
      if (int e = plat::RemoveXattr(newFd, n.c_str())) {
        perf::Log(kTag, "stream DROP FAIL %s name=%s err=%d %s", s.opName, n.c_str(), e, tgt.c_str());
        continue;
      }
      if (s.streams > 0) s.streams--;
      uint64_t sz = size > 0 ? static_cast<uint64_t>(size) : 0;
      s.bytes = s.bytes > sz ? s.bytes - sz : 0;
      ++dropped;
    }
    if (lent && fchmod(newFd, cur.st_mode & 07777) != 0)
      perf::Log(kTag, "stream FAIL %s name=mode-restore err=%d %s", s.opName, errno, tgt.c_str());
    // If nothing was removed, no space was gained, so the first error stands and there is no
    // second move.
    if (dropped > 0) {
      perf::Log(kTag, "stream DROP %s n=%d err=%d %s", s.opName, dropped, error, tgt.c_str());
      s.tries++;
      // If the first move left the old file aside, this tries once more to put it back. If that
      // fails, RenameOver finds no target and drops the aside after a successful move.
      if (!tKeptAside.empty() && ExclRename(ReplaceRename::Restore, tKeptAside.c_str(), tgt.c_str()) == 0) {
        perf::Log(kTag, "replace aside restored %s", tgt.c_str());
        tKeptAside.clear();
      }
      SideApplyAcl(s);
      undone = false;
      error = RenameOver(repl.c_str(), tgt.c_str(), s.fsType, targetExists);
    }
  }
  if (error) {
    undo();
    close(newFd);
    perf::Log(kTag, "replace FAIL err=%d probe=0 tries=%u dacl-restore=%s %s", error, s.tries, s.daclRestore,
              tgt.c_str());
    // Set last, because the close and the logging before it may change errno.
    errno = error;
    return false;
  }

  FlushFolderOf(tgt);
  // Checks flags, group and mode again through the descriptor. Failures are at most logged,
  // because the target already holds the new content and the replacement counts as done.
  if (s.haveOld) {
    // Repair what the move may have changed.
    struct stat cur;
    if (fstat(newFd, &cur) != 0) {
      perf::Log(kTag, "basic FAIL err=%d step=rehide %s", errno, tgt.c_str());
    } else if (int e = CarryFlags(s)) {
      perf::Log(kTag, "basic FAIL err=%d step=rehide %s", e, tgt.c_str());
    } else {
      bool reduced = false;
      if (cur.st_gid != s.oldStat.st_gid && fchown(newFd, static_cast<uid_t>(-1), s.oldStat.st_gid) != 0)
        reduced = true;
      mode_t want = reduced ? ReducedMode(s.oldStat.st_mode & 0777) : (s.oldStat.st_mode & 0777);
      fstat(newFd, &cur);
      if ((cur.st_mode & 0777) != want && fchmod(newFd, want) != 0)
        perf::Log(kTag, "basic FAIL err=%d step=rehide %s", errno, tgt.c_str());
    }
  }
  close(newFd);
  int64_t now = QpcNow();
  // The third figure adds the two stretches around the attribute copy: 2 ms before it and 3 ms
  // after it are logged as 5 ms.
  SideLogDone(s, QpcToMs(s.tCaptured - s.tBegin), QpcToMs(s.tAttrDone - s.tAttrStart),
              QpcToMs((s.tAttrStart - s.tCaptured) + (s.tTimesStart - s.tAttrDone)),
              QpcToMs(s.tTimesDone - s.tTimesStart), QpcToMs(now - s.tTimesDone), QpcToMs(now - s.tBegin));
  return true;
}

}  // namespace pellcore
