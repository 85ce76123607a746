/*
 * Checks where an output may go, then moves finished temporary files there while keeping entries
 * that others have put under the name. prepare() settles the wanted path and stamps what a
 * replacement may remove, so it has to run before place() on the same object. place() locks the
 * folder and works through put_one() or put_parts(), which compare those stamps again before an
 * old file is given up. Both answer 0, 1 or 2; on 1, place() goes on to another name or, in update
 * mode, reports a changed archive.
 */
#include "tq/core/output_place.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include "tq/core/names.h"
#include "tq/core/platform.h"
#include "tq/core/unicode.h"

namespace tq {

// Starts out null on each thread, which note_error() takes as nowhere to report.
thread_local ErrorSlot* t_failure_slot = nullptr;

// Keeps the slot that was current so that watches can nest. They must end in reverse order on the
// thread that made them, or the wrong slot comes back.
FailureWatch::FailureWatch(ErrorSlot* slot) : previous_(t_failure_slot) { t_failure_slot = slot; }

FailureWatch::~FailureWatch() { t_failure_slot = previous_; }

namespace {

constexpr uint64_t kMaxParts = 100000;
// Names tried for one new output: the wanted one, then up to 19 generated ones.
constexpr int kPlaceTries = 20;
// 100 tries with 50 ms between them bound the wait for a busy folder to about 5 seconds.
constexpr int kLockTries = 100;
constexpr auto kLockWait = std::chrono::milliseconds(50);

// A bare file name has no folder part, and open() and opendir() fail on an empty string, so it
// stands for the current folder.
std::string folder_of(const std::string& path) {
  std::string folder = dir_name(path);
  return folder.empty() ? "." : folder;
}

void note_error(ErrorSlot* slot, int error) {
  if (slot) slot->store(error);
}

// The folder of a placement, locked for as long as the object lives. Placement goes on
// without the lock when it cannot be had.
class PlaceLock {
 public:
  explicit PlaceLock(const std::string& folder) {
    // The lock lives as long as this open folder, so the close in the destructor releases it.
    // O_CLOEXEC keeps a program started meanwhile from holding on to it.
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    for (int i = 0; i < kLockTries; ++i) {
      if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
      // Only a lock held by somebody else is worth waiting for; after another error the object
      // simply stays unlocked.
      if (errno != EWOULDBLOCK) return;
      std::this_thread::sleep_for(kLockWait);
    }
  }
  ~PlaceLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  PlaceLock(const PlaceLock&) = delete;
  PlaceLock& operator=(const PlaceLock&) = delete;

