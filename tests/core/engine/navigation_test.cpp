// Navigation over real files and a zip: cache answers, the single request slot, anchor
// adoption, the end of an enumeration and the readiness count.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "arc/ArchivePool.h"
#include "tests/core/engine/host_testutil.h"

namespace {

using namespace enginetest;
using Hold = Engine::DecodeHold;

// Drives the engine from navigation to published image over real files, with the decode thread
// stopped at chosen points. Navigate answers from the cache on the calling thread or leaves a
// request in a single slot, which the decode thread takes and answers with an event. Each
// navigation moves the epoch, and TryGetCurrent yields an image only for the current one. The
// gate's hold points and arrival counts replace sleeps, so a test must set a hold before the
// thread reaches it.
std::wstring W(const std::filesystem::path& p) { return pellcore::PathToWide(p.string()); }

// Four images of distinct widths in one folder, listed from the first.
class NavFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Widths 64, 72, 80 and 88 follow the list order, so a published width tells which file was
    // decoded.
    MakeImage(dir.path(), "a1.jpg", 64, 48);
    MakeImage(dir.path(), "a2.png", 72, 48, "blue");
    MakeImage(dir.path(), "a3.jpg", 80, 48, "green");
    MakeImage(dir.path(), "a4.png", 88, 48);
    host.list.SetAnchor(W(dir / "a1.jpg"), pellcore::Recurse::Off);
    // The hook goes in before any test starts the engine, so the thread's first arrival is counted
    // too.
    host.engine.SetDecodeHoldForTesting(gate.Hook());
    host.engine.SetPreloadWorkersOffForTesting(true);  // every navigation here is the decode thread's
  }
  void TearDown() override { gate.Open(); }  // a failed test must not leave the thread held
  // For tests that need a finished list first. Those about anchors and the end of an enumeration
  // call Start themselves, while the list is still empty.
  void StartListed() {
    Enumerate(host.list);
    ASSERT_EQ(host.list.Count(), 4u);
    host.engine.Start(&host.list);
  }
  // 0 means that nothing is published for the current epoch; no image here has that width.
  uint32_t WidthOfCurrent() {
    Engine::Published pub;
    return host.engine.TryGetCurrent(pub) ? pub.image.width : 0;
  }

  testsupport::TempDir dir;
  LogCapture log;
  DecodeGate gate{Hold::BeforeTake, true};  // outlives the engine
  TestHost host;
};

TEST_F(NavFixture, CachedFullImageIsPublishedFromTheHostThread) {
  StartListed();
  host.engine.Navigate(0, 1);
  ASSERT_TRUE(host.WaitPublished(0, 0));
  EXPECT_EQ(WidthOfCurrent(), 64u);
  // Back for its next request after the first, the thread is held there after the second, so
  // a request the cached navigation made would still wait in the slot.
  ASSERT_TRUE(gate.WaitArrivals(Hold::BeforeTake, 2));
  // The thread has already passed its second arrival, so it still takes the request for index 1
  // and stops at the third. Setting the hold before that second arrival would leave index 1
  // undecoded.
  gate.HoldAt(Hold::BeforeTake);
  host.engine.Navigate(1, 1);
  ASSERT_TRUE(host.WaitPublished(1, 0));
  ASSERT_TRUE(gate.WaitArrivals(Hold::BeforeTake, 3));
  ASSERT_EQ(gate.Arrivals(Hold::BeforeDecode), 2);

  host.engine.Navigate(0, -1);
  // Published before Navigate returned, without the decode thread.
  Event ev;
  // A single poll without waiting is the point: the thread is held, so the event can only have
  // been queued by Navigate itself.
  ASSERT_TRUE(host.engine.PollEvent(ev));
  EXPECT_EQ(ev.kind, EventKind::ImagePublished);
  EXPECT_EQ(ev.index, 0);
  EXPECT_EQ(ev.value, 0);
  Engine::Published pub;
  ASSERT_TRUE(host.engine.TryGetCurrent(pub));
  EXPECT_TRUE(pub.trace.fromCache);
  EXPECT_EQ(pub.image.width, 64u);
  EXPECT_FALSE(host.engine.HasPendingRequestForTesting()) << "no request went into the slot";
  gate.Open();
  // Still two decodes, those of index 0 and index 1; the return to 0 added none.
  EXPECT_EQ(gate.Arrivals(Hold::BeforeDecode), 2);
  EXPECT_TRUE(log.Has("ui-publish seq=3 idx=0 64x48")) << log.All();
}

