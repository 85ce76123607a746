// The right page of a two-page view over real files: cache answers from the host's thread,
// refresh decodes at the target, the single slot, path generations, failures and list changes.
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <thread>

#include "tests/core/engine/host_testutil.h"
#include "tests/core/engine/side_testutil.h"

namespace {

using namespace enginetest;
using Point = Engine::SideHold;
using pellcore::ImageData;

// Drives the engine's right-page requests and checks what comes back through the event queue,
// TryGetDualRight, the log and the cache. The fixture lists two decodable pages and one text file
// with an image name, then starts the engine and sets a target. A test either seeds the cache, so
// that no decode is needed, or closes a gate, so that the engine's thread stops at a known point
// while the test changes requests, lists or generations. Arrivals at a gate add up over a whole
// test, so later waits ask for higher numbers.
std::wstring W(const std::filesystem::path& p) { return pellcore::PathToWide(p.string()); }

bool IsDual(const Event& e) { return e.kind == EventKind::DualRightReady; }

// A real image of w x h standing for a smaller decode of a source of sw x sh.
ImageData Scaled(uint32_t w, uint32_t h, uint32_t sw, uint32_t sh) {
  ImageData img;
  // Widening w first keeps the byte count from overflowing 32 bits. The pixels are left unwritten,
  // because the tests compare only dimensions.
  img.pixels = pellcore::AllocateSharedBytes(size_t{w} * h * 4);
  img.width = w;
  img.height = h;
  img.stride = w * 4;
  img.originalWidth = sw;
  img.originalHeight = sh;
  return img;
}

class DualFixture : public ::testing::Test {
 protected:
  // The hook is installed before Start, so the thread cannot pass a hold point unseen. For the
  // target, 800 is 224 away from 1024 but 288 from 512, and 600 is 88 away from 512, which gives
  // 1024 x 512.
  void SetUp() override {
    MakeImage(dir.path(), "p0.png", 800, 600);
    MakeImage(dir.path(), "p1.png", 800, 600, "blue");
    testsupport::WriteText(dir / "p2.png", "no picture in here");
    host.engine.SetSideHoldForTesting(gate.Hook());
    host.list.SetAnchor(W(dir / "p0.png"), pellcore::Recurse::Off);
    Enumerate(host.list);
    // p2.png is listed by its name although it holds text, which gives the failure test an
    // undecodable page at index 2.
    ASSERT_EQ(host.list.Count(), 3u);
    host.engine.Start(&host.list);
    host.engine.SetTargetSize(800, 600);  // bucket 1024 x 512, cover
  }
  // A test that stops at a failed assertion may leave the thread held at a closed gate, and
  // destroying the engine would then wait for it without end.
  void TearDown() override { gate.OpenAll(); }
  // Returns 0 when there is no right page to fetch and 1 when one was published without pixels, so
  // a real test page has to be wider than 1.
  uint32_t RightWidth(int expectIndex) {
    ImageData img;
    int index = -2;
    if (!host.engine.TryGetDualRight(img, index)) return 0;
    EXPECT_EQ(index, expectIndex);
    return img.Valid() ? img.width : 1;  // 1: published without pixels
  }
  // The current generation is read at the moment of the Put. A failed assertion here leaves only
  // this helper, not the calling test.
  void PutHalf(int index) { ASSERT_TRUE(host.engine.Cache().Put(index, Scaled(400, 300, 800, 600), host.engine.Cache().Generation())); }

