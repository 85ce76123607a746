/*
 * Checks when a navigation request counts as stale, how a pin can keep it alive, and how image
 * records share buffers and judge their resolution. A token compares live counters with the values
 * stored at request time; a moved epoch can be forgiven by a pin whose image was shown long
 * enough, a moved generation cannot. Asking through Stale may engage the pin and write one log
 * line, while StaleNoEngage only looks, so the order of calls matters in these tests. The image
 * tests cover default values, validity, copy and move behaviour, and whether a decoded size is
 * enough for a given box.
 */
#include "core/Pellcore.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "tests/support/TestSupport.h"

namespace {

using pellcore::CancelToken;
using pellcore::ImageData;
using pellcore::PinState;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Owner side of a navigation request: the live counters, the last-shown time and the pin.
struct Request {
  // The token and the pin hold the addresses of these members, so a Request has to stay where it
  // was built. The atomics already rule out copying.
  std::atomic<uint64_t> epoch{5};
  std::atomic<uint64_t> generation{9};
  std::atomic<double> lastShown{0};
  PinState pin;
  CancelToken token;

  // ShownAgo takes an age in milliseconds and ShownAt a raw time, which allows NaN and infinities.
  // NoLastShown attaches a pin without a last-shown time, and Engaged starts with the pin already
  // engaged.
  enum class Pin { None, NoLastShown, ShownAgo, ShownAt, Engaged };

