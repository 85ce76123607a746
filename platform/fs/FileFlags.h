// The flag word a file system keeps beside a file's mode, and its creation time.
// Calls answer 0 or an errno value.
#pragma once
#include <cstdint>
#include <ctime>

namespace plat {

// Bits of our flag word.
inline constexpr uint32_t kFileFlagNoDump = 0x1;       // left out of backups
inline constexpr uint32_t kFileFlagAppend = 0x4;       // only appended to; read, never set here
inline constexpr uint32_t kFileFlagCompressed = 0x20;  // stored compressed by the file system
inline constexpr uint32_t kFileFlagHidden = 0x8000;    // never set here: there is no hidden flag

// The flag word of an open file; ENOTSUP (flags 0) on a file system without flags.
int GetFileFlags(int fd, uint32_t& flags);
// Sets the flag word. Only the no-dump bit can change; asking to change another bit
// answers ENOTSUP and changes nothing.
int SetFileFlags(int fd, uint32_t flags);

// A file's creation time cannot be set here: both answer ENOTSUP.
int SetCreationTime(int fd, const timespec& when);
int SetCreationTime(const char* path, const timespec& when);

}  // namespace plat
