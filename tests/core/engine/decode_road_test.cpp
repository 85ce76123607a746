// The decode thread over real files: answers without decoding, quick previews and their
// refusals, giving way to a newer request, failures and their staleness, and the pin.
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <optional>

#include "arc/ArchivePool.h"
#include "core/browse/ThumbDiskCache.h"
#include "core/browse/ThumbWorkerPool.h"
#include "tests/core/decoders/DngWriter.h"
#include "tests/core/engine/host_testutil.h"

namespace {

using namespace enginetest;
using Hold = Engine::DecodeHold;
using testsupport::Quote;

// Follows requests through the decode thread with files made for each test: a navigation moves the
// epoch, the thread takes the request, and the outcome is an image, a failure or a silent discard.
// Events tell previews (value 1) from full images (value 0), and log lines tell which way was
// taken. Gates park the thread at a named point so that a newer request can arrive exactly there.
// Tests that look for an absence first wait for a later sign that the thread has moved on.
std::wstring W(const std::filesystem::path& p) { return pellcore::PathToWide(p.string()); }

void Sh(const std::string& command) {
  auto r = testsupport::Run(command);
  // The assertion leaves only this helper; its caller goes on, with the failure recorded.
  ASSERT_EQ(r.exitCode, 0) << command << "\n" << r.output;
}

// A flat JPEG of w x h carrying an EXIF thumbnail of tw x th.
std::filesystem::path JpegWithThumb(const std::filesystem::path& dir, const std::string& name, int w, int h, int tw,
                                    int th) {
  const auto big = MakeImage(dir, name, w, h, "gray");
  const auto thumb = MakeImage(dir, "t_" + name, tw, th, "blue");
  Sh("exiftool -q -overwrite_original " + Quote("-ThumbnailImage<=" + thumb.string()) + " " + Quote(big.string()));
  // The loose thumbnail would otherwise be listed as a picture of its own and shift the indexes.
  std::filesystem::remove(thumb);
  return big;
}

// Builds an opaque white image with four bytes per pixel and no row padding: 32 x 24 gives a
// stride of 128 and 3072 bytes. The source size is kept separately from the thumbnail's own.
pellcore::ImageData Thumb(uint32_t w, uint32_t h, uint32_t srcW, uint32_t srcH) {
  pellcore::ImageData t;
  t.width = w;
  t.height = h;
  t.stride = w * 4;
  t.pixels = pellcore::AllocateSharedBytes(size_t(w) * h * 4);
  std::fill_n(t.pixels.get(), size_t(w) * h * 4, uint8_t(255));
  t.originalWidth = srcW;
  t.originalHeight = srcH;
  return t;
}

class DecodeRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    host.engine.SetDecodeHoldForTesting(gate.Hook());
    host.engine.SetPreloadWorkersOffForTesting(true);  // every index here goes through the decode thread
  }
  // Opened even after a failed assertion, since a parked decode thread could not finish when the
  // engine is destroyed.
  void TearDown() override { gate.Open(); }
  void StartOn(const std::string& first) { host.StartOn(dir / first); }
  int IndexOf(const std::string& name) { return host.IndexOf(dir / name); }
  bool WaitLog(const std::string& part) { return enginetest::WaitLog(log, part); }

  testsupport::TempDir dir;
  LogCapture log;
  DecodeGate gate{Hold::BeforeTake, true};  // outlives the engine
  TestHost host;
};

TEST_F(DecodeRoad, ShownFullImageIsPublishedAgainWithoutDecoding) {
  MakeImage(dir.path(), "a.png", 64, 48);
  MakeImage(dir.path(), "b.png", 70, 48);
  StartOn("a.png");
  host.engine.Navigate(0, 1);
  ASSERT_TRUE(host.WaitPublished(0, 0));
  host.engine.Cache().InvalidateAll();  // the navigation misses the cache and goes to the thread
  host.engine.Navigate(0, 1);
  ASSERT_TRUE(host.WaitPublished(0, 0));
  EXPECT_TRUE(log.Has("engine reuse-full seq=2 idx=0")) << log.All();
  // Two navigations but one arrival: the second request never came to a decode.
  EXPECT_EQ(gate.Arrivals(Hold::BeforeDecode), 1);
  Engine::Published pub;
  ASSERT_TRUE(host.engine.TryGetCurrent(pub));
  EXPECT_TRUE(pub.trace.fromCache);
  EXPECT_EQ(pub.image.width, 64u);
}