  Request(Pin kind, double value) {
    // With a minimum of 200 ms, an age of 250 engages the pin and an age of 50 does not. The
    // sequence and index values reappear in the log line.
    pin.minShowMs = 200;
    pin.seq = 42;
    pin.index = 7;
    if (kind == Pin::ShownAgo) lastShown = pellcore::QpcNowMs() - value;
    if (kind == Pin::ShownAt) lastShown = value;
    if (kind == Pin::ShownAgo || kind == Pin::ShownAt) pin.lastShownMs = &lastShown;
    if (kind == Pin::Engaged) pin.engaged = true;
    token.epochNow = &epoch;
    // Storing the current values makes the request fresh at first; a test makes it stale by moving
    // a counter afterwards.
    token.epochAtRequest = epoch.load();
    token.generationNow = &generation;
    token.generationAtRequest = generation.load();
    token.pin = kind == Pin::None ? nullptr : &pin;
  }
};

TEST(CancelToken, NullTokenAndUnsetCountersAreNeverStale) {
  EXPECT_FALSE(pellcore::IsStale(nullptr));
  CancelToken empty;
  EXPECT_FALSE(empty.Stale());
  EXPECT_FALSE(empty.StaleNoEngage());
  // Counters that are not watched cannot make a request stale.
  CancelToken unwatched;
  unwatched.epochAtRequest = 1;
  unwatched.generationAtRequest = 2;
  EXPECT_FALSE(unwatched.Stale());
}

TEST(CancelToken, StaleTable) {
  using P = Request::Pin;
  struct Case {
    const char* name;
    bool generationMoves;
    bool epochMoves;
    P pin;
    double value;
    // The answer of StaleNoEngage before Stale has run. For an image shown 250 ms ago it is true,
    // because the pin could engage but has not done so yet.
    bool staleNoEngageBefore;
    bool stale;
    // The pin's state after Stale. It remains false in the row where both counters move, although
    // 10 s would be enough, so a moved generation is decided before the pin gets a chance to
    // engage.
    bool engagedAfter;
  } cases[] = {
      {"nothing moved", false, false, P::ShownAgo, 1000, false, false, false},
      {"epoch moved, no pin", false, true, P::None, 0, true, true, false},
      {"epoch moved, never shown", false, true, P::NoLastShown, 0, true, true, false},
      {"epoch moved, shown 250 ms ago", false, true, P::ShownAgo, 250, true, false, true},
      {"epoch moved, shown 10 s ago", false, true, P::ShownAgo, 10000, true, false, true},
      {"epoch moved, shown 50 ms ago", false, true, P::ShownAgo, 50, true, true, false},
      {"epoch moved, shown in the future", false, true, P::ShownAgo, -5000, true, true, false},
      {"epoch moved, NaN last shown", false, true, P::ShownAt, kNaN, true, false, true},
      {"epoch moved, last shown -inf", false, true, P::ShownAt, -kInf, true, false, true},
      {"epoch moved, last shown +inf", false, true, P::ShownAt, kInf, true, true, false},
      {"epoch moved, already engaged", false, true, P::Engaged, 0, false, false, true},
      // A moved generation always cancels, whatever the pin says.
      {"generation moved, engaged", true, false, P::Engaged, 0, true, true, true},
      {"generation moved, shown 10 s ago", true, true, P::ShownAgo, 10000, true, true, false},
      {"generation moved, no pin", true, false, P::None, 0, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r(c.pin, c.value);
    if (c.generationMoves) r.generation.fetch_add(1);
    if (c.epochMoves) r.epoch.fetch_add(1);
    // This has to come before Stale, which may engage the pin and thereby change the answer.
    EXPECT_EQ(r.token.StaleNoEngage(), c.staleNoEngageBefore);
    EXPECT_FALSE(c.pin != P::Engaged && r.pin.engaged) << "StaleNoEngage engaged the pin";
    EXPECT_EQ(r.token.Stale(), c.stale);
    EXPECT_EQ(r.pin.engaged, c.engagedAfter);
    // The answer does not change on later calls.
    EXPECT_EQ(r.token.Stale(), c.stale);
    // Once Stale has run, both calls agree. In the 250 ms row StaleNoEngage turns from true to
    // false because the pin is now engaged.
    EXPECT_EQ(r.token.StaleNoEngage(), c.stale);
  }
}

// An engaged pin protects against epoch moves only, so a later generation move still ends the
// request.
TEST(CancelToken, GenerationMoveCancelsAfterPinEngaged) {
  Request r(Request::Pin::ShownAgo, 250);
  r.epoch.fetch_add(1);
  ASSERT_FALSE(r.token.Stale());
  ASSERT_TRUE(r.pin.engaged);
  r.generation.fetch_add(1);
  EXPECT_TRUE(r.token.Stale());
  EXPECT_TRUE(r.token.StaleNoEngage());
}

// Staleness is computed anew from the two values on each call and is not remembered: going from 5
// to 6 is stale, and back to 5 is fresh again.
TEST(CancelToken, EpochBackAtRequestValueIsNotStale) {
  Request r(Request::Pin::None, 0);
  r.epoch.fetch_add(1);
  EXPECT_TRUE(r.token.Stale());
  r.epoch.fetch_sub(1);
  EXPECT_FALSE(r.token.Stale());
}

// Runs the real diagnostic log in a scratch home for one test.
class LiveLog {
 public:
  // HOME has to point to the scratch directory before the session starts, otherwise the log could
  // end up in the real home.
  LiveLog() : home_("HOME", dir_.path().string()), env_("PELLORA_PERFLOG", std::nullopt) {
    pellcore::perf::ResetForTesting();  // each fixture starts its own session
    pellcore::perf::StartSession(L"records-test", nullptr, true);
  }
  // The destructor body runs before the members are destroyed, so the log is shut down while the
  // scratch directory and the changed environment still exist.
  ~LiveLog() { pellcore::perf::Shutdown(); }
  bool Active() const { return pellcore::perf::IsActive(); }
  // Does a plain substring search over a snapshot of recent lines, so the needle must be specific
  // enough to miss unrelated entries.
  std::vector<std::string> LinesWith(const std::string& needle) const {
    std::vector<std::string> lines, hits;
    pellcore::perf::SnapshotRecent(lines, 512);
    for (const auto& l : lines)
      if (l.find(needle) != std::string::npos) hits.push_back(l);
    return hits;
  }

 private:
  // Must be declared before home_, whose initialiser reads this path; members are built in
  // declaration order.
  testsupport::TempDir dir_;
  testsupport::ScopedEnv home_;
  testsupport::ScopedEnv env_;
};

TEST(PinState, EngagesOnceAndLogsOnce) {
  LiveLog log;
  Request r(Request::Pin::ShownAgo, 250);
  r.epoch.fetch_add(1);
  // The first call engages the pin and the other four find it engaged, which is why a single log
  // line is expected below.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(r.token.Stale());
  EXPECT_TRUE(r.pin.engaged);
  // The checks on the pin come first, so they still count when the log is not running.
  if (!log.Active()) GTEST_SKIP() << "the diagnostic log does not run yet; engagement checked only";
  auto lines = log.LinesWith("pinned idx=");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[nav] pinned idx=7 elapsed="), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("ms (seq=42) — 최소 표시 주기 보장: 완주"), std::string::npos) << lines[0];
  // Parsing stops at the "ms" behind the number.
  int elapsed = std::stoi(lines[0].substr(lines[0].find("elapsed=") + 8));
  EXPECT_GE(elapsed, 250);
  // The lower bound is the age given to the request; the wide upper bound leaves room for a slow
  // or paused test machine.
  EXPECT_LT(elapsed, 250 + 60000);
}

TEST(PinState, StaleNoEngageNeitherEngagesNorLogs) {
  LiveLog log;
  // Compares with a count taken beforehand, so the test does not depend on the log starting out
  // empty.
  size_t before = log.LinesWith("pinned").size();
  Request r(Request::Pin::ShownAgo, 250);
  r.epoch.fetch_add(1);
  EXPECT_TRUE(r.token.StaleNoEngage());
  EXPECT_FALSE(r.pin.engaged);
  EXPECT_EQ(log.LinesWith("pinned").size(), before);
}

// An elapsed time that is not a finite int (NaN, or beyond the int range) still engages and
// is logged as a finite number instead of converting it to int.
TEST(PinState, NonFiniteElapsedLogsFiniteValue) {
  struct Case {
    double lastShown;
    const char* want;
  } cases[] = {
      {kNaN, "elapsed=0ms"},
      {-kInf, "elapsed=2147483647ms"},
      {-1e300, "elapsed=2147483647ms"},
  };
  LiveLog log;
  for (const Case& c : cases) {
    Request r(Request::Pin::ShownAt, c.lastShown);
    // Calls Engage directly, so neither the token nor its counters play a part here.
    EXPECT_TRUE(r.pin.Engage());
    EXPECT_TRUE(r.pin.engaged);
  }
  if (!log.Active()) GTEST_SKIP() << "the diagnostic log does not run yet; engagement checked only";
  auto lines = log.LinesWith("pinned idx=");
  ASSERT_EQ(lines.size(), std::size(cases));
  // Relies on the snapshot returning lines in the order they were logged, since line i is matched
  // with case i.
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_NE(lines[i].find(cases[i].want), std::string::npos) << lines[i];
}

TEST(ImageData, FreshRecord) {
  ImageData d;
  EXPECT_EQ(d.pixels, nullptr);
  EXPECT_EQ(d.hdrSide, nullptr);
  EXPECT_EQ(d.width, 0u);
  EXPECT_EQ(d.height, 0u);
  EXPECT_EQ(d.stride, 0u);
  EXPECT_EQ(d.originalWidth, 0u);
  EXPECT_EQ(d.originalHeight, 0u);
  // Orientation starts at 1, the EXIF value for an upright image, and not at 0 like the other
  // numbers.
  EXPECT_EQ(d.orientation, 1u);
  EXPECT_FALSE(d.animated);
  EXPECT_EQ(d.hdrSideWidth, 0u);
  EXPECT_EQ(d.hdrHeadroom, 0.0f);
  EXPECT_EQ(d.hdrPqHint, 0.0f);
  EXPECT_FALSE(d.Valid());
}

TEST(ImageData, ValidNeedsPixelsAndBothSides) {
  struct Case {
    bool pixels;
    uint32_t w, h;
    bool want;
  } cases[] = {{true, 1, 1, true}, {false, 1, 1, false}, {true, 0, 1, false}, {true, 1, 0, false}};
  for (const Case& c : cases) {
    ImageData d;
    // Only the presence of a buffer matters here. The stride stays 0 throughout, so validity does
    // not depend on it.
    if (c.pixels) d.pixels = pellcore::AllocateSharedBytes(4);
    d.width = c.w;
    d.height = c.h;
    EXPECT_EQ(d.Valid(), c.want) << c.pixels << " " << c.w << "x" << c.h;
  }
}

// Fills the record with values that differ from the defaults, so a field lost in a copy or move
// shows up. The buffer holds 4 bytes per pixel, and the size is computed in size_t to avoid 32-bit
// overflow.
ImageData MakeImage(uint32_t w, uint32_t h) {
  ImageData d;
  d.pixels = pellcore::AllocateSharedBytes(size_t(w) * h * 4);
  d.width = w;
  d.height = h;
  d.stride = w * 4;
  d.originalWidth = w * 2;
  d.originalHeight = h * 2;
  d.orientation = 6;
  d.hdrSide = pellcore::AllocateSharedBytes(8);
  d.hdrSideWidth = 1;
  d.hdrSideHeight = 1;
  d.hdrHeadroom = 4.0f;
  return d;
}

TEST(ImageData, CopiesShareBuffersAndMovesHandThemOver) {
  ImageData a = MakeImage(4, 3);
  ImageData b;
  b.pixels = pellcore::AllocateSharedBytes(16);
  // A weak pointer observes the old buffer without keeping it alive, so it expires as soon as the
  // assignment releases it.
  std::weak_ptr<uint8_t[]> bOld = b.pixels;
  b = a;
  EXPECT_TRUE(bOld.expired()) << "copy assignment kept the target's old buffer";
  EXPECT_EQ(b.pixels, a.pixels);
  EXPECT_EQ(b.hdrSide, a.hdrSide);
  // The two owners are a and b: the pixels are shared, not duplicated.
  EXPECT_EQ(a.pixels.use_count(), 2);
  EXPECT_EQ(b.orientation, 6u);
  EXPECT_EQ(b.hdrHeadroom, 4.0f);

  ImageData c = std::move(b);
  EXPECT_EQ(b.pixels, nullptr);
  EXPECT_EQ(b.hdrSide, nullptr);
  // A moved-from record loses its buffers but keeps its numbers, so a nonzero size does not mean
  // that pixels are present.
  EXPECT_EQ(b.width, 4u);
  EXPECT_EQ(b.height, 3u);
  EXPECT_EQ(c.pixels, a.pixels);
  // Still two owners, now a and c, because the move transferred the reference instead of adding
  // one.
  EXPECT_EQ(a.pixels.use_count(), 2);

  ImageData d;
  d = std::move(c);
  EXPECT_EQ(c.pixels, nullptr);
  EXPECT_EQ(c.width, 4u);
  EXPECT_EQ(d.pixels, a.pixels);
  EXPECT_EQ(d.originalWidth, 8u);
}

TEST(ImageData, CoversFitBox) {
  struct Case {
    // The tighter side of the box decides, with one pixel of tolerance. For a 4000x2000 source, a
    // box of 1001x2000 is limited by width and needs 1001 pixels, so a decoded width of 1000
    // passes; 1002 fails. A box of 1500x400 is limited by height, and 500 rows cover 400. A zero
    // box side gives false.
    uint32_t w, h, origW, origH, orientation, boxW, boxH;
    bool want;
  } cases[] = {
      {100, 50, 0, 0, 1, 10000, 10000, true},        // source size not recorded
      {3600, 1800, 4000, 2000, 1, 60000, 60000, true},  // at least 90 % of the source width
      {3599, 1800, 4000, 2000, 1, 60000, 60000, false},
      {1000, 500, 4000, 2000, 1, 1001, 2000, true},  // box limits the width
      {1000, 500, 4000, 2000, 1, 1002, 2000, false},
      {1000, 500, 4000, 2000, 1, 4000, 501, true},  // box limits the height
      {1000, 500, 4000, 2000, 1, 4000, 502, false},
      {1000, 500, 4000, 2000, 1, 2000, 1000, false},  // tie: the width decides
      {1000, 500, 4000, 2000, 1, 1000, 500, true},
      {1000, 500, 4000, 2000, 6, 2000, 1001, true},  // box given in display orientation
      {1000, 500, 4000, 2000, 6, 2000, 1002, false},
      {1000, 500, 4000, 2000, 8, 2000, 1001, true},
      {1000, 500, 4000, 2000, 4, 2000, 1001, false},
      {1000, 500, 4000, 2000, 1, 1500, 400, true},
      {1000, 500, 4000, 0, 1, 1500, 400, false},  // height not recorded: read as height
      {1000, 500, 4000, 2000, 1, 0, 2000, false},
      {1000, 500, 4000, 2000, 1, 2000, 0, false},
      // Products beyond 32 bits.
      {65535, 100, 0xFFFFFFFFu, 0xFFFFFFFFu, 1, 65536, 65536, true},
      {100, 65535, 0xFFFFFFFFu, 0xFFFFFFFFu, 1, 65536, 65536, false},
  };
  for (const Case& c : cases) {
    ImageData d;
    d.width = c.w;
    d.height = c.h;
    d.originalWidth = c.origW;
    d.originalHeight = c.origH;
    // Orientations 6 and 8 swap the box sides: 2000x1001 becomes 1001x2000, which 1000 pixels of
    // width still cover. Orientation 4 does not swap, so the same box asks for 2000 pixels and
    // fails.
    d.orientation = c.orientation;
    EXPECT_EQ(d.CoversFitBox(c.boxW, c.boxH), c.want)
        << c.w << "x" << c.h << " of " << c.origW << "x" << c.origH << " o" << c.orientation
        << " box " << c.boxW << "x" << c.boxH;
  }
}

}  // namespace
