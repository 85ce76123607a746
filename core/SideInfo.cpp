/*
 * Carries a file's extended attributes, times and access list over to the file that replaces it,
 * and logs the outcome. SideBeginMac captures the old state in a SideMac record, then
 * SideXattrsMac and SideTimesAclMac apply it to the new descriptor. SideUndoAclMac, SideRetryMac
 * and SideRedoAclMac serve repeated attempts, and SideEndMac logs and frees the record. These
 * steps accept a null record and do nothing, so a caller need not test whether SideBeginMac gave
 * one. Failures are mostly logged rather than returned, and CopySideStreams works alone on two
 * paths.
 */
#include "core/SideInfo.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <fcntl.h>
#include <new>
#include <unistd.h>
#include <vector>

#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "platform/fs/FileFlags.h"
#include "platform/fs/FileSystemType.h"
#include "platform/fs/Xattr.h"

namespace pellcore {
namespace {

constexpr const char* kTag = "sideinfo";
constexpr int64_t kEpochDiffSeconds = 11644473600LL;  // 1601-01-01 to 1970-01-01
// One tick is 100 ns, the unit of modTime and of FileTimeFromTimespec.
constexpr int64_t kTicksPerSecond = 10000000LL;

bool Contains(const std::vector<std::string>& names, const std::string& n) {
  return std::find(names.begin(), names.end(), n) != names.end();
}

double Ms(int64_t ticks) { return QpcToMs(ticks); }

// N is the real array size, so longer text is cut and still terminated. The format must take
// exactly one int.
template <size_t N>
void SetText(char (&dst)[N], const char* fmt, int value) {
  std::snprintf(dst, N, fmt, value);
}

// When st is given, it is filled even if the file turns out not to be regular; use it only after a
// true result.
bool IsRegularFd(int fd, struct stat* st = nullptr) {
  struct stat tmp;
  struct stat& s = st ? *st : tmp;
  return fd >= 0 && fstat(fd, &s) == 0 && S_ISREG(s.st_mode);
}

void CaptureBirth(int fd, timespec& out) {
  struct statx sx;
  out = {};
  // The empty path with AT_EMPTY_PATH asks about the descriptor itself. The mask is tested because
  // statx can succeed on a file system that reports no birth time; out then stays zero.
  if (statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME))
    out = {static_cast<time_t>(sx.stx_btime.tv_sec), static_cast<long>(sx.stx_btime.tv_nsec)};
}

// Reopens an ACL the caller owes back to the replacement (its own, set aside earlier).
void RestoreInherited(SideMac& s) {
  // Both are needed: the flag says an access list was taken away, and the copy is what to put
  // back. The flag is cleared only on success, so a later call can try again.
  if (!s.inheritedCleared || !s.tempAclCopy.handle()) return;
  int e = plat::WriteAcl(s.newFd, s.tempAclCopy);
  if (e == 0) s.inheritedCleared = false;
  else perf::Log(kTag, "dacl restore-inherited FAIL err=%d %s", e, s.path.c_str());
}

// Opens a file for its side information only; regular files only (EINVAL otherwise).
int OpenForSide(const std::string& path, bool followLink, int& fd) {
  // O_NONBLOCK keeps the open from waiting on a FIFO, which the regular-file test below then
  // rejects.
  fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
  // With O_NOFOLLOW a final symbolic link fails with ELOOP; it is reported like any other file
  // that is not regular.
  if (fd < 0) return errno == ELOOP ? EINVAL : errno;
  if (!IsRegularFd(fd)) {
    close(fd);
    fd = -1;
    return EINVAL;
  }
  return 0;
}

}  // namespace

