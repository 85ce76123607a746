// The preload workers: the window they walk, how many of them run, the test put delay, the
// in-flight table with its priority record, the read gate, and stop and restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "arc/ArchivePool.h"
#include "core/SourceRead.h"
#include "platform/dispatch/QualityOfService.h"
#include "tests/core/engine/host_testutil.h"

namespace {

using namespace enginetest;

std::wstring W(const std::filesystem::path& p) { return pellcore::PathToWide(p.string()); }

// An explicit list of n paths that do not exist, with the workers off: the window is walked
// by hand, as a worker takes it.
class PreloadWindow : public ::testing::Test {
 protected:
  void List(int n) {
    std::vector<std::wstring> paths;
    std::vector<uint64_t> sizes;
    for (int i = 0; i < n; ++i) {
      paths.push_back(W(dir.path() / ("missing" + std::to_string(i) + ".png")));
      sizes.push_back(1000);
    }
    host.list.SetExplicitList(paths, paths[0], pellcore::ExplicitKind::None, sizes);
    Enumerate(host.list);
    ASSERT_EQ(host.list.Count(), static_cast<size_t>(n));
    host.engine.SetPreloadWorkersOffForTesting(true);
    host.engine.Start(&host.list);
  }
  std::vector<int> PopAll() {
    std::vector<int> out;
    int32_t i;
    while (out.size() < 1000 && host.engine.PreloadPopForTesting(i)) out.push_back(i);
    return out;
  }

