// The engine's EXIF records over real tagged files: filled from decode buffers by the
// prefetch setting, bounded to 512 by first insertion, and read on request by the EXIF
// thread, which drops and keeps requests by the shown index.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <new>
#include <thread>

#include "arc/ArchivePool.h"
#include "core/meta/ExifInfo.h"
#include "tests/core/engine/host_testutil.h"
#include "tests/core/engine/side_testutil.h"
#include "tests/core/meta/meta_testutil.h"

namespace {

using namespace enginetest;
using Point = Engine::SideHold;
using pellcore::ExifInfo;

// Follows EXIF records into the engine's per-index cache and out to the host. A prefetch stores a
// record from bytes in memory, or from the file when there are none. A request hands a path to the
// EXIF thread, which publishes a result with an ExifReady event only while its index is still the
// shown one. Index -1 stands for a path without a list entry, which is published but not cached.
// Several tests hold the thread just before its read and navigate meanwhile, to make a request
// stale at a known moment.
std::wstring W(const std::filesystem::path& p) { return pellcore::PathToWide(p.string()); }

// The record is copied to out on a miss as well, so a caller has to check the return value before
// using it.
bool Cached(Engine& e, int index, ExifInfo* out = nullptr) {
  ExifInfo info;
  const bool found = e.TryGetExifCached(index, info);
  if (out) *out = info;
  return found;
}

bool IsExifReady(const Event& e) { return e.kind == EventKind::ExifReady; }

class ExifFixture : public ::testing::Test {
 protected:
  // exiftool is slow to start: the tagged files are made once and copied.
  static void SetUpTestSuite() {
    // Without the tool, made stays null, and SetUp then skips each test instead of failing on
    // absent files.
    if (!testsupport::HaveTool("exiftool")) return;
    made = new testsupport::TempDir;
    MakeTaggedJpeg(made->path(), "a.jpg", 40, 30, "Alpha Cam");
    MakeTaggedJpeg(made->path(), "b.jpg", 44, 30, "Beta Cam");
  }
  static void TearDownTestSuite() {
    delete made;
    made = nullptr;
  }
  // Each test works on its own copies, so one that appends to a.jpg does not spoil the shared
  // originals. After a skip the test body does not run.
  void SetUp() override {
    if (!made) GTEST_SKIP() << "exiftool missing";
    a = dir / "a.jpg";
    b = dir / "b.jpg";
    std::filesystem::copy_file(made->path() / "a.jpg", a);
    std::filesystem::copy_file(made->path() / "b.jpg", b);
  }

  static testsupport::TempDir* made;
  // Kept out of SetUp because the tests that call the prefetch directly need neither a list nor a
  // running engine.
  void StartFolder() {
    host.engine.SetSideHoldForTesting(gate.Hook());
    host.list.SetAnchor(W(a), pellcore::Recurse::Off);
    Enumerate(host.list);
    ASSERT_EQ(host.list.Count(), 2u);
    host.engine.Start(&host.list);
  }
  void TearDown() override { gate.OpenAll(); }

