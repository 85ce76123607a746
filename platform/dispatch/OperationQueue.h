// A bounded FIFO executor: operations run in the order they were added, at most a given
// number at once, each worker thread at the queue's quality-of-service class.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/QualityOfService.h"

namespace plat {

class OperationQueue {
 public:
  OperationQueue(std::string name, size_t maxConcurrentOperations, QosClass qos);
  // Runs what is still queued, then joins the workers.
  ~OperationQueue();
  OperationQueue(const OperationQueue&) = delete;
  OperationQueue& operator=(const OperationQueue&) = delete;

  const std::string& name() const { return name_; }
  size_t maxConcurrentOperationCount() const { return max_; }
  QosClass qualityOfService() const { return qos_; }

  // Queues one operation; a worker is started when fewer than the maximum exist. What an
  // operation throws is dropped, and the operation counts as finished.
  void AddOperation(std::function<void()> operation);
  // Blocks until nothing is queued or running.
  void WaitUntilAllOperationsAreFinished();

 private:
  void Work();

  const std::string name_;
  const size_t max_;
  const QosClass qos_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> pending_;
  std::vector<std::thread> workers_;
  size_t running_ = 0;
  size_t waiting_ = 0;
  bool stopping_ = false;
};

}  // namespace plat