  FakeClock clock;
  FakeMemory memory{64ull * 1024 * kMiB};  // a cache budget of 4 GiB: the cap
  testsupport::TempDir dir;
  TestHost host;
};

TEST_F(PreloadWindow, HandsOutNearestFirstMostlyAhead) {
  List(30);
  EXPECT_FALSE(host.engine.PreloadWindowForTesting().valid);
  host.engine.Navigate(11, 1);
  const auto w = host.engine.PreloadWindowForTesting();
  EXPECT_TRUE(w.valid);
  EXPECT_EQ(w.fwdNext, 12);
  EXPECT_EQ(w.bwdNext, 10);
  EXPECT_EQ(w.speed, 4.0);
  EXPECT_EQ(PopAll(), (std::vector<int>{12, 13, 14, 15, 10, 16, 17, 18, 19, 9}));
  // Past 500 ms of the navigation the backward window is as wide as the forward one.
  clock.Advance(600);
  EXPECT_EQ(PopAll(), (std::vector<int>{8, 7, 6, 5, 4, 3}));
}

TEST_F(PreloadWindow, ReversalRestartsCursorsAndKeptDirectionKeepsWorkAhead) {
  List(40);
  host.engine.Navigate(11, 1);
  int32_t i;
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(host.engine.PreloadPopForTesting(i));  // 12, 13, 14
  clock.Advance(300);
  host.engine.Navigate(12, 1);
  auto w = host.engine.PreloadWindowForTesting();
  EXPECT_EQ(w.fwdNext, 15) << "work handed out ahead is not handed out again";
  EXPECT_EQ(w.bwdNext, 11);
  clock.Advance(300);
  host.engine.Navigate(20, 1);
  w = host.engine.PreloadWindowForTesting();
  EXPECT_EQ(w.fwdNext, 21) << "a cursor left behind the anchor moves up to it";
  clock.Advance(300);
  host.engine.Navigate(19, -1);
  w = host.engine.PreloadWindowForTesting();
  EXPECT_EQ(w.dir, -1);
  EXPECT_EQ(w.fwdNext, 18);
  EXPECT_EQ(w.bwdNext, 20);
  EXPECT_TRUE(host.engine.PreloadPopForTesting(i));
  EXPECT_EQ(i, 18);
}

TEST_F(PreloadWindow, SpeedSaturatesAndResetsAfterTwoSeconds) {
  List(300);
  host.engine.Navigate(0, 1);
  for (int n = 1; n <= 20; ++n) {
    clock.Advance(1);
    host.engine.Navigate(n, 1);
  }
  EXPECT_EQ(host.engine.PreloadWindowForTesting().speed, 60.0);
  std::vector<int> got = PopAll();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(*std::max_element(got.begin(), got.end()), 20 + 120) << "ahead is twice the speed at 60 per second";
  clock.Advance(2500);
  host.engine.Navigate(21, 1);
  EXPECT_EQ(host.engine.PreloadWindowForTesting().speed, 4.0);
  clock.Advance(0.5);  // under a millisecond: no new sample, still clamped
  host.engine.Navigate(22, 1);
  EXPECT_EQ(host.engine.PreloadWindowForTesting().speed, 4.0);
}

TEST_F(PreloadWindow, FitBoundsTheWindowAhead) {
  struct Case {
    uint64_t budget;
    double avg;
    int fit;
  };
  const Case cases[] = {
      {100 * kMiB, 8.0 * kMiB, 7}, {0, 8.0 * kMiB, 512},     {10 * kMiB, 8.0 * kMiB, 4},
      {100 * kMiB, 100.0, 62},     {1ull << 40, 1.0 * kMiB, 512},
  };
  for (const Case& c : cases) EXPECT_EQ(Engine::PreloadFit(c.budget, c.avg), c.fit) << c.budget << " " << c.avg;

  List(100);
  // Images so large that seven fill five eighths of the 4 GiB budget.
  host.engine.SetAvgDecodedBytesForTesting(4096.0 * kMiB * 5 / 8 / 7.5);
  host.engine.Navigate(0, 1);
  for (int n = 1; n <= 10; ++n) {
    clock.Advance(1);
    host.engine.Navigate(n, 1);
  }
  clock.Advance(600);
  EXPECT_EQ(PopAll(), (std::vector<int>{11, 12, 13, 14, 9, 15, 16, 17, 8, 7, 6, 5, 4, 3}));
}

TEST_F(PreloadWindow, OneItemListHandsOutNothing) {
  List(1);
  host.engine.Navigate(0, 1);
  EXPECT_TRUE(PopAll().empty());
}

TEST_F(PreloadWindow, FailedIndexIsSkippedUntilReset) {
  List(30);
  host.engine.PreloadMarkFailed(13);
  host.engine.Navigate(11, 1);
  EXPECT_EQ(PopAll(), (std::vector<int>{12, 14, 15, 10, 16, 17, 18, 19, 9}));

  host.engine.NavigateToPath(W(dir / "missing0.png"));  // resets the window and the failed set
  EXPECT_FALSE(host.engine.PreloadWindowForTesting().valid);
  host.engine.Navigate(11, 1);
  EXPECT_EQ(PopAll().at(1), 13);

  // Failures past 4096 are not remembered.
  host.engine.NavigateToPath(W(dir / "missing0.png"));
  for (int i = 0; i < 4096; ++i) host.engine.PreloadMarkFailed(1000 + i);
  host.engine.PreloadMarkFailed(13);
  host.engine.Navigate(11, 1);
  EXPECT_EQ(PopAll().at(1), 13);
}

// Jobs a stopped pool had taken are stale and put nothing: the restarted pool takes them
// again, also when the user keeps going in the same direction.
TEST_F(PreloadWindow, RestartedPoolRetakesWhatTheStoppedPoolHadTaken) {
  const std::pair<const char*, std::function<void(Engine&)>> restarts[] = {
      {"shutdown and start",
       [this](Engine& e) {
         e.Shutdown();
         e.Start(&host.list);
       }},
      {"worker-count setting", [](Engine& e) { e.SetPreloadWorkers(e.PreloadWorkerCount() == 3 ? 4 : 3); }},
  };
  List(30);
  for (const auto& [name, restart] : restarts) {
    SCOPED_TRACE(name);
    host.engine.NavigateToPath(W(dir / "missing0.png"));
    host.engine.Navigate(11, 1);
    int32_t i;
    for (int n = 0; n < 3; ++n) ASSERT_TRUE(host.engine.PreloadPopForTesting(i));  // 12, 13, 14
    restart(host.engine);
    auto w = host.engine.PreloadWindowForTesting();
    EXPECT_TRUE(w.valid);
    EXPECT_EQ(w.fwdNext, 12);
    EXPECT_EQ(w.bwdNext, 10);
    clock.Advance(300);
    host.engine.Navigate(12, 1);
    ASSERT_TRUE(host.engine.PreloadPopForTesting(i));
    EXPECT_EQ(i, 13);
  }
}

TEST(PreloadPool, WorkerCountRules) {
  struct Case {
    unsigned cores;
    int64_t availMiB;  // -1: the query fails
    int setting;
    int want;
  };
  const Case cases[] = {
      {2, 100000, 0, 2},  {4, 100000, 0, 2}, {6, 100000, 0, 4}, {9, 100000, 0, 7},  {10, 100000, 0, 8},
      {32, 100000, 0, 8}, {32, 1000, 0, 4},  {32, 700, 0, 2},   {32, 100, 0, 2},    {32, -1, 0, 8},
      {6, -1, 0, 4},      {2, 100, 3, 3},    {32, 100000, 9, 8}, {32, 1000, 8, 8},
  };
  for (const Case& c : cases) {
    FakeMemory memory(c.availMiB < 0 ? 0 : uint64_t(c.availMiB) * kMiB);
    if (c.availMiB < 0) memory.Fail();
    Engine e(nullptr, nullptr);
    e.SetCoreCountForTesting(c.cores);
    e.SetPreloadWorkers(c.setting);
    e.Start(nullptr);
    EXPECT_EQ(e.PreloadWorkerCount(), c.want) << c.cores << " cores " << c.availMiB << " MiB setting " << c.setting;
    e.Shutdown();
  }
}

TEST(PreloadPool, ChangedSettingRestartsThePool) {
  LogCapture log;
  FakeMemory memory(100000 * kMiB);
  Engine e(nullptr, nullptr);
  e.SetCoreCountForTesting(6);
  e.Start(nullptr);
  EXPECT_TRUE(log.Has("preload pool start workers=4 (manual=0 cores=6 availMB=100000)")) << log.All();
  e.SetPreloadWorkers(5);
  EXPECT_EQ(e.PreloadWorkerCount(), 5);
  EXPECT_TRUE(log.Has("preload workers setting=5 — pool restart (join ")) << log.All();
  e.SetPreloadWorkers(5);
  e.SetPreloadWorkers(0);  // automatic again
  EXPECT_EQ(e.PreloadWorkerCount(), 4);
  EXPECT_EQ(CountOf(log.All(), "pool restart"), 2u);
  e.Shutdown();
}

class PreloadEnv : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(PreloadEnv, PutDelayValues) {
  const std::pair<const char*, int> cases[] = {
      {"0", 0}, {"5001", 0}, {"0000000000000250", 0}, {"250", 250}, {"000000000000250", 250}, {"25x", 0}};
  for (auto [text, want] : cases) {
    EXPECT_EXIT(
        {
          setenv("PELLORA_PRELOAD_PUT_DELAY_MS", text, 1);
          std::exit(static_cast<int>(Engine::PreloadPutDelayMsForVerify()) == want ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << "PELLORA_PRELOAD_PUT_DELAY_MS=" << text;
  }
}

// A folder of n small images listed from the first.
void FolderList(TestHost& host, const std::filesystem::path& dir, int n) {
  for (int i = 0; i < n; ++i) MakeImage(dir, "p" + std::to_string(100 + i) + ".png", 40 + i, 30);
  host.list.SetAnchor(W(dir / "p100.png"), pellcore::Recurse::Off);
  Enumerate(host.list);
  ASSERT_EQ(host.list.Count(), static_cast<size_t>(n));
}

TEST_F(PreloadEnv, StopCutsThePutDelayShort) {
  testsupport::TempDir dir;
  for (int i = 0; i < 3; ++i) MakeImage(dir.path(), "p" + std::to_string(100 + i) + ".png", 40 + i, 30);
  EXPECT_EXIT(
      {
        setenv("PELLORA_PRELOAD_PUT_DELAY_MS", "5000", 1);
        LogCapture log;
        TestHost host;
        host.list.SetAnchor(W(dir.path() / "p100.png"), pellcore::Recurse::Off);
        Enumerate(host.list);
        host.engine.Start(&host.list);
        host.engine.Navigate(0, 1);
        int rc = 0;
        if (WaitUntil([&] { return log.Has("test preload put delay 5000ms w"); })) {
          const auto t0 = std::chrono::steady_clock::now();
          host.engine.Shutdown();
          const auto ms =
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
          if (ms >= 2500) rc = 3;  // the delay was not cut short
          if (log.Has("lane=preload")) rc = 4;  // a stopped pool put its image
        } else {
          rc = 2;
        }
        host.engine.Shutdown();
        host.list.Shutdown();
        std::exit(rc);
      },
      ::testing::ExitedWithCode(0), "");
}

// Three images; a worker preloading index 1 is held there until the test opens it.
class HeldWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    FolderList(host, dir.path(), 3);
    host.engine.SetPreloadHoldForTesting(hold.WorkerHook());
    host.engine.Start(&host.list);
    host.engine.Navigate(0, 1);
    ASSERT_TRUE(hold.WaitArrived());
  }
  void TearDown() override { hold.Open(); }  // a failed test must not leave the worker held

  LogCapture log;
  testsupport::TempDir dir;
  IndexHold hold{1};
  TestHost host;
};

TEST_F(HeldWorker, SecondDecoderWaitsForTheWorkerAndFindsItsImage) {
  EXPECT_FALSE(host.engine.InflightBegin(1)) << "the worker owns index 1";

  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    hold.Open();
  });
  pellcore::CancelToken token;  // never stale
  const double waited = host.engine.InflightWaitFor(1, token);
  opener.join();
  EXPECT_GE(waited, 200.0);
  EXPECT_EQ(CountOf(log.All(), "inflight-boost idx=1 w"), 1u) << log.All();
  pellcore::ImageData got;
  EXPECT_TRUE(host.engine.Cache().TryPeek(1, got));
  EXPECT_EQ(got.width, 41u);
  EXPECT_TRUE(host.engine.InflightBegin(1)) << "free again once the worker ended";
  host.engine.InflightEnd(1);
}

