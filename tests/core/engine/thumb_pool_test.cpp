// The thumbnail workers through the engine on real files: queue order, the memory cache and
// its trim, cancellation, failures, the disk cache switch and older disk thumbnails.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "core/browse/ThumbDiskCache.h"
#include "core/browse/ThumbWorkerPool.h"
#include "tests/core/engine/host_testutil.h"

namespace {

using namespace enginetest;
using pellcore::ImageData;
using pellcore::ThumbPriority;
using pellcore::ThumbWorkerPool;
namespace thumbdisk = pellcore::thumbdisk;

std::wstring W(const std::filesystem::path& p) { return pellcore::PathToWide(p.string()); }

// One disk cache folder for the whole process, set before anything initialises the cache.
class DiskCacheHome : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<testsupport::TempDir>();
    setenv("XDG_CACHE_HOME", dir_->path().c_str(), 1);
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<testsupport::TempDir> dir_;
};
const auto* const kDiskCacheHome = ::testing::AddGlobalTestEnvironment(new DiskCacheHome);

// BGRA of the centre pixel.
uint32_t Centre(const ImageData& img) {
  const uint8_t* p = img.pixels.get() + size_t(img.height / 2) * img.stride + size_t(img.width / 2) * 4;
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// Premultiplied: a half-transparent red has red near 128.
bool MostlyRed(const ImageData& img) {
  const uint32_t c = Centre(img);
  return (c >> 16 & 0xff) > (c & 0xff) + 80;
}
bool MostlyBlue(const ImageData& img) {
  const uint32_t c = Centre(img);
  return (c & 0xff) > (c >> 16 & 0xff) + 80;
}

TEST(ThumbPoolWorkers, CountFollowsTheCores) {
  struct Case {
    unsigned cores;
    int workers;
  };
  for (const Case& c : {Case{2, 2}, Case{4, 2}, Case{5, 3}, Case{6, 4}, Case{16, 4}, Case{1, 2}, Case{0, 2}}) {
    EXPECT_EQ(ThumbWorkerPool::WorkerCountFor(c.cores), c.workers) << c.cores;
  }
  // The seam reaches a real Init.
  LogCapture log;
  ThumbWorkerPool::SetCoreCountForTesting(5);
  {
    ThumbWorkerPool pool(nullptr, nullptr, nullptr, nullptr);
    pool.Init();
    EXPECT_EQ(pool.WorkerCountForTesting(), 3u);
    EXPECT_TRUE(log.Has("pool init workers=3"));
  }
  ThumbWorkerPool::SetCoreCountForTesting(0);
}

TEST(ThumbPoolQueue, OneTaskPerIndexUnlessMoreUrgentAndNewestFirst) {
  ThumbWorkerPool pool(nullptr, nullptr, nullptr, nullptr);  // no Init: nothing takes the tasks
  pool.Request(5, 10);
  pool.Request(5, 10);
  ASSERT_EQ(pool.QueuedForTesting().size(), 1u);
  pool.Request(5, 3);
  auto q = pool.QueuedForTesting();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].priority, 3);
  EXPECT_EQ(q[1].priority, 10);
  pool.Request(5, 20);
  EXPECT_EQ(pool.QueuedForTesting().size(), 2u);
  pool.Request(-1, 0);
  EXPECT_EQ(pool.QueuedForTesting().size(), 2u);

  pool.CancelAll();
  EXPECT_TRUE(pool.QueuedForTesting().empty());
  for (int i : {1, 2, 3}) pool.Request(i, 1);
  pool.Request(4, 0);
  pool.Request(7, -2);  // signed: below zero is more urgent still
  q = pool.QueuedForTesting();
  std::vector<int> order;
  for (const auto& t : q) order.push_back(t.index);
  EXPECT_EQ(order, (std::vector<int>{7, 4, 3, 2, 1}));
}

