// Worker threads that create, write and place small entries the decoder buffered, so that
// making many small files overlaps with decoding.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tq/ops/extract_sink.h"
#include "tq/ops/op_env.h"

namespace tq::sz {

class WritePool {
 public:
  struct Task {
    SinkItem item;
    uint32_t handler = 0;
    std::vector<uint8_t> data;
    int32_t kind = 0;
    std::string detail;
  };
  using OnWritten = std::function<void(uint32_t handler, const std::string& path)>;

  static constexpr size_t kMaxTasks = 8192;
  static constexpr uint64_t kMaxBytes = 0x4000000;  // 64 MiB queued

  WritePool(ExtractSink& sink, OpEnv& env, unsigned threads, OnWritten on_written);
  // Finishes the queue and joins the workers.
  ~WritePool();
  WritePool(const WritePool&) = delete;
  WritePool& operator=(const WritePool&) = delete;

  // Blocks while the queue is full; an empty queue takes a task of any size.
  void put(Task task);
  // Waits until every queued task is finished.
  void flush();

  std::atomic<bool> failed{false};  // a file could not be written: the disk or quota is full
  // A task threw (8 no memory, else 10): its file is removed and the run ends with this.
  std::atomic<int32_t> thrown{0};
  bool stopped() const { return failed.load() || thrown.load() != 0; }

 private:
  void work();
  void write(Task& task, std::unique_ptr<OutFile>& out);

  ExtractSink& sink;
  OpEnv& env;
  OnWritten on_written;
  std::mutex lock;
  std::condition_variable work_available, space_available, idle;
  std::deque<Task> queue;
  uint64_t queued_bytes = 0;
  uint64_t in_flight = 0;
  bool stopping = false;
  std::vector<std::thread> threads;
};

// Called on a worker with an entry's name before it writes the entry; tests make the
// worker's allocations fail there. Set it only while no pool runs; empty removes it.
void set_write_pool_task_hook(std::function<void(const std::string& name)> hook);

// Whether an errno means that nothing more can be written anywhere on the destination.
bool disk_full(int error);

}  // namespace tq::sz
