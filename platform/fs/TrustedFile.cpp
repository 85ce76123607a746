#include "platform/fs/TrustedFile.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace plat {
namespace {

#if defined(__x86_64__)
constexpr uint16_t kHostMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kHostMachine = EM_AARCH64;
#else
#error "the module loader knows no ELF machine number for this target"
#endif

// The dynamic loader maps a module's segments as its headers say and faults (SIGBUS) on a
// segment that runs past the end of the file, so a truncated module is refused first.
bool IsWholeSharedObject(int fd, uint64_t fileSize, std::string& why) {
  Elf64_Ehdr eh;
  if (fileSize < sizeof eh || pread(fd, &eh, sizeof eh, 0) != ssize_t(sizeof eh) ||
      std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) {
    why = "not a shared object";
    return false;
  }
  if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_type != ET_DYN ||
      eh.e_machine != kHostMachine) {
    why = "not a shared object for this machine";
    return false;
  }
  if (eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == 0 || eh.e_phoff > fileSize ||
      uint64_t(eh.e_phnum) * sizeof(Elf64_Phdr) > fileSize - eh.e_phoff) {
    why = "truncated (program headers past its end)";
    return false;
  }
  for (uint16_t i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    if (pread(fd, &ph, sizeof ph, off_t(eh.e_phoff + uint64_t(i) * sizeof ph)) != ssize_t(sizeof ph)) {
      why = "cannot be read";
      return false;
    }
    if (ph.p_type == PT_LOAD && (ph.p_offset > fileSize || ph.p_filesz > fileSize - ph.p_offset)) {
      why = "truncated (a segment runs past its end)";
      return false;
    }
  }
  return true;
}

}  // namespace


bool IsTrustedCodeFile(int fd, std::string* why) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    if (why) *why = std::string("cannot be examined: ") + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    if (why) *why = "not a regular file";
    return false;
  }
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    if (why) *why = "owned by another user";
    return false;
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    if (why) *why = "writable by group or others";
    return false;
  }
  return true;
}

void* OpenTrustedLibrary(const std::string& path, std::string* why, bool* absent, void (*beforeOpen)(const char*)) {
  if (absent) *absent = false;
  // Non-blocking, so a FIFO in its place cannot stall the open; the checks refuse it.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    if (absent) *absent = err == ENOENT || err == ENOTDIR;
    if (why) *why = path + ": " + std::strerror(err);
    return nullptr;
  }
  std::string reason;
  struct stat st;
  if (!IsTrustedCodeFile(fd, &reason) || fstat(fd, &st) != 0 ||
      !IsWholeSharedObject(fd, uint64_t(st.st_size), reason)) {
    close(fd);
    if (why) *why = path + ": " + (reason.empty() ? "cannot be examined" : reason);
    return nullptr;
  }
  if (beforeOpen) beforeOpen(path.c_str());
  // The checked file itself is what gets mapped, whatever happens to the name meanwhile.
  const std::string viaFd = "/proc/self/fd/" + std::to_string(fd);
  void* handle = dlopen(viaFd.c_str(), RTLD_NOW | RTLD_LOCAL);
  // The loader knows a library by the name it was opened under. Were the descriptor closed,
  // the next library opened here would get the same number, hence the same name, and
  // dlopen would hand back this one instead of loading it: the descriptor stays open while
  // the library is mapped (libraries opened here are kept until exit).
  if (!handle) close(fd);
  if (!handle && why) {
    const char* msg = dlerror();
    std::string text = msg ? msg : "dlopen failed";
    // dlerror names the descriptor path; name the file.
    for (size_t at; (at = text.find(viaFd)) != std::string::npos;) text.replace(at, viaFd.size(), path);
    if (text.find(path) == std::string::npos) text = path + ": " + text;
    *why = text;
  }
  return handle;
}

}  // namespace plat
