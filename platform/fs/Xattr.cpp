/*
 * Reads, writes, lists, removes and copies extended attributes, for descriptors and for paths.
 * Reads and listings share two templates that ask for the size, allocate and then read, starting
 * over when the data outgrew the buffer. Each public call looks at gFault before the kernel, and
 * system errors go through Err. CopyXattrs is built from the public descriptor calls, so a forced
 * fault reaches it through ListXattrs.
 */
#include "platform/fs/Xattr.h"

#include <atomic>
#include <cerrno>
#include <sys/types.h>
#include <sys/xattr.h>

namespace plat {
namespace {

std::atomic<int> gFault{0};

int Err() {
  int e = errno;
  if (e == EOPNOTSUPP) return ENOTSUP;
  return e ? e : EIO;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// The listing calls of a descriptor or a path behind one shape.
template <class SizeFn>
int ListWith(SizeFn list, std::vector<std::string>& names) {
  names.clear();
  std::vector<char> buf;
  // The list may grow between the size query and the read: query again, three more times.
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t need = list(nullptr, 0);
    if (need < 0) return Err();
    if (need == 0) return 0;
    buf.resize(static_cast<size_t>(need));
    ssize_t got = list(buf.data(), buf.size());
    if (got < 0) {
      if (errno == ERANGE) continue;
      return Err();
    }
    size_t start = 0;
    // Names arrive back to back, each ended by a NUL: the 14 bytes of "user.a" and "user.b" with
    // their NULs split at offsets 6 and 13. A last piece without a NUL is still taken, after the
    // loop.
    for (size_t i = 0; i < static_cast<size_t>(got); ++i) {
      if (buf[i] != '\0') continue;
      if (i > start) names.emplace_back(buf.data() + start, i - start);
      start = i + 1;
    }
    if (start < static_cast<size_t>(got)) names.emplace_back(buf.data() + start, got - start);
    return 0;
  }
  return ERANGE;
}

template <class GetFn>
int GetWith(GetFn get, std::vector<uint8_t>& value) {
  value.clear();
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t need = get(nullptr, 0);
    if (need < 0) return Err();
    // One byte more than asked for, so that a value that grew shows up as ERANGE.
    value.resize(static_cast<size_t>(need) + 1);
    // An empty value is read into one byte, because a zero size would make this another size
    // query.
    ssize_t got = get(value.data(), value.size());
    if (got < 0) {
      if (errno == ERANGE) continue;
      value.clear();
      return Err();
    }
    value.resize(static_cast<size_t>(got));
    return 0;
  }
  // The failed attempts left the buffer sized but without a value, so it is emptied before giving
  // up.
  value.clear();
  return ERANGE;
}

}  // namespace

bool IsSystemXattrName(std::string_view name) { return !StartsWith(name, "user."); }

// Not the opposite of IsSystemXattrName: a "trusted." name is a system name and travels too.
bool XattrTravelsWithContent(std::string_view name) {
  return StartsWith(name, "user.") || StartsWith(name, "trusted.");
}

int ListXattrs(int fd, std::vector<std::string>& names) {
  // Emptied before the fault check, so a forced failure leaves no old names with the caller.
  names.clear();
  if (int f = gFault.load()) return f;
  return ListWith([fd](char* b, size_t n) { return flistxattr(fd, b, n); }, names);
}

int ListXattrs(const char* path, bool followLink, std::vector<std::string>& names) {
  names.clear();
  if (int f = gFault.load()) return f;
  return ListWith(
      [&](char* b, size_t n) { return followLink ? listxattr(path, b, n) : llistxattr(path, b, n); },
      names);
}

int64_t XattrSize(int fd, const char* name) {
  if (int f = gFault.load()) return -f;
  ssize_t n = fgetxattr(fd, name, nullptr, 0);
  // Zero is a valid size, for an attribute that exists with an empty value; errors are the
  // negative results.
  return n < 0 ? -static_cast<int64_t>(Err()) : n;
}

int64_t XattrSize(const char* path, bool followLink, const char* name) {
  if (int f = gFault.load()) return -f;
  ssize_t n = followLink ? getxattr(path, name, nullptr, 0) : lgetxattr(path, name, nullptr, 0);
  return n < 0 ? -static_cast<int64_t>(Err()) : n;
}

int GetXattr(int fd, const char* name, std::vector<uint8_t>& value) {
  value.clear();
  if (int f = gFault.load()) return f;
  return GetWith([&](void* b, size_t n) { return fgetxattr(fd, name, b, n); }, value);
}

int GetXattr(const char* path, bool followLink, const char* name, std::vector<uint8_t>& value) {
  value.clear();
  if (int f = gFault.load()) return f;
  return GetWith(
      [&](void* b, size_t n) {
        return followLink ? getxattr(path, name, b, n) : lgetxattr(path, name, b, n);
      },
      value);
}

int SetXattr(int fd, const char* name, const void* data, size_t size) {
  if (int f = gFault.load()) return f;
  // Flags of 0 create the attribute or replace an existing one.
  return fsetxattr(fd, name, data, size, 0) == 0 ? 0 : Err();
}

int SetXattr(const char* path, bool followLink, const char* name, const void* data, size_t size) {
  if (int f = gFault.load()) return f;
  int rc = followLink ? setxattr(path, name, data, size, 0) : lsetxattr(path, name, data, size, 0);
  return rc == 0 ? 0 : Err();
}

int RemoveXattr(int fd, const char* name) {
  if (int f = gFault.load()) return f;
  return fremovexattr(fd, name) == 0 ? 0 : Err();
}

int RemoveXattr(const char* path, bool followLink, const char* name) {
  if (int f = gFault.load()) return f;
  int rc = followLink ? removexattr(path, name) : lremovexattr(path, name);
  return rc == 0 ? 0 : Err();
}

// Goes on after a failure and reports the first one, so a non-zero answer may still mean that some
// attributes were copied. If the listing itself fails, nothing is copied. Attributes already on
// the destination under other names stay.
int CopyXattrs(int fromFd, int toFd) {
  std::vector<std::string> names;
  if (int e = ListXattrs(fromFd, names)) return e;
  std::vector<uint8_t> value;
  int first = 0;
  for (const std::string& name : names) {
    if (!XattrTravelsWithContent(name)) continue;
    int e = GetXattr(fromFd, name.c_str(), value);
    if (e == ENODATA) continue;  // removed meanwhile
    if (e == 0) e = SetXattr(toFd, name.c_str(), value.data(), value.size());
    if (e && !first) first = e;
  }
  return first;
}

void SetXattrFaultForTesting(int err) { gFault.store(err); }

}  // namespace plat
