// The watchdog: tells the host once per navigation, with DecodeFailed 1, that the newest
// request has had no result of any kind for too long. It cancels nothing, and with nothing
// outstanding it waits without a deadline until the next request wakes it.
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/engine/Engine.h"

namespace pellcore {

// Requiring a leading digit rules out signs and spaces, and the 15-character limit keeps strtoull
// from overflowing. Trailing text is ignored: "2500ms" gives 2500, while "99" is out of range and
// gives 5000.
double Engine::ParseWatchdogMs(const char* text) {
  constexpr double kDefault = 5000.0;
  if (!text || !*text || std::strlen(text) > 15 || *text < '0' || *text > '9') return kDefault;
  const unsigned long long v = std::strtoull(text, nullptr, 10);
  return v >= 100 && v <= 60000 ? double(v) : kDefault;
}

double Engine::WatchdogStuckMs() {
  // The environment is read once, on the first call; later changes have no effect.
  static const double ms = ParseWatchdogMs(std::getenv("PELLORA_WATCHDOG_MS"));
  return ms;
}

void Engine::WakeWatchdogIfParked() {
  // Pairs with the fence between parking and the last look at the request counters.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // The caller must publish its request before calling. A watchdog that is not parked looks at the
  // counters again by itself, so it needs no wake.
  if (!watchdogParked_.load(std::memory_order_seq_cst)) return;
  {
    std::lock_guard<std::mutex> lock(watchdogMutex_);
    watchdogKick_ = true;
  }
  watchdogCv_.notify_one();
}

void Engine::WatchdogThreadMain() {
  const double threshold = WatchdogStuckMs();
  uint64_t lastFired = 0, armedFor = 0;
  uint32_t wakes = 0;
  bool parkAnnounced = false;
  perf::Log("wdog", "start tid=%llu thr=%.0fms", static_cast<unsigned long long>(perf::ThreadIdForLog()), threshold);
  auto outstanding = [&](uint64_t& e) {
    e = requestEpoch_.load(std::memory_order_seq_cst);
    // Epoch 0 means no request yet, and lastFired keeps one epoch from being reported twice.
    return e != 0 && handledEpoch_.load(std::memory_order_acquire) < e && e != lastFired;
  };
  std::unique_lock<std::mutex> lock(watchdogMutex_);
  while (!watchdogQuit_) {
    uint64_t e = 0;
    if (outstanding(e)) {
      const double age = QpcNowMs() - requestMs_.load(std::memory_order_relaxed);
      if (age > threshold) {
        const int idx = currentIndex_.load(std::memory_order_acquire);
        // The mutex is dropped around logging and PushEvent so that neither runs under it; the
        // loop then checks watchdogQuit_ again.
        lock.unlock();
        perf::Log("nav", "watchdog stuck epoch=%llu idx=%d %.0fms — DecodeFailed 통지",
                  static_cast<unsigned long long>(e), idx, age);
        PushEvent(Event{EventKind::DecodeFailed, idx, e, 1});
        lock.lock();
        lastFired = e;
        parkAnnounced = false;
        continue;
      }
      // The extra millisecond carries the wake past the strict comparison: at age 1200 of 5000 it
      // waits 3801.
      const double remaining = threshold - age + 1.0;
      if (e != armedFor) {
        lock.unlock();
        perf::Log("wdog", "arm epoch=%llu in=%.0fms", static_cast<unsigned long long>(e), remaining);
        lock.lock();
        armedFor = e;
      }
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double, std::milli>(remaining);
      // Only quitting ends this wait early. A newer request made meanwhile is measured on waking:
      // at age 2001 of 5000, the thread sleeps another 3000.
      watchdogCv_.wait_until(lock, deadline, [this] { return watchdogQuit_; });
      ++wakes;
      parkAnnounced = false;
      continue;
    }
    if (!parkAnnounced) {
      const uint64_t epochNow = requestEpoch_.load(std::memory_order_acquire);
      lock.unlock();
      perf::Log("wdog", "park epoch=%llu wakes=%u", static_cast<unsigned long long>(epochNow), wakes);
      lock.lock();
      wakes = 0;
      parkAnnounced = true;
      // The lock was released for the log, so the counters are examined afresh before parking.
      continue;
    }
    watchdogKick_ = false;
    watchdogParked_.store(true, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // Either this look sees a request just published or its sender sees the parked flag. The
    // sender's kick needs the mutex held here, so it cannot slip in before the wait.
    if (outstanding(e)) {
      watchdogParked_.store(false, std::memory_order_relaxed);
      continue;
    }
    watchdogCv_.wait(lock, [this] { return watchdogKick_ || watchdogQuit_; });
    ++wakes;
    parkAnnounced = false;
    watchdogParked_.store(false, std::memory_order_relaxed);
  }
  lock.unlock();
  perf::Log("wdog", "stop wakes=%u", wakes);
}

}  // namespace pellcore