  testsupport::TempDir dir;
  LogCapture log;
  SideGate gate;  // outlives the engine
  TestHost host;
};

TEST_F(DualFixture, GoodCacheHitIsPublishedFromTheCallingThreadWithoutTheThread) {
  ASSERT_TRUE(host.engine.Cache().Put(1, Scaled(800, 600, 0, 0), host.engine.Cache().Generation()));
  host.engine.RequestDual(1, false);
  Event ev;
  ASSERT_TRUE(host.engine.PollEvent(ev)) << "published before RequestDual returned";
  EXPECT_EQ(ev.kind, EventKind::DualRightReady);
  EXPECT_EQ(ev.index, 1);
  EXPECT_EQ(ev.epoch, 0u);
  EXPECT_EQ(RightWidth(1), 800u);
  EXPECT_EQ(RightWidth(1), 800u) << "it can be fetched again";
  EXPECT_TRUE(log.Has("right cache-hit idx=1 800x600")) << log.All();
  // An absence cannot be waited for, so a wrongly started thread gets 20 ms to reach the gate
  // before the count is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(gate.Arrivals(Point::DualBeforeTake), 0) << "no thread was started";
}

TEST_F(DualFixture, RefreshDecodesAHalfSizeCachedPageAtTheTargetAndReplacesIt) {
  // The cached 400x300 copy of an 800x600 source falls short of the target on both sides, so a
  // refresh must pass it over and decode the file.
  PutHalf(1);
  ImageData probe = Scaled(400, 300, 800, 600);
  EXPECT_FALSE(host.engine.CoversDecodeTarget(probe));
  host.engine.RequestDual(1, true);
  ASSERT_TRUE(host.WaitFor(IsDual));
  EXPECT_EQ(RightWidth(1), 800u);
  EXPECT_TRUE(log.Has("right refresh idx=1 cache 400x300 below target — decode")) << log.All();
  EXPECT_TRUE(log.Has("right decode idx=1 800x600")) << log.All();
  // The decode must also replace the cache entry, not just fill the right-page slot, or the next
  // request would find the half-size page again.
  ImageData cached;
  ASSERT_TRUE(host.engine.Cache().TryPeek(1, cached));
  EXPECT_EQ(cached.width, 800u);
  EXPECT_TRUE(host.engine.CoversDecodeTarget(cached));
}

TEST_F(DualFixture, APendingRefreshOutlivesAPlainRequestForTheSamePage) {
  struct Case {
    bool firstRefresh;
    uint32_t width;  // 800: decoded at the target; 400: the cached half-size page was taken
  } const cases[] = {{true, 800}, {false, 400}};
  int arrivals = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.firstRefresh);
    // Removes the page the previous case left, so the request cannot be answered on the calling
    // thread and has to reach the gate.
    host.engine.Cache().InvalidateAll();
    gate.Close(Point::DualBeforeTake);
    host.engine.RequestDual(1, c.firstRefresh);
    // The count is cumulative: the first case waits for arrival 1 and the second for arrival 2.
    ASSERT_TRUE(gate.WaitArrivals(Point::DualBeforeTake, ++arrivals));
    host.engine.RequestDual(1, false);
    // Stored only after both requests, since a plain request could otherwise take it at once. When
    // the gate opens, the thread finds it: a pending refresh decodes to 800, a plain request takes
    // the 400.
    PutHalf(1);  // only a refresh refuses it now
    gate.Open(Point::DualBeforeTake);
    ASSERT_TRUE(host.WaitFor(IsDual));
    EXPECT_EQ(RightWidth(1), c.width);
  }
}

TEST_F(DualFixture, APathNavigationHidesTheRightPageUntilTheNextPublish) {
  host.engine.RequestDual(1, false);
  ASSERT_TRUE(host.WaitFor(IsDual));
  ASSERT_EQ(RightWidth(1), 800u);
  // The check that follows does not wait, so the old right page must be gone by the time this call
  // returns.
  host.engine.NavigateToPath(W(dir / "p0.png"));
  EXPECT_EQ(RightWidth(1), 0u);
  host.engine.RequestDual(0, false);
  ASSERT_TRUE(host.WaitFor(IsDual));
  EXPECT_EQ(RightWidth(0), 800u);
}

