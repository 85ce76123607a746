/*
 * Reads the start of a file into the caller's buffer, checking the type on the open descriptor so
 * the file tested is the one read.
 */
#include "core/decoders/FileHead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pellcore {

bool ReadRegularFileHead(const std::string& utf8Path, uint8_t* buffer, size_t capacity, size_t& got) {
  got = 0;
  int fd;
  do {
    fd = ::open(utf8Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  bool ok = true;
  // A read may return fewer bytes than asked; end of file stops the loop with ok still true.
  while (got < capacity) {
    const ssize_t r = ::read(fd, buffer + got, capacity - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) ok = false;
    if (r <= 0) break;
    got += size_t(r);
  }
  ::close(fd);
  return ok;
}

}  // namespace pellcore
