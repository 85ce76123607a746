// Many navigations while the decode thread decodes, the cache takes puts from another thread
// and the host polls: every published image is one the host asked for, and the last one wins.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/core/engine/host_testutil.h"

namespace {

using namespace enginetest;

TEST(NavigateStorm, LastNavigationWins) {
  testsupport::TempDir dir;
  for (int i = 0; i < 6; ++i) MakeImage(dir.path(), "s" + std::to_string(i) + ".png", 20 + i, 10);
  TestHost host;
  host.list.SetAnchor(pellcore::PathToWide((dir.path() / "s0.png").string()), pellcore::Recurse::Off);
  Enumerate(host.list);
  ASSERT_EQ(host.list.Count(), 6u);
  host.engine.Start(&host.list);

  std::atomic<bool> stop{false};
  std::thread putter([&] {
    int n = 0;
    while (!stop.load()) {
      host.engine.Cache().Put(100 + n % 8, FakeImage(4096), host.engine.Cache().Generation());
      host.engine.CountReadyAhead(0, 1, 4, 6);
      ++n;
    }
  });
  for (int round = 0; round < 300; ++round) {
    host.engine.Navigate(round % 6, (round / 6) % 2 ? -1 : 1);
    if (round % 7 == 0) host.DrainNow();
    Engine::Published pub;
    if (host.engine.TryGetCurrent(pub)) {
      EXPECT_EQ(pub.image.width, 20u + static_cast<uint32_t>(pub.index));
    }
    if (round % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  host.engine.Navigate(4, 1);
  const uint64_t last = host.engine.Epoch();
  ASSERT_TRUE(host.WaitFor([&](const Event& e) { return e.kind == EventKind::ImagePublished && e.epoch == last; }));
  stop = true;
  putter.join();
  Engine::Published pub;
  ASSERT_TRUE(host.engine.TryGetCurrent(pub));
  EXPECT_EQ(pub.index, 4);
  EXPECT_EQ(pub.image.width, 24u);
  for (const Event& e : host.Seen()) {
    EXPECT_NE(e.kind, EventKind::DecodeFailed);
    EXPECT_LE(e.epoch, last);
  }
}

}  // namespace
