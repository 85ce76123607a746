// The benchmark drivers' one wait for a file list: enumerate and return once the worker is done.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/browse/FileList.h"

namespace bench {

inline void EnumerateAndWait(pellcore::FileList& list) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  list.EnumerateAsync([&] {
    std::lock_guard<std::mutex> lock(m);
    done = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done; });
  }
  while (list.EnumInProgress()) std::this_thread::yield();
}

}  // namespace bench
