/*
 * Reads available memory from /proc/meminfo and the online processor count from sysconf, unless a
 * probe stored under a mutex answers the memory question instead.
 */
#include "platform/time/SystemFacts.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

namespace plat {
namespace {

std::mutex& ProbeMutex() {
  static std::mutex m;
  return m;
}

MemoryProbe& Probe() {
  static MemoryProbe probe;
  return probe;
}

// MemAvailable counts free pages plus the page cache and slabs the kernel can reclaim,
// the same notion as free plus inactive pages.
bool ReadMemAvailable(uint64_t& bytes) {
  bytes = 0;
  FILE* f = std::fopen("/proc/meminfo", "re");
  if (!f) return false;
  char line[256];
  bool found = false;
  while (std::fgets(line, sizeof line, f)) {
    unsigned long long kib = 0;
    if (std::strncmp(line, "MemAvailable:", 13) == 0 &&
        std::sscanf(line + 13, "%llu", &kib) == 1) {
      // The figure is in KiB; one whose byte count would overflow 64 bits is dropped, and the read
      // then answers false with bytes at 0.
      if (kib <= UINT64_MAX / 1024) {
        bytes = static_cast<uint64_t>(kib) * 1024;
        found = true;
      }
      break;
    }
  }
  std::fclose(f);
  return found;
}

}  // namespace

bool AvailablePhysicalMemory(uint64_t& bytes) {
  // The probe is copied under the lock and called after its release, so a probe that calls
  // SetMemoryProbeForTest does not deadlock.
  MemoryProbe probe;
  {
    std::lock_guard<std::mutex> lock(ProbeMutex());
    probe = Probe();
  }
  if (probe) {
    bytes = 0;
    bool ok = probe(bytes);
    if (!ok) bytes = 0;
    return ok;
  }
  return ReadMemAvailable(bytes);
}

void SetMemoryProbeForTest(MemoryProbe probe) {
  std::lock_guard<std::mutex> lock(ProbeMutex());
  Probe() = std::move(probe);
}

unsigned ActiveCpuCount() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n < 1 ? 1u : static_cast<unsigned>(n);
}

}  // namespace plat
