// Replacing a sidecar so that readers see the old file or the whole new one, keeping what
// the old one carried besides its bytes, and never losing the new content silently: when
// the target vanishes under the rename, the content is parked beside it and brought back by
// the next write of that sidecar.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>

namespace pellcore::rating::detail {

inline constexpr char kTempChars[] = "abcdefghijklmnopqrstuvwxyz234567";
inline constexpr char kRecoveredSuffix[] = ".pl-recovered";

// A recovered copy being merged: its status stands in for the target's.
struct Recovered {
  std::string path;  // UTF-8
  struct stat st {};
  uint32_t flags = 0;  // plat flag word of the copy
  bool merged = false;
};

// True when the sidecar now holds content.
bool WriteAllAtomic(const std::wstring& sidecarPath, const std::string& content,
                    const Recovered* recovered);

// "." + name + ".pl-recovered", or a hashed name for long names.
std::string RecoveredName(const std::string& fileName);
// Folder part kept, RecoveredName of the rest; empty past 1023 bytes.
std::string RecoveredPath(const std::string& sidecarPath);
// Notes that the content meant for recoveredName lives in the temporary keptName.
void NoteOnlyCopy(const struct stat& folder, const std::string& recoveredName,
                  const std::string& keptName);

// What the recovery before an edit found.
struct Recovery {
  bool noted = false;  // a recovered copy to remove once the write succeeded
  std::string path;
  uint64_t dev = 0, ino = 0;
  bool merge = false;  // rec is handed to WriteAllAtomic
  Recovered rec;
};
// Runs between reading the sidecar (status 0 or 2 into base) and editing it: may bring
// back a kept copy, merge a recovered copy into base, or drop it. False = refuse the write.
bool RecoverBeforeEdit(const std::wstring& imagePath, const std::string& sidecarPath,
                       std::string& base, int& status, Recovery& out);

// Test seams.
namespace test {
enum class Step {
  Replace,  // the temporary's rename onto the target
  Aside,    // its move to the recovered name
  Retry,    // the rename of the holder onto the target after the target was lost
  Direct,   // the direct creation of the target
  Unlink,   // removing a temporary
};
// Runs before the step (names as passed to the call, relative to dirFd); a non-zero
// answer is that call's error and the call is not made. Empty restores the plain calls.
using Hook = std::function<int(Step step, int dirFd, const std::string& name)>;
void SetHook(Hook hook);
// Replaces the random bytes of temporary names; empty restores the system's.
using RandomBytes = std::function<void(unsigned char* out, size_t n)>;
void SetRandomBytes(RandomBytes fn);
size_t KeptCopyCount();
// The next write in every folder sweeps again (a new folder may reuse a gone one's inode).
void ForgetSweeps();
}  // namespace test

}  // namespace pellcore::rating::detail
