// The progress of a pass over a source, scaled to the operation's share of it.
#include "tq/ops/scaled_progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <vector>

namespace {

TEST(ScaledProgress, NeverBackNeverPastTheShare) {
  // Each step: the denominator becomes known (den), the estimate grows (at_least), or so
  // many bytes are read in all; after each, what the progress holds.
  struct Step {
    enum { Den, AtLeast, Read } what;
    uint64_t n;
    uint64_t done_after;
  };
  struct Case {
    const char* what;
    bool share;  // a share of 100 with an estimate of 1000, else the rate 3/2
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a rate keeps its remainder", false,
       {{Step::Read, 5, 7}, {Step::Read, 6, 9}, {Step::Read, 7, 10}}},
      {"the estimate was right", true,
       {{Step::Read, 500, 50}, {Step::Den, 1000, 50}, {Step::Read, 1000, 100}}},
      {"the tar was longer: progress holds until it catches up", true,
       {{Step::Read, 800, 80}, {Step::AtLeast, 1600, 80}, {Step::Read, 1200, 80},
        {Step::Den, 2000, 80}, {Step::Read, 1700, 85}, {Step::Read, 2000, 100}}},
      {"the tar was shorter: the rest comes at once", true,
       {{Step::Read, 400, 40}, {Step::Den, 500, 40}, {Step::Read, 500, 100}}},
      {"never past the share before the length is known", true,
       {{Step::Read, 3000, 100}, {Step::Den, 4000, 100}, {Step::Read, 4000, 100}}},
      {"read again from the start: only what was not added yet", true,
       {{Step::Read, 700, 70}, {Step::Den, 1000, 70}, {Step::Read, 100, 70},
        {Step::Read, 900, 90}, {Step::Read, 1000, 100}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tq::ScaledProgress p =
        c.share ? tq::ScaledProgress::share(100, 1000) : tq::ScaledProgress(3, 2);
    std::atomic<uint64_t> done{0};
    for (const Step& s : c.steps) {
      if (s.what == Step::Den) p.set_den(s.n);
      if (s.what == Step::AtLeast) p.at_least(s.n);
      if (s.what == Step::Read) p.reached(s.n, done);
      EXPECT_EQ(done.load(), s.done_after) << "after step " << (&s - c.steps.data());
    }
  }
}

TEST(ScaledProgress, KnownLengthLiftsTheCapAndAllAddsTheRest) {
  std::atomic<uint64_t> done{0};
  tq::ScaledProgress p = tq::ScaledProgress::share(100, 1000);
  p.reached(500, done);
  EXPECT_EQ(done.load(), 50u);
  p.known(400);
  p.reached(500, done);
  EXPECT_EQ(done.load(), 125u) << "past the share once the length is known";
  p.all(done);
  EXPECT_EQ(done.load(), 125u) << "nothing more when the share is passed";
  tq::ScaledProgress q = tq::ScaledProgress::share(100, 1000);
  q.reached(300, done);
  q.all(done);
  EXPECT_EQ(done.load(), 225u) << "30, then the other 70 of the share";
  EXPECT_EQ(q.added(), 100u);
}

}  // namespace
