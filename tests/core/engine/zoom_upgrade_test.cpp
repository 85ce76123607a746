// Zoom upgrade: a full-size image replaces the shown one unless the user moved on.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/core/engine/host_testutil.h"

namespace {

using namespace enginetest;

std::wstring W(const std::filesystem::path& p) { return pellcore::PathToWide(p.string()); }

// Three 400-pixel-wide images (400, 401, 402); nothing navigated, so the workers have no
// preload work and only zoom jobs run.
class ZoomUpgrade : public ::testing::Test {
 protected:
  // With workers false a queued zoom job has no thread to take it, so a test can read the pending
  // index without a race. The hold's hook is installed before Start so that it is in place when
  // the first job runs.
  void StartList(bool workers) {
    for (int i = 0; i < 3; ++i) MakeImage(dir.path(), "z" + std::to_string(i) + ".png", 400 + i, 300);
    host.list.SetAnchor(W(dir / "z0.png"), pellcore::Recurse::Off);
    Enumerate(host.list);
    ASSERT_EQ(host.list.Count(), 3u);
    host.engine.SetPreloadWorkersOffForTesting(!workers);
    host.engine.SetZoomHoldForTesting(hold.Hook());
    host.engine.Start(&host.list);
  }
  // A failed ASSERT here returns from this helper only, and the calling test goes on. The share of
  // the source width is what matters to the callers: 95 of 100 is nearly full, 50 of 401 is about
  // an eighth.
  void PutCached(int index, uint32_t width, uint32_t sourceWidth) {
    ASSERT_TRUE(host.engine.Cache().Put(index, FakeImage(4096, width, sourceWidth), host.engine.Cache().Generation()));
  }
  bool ZoomEventSeen() {
    for (const Event& e : host.Seen())
      if (e.kind == EventKind::ZoomUpgradeReady) return true;
    return false;
  }

  void TearDown() override { hold.Open(); }  // a failed test must not leave the worker held

  testsupport::TempDir dir;
  LogCapture log;
  // Declared before host, so it is destroyed after it and the hook given to the engine stays valid
  // until the engine is gone.
  IndexHold hold{-1};
  TestHost host;
};

TEST_F(ZoomUpgrade, NearlyFullCachedImageIsPublishedAtOnce) {
  StartList(false);
  PutCached(2, 95, 100);
  host.engine.RequestZoomUpgrade(2);
  Event ev;
  // PollEvent does not wait and the workers are off, so an event found here was pushed inside
  // RequestZoomUpgrade itself.
  ASSERT_TRUE(host.engine.PollEvent(ev)) << "published from the host's thread";
  EXPECT_EQ(ev.kind, EventKind::ZoomUpgradeReady);
  EXPECT_EQ(ev.index, 2);
  EXPECT_EQ(ev.epoch, host.engine.Epoch());
  EXPECT_EQ(host.engine.PendingZoomIndexForTesting(), -1);
  EXPECT_TRUE(log.Has("reuse-full idx=2 95x1 (cache hit — decode 0ms)")) << log.All();
  Engine::Published pub;
  ASSERT_TRUE(host.engine.TryGetCurrent(pub));
  EXPECT_EQ(pub.image.width, 95u);
}

TEST_F(ZoomUpgrade, SmallerCachedImageQueuesOneJobAndANewIndexReplacesIt) {
  StartList(false);
  // A negative index must do no harm: the request for 2 below still has to become the pending one.
  host.engine.RequestZoomUpgrade(-1);
  PutCached(2, 50, 100);
  PutCached(1, 89, 100);  // just under 90 %
  host.engine.RequestZoomUpgrade(2);
  EXPECT_EQ(host.engine.PendingZoomIndexForTesting(), 2);
  host.engine.RequestZoomUpgrade(2);
  // The repeated request for the pending index adds no second log line.
  EXPECT_EQ(CountOf(log.All(), "request idx=2 epoch="), 1u) << log.All();
  host.engine.RequestZoomUpgrade(1);
  EXPECT_EQ(host.engine.PendingZoomIndexForTesting(), 1);
  // Neither 50 of 100 nor 89 of 100 counts as full, and with no worker to decode, no result may
  // have been announced.
  EXPECT_FALSE(ZoomEventSeen());
}

TEST_F(ZoomUpgrade, JobPublishesTheFullImageWithItsEpoch) {
  StartList(true);
  hold.Open();
  // A cached image far below 401 pixels forces a real decode, and its width tells the old entry
  // from the new one in the checks below.
  PutCached(1, 50, 401);
  host.engine.RequestZoomUpgrade(1);
  Event ev;
  ASSERT_TRUE(host.WaitFor([](const Event& e) { return e.kind == EventKind::ZoomUpgradeReady; }, 20000, &ev));
  EXPECT_EQ(ev.index, 1);
  EXPECT_EQ(ev.epoch, host.engine.Epoch());
  Engine::Published pub;
  ASSERT_TRUE(host.engine.TryGetCurrent(pub));
  EXPECT_EQ(pub.epoch, ev.epoch);
  EXPECT_EQ(pub.index, 1);
  EXPECT_EQ(pub.image.width, 401u);
  EXPECT_FALSE(pub.demoted);
  pellcore::ImageData cached;
  ASSERT_TRUE(host.engine.Cache().TryPeek(1, cached));
  EXPECT_EQ(cached.width, 401u) << "the full image replaced the smaller one in the cache";
  EXPECT_TRUE(WaitLog(log, "decoded idx=1 401x300 decode=")) << log.All();
}

TEST_F(ZoomUpgrade, NavigatingAwayKeepsTheResultOnlyInTheCache) {
  hold.SetIndex(1);
  StartList(true);
  host.engine.RequestZoomUpgrade(1);
  // The worker must already have the job in hand before Navigate is called; a job still waiting
  // would not test what happens to a result that comes too late.
  ASSERT_TRUE(hold.WaitArrived());
  host.engine.Navigate(0, 1);
  hold.Open();
  ASSERT_TRUE(host.WaitPublished(0, 0));
  // This line marks the end of the late job. Looking for a zoom event before it would prove
  // nothing, since the job might still be running.
  EXPECT_TRUE(WaitLog(log, "cache-only idx=1 401x300 ")) << log.All();
  EXPECT_TRUE(log.Has("(navigated away)"));
  pellcore::ImageData cached;
  ASSERT_TRUE(host.engine.Cache().TryPeek(1, cached));
  EXPECT_EQ(cached.width, 401u);
  EXPECT_FALSE(ZoomEventSeen());
  Engine::Published pub;
  ASSERT_TRUE(host.engine.TryGetCurrent(pub));
  EXPECT_EQ(pub.index, 0);
}

}  // namespace
