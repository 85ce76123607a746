/*
 * Cuts a picture's rows into bands and runs a callback over them on worker threads, while a small
 * picture stays on the calling thread. The thread count comes from the machine unless an atomic
 * override replaces it. Threads start in row order, so when one cannot start, the rows left over
 * form a single tail, which the caller runs before it joins the others.
 */
#include "core/color/RowBands.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace pellcore::color {
namespace {

std::atomic<unsigned> g_hardwareOverride{0};
std::atomic<int> g_startLimit{-1};

unsigned HardwareThreads() {
  unsigned n = g_hardwareOverride.load(std::memory_order_relaxed);
  if (n == 0) n = std::thread::hardware_concurrency();
  return std::clamp(n, 1u, kRowBandMaxThreads);
}

}  // namespace

void SetRowBandHardwareThreads(unsigned count) {
  g_hardwareOverride.store(count, std::memory_order_relaxed);
}

void SetRowBandThreadStartLimit(int limit) { g_startLimit.store(limit, std::memory_order_relaxed); }

unsigned RunRowBands(uint32_t width, uint32_t height, RowBandFn fn, void* context) {
  auto band = [fn, context](uint32_t begin, uint32_t end) { fn(context, begin, end); };
  if (width == 0 || height == 0) return 1;
  unsigned n = 1;
  if (static_cast<uint64_t>(width) * height >= kRowBandMinPixels)
    n = std::min<unsigned>(HardwareThreads(), height);
  if (n <= 1) {
    band(0, height);
    return 1;
  }
  // The sum is taken in 64 bits because height + n - 1 can pass 32 bits. Rounding up can leave
  // fewer bands than n: 5 rows over 4 threads give 2 rows a band, starting at 0, 2 and 4.
  const uint32_t rows = static_cast<uint32_t>((static_cast<uint64_t>(height) + n - 1) / n);
  const int limit = g_startLimit.load(std::memory_order_relaxed);
  std::vector<std::thread> threads;
  uint32_t leftoverFrom = height;  // first row no thread took
  try {
    // With room reserved, emplace_back does not reallocate, so a catch in the loop means a thread
    // failed to start.
    threads.reserve(n);
  } catch (...) {
    band(0, height);
    return 1;
  }
  for (unsigned i = 0; i < n; ++i) {
    uint64_t begin = static_cast<uint64_t>(i) * rows;
    if (begin >= height) break;  // no thread for an empty band
    uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(begin + rows, height));
    try {
      if (limit >= 0 && threads.size() >= static_cast<size_t>(limit))
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      threads.emplace_back([band, begin, end] { band(static_cast<uint32_t>(begin), end); });
    } catch (...) {
      leftoverFrom = static_cast<uint32_t>(begin);
      break;
    }
  }
  const bool callerHelped = leftoverFrom < height;
  if (callerHelped) band(leftoverFrom, height);
  for (auto& t : threads) t.join();
  return static_cast<unsigned>(threads.size()) + (callerHelped ? 1u : 0u);
}

}  // namespace pellcore::color
