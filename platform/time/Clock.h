// Monotonic time of the host, in the shape the engine's tick clock converts from:
// a raw counter plus the numerator and denominator that turn its units into nanoseconds.
#pragma once
#include <cstdint>

namespace plat {

struct Timebase {
  uint32_t numer = 1;
  uint32_t denom = 1;
};

// Raw monotonic counter; its zero point is the host's.
uint64_t AbsoluteTime();

// Turns AbsoluteTime units into nanoseconds; false when the host cannot say.
bool QueryTimebase(Timebase& out);

}  // namespace plat
