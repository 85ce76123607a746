// Progress objects: the snapshot, the cut of the current name, and pause and cancel as
// workers see them.
#include "tq/ops/progress.h"
#include "tq/tq.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Exercises a progress object from both sides: the C calls with which a host reads, pauses and
// cancels it, and the counters, current name and wait_if_paused that a working thread uses.
// Counters are written directly and read back as a snapshot through tq_progress_get. The pause
// tests run wait_if_paused on a second thread, see that it is still blocked, then resume or cancel
// from the test thread. The value it returns, true for stop, tells which of the two ended the
// wait.
std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Progress, SnapshotCopiesCountersAndFlags) {
  tq_progress* p = tq_progress_new();
  ASSERT_NE(p, nullptr);
  tq_progress_info info;
  // Filled with 0x55 so that the zeros and the empty name checked below can only come from
  // tq_progress_get.
  std::memset(&info, 0x55, sizeof info);
  tq_progress_get(p, &info);
  EXPECT_EQ(info.bytes_done, 0u);
  EXPECT_EQ(info.state, 0u);
  EXPECT_EQ(info.paused, 0);
  EXPECT_EQ(info.cancelled, 0);
  EXPECT_STREQ(info.current, "");
  p->bytes_done += 10;
  p->bytes_total = 20;
  p->items_done += 1;
  p->items_total = 2;
  p->state = TQ_STATE_FINISHING;
  p->set_current("dir/file.txt");
  tq_progress_set_paused(p, true);
  tq_progress_cancel(p);
  tq_progress_get(p, &info);
  EXPECT_EQ(info.bytes_done, 10u);
  EXPECT_EQ(info.bytes_total, 20u);
  EXPECT_EQ(info.items_done, 1u);
  EXPECT_EQ(info.items_total, 2u);
  EXPECT_EQ(info.state, 2u);
  EXPECT_EQ(info.paused, 1);
  EXPECT_EQ(info.cancelled, 1);
  EXPECT_STREQ(info.current, "dir/file.txt");
  tq_progress_set_paused(p, false);
  tq_progress_get(p, &info);
  EXPECT_EQ(info.paused, 0);
  EXPECT_EQ(info.cancelled, 1) << "cancel is permanent";
  tq_progress_free(p);
}

TEST(Progress, CurrentNameIsCutAtACharacterBoundary) {
  const std::string han = "\xed\x95\x9c";
  struct Case {
    std::string name;
    size_t expected;
  };
  // The buffer holds 1024 bytes with the terminator, so at most 1023 bytes of name fit, and a
  // character that would be split is dropped whole. One han is three bytes: 341 of them fill 1023
  // exactly, while "a" and 340 of them make 1021 and the next would end at 1024.
  const Case cases[] = {
      {std::string(1023, 'a'), 1023},
      {std::string(1024, 'a'), 1023},
      {std::string(1022, 'a') + han + std::string(975, 'b'), 1022},  // byte 1023 mid-character
      {std::string(1021, 'a') + han, 1021},                          // 1024 bytes
      {std::string(1020, 'a') + han, 1023},                          // ends exactly at 1023
      {Repeat(han, 700), 1023},                                      // 2100 bytes
      {"a" + Repeat(han, 700), 1021},
  };
  tq_progress p;
  for (const Case& c : cases) {
    p.set_current(c.name);
    tq_progress_info info;
    tq_progress_get(&p, &info);
    EXPECT_EQ(std::strlen(info.current), c.expected);
    EXPECT_TRUE(std::string(info.current) == c.name.substr(0, c.expected)) << c.expected;
  }
}

// A worker that waits on the progress object, and tells what it saw.
struct Worker {
  explicit Worker(tq_progress& p) : progress(p) {
    // The flag is set just before the wait, so the constructor returns once the thread runs,
    // perhaps a moment before it blocks. The tests therefore still watch the result for a while.
    result = std::async(std::launch::async, [this] {
      entered = true;
      return progress.wait_if_paused();
    });
    while (!entered) std::this_thread::yield();
  }
  tq_progress& progress;
  std::atomic<bool> entered{false};
  // Declared last, so destroyed first: the destructor of a future from std::async waits for its
  // thread, which still uses the two members above.
  std::future<bool> result;
};

TEST(Progress, PauseBlocksUntilResumed) {
  tq_progress p;
  // Paused before the worker starts, or wait_if_paused could return at once and leave nothing to
  // wake.
  tq_progress_set_paused(&p, true);
  Worker w(p);
  // Still waiting a while after it started: the pause holds it.
  EXPECT_EQ(w.result.wait_for(100ms), std::future_status::timeout);
  tq_progress_set_paused(&p, false);
  ASSERT_EQ(w.result.wait_for(30s), std::future_status::ready) << "resume wakes it";
  EXPECT_FALSE(w.result.get());
}

TEST(Progress, CancelWakesAPausedWorker) {
  tq_progress p;
  tq_progress_set_paused(&p, true);
  Worker w(p);
  EXPECT_EQ(w.result.wait_for(100ms), std::future_status::timeout);
  tq_progress_cancel(&p);
  ASSERT_EQ(w.result.wait_for(30s), std::future_status::ready) << "cancel wakes it";
  EXPECT_TRUE(w.result.get()) << "and it stops";
}

TEST(Progress, NotPausedDoesNotWait) {
  tq_progress p;
  EXPECT_FALSE(p.wait_if_paused());
  tq_progress_cancel(&p);
  EXPECT_TRUE(p.wait_if_paused());
}

TEST(Progress, NullObjectsAreAccepted) {
  tq_progress_info info;
  std::memset(&info, 0x55, sizeof info);
  tq_progress_get(nullptr, &info);
  EXPECT_EQ(info.bytes_done, 0x5555555555555555u) << "nothing written";
  tq_progress p;
  tq_progress_get(&p, nullptr);
  tq_progress_cancel(nullptr);
  tq_progress_set_paused(nullptr, true);
  tq_progress_free(nullptr);
}

TEST(Progress, SnapshotLayout) {
  // Hosts read the record by the header's layout: paused before cancelled, then the name.
  EXPECT_LT(offsetof(tq_progress_info, paused), offsetof(tq_progress_info, cancelled));
  // The flag takes one byte and the name follows it without padding.
  EXPECT_EQ(offsetof(tq_progress_info, current), offsetof(tq_progress_info, cancelled) + 1);
  EXPECT_EQ(sizeof(tq_progress_info::current), 1024u);
}

}  // namespace
