// The webtoon strip over real files in a folder and in a cbz: release in list order, the
// bounds on the queue, the distance ahead and the bytes held, cancellation, the worker count,
// and the strip's threads together with the dual-page and EXIF threads.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <new>
#include <thread>

#include "arc/ArchivePool.h"
#include "tests/core/engine/host_testutil.h"
#include "tests/core/engine/side_testutil.h"

namespace {

using namespace enginetest;
using pellcore::ImageData;

std::wstring W(const std::filesystem::path& p) { return pellcore::PathToWide(p.string()); }

bool IsStrip(const Event& e) { return e.kind == EventKind::WebtoonChunk; }

struct Progress {
  int loaded = -1, total = -1;
  bool loading = false;
};
Progress ProgressOf(Engine& e) {
  Progress p;
  e.GetWebtoonProgress(p.loaded, p.total, p.loading);
  return p;
}

// Blue, green, red of the pixel at (x, y).
std::array<int, 3> Bgr(const ImageData& img, uint32_t x, uint32_t y) {
  const uint8_t* p = img.pixels.get() + size_t(y) * img.stride + size_t(x) * 4;
  return {p[0], p[1], p[2]};
}

// Takes a chunk for every chunk event until the completion event, then what is still queued.
// Events are pushed after the strip's lock is released, so two of them may swap places: the
// chunk's own index is the one TryGetWebtoonChunk gives.
std::vector<std::pair<int, ImageData>> TakeAll(TestHost& host) {
  std::vector<std::pair<int, ImageData>> got;
  ImageData img;
  int index = -2;
  for (;;) {
    Event ev;
    if (!host.WaitFor(IsStrip, 30000, &ev)) {
      ADD_FAILURE() << "no completion event";
      return got;
    }
    EXPECT_EQ(ev.epoch, 0u);
    if (ev.index == -1) {
      EXPECT_EQ(ev.value, 0);
      break;
    }
    EXPECT_EQ(ev.value, ev.index);
    if (!host.engine.TryGetWebtoonChunk(img, index)) {
      ADD_FAILURE() << "an event without a chunk";
      return got;
    }
    got.emplace_back(index, std::move(img));
  }
  while (host.engine.TryGetWebtoonChunk(img, index)) got.emplace_back(index, std::move(img));
  return got;
}

std::vector<int> Indexes(const std::vector<std::pair<int, ImageData>>& chunks) {
  std::vector<int> out;
  for (const auto& c : chunks) out.push_back(c.first);
  return out;
}

int StripEvents(TestHost& host) {
  int n = 0;
  for (const Event& e : host.Seen()) n += IsStrip(e) ? 1 : 0;
  return n;
}

// Five 800 x 3000 strips, red above blue; the second cut short, the third turned by EXIF.
class StripFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    made = new testsupport::TempDir;
    const auto& d = made->path();
    RunIn(d, "/usr/bin/convert -size 800x1500 xc:red -size 800x1500 xc:blue -append -quality 80 s0.jpg");
    RunIn(d, "head -c 600 s0.jpg > s1.jpg && cp s0.jpg s2.jpg && cp s0.jpg s3.jpg && cp s0.jpg s4.jpg");
    if (testsupport::HaveTool("exiftool")) RunIn(d, "exiftool -q -overwrite_original -Orientation#=6 s2.jpg");
    RunIn(d, "zip -q -0 strip.cbz s0.jpg s1.jpg s2.jpg s3.jpg s4.jpg");
  }
  static void TearDownTestSuite() {
    delete made;
    made = nullptr;
  }
  void SetUp() override {
    if (!testsupport::HaveTool("exiftool")) GTEST_SKIP() << "exiftool missing";
  }
  static std::filesystem::path Made(const char* name) { return made->path() / name; }
  static testsupport::TempDir* made;
};
testsupport::TempDir* StripFixture::made = nullptr;

