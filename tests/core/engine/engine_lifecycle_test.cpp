// Engine start, stop and restart; the settings and their clamps; the environment hooks.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/core/engine/host_testutil.h"

namespace {

using namespace enginetest;
using pellcore::Engine;

// Checks starting, stopping and restarting the engine, then reads its settings back after
// clamping. Table rows each get a fresh Engine, so no value carries over from one to the next. The
// decode target is compared as a single 64-bit key that holds both sides and the fit flag. The
// environment cases run in child processes and report their result through the exit code.
TEST(EngineLifecycle, StartStopOrdersAreHarmless) {
  {  // never started: Shutdown does nothing, twice
    Engine e(nullptr, nullptr);
    e.Shutdown();
    e.Shutdown();
    EXPECT_FALSE(e.Started());
  }
  {  // destroyed while running, with a null wake callback
    Engine e(nullptr, nullptr);
    e.Start(nullptr);
    e.Start(nullptr);  // second Start changes nothing
    EXPECT_TRUE(e.Started());
  }
  Engine e(nullptr, nullptr);
  e.Start(nullptr);
  // Both counters are saved while the engine runs. The first Shutdown raises each by one, and the
  // second must leave the epoch at that value.
  const uint64_t epoch = e.Epoch(), gen = e.ListGeneration();
  e.Shutdown();
  EXPECT_FALSE(e.Started());
  EXPECT_EQ(e.Epoch(), epoch + 1);
  EXPECT_EQ(e.ListGeneration(), gen + 1);
  e.Shutdown();  // runs once
  EXPECT_EQ(e.Epoch(), epoch + 1);
}

TEST(EngineLifecycle, NullWakeCallbackStillQueuesEvents) {
  Engine e(nullptr, nullptr);
  // The queue works without Start, and the null callback is passed over when the event is pushed.
  e.PushEvent(Event{EventKind::ExifReady, 3, 0, 0});
  Event got;
  ASSERT_TRUE(e.PollEvent(got));
  EXPECT_EQ(got.kind, EventKind::ExifReady);
  EXPECT_EQ(got.index, 3);
}

TEST(EngineLifecycle, StartAfterShutdownServesNavigationAgain) {
  testsupport::TempDir dir;
  // The widths differ, so the 50 checked at the end can only come from b.png, decoded after the
  // restart, and not from the page shown before it.
  MakeImage(dir.path(), "a.png", 40, 30);
  MakeImage(dir.path(), "b.png", 50, 30);
  TestHost host;
  host.list.SetAnchor(pellcore::PathToWide((dir.path() / "a.png").string()), pellcore::Recurse::Off);
  Enumerate(host.list);
  ASSERT_EQ(host.list.Count(), 2u);
  host.engine.Start(&host.list);
  host.engine.Navigate(0, 1);
  ASSERT_TRUE(host.WaitPublished(0, 0));
  host.engine.Shutdown();
  host.engine.Start(&host.list);
  host.engine.Navigate(1, 1);
  ASSERT_TRUE(host.WaitPublished(1, 0)) << "a restarted engine decodes again";
  Engine::Published pub;
  ASSERT_TRUE(host.engine.TryGetCurrent(pub));
  EXPECT_EQ(pub.index, 1);
  EXPECT_EQ(pub.image.width, 50u);
}

TEST(EngineSettings, Clamps) {
  struct Case {
    const char* what;
    uint32_t given;
    uint32_t want;
  };
  // The range is 64 to 2048. The rows 65 and 2047 sit just inside the limits and must pass
  // unchanged.
  const Case ring[] = {{"ring 10", 10, 64}, {"ring 65", 65, 65}, {"ring 5000", 5000, 2048}, {"ring 2047", 2047, 2047}};
  for (const Case& c : ring) {
    Engine e(nullptr, nullptr);
    e.SetArchiveRingMB(c.given);
    EXPECT_EQ(e.ArchiveRingMB(), c.want) << c.what;
    // The ring's own budget has to follow the setting in bytes: a request for 10 is stored as 64
    // and gives 64 * kMiB.
    EXPECT_EQ(e.Ring().BudgetBytes(), uint64_t{c.want} * kMiB) << c.what;
  }
  // The cache cap is held between 200 and 16384.
  const Case cap[] = {{"cap 100", 100, 200}, {"cap 20000", 20000, 16384}, {"cap 1000", 1000, 1000}};
  for (const Case& c : cap) {
    Engine e(nullptr, nullptr);
    e.SetCacheCapMB(c.given);
    EXPECT_EQ(e.Cache().CapMB(), c.want) << c.what;
  }
  // Unlike the sizes above, a worker count outside 0 to 8 is not moved to the nearest limit but
  // becomes 0: 9 gives 0, not 8.
  const std::pair<int, int> preload[] = {{0, 0}, {9, 0}, {-1, 0}, {1, 1}, {8, 8}};
  for (auto [given, want] : preload) {
    Engine e(nullptr, nullptr);
    e.SetPreloadWorkers(given);
    EXPECT_EQ(e.PreloadWorkersSetting(), want) << "preload " << given;
  }
  Engine e(nullptr, nullptr);
  // Only the low three bits are kept: 0xFD & 7 is 5.
  e.SetHdrSplitPublish(0xFD);
  EXPECT_EQ(e.HdrSplitPublish(), 5);
}

// Width goes in the upper 32 bits, the fit flag in bit 31 and height below it, so a height must
// stay under 2^31. For example, 1024 x 704 with fit is 0x400800002C0.
uint64_t Key(uint32_t w, uint32_t h, bool fit) {
  return (uint64_t{w} << 32) | (fit ? uint64_t{1} << 31 : 0) | h;
}

TEST(EngineSettings, DecodeTargetBucketsAndFit) {
  struct Case {
    bool fit;
    uint32_t w, h;
    uint64_t key;
  };
  // Cover rows take the nearest power of two from 256 to 16384: 3000 is 952 from 2048 and 1096
  // from 4096, so it becomes 2048. Fit rows use multiples of 64 within the same limits: 700
  // becomes 704 and 100 becomes 256.
  const Case cases[] = {
      {false, 700, 300, Key(512, 256, false)},    // 700 nearer 512; 300 nearer 256
      {false, 800, 768, Key(1024, 512, false)},   // 768 is a tie: the lower side
      {false, 100, 0, Key(256, 0, false)},        // a side of 0 stays 0
      {false, 20000, 3000, Key(16384, 2048, false)},
      {false, 16383, 8191, Key(16384, 8192, false)},
      {true, 1000, 700, Key(1024, 704, true)},
      {true, 100, 100, Key(256, 256, true)},
      {true, 30000, 640, Key(16384, 640, true)},  // a multiple of 64 stays
      {true, 1000, 0, Key(1024, 0, false)},         // fit needs both sides: bucket mode
  };
  for (const Case& c : cases) {
    Engine e(nullptr, nullptr);
    e.SetDecodeFitRule(c.fit, false, nullptr);
    e.SetTargetSize(c.w, c.h);
    const uint64_t want = c.key;
    EXPECT_EQ(e.DecodeTargetKey(), want) << c.w << "x" << c.h << (c.fit ? " fit" : " cover");
    // The flag is taken from bit 31 of the expected key, not from c.fit, because the last row asks
    // for fit but has a zero side and must report false.
    EXPECT_EQ(e.DecodeTargetIsFit(), (want >> 31 & 1) != 0);
  }
}

TEST(EngineSettings, ChangedTargetWithNothingShownNavigatesNowhere) {
  LogCapture log;
  TestHost host;
  host.engine.Start(&host.list);
  // Saved after Start, so any later change could come only from SetTargetSize. With nothing shown,
  // the new size is stored and logged but starts no navigation.
  const uint64_t epoch = host.engine.Epoch();
  host.engine.SetTargetSize(1000, 700);
  EXPECT_TRUE(log.Has("target-size client=1000x700 bucket=1024x512 rule=cover renav=0 (size, no-shown)")) << log.All();
  EXPECT_EQ(host.engine.Epoch(), epoch);
}

// Each environment hook is read once per process, so each case runs in a child.
class EngineEnv : public ::testing::Test {
 protected:
  // The threadsafe style runs the test binary anew for each child. A plainly forked child would
  // inherit a hook value that the parent had already read.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(EngineEnv, DecodeTargetCoverForcesBucketKeys) {
  // The variable is set before the engine exists. It overrides the requested fit rule, so 1000x700
  // gives the bucket key 1024 x 512 instead of 1024 x 704.
  EXPECT_EXIT(
      {
        setenv("PELLORA_DECODE_TARGET", "cover", 1);
        Engine e(nullptr, nullptr);
        e.SetDecodeFitRule(true, false, nullptr);
        e.SetTargetSize(1000, 700);
        std::exit(e.DecodeTargetKey() == Key(1024, 512, false) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        setenv("PELLORA_DECODE_TARGET", "Cover", 1);  // only the exact text counts
        Engine e(nullptr, nullptr);
        e.SetDecodeFitRule(true, false, nullptr);
        e.SetTargetSize(1000, 700);
        std::exit(e.DecodeTargetKey() == Key(1024, 704, true) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(EngineEnv, HdrSplitValues) {
  // The setter's 2 stays when the text is refused: 8 is out of range, "3x" has a trailing letter,
  // and the sixteen-character number is too long although its value is 3. The same number in
  // fifteen characters is accepted.
  const std::pair<const char*, int> cases[] = {
      {"7", 7}, {"8", 2}, {"3x", 2}, {"0000000000000003", 2}, {"000000000000003", 3}, {"", 2}};
  for (auto [text, want] : cases) {
    // The value is read after Start, so the "7" row shows the environment winning over the earlier
    // setter. A mismatch exits with 10 plus the value found, so a wrong 3 shows as 13 and a wrong
    // 0 cannot pass for success.
    EXPECT_EXIT(
        {
          setenv("PELLORA_HDR_SPLIT", text, 1);
          Engine e(nullptr, nullptr);
          e.SetHdrSplitPublish(2);
          e.Start(nullptr);
          int got = e.HdrSplitPublish();
          e.Shutdown();
          std::exit(got == want ? 0 : 10 + got);
        },
        ::testing::ExitedWithCode(0), "")
        << "PELLORA_HDR_SPLIT=" << text;
  }
}

}  // namespace
