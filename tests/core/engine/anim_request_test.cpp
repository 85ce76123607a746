// Animation requests over real GIFs: an announced animation is handed over once, a single
// frame or an outdated request announces nothing, and a newer image drops what waited.
#include <gtest/gtest.h>

#include "core/anim/AnimStream.h"
#include "tests/core/engine/host_testutil.h"

namespace {

using namespace enginetest;
using Hold = Engine::DecodeHold;
using testsupport::Quote;

// Drives a real engine through the shared test host: ImageMagick writes the GIFs, the list is
// enumerated, the engine is started, and only then is an animation requested. What happened is
// read from the host's recorded events, the handled epoch and the captured log, and
// TryGetAnimation then tells whether a set is waiting. The decode gate starts open, and the one
// test that needs the epoch to move before pickup closes it.
std::wstring W(const std::filesystem::path& p) { return pellcore::PathToWide(p.string()); }

// A set with a stream has its count there; otherwise the frame vector is counted, so the tests
// hold for either form.
size_t Frames(const pellcore::AnimSet& set) { return set.stream ? set.stream->FrameCount() : set.frames.size(); }

class AnimRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    Run("/usr/bin/convert -delay 10 -size 32x24 xc:red xc:blue xc:green " + Quote((dir / "a.gif").string()));
    Run("/usr/bin/convert -size 32x24 xc:red " + Quote((dir / "b.gif").string()));
    host.engine.SetDecodeHoldForTesting(gate.Hook());
  }
  // A test that fails while the gate is closed would leave the decode thread parked, so the gate
  // opens before the members are destroyed.
  void TearDown() override { gate.Open(); }
  static void Run(const std::string& command) {
    // A fatal failure leaves only this function, but gtest skips the test body once SetUp has
    // recorded one.
    const auto r = testsupport::Run(command);
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
  void StartListed() {
    host.list.SetAnchor(W(dir / "a.gif"), pellcore::Recurse::Off);
    Enumerate(host.list);
    // The tests rely on a.gif being index 0 and b.gif index 1.
    ASSERT_EQ(host.list.Count(), 2u);
    host.engine.Start(&host.list);
  }
  bool WaitHandled(uint64_t epoch) {
    // 4000 polls of 5 ms give about 20 seconds. Later epochs count too, since the epoch may have
    // moved past the one asked for.
    for (int i = 0; i < 4000; ++i) {
      if (host.engine.HandledEpoch() >= epoch) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  bool WaitLog(const std::string& part) { return enginetest::WaitLog(log, part); }
  bool AnyAnimationReady() {
    for (const Event& e : host.Seen())
      if (e.kind == EventKind::AnimationReady) return true;
    return false;
  }

  testsupport::TempDir dir;
  LogCapture log;
  DecodeGate gate{Hold::BeforeTake, true};  // outlives the engine
  TestHost host;
};

TEST_F(AnimRequest, AnnouncedAnimationIsHandedOverOnce) {
  StartListed();
  host.engine.RequestAnimation(0, L"");
  Event ev;
  ASSERT_TRUE(host.WaitFor([](const Event& e) { return e.kind == EventKind::AnimationReady; }, 20000, &ev))
      << log.All();
  EXPECT_EQ(ev.index, 0);
  // The event's value is the frame count: red, blue and green make 3.
  EXPECT_EQ(ev.value, 3);
  EXPECT_EQ(ev.epoch, host.engine.Epoch());
  pellcore::AnimSet set;
  // -2 is neither a list index nor the -1 of a path request, so an index left unwritten would
  // show.
  int index = -2;
  ASSERT_TRUE(host.engine.TryGetAnimation(set, index));
  EXPECT_EQ(index, 0);
  EXPECT_EQ(Frames(set), 3u);
  EXPECT_EQ(set.canvasWidth, 32u);
  pellcore::AnimSet again;
  EXPECT_FALSE(host.engine.TryGetAnimation(again, index));
}

TEST_F(AnimRequest, SingleFrameAnnouncesNothingAndIsHandled) {
  StartListed();
  host.engine.RequestAnimation(1, L"");
  // Without this wait, a missing event could just mean that the thread had not reached the request
  // yet.
  ASSERT_TRUE(WaitHandled(host.engine.Epoch()));
  ASSERT_TRUE(WaitLog("anim seq=1 idx=1 실패/취소 (frames=")) << log.All();
  EXPECT_FALSE(AnyAnimationReady());
  pellcore::AnimSet set;
  int index = 0;
  EXPECT_FALSE(host.engine.TryGetAnimation(set, index));
}

// A navigation answered from the cache right after the request makes it outdated before it is taken.
TEST_F(AnimRequest, NavigationBeforePickupCancelsTheRequest) {
  gate.HoldAt(Hold::BeforeTake);
  StartListed();
  // With index 0 cached, the navigation below is answered without the decode thread, which is
  // parked at the gate.
  ASSERT_TRUE(host.engine.Cache().Put(0, FakeImage(32 * 24 * 4, 32), host.engine.Cache().Generation()));
  ASSERT_TRUE(gate.WaitArrivals(Hold::BeforeTake, 1));  // held before its first take
  host.engine.RequestAnimation(0, L"");
  host.engine.Navigate(0, 1);  // published from the host thread, the epoch moves
  gate.Open();
  ASSERT_TRUE(WaitHandled(host.engine.Epoch()));
  EXPECT_TRUE(WaitLog("anim seq=1 idx=0 skip (stale at pickup)")) << log.All();
  pellcore::AnimSet set;
  int index = 0;
  EXPECT_FALSE(host.engine.TryGetAnimation(set, index));
  EXPECT_FALSE(AnyAnimationReady());
}

// An image published for a later navigation drops the animation nobody took.
TEST_F(AnimRequest, LaterImagePublishDropsTheWaitingAnimation) {
  StartListed();
  host.engine.RequestAnimation(0, L"");
  ASSERT_TRUE(host.WaitFor([](const Event& e) { return e.kind == EventKind::AnimationReady; }));
  host.engine.Navigate(1, 1);
  // Value 0 marks the full image; by then the waiting set must be gone.
  ASSERT_TRUE(host.WaitPublished(1, 0));
  pellcore::AnimSet set;
  int index = 0;
  EXPECT_FALSE(host.engine.TryGetAnimation(set, index));
}

TEST(AnimRequestPath, PathRequestWorksWithoutAList) {
  testsupport::TempDir dir;
  ASSERT_EQ(testsupport::Run("/usr/bin/convert -delay 10 -size 20x10 xc:red xc:blue " +
                             Quote((dir / "p.gif").string()))
                .exitCode,
            0);
  TestHost host;
  host.engine.Start(nullptr);
  // Index -1 means that the path names the file; the event and the handover both return it.
  host.engine.RequestAnimation(-1, W(dir / "p.gif"));
  Event ev;
  ASSERT_TRUE(host.WaitFor([](const Event& e) { return e.kind == EventKind::AnimationReady; }, 20000, &ev));
  EXPECT_EQ(ev.index, -1);
  EXPECT_EQ(ev.value, 2);
  pellcore::AnimSet set;
  int index = 0;
  ASSERT_TRUE(host.engine.TryGetAnimation(set, index));
  EXPECT_EQ(index, -1);
  EXPECT_EQ(set.canvasWidth, 20u);
}

}  // namespace