SideConfig ParseSideConfig(const char* sideInfo, const char* fail) {
  SideConfig c;
  // Only the exact text "0" turns the feature off; null, an empty string or "1" leaves it on.
  c.on = !(sideInfo && std::strcmp(sideInfo, "0") == 0);
  if (!fail) return c;
  size_t len = std::strlen(fail);
  // A list that is empty or longer than 127 characters is ignored as a whole, not cut.
  if (len < 1 || len > 127) return c;
  std::string word;
  // Applies the collected word and empties it for the next one. Unknown words are dropped
  // silently.
  auto take = [&] {
    if (word == "streams") c.failStreams = true;
    else if (word == "dacl") c.failDacl = true;
    else if (word == "basic") c.failBasic = true;
    else if (word == "efs") c.failEfs = true;
    else if (word == "move") c.failMove = true;
    word.clear();
  };
  for (size_t i = 0; i < len; ++i) {
    char ch = fail[i];
    // Spaces vanish wherever they stand, even inside a word: "Move, da cl" sets failMove and
    // failDacl.
    if (ch == ' ') continue;
    if (ch == ',') {
      take();
      continue;
    }
    word += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
  }
  // The last word has no comma after it, so it is still waiting here.
  take();
  return c;
}

namespace {
std::mutex g_configLock;
SideConfig g_config;
// Says whether g_config is filled. It is set after the copy, so a thread that sees true through
// the acquire load also sees the complete configuration.
std::atomic<bool> g_configRead{false};
}  // namespace

const SideConfig& GetSideConfig() {
  if (g_configRead.load(std::memory_order_acquire)) return g_config;
  std::lock_guard<std::mutex> hold(g_configLock);
  // Checked again under the lock, because another thread may have read the environment while this
  // one waited.
  if (!g_configRead.load(std::memory_order_relaxed)) {
    SideConfig c = ParseSideConfig(std::getenv("PELLORA_SIDEINFO"), std::getenv("PELLORA_SIDEINFO_FAIL"));
    if (c.on && (c.failStreams || c.failDacl || c.failBasic || c.failEfs || c.failMove))
      perf::Log(kTag, "config on=%d fail=%s%s%s%s%s", c.on ? 1 : 0, c.failStreams ? "streams," : "",
                c.failDacl ? "dacl," : "", c.failBasic ? "basic," : "", c.failEfs ? "efs," : "",
                c.failMove ? "move," : "");
    g_config = c;
    g_configRead.store(true, std::memory_order_release);
  }
  return g_config;
}

// Only marks the configuration as unread; the next GetSideConfig reads the environment again, into
// the same object that earlier references point to.
void RereadSideConfigForTesting() {
  std::lock_guard<std::mutex> hold(g_configLock);
  g_configRead.store(false, std::memory_order_release);
}

bool SideOnMac() { return GetSideConfig().on; }

uint64_t FileTimeFromTimespec(const timespec& t) {
  int64_t s = static_cast<int64_t>(t.tv_sec);
  // The lower bound maps to tick 0. The upper bound keeps the multiplication inside int64_t: the
  // last accepted second gives 9223372036840000000 plus at most 9999999. Anything outside returns
  // UINT64_MAX as a marker.
  if (s < -kEpochDiffSeconds || s >= 910692730085LL) return UINT64_MAX;
  int64_t ns = std::clamp<int64_t>(t.tv_nsec, 0, 999999999);
  // Nanoseconds below a full tick are dropped: second 0 with 150 ns gives 116444736000000001.
  return static_cast<uint64_t>((s + kEpochDiffSeconds) * kTicksPerSecond + ns / 100);
}

void SideCountStream(SideMac& s, const std::string& name, int64_t size) {
  if (plat::IsSystemXattrName(name)) return;
  s.streams++;
  // A size of zero or less still counts as a stream but adds no bytes, so a failed size query
  // cannot wrap the unsigned total.
  if (size > 0) s.bytes += static_cast<uint64_t>(size);
  if (name == plat::kDownloadMarkXattr) s.motw = true;
}

