// The shared extraction schedule: the work order, the gate and the work list's workers.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "tq/ops/extract_schedule.h"
#include "tq/ops/parallel.h"
#include "tests/support/RefusingNew.h"

namespace {

TEST(ExtractSchedule, BigItemsFirstThenSmallByOrder) {
  const uint64_t M = tq::kBigItem;
  // index, size, position, big
  const std::vector<tq::WorkItem> items = {
      {0, 10, 500, false}, {1, 9 * M, 100, true}, {2, 30, 300, false},
      {3, 30, 200, false}, {4, 20 * M, 900, true}, {5, 1, 50, true},  // big by packed size
  };
  struct Case {
    uint32_t order;
    std::vector<uint32_t> want;
  };
  for (const Case& c : {Case{0, {4, 1, 5, 3, 2, 0}}, Case{1, {4, 1, 5, 3, 2, 0}},
                        Case{7, {4, 1, 5, 3, 2, 0}}}) {
    SCOPED_TRACE(c.order);
    EXPECT_EQ(tq::order_work(items, c.order), c.want);
  }
  // Largest first among the small ones, ties by position.
  const std::vector<tq::WorkItem> small = {{0, 5, 30, false}, {1, 50, 20, false}, {2, 5, 10, false}};
  EXPECT_EQ(tq::order_work(small, 1), (std::vector<uint32_t>{1, 2, 0}));
  EXPECT_EQ(tq::order_work(small, 0), (std::vector<uint32_t>{2, 1, 0}));
}

TEST(ExtractSchedule, WorkersAndGate) {
  tq::OpEnv env(nullptr, nullptr, nullptr, 8, 0);
  EXPECT_EQ(tq::extract_workers(env, 3), 3);
  EXPECT_EQ(tq::extract_workers(env, 0), 1);
  EXPECT_EQ(tq::extract_workers(env, 1000), 8);
  tq::OpEnv many(nullptr, nullptr, nullptr, 500, 0);
  EXPECT_EQ(tq::extract_workers(many, 1000), 64);
  EXPECT_EQ(tq::extract_gate_width(2), 2);
  EXPECT_EQ(tq::extract_gate_width(64), 4);

  // Every position once; never more than the gate's width inside it at a time.
  std::vector<std::atomic<int>> seen(2000);
  tq::CountingGate gate(3);
  std::atomic<int> inside{0}, most{0};
  tq::run_work_list(seen.size(), 8, env, [&](size_t pos, int worker) {
    ASSERT_LT(worker, 8);
    ++seen[pos];
    gate.acquire();
    const int now = ++inside;
    int m = most.load();
    while (now > m && !most.compare_exchange_weak(m, now)) {
    }
    std::this_thread::yield();
    --inside;
    gate.release();
  });
  for (const auto& s : seen) EXPECT_EQ(s.load(), 1);
  EXPECT_LE(most.load(), 3);
}

TEST(ExtractSchedule, CancelStopsTakingWork) {
  tq::OpEnv env(nullptr, nullptr, nullptr, 4, 0);
  // Counting and cancelling under one lock: a worker preempted between the two would let the
  // others run on. After the cancel each other worker may finish only the item it already took.
  std::mutex lock;
  int done = 0;
  tq::run_work_list(10000, 4, env, [&](size_t, int) {
    std::lock_guard<std::mutex> hold(lock);
    if (++done == 10) env.progress->cancel = 1;
  });
  EXPECT_GE(done, 10);
  EXPECT_LE(done, 10 + 3);
}

// What a body throws, on a started thread or the calling one, leaves the calling thread once
// every thread is joined: in the work list and in the index-parallel loop.
TEST(ArchiverLoops, ExceptionLeavesOnTheCallingThread) {
  using Body = std::function<void(size_t)>;
  const struct {
    const char* name;
    std::function<void(tq::OpEnv&, const Body&)> loop;
  } loops[] = {
      {"work list", [](tq::OpEnv& env, const Body& body) { tq::run_work_list(100000, 4, env, [&](size_t i, int) { body(i); }); }},
      {"index-parallel loop", [](tq::OpEnv& env, const Body& body) { tq::for_each_parallel(100000, env, body); }},
  };
  for (const auto& l : loops) {
    for (bool onCaller : {false, true}) {
      SCOPED_TRACE(std::string(l.name) + (onCaller ? ", thrown on the calling thread" : ", thrown on a started thread"));
      tq::OpEnv env(nullptr, nullptr, nullptr, 4, 0);
      const std::thread::id caller = std::this_thread::get_id();
      std::atomic<bool> threw{false};
      EXPECT_THROW(l.loop(env,
                          [&](size_t) {
                            const bool mine = (std::this_thread::get_id() == caller) == onCaller;
                            if (mine && !threw.exchange(true)) throw std::bad_alloc();
                            // The others wait for the throw, so it is sure to come.
                            while (!threw.load()) std::this_thread::yield();
                          }),
                   std::bad_alloc);
    }
  }
}

// No memory for a thread, or for keeping one started, leaves the work to the threads there are:
// every index is done once and the process goes on.
TEST(ExtractSchedule, NoMemoryForAThreadLeavesTheWorkToTheOthers) {
  for (int passes = 0; passes < 6; ++passes) {
    SCOPED_TRACE(passes);
    tq::OpEnv env(nullptr, nullptr, nullptr, 4, 0);
    std::vector<std::atomic<int>> calls(1000);
    testsupport::RefuseNewAfter(passes, 1);
    EXPECT_NO_THROW(tq::run_work_list(calls.size(), 4, env, [&](size_t i, int) { ++calls[i]; }));
    testsupport::RefuseNew(0);
    for (size_t i = 0; i < calls.size(); ++i) ASSERT_EQ(calls[i].load(), 1) << i;
  }
}

}  // namespace
