/*
 * Checks that the platform counter, scaled by its timebase, agrees with CLOCK_MONOTONIC and does
 * not step back between readings.
 */
#include "platform/time/Clock.h"

#include <gtest/gtest.h>
#include <time.h>

namespace {

uint64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

TEST(PlatClock, TimebaseTurnsCounterIntoNanoseconds) {
  plat::Timebase tb;
  ASSERT_TRUE(plat::QueryTimebase(tb));
  ASSERT_NE(tb.numer, 0u);
  ASSERT_NE(tb.denom, 0u);
  // The counter, scaled by the timebase, lies between two readings of the monotonic clock.
  uint64_t before = MonotonicNs();
  uint64_t t = plat::AbsoluteTime();
  uint64_t after = MonotonicNs();
  // Dividing first keeps the intermediate value small, so the product does not overflow as early
  // as t * numer would.
  uint64_t ns = t / tb.denom * tb.numer;
  EXPECT_GE(ns, before);
  EXPECT_LE(ns, after);
}

TEST(PlatClock, NeverGoesBack) {
  uint64_t last = plat::AbsoluteTime();
  for (int i = 0; i < 100000; ++i) {
    uint64_t now = plat::AbsoluteTime();
    ASSERT_GE(now, last);
    last = now;
  }
}

}  // namespace