// getErr is the result of reading the value. If it is not 0, value is not used and the failure is
// handled like a failed write.
void SidePutStream(SideMac& s, int toFd, const std::string& name, int getErr,
                   const std::vector<uint8_t>& value) {
  int e = getErr;
  if (e == 0) e = plat::SetXattr(toFd, name.c_str(), value.data(), value.size());
  if (e) {
    // Removes whatever the target holds under this name, so a stale value does not pass for the
    // old file's.
    plat::RemoveXattr(toFd, name.c_str());
    perf::Log(kTag, "stream FAIL %s name=%s err=%d", s.opName, name.c_str(), e);
    return;
  }
  SideCountStream(s, name, static_cast<int64_t>(value.size()));
}

// A replacement can carry access entries that deny metadata writes, which would block the
// attribute and time steps. This clears them early and keeps what is needed to restore them.
void SideClearInheritedDeny(SideMac& s) {
  if (s.newFd < 0 || !s.extendedSecurity) return;
  plat::Acl own;
  if (plat::ReadAcl(s.newFd, own) != 0) return;
  // Copied before the move into clearedAcl below, which empties own. An existing copy is kept, and
  // it is taken even when nothing has to be cleared.
  if (!own.empty() && !s.tempAclCopy.handle()) s.tempAclCopy = own.copy();
  if (!plat::AclDeniesMetadataWrites(own)) return;
  int e = plat::ClearAcl(s.newFd);
  if (e == 0) {
    s.clearedAcl = std::move(own);
    s.inheritedCleared = true;
  } else {
    perf::Log(kTag, "dacl preclear FAIL err=%d %s", e, s.path.c_str());
  }
}

void SideCopyXattrs(SideMac& s, int fromFd, int toFd) {
  const SideConfig& cfg = GetSideConfig();
  std::vector<std::string> names;
  int srcErr = plat::ListXattrs(fromFd, names);
  // Injected failure: each name is logged as failed and nothing is copied.
  if (cfg.failStreams) {
    for (const std::string& n : names)
      if (!plat::IsSystemXattrName(n)) perf::Log(kTag, "stream FAIL %s name=%s err=inject", s.opName, n.c_str());
    if (srcErr) perf::Log(kTag, "stream FAIL %s name=* err=inject %s", s.opName, s.path.c_str());
    return;
  }
  int err = plat::CopyXattrs(fromFd, toFd);
  if (err == 0) {
    // Counted from the source's names and sizes, since the copy as a whole succeeded.
    for (const std::string& n : names) SideCountStream(s, n, plat::XattrSize(fromFd, n.c_str()));
    return;
  }
  std::vector<std::string> have;
  plat::ListXattrs(toFd, have);
  if (err == EACCES) {
    // Copy name by name; first drop what the replacement carries that the old file lacks.
    if (srcErr == 0)
      for (const std::string& n : have)
        if (!plat::IsSystemXattrName(n) && !Contains(names, n)) plat::RemoveXattr(toFd, n.c_str());
    std::vector<uint8_t> value;
    for (const std::string& n : names) {
      // Attributes that do not travel with the content are passed over without being counted or
      // logged.
      if (!plat::XattrTravelsWithContent(n)) continue;
      int e = plat::GetXattr(fromFd, n.c_str(), value);
      // A read error is handed on as e, so one bad attribute does not stop the others.
      SidePutStream(s, toFd, n, e, value);
    }
    if (srcErr) perf::Log(kTag, "stream FAIL %s name=* err=%d %s", s.opName, srcErr, s.path.c_str());
    return;
  }
  // For other errors the bulk copy may have stopped partway. Names found on the target count as
  // carried; the rest are logged one by one.
  bool logged = false;
  for (const std::string& n : names) {
    if (!plat::XattrTravelsWithContent(n)) continue;
    if (Contains(have, n)) {
      SideCountStream(s, n, plat::XattrSize(fromFd, n.c_str()));
    } else {
      plat::RemoveXattr(toFd, n.c_str());
      perf::Log(kTag, "stream FAIL %s name=%s err=%d", s.opName, n.c_str(), err);
      logged = true;
    }
  }
  // When no single name could be blamed, one line with name=* records the failure, with the
  // listing error if there was one.
  if (!logged) perf::Log(kTag, "stream FAIL %s name=* err=%d %s", s.opName, srcErr ? srcErr : err, s.path.c_str());
}

