/*
 * Checks how a load can put off its HDR step and leave it in a slot for the caller to run later.
 * ArmDefer registers a slot, and ScopedDeferEntry takes the armed pointer over as the active one
 * while a load runs. Defer then moves a closure into the active slot, DeferFallback adds a second
 * one behind it, and the tests read the slot or run what it owes. The armed and active pointers
 * are kept outside the slot, so a slot is armed before the entry scope opens and its pointers are
 * removed before it dies.
 */
#include "core/color/HdrDefer.h"

#include <gtest/gtest.h>

#include <string>

#include "core/color/HdrSideChannel.h"

namespace {

namespace hdr = pellcore::hdr;

class Deferral : public testing::Test {
 protected:
  void SetUp() override { hdr::SetGate(true, 4.0f); }
  void TearDown() override {
    // Both pointers are cleared because they may still name slot, a fixture member that is
    // destroyed after the test.
    hdr::RestoreDeferTls({});
    hdr::SetGate(false, 1.0f);
  }
  hdr::DeferSlot slot;
  std::string ran;
  hdr::DeferFn Step(const char* name) {
    // The closure keeps this and the bare name pointer, so the tests pass literals and run it
    // while the fixture lives.
    return [this, name](const uint8_t*, size_t, pellcore::ImageData&, const pellcore::CancelToken*) {
      ran += name;
      return true;
    };
  }
  // Runs the primary and then the fallback with no bytes and an empty image, so the letters in ran
  // show which steps survived and in what order.
  void RunOwed() {
    pellcore::ImageData img;
    if (slot.primary) slot.primary(nullptr, 0, img, nullptr);
    if (slot.fallback) slot.fallback(nullptr, 0, img, nullptr);
  }
};

// wantedKinds is a bit mask: 3 admits both kinds and 0 none. A step is stored only if its bit, the
// gate and the side channel allow it.
TEST_F(Deferral, KindsGateAndOneStepPerLoad) {
  struct Case {
    const char* name;
    uint8_t wanted;
    bool gate;
    bool sideChannelOff;
    uint8_t kind;
    bool stored;
  } cases[] = {
      {"cicp slot takes a cicp step", hdr::kDeferCicp, true, false, hdr::kDeferCicp, true},
      {"cicp slot refuses a gain map", hdr::kDeferCicp, true, false, hdr::kDeferGainMap, false},
      {"both kinds take a gain map", 3, true, false, hdr::kDeferGainMap, true},
      {"gate off refuses", 3, false, false, hdr::kDeferCicp, false},
      {"side channel off refuses", 3, true, true, hdr::kDeferGainMap, false},
      {"no kinds refuse", 0, true, false, hdr::kDeferCicp, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    hdr::DeferSlot s;
    s.wantedKinds = c.wanted;
    hdr::SetGate(c.gate, 4.0f);
    hdr::ArmDefer(&s);
    {
      hdr::ScopedDeferEntry entry;
      if (c.sideChannelOff) hdr::EnterSideChannelOff();
      EXPECT_EQ(hdr::DeferActive(c.kind), c.stored);
      bool ranNow = false;
      const bool deferred = hdr::Defer(c.kind, "step", [&](const uint8_t*, size_t, pellcore::ImageData&,
                                                          const pellcore::CancelToken*) {
        ranNow = true;
        return true;
      });
      EXPECT_EQ(deferred, c.stored);
      EXPECT_FALSE(ranNow);
      EXPECT_EQ(hdr::DeferPending(), c.stored);
      if (c.sideChannelOff) hdr::LeaveSideChannelOff();
    }
    // Checked after the entry scope has closed, because the caller collects the owed step from the
    // slot at that point.
    EXPECT_EQ(s.owedKind, c.stored ? c.kind : 0);
    EXPECT_EQ(s.owedName != nullptr, c.stored);
    // Leaving the entry scope armed s again, and s dies with this loop pass, so the pointer has to
    // go now.
    hdr::DisarmDefer(&s);
  }
}

TEST_F(Deferral, SecondStepInTheSameLoadIsRefused) {
  slot.wantedKinds = 3;
  hdr::ArmDefer(&slot);
  hdr::ScopedDeferEntry entry;
  EXPECT_TRUE(hdr::Defer(hdr::kDeferGainMap, "jpeg-gainmap", Step("a")));
  // The slot holds one step, so the other kind is turned away although its bit is wanted.
  EXPECT_FALSE(hdr::DeferActive(hdr::kDeferCicp));
  EXPECT_FALSE(hdr::Defer(hdr::kDeferCicp, "png-cicp", Step("b")));
  EXPECT_STREQ(slot.owedName, "jpeg-gainmap");
  EXPECT_EQ(slot.owedKind, hdr::kDeferGainMap);
  RunOwed();
  EXPECT_EQ(ran, "a");
}

TEST_F(Deferral, NestedLoadSeesNoArmedSlotAndOuterIsRestored) {
  slot.wantedKinds = 3;
  hdr::ArmDefer(&slot);
  {
    hdr::ScopedDeferEntry outer;
    EXPECT_EQ(hdr::CaptureDeferTls().armed, nullptr);
    EXPECT_EQ(hdr::CaptureDeferTls().active, &slot);
    {
      hdr::ScopedDeferEntry inner;
      // The outer entry emptied the armed pointer, so the inner one finds nothing to take over and
      // its load cannot defer.
      EXPECT_FALSE(hdr::DeferActive(hdr::kDeferCicp));
      EXPECT_FALSE(hdr::Defer(hdr::kDeferCicp, "inner", Step("x")));
    }
    EXPECT_EQ(hdr::CaptureDeferTls().active, &slot);
    EXPECT_TRUE(hdr::Defer(hdr::kDeferCicp, "outer", Step("o")));
  }
  // The entry scope put the armed pointer back.
  EXPECT_EQ(hdr::CaptureDeferTls().armed, &slot);
  EXPECT_EQ(hdr::CaptureDeferTls().active, nullptr);
  EXPECT_STREQ(slot.owedName, "outer");
}

TEST_F(Deferral, ChainKeepsOnlyTheLastFallback) {
  slot.wantedKinds = 2;
  hdr::ArmDefer(&slot);
  hdr::ScopedDeferEntry entry;
  EXPECT_FALSE(hdr::DeferFallback("early", Step("e")));  // nothing owed yet
  hdr::DeferFn empty;
  ASSERT_TRUE(hdr::Defer(hdr::kDeferCicp, "heif-cicp", Step("p")));
  EXPECT_FALSE(hdr::detail::DeferChain("empty", empty));
  EXPECT_TRUE(hdr::DeferFallback("first", Step("1")));
  // Replaces the first fallback instead of queueing behind it, so RunOwed yields p2 and not p12.
  EXPECT_TRUE(hdr::DeferFallback("heif-tmap", Step("2")));
  EXPECT_STREQ(slot.chainName, "heif-tmap");
  RunOwed();
  EXPECT_EQ(ran, "p2");
}

TEST_F(Deferral, StoreHandsBackTheFormerEmptyClosure) {
  slot.wantedKinds = 2;
  hdr::ArmDefer(&slot);
  hdr::ScopedDeferEntry entry;
  hdr::DeferFn fn = Step("s");
  hdr::DeferFn empty;
  EXPECT_FALSE(hdr::detail::DeferStore(hdr::kDeferCicp, "none", empty));
  ASSERT_TRUE(hdr::detail::DeferStore(hdr::kDeferCicp, "png-cicp", fn));
  // The closure changed places with the slot's empty one, which leaves the caller's variable empty
  // after success.
  EXPECT_FALSE(fn);
  hdr::DeferFn again = Step("t");
  EXPECT_FALSE(hdr::detail::DeferStore(hdr::kDeferCicp, "again", again));
  EXPECT_TRUE(again);  // untouched on refusal
}

TEST_F(Deferral, DiscardForgetsTheStepButKeepsTheSlot) {
  hdr::DeferDiscard();  // no active slot: nothing happens
  slot.wantedKinds = 2;
  hdr::ArmDefer(&slot);
  hdr::ScopedDeferEntry entry;
  ASSERT_TRUE(hdr::Defer(hdr::kDeferCicp, "avif-cicp", Step("a")));
  ASSERT_TRUE(hdr::DeferFallback("fb", Step("f")));
  hdr::DeferDiscard();
  EXPECT_FALSE(hdr::DeferPending());
  EXPECT_EQ(slot.owedKind, 0);
  EXPECT_EQ(slot.owedName, nullptr);
  EXPECT_EQ(slot.chainName, nullptr);
  EXPECT_FALSE(slot.primary);
  EXPECT_FALSE(slot.fallback);
  EXPECT_EQ(slot.wantedKinds, 2);
  // wantedKinds survived the discard, so the emptied slot takes another step within the same load.
  EXPECT_TRUE(hdr::Defer(hdr::kDeferCicp, "jxl-hdr", Step("j")));
  EXPECT_STREQ(slot.owedName, "jxl-hdr");
}

TEST_F(Deferral, DisarmClearsBothPointersAndFaultDiscardUsesTheCopy) {
  slot.wantedKinds = 2;
  // The pair is given as armed, active; here both name the same slot.
  hdr::RestoreDeferTls({&slot, &slot});
  hdr::DisarmDefer(&slot);
  EXPECT_EQ(hdr::CaptureDeferTls().armed, nullptr);
  EXPECT_EQ(hdr::CaptureDeferTls().active, nullptr);

  hdr::DeferSlot other;
  hdr::RestoreDeferTls({&other, &slot});
  hdr::DisarmDefer(&slot);  // only the matching pointer goes
  EXPECT_EQ(hdr::CaptureDeferTls().armed, &other);
  EXPECT_EQ(hdr::CaptureDeferTls().active, nullptr);

  // A fault unwound past the loads: the slot armed at capture time is emptied.
  hdr::RestoreDeferTls({nullptr, &slot});
  ASSERT_TRUE(hdr::Defer(hdr::kDeferCicp, "png-cicp", Step("x")));
  // The slot is active now while the copy names it as armed; the discard goes by the copy and
  // drops the step all the same.
  hdr::DeferDiscardAfterFault({&slot, nullptr});
  EXPECT_EQ(slot.owedKind, 0);
  EXPECT_FALSE(slot.primary);
  // An empty copy names no slot and has to be accepted.
  hdr::DeferDiscardAfterFault({});
}

}  // namespace
