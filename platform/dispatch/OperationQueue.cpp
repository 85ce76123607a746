#include "platform/dispatch/OperationQueue.h"

#include <pthread.h>

#include <utility>

namespace plat {

OperationQueue::OperationQueue(std::string name, size_t maxConcurrentOperations, QosClass qos)
    : name_(std::move(name)), max_(maxConcurrentOperations ? maxConcurrentOperations : 1), qos_(qos) {}

OperationQueue::~OperationQueue() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

void OperationQueue::AddOperation(std::function<void()> operation) {
  if (!operation) return;
  std::unique_lock<std::mutex> hold(lock_);
  pending_.push_back(std::move(operation));
  // Idle workers that were woken but have not yet taken an operation still count as
  // waiting: a new worker is due whenever they are fewer than the operations queued.
  if (pending_.size() > waiting_ && workers_.size() < max_) workers_.emplace_back([this] { Work(); });
  hold.unlock();
  wake_.notify_one();
}

void OperationQueue::WaitUntilAllOperationsAreFinished() {
  std::unique_lock<std::mutex> hold(lock_);
  idle_.wait(hold, [this] { return pending_.empty() && running_ == 0; });
}

void OperationQueue::Work() {
  SetCurrentQosClass(qos_);
  pthread_setname_np(pthread_self(), name_.substr(name_.size() > 15 ? name_.size() - 15 : 0).c_str());
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    ++waiting_;
    wake_.wait(hold, [this] { return stopping_ || !pending_.empty(); });
    --waiting_;
    if (pending_.empty()) return;  // stopping with nothing left
    std::function<void()> op = std::move(pending_.front());
    pending_.pop_front();
    ++running_;
    hold.unlock();
    // An operation reports its own failures: one that throws still counts as finished, and
    // the exception must not leave the worker.
    try {
      op();
    } catch (...) {
    }
    op = nullptr;  // what the operation held goes before it counts as finished
    hold.lock();
    --running_;
    if (pending_.empty() && running_ == 0) idle_.notify_all();
  }
}

}  // namespace plat