TEST_F(NavFixture, SmallerCachedImageIsShownDemotedThenDecoded) {
  StartListed();
  host.engine.SetTargetSize(1024, 768);
  pellcore::ImageData small = FakeImage(32 * 4 * 24, 32, 4000);
  small.height = 24;
  small.stride = 32 * 4;
  ASSERT_TRUE(host.engine.Cache().Put(2, small, host.engine.Cache().Generation()));
  host.engine.Navigate(2, 1);
  Event ev;
  ASSERT_TRUE(host.engine.PollEvent(ev)) << "the demoted image is shown at once";
  EXPECT_EQ(ev.kind, EventKind::ImagePublished);
  // The event's value tells the two publications apart: 1 for the demoted image, 0 for the full
  // one.
  EXPECT_EQ(ev.value, 1);
  ASSERT_TRUE(host.WaitPublished(2, 0)) << "then decoded in full";
  EXPECT_EQ(WidthOfCurrent(), 80u);
  EXPECT_TRUE(log.Has("demote seq=1 idx=2 32x24 -> target 1024x512 cover")) << log.All();
}

TEST_F(NavFixture, OnlyTheLatestUntakenRequestIsDecoded) {
  // Set before Start, so the thread stops ahead of its first take and both navigations meet in the
  // slot, where the second replaces the first.
  gate.HoldAt(Hold::BeforeTake);
  StartListed();
  ASSERT_TRUE(gate.WaitArrivals(Hold::BeforeTake, 1));
  host.engine.Navigate(0, 1);
  const uint64_t firstEpoch = host.engine.Epoch();
  host.engine.Navigate(1, 1);
  gate.Open();
  ASSERT_TRUE(host.WaitPublished(1, 0));
  // Only after the second arrival is the decode count final; before that, the thread might still
  // have been about to decode the dropped request.
  ASSERT_TRUE(gate.WaitArrivals(Hold::BeforeTake, 2)) << "the thread went back for more";
  EXPECT_EQ(gate.Arrivals(Hold::BeforeDecode), 1);
  for (const Event& e : host.Seen()) EXPECT_NE(e.epoch, firstEpoch) << "no event for the dropped request";
}

TEST_F(NavFixture, NewNavigationHidesTheShownImage) {
  StartListed();
  host.engine.Navigate(0, 1);
  ASSERT_TRUE(host.WaitPublished(0, 0));
  EXPECT_EQ(WidthOfCurrent(), 64u);
  // With the new decode held back, index 1 cannot be published yet, so the width of 0 comes from
  // the moved epoch alone.
  gate.HoldAt(Hold::BeforeDecode);
  host.engine.Navigate(1, 1);
  EXPECT_EQ(WidthOfCurrent(), 0u) << "the epoch moved";
  gate.Open();
  ASSERT_TRUE(host.WaitPublished(1, 0));
  EXPECT_EQ(WidthOfCurrent(), 72u);
}

TEST_F(NavFixture, AnchorAdoptionAnswers) {
  gate.HoldAt(Hold::BeforeDecode);
  host.engine.Start(&host.list);
  EXPECT_FALSE(host.engine.AdoptAnchorRequest(0)) << "no path request yet";
  // A request by path carries no list index. Adoption gives the running request the index found
  // later, so the image need not be requested a second time.
  host.engine.NavigateToPath(W(dir / "a3.jpg"));
  ASSERT_TRUE(gate.WaitArrivals(Hold::BeforeDecode, 1));
  // A negative index is refused without using up the request: the next call can still adopt it.
  EXPECT_FALSE(host.engine.AdoptAnchorRequest(-1));
  EXPECT_TRUE(host.engine.AdoptAnchorRequest(2));
  EXPECT_TRUE(log.Has("anchor request adopted idx=2 (no re-request, anchor=in-flight pubIdx=-2)")) << log.All();
  EXPECT_EQ(host.engine.CurrentIndex(), 2);
  gate.Open();
  // Published under the adopted index although the list has none yet.
  ASSERT_TRUE(host.WaitPublished(2, 0));
  EXPECT_EQ(WidthOfCurrent(), 80u);
  pellcore::ImageData cached;
  EXPECT_TRUE(host.engine.Cache().TryPeek(2, cached)) << "the late adoption is cached under its index";
  host.engine.Navigate(0, 1);
  EXPECT_FALSE(host.engine.AdoptAnchorRequest(2)) << "something newer was requested";
}

TEST_F(NavFixture, EnumerationEndAfterTheHostNavigatedRequestsNoRefresh) {
  host.engine.Start(&host.list);
  host.engine.NavigateToPath(W(dir / "a1.jpg"));
  Enumerate(host.list);
  // A moved target would by itself cause a refresh of the anchor. The navigation to 3 must prevent
  // that, or the host would be pulled back to index 0.
  host.engine.SetTargetSize(2000, 2000);  // the target moved during the enumeration
  host.engine.Navigate(3, 1);
  host.engine.SignalFolderEnumDone();
  Event ev;
  ASSERT_TRUE(host.WaitFor([](const Event& e) { return e.kind == EventKind::FolderEnumDone; }, 20000, &ev));
  // The event's index is the anchor's place in the list, not the shown one, and its value of 0
  // says that no refresh was requested.
  EXPECT_EQ(ev.index, 0);
  EXPECT_EQ(ev.value, 0);
  EXPECT_EQ(host.engine.CurrentIndex(), 3);
}

