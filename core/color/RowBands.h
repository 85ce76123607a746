// Row bands on short-lived threads for whole-image passes (colour transforms, tone mapping).
// An image of at least a million pixels is split into n = min(hardware threads clamped to
// 1..16, rows) bands of ceil(rows / n) rows, one thread each, all joined before returning.
#pragma once
#include <cstdint>
#include <functional>

namespace pellcore::color {

inline constexpr uint64_t kRowBandMinPixels = 1000000;
inline constexpr unsigned kRowBandMaxThreads = 16;

// Calls band(begin, end) for consecutive row ranges covering [0, height). Returns the number
// of threads that ran bands (1 when the calling thread did everything). When a thread cannot
// be started the calling thread does every row from that band to the end itself.
unsigned RunRowBands(uint32_t width, uint32_t height,
                     const std::function<void(uint32_t begin, uint32_t end)>& band);

// The hardware thread count the split uses; 0 restores the machine's own count.
void SetRowBandHardwareThreads(unsigned count);
// Test seam: at most this many band threads start, later starts fail; negative = no limit.
void SetRowBandThreadStartLimit(int limit);

}  // namespace pellcore::color