TEST_F(HeldWorker, NavigationToAnIndexAWorkerDecodesPicksItUp) {
  ASSERT_TRUE(host.WaitPublished(0, 0));
  host.engine.Navigate(1, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));  // the decode thread waits meanwhile
  hold.Open();
  ASSERT_TRUE(host.WaitPublished(1, 0));
  Engine::Published pub;
  ASSERT_TRUE(host.engine.TryGetCurrent(pub));
  EXPECT_EQ(pub.image.width, 41u);
  EXPECT_GE(pub.trace.inflightWaitMs, 200.0f);
  EXPECT_TRUE(log.Has("inflight-pickup seq=")) << log.All();
  EXPECT_EQ(CountOf(log.All(), "inflight-boost idx=1 w"), 1u) << log.All();
}

// A worker whose decode throws (no memory) marks the index failed, lets it go for the decode
// thread and takes the next one.
TEST(PreloadPool, DecodeThatThrowsFailsTheIndexAndTheWorkerGoesOn) {
  LogCapture log;
  testsupport::TempDir dir;
  TestHost host;
  FolderList(host, dir.path(), 4);
  std::atomic<bool> throwOnce{true};
  host.engine.SetPreloadHoldForTesting([&](int, int index) {
    if (index == 1 && throwOnce.exchange(false)) throw std::bad_alloc();
  });
  host.engine.SetPreloadWorkers(1);
  host.engine.Start(&host.list);
  host.engine.Navigate(0, 1);
  ASSERT_TRUE(WaitUntil([&] { return log.Has("preload-fail exception w0 idx=1"); })) << log.All();
  pellcore::ImageData got;
  EXPECT_TRUE(WaitUntil([&] { return host.engine.Cache().TryPeek(2, got); })) << log.All();
  EXPECT_TRUE(host.engine.InflightBegin(1)) << "let go";
  host.engine.InflightEnd(1);
  host.engine.Navigate(1, 1);
  EXPECT_TRUE(host.WaitPublished(1, 0));
  host.engine.Shutdown();
  host.list.Shutdown();
}

