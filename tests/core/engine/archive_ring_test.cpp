// The read-ahead ring on real archives of small JPEGs: stored and deflated ZIPs and a solid
// 7z read through 7z.so, with the clock seam steering the window.
#include "core/engine/ArchiveRing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <new>
#include <set>
#include <thread>

#include "arc/ArchivePool.h"
#include "core/PlatformUtil.h"
#include "core/engine/LockOrder.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using pellcore::ArchiveRing;
using Refs = std::vector<ArchiveRing::EntryRef>;

// Checks how entries get into the ring and out again: Configure sets the list, Get answers from
// resident bytes, extracts, or waits for an extraction already under way, and the ring's thread
// reads ahead around the anchor that OnNavigate moves. Tests that count extractions suppress
// read-ahead before Configure, because the thread would otherwise add its own. An extract hook
// parks extractions so that races can be staged in a fixed order. The window tests never start the
// ring; they ask it for its window and next target under a fake clock.
constexpr uint64_t kMiB = 1048576;
constexpr int kPages = 12;

std::wstring W(const fs::path& p) { return pellcore::Utf8ToWide(p.string()); }

// The clock seam takes a plain function, so the time lives in a global; RingWindow resets it to
// 100000 before each test.
std::atomic<double> g_now{0.0};
double FakeNow() { return g_now.load(); }

struct Fixture {
  testsupport::TempDir dir;
  std::vector<std::string> pages;  // bytes of p00.jpg.. in name order
};

// Built on first use and kept for the rest of the process, so the tests share one set of archives
// and page bytes and must not change them.
Fixture& Archives() {
  static Fixture* f = [] {
    auto* fx = new Fixture;
    // Padding by seq -w gives p00 to p11, so name order is page order, and each page has its own
    // red value, 100 to 111. The switches decide what is tested: -0 stores, -9 deflates and -ms=on
    // makes the 7z solid.
    std::string cmd = "cd " + testsupport::Quote(fx->dir.path().string()) + " && mkdir p && for i in $(seq -w 0 " +
                      std::to_string(kPages - 1) +
                      "); do convert -size 16x16 xc:\"rgb(1$i,20,30)\" p/p$i.jpg || exit 1; done && "
                      "zip -q -0 -r stored.zip p && zip -q -9 -r deflated.zip p && "
                      "7z a -bd -ms=on solid.7z p >/dev/null";
    auto r = testsupport::Run(cmd);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    for (int i = 0; i < kPages; ++i) {
      char name[32];
      snprintf(name, sizeof name, "p/p%02d.jpg", i);
      auto b = testsupport::ReadBytes(fx->dir / name);
      fx->pages.emplace_back(b.begin(), b.end());
    }
    return fx;
  }();
  return *f;
}

// The entries of an archive in name order, as an archive list gives them.
Refs RefsOf(const fs::path& archive, bool* solid = nullptr) {
  pellarc::Archive a;
  EXPECT_EQ(a.Open(W(archive), nullptr, nullptr, false), pellarc::ArcResult::Ok);
  std::vector<std::pair<std::wstring, ArchiveRing::EntryRef>> named;
  for (size_t i = 0; i < a.EntryCount(); ++i)
    named.push_back({a.Entry(i).name, {a.Entry(i).index, a.Entry(i).size}});
  // Sorting changes only the list position; each ref keeps the archive's own entry index. List
  // index 5 is therefore p05.jpg, in whatever order the archiver wrote the files.
  std::sort(named.begin(), named.end(), [](auto& x, auto& y) { return x.first < y.first; });
  Refs refs;
  for (auto& n : named) refs.push_back(n.second);
  if (solid) *solid = a.IsSolid();
  return refs;
}

std::string Text(const pellarc::Buffer& b) {
  // A buffer without data becomes an empty string, so comparing it with a page fails instead of
  // reading through null.
  return b.data ? std::string(reinterpret_cast<const char*>(b.data.get()), b.size) : std::string();
}