TEST(ThumbPoolMemory, StoringThe501stKeepsThe375MostRecentlyUsed) {
  ThumbWorkerPool pool(nullptr, nullptr, nullptr, nullptr);
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(pool.StoreForTesting(i, FakeImage(64)));
  EXPECT_EQ(pool.MemCacheSizeForTesting(), 500u);
  ImageData got;
  ASSERT_TRUE(pool.Get(0, got));  // fetched: now among the most recent
  ASSERT_TRUE(pool.StoreForTesting(500, FakeImage(64)));
  EXPECT_EQ(pool.MemCacheSizeForTesting(), 375u);
  EXPECT_TRUE(pool.Get(0, got));
  for (int i = 1; i <= 126; ++i) EXPECT_FALSE(pool.Get(i, got)) << i;
  for (int i = 127; i <= 500; ++i) EXPECT_TRUE(pool.Get(i, got)) << i;
}

// Real files of each kind, listed explicitly; the disk cache is emptied before each test.
class ThumbPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thumbdisk::Initialize();
    ASSERT_FALSE(thumbdisk::CacheFolder().empty());
    thumbdisk::ClearAll();
    jpg = MakeImage(dir.path(), "a.jpg", 640, 480);
    png = dir / "b.png";
    Convert("-size 300x200 xc:'rgba(255,0,0,0.5)' " + testsupport::Quote(png.string()));
    webp = MakeImage(dir.path(), "c.webp", 320, 240);
    Convert("-size 100x80 xc:red " + testsupport::Quote((dir / "e.png").string()));
    auto r = testsupport::Run("cd " + testsupport::Quote(dir.path().string()) + " && zip -q d.zip e.png");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    broken = dir / "f.jpg";
    testsupport::WriteText(broken, "this is not a picture at all, only text in a file named jpg");
  }
  void TearDown() override { ThumbWorkerPool::SetTaskHookForTesting(nullptr); }
  static void Convert(const std::string& args) {
    auto r = testsupport::Run("/usr/bin/convert " + args);
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
  // Lists the paths in the given order and starts the engine.
  void Start(const std::vector<std::wstring>& paths) {
    host.list.SetExplicitList(paths, paths.front(), pellcore::ExplicitKind::None, {});
    Enumerate(host.list);
    ASSERT_EQ(host.list.Count(), paths.size());
    host.engine.Start(&host.list);
  }
  int IndexOf(const std::filesystem::path& p) { return host.list.IndexOfPath(W(p)); }
  // Until index has been announced at least n times in all.
  bool WaitThumb(int index, int n = 1) {
    return WaitUntil([&] { return ReadyEvents(index) >= n; });
  }
  int ReadyEvents(int index) {
    int n = 0;
    for (const Event& e : host.Seen()) n += e.kind == EventKind::ThumbnailReady && e.index == index;
    return n;
  }
  // Writes a thumbnail of the colour under the path's key as an older writer would have.
  void PlantLegacy(const std::filesystem::path& p, const std::string& colour) {
    const auto key = ThumbWorkerPool::MakeCellKey(W(p));
    ImageData img;
    img.width = 64;
    img.height = 48;
    img.stride = 256;
    img.pixels = pellcore::AllocateSharedBytes(size_t(img.stride) * img.height);
    for (uint32_t i = 0; i < img.width * img.height; ++i) {
      uint8_t* px = img.pixels.get() + size_t(i) * 4;
      px[0] = colour == "blue" ? 255 : 0;
      px[1] = 0;
      px[2] = colour == "blue" ? 0 : 255;
      px[3] = 255;
    }
    ASSERT_TRUE(thumbdisk::Put(key, img));
    const std::filesystem::path file = pellcore::WideToPath(thumbdisk::PathForKey(key));
    auto bytes = testsupport::ReadBytes(file);
    ASSERT_GT(bytes.size(), 8u);
    bytes[7] &= 0x7f;  // the current writer's flag (bit 15 of the u16 at offset 6)
    testsupport::WriteBytes(file, bytes);
    bool legacy = false;
    ImageData check;
    ASSERT_TRUE(thumbdisk::Get(key, check, &legacy));
    ASSERT_TRUE(legacy);
  }

  testsupport::TempDir dir;
  std::filesystem::path jpg, png, webp, broken;
  LogCapture log;
  TestHost host;
};