// modTime counts ticks since 1601, and 0 leaves the modification time alone. The birth time is
// tried even if the first step fails; the result is false if either failed.
bool SideApplyTimes(SideMac& s, uint64_t modTime) {
  bool ok = true;
  if (modTime != 0) {
    timespec ts;
    // Ticks cannot hold the last two digits of the nanoseconds: an old time ending in 123456789 ns
    // would return as 123456700. Equal ticks therefore select the original timespec.
    if (s.haveOld && FileTimeFromTimespec(s.oldStat.st_mtim) == modTime) {
      ts = s.oldStat.st_mtim;  // the caller asked for the old time: keep its exact nanoseconds
    } else {
      // The subtraction is signed, so times before 1970 give negative seconds. 116444736000000001
      // becomes second 0 and 100 ns.
      ts.tv_sec = static_cast<time_t>(static_cast<int64_t>(modTime / kTicksPerSecond) - kEpochDiffSeconds);
      ts.tv_nsec = static_cast<long>((modTime % kTicksPerSecond) * 100);
    }
    // UTIME_OMIT leaves the access time as it is.
    timespec both[2] = {{0, UTIME_OMIT}, ts};
    if (futimens(s.newFd, both) != 0) {
      perf::Log(kTag, "basic FAIL err=%d step=mtime %s", errno, s.path.c_str());
      ok = false;
    }
  }
  if (s.haveOld) {
    int e = plat::SetCreationTime(s.newFd, s.oldBirth);
    if (e == ENOTSUP || e == ENOSYS) {
      // Linux keeps a birth time but gives no call that sets it: said once, and no failure of
      // a replacement that carried everything else.
      static std::once_flag said;
      std::call_once(said, [&] { perf::Log(kTag, "basic crtime not supported err=%d", e); });
    } else if (e) {
      perf::Log(kTag, "basic FAIL err=%d step=crtime %s", e, s.path.c_str());
      ok = false;
    }
  }
  return ok;
}

// Gives the replacement the captured access list and records the outcome in daclResult. On each
// path that cannot do so, RestoreInherited puts back the list the replacement had of its own.
void SideApplyAcl(SideMac& s) {
  if ((s.haveOld || s.captureFailed) && s.extendedSecurity) {
    // Without a captured list the old permissions are unknown, so nothing is written from oldAcl.
    if (!s.aclCaptured) {
      SetText(s.daclResult, "read-fail:%d", s.aclErr ? s.aclErr : s.captureErr);
      RestoreInherited(s);
      return;
    }
    if (GetSideConfig().failDacl) {
      std::snprintf(s.daclResult, sizeof s.daclResult, "copy-fail:inject");
      perf::Log(kTag, "dacl FAIL err=inject %s", s.path.c_str());
      RestoreInherited(s);
      return;
    }
    plat::Acl cur;
    int e = plat::ReadAcl(s.newFd, cur);
    if (e == 0 && plat::AclEqual(cur, s.oldAcl)) {
      // Equal lists need no write. The result is still "copied" if the replacement's own list was
      // cleared earlier, since that clearing was a change.
      std::snprintf(s.daclResult, sizeof s.daclResult, "%s", s.clearedAcl.handle() ? "copied" : "same");
      // The list now in place is the wanted one, so nothing is owed back and a later
      // RestoreInherited must not overwrite it.
      s.inheritedCleared = false;
      return;
    }
    if (e == 0) {
      // An empty old list is reproduced by clearing, not by writing an empty one.
      e = s.oldAcl.empty() ? plat::ClearAcl(s.newFd) : plat::WriteAcl(s.newFd, s.oldAcl);
      if (e == 0) {
        s.inheritedCleared = false;
        plat::Acl back;
        // Read back because a write can succeed and still be stored differently. A difference is
        // only logged; the list stays in place.
        if (plat::ReadAcl(s.newFd, back) == 0 && plat::AclEqual(back, s.oldAcl)) {
          std::snprintf(s.daclResult, sizeof s.daclResult, "copied");
        } else {
          std::snprintf(s.daclResult, sizeof s.daclResult, "copied-diff");
          perf::Log(kTag, "dacl verify differs %s", s.path.c_str());
        }
        return;
      }
    }
    // Reached when reading or writing the replacement's list failed; e holds that error.
    RestoreInherited(s);
    SetText(s.daclResult, "copy-fail:%d", e);
    perf::Log(kTag, "dacl FAIL %s %s", s.daclResult, s.path.c_str());
    return;
  }
  RestoreInherited(s);
}

