/*
 * Runs a decode in a separate helper process and hands its answer back as mapped memory.
 * RunHelperDecode copies the input into one memory file, sizes and seals a second for the reply,
 * passes both to plat::RunHelper and maps the reply only after an accepted end. HelperReply owns
 * that mapping until it is destroyed or TakeFrom passes it on to pixel bytes. LogHelperDiagnostics
 * is separate and only prints text the caller already holds.
 */
#include "core/decoders/HelperDecode.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/PerfLog.h"

namespace pellcore {
namespace {

// Closes its descriptor on every return path. Copying is deleted because two owners would close
// the same number twice.
struct Descriptor {
  int fd = -1;
  explicit Descriptor(int f) : fd(f) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

// The input into a sealed memory file: the helper can read it and nothing else.
bool FillInput(int fd, const uint8_t* data, size_t size) {
  // The file gets its length before it is mapped, since touching a page past the end of a file
  // raises SIGBUS. An empty input skips the mapping because mmap refuses a length of 0.
  if (ftruncate(fd, off_t(size)) != 0) return false;
  if (size > 0) {
    void* p = mmap(nullptr, size, PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return false;
    std::memcpy(p, data, size);
    // The writable shared mapping must be gone before the seals go on: F_SEAL_WRITE fails while
    // one exists.
    munmap(p, size);
  }
  return fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0;
}

}  // namespace

HelperReply::HelperReply(HelperReply&& o) noexcept : base_(o.base_), size_(o.size_) {
  o.base_ = nullptr;
  o.size_ = 0;
}

HelperReply& HelperReply::operator=(HelperReply&& o) noexcept {
  // Without this test a self-assignment would unmap the bytes it is about to keep.
  if (this != &o) {
    if (base_) munmap(base_, size_);
    base_ = o.base_;
    size_ = o.size_;
    o.base_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

HelperReply::~HelperReply() {
  if (base_) munmap(base_, size_);
}

SharedBytes HelperReply::TakeFrom(size_t offset) {
  if (!base_ || offset >= size_) return nullptr;
  uint8_t* base = base_;
  const size_t size = size_;
  try {
    // The deleter keeps the start and full length of the mapping, because the returned pointer may
    // lie inside it. With offset 64 in a 4096-byte reply the pixels start at byte 64, yet all 4096
    // bytes are unmapped.
    SharedBytes bytes(base + offset, [base, size](uint8_t*) { munmap(base, size); });
    base_ = nullptr;
    size_ = 0;
    return bytes;
  } catch (...) {
    return nullptr;
  }
}

HelperDecodeResult RunHelperDecode(const HelperDecodeLaunch& d) {
  HelperDecodeResult result;
  if (d.replyBytes == 0 || d.replyBytes > uint64_t(SIZE_MAX) || (d.inputBytes > 0 && !d.input)) {
    result.outcome.why = "no reply room";
    result.end = "not started (" + result.outcome.why + ")";
    return result;
  }
  Descriptor in(memfd_create("helper-input", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  Descriptor reply(memfd_create("helper-reply", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  // The reply is sealed at its size, so the mapping read below stays backed.
  if (in.fd < 0 || reply.fd < 0 || !FillInput(in.fd, d.input, d.inputBytes) ||
      ftruncate(reply.fd, off_t(d.replyBytes)) != 0 ||
      fcntl(reply.fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    result.outcome.why = std::string("memory files: ") + std::strerror(errno);
    result.end = "not started (" + result.outcome.why + ")";
    return result;
  }
  plat::HelperLaunch launch;
  launch.name = d.name;
  // The order is fixed: the helper finds the input at descriptor 3 and the reply at 4.
  launch.descriptors = {in.fd, reply.fd};
  launch.input = d.request;
  launch.keepEnvironment = d.keepEnvironment;
  launch.setEnvironment = d.setEnvironment;
  launch.cpuSeconds = d.cpuSeconds;
  launch.wallMs = d.wallMs;
  launch.addressSpaceBytes = d.addressSpaceBytes;
  const CancelToken* token = d.token;
  const std::function<bool()>& stop = d.stop;
  // The caller's stop function is captured by reference, which holds because RunHelper finishes
  // before d goes away.
  launch.stop = [token, &stop] { return IsStale(token) || (stop && stop()); };
  result.outcome = plat::RunHelper(launch);
  result.end = plat::DescribeHelperEnd(launch, result.outcome);
  if (!(result.outcome.Exited0() || result.outcome.end == plat::HelperEnd::Reaped)) return result;
  struct stat st;
  if (fstat(reply.fd, &st) != 0 || uint64_t(st.st_size) != d.replyBytes) return result;
  // A private mapping lets the pixels be changed in place without writing to the file, and it
  // outlives the descriptor closed on return.
  void* p = mmap(nullptr, size_t(d.replyBytes), PROT_READ | PROT_WRITE, MAP_PRIVATE, reply.fd, 0);
  if (p == MAP_FAILED) return result;
  result.reply.base_ = static_cast<uint8_t*>(p);
  result.reply.size_ = size_t(d.replyBytes);
  return result;
}

void LogHelperDiagnostics(const char* tag, const std::string& text) {
  constexpr size_t kMaxLines = 32;
  size_t lines = 0, dropped = 0;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    if (nl > at) {
      if (lines < kMaxLines) {
        // The precision stops at the newline or at 400 bytes, as the piece of text has no
        // terminator of its own.
        perf::Log(tag, "helper: %.*s", int(std::min<size_t>(nl - at, 400)), text.data() + at);
        ++lines;
      } else {
        ++dropped;
      }
    }
    at = nl + 1;
  }
  if (dropped) perf::Log(tag, "helper: %zu more lines", dropped);
}

}  // namespace pellcore