template <typename Pred>
bool Eventually(Pred pred) {
  // 2000 polls of 5 ms give about 10 seconds. The predicate may act as well as look: one test
  // passes a Get that is repeated until it succeeds.
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Holds extractions of one list index (or all, -1) until released.
struct Hold {
  std::mutex m;
  std::condition_variable cv;
  int index = -1;
  bool held = true;
  int reached = 0;
  static void Hook(void* ctx, int32_t listIndex) {
    auto* h = static_cast<Hold*>(ctx);
    // Runs on whichever thread extracts. The wait gives up the mutex while parked, which lets
    // WaitReached and Release take it. Once released, held stays false, so later extractions pass
    // straight through.
    std::unique_lock<std::mutex> lock(h->m);
    if (h->index >= 0 && listIndex != h->index) return;
    ++h->reached;
    h->cv.notify_all();
    h->cv.wait(lock, [h] { return !h->held; });
  }
  void WaitReached() {
    std::unique_lock<std::mutex> lock(m);
    // The predicate also covers an extraction that arrived before this wait began, whose
    // notification would otherwise be missed.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [this] { return reached > 0; }));
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m);
    held = false;
    cv.notify_all();
  }
};

struct ArchiveCase {
  const char* file;
  bool solid;
};
// gtest finds this by argument lookup and prints the file name for a parameter instead of its raw
// bytes.
void PrintTo(const ArchiveCase& c, std::ostream* os) { *os << c.file; }

class RingOnArchive : public ::testing::TestWithParam<ArchiveCase> {
 protected:
  void SetUp() override {
    path_ = Archives().dir / GetParam().file;
    bool solid = false;
    refs_ = RefsOf(path_, &solid);
    ASSERT_EQ(refs_.size(), size_t{kPages});
    // The flag is handed to Configure and decides who extracts, so it has to agree with what the
    // archive reports.
    ASSERT_EQ(solid, GetParam().solid);
    ring_.Start(&pool_);
  }
  void Configure() { ring_.Configure(W(path_), refs_, GetParam().solid); }

  fs::path path_;
  Refs refs_;
  // Declared before the ring, so it is destroyed after the ring that was started with a pointer to
  // it.
  pellarc::ArchivePool pool_{4};
  ArchiveRing ring_;
};

TEST_P(RingOnArchive, OutOfRangeAndUnconfiguredMoveNoCounter) {
  pellarc::Buffer out;
  // Starting at -1 shows that a refused Get still writes the time, as 0.
  double ms = -1;
  EXPECT_FALSE(ring_.Get(0, out, &ms, nullptr));
  EXPECT_EQ(ms, 0.0);
  EXPECT_FALSE(ring_.Matches(W(path_)));
  ring_.SetSuppressed(true);
  Configure();
  EXPECT_TRUE(ring_.Matches(W(path_)));
  EXPECT_FALSE(ring_.Matches(W(path_) + L"x"));
  EXPECT_FALSE(ring_.Get(-1, out, nullptr, nullptr));
  // Valid indexes are 0 to 11, so 12 is the first one past the end.
  EXPECT_FALSE(ring_.Get(kPages, out, nullptr, nullptr));
  auto s = ring_.GetStats();
  // The counters are unsigned, so a zero sum means that each of the four is zero.
  EXPECT_EQ(s.hits + s.misses + s.extractions + s.batchExtractions, 0u);
  ring_.Clear();
  EXPECT_FALSE(ring_.Matches(W(path_)));
}

TEST_P(RingOnArchive, MissThenResidentHit) {
  ring_.SetSuppressed(true);  // only what Get asks for is extracted
  Configure();
  pellarc::Buffer first, again;
  ASSERT_TRUE(ring_.Get(5, first, nullptr, nullptr));
  EXPECT_EQ(Text(first), Archives().pages[5]);
  ASSERT_TRUE(ring_.Get(5, again, nullptr, nullptr));
  EXPECT_EQ(again.data.get(), first.data.get()) << "a hit shares the bytes";
  auto s = ring_.GetStats();
  EXPECT_EQ(s.misses, 1u);
  EXPECT_EQ(s.hits, 1u);
  // Adding single and batch extractions lets the same check serve solid and other archives.
  EXPECT_EQ(s.extractions + s.batchExtractions, 1u);
  EXPECT_EQ(s.residentCount, 1u);
  EXPECT_EQ(s.residentBytes, first.size);
}

