// Temporary and metadata names, pattern lists, and the index-parallel loop.
#include "tq/ops/name_filters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "tq/ops/op_env.h"
#include "tq/ops/parallel.h"
#include "tq/core/settings.h"
#include "tests/support/RefusingNew.h"

namespace {

TEST(NameFilters, TemporaryNames) {
  struct Case {
    const char* name;
    bool temp;
  };
  const Case cases[] = {
      {"out.zip.tqpart-0123abcd", true},
      {"x.tqtmp-deadbeef", true},   // 16 bytes
      {"a.tqtar-00000000", true},
      {".tqtar-00000000", false},   // 15 bytes
      {"x.tqpart-0123ABCD", false},  // upper case is not ours
      {"x.tqpart-0123abc", false},  // seven digits
      {"x.tqpart-0123abcdX", false},
      {"x.tqold-0123abcd", false},  // moved-aside files are not swept by this name
      {"x.tqtmp0123abcd", false},
      {"dir/x.tqtmp-0123abcd", true},
      {"file.txt", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(tq::is_temp_name(c.name), c.temp) << c.name;
}

TEST(NameFilters, MacMetadata) {
  struct Case {
    const char* path;
    bool meta;
  };
  const Case cases[] = {
      {"a/__MACOSX/b.jpg", true},
      {"__MACOSX", true},
      {"._a", true},
      {"dir/._photo.jpg", true},
      {"._", false},
      {"dir/._", false},
      {"d/.DS_Store", true},
      {".DS_Store2", false},
      {"x.DS_Store", false},
      {"a/b._c", false},
      {"__macosx/a", false},
      {"a//._x", true},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(tq::is_mac_meta_name(c.path), c.meta) << c.path;
}

TEST(NameFilters, WindowsMetadata) {
  struct Case {
    const char* path;
    bool meta;
  };
  const Case cases[] = {
      {"Thumbs.db", true},    {"dir/THUMBS.DB", true}, {"thumbs.db/x", false},
      {"thumbs.db.bak", false}, {"mythumbs.db", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(tq::is_windows_meta_name(c.path), c.meta) << c.path;
}

TEST(NameFilters, PatternLists) {
  struct Case {
    const char* text;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {" a ; ;b,\tc \n", {"a", "b", "c"}},
      {"*.tmp,,*.bak", {"*.tmp", "*.bak"}},
      {"x\r\ny", {"x\r", "y"}},  // a carriage return belongs to the item
      {"two words", {"two words"}},
      {"caf" "e\xcc\x81", {"caf\xc3\xa9"}},
      {"", {}},
      {" \t ;\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(tq::parse_patterns(c.text), c.items) << c.text;
  EXPECT_TRUE(tq::parse_patterns(nullptr).empty());
}

// Every call waits until the expected number of threads has arrived, so each of them is
// seen holding an index; more threads than expected show as more distinct ids.
// Threads of this process, from the kernel's task list.
size_t ThreadCount() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

TEST(ParallelLoop, EachIndexOnceOnTheExpectedThreads) {
  struct Case {
    uint32_t threads;  // 0: the library default
    size_t n;
    size_t width;
  };
  const Case cases[] = {
      {8, 64, 1}, {8, 65, 2}, {16, 10000, 8}, {3, 10000, 3},
      {1, 10000, 1}, {0, 1000, 5}, {8, 0, 0}, {2, 1, 1},
  };
  tq::set_default_threads(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, " + std::to_string(c.n) + " indices");
    tq::OpEnv env(nullptr, nullptr, nullptr, c.threads);
    std::vector<std::atomic<int>> calls(c.n);
    std::mutex m;
    std::condition_variable cv;
    std::set<std::thread::id> seen;
    bool timed_out = false;
    // Workers are all started before the caller's first call, and none may finish before
    // the caller has counted them there: a worker too many is seen even when it would get
    // no index.
    const std::thread::id caller = std::this_thread::get_id();
    const size_t threads_before = ThreadCount();
    size_t threads_during = 0;
    bool counted = false;
    tq::for_each_parallel(c.n, env, [&](size_t i) {
      ++calls[i];
      std::unique_lock<std::mutex> lock(m);
      if (std::this_thread::get_id() == caller && !counted) {
        threads_during = ThreadCount();
        counted = true;
      }
      seen.insert(std::this_thread::get_id());
      cv.notify_all();
      if (!cv.wait_for(lock, std::chrono::seconds(30),
                       [&] { return counted && seen.size() >= c.width; }))
        timed_out = true;
    });
    EXPECT_FALSE(timed_out);
    for (size_t i = 0; i < c.n; ++i) ASSERT_EQ(calls[i].load(), 1) << i;
    EXPECT_EQ(seen.size(), c.width);
    if (c.width) {
      EXPECT_TRUE(seen.count(caller)) << "the caller works too";
      EXPECT_EQ(threads_during - threads_before, c.width - 1) << "workers started";
    }
  }
}

// No memory for a worker, or for keeping one started, is an exception on the calling thread
// once the workers there are have stopped; no index is done twice and the process goes on.
TEST(ForEachParallel, NoMemoryForAWorkerLeavesOnTheCallingThread) {
  for (int passes = 0; passes < 6; ++passes) {
    SCOPED_TRACE(passes);
    tq::OpEnv env(nullptr, nullptr, nullptr, 4);
    std::vector<std::atomic<int>> calls(1000);
    bool threw = false;
    testsupport::RefuseNewAfter(passes, 1);
    try {
      tq::for_each_parallel(calls.size(), env, [&](size_t i) { ++calls[i]; });
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    testsupport::RefuseNew(0);
    // The room for three workers, then each worker's body and thread: seven allocations,
    // so every pass is refused one.
    EXPECT_TRUE(threw);
    for (size_t i = 0; i < calls.size(); ++i) {
      const int n = calls[i].load();
      ASSERT_TRUE(threw ? n <= 1 : n == 1) << i << " called " << n;
    }
  }
}

}  // namespace
