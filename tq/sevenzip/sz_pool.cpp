/*
 * Moves file creation and writing onto worker threads fed by one bounded queue. put adds a task,
 * work takes it out and runs write without holding the lock, and flush waits until nothing is
 * queued or in flight. Once failed or thrown is set, the workers go on emptying the queue but skip
 * the writing, so a caller blocked in put or flush still wakes.
 */
#include "tq/sevenzip/sz_pool.h"

#include <cerrno>

#include "tq/core/settings.h"
#include "tq/ops/guarded.h"

namespace tq::sz {
namespace {
std::function<void(const std::string&)> task_hook;
}  // namespace

void set_write_pool_task_hook(std::function<void(const std::string&)> hook) {
  task_hook = std::move(hook);
}

bool disk_full(int error) { return error == ENOSPC || error == EDQUOT; }

WritePool::WritePool(ExtractSink& sink_, OpEnv& env_, unsigned count, OnWritten on_written_)
    : sink(sink_), env(env_), on_written(std::move(on_written_)) {
  try {
    // If a later thread cannot start, the destructor will not run for the half-built pool, so the
    // ones already started are stopped and joined here; destroying a joinable thread would end the
    // program.
    for (unsigned i = 0; i < count; ++i) threads.push_back(start_thread([this] { work(); }));
  } catch (...) {
    {
      std::lock_guard<std::mutex> guard(lock);
      stopping = true;
    }
    work_available.notify_all();
    for (std::thread& t : threads) t.join();
    throw;
  }
}

WritePool::~WritePool() {
  {
    std::lock_guard<std::mutex> guard(lock);
    stopping = true;
  }
  work_available.notify_all();
  for (std::thread& t : threads) t.join();
}

void WritePool::put(Task task) {
  std::unique_lock<std::mutex> guard(lock);
  space_available.wait(guard, [&] {
    return queue.empty() ||
           (queue.size() < kMaxTasks && queued_bytes + task.data.size() <= kMaxBytes);
  });
  const uint64_t bytes = task.data.size();
  queue.push_back(std::move(task));
  queued_bytes += bytes;
  work_available.notify_one();
}

void WritePool::flush() {
  std::unique_lock<std::mutex> guard(lock);
  idle.wait(guard, [&] { return queue.empty() && in_flight == 0; });
}

void WritePool::work() {
  for (;;) {
    std::unique_lock<std::mutex> guard(lock);
    work_available.wait(guard, [&] { return stopping || !queue.empty(); });
    // An empty queue here means stopping is set; tasks still queued at that moment are handled
    // first.
    if (queue.empty()) return;
    Task task = std::move(queue.front());
    queue.pop_front();
    queued_bytes -= task.data.size();
    // Raised under the same lock as the removal, so flush cannot see the task as neither queued
    // nor in flight.
    ++in_flight;
    space_available.notify_one();
    guard.unlock();

    if (!stopped() && !env.progress->cancelled()) {
      // Declared outside the guarded call so that a file already begun outlives an exception and
      // can be aborted.
      std::unique_ptr<OutFile> out;
      const tq_result rc = guarded([&] {
        write(task, out);
        return TQ_OK;
      });
      if (rc != TQ_OK) {
        // Whatever of the file was begun goes; the operation fails as its guard would.
        sink.abort_file(std::move(out));
        int32_t none = 0;
        thrown.compare_exchange_strong(none, rc);
      }
    }
    task = Task{};

    guard.lock();
    if (--in_flight == 0 && queue.empty()) idle.notify_all();
  }
}

void WritePool::write(Task& task, std::unique_ptr<OutFile>& out) {
  if (task_hook) task_hook(task.item.name);
  if (sink.begin_file(task.item, out) != 0) return;
  if (!task.data.empty()) out->write(task.data.data(), task.data.size());
  int32_t error = 0;
  const std::string placed = sink.end_file(std::move(out), task.item, task.kind, task.detail, &error);
  // Only a full disk or quota stops the whole pool; the code of another file error is not acted on
  // here.
  if (disk_full(error)) failed.exchange(true);
  if (!placed.empty() && task.kind == 0 && on_written) on_written(task.handler, placed);
}

}  // namespace tq::sz