// The times are in milliseconds. Without an old file a short line is logged, since there were no
// streams or access list to carry over.
void SideLogDone(const SideMac& s, double cap, double str, double set, double fl, double mv, double ms) {
  if (!s.haveOld && !s.captureFailed) {
    perf::Log(kTag, "replace new basic=%s tries=%u set=%.3f fl=%.3f mv=%.3f ms=%.3f %s", s.basicResult,
              s.tries, set, fl, mv, ms, s.path.c_str());
    return;
  }
  perf::Log(kTag,
            "replace streams=%u bytes=%llu motw=%d dacl=%s basic=%s efs=- attrs=0x%x compress=%s "
            "links=%u fs=%s tries=%u cap=%.3f str=%.3f set=%.3f fl=%.3f mv=%.3f ms=%.3f %s",
            s.streams, static_cast<unsigned long long>(s.bytes), s.motw ? 1 : 0, s.daclResult,
            s.basicResult, s.oldFlags, (s.oldFlags & plat::kFileFlagCompressed) ? "lost" : "-",
            static_cast<unsigned>(s.oldStat.st_nlink), s.fsType, s.tries, cap, str, set, fl, mv, ms,
            s.path.c_str());
}

// oldFd of -1 means there is no old file; any other value must be an open regular file, or the
// result is null. The record borrows both descriptors and does not close them. The caller owns the
// record until SideEndMac.
SideMac* SideBeginMac(int oldFd, int newFd, const std::wstring& path, const char* opName) {
  if (!SideOnMac() || newFd < 0 || !IsRegularFd(newFd)) return nullptr;
  struct stat oldSt;
  if (oldFd != -1 && !IsRegularFd(oldFd, &oldSt)) return nullptr;
  SideMac* s = new (std::nothrow) SideMac;
  if (!s) return nullptr;
  // The conversion allocates and can throw; the record is freed and null returned, so side
  // information is skipped.
  try {
    s->path = WideToUtf8(path);
  } catch (...) {
    delete s;
    return nullptr;
  }
  s->opName = opName ? opName : "";
  s->newFd = newFd;
  s->tBegin = QpcNow();
  if (oldFd != -1) {
    s->oldFd = oldFd;
    s->haveOld = s->oldOpen = true;
    s->oldStat = oldSt;
    plat::GetFileFlags(oldFd, s->oldFlags);
    CaptureBirth(oldFd, s->oldBirth);
    s->aclErr = plat::ReadAcl(oldFd, s->oldAcl);
    s->aclCaptured = s->aclErr == 0;
  }
  // Must be set before SideClearInheritedDeny, which does nothing while it is false.
  s->extendedSecurity = plat::AclSupported(newFd);
  if (auto fs = plat::FileSystemTypeOfFd(newFd))
    std::snprintf(s->fsType, sizeof s->fsType, "%s", fs->c_str());
  if (s->haveOld) SideClearInheritedDeny(*s);
  // All stamps start at the same moment, so a step that is not run shows as 0 ms in the log.
  s->tCaptured = s->tAttrStart = s->tAttrDone = s->tTimesStart = s->tTimesDone = QpcNow();
  return s;
}