TEST_P(RingOnArchive, ReadAheadFillsTheWindowAroundTheAnchor) {
  ring_.SetSuppressed(true);  // so that nothing is read around index 0 first
  Configure();
  // The anchor has to be at 3 before read-ahead is allowed. The window then holds 8 entries
  // forward and 3 backward, which makes the 11 awaited below.
  ring_.OnNavigate(3, 1);
  ring_.SetSuppressed(false);
  // Forward 4..11 (ahead 8), backward 2..0: everything but the anchor itself.
  ASSERT_TRUE(Eventually([&] { return ring_.GetStats().residentCount == size_t{kPages} - 1; }));
  pellarc::Buffer out;
  ASSERT_TRUE(ring_.Get(7, out, nullptr, nullptr));
  EXPECT_EQ(Text(out), Archives().pages[7]);
  EXPECT_EQ(ring_.GetStats().hits, 1u);
}

TEST_P(RingOnArchive, FailedEntryIsNeverRetriedUntilConfigure) {
  ring_.SetSuppressed(true);
  Refs bad = refs_;
  // No archive here has an entry 9999, so extraction fails while the list index itself stays
  // valid.
  bad[2].index = 9999;
  ring_.Configure(W(path_), bad, GetParam().solid);
  pellarc::Buffer out;
  EXPECT_FALSE(ring_.Get(2, out, nullptr, nullptr));
  EXPECT_FALSE(ring_.Get(2, out, nullptr, nullptr));
  auto s = ring_.GetStats();
  // Both calls count as misses, yet a failed extraction is not counted as one.
  EXPECT_EQ(s.misses, 2u);
  EXPECT_EQ(s.extractions + s.batchExtractions, 0u);
  // Configuring the same path again is enough to forget the failure; here it also restores the
  // good index.
  Configure();
  EXPECT_TRUE(ring_.Get(2, out, nullptr, nullptr));
}

// An extraction that throws (no memory), on the ring's thread for a solid archive and on the
// caller's otherwise, fails that entry as a broken one; the ring goes on, and the entry is
// read again once the ring is configured anew.
TEST_P(RingOnArchive, ExtractionThatThrowsFailsTheEntryOnly) {
  struct Throw {
    std::atomic<int> left{1};
    static void Hook(void* ctx, int32_t listIndex) {
      // fetch_sub returns the old value, so only the first extraction of index 4 sees 1 and
      // throws. A later one sees 0 and goes through.
      if (listIndex == 4 && static_cast<Throw*>(ctx)->left.fetch_sub(1) == 1) throw std::bad_alloc();
    }
  } once;
  ring_.SetExtractHookForTesting(&Throw::Hook, &once);
  ring_.SetSuppressed(true);
  Configure();
  pellarc::Buffer out;
  EXPECT_FALSE(ring_.Get(4, out, nullptr, nullptr));
  EXPECT_EQ(once.left.load(), 0) << "the extraction threw";
  // Success here shows that the extracting thread survived the exception and that no lock or
  // pending mark was left behind.
  ASSERT_TRUE(ring_.Get(5, out, nullptr, nullptr));
  EXPECT_EQ(Text(out), Archives().pages[5]);
  Configure();
  ASSERT_TRUE(ring_.Get(4, out, nullptr, nullptr));
  EXPECT_EQ(Text(out), Archives().pages[4]);
  // The ring outlives the local the hook points to, so the hook is removed before that local goes
  // away.
  ring_.SetExtractHookForTesting(nullptr, nullptr);
}

// For a solid archive the ring's own thread does the extraction, so suppression may stop its
// read-ahead but not the work a caller waits for.
TEST_P(RingOnArchive, EntryAskedForWhileSuppressedIsStillExtracted) {
  ring_.SetSuppressed(true);
  Configure();
  pellarc::Buffer out;
  ASSERT_TRUE(ring_.Get(9, out, nullptr, nullptr));
  EXPECT_EQ(Text(out), Archives().pages[9]);
  EXPECT_EQ(ring_.GetStats().residentCount, 1u) << "nothing was read ahead";
}

