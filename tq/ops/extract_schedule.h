// How the archiver's own readers share out the items of one extraction: big items first,
// largest first, then the small ones; workers take positions from one atomic counter; small
// files are written behind a counting gate; items that share an output name come last, one
// after the other, on the calling thread.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "tq/ops/op_env.h"

namespace tq {

// Items above this (packed or unpacked) are big: started first and streamed.
constexpr uint64_t kBigItem = 0x400000;
constexpr int kMaxExtractWorkers = 64;

// The environment's thread count, else the library default; 1..64 and never more than the
// work (at least 1).
int extract_workers(const OpEnv& env, size_t work);
// The file-creation gate's width for that many workers.
int extract_gate_width(int workers);

// The work list: the big items by size, largest first, then the small ones, by size
// (largest first, ties by position) with order 1, else by position.
struct WorkItem {
  uint32_t index = 0;
  uint64_t size = 0;
  uint64_t position = 0;  // where the item's data lie in the archive
  bool big = false;
};
std::vector<uint32_t> order_work(std::vector<WorkItem> items, uint32_t order);

// At most `width` holders at a time.
class CountingGate {
 public:
  explicit CountingGate(int width) : free_(width < 1 ? 1 : width) {}
  void acquire();
  void release();

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  int free_;
};

// Calls body(position, worker) for the positions below n, taken from one atomic counter by
// the calling thread (worker 0) and workers - 1 started threads. A worker stops taking work
// once the operation is cancelled and waits while it is paused.
void run_work_list(size_t n, int workers, OpEnv& env,
                   const std::function<void(size_t position, int worker)>& body);

}  // namespace tq