  testsupport::TempDir dir;
  std::filesystem::path a, b;
  LogCapture log;
  SideGate gate;  // outlives the engine
  TestHost host;
};

testsupport::TempDir* ExifFixture::made = nullptr;

TEST(ExifPrefetch, DecodesFillTheCacheForArchiveEntriesAlwaysAndForFilesWhenAsked) {
  if (!testsupport::HaveTool("exiftool")) GTEST_SKIP() << "exiftool missing";
  testsupport::TempDir dir;
  const auto jpg = MakeTaggedJpeg(dir.path(), "p1.jpg", 40, 30, "Zed Optics");
  RunIn(dir.path(), "zip -q book.zip p1.jpg");
  // The expected maker is read back with exiftool, so the engine's parser is compared with an
  // independent reader.
  const std::wstring make = ExifToolMake(jpg);
  ASSERT_EQ(make, L"Zed Optics");
  struct Case {
    bool prefetch;
    bool zip;
    // A record is expected when either flag is set; only a plain file without the prefetch setting
    // leaves the cache empty.
    bool cached;
  } const cases[] = {{false, false, false}, {false, true, true}, {true, false, true}, {true, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "prefetch=" << c.prefetch << " zip=" << c.zip);
    // Declared before the host so that it is destroyed after it, since the host's list is given a
    // pointer to the pool.
    pellarc::ArchivePool pool(2);
    TestHost host;
    if (c.zip)
      host.list.SetAnchorArchive(W(dir / "book.zip"), &pool);
    else
      host.list.SetAnchor(W(jpg), pellcore::Recurse::Off);
    Enumerate(host.list);
    ASSERT_EQ(host.list.Count(), 1u);
    host.engine.SetExifPrefetch(c.prefetch);
    host.engine.Start(&host.list);
    if (c.zip) host.engine.SignalFolderEnumDone();
    host.engine.Navigate(0, 1);
    ASSERT_TRUE(host.WaitPublished(0, 0));
    ExifInfo info;
    // Checked without waiting, so the record has to be stored by the time the image is published.
    EXPECT_EQ(Cached(host.engine, 0, &info), c.cached);
    if (c.cached) {
      EXPECT_EQ(info.make, make);
      EXPECT_EQ(info.fileName, L"p1.jpg");
      EXPECT_TRUE(info.containerParsed);
    }
  }
}

TEST_F(ExifFixture, The513thIndexEvictsTheFirstInsertedEvenWhenJustRead) {
  const std::vector<uint8_t> bytes = testsupport::ReadBytes(a);
  host.engine.SetExifPrefetch(true);
  // The index and the path are independent here, so one file can fill all 512 places, 0 to 511.
  for (int i = 0; i < 512; ++i) host.engine.ExifPrefetchFromBuffer(i, bytes.data(), bytes.size(), W(a));
  ExifInfo first;
  // This read makes 0 the most recently used index. Eviction by last use would remove 1 next,
  // while eviction by insertion removes 0.
  ASSERT_TRUE(Cached(host.engine, 0, &first));
  EXPECT_EQ(first.make, L"Alpha Cam");
  host.engine.ExifPrefetchFromBuffer(512, bytes.data(), bytes.size(), W(a));
  EXPECT_FALSE(Cached(host.engine, 0)) << "oldest insertion goes, not least recently read";
  EXPECT_TRUE(Cached(host.engine, 1));
  EXPECT_TRUE(Cached(host.engine, 512));

  // An invalidated index leaves the order too: the next insertion evicts nothing.
  host.engine.InvalidateExifCached(300);
  EXPECT_FALSE(Cached(host.engine, 300));
  host.engine.ExifPrefetchFromBuffer(600, bytes.data(), bytes.size(), W(a));
  EXPECT_TRUE(Cached(host.engine, 1));
  host.engine.ExifPrefetchFromBuffer(601, bytes.data(), bytes.size(), W(a));
  EXPECT_FALSE(Cached(host.engine, 1));
  EXPECT_TRUE(Cached(host.engine, 2));
}

TEST_F(ExifFixture, PrefetchSkipsBytesOfAFileRewrittenSinceTheRead) {
  const std::vector<uint8_t> bytes = testsupport::ReadBytes(a);
  host.engine.SetExifPrefetch(true);
  // Adds eight bytes after the buffer was read, so the sizes no longer agree and the buffer may
  // describe an older file.
  RunIn(dir.path(), "printf 'trailing' >> a.jpg");
  host.engine.ExifPrefetchFromBuffer(3, bytes.data(), bytes.size(), W(a));
  EXPECT_FALSE(Cached(host.engine, 3));
  EXPECT_TRUE(log.Has("prefetch idx=3 skipped — file rewritten since read (" + std::to_string(bytes.size()) + " -> " +
                      std::to_string(bytes.size() + 8) + " B)"))
      << log.All();
  // Without bytes the head is read from the file as it is now.
  host.engine.ExifPrefetchFromBuffer(3, nullptr, 0, W(a));
  ExifInfo info;
  ASSERT_TRUE(Cached(host.engine, 3, &info));
  EXPECT_EQ(info.make, L"Alpha Cam");
  // Uses b.jpg, which was not rewritten, but the buffer still comes from a.jpg; index -1 must
  // leave no record behind.
  host.engine.ExifPrefetchFromBuffer(-1, bytes.data(), bytes.size(), W(b));
  EXPECT_FALSE(Cached(host.engine, -1));
}

TEST_F(ExifFixture, RequestForAnIndexTheUserLeftIsDroppedBeforeAnyRead) {
  StartFolder();
  gate.Close(Point::ExifBeforeRead);
  // Makes 1 the shown index before either request is made, so the request for 0 is out of date
  // from the start.
  host.engine.Navigate(1, 1);
  host.engine.RequestExif(0, W(a));
  host.engine.RequestExif(1, W(b));
  // The single arrival must belong to index 1. Had the request for 0 reached a read, the count
  // checked below would be higher or the event would carry the wrong index.
  ASSERT_TRUE(gate.WaitArrivals(Point::ExifBeforeRead, 1));
  gate.Open(Point::ExifBeforeRead);
  Event ev;
  ASSERT_TRUE(host.WaitFor(IsExifReady, 20000, &ev));
  EXPECT_EQ(ev.index, 1);
  EXPECT_EQ(ev.value, 0);
  // The event carries the epoch of the current navigation, which lets the host match it to the
  // shown page.
  EXPECT_EQ(ev.epoch, host.engine.Epoch());
  ExifInfo info;
  int index = -2;
  ASSERT_TRUE(host.engine.TryGetExifResult(info, index));
  EXPECT_EQ(index, 1);
  EXPECT_EQ(info.make, ExifToolMake(b));
  EXPECT_EQ(gate.Arrivals(Point::ExifBeforeRead), 1) << "the request for 0 never reached a read";
  EXPECT_FALSE(Cached(host.engine, 0));
  EXPECT_TRUE(Cached(host.engine, 1));
  EXPECT_TRUE(host.engine.TryGetExifResult(info, index)) << "the result stays until the next publish";
}

TEST_F(ExifFixture, MovingAwayDuringTheParseCachesWithoutAnEvent) {
  StartFolder();
  ExifInfo info;
  int index = 0;
  EXPECT_FALSE(host.engine.TryGetExifResult(info, index)) << "nothing published yet";
  gate.Close(Point::ExifBeforeRead);
  host.engine.Navigate(0, 1);
  host.engine.RequestExif(0, W(a));
  ASSERT_TRUE(gate.WaitArrivals(Point::ExifBeforeRead, 1));
  // The request for 0 was current when it reached the gate and turns stale only now. Its record
  // still describes file 0 correctly, so it is cached, but the host is not told.
  host.engine.Navigate(1, 1);
  gate.Open(Point::ExifBeforeRead);
  ASSERT_TRUE(Eventually([&] { return Cached(host.engine, 0); }));
  // This line shows that the thread has already decided not to publish. Looking for events before
  // it could miss one that was still to come.
  ASSERT_TRUE(Eventually([&] { return log.Has("(stale — cached only)"); })) << log.All();
  host.DrainNow();
  for (const Event& e : host.Seen()) EXPECT_NE(e.kind, EventKind::ExifReady);
  EXPECT_FALSE(host.engine.TryGetExifResult(info, index));
}

// A read that throws (no memory) is published as a file with nothing in it, and the thread
// reads the next request.
TEST_F(ExifFixture, ReadThatThrowsIsPublishedEmpty) {
  StartFolder();
  std::atomic<bool> throwOnce{true};
  host.engine.SetSideHoldForTesting([&](Engine::SideHold at) {
    if (at == Engine::SideHold::ExifBeforeRead && throwOnce.exchange(false)) throw std::bad_alloc();
  });
  // Both passes request the same readable file. The first meets the throw and gets an empty
  // record; the second gets the real maker.
  for (const wchar_t* want : {L"", L"Alpha Cam"}) {
    host.engine.RequestExif(-1, W(a));
    Event ev;
    ASSERT_TRUE(host.WaitFor(IsExifReady, 20000, &ev));
    ExifInfo info;
    int index = 0;
    ASSERT_TRUE(host.engine.TryGetExifResult(info, index));
    EXPECT_EQ(index, -1);
    EXPECT_EQ(info.make, want);
  }
  EXPECT_TRUE(log.Has("parse idx=-1 failed (exception)")) << log.All();
}

TEST_F(ExifFixture, PathRequestsWithoutAnIndexArePublishedNotCached) {
  StartFolder();
  // A FIFO under an image name cannot be read (and must not stall the thread): basics only.
  const auto fifo = dir / "pipe.jpg";
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // a plain open would hold up the requests after it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A HEIF whose meta box starts past the 256 KiB the thread reads first.
  metatest::Bytes heif = metatest::Ftyp("heic");
  // The filler is 307,200 bytes, more than the 262,144 of the first read, so the maker is found
  // only if the thread reads further.
  metatest::Append(heif, metatest::Box("free", metatest::Bytes(300 * 1024, 0)));
  const metatest::Bytes payload =
      metatest::ExifItemPayload(metatest::TiffBuilder().Ascii(metatest::kIfd0, 0x010F, "Far Away").Build());
  metatest::Bytes inner = metatest::Iinf({{1, "Exif"}});
  // Item 1 here has to match the Exif item in iinf. Its extent starts at 0 and spans the payload,
  // which is the whole content of the idat box.
  metatest::Append(inner, metatest::Iloc({{1, 1, 0, 0, {{0, payload.size()}}}}));
  metatest::Append(inner, metatest::Box("idat", payload));
  metatest::Append(heif, metatest::FullBox("meta", 0, inner));
  testsupport::WriteBytes(dir / "far.heic", heif);

  struct Case {
    std::filesystem::path path;
    // The FIFO yields no bytes, so its JPEG format can come only from the file name.
    std::wstring make, format;
  } const cases[] = {{a, L"Alpha Cam", L"JPEG"}, {fifo, L"", L"JPEG"}, {dir / "far.heic", L"Far Away", L"HEIF"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    host.engine.RequestExif(-1, W(c.path));
    Event ev;
    ASSERT_TRUE(host.WaitFor(IsExifReady, 20000, &ev));
    EXPECT_EQ(ev.index, -1);
    ExifInfo info;
    int index = 0;
    ASSERT_TRUE(host.engine.TryGetExifResult(info, index));
    EXPECT_EQ(index, -1);
    EXPECT_EQ(info.make, c.make);
    EXPECT_EQ(info.fileName, W(c.path.filename()));
    EXPECT_EQ(info.format, c.format);
    EXPECT_FALSE(Cached(host.engine, -1));
  }
  host.engine.RequestExif(0, L"");  // an empty path asks for nothing
  // No event is expected to wait for, so the thread gets a short time in which a wrongly accepted
  // request would show.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(Cached(host.engine, 0));
}

TEST_F(ExifFixture, RequestsAreServedAgainAfterARestart) {
  StartFolder();
  // Makes sure the EXIF thread has run before Shutdown, so the request after the restart proves
  // that it is brought up again.
  host.engine.RequestExif(-1, W(a));
  ASSERT_TRUE(host.WaitFor(IsExifReady));
  host.engine.Shutdown();
  host.engine.Start(&host.list);
  host.engine.Navigate(1, 1);
  host.engine.RequestExif(1, W(b));
  Event ev;
  ASSERT_TRUE(host.WaitFor(IsExifReady, 20000, &ev));
  EXPECT_EQ(ev.index, 1);
}

TEST_F(ExifFixture, PathNavigationForgetsRecordsAndTheResult) {
  StartFolder();
  host.engine.Navigate(0, 1);
  host.engine.RequestExif(0, W(a));
  ASSERT_TRUE(host.WaitFor(IsExifReady));
  ASSERT_TRUE(Cached(host.engine, 0));
  // Indexes may mean other files after a path navigation, so records and result must be gone when
  // this call returns; the checks do not wait.
  host.engine.NavigateToPath(W(b));
  EXPECT_FALSE(Cached(host.engine, 0));
  ExifInfo info;
  int index = 0;
  EXPECT_FALSE(host.engine.TryGetExifResult(info, index));
}

TEST(ExifRequest, AThreadStartedWithoutStartIsJoinedByTheDestructor) {
  testsupport::TempDir dir;
  MakeImage(dir.path(), "a.png", 8, 8);
  // Lives outside the engine's scope because the EXIF thread can still call back while the engine
  // is being destroyed.
  std::atomic<int> wakes{0};
  {
    Engine e([](void* user) { static_cast<std::atomic<int>*>(user)->fetch_add(1); }, &wakes);
    // The request alone brings up the thread. Since Start was not called, the destructor must
    // still join it.
    e.RequestExif(-1, W(dir / "a.png"));
    ASSERT_TRUE(Eventually([&] { return wakes.load() > 0; }));
  }
  // Read after the join, so no further wake can follow: one request gives exactly one.
  EXPECT_EQ(wakes.load(), 1);
}

}  // namespace
