// What kind of file system holds a path or an open file, by name, and how large a
// file it can hold.
#pragma once
#include <functional>
#include <optional>
#include <string>

namespace plat {

// Type name from the file system's magic number: "ext4" (for ext2, ext3 and ext4 alike),
// "xfs", "btrfs", "tmpfs", "f2fs", "zfs", "overlay", "msdos" (FAT), "exfat", "ntfs",
// "hfs", "apfs", "smbfs", "nfs", "fuse", ...; "unknown" for a type not in the table.
// nullopt when the status call fails.
std::optional<std::string> FileSystemTypeOfPath(const std::string& path);
std::optional<std::string> FileSystemTypeOfFd(int fd);

// Bits of file size the file system holding the descriptor supports: 32 for FAT,
// otherwise 64; 0 when the status call fails.
int FileSizeBits(int fd);

// Test seam: while set, the type queries (and FileSizeBits through them) answer from this
// function; the argument is the path, or "" for a descriptor. Empty restores the host.
using FileSystemTypeProbe = std::function<std::optional<std::string>(const std::string& path)>;
void SetFileSystemTypeProbeForTest(FileSystemTypeProbe probe);

}  // namespace plat
