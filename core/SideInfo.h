// Carries what a file holds besides its bytes (extended attributes, ACL, times, flags)
// from a file being replaced to the file that replaces it. Nothing here fails the
// replacement: every problem is logged under "sideinfo" and shown in the record.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "platform/fs/Acl.h"

namespace pellcore {

// "PELLORA_SIDEINFO" and "PELLORA_SIDEINFO_FAIL", read once per process.
struct SideConfig {
  bool on = true;
  bool failStreams = false;  // attribute copies reported as injected failures and skipped
  bool failDacl = false;     // the ACL step likewise
  bool failBasic = false;    // times (and owner, mode, flags) likewise
  bool failEfs = false;      // accepted and reported, no effect
  bool failMove = false;     // the caller's move fails with error 13
};
// Parses the two values; null means the variable is not set.
SideConfig ParseSideConfig(const char* sideInfo, const char* fail);
const SideConfig& GetSideConfig();
// The next GetSideConfig reads the environment again, as a fresh process would; only while
// no replacement runs.
void RereadSideConfigForTesting();

// One replacement's record.
struct SideMac {
  const char* opName = "";
  std::string path;          // UTF-8 path being replaced, for the log
  int newFd = -1;            // the replacement (not owned)
  int oldFd = -1;            // the file being replaced, -1 when none or used (not owned)
  bool haveOld = false;      // a regular file is replaced and its status captured
  bool oldOpen = false;
  bool captureFailed = false;  // something exists at the path but cannot be examined
  struct stat oldStat {};
  uint32_t oldFlags = 0;     // plat flag word of the replaced file
  timespec oldBirth{};       // its creation time, when the file system tells
  int captureErr = 0;
  plat::Acl oldAcl;
  int aclErr = 0;
  bool aclCaptured = false;
  plat::Acl clearedAcl;      // the replacement's own ACL, kept when its deny entries were cleared
  plat::Acl tempAclCopy;     // the replacement's own ACL as first seen
  bool inheritedCleared = false;
  bool extendedSecurity = false;
  char fsType[16] = "-";
  uint32_t streams = 0;      // attributes copied, system attributes not counted
  uint64_t bytes = 0;
  bool motw = false;         // the download mark was among them
  char basicResult[2] = "-";
  char daclResult[40] = "none";
  char daclRestore[24] = "-";
  uint32_t tries = 1;
  int64_t tBegin = 0, tCaptured = 0, tAttrStart = 0, tAttrDone = 0, tTimesStart = 0, tTimesDone = 0;
};

bool SideOnMac();
// A new record, or null when the feature is off, newFd is not an open regular file, oldFd
// (-1 for a new file) is given but not a regular file, or memory is short.
SideMac* SideBeginMac(int oldFd, int newFd, const std::wstring& path, const char* opName);
void SideXattrsMac(SideMac* s);
// Modification time in 100-ns units since 1601-01-01; 0 leaves the replacement's own.
void SideTimesAclMac(SideMac* s, uint64_t modTime);
bool SideMoveInjectedMac(SideMac* s);
void SideUndoAclMac(SideMac* s);
void SideRetryMac(SideMac* s, int error);
void SideRedoAclMac(SideMac* s);
void SideAclFromTempMac(SideMac* s);
// Logs the outcome (error 0 is success) and frees the record.
void SideEndMac(SideMac* s, int error, bool direct);

// Copies attributes between two existing files: all of them, or only the two origin marks.
void CopySideStreams(const std::wstring& from, const std::wstring& to, bool originOnly,
                     const char* opName);
bool SetCreationTime(const char* path, const timespec& when);
bool SetCreationTimeFd(int fd, const timespec& when);
// 0 or an error number (12 when no empty ACL can be made).
int ClearAcl(int fd);

// Steps of one replacement, for callers that drive a record of their own.
// The replacement's ACL read once; deny entries that would block the later steps cleared.
void SideClearInheritedDeny(SideMac& s);
// Copies attributes from one descriptor to another, counting into the record.
void SideCopyXattrs(SideMac& s, int fromFd, int toFd);
// Counts one copied attribute (system names are not counted).
void SideCountStream(SideMac& s, const std::string& name, int64_t size);
// Sets one attribute on toFd from value, read with result getErr, and counts it; a failed
// one is taken off toFd and logged.
void SidePutStream(SideMac& s, int toFd, const std::string& name, int getErr,
                   const std::vector<uint8_t>& value);
// Modification time (when modTime is not 0) and creation time (when haveOld); false when
// a step failed.
bool SideApplyTimes(SideMac& s, uint64_t modTime);
void SideApplyAcl(SideMac& s);
// The line of a finished replacement, durations in milliseconds.
void SideLogDone(const SideMac& s, double cap, double str, double set, double fl, double mv,
                 double ms);

// 100-ns units since 1601-01-01 of a time since 1970; UINT64_MAX beyond the range.
uint64_t FileTimeFromTimespec(const timespec& t);

}  // namespace pellcore
