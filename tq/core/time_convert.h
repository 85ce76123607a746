// Conversions between MS-DOS, Unix and Windows times.
#pragma once
#include <cstdint>

namespace tq {

// The value every time conversion answers when there is no time.
constexpr int64_t kNoTime = INT64_MIN;

// MS-DOS date-time (local) to Unix seconds; kNoTime for an impossible month or day 0.
int64_t dos_to_unix(uint32_t dos);
// Unix seconds to MS-DOS date-time (local); 1980-01-01 for earlier times, year capped at 2107.
uint32_t unix_to_dos(int64_t seconds);

namespace sz {
// FILETIME (100 ns since 1601, UTC) to Unix seconds; kNoTime for 0.
int64_t filetime_to_unix_s(uint64_t filetime);
}  // namespace sz

// FILETIME holding local wall-clock time to Unix seconds; kNoTime for 0.
int64_t local_filetime_to_unix(uint64_t filetime);

}  // namespace tq