TEST_P(RingOnArchive, StopReleasesWaitersAndTheRingRestarts) {
  // With index left at -1, the hook holds whichever entry is extracted first.
  Hold hold;
  ring_.SetExtractHookForTesting(&Hold::Hook, &hold);
  ring_.SetSuppressed(true);
  Configure();
  auto waiting = std::async(std::launch::async, [&] {
    pellarc::Buffer out;
    return ring_.Get(4, out, nullptr, nullptr);
  });
  hold.WaitReached();
  if (GetParam().solid) {
    // The thread holds the batch: Stop must not wait for the caller.
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      hold.Release();
    });
    // Stop begins while the hook still parks the ring's thread, so only the helper thread can open
    // the hook, 50 ms later. The waiting Get then returns false instead of an entry.
    ring_.Stop();
    EXPECT_FALSE(waiting.get());
    release.join();
  } else {
    // Here the caller extracts on its own thread, so its Get is allowed to finish and succeeds
    // before the ring stops.
    hold.Release();
    EXPECT_TRUE(waiting.get());
    ring_.Stop();
  }
  EXPECT_EQ(ring_.GetStats().residentCount, 0u);
  ring_.SetExtractHookForTesting(nullptr, nullptr);
  ring_.Start(&pool_);
  // Stop dropped the resident entries; the restarted ring is given its list again before it is
  // asked for anything.
  Configure();
  pellarc::Buffer out;
  EXPECT_TRUE(ring_.Get(4, out, nullptr, nullptr));
}

INSTANTIATE_TEST_SUITE_P(Archives, RingOnArchive,
                         ::testing::Values(ArchiveCase{"stored.zip", false}, ArchiveCase{"deflated.zip", false},
                                           ArchiveCase{"solid.7z", true}),
                         [](const auto& info) {
                           // gtest accepts only letters, digits and underscores in these names, so
                           // the extension is cut off: solid.7z becomes solidSolid and stored.zip
                           // becomes stored.
                           std::string n = info.param.file;
                           return n.substr(0, n.find('.')) + (info.param.solid ? "Solid" : "");
                         });

// Uses a ZIP that is not solid, so a Get extracts on its caller's thread and two callers can be
// made to meet on one entry.
class RingDirect : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = Archives().dir / "deflated.zip";
    refs_ = RefsOf(path_);
    ring_.Start(&pool_);
  }
  fs::path path_;
  Refs refs_;
  pellarc::ArchivePool pool_{4};
  ArchiveRing ring_;
};

TEST_F(RingDirect, SecondCallerWaitsForTheFirstExtraction) {
  Hold hold;
  ring_.SetExtractHookForTesting(&Hold::Hook, &hold);
  ring_.SetSuppressed(true);
  ring_.Configure(W(path_), refs_, false);
  auto first = std::async(std::launch::async, [&] {
    pellarc::Buffer b;
    ring_.Get(6, b, nullptr, nullptr);
    return b;
  });
  hold.WaitReached();
  auto second = std::async(std::launch::async, [&] {
    pellarc::Buffer b;
    ring_.Get(6, b, nullptr, nullptr);
    return b;
  });
  // The second caller is counted as a miss before it waits. Releasing the hook earlier could let
  // the first extraction finish, and the second call would be a plain hit.
  ASSERT_TRUE(Eventually([&] { return ring_.GetStats().misses == 2; }));
  hold.Release();
  pellarc::Buffer a = first.get(), b = second.get();
  EXPECT_EQ(Text(a), Archives().pages[6]);
  EXPECT_EQ(Text(b), Archives().pages[6]);
  EXPECT_EQ(ring_.GetStats().extractions, 1u);
  // One arrival at the hook confirms that the second caller took the first one's result.
  EXPECT_EQ(hold.reached, 1);
}