TEST(PreloadInflight, WaitEndsOnStaleTokenAndOnShutdown) {
  Engine e(nullptr, nullptr);
  e.Start(nullptr);
  ASSERT_TRUE(e.InflightBegin(7));  // owned here, so only the token or the stop can end a wait
  std::atomic<uint64_t> epoch{5};
  pellcore::CancelToken token;
  token.epochNow = &epoch;
  token.epochAtRequest = 5;
  std::thread mover([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    epoch = 6;
  });
  e.InflightWaitFor(7, token);
  mover.join();

  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    pellcore::CancelToken fresh;
    e.InflightWaitFor(7, fresh);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(returned.load());
  e.Shutdown();
  waiter.join();
  EXPECT_TRUE(returned.load());
}

// Counts the preload workers inside a plain-file read at once.
std::atomic<int> g_reading{0};
std::atomic<int> g_maxReading{0};
void CountingHook(void*, uint64_t) {
  if (plat::CurrentQosClass() != plat::QosClass::Utility) return;  // the decode thread is not gated
  const int now = ++g_reading;
  int seen = g_maxReading.load();
  while (now > seen && !g_maxReading.compare_exchange_weak(seen, now)) {
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  --g_reading;
}

TEST(PreloadGate, AtMostTwoPlainFileReadsAtOnce) {
  LogCapture log;
  testsupport::TempDir dir;
  TestHost host;
  FolderList(host, dir.path(), 12);
  g_maxReading = 0;
  pellcore::SetReadPieceHookForTesting(&CountingHook, nullptr);
  host.engine.SetPreloadWorkers(8);
  host.engine.Start(&host.list);
  host.engine.Navigate(0, 1);
  EXPECT_TRUE(WaitUntil([&] { return CountOf(log.All(), "lane=preload") >= 8; })) << log.All();
  host.engine.Shutdown();
  pellcore::SetReadPieceHookForTesting(nullptr, nullptr);
  EXPECT_EQ(g_maxReading.load(), 2);
}

// A read that throws inside the gate (no memory) lets its place go: with two places kept, no
// later read would get through.
thread_local int t_readThrowsLeft = 0;
void ThrowingRead(void*, uint64_t) {
  if (t_readThrowsLeft > 0) {
    --t_readThrowsLeft;
    throw std::bad_alloc();
  }
}

TEST(PreloadGate, AReadThatThrowsLetsItsPlaceGo) {
  LogCapture log;
  testsupport::TempDir dir;
  TestHost host;
  FolderList(host, dir.path(), 5);
  pellcore::SetReadPieceHookForTesting(&ThrowingRead, nullptr);
  host.engine.SetPreloadHoldForTesting([](int, int index) { t_readThrowsLeft = index == 1 || index == 2 ? 1 : 0; });
  host.engine.SetPreloadWorkers(1);
  host.engine.Start(&host.list);
  host.engine.Navigate(0, 1);
  EXPECT_TRUE(WaitUntil([&] {
    return log.Has("preload-fail exception w0 idx=1") && log.Has("preload-fail exception w0 idx=2");
  })) << log.All();
  pellcore::ImageData got;
  EXPECT_TRUE(WaitUntil([&] { return host.engine.Cache().TryPeek(3, got); })) << log.All();
  host.engine.Shutdown();
  pellcore::SetReadPieceHookForTesting(nullptr, nullptr);
  host.list.Shutdown();
}

// The read gate is process-wide: a second engine's workers, stopped inside two gated reads,
// keep the gate full while this engine's workers wait for it.
struct GateHold {
  std::mutex m;
  std::condition_variable cv;
  bool held = true;
  int inside = 0;
};
thread_local bool t_gateHolder = false;
void HoldInsideTheGate(void* ctx, uint64_t) {
  if (!t_gateHolder) return;
  auto* hold = static_cast<GateHold*>(ctx);
  std::unique_lock<std::mutex> lock(hold->m);
  ++hold->inside;
  hold->cv.notify_all();
  hold->cv.wait(lock, [&] { return !hold->held; });
}

TEST(PreloadGate, ShutdownReturnsWhileWorkersWaitForTheGateAndTheEnginePreloadsAgain) {
  LogCapture log;
  testsupport::TempDir holderDir, dir;
  TestHost holder, host;
  FolderList(holder, holderDir.path(), 6);
  FolderList(host, dir.path(), 6);
  GateHold hold;
  auto release = [&] {
    std::lock_guard<std::mutex> lock(hold.m);
    hold.held = false;
    hold.cv.notify_all();
  };
  pellcore::SetReadPieceHookForTesting(&HoldInsideTheGate, &hold);
  holder.engine.SetPreloadHoldForTesting([](int, int) { t_gateHolder = true; });
  holder.engine.SetPreloadWorkers(8);
  holder.engine.Start(&holder.list);
  holder.engine.Navigate(0, 1);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(hold.m);
    return hold.inside == 2;
  }));

  std::atomic<int> reached{0};
  host.engine.SetPreloadHoldForTesting([&](int, int) { ++reached; });
  host.engine.SetPreloadWorkers(8);
  host.engine.Start(&host.list);
  host.engine.Navigate(0, 1);
  ASSERT_TRUE(WaitUntil([&] { return reached.load() >= 2; }));
  // A hang guard only: Shutdown must not wait for the gate.
  auto stopped = std::async(std::launch::async, [&] { host.engine.Shutdown(); });
  const bool returned = stopped.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(returned);
  EXPECT_EQ(CountOf(log.All(), "lane=preload"), 0u) << "no worker got through the full gate";
  release();
  stopped.wait();
  holder.engine.Shutdown();
  pellcore::SetReadPieceHookForTesting(nullptr, nullptr);

  host.engine.Cache().InvalidateAll();
  const size_t before = CountOf(log.All(), "lane=preload");
  host.engine.Start(&host.list);
  host.engine.Navigate(5, -1);
  EXPECT_TRUE(WaitUntil([&] { return CountOf(log.All(), "lane=preload") >= before + 3; })) << log.All();
  // A worker logs its decode before it puts the image, so wait for the put itself.
  EXPECT_TRUE(WaitUntil([&] {
    pellcore::ImageData got;
    return host.engine.Cache().TryPeek(4, got);
  })) << log.All();
  host.engine.Shutdown();
}

