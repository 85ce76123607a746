// pellcore-jxl-decode: decodes the JPEG XL file on descriptor 3 into the reply file on
// descriptor 4, as the request on standard input says (JxlRequest.h), then exits 0. Started by
// the JPEG XL decoder module only, under its address-space, CPU and wall limits; it holds
// itself to the decode budget by its resident size, which is what libjxl really uses: libjxl
// reserves a full frame of 32-bit samples it mostly never touches, so an address-space limit
// at the budget would refuse files that fit it.
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/decoders/modules/jxl/JxlRequest.h"
#include "platform/modules/HelperRequest.h"

namespace {

namespace jh = pellcore::jxlhelper;

// Resident bytes of this process, or 0 when /proc cannot say.
uint64_t ResidentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long long total = 0, resident = 0;
  const int got = std::fscanf(f, "%llu %llu", &total, &resident);
  std::fclose(f);
  return got == 2 ? uint64_t(resident) * uint64_t(sysconf(_SC_PAGESIZE)) : 0;
}

}  // namespace

int main() {
  // One malloc arena: each extra one reserves 64 MiB of the address space the limit counts.
  mallopt(M_ARENA_MAX, 1);
  char text[4097];
  size_t got = 0;
  if (!plat::ReadHelperRequest(text, sizeof text, got)) return jh::kExitBadRequest;
  jh::Request r;
  if (!jh::ParseRequest(text, got, r)) return jh::kExitBadRequest;
  const uint8_t* file = nullptr;
  uint8_t* reply = nullptr;
  if (!plat::MapHelperFiles(r.inputBytes, r.replyBytes, file, reply)) return jh::kExitBadRequest;
  // The budget's watch: a look every 2 ms stops libjxl within some tens of MiB of it.
  std::thread([limit = r.residentBytes] {
    for (;;) {
      if (ResidentBytes() > limit) _exit(jh::kExitOverBudget);
      usleep(2000);
    }
  }).detach();
  const bool ok = jh::Decode(file, size_t(r.inputBytes), r, reply);
  _exit(ok ? 0 : jh::kExitFailed);
}
