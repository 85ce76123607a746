// Edits of the navigation list: an announced removal renumbers the decoded images, anything
// else drops them; a dropped decoded cache asks for the shown image again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <thread>
#include <vector>

#include "arc/ArchivePool.h"
#include "tests/core/engine/host_testutil.h"

namespace {

using namespace enginetest;
using Hold = Engine::DecodeHold;

// Checks how the engine's index-keyed state follows edits of the list. The required order is
// BeginListRemoval with the positions, the edit itself, then OnListMutated: the first freezes the
// cache, and the last either renumbers its images or drops them all. A mutation also unsets the
// shown index, and a request it interrupts is made up for when SignalFolderEnumDone reports the
// end of an enumeration. Results are read from image widths, epochs and log lines.
std::wstring W(const std::filesystem::path& p) { return pellcore::PathToWide(p.string()); }

// A folder of ten images whose decoded stand-ins in the cache are 100 + i wide; no preload
// workers, so the cache holds only what the test puts.
class ListMutation : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 10; ++i) MakeImage(dir.path(), "m" + std::to_string(10 + i) + ".png", 20 + i, 10);
    host.list.SetAnchor(W(dir / "m10.png"), pellcore::Recurse::Off);
    Enumerate(host.list);
    ASSERT_EQ(host.list.Count(), 10u);
    host.engine.SetPreloadWorkersOffForTesting(true);
    host.engine.Start(&host.list);
    for (int i = 0; i < 10; ++i)
      ASSERT_TRUE(host.engine.Cache().Put(i, FakeImage(4096, 100 + i), host.engine.Cache().Generation()));
  }
  // Widths of the cached images by index, 0 where none.
  std::vector<uint32_t> Widths(int n) {
    std::vector<uint32_t> out;
    for (int i = 0; i < n; ++i) {
      pellcore::ImageData img;
      out.push_back(host.engine.Cache().TryPeek(i, img) ? img.width : 0);
    }
    return out;
  }
  void RemoveItems(std::vector<int32_t> positions) {
    // Removes from the highest position down, so the positions still to come stay valid: taking 3
    // out first would move old 7 to 6.
    std::sort(positions.rbegin(), positions.rend());
    for (int32_t p : positions) ASSERT_TRUE(host.list.RemoveAt(static_cast<size_t>(p)));
  }

  // Members are destroyed in reverse order, so the host goes first, while its folder and the log
  // capture still exist.
  testsupport::TempDir dir;
  LogCapture log;
  TestHost host;
};

TEST_F(ListMutation, AnnouncedRemovalKeepsTheOthersRenumbered) {
  const uint64_t epoch = host.engine.Epoch(), gen = host.engine.ListGeneration();
  const int32_t removed[] = {3, 7};
  host.engine.BeginListRemoval(removed, 2);
  EXPECT_TRUE(log.Has("list-removal armed n=2 count=10 gen=")) << log.All();
  // The put carries the current generation, so only the freeze can refuse it.
  EXPECT_FALSE(host.engine.Cache().Put(0, FakeImage(4096, 1), host.engine.Cache().Generation()))
      << "the cache is frozen between the announcement and the edit";
  RemoveItems({3, 7});
  host.engine.OnListMutated();
  // Old 4 to 6 move down by one to 3 to 5, old 8 and 9 by two to 6 and 7, and the last two places
  // stay empty.
  EXPECT_EQ(Widths(10), (std::vector<uint32_t>{100, 101, 102, 104, 105, 106, 108, 109, 0, 0}));
  // The whole edit counts as one step for the epoch and one for the list generation, however many
  // items were removed.
  EXPECT_EQ(host.engine.Epoch(), epoch + 1);
  EXPECT_EQ(host.engine.ListGeneration(), gen + 1);
  EXPECT_TRUE(log.Has("list-mutated — index caches invalidated (count=8 shown=-1 unfinished=0)")) << log.All();
}

// Two removals announced on ten items must leave eight. Only one is carried out, the count is
// nine, and the images can no longer be matched to items, so all are dropped.
TEST_F(ListMutation, RemovalThatDoesNotMatchTheNewCountDropsEverything) {
  const int32_t removed[] = {3, 7};
  host.engine.BeginListRemoval(removed, 2);
  RemoveItems({3});
  host.engine.OnListMutated();
  EXPECT_TRUE(log.Has("list-removal remap fallback (count) n=2 count=9 before=10")) << log.All();
  EXPECT_EQ(host.engine.Cache().GetStats().count, 0u);
}

