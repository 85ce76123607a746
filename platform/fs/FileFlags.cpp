/*
 * Translates between the kernel's inode flags and this program's own flag word, using the get and
 * set ioctls on an open descriptor. Errors pass through Err, which folds the various "no such
 * feature" codes into ENOTSUP.
 */
#include "platform/fs/FileFlags.h"

#include <cerrno>
#include <linux/fs.h>
#include <sys/ioctl.h>

namespace plat {
namespace {

int Err() {
  int e = errno;
  // File systems without a flag word answer the ioctl with ENOTTY.
  if (e == ENOTTY || e == EOPNOTSUPP || e == EINVAL) return ENOTSUP;
  return e ? e : EIO;
}

uint32_t FromLinux(int f) {
  uint32_t out = 0;
  if (f & FS_NODUMP_FL) out |= kFileFlagNoDump;
  if (f & FS_COMPR_FL) out |= kFileFlagCompressed;
  if (f & FS_APPEND_FL) out |= kFileFlagAppend;
  return out;
}

}  // namespace

int GetFileFlags(int fd, uint32_t& flags) {
  flags = 0;
  int f = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &f) != 0) return Err();
  flags = FromLinux(f);
  return 0;
}

int SetFileFlags(int fd, uint32_t flags) {
  int f = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &f) != 0) return Err();
  uint32_t now = FromLinux(f);
  // XOR leaves the bits that would change. With now 0x4, asking for 0x5 differs in 0x1 and passes;
  // asking for 0x1 differs in 0x5 and is refused.
  if ((now ^ flags) & ~kFileFlagNoDump) return ENOTSUP;
  if (now == flags) return 0;
  // The set call replaces the whole word, so the new one is built from f, keeping kernel flags
  // that FromLinux drops.
  int want = (flags & kFileFlagNoDump) ? (f | FS_NODUMP_FL) : (f & ~FS_NODUMP_FL);
  return ioctl(fd, FS_IOC_SETFLAGS, &want) == 0 ? 0 : Err();
}

int SetCreationTime(int, const timespec&) { return ENOTSUP; }
int SetCreationTime(const char*, const timespec&) { return ENOTSUP; }

}  // namespace plat
