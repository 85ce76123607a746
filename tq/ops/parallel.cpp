#include "tq/ops/parallel.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "tq/core/settings.h"
#include "tq/ops/op_env.h"

namespace tq {

void for_each_parallel(size_t n, OpEnv& env, const std::function<void(size_t)>& fn) {
  const int threads = env.threads >= 1 ? static_cast<int>(env.threads) : default_threads();
  size_t width = static_cast<size_t>(std::max(1, std::min(threads, kMaxLoopThreads)));
  width = std::min(width, (n + kIndicesPerWorker - 1) / kIndicesPerWorker);
  std::atomic<size_t> next{0};
  FirstError error;
  auto run = [&]() {
    if (error.run([&] {
          for (size_t i; (i = next.fetch_add(1)) < n;) fn(i);
        }))
      next.store(n);
  };
  {
    std::vector<std::thread> workers;
    struct Join {
      std::vector<std::thread>& threads;
      ~Join() {
        for (std::thread& t : threads) t.join();
      }
    } join{workers};
    try {
      // Room first: a started thread dropped by a failing push_back would end the process.
      if (width > 1) workers.reserve(width - 1);
      for (size_t w = 1; w < width; ++w) workers.push_back(start_thread(run));
    } catch (...) {
      // The error leaves only after the running workers have stopped and are joined.
      next.store(n);
      throw;
    }
    run();
  }
  error.rethrow();
}

}  // namespace tq