TEST_F(RingDirect, ConfigureDuringAnExtractionDiscardsItAndReleasesTheDelegate) {
  Hold hold;
  hold.index = 1;  // the thread's first read-ahead target from anchor 0
  ring_.SetExtractHookForTesting(&Hold::Hook, &hold);
  // Read-ahead is left on here, so the ring's own thread starts the extraction that gets parked.
  ring_.Configure(W(path_), refs_, false);
  hold.WaitReached();
  auto delegate = std::async(std::launch::async, [&] {
    pellarc::Buffer b;
    return ring_.Get(1, b, nullptr, nullptr);
  });
  ASSERT_TRUE(Eventually([&] { return ring_.GetStats().misses == 1; }));
  // Suppressed before the second Configure, so that the thread reads nothing more and the final
  // counts concern entry 1 alone.
  ring_.SetSuppressed(true);
  ring_.Configure(W(path_), refs_, false);
  // The hook is still holding the extraction at this point, so Configure itself has to wake the
  // waiter; otherwise this line would hang.
  EXPECT_FALSE(delegate.get());
  hold.Release();
  ring_.SetExtractHookForTesting(nullptr, nullptr);
  pellarc::Buffer out;
  // A Get racing the discarded extraction's end may wait for it and come back empty.
  EXPECT_TRUE(Eventually([&] { return ring_.Get(1, out, nullptr, nullptr); }))
      << "the discarded entry was not marked failed";
  // The discarded extraction is not counted; the one is from the Get that succeeded.
  EXPECT_EQ(ring_.GetStats().extractions, 1u);
  EXPECT_EQ(ring_.GetStats().residentCount, 1u);
}

TEST_F(RingDirect, StaleCallerReadsNothing) {
  ring_.SetSuppressed(true);
  ring_.Configure(W(path_), refs_, false);
  std::atomic<uint64_t> epoch{2};
  pellcore::CancelToken token;
  // The token is stale when the two epochs differ: 2 now against 1 at the request. Setting the
  // request to 2 makes the same token current.
  token.epochNow = &epoch;
  token.epochAtRequest = 1;
  pellarc::Buffer out;
  EXPECT_FALSE(ring_.Get(3, out, nullptr, &token));
  token.epochAtRequest = 2;
  EXPECT_TRUE(ring_.Get(3, out, nullptr, &token)) << "a stale call left no failure behind";
}

TEST_F(RingDirect, EntryOverTheBudgetIsOnlyReadDirectlyAndKept) {
  // big.bin is 33 MiB, just over the 32 MiB minimum budget, while its neighbours are one byte
  // each.
  testsupport::TempDir d;
  auto r = testsupport::Run("cd " + testsupport::Quote(d.path().string()) +
                            " && head -c 34603008 /dev/zero > big.bin && printf x > a.bin && "
                            "printf y > c.bin && zip -q -0 z.zip a.bin big.bin c.bin");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  Refs refs = RefsOf(d / "z.zip");  // a.bin, big.bin, c.bin
  ASSERT_EQ(refs.size(), 3u);
  ring_.SetBudgetBytes(0);  // 32 MiB
  ring_.Configure(W(d / "z.zip"), refs, false);
  // The anchor is index 0, which is not read ahead itself, and index 1 is too large, so only index
  // 2 can become resident.
  ASSERT_TRUE(Eventually([&] { return ring_.GetStats().residentCount == 1; }));
  // Gives the thread time to read something it should not, which the byte count below would
  // reveal.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ring_.GetStats().residentBytes, 1u) << "only c.bin was read ahead";
  pellarc::Buffer out;
  // Get does not apply the size limit that read-ahead keeps to.
  ASSERT_TRUE(ring_.Get(1, out, nullptr, nullptr));
  EXPECT_EQ(out.size, 34603008u);
  auto s = ring_.GetStats();
  EXPECT_EQ(s.residentBytes, 34603008u) << "kept although the budget is exceeded; c.bin made room";
  EXPECT_EQ(s.evictions, 1u);
  ASSERT_TRUE(ring_.Get(1, out, nullptr, nullptr));
  EXPECT_EQ(ring_.GetStats().hits, 1u);
}