TEST_F(StripFixture, ChunksComeInListOrderUprightWithTheBrokenImageSkipped) {
  for (const bool cbz : {false, true}) {
    SCOPED_TRACE(cbz ? "cbz" : "folder");
    LogCapture log;
    pellarc::ArchivePool pool(2);
    TestHost host;
    if (cbz)
      host.list.SetAnchorArchive(W(Made("strip.cbz")), &pool);
    else
      host.list.SetAnchor(W(Made("s0.jpg")), pellcore::Recurse::Off);
    Enumerate(host.list);
    ASSERT_EQ(host.list.Count(), 5u);
    host.engine.Start(&host.list);
    if (cbz) host.engine.SignalFolderEnumDone();
    host.engine.StartWebtoon();
    const auto chunks = TakeAll(host);
    EXPECT_EQ(Indexes(chunks), (std::vector<int>{0, 2, 3, 4}));
    const Progress p = ProgressOf(host.engine);
    EXPECT_EQ(p.loaded, 4);
    EXPECT_EQ(p.total, 5);
    EXPECT_FALSE(p.loading);
    ASSERT_EQ(chunks.size(), 4u);
    const ImageData& plain = chunks[0].second;
    ASSERT_EQ(plain.width, 800u);
    ASSERT_EQ(plain.height, 3000u);
    EXPECT_GT(Bgr(plain, 400, 10)[2], 200) << "red on top";
    EXPECT_GT(Bgr(plain, 400, 2990)[0], 200) << "blue below";
    const ImageData& turned = chunks[1].second;
    ASSERT_EQ(turned.width, 3000u);
    ASSERT_EQ(turned.height, 800u);
    EXPECT_GT(Bgr(turned, 10, 400)[0], 200) << "blue on the left once upright";
    EXPECT_GT(Bgr(turned, 2990, 400)[2], 200) << "red on the right";
    EXPECT_TRUE(Eventually([&] { return log.Has("loader done loaded=4/5"); })) << log.All();
    if (cbz) {
      EXPECT_TRUE(log.Has("ring suppress=1 (webtoon bulk load)")) << log.All();
      EXPECT_GE(host.engine.Ring().GetStats().extractions, 4u) << "the suppressed ring still serves demand";
    }
    host.engine.StopWebtoon();
    if (cbz) { EXPECT_TRUE(log.Has("ring suppress=0 (webtoon bulk load)")) << log.All(); }
    host.engine.Shutdown();
    host.list.Shutdown();
  }
}

// A picture whose decode throws (no memory) is skipped as the broken one is, and the strip
// goes on to its end.
TEST_F(StripFixture, APictureWhoseDecodeThrowsIsSkipped) {
  LogCapture log;
  TestHost host;
  host.list.SetAnchor(W(Made("s0.jpg")), pellcore::Recurse::Off);
  Enumerate(host.list);
  ASSERT_EQ(host.list.Count(), 5u);
  host.engine.SetSideHoldForTesting([](Engine::SideHold at) {
    static std::atomic<int> calls{0};
    if (at == Engine::SideHold::WebtoonBeforeDecode && ++calls == 1) throw std::bad_alloc();
  });
  host.engine.Start(&host.list);
  host.engine.StartWebtoon();
  const auto chunks = TakeAll(host);
  EXPECT_EQ(chunks.size(), 3u) << "the broken picture and the one that threw are skipped";
  EXPECT_TRUE(Eventually([&] { return log.Has("loader done loaded=3/5"); })) << log.All();
  EXPECT_TRUE(log.Has("(exception)")) << log.All();
  host.engine.StopWebtoon();
  host.engine.Shutdown();
  host.list.Shutdown();
}

TEST(Webtoon, AnEmptyListCompletesAtOnce) {
  TestHost host;
  host.engine.Start(&host.list);
  host.engine.StartWebtoon();
  Event ev;
  ASSERT_TRUE(host.WaitFor(IsStrip, 20000, &ev));
  EXPECT_EQ(ev.index, -1);
  const Progress p = ProgressOf(host.engine);
  EXPECT_EQ(p.loaded, 0);
  EXPECT_EQ(p.total, 0);
  EXPECT_FALSE(p.loading);
}

TEST(Webtoon, WorkersFollowTheCoreCount) {
  struct Case {
    unsigned cores;
    int workers;
  } const cases[] = {{1, 2}, {2, 2}, {3, 2}, {4, 2}, {6, 3}, {8, 4}, {16, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cores);
    LogCapture log;
    TestHost host;
    host.engine.SetCoreCountForTesting(c.cores);
    host.engine.Start(&host.list);
    host.engine.StartWebtoon();
    ASSERT_TRUE(host.WaitFor(IsStrip));
    host.engine.StopWebtoon();
    EXPECT_TRUE(log.Has("loader start count=0 workers=" + std::to_string(c.workers))) << log.All();
  }
}