TEST_F(ThumbPoolTest, EachKindIsDecodedCachedAndAnnounced) {
  const std::wstring entry = W(dir / "d.zip") + L"::e.png";
  Start({W(jpg), W(png), W(webp), entry});
  for (int i = 0; i < 4; ++i) host.engine.RequestThumbnail(i, ThumbPriority(i));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(WaitThumb(i)) << i << "\n" << log.All();
  struct Want {
    int index;
    uint32_t w, h;
    bool translucent;
  };
  for (const Want& want : {Want{IndexOf(jpg), 256, 192, false}, Want{IndexOf(png), 256, 171, true},
                           Want{IndexOf(webp), 256, 192, false}, Want{host.list.IndexOfPath(entry), 100, 80, false}}) {
    SCOPED_TRACE(want.index);
    ImageData got;
    ASSERT_TRUE(host.engine.TryGetThumb(want.index, got));
    EXPECT_EQ(got.width, want.w);
    EXPECT_EQ(got.height, want.h);
    EXPECT_EQ(got.originalWidth, 0u);
    EXPECT_EQ(got.originalHeight, 0u);
    EXPECT_EQ((Centre(got) >> 24) < 255, want.translucent);
    EXPECT_FALSE(host.engine.ThumbFailed(want.index));
  }
  EXPECT_EQ(thumbdisk::GetEntryCount(), 4u);

  // A new pool of the same list (fresh memory cache) reads them back from disk.
  host.engine.CancelThumbRequests();
  host.engine.ThumbPoolForTesting()->ClearMemCache();
  host.engine.RequestThumbnail(IndexOf(png), ThumbPriority(0));
  ASSERT_TRUE(WaitThumb(IndexOf(png), 2));
  EXPECT_TRUE(log.Has("disk-hit idx=" + std::to_string(IndexOf(png)) + " 256x171")) << log.All();
}

// The host's wake callback polls the ring and fetches each announced thumbnail right there,
// on the worker's thread: that must not find the pool's cache locked.
struct FetchingHost {
  static void Wake(void* user) {
    auto* self = static_cast<FetchingHost*>(user);
    Event e;
    while (self->engine->PollEvent(e)) {
      if (e.kind != EventKind::ThumbnailReady) continue;
      ImageData img;
      if (self->engine->TryGetThumb(e.index, img)) self->fetched.fetch_add(1);
    }
  }
  Engine* engine = nullptr;
  std::atomic<int> fetched{0};
};

TEST_F(ThumbPoolTest, WakeCallbackMayFetchTheThumbnailAlsoWhenItWasCached) {
  FetchingHost fh;
  Engine engine(&FetchingHost::Wake, &fh);
  fh.engine = &engine;
  host.list.SetExplicitList({W(jpg)}, W(jpg), pellcore::ExplicitKind::None, {});
  Enumerate(host.list);
  engine.Start(&host.list);
  engine.RequestThumbnail(0, ThumbPriority(0));
  ASSERT_TRUE(WaitUntil([&] { return fh.fetched.load() == 1; }));
  // Requested again while cached: the task finds it in memory and announces it at once.
  engine.RequestThumbnail(0, ThumbPriority(0));
  ASSERT_TRUE(WaitUntil([&] { return fh.fetched.load() == 2; }, 10000)) << "the second announcement never came";
  engine.Shutdown();
}

std::mutex g_holdMutex;
std::condition_variable g_holdCv;
bool g_holdOpen = true;
int g_holdArrivals = 0;
void HoldTask(int32_t) {
  std::unique_lock<std::mutex> lock(g_holdMutex);
  ++g_holdArrivals;
  g_holdCv.notify_all();
  g_holdCv.wait(lock, [] { return g_holdOpen; });
}
void SetHold(bool open) {
  {
    std::lock_guard<std::mutex> lock(g_holdMutex);
    g_holdOpen = open;
    if (!open) g_holdArrivals = 0;
  }
  g_holdCv.notify_all();
}
bool WaitHeld(int n) {
  std::unique_lock<std::mutex> lock(g_holdMutex);
  return g_holdCv.wait_for(lock, std::chrono::seconds(20), [&] { return g_holdArrivals >= n; });
}

