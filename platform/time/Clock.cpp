#include "platform/time/Clock.h"

#include <time.h>

namespace plat {

// CLOCK_MONOTONIC counts in nanoseconds already, so the timebase is 1/1.
uint64_t AbsoluteTime() {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

bool QueryTimebase(Timebase& out) {
  out.numer = 1;
  out.denom = 1;
  return true;
}

}  // namespace plat
