// A decode run in a helper executable beside the modules (plat::RunHelper): the input bytes
// go in a memory file sealed against every change (descriptor 3), the helper writes its
// answer into a reply memory file sealed at its size (descriptor 4), and the caller maps that
// reply once the helper exited 0. Whatever the helper does to the reply file, the mapping
// stays backed; its contents are still the helper's word and must be checked by the caller.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/Pellcore.h"
#include "platform/modules/HelperProcess.h"

namespace pellcore {

struct HelperDecodeLaunch;
struct HelperDecodeResult;
HelperDecodeResult RunHelperDecode(const HelperDecodeLaunch& launch);

struct HelperDecodeLaunch {
  std::string name;                          // the helper's file name in the module folder
  std::string request;                       // its standard input, at most 4096 bytes
  const uint8_t* input = nullptr;            // descriptor 3, inputBytes long (may be empty)
  size_t inputBytes = 0;
  uint64_t replyBytes = 0;                   // descriptor 4, zero-filled, at least 1 byte
  uint32_t cpuSeconds = 0;                   // RLIMIT_CPU; 0: none
  uint32_t wallMs = 0;                       // killed when still running after this long; 0: never
  uint64_t addressSpaceBytes = 0;            // RLIMIT_AS; 0: none
  const CancelToken* token = nullptr;        // a stale token kills the helper
  std::function<bool()> stop;                // polled besides the token; true kills it (may be empty)
  std::vector<std::string> keepEnvironment;  // as plat::HelperLaunch
  std::vector<std::string> setEnvironment;
};

// The reply file mapped read-only to this process (copy-on-write), unmapped when the last
// holder lets go. Move-only.
class HelperReply {
 public:
  HelperReply() = default;
  HelperReply(HelperReply&& o) noexcept;
  HelperReply& operator=(HelperReply&& o) noexcept;
  HelperReply(const HelperReply&) = delete;
  HelperReply& operator=(const HelperReply&) = delete;
  ~HelperReply();

  const uint8_t* data() const { return base_; }
  size_t size() const { return size_; }
  explicit operator bool() const { return base_ != nullptr; }
  // The bytes from offset on as pixels of an ImageData, without a copy: the mapping now lives
  // as long as they do, and this reply is empty. Null when offset is not inside the reply.
  SharedBytes TakeFrom(size_t offset);

 private:
  friend HelperDecodeResult RunHelperDecode(const HelperDecodeLaunch& launch);
  uint8_t* base_ = nullptr;
  size_t size_ = 0;
};

struct HelperDecodeResult {
  plat::HelperOutcome outcome;
  std::string end;    // plat::DescribeHelperEnd of the outcome, for a log line
  HelperReply reply;  // mapped only when the helper exited 0 (or was reaped elsewhere)
  bool Ok() const { return bool(reply); }
  bool Cancelled() const { return outcome.end == plat::HelperEnd::Stopped; }
};

// Runs the helper to its end. A helper that cannot start, crashes, overruns, is killed or
// exits non-zero gives an empty reply; the outcome says which. Thread-safe.
HelperDecodeResult RunHelperDecode(const HelperDecodeLaunch& launch);

// What a helper printed on standard error, line by line into the diagnostic log under tag
// ("helper: ..."), at most 32 lines of 400 bytes, never to this process's standard error.
void LogHelperDiagnostics(const char* tag, const std::string& text);

}  // namespace pellcore