// Window and pick order need no archive: sizes drive them and nothing is extracted.
class RingWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 100000.0;
    pellcore::SetClockMsForTesting(&FakeNow);
  }
  void TearDown() override { pellcore::SetClockMsForTesting(nullptr); }
  // Each entry has the same size and archive index 0. The path need not exist, because the ring is
  // never started and opens nothing.
  void Configure(size_t count, uint64_t size) { ring_.Configure(L"/x.cbz", Refs(count, {0, size}), false); }
  std::pair<int, int> Window() {
    int32_t a = 0, b = 0;
    ring_.WindowForTesting(a, b);
    return {a, b};
  }
  // Navigations every stepMs up to index `to`, then the clock moves on by afterMs.
  void Flip(int from, int to, double stepMs, double afterMs) {
    for (int i = from; i <= to; ++i) {
      ring_.OnNavigate(i, 1);
      g_now = g_now + stepMs;
    }
    // The loop also steps the clock after the last navigation, so that step is taken back.
    // Flip(100, 140, 20, 1000) makes 41 navigations 20 ms apart and ends exactly 1000 ms after the
    // last.
    g_now = g_now + afterMs - stepMs;
  }
  ArchiveRing ring_;
};

TEST_F(RingWindow, BudgetAndSpeedShapeTheWindow) {
  // The fits noted below equal five eighths of the budget divided by the entry size, rounded down:
  // 62.5 MiB over 10 MiB gives 6, over 1 MiB gives 62, and 160 MiB over 838860 bytes gives 200.
  ring_.SetBudgetBytes(100 * kMiB);
  Configure(300, 10 * kMiB);
  EXPECT_EQ(Window(), std::make_pair(8, 4)) << "fit 6";
  Configure(300, kMiB);  // fit 62, cap 38
  EXPECT_EQ(Window(), std::make_pair(8, 8));
  Flip(100, 140, 20.0, 1000.0);  // speed near 50/s
  // The high speed asks for more than the budget holds, so the cap of 38 decides how far ahead the
  // window goes.
  EXPECT_EQ(Window(), std::make_pair(38, 15));
  g_now = g_now - 700.0;  // 300 ms after the last navigation: behind from half of ahead
  EXPECT_EQ(Window(), std::make_pair(38, 15));
  ring_.SetBudgetBytes(256 * kMiB);
  Configure(300, 838860);  // fit 200
  Flip(100, 101, 57.7, 100.0);  // speed 8: ahead 16, halved to 8 behind
  EXPECT_EQ(Window(), std::make_pair(16, 8));
  // Now 2600 ms after the last navigation, the part behind has grown from half of ahead to all of
  // it.
  g_now = g_now + 2500.0;
  EXPECT_EQ(Window(), std::make_pair(16, 16));
  Flip(102, 102, 1.0, 100.0);  // after 2 s the speed falls back to 4
  // Ahead is twice the speed here: 4 gives 8, as 8 gave 16 above.
  EXPECT_EQ(Window().first, 8);
}

std::set<int> g_ready;
bool ReadyProbe(void*, int32_t index) { return g_ready.count(index) > 0; }

std::vector<int> PickOrder(ArchiveRing& ring) {
  g_ready.clear();
  std::vector<int> order;
  // Each pick is marked ready so that the next call moves on. A negative target ends the loop, and
  // the limit of 100 ends it if the same target kept coming back.
  for (int t; (t = ring.PickTargetForTesting()) >= 0 && order.size() < 100;) {
    order.push_back(t);
    g_ready.insert(t);  // ready indexes are never targets
  }
  return order;
}

TEST_F(RingWindow, TargetsGoFourAheadThenOneBehind) {
  ring_.SetReadyProbe(&ReadyProbe, nullptr);
  Configure(30, 10 * kMiB);  // fit 16: behind 4
  EXPECT_EQ(PickOrder(ring_), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8})) << "nothing behind index 0";
  Flip(10, 10, 1.0, 1000.0);
  // Ahead is 11 to 18 and behind is 9 to 6. After two rounds of four and one, nothing is left
  // ahead and the rest of behind follows.
  EXPECT_EQ(PickOrder(ring_), (std::vector<int>{11, 12, 13, 14, 9, 15, 16, 17, 18, 8, 7, 6}));
  ring_.OnNavigate(10, -1);
  g_now = g_now + 1000.0;
  // Direction -1 mirrors the window: ahead now runs from 9 down to 2, and behind is 11 to 14.
  EXPECT_EQ(PickOrder(ring_), (std::vector<int>{9, 8, 7, 6, 11, 5, 4, 3, 2, 12, 13, 14}));
  ring_.SetSuppressed(true);
  EXPECT_TRUE(PickOrder(ring_).empty());
  ring_.SetReadyProbe(nullptr, nullptr);
}

