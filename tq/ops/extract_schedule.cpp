/*
 * Settles how many workers an extraction gets and in which order its items go, and runs the
 * workers. order_work() gives a list of item indices, while run_work_list() only counts through
 * positions below n, so body has to turn a position into an item itself.
 */
#include "tq/ops/extract_schedule.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <thread>
#include <vector>

#include "tq/core/settings.h"
#include "tq/ops/parallel.h"

namespace tq {

int extract_workers(const OpEnv& env, size_t work) {
  int w = static_cast<int>(env.threads);
  if (w <= 0) w = default_threads();
  w = std::clamp(w, 1, kMaxExtractWorkers);
  // With 3 items, 8 threads become 3; with no items, 1 is left.
  if (static_cast<size_t>(w) > work) w = static_cast<int>(std::max<size_t>(work, 1));
  return w;
}

int extract_gate_width(int workers) { return std::clamp(create_gate_default(), 1, std::max(workers, 1)); }

std::vector<uint32_t> order_work(std::vector<WorkItem> items, uint32_t order) {
  std::vector<WorkItem> big, small;
  for (const WorkItem& w : items) (w.big ? big : small).push_back(w);
  // Big items of equal size come out in no fixed order.
  std::sort(big.begin(), big.end(),
            [](const WorkItem& a, const WorkItem& b) { return a.size > b.size; });
  if (order == 1)
    std::sort(small.begin(), small.end(), [](const WorkItem& a, const WorkItem& b) {
      return a.size != b.size ? a.size > b.size : a.position < b.position;
    });
  else
    std::sort(small.begin(), small.end(),
              [](const WorkItem& a, const WorkItem& b) { return a.position < b.position; });
  std::vector<uint32_t> out;
  out.reserve(items.size());
  for (const WorkItem& w : big) out.push_back(w.index);
  for (const WorkItem& w : small) out.push_back(w.index);
  return out;
}

void CountingGate::acquire() {
  std::unique_lock<std::mutex> guard(lock_);
  wake_.wait(guard, [this] { return free_ > 0; });
  --free_;
}

void CountingGate::release() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    ++free_;
  }
  // Notifying after the lock is released lets the woken thread take it at once.
  wake_.notify_one();
}

void run_work_list(size_t n, int workers, OpEnv& env,
                   const std::function<void(size_t, int)>& body) {
  std::atomic<size_t> next{0};
  FirstError error;
  auto work = [&](int worker) {
    const bool threw = error.run([&] {
      for (;;) {
        const size_t pos = next.fetch_add(1);
        if (pos >= n) return;
        // The position just taken is dropped here without a call to body.
        if (env.progress->cancelled() || env.progress->wait_if_paused()) return;
        body(pos, worker);
      }
    });
    // Moves the counter to the end, so the other workers finish the body they are in and take no
    // more.
    if (threw) next.store(n);
  };
  std::vector<std::thread> threads;
  // Room for every thread first: a started thread dropped by a failing push_back would end
  // the process.
  try {
    threads.reserve(size_t(std::max(workers, 1) - 1));
  } catch (const std::bad_alloc&) {
    workers = 1;
  }
  for (int w = 1; w < workers; ++w) {
    try {
      threads.push_back(start_thread([&work, w] { work(w); }));
    } catch (...) {  // no thread, or no memory for one
      break;  // the threads started so far and the calling thread do the rest
    }
  }
  // An exception from body is held in error on this thread too, so the joins below are reached
  // before it is thrown again.
  work(0);
  for (std::thread& t : threads) t.join();
  error.rethrow();
}

}  // namespace tq