// Holds the ring's direct read of one list index, made by a thread that marked itself.
struct RingReadHold {
  explicit RingReadHold(int i) : index(i) {}
  std::mutex m;
  std::condition_variable cv;
  const int index;
  bool held = true, reached = false;
  void Release() {
    std::lock_guard<std::mutex> lock(m);
    held = false;
    cv.notify_all();
  }
};
thread_local bool t_ringReader = false;
void HoldTheMarkedRead(void* ctx, int32_t listIndex) {
  auto* hold = static_cast<RingReadHold*>(ctx);
  if (!t_ringReader || listIndex != hold->index) return;
  std::unique_lock<std::mutex> lock(hold->m);
  hold->reached = true;
  hold->cv.notify_all();
  hold->cv.wait(lock, [&] { return !hold->held; });
}

bool LogLineHas(const std::string& log, const std::string& a, const std::string& b) {
  size_t at = 0;
  while ((at = log.find(a, at)) != std::string::npos) {
    const size_t start = log.rfind('\n', at), end = log.find('\n', at);
    const std::string line = log.substr(start == std::string::npos ? 0 : start, end == std::string::npos ? end : end - start);
    if (line.find(b) != std::string::npos) return true;
    at += a.size();
  }
  return false;
}

// A worker waits in the ring for an entry another reader extracts: Shutdown wakes it and
// returns without that read, the worker reads nothing by name for a stopping engine, and the
// restarted engine preloads the entry again.
TEST(PreloadRing, ShutdownReturnsWhileAWorkerWaitsInTheRingAndTheEnginePreloadsAgain) {
  LogCapture log;
  testsupport::TempDir dir;
  constexpr int kPages = 20, kHeld = 15;
  for (int i = 0; i < kPages; ++i) MakeImage(dir.path(), "p" + std::to_string(100 + i) + ".jpg", 40 + i, 30);
  auto r = testsupport::Run("cd " + testsupport::Quote(dir.path().string()) + " && zip -q -0 book.zip p1*.jpg");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  pellarc::ArchivePool pool(2);
  TestHost host;
  host.list.SetAnchorArchive(W(dir / "book.zip"), &pool);
  Enumerate(host.list);
  ASSERT_EQ(host.list.Count(), size_t{kPages});
  RingReadHold hold(kHeld);
  host.engine.Ring().SetExtractHookForTesting(&HoldTheMarkedRead, &hold);
  std::atomic<int> workersAtHeld{0};
  host.engine.SetPreloadHoldForTesting([&](int, int index) {
    if (index == kHeld) ++workersAtHeld;
  });
  host.engine.Start(&host.list);
  host.engine.SignalFolderEnumDone();  // the ring reads ahead from index 0: far from 15

  std::thread reader([&] {
    t_ringReader = true;
    pellarc::Buffer out;
    host.engine.Ring().Get(kHeld, out, nullptr, nullptr);
  });
  {
    std::unique_lock<std::mutex> lock(hold.m);
    ASSERT_TRUE(hold.cv.wait_for(lock, std::chrono::seconds(20), [&] { return hold.reached; }));
  }
  host.engine.Navigate(kHeld - 1, 1);
  const bool waiting = WaitUntil([&] { return workersAtHeld.load() == 1 && host.engine.Ring().WaitersForTesting(kHeld) == 1; });
  EXPECT_TRUE(waiting) << log.All();

  // A hang guard only: Shutdown must not wait for the held read.
  auto stopped = std::async(std::launch::async, [&] { host.engine.Shutdown(); });
  const bool returned = stopped.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  hold.Release();
  reader.join();
  stopped.wait();
  EXPECT_TRUE(returned);
  EXPECT_EQ(host.engine.Ring().WaitersForTesting(kHeld), 0);
  EXPECT_FALSE(LogLineHas(log.All(), "pool-direct", "p115.jpg")) << log.All();
  pellcore::ImageData got;
  EXPECT_FALSE(host.engine.Cache().TryPeek(kHeld, got)) << "a stopped worker put its image";
  host.engine.Ring().SetExtractHookForTesting(nullptr, nullptr);

  // Started again on the same list, in the same direction: the entry the stopped worker had
  // taken is preloaded.
  host.engine.Cache().InvalidateAll();
  host.engine.Start(&host.list);
  host.engine.SignalFolderEnumDone();
  host.engine.Navigate(kHeld - 1, 1);
  EXPECT_TRUE(WaitUntil([&] { return host.engine.Cache().TryPeek(kHeld, got); })) << log.All();
  EXPECT_EQ(got.width, 40u + kHeld);
  EXPECT_TRUE(WaitUntil([&] { return host.engine.Ring().GetStats().residentCount > 0; })) << "the ring reads ahead again";
  host.engine.Shutdown();
  host.list.Shutdown();
}

