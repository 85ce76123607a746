// The index-parallel loop of the archiver.
#pragma once
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>

namespace tq {

struct OpEnv;

// Indices handed to each worker thread at most (rounded up): smaller loops stay on the
// calling thread.
constexpr size_t kIndicesPerWorker = 64;
constexpr int kMaxLoopThreads = 8;

// Calls fn(i) for every i below n, on the calling thread and up to
// min(threads, 8, ceil(n / 64)) - 1 workers, and returns when every call has returned.
// fn must be safe to call concurrently for distinct indices. When a call throws, no new
// index is started and the first exception leaves on the calling thread once every worker
// is joined.
void for_each_parallel(size_t n, OpEnv& env, const std::function<void(size_t)>& fn);

// The first exception of a loop's threads, kept to be thrown again on the calling thread:
// one leaving a worker's body would end the process.
class FirstError {
 public:
  // Runs body; true when it threw (its exception kept unless an earlier one is).
  template <typename Body>
  bool run(Body&& body) noexcept {
    try {
      body();
      return false;
    } catch (...) {
      std::lock_guard<std::mutex> guard(lock_);
      if (!first_) first_ = std::current_exception();
      return true;
    }
  }
  void rethrow() {
    if (first_) std::rethrow_exception(first_);
  }

 private:
  std::mutex lock_;
  std::exception_ptr first_;
};

}  // namespace tq