TEST_F(ThumbPoolTest, ResultOfATaskTakenBeforeCancelAllIsDropped) {
  struct Case {
    const char* name;
    bool onDisk;  // the thumbnail is read from disk, else decoded
  };
  Start({W(jpg), W(png)});
  for (const Case& c : {Case{"decoded", false}, Case{"from disk", true}}) {
    SCOPED_TRACE(c.name);
    const int idx = IndexOf(c.onDisk ? png : jpg);
    if (c.onDisk) {
      host.engine.RequestThumbnail(idx, ThumbPriority(0));  // put it on disk first
      ASSERT_TRUE(WaitThumb(idx));
      host.engine.ThumbPoolForTesting()->ClearMemCache();
    }
    SetHold(false);
    ThumbWorkerPool::SetTaskHookForTesting(&HoldTask);
    const int before = ReadyEvents(idx);
    host.engine.RequestThumbnail(idx, ThumbPriority(0));
    ASSERT_TRUE(WaitHeld(1));
    host.engine.CancelThumbRequests();
    SetHold(true);
    ASSERT_TRUE(WaitUntil([&] { return log.Has("drop stale result idx=" + std::to_string(idx)); })) << log.All();
    ThumbWorkerPool::SetTaskHookForTesting(nullptr);
    ImageData got;
    EXPECT_FALSE(host.engine.TryGetThumb(idx, got));
    EXPECT_FALSE(host.engine.ThumbFailed(idx));
    EXPECT_EQ(ReadyEvents(idx), before);
    EXPECT_TRUE(log.Has(c.onDisk ? "at=disk" : "at=")) << log.All();
  }
}

TEST_F(ThumbPoolTest, FailedUntilRequestedAgainStoredOrCleared) {
  Start({W(jpg), W(broken)});
  const int bad = IndexOf(broken);
  auto* pool = [&] {
    host.engine.RequestThumbnail(bad, ThumbPriority(0));
    return host.engine.ThumbPoolForTesting();
  }();
  ASSERT_TRUE(WaitUntil([&] { return host.engine.ThumbFailed(bad); })) << log.All();
  EXPECT_TRUE(log.Has("decode fail idx=" + std::to_string(bad)));
  EXPECT_FALSE(host.engine.ThumbFailed(IndexOf(jpg)));
  EXPECT_EQ(ReadyEvents(bad), 0);  // a failure is not announced

  // Requested again: the mark goes at once, and comes back when it fails again.
  SetHold(false);
  ThumbWorkerPool::SetTaskHookForTesting(&HoldTask);
  host.engine.RequestThumbnail(bad, ThumbPriority(0));
  EXPECT_FALSE(host.engine.ThumbFailed(bad));
  ASSERT_TRUE(WaitHeld(1));
  SetHold(true);
  ThumbWorkerPool::SetTaskHookForTesting(nullptr);
  ASSERT_TRUE(WaitUntil([&] { return host.engine.ThumbFailed(bad); }));

  ASSERT_TRUE(pool->StoreForTesting(bad, FakeImage(64)));
  EXPECT_FALSE(host.engine.ThumbFailed(bad));

  host.engine.ThumbPoolForTesting()->ClearMemCache();
  host.engine.RequestThumbnail(bad, ThumbPriority(0));
  ASSERT_TRUE(WaitUntil([&] { return host.engine.ThumbFailed(bad); }));
  host.engine.ClearThumbDiskCache();  // empties the memory cache and the failed set too
  EXPECT_FALSE(host.engine.ThumbFailed(bad));
}

std::atomic<int> g_throwAt{-1};

void ThrowOnce(int32_t index) {
  if (index == g_throwAt.load() && g_throwAt.exchange(-1) == index) throw std::bad_alloc();
}

// A task that throws on its worker (no memory) fails as a broken file does; the worker goes
// on and the thumbnail comes when it is asked for again.
TEST_F(ThumbPoolTest, TaskThatThrowsFailsAndTheWorkerGoesOn) {
  Start({W(jpg), W(png)});
  const int good = IndexOf(jpg);
  g_throwAt = good;
  ThumbWorkerPool::SetTaskHookForTesting(&ThrowOnce);
  host.engine.RequestThumbnail(good, ThumbPriority(0));
  ASSERT_TRUE(WaitUntil([&] { return host.engine.ThumbFailed(good); })) << log.All();
  EXPECT_TRUE(log.Has("decode fail idx=" + std::to_string(good) + " (exception)")) << log.All();
  EXPECT_EQ(ReadyEvents(good), 0);
  host.engine.RequestThumbnail(IndexOf(png), ThumbPriority(0));
  EXPECT_TRUE(WaitThumb(IndexOf(png)));
  host.engine.RequestThumbnail(good, ThumbPriority(0));
  EXPECT_TRUE(WaitThumb(good));
  EXPECT_FALSE(host.engine.ThumbFailed(good));
}

