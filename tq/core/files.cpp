/*
 * Reads file status, corrects sizes that may be reported too small, and tracks temporary files
 * until they are placed or deleted. Both status calls send regular files of whole-block size
 * through read_side_size, and stamps are built on the same path. The registry of temporary files
 * is one process-wide set under its own lock, separate from the lock of the test probe.
 */
#include "tq/core/files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <unordered_set>
#include <vector>

#include "tq/core/platform.h"

namespace tq {
namespace {

constexpr uint64_t kBlock = 4096;
constexpr uint64_t kMaxOffset = (uint64_t(1) << 63) - 2;  // highest offset probed
constexpr uint64_t kSizeMax = (uint64_t(1) << 63) - 1;

std::mutex g_probe_lock;
ByteProbe g_probe;

// One byte at an offset: true when it could be read.
bool readable_at(int fd, uint64_t offset) {
  {
    std::lock_guard<std::mutex> lock(g_probe_lock);
    // The probe runs with the lock held, so it must not call set_byte_probe_for_test itself.
    if (g_probe) return g_probe(fd, offset) == 1;
  }
  unsigned char byte;
  ssize_t n;
  do {
    n = pread(fd, &byte, 1, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return n == 1;
}

// Size 0 is a multiple of the block too, so files reported as empty are probed as well.
bool probe_worthy(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_size >= 0 &&
         static_cast<uint64_t>(st.st_size) % kBlock == 0;
}

FileStamp stamp_of(const std::string& path, bool follow) {
  struct stat st;
  if (read_side_stat(path, st, follow, true) != 0) return FileStamp{};
  FileStamp s;
  s.valid = true;
  s.dev = static_cast<uint64_t>(st.st_dev);
  s.ino = static_cast<uint64_t>(st.st_ino);
  s.size = static_cast<int64_t>(st.st_size);
  s.mtime_sec = static_cast<int64_t>(st.st_mtim.tv_sec);
  s.mtime_nsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
  return s;
}

// The registry outlives static destruction: workers may still finish during exit.
struct Unfinished {
  std::mutex lock;
  std::unordered_set<std::string> paths;
};

Unfinished& unfinished() {
  static Unfinished* registry = new Unfinished;
  return *registry;
}

}  // namespace

// Doubles the step until a byte cannot be read, then bisects. With 4096 reported and 10000 real
// bytes, 4096 and 8192 are readable and 16384 is not; halving that range ends with lo 9999 and hi
// 10000.
uint64_t read_side_size(int fd, uint64_t reported) {
  if (reported % kBlock != 0 || reported >= kSizeMax) return reported;
  if (!readable_at(fd, reported)) return reported;
  uint64_t lo = reported, hi = 0, step = kBlock;
  for (;;) {
    // Even the highest probed offset was readable, so there is no upper bound to bisect from.
    if (lo > kMaxOffset - 1) return kSizeMax;
    // Compared by subtraction, so that lo + step cannot pass kMaxOffset.
    uint64_t at = step > kMaxOffset - lo ? kMaxOffset : lo + step;
    if (readable_at(fd, at)) {
      lo = at;
      if (step < (uint64_t(1) << 62)) step *= 2;
    } else {
      hi = at;
      break;
    }
  }
  // lo is always readable and hi never is; once they are neighbours, hi is the size.
  while (hi - lo >= 2) {
    uint64_t mid = lo + (hi - lo) / 2;
    if (readable_at(fd, mid)) lo = mid;
    else hi = mid;
  }
  return hi;
}

int read_side_fstat(int fd, const std::string& path, struct stat& out) {
  (void)path;
  if (fstat(fd, &out) != 0) return -1;
  if (probe_worthy(out)) {
    // A probe that fails may set errno, which must not leak out of a call that succeeds.
    int saved = errno;
    out.st_size = static_cast<off_t>(read_side_size(fd, static_cast<uint64_t>(out.st_size)));
    errno = saved;
  }
  return 0;
}

int read_side_stat(const std::string& path, struct stat& out, bool follow, bool probe_size) {
  int rc = follow ? stat(path.c_str(), &out) : lstat(path.c_str(), &out);
  if (rc != 0) return -1;
  if (!probe_size || !probe_worthy(out)) return 0;
  int saved = errno;
  // O_NONBLOCK keeps open from hanging if a FIFO has taken the path since the status call;
  // O_NOFOLLOW matches the lstat case.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  int fd = open(path.c_str(), flags);
  // A file that cannot be opened keeps its reported size, and the call still succeeds.
  if (fd >= 0) {
    struct stat opened;
    // Only when the opened file is the one examined (not swapped in between).
    if (fstat(fd, &opened) == 0 && opened.st_dev == out.st_dev && opened.st_ino == out.st_ino)
      out.st_size = static_cast<off_t>(read_side_size(fd, static_cast<uint64_t>(out.st_size)));
    close(fd);
  }
  errno = saved;
  return 0;
}

void set_byte_probe_for_test(ByteProbe probe) {
  std::lock_guard<std::mutex> lock(g_probe_lock);
  g_probe = std::move(probe);
}

FileStamp file_stamp(const std::string& path) { return stamp_of(path, true); }
FileStamp entry_stamp(const std::string& path) { return stamp_of(path, false); }

void unfinished_add(const std::string& path) {
  Unfinished& u = unfinished();
  std::lock_guard<std::mutex> lock(u.lock);
  u.paths.insert(path);
}

void unfinished_done(const std::string& path) {
  Unfinished& u = unfinished();
  std::lock_guard<std::mutex> lock(u.lock);
  u.paths.erase(path);
}

uint64_t unfinished_remove_all() {
  Unfinished& u = unfinished();
  std::lock_guard<std::mutex> lock(u.lock);
  uint64_t removed = 0;
  for (const std::string& p : u.paths)
    if (unlink(p.c_str()) == 0) ++removed;
  // Paths whose unlink failed are dropped as well, so a second call does not retry them.
  u.paths.clear();
  return removed;
}

bool unfinished_has(uint64_t dev, uint64_t ino) {
  // Works on a copy so that the lstat calls do not hold up threads that register or finish files.
  std::vector<std::string> copy;
  {
    Unfinished& u = unfinished();
    std::lock_guard<std::mutex> lock(u.lock);
    copy.assign(u.paths.begin(), u.paths.end());
  }
  for (const std::string& p : copy) {
    struct stat st;
    if (lstat(p.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == dev &&
        static_cast<uint64_t>(st.st_ino) == ino)
      return true;
  }
  return false;
}

void abandon_temporary(int& fd, std::string& path) {
  if (fd >= 0) ::close(fd);
  fd = -1;
  if (path.empty()) return;
  ::unlink(path.c_str());
  // Unregistered only after the unlink, so a cleanup running in between still knows the file.
  unfinished_done(path);
  path.clear();
}

void raise_fd_limit() { platform::raise_fd_limit(); }

std::string resolve_link(const std::string& path) {
  struct stat st;
  // A path that cannot be examined, or a link whose target does not resolve, comes back unchanged.
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return path;
  std::string out(real);
  free(real);
  return out;
}

void keep_file_metadata(const std::string& old_path, const std::string& new_path) {
  struct stat st;
  if (stat(old_path.c_str(), &st) != 0) return;
  platform::copy_extra_metadata(old_path.c_str(), new_path.c_str(), st);
  (void)chmod(new_path.c_str(), st.st_mode & 07777);
}

}  // namespace tq
