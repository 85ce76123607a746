#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/dispatch/OperationQueue.h"

namespace {

TEST(OperationQueue, OneAtATimeRunsInOrder) {
  std::vector<int> order;
  std::mutex m;
  {
    plat::OperationQueue q("test.serial", 1, plat::QosClass::Utility);
    for (int i = 0; i < 50; ++i)
      q.AddOperation([&, i] {
        std::lock_guard<std::mutex> hold(m);
        order.push_back(i);
      });
    q.WaitUntilAllOperationsAreFinished();
    EXPECT_EQ(order.size(), 50u);
  }
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

// Operations that wait for each other show how many run at once without timing anything.
TEST(OperationQueue, NeverMoreThanTheMaximum) {
  for (size_t max : {1u, 2u, 3u}) {
    plat::OperationQueue q("test.bounded", max, plat::QosClass::UserInitiated);
    std::atomic<int> running{0}, peak{0};
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    const int total = 12;
    for (int i = 0; i < total; ++i)
      q.AddOperation([&] {
        const int now = ++running;
        int p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        {
          // Hold until the rest of this one's batch of max operations is in (or all are).
          std::unique_lock<std::mutex> hold(m);
          const int batchEnd = std::min(total, (arrived / int(max) + 1) * int(max));
          ++arrived;
          cv.notify_all();
          cv.wait(hold, [&] { return arrived >= batchEnd; });
        }
        --running;
      });
    q.WaitUntilAllOperationsAreFinished();
    EXPECT_EQ(peak.load(), int(max)) << max;
  }
}

// An idle worker woken for one operation must not swallow the start of a second worker:
// two operations that wait for each other both run.
TEST(OperationQueue, IdleWorkerDoesNotHoldBackASecond) {
  plat::OperationQueue q("test.idle", 2, plat::QosClass::Default);
  q.AddOperation([] {});
  q.WaitUntilAllOperationsAreFinished();  // one worker now idle
  std::mutex m;
  std::condition_variable cv;
  int in = 0;
  for (int i = 0; i < 2; ++i)
    q.AddOperation([&] {
      std::unique_lock<std::mutex> hold(m);
      ++in;
      cv.notify_all();
      cv.wait(hold, [&] { return in == 2; });
    });
  q.WaitUntilAllOperationsAreFinished();
  EXPECT_EQ(in, 2);
}

TEST(OperationQueue, WorkersRunAtTheQueueClass) {
  plat::OperationQueue q("test.qos", 2, plat::QosClass::UserInitiated);
  std::atomic<int> seen{-1};
  std::thread::id worker;
  q.AddOperation([&] {
    seen = int(plat::CurrentQosClass());
    worker = std::this_thread::get_id();
  });
  q.WaitUntilAllOperationsAreFinished();
  EXPECT_EQ(seen.load(), int(plat::QosClass::UserInitiated));
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_EQ(q.name(), "test.qos");
  EXPECT_EQ(q.maxConcurrentOperationCount(), 2u);
}

TEST(OperationQueue, DestructionRunsWhatIsQueued) {
  std::atomic<int> done{0};
  {
    plat::OperationQueue q("test.drain", 1, plat::QosClass::Default);
    for (int i = 0; i < 20; ++i) q.AddOperation([&] { ++done; });
  }
  EXPECT_EQ(done.load(), 20);
}

// What an operation captured is released before the queue counts it finished.
TEST(OperationQueue, CapturesAreReleasedWhenFinished) {
  plat::OperationQueue q("test.release", 2, plat::QosClass::Default);
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  q.AddOperation([held] { (void)held; });
  held.reset();
  q.WaitUntilAllOperationsAreFinished();
  EXPECT_TRUE(watch.expired());
}

// An operation that throws counts as finished, and the worker runs the next ones.
TEST(OperationQueue, ThrowingOperationIsFinishedAndTheQueueGoesOn) {
  plat::OperationQueue q("test.throws", 1, plat::QosClass::Utility);
  std::atomic<int> ran{0};
  q.AddOperation([] { throw std::bad_alloc(); });
  q.AddOperation([&] { ++ran; });
  q.AddOperation([] { throw std::runtime_error("operation failed"); });
  q.AddOperation([&] { ++ran; });
  q.WaitUntilAllOperationsAreFinished();
  EXPECT_EQ(ran.load(), 2);
}

}  // namespace