// A page that cannot be decoded, or whose decode throws (no memory), is published empty, and
// the thread decodes the next page.
TEST_F(DualFixture, AFailedPageIsPublishedEmpty) {
  std::atomic<bool> throwNext{false};
  host.engine.SetSideHoldForTesting([&](Engine::SideHold at) {
    // The exchange makes one armed throw fire once, so the next decode runs normally. The flag is
    // atomic because the hook runs on the engine's thread while the test arms it.
    if (at == Engine::SideHold::DualBeforeDecode && throwNext.exchange(false)) throw std::bad_alloc();
  });
  // Page 2 fails through its content. Page 1 is a good image, so its failure can come only from
  // the throw, which the log marks with "(exception)".
  const struct {
    const char* name;
    int index;
    bool throws;
    const char* line;
  } cases[] = {
      {"not a picture", 2, false, "right decode fail idx=2"},
      {"the decode throws", 1, true, "right decode fail idx=1 (exception)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    throwNext = c.throws;
    host.engine.RequestDual(c.index, false);
    Event ev;
    ASSERT_TRUE(host.WaitFor(IsDual, 20000, &ev));
    EXPECT_EQ(ev.index, c.index);
    EXPECT_EQ(RightWidth(c.index), 1u) << "true, with an image without pixels";
    EXPECT_TRUE(log.Has(c.line)) << log.All();
  }
  // A good page after both failures shows that the thread survived them and still publishes
  // pixels.
  host.engine.RequestDual(0, false);
  Event ev;
  ASSERT_TRUE(host.WaitFor(IsDual, 20000, &ev));
  EXPECT_EQ(ev.index, 0);
  EXPECT_EQ(RightWidth(0), 800u);
}

TEST_F(DualFixture, NegativeIndexAndAStoppedEngineAskForNothing) {
  // With page 0 in the cache, an accepted request would publish immediately, so silence means that
  // the request itself was refused.
  ASSERT_TRUE(host.engine.Cache().Put(0, Scaled(800, 600, 0, 0), host.engine.Cache().Generation()));
  host.engine.RequestDual(-1, false);
  host.engine.Shutdown();
  host.engine.RequestDual(0, false);
  Event ev;
  EXPECT_FALSE(host.engine.PollEvent(ev));
  EXPECT_EQ(RightWidth(0), 0u);
  EXPECT_EQ(gate.Arrivals(Point::DualBeforeTake), 0);

  Engine never(nullptr, nullptr);
  ASSERT_TRUE(never.Cache().Put(0, Scaled(8, 8, 0, 0), never.Cache().Generation()));
  never.RequestDual(0, false);
  EXPECT_FALSE(never.PollEvent(ev));
}

TEST_F(DualFixture, AListChangeDuringTheDecodePublishesNothing) {
  gate.Close(Point::DualBeforeDecode);
  host.engine.RequestDual(1, false);
  ASSERT_TRUE(gate.WaitArrivals(Point::DualBeforeDecode, 1));
  // Shutdown moves the list generation, then waits for the thread, which is still decoding.
  const uint64_t listGen = host.engine.ListGeneration();
  // Shutdown blocks until the held decode ends, so it needs its own thread; called here, it would
  // never return to open the gate.
  std::thread stopper([&] { host.engine.Shutdown(); });
  // Opening the gate before the generation has moved would let the decode finish as current and
  // publish.
  ASSERT_TRUE(Eventually([&] { return host.engine.ListGeneration() != listGen; }));
  gate.Open(Point::DualBeforeDecode);
  stopper.join();
  for (const Event& e : host.Seen()) EXPECT_NE(e.kind, EventKind::DualRightReady);
  EXPECT_FALSE(log.Has("right decode")) << "the cancelled decode is dropped silently\n" << log.All();
  ImageData cached;
  EXPECT_FALSE(host.engine.Cache().TryPeek(1, cached));

  // The thread serves again after a restart.
  host.engine.Start(&host.list);
  host.engine.RequestDual(1, false);
  ASSERT_TRUE(host.WaitFor(IsDual));
  EXPECT_EQ(RightWidth(1), 800u);

  // A list edit while the thread decodes: the right page is forgotten and nothing follows.
  host.engine.Cache().InvalidateAll();
  gate.Close(Point::DualBeforeDecode);
  host.engine.RequestDual(0, false);
  // The third arrival: the decode cancelled by Shutdown was the first and the one after the
  // restart the second.
  ASSERT_TRUE(gate.WaitArrivals(Point::DualBeforeDecode, 3));
  host.engine.OnListMutated();
  EXPECT_EQ(RightWidth(1), 0u);
  gate.Open(Point::DualBeforeDecode);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(host.WaitFor(IsDual, 50));
  EXPECT_EQ(RightWidth(0), 0u);
  EXPECT_FALSE(host.engine.Cache().TryPeek(0, cached));
}

}  // namespace
