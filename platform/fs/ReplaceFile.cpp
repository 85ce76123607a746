#include "platform/fs/ReplaceFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/fs/Rename.h"

namespace plat {
namespace {

// Puts the written file at path. Renaming over an existing file makes ext4 flush the new
// data first (several milliseconds, more than a small thumbnail's whole decode), so an
// existing regular file is exchanged with it and then removed from the written file's name.
bool MoveOver(const char* written, const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && RenameExchange(written, path.c_str()) == 0) {
    // What now has the written name must be the file that was at path; anything else put
    // there meanwhile goes back.
    if (lstat(written, &st) == 0 && S_ISREG(st.st_mode)) {
      unlink(written);
      return true;
    }
    // Cannot swap back: ours stays at path and what came meanwhile keeps the written name.
    if (RenameExchange(written, path.c_str()) != 0) return true;
  }
  return rename(written, path.c_str()) == 0;
}

}  // namespace

bool WriteFileReplacing(const std::string& path, const std::vector<uint8_t>& bytes, bool flush) {
  std::string name = path + ".XXXXXX";
  const int fd = mkstemp(name.data());
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (ok && done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += size_t(n);
  }
  ok = ok && fchmod(fd, 0644) == 0 && (!flush || fsync(fd) == 0);
  ok = close(fd) == 0 && ok;
  if (ok && MoveOver(name.c_str(), path)) return true;
  const int err = errno;
  unlink(name.c_str());
  errno = err;
  return false;
}

}  // namespace plat
