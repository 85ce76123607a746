/*
 * Names the file system behind a path or descriptor by looking up the magic number from statfs in
 * a fixed table. Both queries ask the probe first and touch the system only when none is set.
 * FileSizeBits builds on the descriptor query, so a probe steers it too.
 */
#include "platform/fs/FileSystemType.h"

#include <sys/statfs.h>

#include <cstdint>
#include <mutex>

namespace plat {
namespace {

struct TypeName {
  uint64_t magic;
  const char* name;
};

// f_type magic numbers (linux/magic.h and the file systems' own headers).
constexpr TypeName kTypes[] = {
    {0xEF53, "ext4"},          // ext2, ext3 and ext4 share one magic
    {0x58465342, "xfs"},
    {0x9123683E, "btrfs"},
    {0x01021994, "tmpfs"},
    {0xF2F52010, "f2fs"},
    {0x2FC12FC1, "zfs"},
    {0x794C7630, "overlay"},
    {0x4D44, "msdos"},          // vfat and msdos
    {0x2011BAB0, "exfat"},
    {0x5346544E, "ntfs"},
    {0x7366746E, "ntfs"},       // ntfs3
    {0x65735546, "fuse"},
    {0x4244, "hfs"},
    {0x482B, "hfs"},            // HFS+
    {0x4858, "hfs"},            // HFSX
    {0x42535041, "apfs"},
    {0x517B, "smbfs"},
    {0xFF534D42, "smbfs"},      // cifs
    {0xFE534D42, "smbfs"},      // smb2
    {0x6969, "nfs"},
    {0x9660, "cd9660"},
    {0x15013346, "udf"},
    {0x9FA0, "proc"},
    {0x62656572, "sysfs"},
    {0x73717368, "squashfs"},
    {0x3153464A, "jfs"},
    {0x52654973, "reiserfs"},
    {0xCA451A4E, "bcachefs"},
    {0x858458F6, "ramfs"},
    {0x01161970, "gfs2"},
    {0x00C36400, "ceph"},
    {0x47504653, "gpfs"},
    {0x24051905, "ubifs"},
    {0x28CD3D45, "cramfs"},
    {0x64626720, "debugfs"},
    {0x27E0EB, "cgroup"},
    {0x63677270, "cgroup2"},
};

std::mutex g_probeLock;
FileSystemTypeProbe g_probe;

// The return value tells whether a probe is set, and out carries its answer. They are separate
// because a probe may itself answer nullopt to imitate a failed status call, which must not fall
// back to the real one.
bool ProbeSet(const std::string& key, std::optional<std::string>& out) {
  std::lock_guard<std::mutex> lock(g_probeLock);
  if (!g_probe) return false;
  out = g_probe(key);
  return true;
}

std::string NameOf(uint64_t magic) {
  for (const TypeName& t : kTypes)
    if (t.magic == magic) return t.name;
  return "unknown";
}

}  // namespace

std::optional<std::string> FileSystemTypeOfPath(const std::string& path) {
  std::optional<std::string> forced;
  if (ProbeSet(path, forced)) return forced;
  struct statfs s;
  if (statfs(path.c_str(), &s) != 0) return std::nullopt;
  // Going through 32 bits drops any sign extension: were f_type a signed 32-bit field, 0xFF534D42
  // would otherwise widen to 0xFFFFFFFFFF534D42 and miss its table entry.
  return NameOf(static_cast<uint64_t>(static_cast<uint32_t>(s.f_type)));
}

std::optional<std::string> FileSystemTypeOfFd(int fd) {
  std::optional<std::string> forced;
  if (ProbeSet(std::string(), forced)) return forced;
  struct statfs s;
  if (fstatfs(fd, &s) != 0) return std::nullopt;
  return NameOf(static_cast<uint64_t>(static_cast<uint32_t>(s.f_type)));
}

int FileSizeBits(int fd) {
  std::optional<std::string> type = FileSystemTypeOfFd(fd);
  if (!type) return 0;
  // A type the table does not know is "unknown" and so gets 64.
  return *type == "msdos" ? 32 : 64;
}

void SetFileSystemTypeProbeForTest(FileSystemTypeProbe probe) {
  std::lock_guard<std::mutex> lock(g_probeLock);
  g_probe = std::move(probe);
}

}  // namespace plat
