// Helper executables beside the modules: a library that can fault, loop or grow without end
// runs in a process of its own under the kernel's limits, so it cannot take the viewer or the
// thumbnailer down with it. The helper must be a trusted file, as a module is; the checked
// descriptor is what runs, whatever its path names by then.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace plat {

struct HelperLaunch {
  std::string name;                   // file name in the first module folder
  std::vector<std::string> args;      // after argv[0], which is the name
  std::vector<int> descriptors;       // become 3, 4, ... in the helper
  std::vector<std::string> keepEnvironment;  // variables passed on when set; all others are dropped
  std::vector<std::string> setEnvironment;   // "NAME=value" entries given besides
  // Written to the helper's standard input once its limits are in force, then closed: a
  // helper that reads it before working never runs unbounded. At most 4096 bytes.
  std::string input;
  // Both held to this process's own limits where those are lower.
  uint32_t cpuSeconds = 0;            // RLIMIT_CPU; 0: none
  uint64_t addressSpaceBytes = 0;     // RLIMIT_AS; 0: none
  uint32_t wallMs = 0;                // killed when still running after this long; 0: never
  std::function<bool()> stop;         // polled while it runs; true kills it (may be empty)
  size_t diagnosticsMax = 16384;      // bytes of its standard error kept, the rest dropped
};

enum class HelperEnd {
  NotStarted,  // why says what failed
  Exited,      // exitCode
  Signalled,   // signal: it crashed, or was killed from outside
  CpuLimit,    // killed at its CPU limit
  WallLimit,   // killed at its wall deadline
  Stopped,     // killed because stop answered true
  Reaped,      // collected elsewhere (SIGCHLD ignored): only what it wrote tells
};

struct HelperOutcome {
  HelperEnd end = HelperEnd::NotStarted;
  int exitCode = -1;
  int signal = 0;
  double cpuSeconds = 0;
  double wallMs = 0;
  std::string why;
  std::string diagnostics;  // its standard error (cores are never written)
  bool Exited0() const { return end == HelperEnd::Exited && exitCode == 0; }
};

// Runs the helper to its end. Thread-safe; the caller's own descriptors are never inherited.
HelperOutcome RunHelper(const HelperLaunch& launch);

// A short text for the outcome, for a log line: "exit 1", "signal 11", "CPU limit 10 s", ...
std::string DescribeHelperEnd(const HelperLaunch& launch, const HelperOutcome& outcome);

// Test seam: called with the helper's process id once it runs under its limits.
void SetHelperStartHookForTest(void (*hook)(int pid, const char* name));

}  // namespace plat
