// Extended attributes of files: listing, reading, writing, removing and copying them.
// Every call answers 0 or an errno value; "not supported" is always ENOTSUP and a
// missing attribute is ENODATA.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// The download mark browsers put on downloaded files, and the page it came from.
inline constexpr char kDownloadMarkXattr[] = "user.xdg.origin.url";
inline constexpr char kDownloadReferrerXattr[] = "user.xdg.referrer.url";

// Attributes outside the user namespace belong to the system (ACLs, security labels).
bool IsSystemXattrName(std::string_view name);

// Whether an attribute is copied when a file's content is carried to a new file: user and
// trusted attributes are; ACLs have their own calls, and the kernel's security labels and
// capabilities stay behind (carrying a capability onto new content would grant it).
bool XattrTravelsWithContent(std::string_view name);

// Names of a file's attributes (empty names skipped). A path is not followed when it
// names a symbolic link unless followLink is set.
int ListXattrs(int fd, std::vector<std::string>& names);
int ListXattrs(const char* path, bool followLink, std::vector<std::string>& names);

// Size of one attribute's value, or -errno.
int64_t XattrSize(int fd, const char* name);
int64_t XattrSize(const char* path, bool followLink, const char* name);

// Reads a whole value (retrying when it grows between the size query and the read).
int GetXattr(int fd, const char* name, std::vector<uint8_t>& value);
int GetXattr(const char* path, bool followLink, const char* name, std::vector<uint8_t>& value);

int SetXattr(int fd, const char* name, const void* data, size_t size);
int SetXattr(const char* path, bool followLink, const char* name, const void* data, size_t size);

int RemoveXattr(int fd, const char* name);
int RemoveXattr(const char* path, bool followLink, const char* name);

// Copies every attribute that travels with content from one open file to another. One
// that cannot be copied (too large for the destination) does not keep the others back;
// the answer is the first failure.
int CopyXattrs(int fromFd, int toFd);

// Test seam: while err is not 0 every call above answers err without touching the file
// (a file system without extended attributes answers ENOTSUP).
void SetXattrFaultForTesting(int err);

}  // namespace plat