TEST_F(ThumbPoolTest, DiskCacheOffDecodesEveryTimeAndWritesNothing) {
  host.engine.SetThumbDiskCache(false);
  Start({W(jpg), W(png), W(webp)});
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 3; ++i) host.engine.RequestThumbnail(i, ThumbPriority(0));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(WaitThumb(i, round + 1));
    host.engine.ThumbPoolForTesting()->ClearMemCache();
  }
  EXPECT_EQ(thumbdisk::GetEntryCount(), 0u);
  EXPECT_FALSE(log.Has("disk-hit"));
  // Switched on while the pool runs: the next decode is stored.
  host.engine.SetThumbDiskCache(true);
  host.engine.RequestThumbnail(0, ThumbPriority(0));
  ASSERT_TRUE(WaitThumb(0, 3));
  EXPECT_EQ(thumbdisk::GetEntryCount(), 1u);
}

TEST_F(ThumbPoolTest, OlderDiskThumbnailsUsedForJpegRebakedForPngKeptWhenThatFails) {
  const auto brokenPng = dir / "g.png";
  testsupport::WriteText(brokenPng, "not a PNG either");
  PlantLegacy(jpg, "blue");  // the JPEG is red: blue shows the old file was used
  PlantLegacy(png, "blue");
  PlantLegacy(brokenPng, "blue");
  Start({W(jpg), W(png), W(brokenPng)});
  for (int i = 0; i < 3; ++i) host.engine.RequestThumbnail(i, ThumbPriority(0));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(WaitThumb(i)) << log.All();
  ImageData got;
  ASSERT_TRUE(host.engine.TryGetThumb(IndexOf(jpg), got));
  EXPECT_TRUE(MostlyBlue(got));
  ASSERT_TRUE(host.engine.TryGetThumb(IndexOf(png), got));
  EXPECT_TRUE(MostlyRed(got));
  EXPECT_EQ(got.width, 256u);
  ASSERT_TRUE(host.engine.TryGetThumb(IndexOf(brokenPng), got));
  EXPECT_TRUE(MostlyBlue(got));
  EXPECT_FALSE(host.engine.ThumbFailed(IndexOf(brokenPng)));
  EXPECT_TRUE(log.Has("disk-legacy rebake idx=" + std::to_string(IndexOf(png))));
  EXPECT_TRUE(log.Has("disk-legacy keep idx=" + std::to_string(IndexOf(brokenPng))));
  // The rebaked file replaced the old one; the kept one is still the old file.
  bool legacy = true;
  ImageData disk;
  ASSERT_TRUE(thumbdisk::Get(ThumbWorkerPool::MakeCellKey(W(png)), disk, &legacy));
  EXPECT_FALSE(legacy);
  EXPECT_TRUE(MostlyRed(disk));
  ASSERT_TRUE(thumbdisk::Get(ThumbWorkerPool::MakeCellKey(W(brokenPng)), disk, &legacy));
  EXPECT_TRUE(legacy);
}

TEST_F(ThumbPoolTest, ListSwapClearsAndARestartedEngineServesThumbnailsAgain) {
  Start({W(jpg), W(png)});
  host.engine.RequestThumbnail(0, ThumbPriority(0));
  ASSERT_TRUE(WaitThumb(0));
  host.engine.SignalFolderEnumDone();
  ImageData got;
  EXPECT_FALSE(host.engine.TryGetThumb(0, got));
  EXPECT_TRUE(log.Has("list swap — requests cancelled, memory thumbs cleared (files=2)"));

  host.engine.Shutdown();
  host.engine.RequestThumbnail(1, ThumbPriority(0));  // not started: ignored
  host.engine.Start(&host.list);
  host.engine.RequestThumbnail(1, ThumbPriority(0));
  ASSERT_TRUE(WaitThumb(1)) << log.All();
  EXPECT_TRUE(host.engine.TryGetThumb(1, got));
}

}  // namespace
