// Opening a file for reading only when it is a regular file.
#pragma once
#include <sys/stat.h>

#include <string>

namespace plat {

// The status of an open file, for a caller that corrects what fstat reports; 0 or -1 as fstat.
using FileStatFn = int (*)(int fd, const std::string& path, struct stat& st);

// Opens path read-only and close-on-exec (plus extraFlags, such as O_NOFOLLOW) and keeps the
// descriptor only when it names a regular file, whose status goes to st. The open does not
// block, so a FIFO without a writer or a device is refused instead of hanging the reader; the
// flag is cleared before the descriptor is returned. -1 with errno: the open's or the status
// call's error (EIO when it left none), EISDIR for a folder, EINVAL for any other file that is
// not regular.
int OpenRegularFile(const std::string& path, struct stat& st, int extraFlags = 0, FileStatFn statFn = nullptr);

}  // namespace plat
