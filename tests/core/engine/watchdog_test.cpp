// The watchdog over the test host: one DecodeFailed 1 for a request left without result, none
// once anything was shown for it or when each navigation gets its answer in time, and a
// prompt end at Shutdown whether it waits on a deadline or without one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/core/engine/host_testutil.h"

namespace {

using namespace enginetest;
using Hold = Engine::DecodeHold;
using testsupport::Quote;

// Read once per process, at the first watchdog start; a child may have chosen its own.
const bool kThreshold = setenv("PELLORA_WATCHDOG_MS", "300", 0) == 0;

std::wstring W(const std::filesystem::path& p) { return pellcore::PathToWide(p.string()); }

int CountFailed(TestHost& host, int value) {
  int n = 0;
  for (const Event& e : host.Seen()) n += e.kind == EventKind::DecodeFailed && e.value == value;
  return n;
}

class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kThreshold);
    MakeImage(dir.path(), "a.png", 64, 48);
    MakeImage(dir.path(), "b.png", 70, 48);
    host.engine.SetDecodeHoldForTesting(gate.Hook());
  }
  void TearDown() override { gate.Open(); }
  void Start() {
    host.list.SetAnchor(W(dir / "a.png"), pellcore::Recurse::Off);
    Enumerate(host.list);
    host.engine.Start(&host.list);
  }

  testsupport::TempDir dir;
  LogCapture log;
  DecodeGate gate{Hold::BeforeTake, false};  // outlives the engine
  TestHost host;
};

TEST_F(WatchdogTest, HeldDecodeIsReportedOnceThenPublished) {
  Start();
  host.engine.Navigate(0, 1);
  Event ev;
  ASSERT_TRUE(host.WaitFor([](const Event& e) { return e.kind == EventKind::DecodeFailed; }, 20000, &ev));
  EXPECT_EQ(ev.value, 1);
  EXPECT_EQ(ev.index, 0);
  EXPECT_EQ(ev.epoch, host.engine.Epoch());
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // two more thresholds
  gate.Open();
  ASSERT_TRUE(host.WaitPublished(0, 0));
  EXPECT_EQ(CountFailed(host, 1), 1);
  EXPECT_TRUE(log.Has("watchdog stuck epoch=1 idx=0")) << log.All();
}

// The quick preview is a result: nothing is reported while the full decode is held.
TEST_F(WatchdogTest, QuickPreviewSilencesIt) {
  const auto big = MakeImage(dir.path(), "c.jpg", 4000, 3000, "gray");
  const auto thumb = MakeImage(dir.path(), "t.jpg", 160, 120, "blue");
  ASSERT_EQ(testsupport::Run("exiftool -q -overwrite_original " + Quote("-ThumbnailImage<=" + thumb.string()) + " " +
                             Quote(big.string()))
                .exitCode,
            0);
  std::filesystem::remove(thumb);
  gate.HoldAt(Hold::BeforeDecode);
  Start();
  host.engine.SetTargetSize(1024, 768);
  const int index = host.IndexOf(big);
  host.engine.Navigate(index, 1);
  ASSERT_TRUE(host.WaitPublished(index, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  gate.Open();
  ASSERT_TRUE(host.WaitPublished(index, 0));
  EXPECT_EQ(CountFailed(host, 1), 0) << log.All();
}

// Each navigation's age starts at its own navigation: a second one 200 ms after the first,
// answered 150 ms later, is within the threshold although the first was 350 ms ago.
TEST_F(WatchdogTest, EachNavigationHasItsOwnDeadline) {
  Start();
  host.engine.Navigate(0, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  host.engine.Navigate(99, 1);  // replaces the held request; skipped at once when taken
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  gate.Open();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // past both deadlines
  EXPECT_EQ(host.engine.HandledEpoch(), host.engine.Epoch());
  EXPECT_EQ(CountFailed(host, 1), 0) << log.All();
}

// Shutdown stops the watchdog; a later Start must watch again.
TEST_F(WatchdogTest, RestartedEngineWatchesAgain) {
  gate.Open();
  Start();
  host.engine.Shutdown();
  gate.Close();
  host.engine.Start(&host.list);
  host.engine.Navigate(0, 1);
  Event ev;
  ASSERT_TRUE(host.WaitFor([](const Event& e) { return e.kind == EventKind::DecodeFailed; }, 20000, &ev))
      << log.All();
  EXPECT_EQ(ev.value, 1);
}

TEST(WatchdogThreshold, OutOfRangeValuesKeepTheDefault) {
  struct Case {
    const char* text;
    double ms;
  } cases[] = {{nullptr, 5000}, {"", 5000},      {"50", 5000},   {"99", 5000},  {"70000", 5000},
               {"100", 100},    {"60000", 60000}, {"300ms", 300}, {"abc", 5000}, {"1234567890123456", 5000}};
  for (const Case& c : cases) EXPECT_EQ(Engine::ParseWatchdogMs(c.text), c.ms) << (c.text ? c.text : "(unset)");
}

// Runs as a child with a threshold of a minute, so a missed stop would show as a long Shutdown.
TEST(WatchdogShutdown, ChildStops) {
  const char* folder = std::getenv("WDOG_CHILD_FOLDER");
  if (!folder) GTEST_SKIP() << "runs only as a child";
  LogCapture log;
  DecodeGate gate(Hold::BeforeTake, std::getenv("WDOG_CHILD_ARMED") == nullptr);
  TestHost host;
  host.engine.SetDecodeHoldForTesting(gate.Hook());
  host.list.SetAnchor(pellcore::PathToWide(std::string(folder) + "/a.png"), pellcore::Recurse::Off);
  Enumerate(host.list);
  host.engine.Start(&host.list);
  const char* wanted = "park epoch=0";
  if (std::getenv("WDOG_CHILD_ARMED")) {
    host.engine.Navigate(0, 1);
    wanted = "arm epoch=1";
  }
  ASSERT_TRUE(WaitLog(log, wanted)) << log.All();
  gate.Open();
  const auto t0 = std::chrono::steady_clock::now();
  host.engine.Shutdown();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  std::printf("[stopped=%d ms=%lld]\n", log.Has("stop wakes=") ? 1 : 0, static_cast<long long>(ms));
}

TEST(WatchdogShutdown, EndsAParkedOrArmedWatchdogAtOnce) {
  testsupport::TempDir dir;
  MakeImage(dir.path(), "a.png", 64, 48);
  const std::string self = Quote(std::filesystem::read_symlink("/proc/self/exe").string()) +
                           " --gtest_filter=WatchdogShutdown.ChildStops 2>&1";
  for (const char* armed : {"", "WDOG_CHILD_ARMED=1 "}) {
    SCOPED_TRACE(armed);
    const auto r = testsupport::Run("timeout 120 env PELLORA_WATCHDOG_MS=60000 WDOG_CHILD_FOLDER=" +
                                    Quote(dir.path().string()) + " " + armed + self);
    const size_t at = r.output.find("[stopped=1 ms=");
    ASSERT_NE(at, std::string::npos) << r.output;
    EXPECT_LT(std::atoll(r.output.c_str() + at + 14), 30000) << "Shutdown waited for the minute";
  }
}

}  // namespace
