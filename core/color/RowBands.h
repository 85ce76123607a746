// Row bands on short-lived threads for whole-image passes (colour transforms, tone mapping).
// An image of at least a million pixels is split into n = min(hardware threads clamped to
// 1..16, rows) bands of ceil(rows / n) rows, one thread each, all joined before returning.
#pragma once
#include <cstdint>
#include <type_traits>

namespace pellcore::color {

inline constexpr uint64_t kRowBandMinPixels = 1000000;
inline constexpr unsigned kRowBandMaxThreads = 16;

using RowBandFn = void (*)(void* context, uint32_t begin, uint32_t end);

// Calls band(context, begin, end) for consecutive row ranges covering [0, height). Returns
// the number of threads that ran bands (1 when the calling thread did everything). When a
// thread cannot be started the calling thread does every row from that band to the end.
unsigned RunRowBands(uint32_t width, uint32_t height, RowBandFn band, void* context);

// The same with any callable taking (begin, end); nothing is allocated to hold it.
template <class Band>
unsigned RunRowBands(uint32_t width, uint32_t height, Band&& band) {
  using B = std::remove_reference_t<Band>;
  return RunRowBands(
      width, height,
      [](void* c, uint32_t begin, uint32_t end) { (*static_cast<B*>(c))(begin, end); },
      const_cast<void*>(static_cast<const void*>(&band)));
}

// The hardware thread count the split uses; 0 restores the machine's own count.
void SetRowBandHardwareThreads(unsigned count);
// Test seam: at most this many band threads start, later starts fail; negative = no limit.
void SetRowBandThreadStartLimit(int limit);

}  // namespace pellcore::color