TEST_F(ListMutation, RefusedOrNestedAnnouncementsDropEverything) {
  struct Case {
    std::vector<int32_t> positions;
    int calls;
    const char* line;
  };
  // Positions must be strictly ascending and within the list: 10 is one past the end of ten items.
  // A second announcement before the edit cancels renumbering even though each one is valid by
  // itself.
  const Case cases[] = {
      {{7, 3}, 1, "list-removal remap off (index) n=2 count=10"},
      {{3, 3}, 1, "list-removal remap off (index) n=2 count=10"},
      {{9, 10}, 1, "list-removal remap off (index) n=2 count=10"},
      {{-1}, 1, "list-removal remap off (index) n=1 count=10"},
      {{3, 7}, 2, "list-removal remap off (nested) n=2 count=10"},
  };
  for (const Case& c : cases) {
    // Every case ends with an empty cache, so it is filled again before the next one.
    for (int i = 0; i < 10; ++i) host.engine.Cache().Put(i, FakeImage(4096, 100 + i), host.engine.Cache().Generation());
    for (int k = 0; k < c.calls; ++k) host.engine.BeginListRemoval(c.positions.data(), c.positions.size());
    EXPECT_TRUE(log.Has(c.line)) << c.line << "\n" << log.All();
    host.engine.OnListMutated();  // the list itself is left as it was: only the cache matters
    EXPECT_EQ(host.engine.Cache().GetStats().count, 0u) << c.line;
  }
}

TEST_F(ListMutation, UnfinishedRequestIsRecordedForTheNextEnumeration) {
  DecodeGate gate(Hold::BeforeDecode);
  // SetUp has already started the engine. It is stopped here so that the hook is in place before
  // the decode thread runs again.
  host.engine.Shutdown();
  host.engine.Cache().InvalidateAll();  // index 4 must be decoded, not found
  host.engine.SetDecodeHoldForTesting(gate.Hook());
  host.engine.Start(&host.list);
  host.engine.Navigate(4, 1);
  // From here the request has been taken but not finished, which is the state the mutation has to
  // record as unfinished=1.
  ASSERT_TRUE(gate.WaitArrivals(Hold::BeforeDecode, 1));
  host.engine.OnListMutated();
  gate.Open();
  EXPECT_TRUE(log.Has("list-mutated — index caches invalidated (count=10 shown=4 unfinished=1)")) << log.All();
  EXPECT_EQ(host.engine.CurrentIndex(), -1);
  // The interrupted request was for index 4, but the refresh asks for the anchor, m10.png, at
  // index 0: the old index means nothing after the mutation.
  host.engine.SignalFolderEnumDone();
  EXPECT_TRUE(log.Has("reenum swap — index caches invalidated again (files=10 anchorIdx=0 found=1)")) << log.All();
  EXPECT_TRUE(log.Has("anchor-refresh-request idx=0 (request unfinished at list mutation)")) << log.All();
  // The gate is a local and is destroyed before the fixture's host, so the decode thread must have
  // stopped using its hook by then.
  host.engine.Shutdown();
}

TEST_F(ListMutation, InvalidatedDecodedCacheAsksForTheShownImageAgain) {
  // The backward direction is deliberate: the repeated request must carry the same dir=-1.
  host.engine.Navigate(4, -1);
  ASSERT_TRUE(host.WaitPublished(4, 0));
  const uint64_t epoch = host.engine.Epoch();
  host.engine.InvalidateDecodedCache();
  for (uint32_t w : Widths(10)) EXPECT_TRUE(w == 0 || w == 24) << "only the new decode of 4 may be cached: " << w;
  EXPECT_EQ(host.engine.Epoch(), epoch + 2) << "the drop and the new navigation each move the epoch";
  EXPECT_TRUE(log.Has("idx=4 dir=-1 epoch=" + std::to_string(epoch + 2))) << log.All();
  ASSERT_TRUE(host.WaitPublished(4, 0));

  // With no shown index, the second drop cannot navigate again. It arms a refresh instead, which
  // the end of the enumeration then requests.
  host.engine.OnListMutated();  // nothing shown from here on
  host.engine.InvalidateDecodedCache();
  EXPECT_TRUE(log.Has("decoded-cache invalidated while shown index unset — anchor refresh armed")) << log.All();
  host.engine.SignalFolderEnumDone();
  EXPECT_TRUE(log.Has("(decoded cache invalidated during enum)")) << log.All();
}