TEST_F(NavFixture, EnumerationEndWithAMovedTargetAsksForTheAnchorAgain) {
  host.engine.Start(&host.list);
  host.engine.PrepareArchiveOpen();  // leaves nothing current, as a fresh open does
  Enumerate(host.list);
  host.engine.SetTargetSize(2000, 2000);
  host.engine.SignalFolderEnumDone();
  Event ev;
  ASSERT_TRUE(host.WaitFor([](const Event& e) { return e.kind == EventKind::FolderEnumDone; }, 20000, &ev));
  // With nothing current and the target moved, the value is 1 and the anchor's index becomes the
  // current one.
  EXPECT_EQ(ev.value, 1);
  EXPECT_EQ(host.engine.CurrentIndex(), 0);
  EXPECT_TRUE(log.Has("anchor-refresh-request idx=0 (bucket changed during enum)")) << log.All();
}

TEST(Navigation, ZipEntriesAreDecodedThroughTheEngine) {
  testsupport::TempDir dir;
  MakeImage(dir.path(), "p1.png", 30, 20);
  MakeImage(dir.path(), "p2.jpg", 36, 20);
  auto r = testsupport::Run("cd " + testsupport::Quote(dir.path().string()) + " && zip -q book.zip p1.png p2.jpg");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  // Declared before the host, so the pool outlives the list and the engine that read through it.
  pellarc::ArchivePool pool(2);
  TestHost host;
  host.list.SetAnchorArchive(W(dir / "book.zip"), &pool);
  Enumerate(host.list);
  ASSERT_EQ(host.list.Count(), 2u);
  host.engine.Start(&host.list);
  host.engine.SignalFolderEnumDone();
  host.engine.Navigate(1, 1);
  ASSERT_TRUE(host.WaitPublished(1, 0));
  Engine::Published pub;
  ASSERT_TRUE(host.engine.TryGetCurrent(pub));
  EXPECT_EQ(pub.image.width, 36u);
  // The engine is stopped before the list because its thread reads entries through that list.
  host.engine.Shutdown();
  host.list.Shutdown();
}

TEST(Navigation, UnreadableFileGivesOneDecodeFailed) {
  testsupport::TempDir dir;
  MakeImage(dir.path(), "a.png", 8, 8);
  // The extension alone gets the file into the list; that it is no image shows only when it is
  // decoded.
  testsupport::WriteText(dir / "b.png", "not an image at all");
  TestHost host;
  host.list.SetAnchor(W(dir / "a.png"), pellcore::Recurse::Off);
  Enumerate(host.list);
  ASSERT_EQ(host.list.Count(), 2u);
  host.engine.Start(&host.list);
  host.engine.Navigate(1, 1);
  Event ev;
  ASSERT_TRUE(host.WaitFor([](const Event& e) { return e.kind == EventKind::DecodeFailed; }, 20000, &ev));
  EXPECT_EQ(ev.index, 1);
  EXPECT_EQ(ev.value, 0);
  // A failure settles the request as well: the handled epoch reaches that of the failed one.
  EXPECT_EQ(host.engine.HandledEpoch(), ev.epoch);
}

TEST(Navigation, CountReadyAheadStopsAtTheListEnd) {
  // The engine is never started: the count needs only the cache and the list size passed in.
  Engine e(nullptr, nullptr);
  const uint64_t gen = e.Cache().Generation();
  for (int i : {9, 11}) ASSERT_TRUE(e.Cache().Put(i, FakeImage(4096), gen));
  bool hitEnd = false;
  // Of the three places after 10, 11 is ready and 12 lies past the end of a twelve-item list, so
  // the count is 1 and the end is reported.
  EXPECT_EQ(e.CountReadyAhead(10, 1, 3, 12, &hitEnd), 1);
  EXPECT_TRUE(hitEnd);
  // Going back, 9 is ready and 8 is missing, so counting stops at 1. The flag still holds true
  // from the call before and has to be cleared.
  EXPECT_EQ(e.CountReadyAhead(10, -1, 3, 12, &hitEnd), 1) << "8 is missing";
  EXPECT_FALSE(hitEnd);
  ASSERT_TRUE(e.Cache().Put(10, FakeImage(4096, 64, 4000), gen));  // far below its source
  // Index 10 is held but too small to count as ready, and counting stops there: 11, though ready,
  // is not reached.
  EXPECT_EQ(e.CountReadyAhead(9, 1, 2, 12, &hitEnd), 0);
}

}  // namespace