// A large JPEG's embedded thumbnail is shown first, unless its shape is not the picture's.
TEST_F(DecodeRoad, EmbeddedThumbnailIsShownBeforeTheFullImage) {
  struct Case {
    int thumbW, thumbH;
    bool shown;
  } cases[] = {{160, 120, true}, {160, 160, false}};
  // 160 x 120 has the 4:3 shape of the 4000 x 3000 picture; 160 x 160 is square and must be
  // refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thumbH);
    testsupport::TempDir d;
    JpegWithThumb(d.path(), "big.jpg", 4000, 3000, c.thumbW, c.thumbH);
    LogCapture lines;
    TestHost h;
    h.StartOn(d / "big.jpg");
    h.engine.SetTargetSize(1024, 768);
    h.engine.Navigate(0, 1);
    ASSERT_TRUE(h.WaitPublished(0, 0));
    std::vector<int> values;
    for (const Event& e : h.Seen())
      if (e.kind == EventKind::ImagePublished) values.push_back(e.value);
    if (c.shown) {
      // The events are in order, so this shows the preview coming before the full image and each
      // coming once.
      EXPECT_EQ(values, (std::vector<int>{1, 0}));
      EXPECT_TRUE(lines.Has("publish thumb seq=1 idx=0 160x120")) << lines.All();
      // This line may be logged after the event that ended the wait above, so it is waited for
      // rather than looked up once.
      EXPECT_TRUE(enginetest::WaitLog(lines, " upgrade)")) << lines.All();
    } else {
      EXPECT_EQ(values, (std::vector<int>{0}));
      EXPECT_TRUE(lines.Has("thumb aspect reject seq=1 (160x160 vs 4000x3000)")) << lines.All();
      EXPECT_TRUE(enginetest::WaitLog(lines, "publish full seq=1"));
      EXPECT_FALSE(lines.Has(" upgrade)"));
    }
  }
}

// Opening a file directly shows no JPEG preview, but a camera RAW file's own preview is still shown.
TEST_F(DecodeRoad, OpenDirectFullHidesJpegPreviewsButNotRawOnes) {
  JpegWithThumb(dir.path(), "big.jpg", 4000, 3000, 160, 120);
  dngtest::DngSpec spec;
  ASSERT_TRUE(dngtest::WriteDng(dir / "shot.dng", spec));
  StartOn("big.jpg");
  host.engine.SetTargetSize(1024, 768);
  host.engine.NavigateToPath(W(dir / "big.jpg"));
  ASSERT_TRUE(host.WaitFor([](const Event& e) { return e.kind == EventKind::ImagePublished && e.value == 0; }));
  // The full image has arrived, so a preview shown before it would already be among the recorded
  // events.
  for (const Event& e : host.Seen()) EXPECT_FALSE(e.kind == EventKind::ImagePublished && e.value == 1);
  EXPECT_FALSE(log.Has("publish thumb")) << log.All();

  host.engine.NavigateToPath(W(dir / "shot.dng"));
  ASSERT_TRUE(host.WaitFor([](const Event& e) { return e.kind == EventKind::ImagePublished && e.value == 1; }))
      << log.All();
  // A request made by path is logged with index -1.
  EXPECT_TRUE(WaitLog("publish thumb seq=2 idx=-1 300x200")) << log.All();
}

