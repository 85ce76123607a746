/*
 * Decides whether a folder treats names that differ only in case as one, and caches the verdict
 * under the exact path string. A call looks in g_answers first; on a miss Examine goes by the file
 * system's type, and only ext4 and f2fs lead on to the folder's own flag. g_lock guards both the
 * map and the probe, but it is released while Examine runs, so a slow disk does not hold up
 * callers whose answer is already known.
 */
#include "platform/fs/CaseFolding.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <mutex>
#include <unordered_map>

#include "platform/fs/FileSystemType.h"

#ifndef FS_CASEFOLD_FL
#define FS_CASEFOLD_FL 0x40000000
#endif

namespace plat {
namespace {

std::mutex g_lock;
CasefoldFlagProbe g_flagProbe;
std::unordered_map<std::string, bool> g_answers;
// A listing of many folders is not kept whole: past this the map starts afresh.
constexpr size_t kMaxAnswers = 4096;

bool HasCasefoldFlag(const std::string& folder) {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    // The probe runs with g_lock held, so it must not call back into functions that take this
    // lock.
    if (g_flagProbe) return g_flagProbe(folder);
  }
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  const bool got = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  ::close(fd);
  return got && (unsigned(flags) & FS_CASEFOLD_FL) != 0;
}

bool Examine(const std::string& folder) {
#ifdef _PC_CASE_SENSITIVE
  // Where the system answers the question itself, its answer stands.
  const long sensitive = ::pathconf(folder.c_str(), _PC_CASE_SENSITIVE);
  // Any other result, such as -1 for an error, falls through to the type check.
  if (sensitive == 0 || sensitive == 1) return sensitive == 0;
#endif
  const std::optional<std::string> type = FileSystemTypeOfPath(folder);
  if (!type) return false;
  if (*type == "msdos" || *type == "exfat" || *type == "ntfs") return true;
  if (*type == "ext4" || *type == "f2fs") return HasCasefoldFlag(folder);
  return false;
}

}  // namespace

bool FolderFoldsCase(const std::string& folder) {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    const auto it = g_answers.find(folder);
    if (it != g_answers.end()) return it->second;
  }
  const bool folds = Examine(folder);
  try {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_answers.size() >= kMaxAnswers) g_answers.clear();
    // Two threads may examine one folder at the same time; emplace keeps the answer stored first.
    g_answers.emplace(folder, folds);
  } catch (...) {  // not remembered: asked again next time
  }
  return folds;
}

void SetCasefoldFlagProbeForTest(CasefoldFlagProbe probe) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_flagProbe = std::move(probe);
  g_answers.clear();
}

void ForgetCaseFoldingAnswers() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_answers.clear();
}

}  // namespace plat