TEST_F(ListMutation, RebaseMovesTheShownIndex) {
  host.engine.RebaseShownIndex(6);
  // Rebasing to the index already shown changes nothing and logs nothing.
  host.engine.RebaseShownIndex(6);
  EXPECT_EQ(host.engine.CurrentIndex(), 6);
  EXPECT_TRUE(log.Has("engine shown index -1 -> 6 (rebase)")) << log.All();
  EXPECT_FALSE(log.Has("engine shown index 6 -> 6"));
}

TEST(ListMutationKinds, ArchiveAndEnumeratingListsAreNotRenumbered) {
  LogCapture log;
  testsupport::TempDir dir;
  MakeImage(dir.path(), "p1.png", 30, 20);
  MakeImage(dir.path(), "p2.png", 31, 20);
  auto r = testsupport::Run("cd " + testsupport::Quote(dir.path().string()) + " && zip -q book.zip p1.png p2.png");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  // Declared outside the blocks so that it outlives the host whose list reads from it.
  pellarc::ArchivePool pool(2);
  {
    TestHost host;
    host.engine.SetPreloadWorkersOffForTesting(true);
    host.list.SetAnchorArchive(W(dir / "book.zip"), &pool);
    Enumerate(host.list);
    ASSERT_EQ(host.list.Count(), 2u);
    host.engine.Start(&host.list);
    const int32_t removed[] = {0};
    host.engine.BeginListRemoval(removed, 1);
    EXPECT_TRUE(log.Has("list-removal remap off (archive) n=1 count=2")) << log.All();
    host.engine.OnListMutated();
    EXPECT_TRUE(host.engine.Ring().Matches(W(dir / "book.zip"))) << "the ring is set up for the list again";
  }
  {
    TestHost host;
    host.engine.SetPreloadWorkersOffForTesting(true);
    host.list.SetAnchor(W(dir / "p1.png"), pellcore::Recurse::Off);
    // This first enumeration gives the list its two items. The one started below is then stopped
    // halfway, so the announcement meets a filled list that is still being enumerated.
    Enumerate(host.list);
    host.engine.Start(&host.list);
    std::mutex m;
    std::condition_variable cv;
    bool held = false, release = false;
    // Blocks the enumeration at its Folder publish point until the test sets release; other
    // publish points pass through.
    host.list.SetPublishHookForTest([&](pellcore::FileList::PublishPoint point) {
      if (point != pellcore::FileList::PublishPoint::Folder) return;
      std::unique_lock<std::mutex> lock(m);
      held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
    host.list.EnumerateAsync(nullptr);
    {
      // Waiting for held makes certain that the enumeration is under way when the removal is
      // announced.
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return held; });
    }
    const int32_t removed[] = {0};
    host.engine.BeginListRemoval(removed, 1);
    {
      std::lock_guard<std::mutex> lock(m);
      release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(log.Has("list-removal remap off (enum) n=1 count=2")) << log.All();
    // The hook refers to m, cv and the flags, which are destroyed before host, so the list is shut
    // down while they still exist.
    host.list.Shutdown();
  }
}

class ListMutationEnv : public ::testing::Test {
 protected:
  // The threadsafe style runs the death test in a freshly started process instead of a bare fork,
  // which matters because the engine starts threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ListMutationEnv, RemapHoldOnlyWhenArmed) {
  testsupport::TempDir dir;
  for (int i = 0; i < 3; ++i) MakeImage(dir.path(), "h" + std::to_string(i) + ".png", 20, 10);
  // The variable is set in the child process only, so other tests never see it. The exit code
  // names the failed check: 2 for a hold without an announcement, 3 for a hold shorter than 200
  // ms, 4 for a missing log line.
  EXPECT_EXIT(
      {
        setenv("PELLORA_REMAP_HOLD_MS", "200", 1);
        LogCapture log;
        int rc = 0;
        {
          TestHost host;
          host.engine.SetPreloadWorkersOffForTesting(true);
          host.list.SetAnchor(W(dir.path() / "h0.png"), pellcore::Recurse::Off);
          Enumerate(host.list);
          host.engine.Start(&host.list);
          host.engine.OnListMutated();
          if (log.Has("test remap hold")) rc = 2;
          const int32_t removed[] = {1};
          host.engine.BeginListRemoval(removed, 1);
          host.list.RemoveAt(1);
          const auto t0 = std::chrono::steady_clock::now();
          host.engine.OnListMutated();
          const auto ms =
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
          if (ms < 200) rc = 3;
          if (!log.Has("test remap hold 200ms (puts frozen, list already changed)")) rc = 4;
        }
        std::exit(rc);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