// A request whose decode is estimated under 25 ms shows no preview and does not wait for a
// newer request; a slower one waits and gives way to it.
TEST_F(DecodeRoad, OnlySlowRequestsWaitForANewerOne) {
  struct Case {
    const char* name;
    bool waits;
  } cases[] = {{"b.jpg", false}, {"b.png", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir d;
    MakeImage(d.path(), "a.png", 64, 48);
    if (std::string(c.name) == "b.jpg")
      JpegWithThumb(d.path(), c.name, 64, 48, 16, 12);
    else
      MakeImage(d.path(), c.name, 64, 48);
    FakeClock clock;  // frozen: the pin cannot engage
    LogCapture lines;
    DecodeGate g(Hold::BeforeCoalesce, true);
    TestHost h;
    h.engine.SetDecodeHoldForTesting(g.Hook());
    h.engine.SetPreloadWorkersOffForTesting(true);
    h.StartOn(d / "a.png");
    h.engine.Navigate(0, 1);
    ASSERT_TRUE(h.WaitPublished(0, 0));
    // Closed only after the first image is out, so that just the second request is parked.
    g.Close();
    h.engine.Navigate(1, 1);
    // The first navigation passed this point too, so the parked request is arrival number 2.
    ASSERT_TRUE(g.WaitArrivals(Hold::BeforeCoalesce, 2));
    // Index 99 is outside the list of two: the epoch moves and the waiting request becomes
    // outdated, but there is nothing to decode.
    h.engine.Navigate(99, 1);  // a newer request, for nothing
    g.Open();
    // Requests are handled in turn, so once the third is skipped the second is finished and the
    // absences checked below are final.
    ASSERT_TRUE(enginetest::WaitLog(lines, "engine skip seq=3")) << lines.All();
    // Only the slow request logs that it gave way here. The fast one goes past this point, yet
    // must not publish either.
    EXPECT_EQ(lines.Has("coalesce-skip full seq=2 idx=1"), c.waits) << lines.All();
    EXPECT_FALSE(lines.Has("publish thumb seq=2"));
    for (const Event& e : h.Seen()) EXPECT_NE(e.index, 1) << "the outdated request published";
  }
}

TEST_F(DecodeRoad, ArchiveEntryShowsItsDiskThumbnailBeforeExtraction) {
  MakeImage(dir.path(), "p1.png", 64, 48);
  Sh("cd " + Quote(dir.path().string()) + " && zip -q book.zip p1.png");
  pellarc::ArchivePool pool(2);
  host.list.SetAnchorArchive(W(dir / "book.zip"), &pool);
  Enumerate(host.list);
  ASSERT_EQ(host.list.Count(), 1u);
  pellcore::thumbdisk::Initialize();
  // The key is made from the list's own path for the entry, so that the engine's lookup finds this
  // thumbnail.
  ASSERT_TRUE(pellcore::thumbdisk::Put(pellcore::ThumbWorkerPool::MakeCellKey(host.list.PathAt(0)),
                                       Thumb(32, 24, 64, 48)));
  host.engine.Start(&host.list);
  host.engine.SignalFolderEnumDone();
  host.engine.Navigate(0, 1);
  // The preview has to come first; the 64-pixel width below then shows that the full image
  // replaced the 32-pixel thumbnail.
  ASSERT_TRUE(host.WaitPublished(0, 1));
  ASSERT_TRUE(host.WaitPublished(0, 0));
  EXPECT_TRUE(log.Has("thumb disk-hit(pre-extract) seq=1 idx=0")) << log.All();
  Engine::Published pub;
  ASSERT_TRUE(host.engine.TryGetCurrent(pub));
  EXPECT_EQ(pub.image.width, 64u);
}

// Every real failure gives exactly one DecodeFailed 0, a plain file and an archive entry alike.
TEST_F(DecodeRoad, EachFailureIsReportedOnce) {
  // The name gets the file into the list, while its text content cannot be decoded.
  testsupport::WriteText(dir / "bad.png", "not an image at all");
  Sh("cd " + Quote(dir.path().string()) + " && zip -q book.zip bad.png");
  struct Case {
    bool archive;
  } cases[] = {{false}, {true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    pellarc::ArchivePool pool(2);
    TestHost h;
    if (c.archive)
      h.list.SetAnchorArchive(W(dir / "book.zip"), &pool);
    else
      h.list.SetAnchor(W(dir / "bad.png"), pellcore::Recurse::Off);
    Enumerate(h.list);
    h.engine.Start(&h.list);
    if (c.archive) h.engine.SignalFolderEnumDone();
    h.engine.Navigate(0, 1);
    Event ev;
    ASSERT_TRUE(h.WaitFor([](const Event& e) { return e.kind == EventKind::DecodeFailed; }, 20000, &ev));
    EXPECT_EQ(ev.value, 0);
    // A failed request counts as handled, so whoever waits on the epoch does not wait forever.
    EXPECT_EQ(h.engine.HandledEpoch(), ev.epoch);
    // The engine is shut down before counting, so that a second report on its way could not be
    // missed.
    h.engine.Shutdown();
    int failures = 0;
    for (const Event& e : h.Seen()) failures += e.kind == EventKind::DecodeFailed;
    EXPECT_EQ(failures, 1);
  }
}

// A decode that throws (no memory) fails as a broken file does, and the next request is
// decoded as usual.
TEST_F(DecodeRoad, DecodeThatThrowsIsReportedAsAFailure) {
  MakeImage(dir.path(), "a.png", 64, 48);
  MakeImage(dir.path(), "b.png", 70, 48);
  std::atomic<bool> throwOnce{false};
  // Replaces the gate hook installed by SetUp; this test throws from the hook instead of parking
  // the thread.
  host.engine.SetDecodeHoldForTesting([&](Engine::DecodeHold at) {
    // The exchange clears the flag as it reads it, so one decode throws and the next runs
    // normally.
    if (at == Engine::DecodeHold::BeforeDecode && throwOnce.exchange(false)) throw std::bad_alloc();
  });
  host.engine.SetPreloadWorkersOffForTesting(true);
  host.StartOn(dir / "a.png");
  throwOnce = true;
  host.engine.Navigate(0, 1);
  Event ev;
  ASSERT_TRUE(host.WaitFor([](const Event& e) { return e.kind == EventKind::DecodeFailed; }, 20000, &ev));
  EXPECT_EQ(ev.index, 0);
  EXPECT_EQ(host.engine.HandledEpoch(), ev.epoch);
  // A thread ended by the exception could not decode this second file.
  host.engine.Navigate(IndexOf("b.png"), 1);
  ASSERT_TRUE(host.WaitPublished(IndexOf("b.png"), 0));
}

TEST_F(DecodeRoad, OutdatedFailureIsNotReported) {
  MakeImage(dir.path(), "a.png", 64, 48);
  testsupport::WriteText(dir / "b.png", "not an image at all");
  // The clock stands still, so the held decode never reaches the minimum display time that would
  // pin it.
  FakeClock clock;
  StartOn("a.png");
  host.engine.Navigate(0, 1);
  ASSERT_TRUE(host.WaitPublished(0, 0));
  gate.HoldAt(Hold::BeforeDecode);
  host.engine.Navigate(IndexOf("b.png"), 1);
  // The second arrival is b.png, already past the point where it could give way, so the newer
  // request outdates a decode under way.
  ASSERT_TRUE(gate.WaitArrivals(Hold::BeforeDecode, 2));
  host.engine.Navigate(99, 1);
  gate.Open();
  // The skip of the third request comes after the second has ended, so a failure report would have
  // been recorded by then.
  ASSERT_TRUE(WaitLog("engine skip seq=3")) << log.All();
  EXPECT_TRUE(log.Has("stale-discard full seq=2")) << log.All();
  for (const Event& e : host.Seen()) EXPECT_NE(e.kind, EventKind::DecodeFailed);
}

// An outdated decode that engaged the pin is published and can be fetched until the list
// generation moves.
TEST_F(DecodeRoad, PinnedPublishIsFetchableUntilTheGenerationMoves) {
  MakeImage(dir.path(), "a.png", 64, 48);
  MakeImage(dir.path(), "b.png", 70, 48);
  FakeClock clock;
  StartOn("a.png");
  host.engine.Navigate(0, 1);
  ASSERT_TRUE(host.WaitPublished(0, 0));
  gate.HoldAt(Hold::BeforeDecode);
  host.engine.Navigate(1, 1);
  ASSERT_TRUE(gate.WaitArrivals(Hold::BeforeDecode, 2));
  // The clock moves while b.png is held and still current, before the next navigation outdates it.
  // That order separates this test from the one above, where the same outdated decode is dropped.
  clock.Advance(300);  // beyond the 200 ms minimum display time
  host.engine.Navigate(99, 1);
  gate.Open();
  ASSERT_TRUE(host.WaitPublished(1, 0)) << log.All();
  ASSERT_TRUE(WaitLog("engine skip seq=3"));
  EXPECT_TRUE(log.Has("pinned idx=1")) << log.All();
  EXPECT_TRUE(WaitLog(" pinned)")) << log.All();
  Engine::Published pub;
  ASSERT_TRUE(host.engine.TryGetCurrent(pub));
  // The image is handed out although the epoch has moved on; the flag tells the caller so.
  EXPECT_TRUE(pub.stale);
  EXPECT_EQ(pub.index, 1);
  EXPECT_EQ(pub.image.width, 70u);
  host.engine.PrepareArchiveOpen();  // moves the list generation
  // The same fetch succeeded a moment ago, so the refusal comes from the moved generation alone.
  EXPECT_FALSE(host.engine.TryGetCurrent(pub));
}

}  // namespace
