// File status that distrusts suspicious sizes, change-detection stamps, the registry of
// unfinished temporary files and small file chores.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>

namespace tq {

// What is remembered of a file to notice later that it was changed or replaced.
// All fields are zero when `valid` is false. The device is kept at full width.
struct FileStamp {
  bool valid = false;
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp file_stamp(const std::string& path);   // follows symbolic links
FileStamp entry_stamp(const std::string& path);  // the entry itself

// Readable size of an open file whose status gave `reported` (probes past it with
// single-byte positioned reads when it is a whole number of 4096-byte blocks).
uint64_t read_side_size(int fd, uint64_t reported);
// fstat, with the size probe for regular files; 0 or -1 (errno from the status call).
int read_side_fstat(int fd, const std::string& path, struct stat& out);
// stat or lstat, with the size probe when asked; 0 or -1.
int read_side_stat(const std::string& path, struct stat& out, bool follow, bool probe_size);

// Test seam for the size probe: while set, it answers the single-byte positioned reads
// (bytes read: 1 or 0) instead of pread. Empty restores pread.
using ByteProbe = std::function<long(int fd, uint64_t offset)>;
void set_byte_probe_for_test(ByteProbe probe);

// Temporary files this process created and has not placed or removed yet.
void unfinished_add(const std::string& path);
void unfinished_done(const std::string& path);
// Deletes every registered file; answers how many were deleted. Empties the registry.
uint64_t unfinished_remove_all();
// A registered path currently names the file with this device and inode.
bool unfinished_has(uint64_t dev, uint64_t ino);
// Closes an open temporary file (fd >= 0) and deletes and unregisters it (a path not yet
// cleared); afterwards fd is -1 and the path empty.
void abandon_temporary(int& fd, std::string& path);

// Raises the open-file soft limit to min(hard, 10240), once per process.
void raise_fd_limit();
// The final target when the path is a symbolic link, else the path.
std::string resolve_link(const std::string& path);
// Extra metadata and permission bits of the old file onto the new one; errors ignored.
void keep_file_metadata(const std::string& old_path, const std::string& new_path);

}  // namespace tq