void SideXattrsMac(SideMac* s) {
  if (!s) return;
  s->tAttrStart = QpcNow();
  if (s->oldFd >= 0) SideCopyXattrs(*s, s->oldFd, s->newFd);
  // The later steps use only what SideBeginMac captured. Clearing the descriptor also makes a
  // second call copy nothing.
  s->oldFd = -1;
  s->tAttrDone = QpcNow();
}

void SideTimesAclMac(SideMac* s, uint64_t modTime) {
  if (!s) return;
  s->tTimesStart = QpcNow();
  // With no requested time and no old file there is nothing to set, and basicResult keeps its
  // initial text.
  if (modTime != 0 || s->haveOld) {
    if (GetSideConfig().failBasic) {
      std::snprintf(s->basicResult, sizeof s->basicResult, "0");
      perf::Log(kTag, "basic FAIL err=inject %s", s->path.c_str());
    } else {
      std::snprintf(s->basicResult, sizeof s->basicResult, "%s", SideApplyTimes(*s, modTime) ? "1" : "0");
    }
  }
  // Comes after the times because the old access list may itself deny metadata writes and would
  // then block them.
  SideApplyAcl(*s);
  s->tTimesDone = QpcNow();
}

// True only when a failed move is being injected; the caller has to act on it.
bool SideMoveInjectedMac(SideMac* s) {
  if (!s || !GetSideConfig().failMove) return false;
  perf::Log(kTag, "move FAIL err=inject %s", s->path.c_str());
  return true;
}

// Takes the access list off the replacement again and notes the result in daclRestore, where "ok"
// is what SideRedoAclMac looks for.
void SideUndoAclMac(SideMac* s) {
  if (!s || !s->haveOld) return;
  std::snprintf(s->daclRestore, sizeof s->daclRestore, "-");
  if (s->newFd < 0 || !s->extendedSecurity) return;
  plat::Acl cur;
  int e = plat::ReadAcl(s->newFd, cur);
  // Nothing to remove: "-" stays, and SideRedoAclMac will do nothing.
  if (e == 0 && cur.empty()) return;
  e = plat::ClearAcl(s->newFd);
  if (e == 0) {
    // Lets RestoreInherited return the replacement's own list if applying the old one fails later.
    s->inheritedCleared = true;
    std::snprintf(s->daclRestore, sizeof s->daclRestore, "ok");
  } else {
    SetText(s->daclRestore, "fail:%d", e);
  }
}

void SideRetryMac(SideMac* s, int error) {
  if (!s) return;
  // Logged before the increment, so n is the attempt that just failed.
  perf::Log(kTag, "replace retry n=%u err=%d probe=0 %s", s->tries, error, s->path.c_str());
  s->tries++;
}

void SideRedoAclMac(SideMac* s) {
  if (s && std::strcmp(s->daclRestore, "ok") == 0) SideApplyAcl(*s);
}

// Makes the replacement's own access list the one to apply: the list set aside by
// SideClearInheritedDeny if there is one, otherwise what the file carries now.
void SideAclFromTempMac(SideMac* s) {
  if (!s) return;
  if (s->clearedAcl.handle()) {
    s->oldAcl = s->clearedAcl.copy();
  } else {
    plat::Acl cur;
    plat::ReadAcl(s->newFd, cur);
    s->oldAcl = std::move(cur);
  }
}

