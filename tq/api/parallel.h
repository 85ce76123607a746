// The index-parallel loop of the archiver.
#pragma once
#include <cstddef>
#include <functional>

namespace tq {

struct OpEnv;

// Indices handed to each worker thread at most (rounded up): smaller loops stay on the
// calling thread.
constexpr size_t kIndicesPerWorker = 64;
constexpr int kMaxLoopThreads = 8;

// Calls fn(i) exactly once for every i below n, on the calling thread and up to
// min(threads, 8, ceil(n / 64)) - 1 workers, and returns when every call has returned.
// fn must be safe to call concurrently for distinct indices.
void for_each_parallel(size_t n, OpEnv& env, const std::function<void(size_t)>& fn);

}  // namespace tq
