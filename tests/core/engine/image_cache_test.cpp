// The decoded-image cache through the clock and free-memory seams.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/engine/Preload.h"
#include "tests/core/engine/host_testutil.h"

namespace {

using namespace enginetest;
using pellcore::ImageCache;
using pellcore::ImageData;

// Checks the decoded-image cache on its own, with fake images whose byte counts are charged but
// stand for no real files. The fake clock and fake free memory are built before the cache, and a
// test steers the budget by changing them and then calling OnNavigate. Put takes the generation
// its caller read earlier, so a test can present a current, stale or frozen one. What survives an
// eviction or a renumbering is read back by probing indices through Has and Held.
bool Has(ImageCache& c, int index) {
  ImageData out;
  return c.TryPeek(index, out);
}

// Probes 0 to upTo inclusive, so the result is in ascending order. An entry above upTo goes
// unnoticed, so a caller must pass a bound no lower than the highest index it put.
std::vector<int> Held(ImageCache& c, int upTo) {
  std::vector<int> out;
  for (int i = 0; i <= upTo; ++i)
    if (Has(c, i)) out.push_back(i);
  return out;
}

struct BudgetCase {
  const char* what;
  uint64_t availMiB;
  uint32_t capMiB;
  uint64_t wantMiB;
};

TEST(ImageCacheBudget, FollowsFreeMemory) {
  const BudgetCase cases[] = {
      {"small machine: the floor", 600, 4096, 200},     // 3 x 600 < 2000
      {"30 % of free memory", 10000, 4096, 3000},
      {"capped", 20000, 4096, 4096},
      {"capped low", 20000, 100, 200},                 // the cap itself is at least 200
  };
  // Each case gets its own fakes and cache, so neither the five-second interval nor the hysteresis
  // of one case can affect the next.
  for (const BudgetCase& c : cases) {
    FakeClock clock;
    FakeMemory mem(c.availMiB * kMiB);
    ImageCache cache;
    cache.SetCapMB(c.capMiB);
    cache.OnNavigate(0, 1);
    EXPECT_EQ(cache.GetStats().budgetBytes, c.wantMiB * kMiB) << c.what;
  }
}

// Walks one cache along a timeline. Hysteresis is measured against the budget in force, not
// against the last reading: 3780 and 3420 are both compared with 3600.
TEST(ImageCacheBudget, RecomputedEveryFiveSecondsWithHysteresis) {
  FakeClock clock;
  FakeMemory mem(10000 * kMiB);
  ImageCache cache;
  cache.OnNavigate(0, 1);
  ASSERT_EQ(cache.BudgetBytes(), 3000 * kMiB);
  mem.Set(12000 * kMiB);  // 3600: +20 %
  // 4999 ms and then 1 ms more pin the boundary: a recomputation is due at exactly 5000 ms.
  clock.Advance(4999);
  cache.OnNavigate(1, 1);
  EXPECT_EQ(cache.BudgetBytes(), 3000 * kMiB) << "not due yet";
  clock.Advance(1);
  cache.OnNavigate(2, 1);
  EXPECT_EQ(cache.BudgetBytes(), 3600 * kMiB);
  mem.Set(12600 * kMiB);  // 3780: +5 %
  clock.Advance(5000);
  cache.OnNavigate(3, 1);
  EXPECT_EQ(cache.BudgetBytes(), 3600 * kMiB) << "within 10 %";
  mem.Set(11400 * kMiB);  // 3420: -5 %
  clock.Advance(5000);
  cache.OnNavigate(4, 1);
  EXPECT_EQ(cache.BudgetBytes(), 3600 * kMiB) << "within 10 %";
  mem.Set(9000 * kMiB);  // 2700: -25 %
  clock.Advance(5000);
  cache.OnNavigate(5, 1);
  EXPECT_EQ(cache.BudgetBytes(), 2700 * kMiB);
  // The clock stands still here, so only the changed cap can explain the drop from 2700 to 1000.
  cache.SetCapMB(1000);  // a new cap is applied at the next call, due or not
  cache.OnNavigate(6, 1);
  EXPECT_EQ(cache.BudgetBytes(), 1000 * kMiB);
}

// When the memory query fails the budget is 0, and 0 means unlimited rather than "hold nothing".
TEST(ImageCacheBudget, NoBudgetMeansNoLimit) {
  FakeClock clock;
  FakeMemory mem(0);
  mem.Fail();
  ImageCache cache;
  const uint64_t gen = cache.Generation();
  // Four images of 1500 MiB make 6000 MiB, far above the 200 MiB floor, so a fallback to the floor
  // would show up as missing entries.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(cache.Put(i, FakeImage(1500 * kMiB), gen));
  cache.OnNavigate(0, 1);
  EXPECT_EQ(cache.GetStats().budgetBytes, 0u);
  EXPECT_EQ(cache.GetStats().count, 4u);
  EXPECT_EQ(cache.GetStats().bytes, 6000 * kMiB);
}

// 30 % of 100 MiB is 30, which the floor lifts to 200 MiB. The 300 MiB image can therefore never
// fit, and it is refused before the entry it would replace is touched.
TEST(ImageCachePut, TooLargeForTheBudgetKeepsTheOldEntry) {
  LogCapture log;
  FakeClock clock;
  FakeMemory mem(100 * kMiB);
  ImageCache cache;
  const uint64_t gen = cache.Generation();
  // The second argument is the width, used as a mark: 10 tells the old entry from the refused one
  // with 300.
  ASSERT_TRUE(cache.Put(3, FakeImage(10 * kMiB, 10), gen));
  EXPECT_FALSE(cache.Put(3, FakeImage(300 * kMiB, 300), gen));
  ImageData out;
  ASSERT_TRUE(cache.TryPeek(3, out));
  EXPECT_EQ(out.width, 10u);
  EXPECT_TRUE(log.Has("skip idx=3 314572800B > budget 209715200B")) << log.All();
  // The 10 MiB entry must be discharged when its replacement is charged: the total is 20 MiB, not
  // 30.
  ASSERT_TRUE(cache.Put(3, FakeImage(20 * kMiB, 20), gen));
  EXPECT_EQ(cache.GetStats().bytes, 20 * kMiB) << "a replaced entry is charged once";
}

TEST(ImageCachePut, InvalidImagesAreRefusedSilently) {
  ImageCache cache;
  // The generation is current, so each refusal below can come only from the index or the image.
  // Neither rejection counter may move for such input.
  const uint64_t gen = cache.Generation();
  ImageData none;
  ImageData zeroWide = FakeImage(64);
  zeroWide.width = 0;
  EXPECT_FALSE(cache.Put(-1, FakeImage(64), gen));
  EXPECT_FALSE(cache.Put(0, none, gen));
  EXPECT_FALSE(cache.Put(0, zeroWide, gen));
  EXPECT_EQ(cache.RejectedGeneration() + cache.RejectedFrozen(), 0u);
}

TEST(ImageCachePut, HdrSideChannelIsCharged) {
  ImageCache cache;
  ImageData img = FakeImage(1000);
  // The charge follows the side image's dimensions, 10 x 5 x 8 = 400, and not the 8 requested
  // here; the total is 1400.
  img.hdrSide = pellcore::AllocateSharedBytes(8);
  img.hdrSideWidth = 10;
  img.hdrSideHeight = 5;
  ASSERT_TRUE(cache.Put(0, img, cache.Generation()));
  EXPECT_EQ(cache.GetStats().bytes, 1000u + 10 * 5 * 8);
}

// Two separate reasons to refuse a put, each with its own counter: a generation that InvalidateAll
// has outdated, and the freeze between BeginRemap and ApplyRemovalRemap.
TEST(ImageCacheGeneration, StaleAndFrozenPutsAreRefused) {
  LogCapture log;
  ImageCache cache;
  const uint64_t old = cache.Generation();
  ASSERT_TRUE(cache.Put(0, FakeImage(64), old));
  cache.InvalidateAll();
  EXPECT_FALSE(cache.Put(1, FakeImage(64), old));
  EXPECT_EQ(cache.RejectedGeneration(), 1u);
  EXPECT_TRUE(log.Has("reject why=gen idx=1 gen=1 cur=2")) << log.All();
  ASSERT_TRUE(cache.Put(1, FakeImage(64), cache.Generation()));
  // BeginRemap returns the current generation, so the put that follows is refused for the freeze
  // alone and not for being stale.
  const uint64_t frozen = cache.BeginRemap();
  EXPECT_FALSE(cache.Put(2, FakeImage(64), frozen));
  EXPECT_EQ(cache.RejectedFrozen(), 1u);
  EXPECT_TRUE(Has(cache, 1)) << "lookups still answer while frozen";
  ImageData out;
  EXPECT_TRUE(cache.TryGet(1, out));
  EXPECT_FALSE(cache.ApplyRemovalRemap(frozen + 1, nullptr, 0)) << "another generation";
  EXPECT_TRUE(cache.Put(2, FakeImage(64), cache.Generation())) << "a refused remap unfreezes";
}

TEST(ImageCacheRemap, RemovedItemsRenumberTheRest) {
  ImageCache cache;
  // Each image has its own byte size, 1000 + i, which also turns up as its stride. After the
  // renumbering this tells which old image sits at an index.
  for (int i = 0; i <= 6; ++i) ASSERT_TRUE(cache.Put(i, FakeImage(1000 + static_cast<uint64_t>(i)), cache.Generation()));
  // Leaves the history 5, 6, 5 with 5 current. Removing 5 blanks both of its places to -1, while 6
  // becomes 4.
  cache.OnNavigate(5, 1);
  cache.OnNavigate(6, 1);
  cache.OnNavigate(5, -1);
  const uint64_t gen = cache.BeginRemap();
  // Without 2 and 5, old 3 and 4 move down by one and old 6 by two: 0, 1, 3, 4, 6 become 0 to 4.
  const int32_t removed[] = {2, 5};
  ASSERT_TRUE(cache.ApplyRemovalRemap(gen, removed, 2));
  EXPECT_EQ(Held(cache, 6), (std::vector<int>{0, 1, 2, 3, 4}));
  ImageData out;
  ASSERT_TRUE(cache.TryPeek(2, out));
  EXPECT_EQ(out.stride, 1003u) << "old 3 is now 2";
  ASSERT_TRUE(cache.TryPeek(4, out));
  EXPECT_EQ(out.stride, 1006u);
  EXPECT_EQ(cache.CurrentIndex(), 4) << "the item after the removed current one";
  int32_t recent[8];
  cache.RecentIndices(recent);
  EXPECT_EQ(std::vector<int32_t>(recent + 5, recent + 8), (std::vector<int32_t>{-1, 4, -1}));
  EXPECT_EQ(cache.GetStats().bytes, 1000u + 1001 + 1003 + 1004 + 1006);
  // The generation has to move on, or a decode begun under the old numbering could still put its
  // image at an index that now means another item.
  EXPECT_GT(cache.Generation(), gen);
}

TEST(ImageCacheNavigate, RepeatedIndexIsRecordedOnce) {
  ImageCache cache;
  // The history is filled from the right with the newest last, and -1 marks unused places. The
  // second 11 adds no place, though it still counts as a step of motion.
  for (int i : {10, 11, 11, 12}) cache.OnNavigate(i, 1);
  int32_t recent[8];
  cache.RecentIndices(recent);
  EXPECT_EQ(std::vector<int32_t>(recent, recent + 8), (std::vector<int32_t>{-1, -1, -1, -1, -1, 10, 11, 12}));
  // Every navigation moves the motion, the repeat too: 0.3, 0.51, 0.657, 0.7599.
  EXPECT_NEAR(cache.Motion(), 0.7599, 1e-9);
}

// Budget 200 MiB; current 20 shown, 17 three behind and 30 ten ahead, 70 MiB each.
std::vector<int> TrimAfter(double pauseMs) {
  // Three images of 70 MiB make 210 MiB against a budget of 200, so the last put forces exactly
  // one eviction.
  FakeClock clock;
  FakeMemory mem(100 * kMiB);
  ImageCache cache;
  cache.OnNavigate(20, 1);
  const uint64_t gen = cache.Generation();
  EXPECT_TRUE(cache.Put(20, FakeImage(70 * kMiB), gen));
  EXPECT_TRUE(cache.Put(17, FakeImage(70 * kMiB), gen));
  // The pause sets how old the last navigation is when the trim runs, which decides whether the
  // motion still counts.
  clock.Advance(pauseMs);
  EXPECT_TRUE(cache.Put(30, FakeImage(70 * kMiB), gen));
  return Held(cache, 40);
}

TEST(ImageCacheTrim, MotionMakesWhatLiesBehindCostlier) {
  // After 100 ms, 17 costs 12 against 10 for index 30 and goes. After 600 ms plain distance
  // decides, 10 against 3, and 30 goes although its own put reported success.
  EXPECT_EQ(TrimAfter(100), (std::vector<int>{20, 30})) << "moving forward: 3 behind costs 12";
  EXPECT_EQ(TrimAfter(600), (std::vector<int>{17, 20})) << "idle: 10 ahead costs more than 3 behind";
}

// The three images total 310 MiB and fit until free memory falls. The later navigation then has to
// trim without any put.
TEST(ImageCacheTrim, CurrentImageSurvivesEvenOverBudget) {
  LogCapture log;
  FakeClock clock;
  FakeMemory mem(20000 * kMiB);
  ImageCache cache;
  cache.OnNavigate(6, 1);
  cache.OnNavigate(5, -1);
  const uint64_t gen = cache.Generation();
  ASSERT_TRUE(cache.Put(5, FakeImage(250 * kMiB), gen));
  ASSERT_TRUE(cache.Put(6, FakeImage(30 * kMiB), gen));
  ASSERT_TRUE(cache.Put(9, FakeImage(30 * kMiB), gen));
  mem.Set(100 * kMiB);  // the budget falls to the floor
  // The smaller budget is noticed only once a recomputation is due, hence the full five seconds
  // before navigating.
  clock.Advance(5000);
  cache.OnNavigate(5, 1);
  EXPECT_EQ(cache.BudgetBytes(), 200 * kMiB);
  // Index 6 was shown just before, yet it goes too: 250 MiB for the current image alone already
  // exceeds the 200 MiB budget.
  EXPECT_EQ(Held(cache, 10), (std::vector<int>{5}));
  EXPECT_EQ(cache.GetStats().bytes, 250 * kMiB);
  EXPECT_EQ(cache.GetStats().evictions, 2u);
  EXPECT_TRUE(log.Has("trim 2 entries 60MB -> 250MB/200MB")) << log.All();
}

TEST(ImageCacheTrim, RecentlyShownImagesAreProtected) {
  FakeClock clock;
  FakeMemory mem(100 * kMiB);
  ImageCache cache;
  const uint64_t gen = cache.Generation();
  // The history is recorded while the cache is still empty; being shown does not depend on an
  // image being held.
  for (int i : {0, 1, 2}) cache.OnNavigate(i, 1);
  // 0 and 1 are the older shown images (20 MiB each, inside a third of the budget): they stay
  // although, lying behind the motion, they cost more than 4 ahead.
  ASSERT_TRUE(cache.Put(0, FakeImage(20 * kMiB), gen));
  ASSERT_TRUE(cache.Put(1, FakeImage(20 * kMiB), gen));
  ASSERT_TRUE(cache.Put(2, FakeImage(20 * kMiB), gen));
  ASSERT_TRUE(cache.Put(4, FakeImage(100 * kMiB), gen));
  // The first four puts total 160 MiB. This one makes 210 against 200, and dropping the 100 MiB of
  // index 4 leaves 110.
  ASSERT_TRUE(cache.Put(3, FakeImage(50 * kMiB), gen));
  EXPECT_EQ(Held(cache, 50), (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
