/*
 * Lets tests wait for callbacks from other threads: Signal counts calls under a mutex, and
 * Enumerate waits for one call, then polls until the list is idle.
 */
#include "tests/core/browse/browse_testutil.h"

#include <cstdlib>
#include <thread>
#include <vector>

#include "core/PerfLog.h"

namespace browsetest {

std::function<void()> Signal::Fn() {
  return [this] {
    std::lock_guard<std::mutex> lock(m_);
    ++n_;
    // Notified under the lock, so a waiter cannot return and destroy the condition variable during
    // the call.
    cv_.notify_all();
  };
}

void Signal::Wait(int n) {
  std::unique_lock<std::mutex> lock(m_);
  cv_.wait(lock, [&] { return n_ >= n; });
}

int Signal::Count() {
  std::lock_guard<std::mutex> lock(m_);
  return n_;
}

void Enumerate(pellcore::FileList& list) {
  Signal s;
  list.EnumerateAsync(s.Fn());
  s.Wait(1);
  while (list.EnumInProgress()) std::this_thread::yield();
}

}  // namespace browsetest