TEST_F(RingWindow, AnEntryLargerThanTheBudgetIsSkipped) {
  // Zero is raised to 32 MiB, so the 40 MiB entry nearest the anchor can never fit and the next
  // one is picked.
  ring_.SetBudgetBytes(0);
  Refs refs(10, {0, kMiB});
  refs[1].size = 40 * kMiB;
  ring_.Configure(L"/x.cbz", refs, false);
  EXPECT_EQ(ring_.PickTargetForTesting(), 2);
}

TEST(RingBudget, AtLeastThirtyTwoMiB) {
  ArchiveRing ring;
  for (auto [given, want] : std::vector<std::pair<uint64_t, uint64_t>>{
           {0, 32 * kMiB}, {16 * kMiB, 32 * kMiB}, {32 * kMiB, 32 * kMiB}, {33 * kMiB, 33 * kMiB}}) {
    // Values below 32 MiB are raised to it; 33 MiB is above it and stays unchanged.
    ring.SetBudgetBytes(given);
    EXPECT_EQ(ring.BudgetBytes(), want) << given;
  }
}

// The ring's lock comes before the image cache's; the reverse, and a ready probe that calls
// back into the ring, stop a debug build at once instead of deadlocking some day.
std::mutex g_cacheStandIn;
ArchiveRing* g_probeRing = nullptr;
int g_probeCalls = 0;
bool ProbeTakingTheCacheLock(void*, int32_t) {
  // PickTargetForTesting calls the probe with the ring's lock held, so taking the cache lock here
  // gives the permitted order.
  pellcore::lockorder::CacheLock lock(g_cacheStandIn);
  ++g_probeCalls;
  return false;
}
// The call is expected to end the process, so the comparison only serves to return a bool.
bool ProbeCallingTheRing(void*, int32_t) { return g_probeRing->BudgetBytes() == 0; }

TEST(RingLockOrder, CacheLockUnderTheRingIsAllowedTheReverseOrderIsCaught) {
#ifdef NDEBUG
  GTEST_SKIP() << "the lock order is checked in debug builds only";
#else
  const std::string style = GTEST_FLAG_GET(death_test_style);
  // In this style gtest runs the test binary again for each death test instead of continuing in a
  // forked copy, which is the dependable choice where threads exist. The flag is global, so the
  // old value is put back at the end.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ArchiveRing ring;
  ring.Configure(L"/x.cbz", Refs(4, {0, 1}), false);
  ring.SetReadyProbe(&ProbeTakingTheCacheLock, nullptr);
  EXPECT_EQ(ring.PickTargetForTesting(), 1);
  // Without this, a pick that never asked the probe would pass and say nothing about the lock
  // order.
  EXPECT_GT(g_probeCalls, 0);

  EXPECT_DEATH(
      {
        pellcore::lockorder::CacheLock lock(g_cacheStandIn);
        ring.Matches(L"/x.cbz");
      },
      "ring lock taken while holding the image cache lock");
  EXPECT_DEATH(
      {
        pellcore::lockorder::CacheLock outer(g_cacheStandIn);
        pellcore::lockorder::CacheLock inner(g_cacheStandIn);
      },
      "image cache lock taken twice");
  g_probeRing = &ring;
  ring.SetReadyProbe(&ProbeCallingTheRing, nullptr);
  EXPECT_DEATH(ring.PickTargetForTesting(), "ready probe called back into the ring");
  ring.SetReadyProbe(nullptr, nullptr);
  g_probeRing = nullptr;
  GTEST_FLAG_SET(death_test_style, style);
#endif
}

}  // namespace