TEST(PreloadPool, WorkersFillTheCacheAndPreloadAgainAfterRestart) {
  LogCapture log;
  testsupport::TempDir dir;
  TestHost host;
  FolderList(host, dir.path(), 4);
  host.engine.Start(&host.list);
  host.engine.Navigate(0, 1);
  ASSERT_TRUE(WaitUntil([&] { return log.Has("lane=preload w") && log.Has("idx=3 43x30"); })) << log.All();
  EXPECT_GT(host.engine.PreloadIntervalMs(), 0.0);
  host.engine.Shutdown();

  host.engine.Cache().InvalidateAll();
  const size_t before = CountOf(log.All(), "lane=preload");
  host.engine.Start(&host.list);
  host.engine.Navigate(3, -1);
  EXPECT_TRUE(WaitUntil([&] { return CountOf(log.All(), "lane=preload") >= before + 3; })) << log.All();
  // The restarted pool may first take the old window again: wait for the new one's far end.
  pellcore::ImageData got;
  EXPECT_TRUE(WaitUntil([&] { return host.engine.Cache().TryPeek(0, got); })) << log.All();
}

TEST(PreloadPool, UndecodableItemIsMarkedFailedOnce) {
  LogCapture log;
  testsupport::TempDir dir;
  MakeImage(dir.path(), "p100.png", 40, 30);
  std::ofstream(dir.path() / "p101.png") << std::string(300, 'x');
  MakeImage(dir.path(), "p102.png", 42, 30);
  TestHost host;
  host.list.SetAnchor(W(dir.path() / "p100.png"), pellcore::Recurse::Off);
  Enumerate(host.list);
  ASSERT_EQ(host.list.Count(), 3u);
  host.engine.SetPreloadWorkers(1);
  host.engine.Start(&host.list);
  host.engine.Navigate(0, 1);
  ASSERT_TRUE(WaitUntil([&] { return log.Has("preload-fail w0 idx=1 ") && log.Has("idx=2 42x30"); })) << log.All();
  host.engine.SetTargetSize(800, 600);  // the cursors restart next to the shown index
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(CountOf(log.All(), "preload-fail w0 idx=1 "), 1u);
}

}  // namespace