// Frees the record whatever the outcome, so the pointer must not be used afterwards. A negative
// error without direct logs nothing.
void SideEndMac(SideMac* s, int error, bool direct) {
  if (!s) return;
  int64_t end = QpcNow();
  if (error != 0 && direct) {
    perf::Log(kTag, "replace direct err=%d tries=%u streams=0 dacl=none dacl-restore=%s %s", error, s->tries,
              s->daclRestore, s->path.c_str());
  } else if (error > 0 && !direct) {
    perf::Log(kTag, "replace FAIL err=%d probe=0 tries=%u dacl-restore=%s %s", error, s->tries, s->daclRestore,
              s->path.c_str());
  } else if (error == 0) {
    // Some durations are the gaps between steps: fl runs from the end of the attributes to the
    // start of the times, and mv from the end of the access list to this call.
    SideLogDone(*s, Ms(s->tCaptured - s->tBegin), Ms(s->tAttrDone - s->tAttrStart),
                Ms(s->tTimesDone - s->tTimesStart), Ms(s->tTimesStart - s->tAttrDone), Ms(end - s->tTimesDone),
                Ms(end - s->tBegin));
  }
  delete s;
}

void CopySideStreams(const std::wstring& from, const std::wstring& to, bool originOnly, const char* opName) {
  const SideConfig& cfg = GetSideConfig();
  if (!cfg.on) return;
  // A local record serves only for the counters and the log text; the replacement steps are not
  // involved.
  SideMac s;
  s.opName = opName ? opName : "";
  s.path = WideToUtf8(to);
  int fromFd = -1, toFd = -1;
  // A link is followed for the source but refused for the target, so attributes are not written
  // through a link.
  int e = OpenForSide(WideToUtf8(from), true, fromFd);
  if (e == 0) e = OpenForSide(s.path, false, toFd);
  if (e) {
    perf::Log(kTag, "stream FAIL %s name=* err=%d %s", s.opName, e, s.path.c_str());
  } else if (originOnly) {
    struct stat st;
    bool modeChanged = false;
    mode_t oldMode = 0;
    std::vector<uint8_t> value;
    for (const char* name : {plat::kDownloadMarkXattr, plat::kDownloadReferrerXattr}) {
      if (cfg.failStreams) {
        perf::Log(kTag, "stream FAIL %s name=%s err=inject", s.opName, name);
        continue;
      }
      int r = plat::GetXattr(fromFd, name, value);
      // A source without this mark is normal and is not logged.
      if (r == ENODATA) continue;
      if (r == 0) r = plat::SetXattr(toFd, name, value.data(), value.size());
      // A read-only target refuses new attributes; lend its owner write permission once.
      if (r == EACCES && !modeChanged && fstat(toFd, &st) == 0 && !(st.st_mode & S_IWUSR) &&
          fchmod(toFd, (st.st_mode & 07777) | S_IWUSR) == 0) {
        modeChanged = true;
        // The original mode is remembered once; the second attribute then finds the permission
        // already lent and does not overwrite it.
        oldMode = st.st_mode & 07777;
        r = plat::SetXattr(toFd, name, value.data(), value.size());
      }
      if (r) {
        perf::Log(kTag, "stream FAIL %s name=%s err=%d", s.opName, name, r);
        continue;
      }
      SideCountStream(s, name, static_cast<int64_t>(value.size()));
    }
    // Restored after the loop, so both attributes can use the lent permission.
    if (modeChanged && fchmod(toFd, oldMode) != 0)
      perf::Log(kTag, "stream FAIL %s name=mode-restore err=%d", s.opName, errno);
  } else {
    SideCopyXattrs(s, fromFd, toFd);
  }
  if (fromFd >= 0) close(fromFd);
  if (toFd >= 0) close(toFd);
  // Logged after failures too, with the counts of what did get across.
  perf::Log(kTag, "%s streams=%u bytes=%llu motw=%d %s", s.opName, s.streams,
            static_cast<unsigned long long>(s.bytes), s.motw ? 1 : 0, s.path.c_str());
}

bool SetCreationTime(const char* path, const timespec& when) { return plat::SetCreationTime(path, when) == 0; }
bool SetCreationTimeFd(int fd, const timespec& when) { return plat::SetCreationTime(fd, when) == 0; }
// Returns the error number, 0 for success, unlike the two calls above, which reduce it to true or
// false.
int ClearAcl(int fd) { return plat::ClearAcl(fd); }

}  // namespace pellcore
