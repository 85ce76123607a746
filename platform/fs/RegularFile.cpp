/*
 * Opens a file without blocking, checks the kind of the opened descriptor rather than of the name,
 * and hands it back in blocking mode.
 */
#include "platform/fs/RegularFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace plat {

int OpenRegularFile(const std::string& path, struct stat& st, int extraFlags, FileStatFn statFn) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | extraFlags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  // Cleared so that a statFn failing without setting errno yields EIO, not a stale code.
  errno = 0;
  int err = 0;
  if ((statFn ? statFn(fd, path, st) : ::fstat(fd, &st)) != 0)
    err = errno ? errno : EIO;
  else if (S_ISDIR(st.st_mode))
    err = EISDIR;
  else if (!S_ISREG(st.st_mode))
    err = EINVAL;
  if (!err) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) err = errno;
  }
  if (err) {
    ::close(fd);
    // Restored after close, which may overwrite errno.
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace plat