 private:
  int fd_ = -1;
};

// ".<digits>" as part_name writes it for some index: the index, or nothing.
bool part_number(const std::string& name, uint64_t& number) {
  // The result is the number as written, counted from 1, so a caller subtracts 1 for part_name():
  // "a.tq.012" gives 12, which is index 11. Zero is refused at the end.
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  size_t digits = name.size() - dot - 1;
  if (digits < 1 || digits > 5) return false;
  number = 0;
  for (size_t i = dot + 1; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    number = number * 10 + static_cast<uint64_t>(name[i] - '0');
  }
  return number != 0;
}

}  // namespace

bool lexists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool move_new(const std::string& from, const std::string& to) {
  if (platform::rename_exclusive(from.c_str(), to.c_str()) == 0) return true;
  // Any other error, EEXIST included, is final. Callers read errno after a false result, so
  // nothing may overwrite it on the way out.
  if (errno != ENOTSUP && errno != EINVAL) return false;
  // No exclusive rename here. A hard link fails atomically when the name is taken, so a
  // file that appears meanwhile is never replaced; only other entries need the check.
  struct stat st;
  if (lstat(from.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (link(from.c_str(), to.c_str()) == 0) {
      // Both names now lead to the same file, so dropping the old one completes the move.
      unlink(from.c_str());
      return true;
    }
    if (errno == EEXIST) return false;
  }
  // Reached by entries that are not regular files and by files that could not be linked. rename()
  // would replace an existing file, hence the check, which reports the same EEXIST as the paths
  // above.
  if (lexists(to)) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

std::string OutputPlace::part_name(const std::string& path, uint64_t index) {
  char digits[32];
  // The index counts from 0 and the name from 1: index 0 gives ".001", index 999 gives ".1000".
  std::snprintf(digits, sizeof digits, ".%03llu", static_cast<unsigned long long>(index + 1));
  return path + digits;
}

std::vector<std::string> existing_outputs(const std::string& path, bool split) {
  std::vector<std::string> out;
  if (lexists(path)) out.push_back(path);
  if (!split) return out;
  // Finds the unbroken run of volumes by name; the folder scan below adds those after the first
  // gap.
  for (uint64_t i = 0; i < kMaxParts; ++i) {
    std::string part = OutputPlace::part_name(path, i);
    if (!lexists(part)) break;
    out.push_back(std::move(part));
  }
  if (DIR* dir = opendir(folder_of(path).c_str())) {
    const std::string key = fold_name_key(base_name(path));
    while (dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      uint64_t number;
      if (!part_number(name, number)) continue;
      const size_t dot = name.rfind('.');
      if (fold_name_key(name.substr(0, dot)) != key) continue;
      // The volume is listed in the spelling of `path`: for "a.tq", an entry "A.TQ.007" has number
      // 7 and becomes "a.tq.007". The suffix test drops "a.tq.07", because part_name() would never
      // write it that way.
      std::string part = OutputPlace::part_name(path, number - 1);
      if (!ends_with(part, name.substr(dot))) continue;
      if (std::find(out.begin(), out.end(), part) == out.end()) out.push_back(std::move(part));
    }
    closedir(dir);
  }
  std::sort(out.begin(), out.end());
  return out;
}

tq_result OutputPlace::prepare(const std::string& target, bool split_output,
                               OutputMode output_mode, int& error) {
  error = 0;
  failure = t_failure_slot;
  // An update has to rewrite the file behind a link, so the link is resolved; a new output gets
  // its name in normalised form.
  requested = path = output_mode == OutputMode::Update ? resolve_link(target) : nfc_name(target);
  existing.clear();
  split = split_output;
  single_volume = false;
  mode = output_mode;

  auto refuse = [&](int e) {
    error = e;
    note_error(failure, e);
    return TQ_CANNOT_WRITE;
  };
  struct stat st;
  // A split output is tested with its first volume, whose name is longer than the plain one and so
  // meets the length limit earlier.
  const std::string first = split ? part_name(requested, 0) : requested;
  const bool exists = lstat(first.c_str(), &st) == 0;
  if (!exists && errno == ENAMETOOLONG) return refuse(ENAMETOOLONG);
  if (mode == OutputMode::Update) return TQ_OK;
  if (exists && S_ISDIR(st.st_mode)) return refuse(EISDIR);
  // The plain name matters for split outputs too: put_parts() clears it, and a single volume is
  // placed under it.
  if (split && lstat(requested.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return refuse(EISDIR);

  std::vector<std::string> found = existing_outputs(requested, split);
  if (mode == OutputMode::New) return found.empty() ? TQ_OK : TQ_OUTPUT_EXISTS;
  // These stamps are the only permission to replace something later; a file that turns up after
  // this point has none.
  for (const std::string& p : found) existing[p] = entry_stamp(p);
  return TQ_OK;
}

std::vector<std::string> OutputPlace::replaced() const {
  // Otherwise the list comes from `existing`, which prepare() leaves empty for a new output.
  if (mode == OutputMode::Update) return {requested};
  std::vector<std::string> out;
  for (const auto& [p, stamp] : existing) out.push_back(p);
  return out;
}

int OutputPlace::put_one(const std::string& temporary, const std::string& target,
                         const FileStamp* stamp, int& error) {
  struct stat st;
  // Without a stamp, or when the old file has vanished, nothing may be replaced and move_new()
  // below does the work.
  if (stamp && lstat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 1;
    if (entry_stamp(target) != *stamp) return 1;  // changed since preparation
    const FileStamp ours = entry_stamp(temporary);
    // After the swap the old file sits under the temporary name. It can be checked there once
    // more, and is deleted only if it is still the one that was stamped.
    if (platform::rename_swap(temporary.c_str(), target.c_str()) == 0) {
      const FileStamp displaced = entry_stamp(temporary);
      if (displaced == *stamp) {
        ::unlink(temporary.c_str());
        return 0;
      }
      // The displaced entry gives no valid stamp, but the target carries the stamp of our own
      // file, so the output counts as placed.
      if (!displaced.valid && entry_stamp(target) == ours) return 0;
      // Somebody interfered in between: give the name back.
      platform::rename_swap(temporary.c_str(), target.c_str());
      return 1;
    }
    // One of the two names disappeared, which counts as a change and not as a failed write.
    if (errno == ENOENT) return 1;
    if (errno != ENOTSUP && errno != EINVAL) {
      error = errno;
      return 2;
    }
    // Swapping is not supported here, so the stamp is compared again right before a rename that
    // replaces the old file.
    if (entry_stamp(target) != *stamp) return 1;
    if (::rename(temporary.c_str(), target.c_str()) == 0) return 0;
    error = errno;
    return 2;
  }
  if (move_new(temporary, target)) return 0;
  error = errno;
  return error == EEXIST ? 1 : 2;
}

// Old files are renamed to backups, the new ones moved in, and the backups deleted only when every
// volume is in place. Until then each failure can be rolled back.
int OutputPlace::put_parts(const std::vector<std::string*>& temporaries,
                           const std::string& target, bool first_try, int& error) {
  std::vector<std::pair<std::string, std::string>> aside;  // name, backup
  std::vector<std::pair<std::string*, std::string>> placed;
  auto undo = [&]() {
    // New files leave before the backups return, since move_new() refuses a name that is still
    // occupied.
    for (auto it = placed.rbegin(); it != placed.rend(); ++it) move_new(it->second, *it->first);
    for (auto it = aside.rbegin(); it != aside.rend(); ++it) move_new(it->second, it->first);
  };
  auto clear = [&](const std::string& name) {
    if (!lexists(name)) return 0;
    if (!first_try) return 1;
    auto known = existing.find(name);
    if (known == existing.end()) return 1;  // not there when preparing
    std::string backup = temp_name(name, ".tqold-");
    if (!move_new(name, backup)) {
      error = errno;
      return 2;
    }
    // Recorded before the stamp is compared, so that undo() also restores a file that proves to
    // have changed.
    aside.emplace_back(name, backup);
    return entry_stamp(backup) == known->second ? 0 : 1;
  };

  for (uint64_t i = 0; i < kMaxParts; ++i) {
    const std::string part = part_name(target, i);
    if (!lexists(part)) {
      // Gaps are skipped within the new volume count; past it the first free name ends the search.
      // With 2 new volumes and old ones .001 to .004, all four are cleared and the loop stops at
      // .005.
      if (i < temporaries.size()) continue;
      break;
    }
    if (int r = clear(part)) {
      undo();
      return r;
    }
  }
  if (int r = clear(target)) {
    undo();
    return r;
  }
  for (size_t j = 0; j < temporaries.size(); ++j) {
    std::string final_name = temporaries.size() == 1 ? target : part_name(target, j);
    if (!move_new(*temporaries[j], final_name)) {
      error = errno;
      const int r = error == EEXIST ? 1 : 2;
      undo();
      return r;
    }
    placed.emplace_back(temporaries[j], std::move(final_name));
  }
  for (const auto& [name, backup] : aside) ::unlink(backup.c_str());
  return 0;
}

tq_result OutputPlace::place(const std::vector<std::string*>& temporaries, int& error) {
  if (temporaries.empty()) return TQ_INTERNAL_ERROR;
  // Other programs need not honour this lock, so the stamp checks are still required while it is
  // held.
  PlaceLock folder_lock(folder_of(requested));

  tq_result result = TQ_CANNOT_WRITE;
  if (mode == OutputMode::Update) {
    // A stamp supplied by the caller also reveals changes made before this call; one taken here
    // covers only the time from now on.
    const FileStamp stamp = known_stamp.valid ? known_stamp : entry_stamp(requested);
    if (!stamp.valid) return TQ_ARCHIVE_CHANGED;
    const int r = put_one(*temporaries.front(), requested, &stamp, error);
    if (r == 1) return TQ_ARCHIVE_CHANGED;
    if (r == 2) return TQ_CANNOT_WRITE;
    result = TQ_OK;
  } else {
    single_volume = split && temporaries.size() == 1;
    auto taken = [&](const std::string& candidate) {
      // With split outputs a generated name is free only if neither the plain name nor any volume
      // of it exists.
      return !existing_outputs(candidate, split).empty();
    };
    for (int attempt = 1; attempt <= kPlaceTries; ++attempt) {
      // Only the first attempt may replace files. Later ones use a generated name of the form
      // "stem (n).ext" and treat whatever exists there as taken.
      path = attempt == 1 ? requested : unique_name(requested, taken, true);
      int r;
      if (split) {
        r = put_parts(temporaries, path, attempt == 1, error);
      } else {
        const FileStamp* stamp = nullptr;
        if (attempt == 1) {
          auto it = existing.find(path);
          if (it != existing.end()) stamp = &it->second;
        }
        r = put_one(*temporaries.front(), path, stamp, error);
      }
      if (r == 0) {
        result = TQ_OK;
        break;
      }
      if (r == 2) return TQ_CANNOT_WRITE;
    }
    if (result != TQ_OK) return TQ_CANNOT_WRITE;
  }
  // A failed attempt may have left EEXIST here although a later one succeeded.
  error = 0;
  for (std::string* t : temporaries) {
    // Needs the name, so it comes before the string is cleared.
    unfinished_done(*t);
    t->clear();
  }
  return result;
}

}  // namespace tq