// Twelve small images; two workers.
class StallFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeImage(dir.path(), "i00.png", 40, 60);
    for (int i = 1; i < 12; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "i%02d.png", i);
      std::filesystem::copy_file(dir / "i00.png", dir / name);
    }
    host.list.SetAnchor(W(dir / "i00.png"), pellcore::Recurse::Off);
    Enumerate(host.list);
    ASSERT_EQ(host.list.Count(), 12u);
    host.engine.SetCoreCountForTesting(2);
    host.engine.Start(&host.list);
  }
  bool ThreeQueued() {
    return Eventually([&] { return StripEvents(host) >= 3; });
  }
  testsupport::TempDir dir;
  TestHost host;
};

TEST_F(StallFixture, AHostTakingNothingStopsTheReleaseAtThreeAndDecodingFiveAhead) {
  host.engine.StartWebtoon();
  ASSERT_TRUE(ThreeQueued());
  // Three released, then at most workers + 3 decoded beyond the release point.
  ASSERT_TRUE(Eventually([&] { return ProgressOf(host.engine).loaded >= 8; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(ProgressOf(host.engine).loaded, 8);
  EXPECT_EQ(StripEvents(host), 3);
  EXPECT_TRUE(ProgressOf(host.engine).loading);
  const auto chunks = TakeAll(host);
  EXPECT_EQ(Indexes(chunks), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(ProgressOf(host.engine).loaded, 12);
}

TEST_F(StallFixture, PostCancelEndsTheEventsButLoadingLastsUntilStop) {
  host.engine.StartWebtoon();
  ASSERT_TRUE(ThreeQueued());
  host.engine.WebtoonPostCancel();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(StripEvents(host), 3);
  EXPECT_TRUE(ProgressOf(host.engine).loading);
  host.engine.StopWebtoon();
  EXPECT_FALSE(ProgressOf(host.engine).loading);
  ImageData img;
  int index = 0;
  EXPECT_FALSE(host.engine.TryGetWebtoonChunk(img, index)) << "queued chunks are dropped";
  EXPECT_EQ(StripEvents(host), 3);

  // A new strip after the stop runs whole.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(host.WaitFor(IsStrip, 100)) << "past the first strip's events";
  host.engine.StartWebtoon();
  EXPECT_EQ(TakeAll(host).size(), 12u);
}

TEST_F(StallFixture, PreloadHandsOutNothingFromStartWebtoonUntilStopWebtoonWhileZoomJobsRun) {
  host.engine.StartWebtoon();
  ASSERT_EQ(TakeAll(host).size(), 12u);
  // The strip is complete, the mode lasts: navigation decodes the shown image only.
  host.engine.Navigate(0, 1);
  ASSERT_TRUE(host.WaitPublished(0, 0));
  // Zoom jobs still run on the preload workers.
  ImageData half;
  half.pixels = pellcore::AllocateSharedBytes(20 * 30 * 4);
  half.width = 20;
  half.height = 30;
  half.stride = 80;
  half.originalWidth = 40;
  half.originalHeight = 60;
  ASSERT_TRUE(host.engine.Cache().Put(0, half, host.engine.Cache().Generation()));
  host.engine.RequestZoomUpgrade(0);
  Event ev;
  ASSERT_TRUE(host.WaitFor([](const Event& e) { return e.kind == EventKind::ZoomUpgradeReady; }, 20000, &ev));
  EXPECT_EQ(ev.index, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ImageData img;
  ASSERT_TRUE(host.engine.Cache().TryPeek(0, img));
  EXPECT_EQ(img.width, 40u);
  for (int i = 1; i < 12; ++i) EXPECT_FALSE(host.engine.Cache().TryPeek(i, img)) << i;
  host.engine.StopWebtoon();
  EXPECT_TRUE(Eventually([&] { return host.engine.Cache().TryPeek(1, img); })) << "the workers look for work again";
}

TEST(Webtoon, LargeImagesAreHeldToTheByteBound) {
  testsupport::TempDir dir;
  MakeImage(dir.path(), "big0.png", 6000, 6000);
  for (const char* name : {"big1.png", "big2.png", "big3.png", "big4.png"})
    std::filesystem::copy_file(dir / "big0.png", dir / name);
  TestHost host;
  host.list.SetAnchor(W(dir / "big0.png"), pellcore::Recurse::Off);
  Enumerate(host.list);
  ASSERT_EQ(host.list.Count(), 5u);
  host.engine.SetCoreCountForTesting(2);
  host.engine.Start(&host.list);
  host.engine.StartWebtoon();
  ASSERT_TRUE(Eventually([&] { return StripEvents(host) >= 3; }, 60000));
  // 137 MiB each: decoding stops once 384 MiB are held, two workers may each finish one more.
  // Without the byte bound all five would be decoded (the distance bound allows eight).
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_LE(ProgressOf(host.engine).loaded, 4);
  EXPECT_EQ(TakeAll(host).size(), 5u);
}

// A host that drains the ring and fetches every result inside its wake callback, which the
// strip's workers and the dual-page and EXIF threads call at once.
struct PollingHost {
  static void Wake(void* user) { static_cast<PollingHost*>(user)->Poll(); }
  void Poll() {
    std::lock_guard<std::mutex> lock(mutex);
    Event e;
    while (engine.PollEvent(e)) {
      ImageData img;
      int index = 0;
      if (e.kind == EventKind::WebtoonChunk && e.index == -1) done = true;
      if (e.kind == EventKind::WebtoonChunk && e.index >= 0 && engine.TryGetWebtoonChunk(img, index)) ++chunks;
      if (e.kind == EventKind::DualRightReady && engine.TryGetDualRight(img, index)) ++duals;
      pellcore::ExifInfo info;
      if (e.kind == EventKind::ExifReady && engine.TryGetExifResult(info, index)) ++exifs;
    }
  }
  std::mutex mutex;
  bool done = false;
  int chunks = 0, duals = 0, exifs = 0;
  pellcore::FileList list;
  Engine engine{&PollingHost::Wake, this};
};

TEST(Webtoon, WakeCallbacksFromEveryThreadWithAHostPollingInside) {
  testsupport::TempDir dir;
  MakeImage(dir.path(), "w00.png", 30, 90);
  for (int i = 1; i < 10; ++i)
    std::filesystem::copy_file(dir / "w00.png", dir / ("w0" + std::to_string(i) + ".png"));
  SideGate gate;
  auto host = std::make_unique<PollingHost>();
  host->engine.SetSideHoldForTesting(gate.Hook());
  host->list.SetAnchor(W(dir / "w00.png"), pellcore::Recurse::Off);
  Enumerate(host->list);
  ASSERT_EQ(host->list.Count(), 10u);
  for (int round = 0; round < 2; ++round) {  // the second round after a restart
    SCOPED_TRACE(round);
    host->engine.Start(&host->list);
    host->engine.StartWebtoon();
    for (int i = 0; i < 10; ++i) {
      host->engine.RequestDual(i, true);
      host->engine.RequestExif(-1, W(dir / "w03.png"));
    }
    ASSERT_TRUE(Eventually([&] {
      host->Poll();  // chunks fetched in the callback push their successors without a wake
      std::lock_guard<std::mutex> lock(host->mutex);
      return host->done && host->chunks == 10 * (round + 1) && host->duals > 0 && host->exifs > 0;
    }));

    // Shutdown while the dual-page and EXIF threads are inside their work.
    const int dualSeen = gate.Arrivals(Engine::SideHold::DualBeforeDecode);
    const int exifSeen = gate.Arrivals(Engine::SideHold::ExifBeforeRead);
    gate.Close(Engine::SideHold::DualBeforeDecode);
    gate.Close(Engine::SideHold::ExifBeforeRead);
    host->engine.Cache().InvalidateAll();
    host->engine.RequestDual(5, false);
    host->engine.RequestExif(-1, W(dir / "w05.png"));
    ASSERT_TRUE(gate.WaitArrivals(Engine::SideHold::DualBeforeDecode, dualSeen + 1));
    ASSERT_TRUE(gate.WaitArrivals(Engine::SideHold::ExifBeforeRead, exifSeen + 1));
    const uint64_t gen = host->engine.ListGeneration();
    std::thread stopper([&] { host->engine.Shutdown(); });
    ASSERT_TRUE(Eventually([&] { return host->engine.ListGeneration() != gen; }));
    gate.OpenAll();
    stopper.join();
    std::lock_guard<std::mutex> lock(host->mutex);
    host->done = false;
    host->duals = host->exifs = 0;
  }
  host->list.Shutdown();
  host.reset();
}

}  // namespace
