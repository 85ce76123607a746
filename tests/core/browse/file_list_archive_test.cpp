/*
 * Drives FileList over real archives and checks which entries it lists, in what order, and when
 * capture dates take over from the entries' file times. Each test builds its files with command
 * line tools in a temporary folder, anchors the list there with a pool and lets the list's worker
 * enumerate. Some outcomes show only in the log, so the fixture captures it and the tests look for
 * parts of its lines. Where two threads must meet at a known point, a publish hook holds the
 * worker on a condition variable. The playback test leaves FileList aside and calls
 * ExpandPathsForPlayback directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "arc/ArchivePool.h"
#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/browse/FileList.h"
#include "core/browse/Playback.h"
#include "tests/core/browse/browse_testutil.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using pellarc::ArcResult;
using pellcore::FileList;
using pellcore::Recurse;
using testsupport::Quote;
using testsupport::TempDir;
using browsetest::Enumerate;
using browsetest::Signal;

namespace {

std::wstring W(const fs::path& p) { return pellcore::Utf8ToWide(p.string()); }

// ASSERT_EQ returns from this helper, not from the test that called it: after a failed command the
// test is marked failed but goes on.
void MustRun(const std::string& cmd) {
  const auto r = testsupport::Run(cmd);
  ASSERT_EQ(r.exitCode, 0) << cmd << "\n" << r.output;
}

// A 16 x 16 JPEG with a capture date (or none), its file time set apart from it.
void Jpeg(const fs::path& p, const char* date, const char* mtime) {
  fs::create_directories(p.parent_path());
  MustRun("convert -size 16x16 xc:gray -quality 80 " + Quote(p.string()));
  // Without -overwrite_original, exiftool would leave a backup copy beside the image, and zip -r
  // would pack that too.
  if (date) MustRun("exiftool -q -overwrite_original '-DateTimeOriginal=" + std::string(date) + "' " + Quote(p.string()));
  // Has to come last: convert and exiftool both write the file and would set its time to now.
  MustRun("touch -d '" + std::string(mtime) + "' " + Quote(p.string()));
}

class ArchiveList : public ::testing::Test {
 protected:
  // After a skip here the test body does not run but TearDown still does, with log_ null; Logged
  // checks for that as well.
  void SetUp() override {
    if (!testsupport::HaveTool("zip") || !testsupport::HaveTool("exiftool") || !testsupport::HaveTool("convert"))
      GTEST_SKIP() << "zip, exiftool or convert missing";
    log_ = std::make_unique<browsetest::LogCapture>();
  }
  void TearDown() override {
    // The worker is stopped before the capture goes, so that it has nothing left to log by then.
    list_.Shutdown();
    log_.reset();
  }
  bool Logged(const std::string& part) { return log_ && log_->Has(part); }
  // Dated JPEGs in folders: capture order c, b/2, a/1 ; file-time order a/1, b/2, c.
  fs::path DatedZip() {
    const fs::path src = dir_ / "src";
    Jpeg(src / "a" / "1.jpg", "2022:01:01 00:00:00", "2001-01-01 00:00");
    Jpeg(src / "b" / "2.jpg", "2021:01:01 00:00:00", "2002-01-01 00:00");
    Jpeg(src / "c.jpg", "2020:01:01 00:00:00", "2003-01-01 00:00");
    // Must not show up among the entries; the tests count on three images.
    testsupport::WriteText(src / "a" / "notes.txt", "n");
    const fs::path z = dir_ / "dated.zip";
    // Run from inside src so that entry names are relative. Folder b is packed before a, so a
    // listing that puts a first has been sorted and does not just repeat the archive's own order.
    MustRun("cd " + Quote(src.string()) + " && zip -q -r " + Quote(z.string()) + " c.jpg b a");
    return z;
  }
  // Cuts each path after its "::", so that dated.zip::a\1.jpg gives a\1.jpg. Meant for archive
  // lists only: a path without "::" would merely lose its first character.
  std::vector<std::string> Entries() {
    std::vector<std::string> out;
    for (size_t i = 0; i < list_.Count(); ++i) {
      const std::wstring p = list_.PathAt(i);
      out.push_back(pellcore::WideToUtf8(p.substr(p.find(L"::") + 2)));
    }
    return out;
  }
  std::unique_ptr<browsetest::LogCapture> log_;
  TempDir dir_;
  // Declared before list_ and so destroyed after it, as the list is given a plain pointer to the
  // pool.
  pellarc::ArchivePool pool_{4};
  FileList list_;
};

TEST_F(ArchiveList, ListingFoldersAndResort) {
  const fs::path z = DatedZip();
  list_.SetAnchorArchive(W(z), &pool_);
  Enumerate(list_);
  EXPECT_EQ(list_.ArchiveOpenResult(), ArcResult::Ok);
  EXPECT_TRUE(list_.IsArchive());
  EXPECT_FALSE(list_.ArchiveSolid());
  EXPECT_TRUE(list_.ArchiveDateTakenCapable());
  EXPECT_EQ(list_.ArchiveDirs(), (std::vector<std::wstring>{L"a", L"b"}));
  // Mode 0 on an archive is the tree order: top-level images first, then each folder.
  EXPECT_EQ(Entries(), (std::vector<std::string>{"c.jpg", "a\\1.jpg", "b\\2.jpg"}));
  EXPECT_EQ(list_.Index(), 0);
  EXPECT_NE(list_.EntryIndexAt(0), UINT32_MAX);
  EXPECT_TRUE(Logged("archive-enum done"));

  // Date taken before any dates were collected: the entries' times stand in.
  EXPECT_EQ(list_.Resort(4, false, list_.PathAt(0)), 2);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"a\\1.jpg", "b\\2.jpg", "c.jpg"}));
  // The log says type 1 although mode 4 was asked for: the sort fell back to file times. The kept
  // path, c.jpg, has the latest one, 2003, and so moves from 0 to 2.
  EXPECT_TRUE(Logged("resort type=1 reverse=0 count=3 keepIdx=2"));
  EXPECT_FALSE(Logged("arc-datetaken apply"));
  EXPECT_EQ(list_.Resort(0, false, L""), 0);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"c.jpg", "a\\1.jpg", "b\\2.jpg"}));
}

TEST_F(ArchiveList, DateTakenCollection) {
  const fs::path z = DatedZip();
  // The refusals are tried one condition at a time: nothing listed, a mode other than 4, a
  // collection under way, and dates already collected.
  EXPECT_FALSE(list_.StartArchiveDateTakenAsync(nullptr)) << "empty list";
  list_.SetAnchorArchive(W(z), &pool_);
  Enumerate(list_);
  EXPECT_FALSE(list_.StartArchiveDateTakenAsync(nullptr)) << "mode 0";
  list_.SetSortMode(1, false);
  EXPECT_FALSE(list_.StartArchiveDateTakenAsync(nullptr)) << "mode 1";
  list_.SetSortMode(4, false);
  Signal done;
  EXPECT_TRUE(list_.StartArchiveDateTakenAsync(done.Fn()));
  EXPECT_FALSE(list_.StartArchiveDateTakenAsync(nullptr)) << "running";
  // The callback alone is not taken as the end of the collection; the loop after it waits until
  // the list no longer reports one in progress.
  done.Wait(1);
  while (list_.DateTakenInProgress()) std::this_thread::yield();
  EXPECT_FALSE(list_.StartArchiveDateTakenAsync(nullptr)) << "dates are ready for this generation";
  EXPECT_TRUE(Logged("arc-datetaken collect n=3 exif=3 headfail=0"));
  // Resort is what takes up the collected dates: 2020, 2021, 2022 gives c, b\2, a\1, the reverse
  // of the file-time order.
  EXPECT_EQ(list_.Resort(4, false, L""), 0);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"c.jpg", "b\\2.jpg", "a\\1.jpg"}));
  EXPECT_TRUE(Logged("arc-datetaken apply n=3 of 3"));
  EXPECT_TRUE(Logged("resort type=4 reverse=0 count=3"));
}

// A host may start the collection from the enumeration's own done callback.
TEST_F(ArchiveList, CollectionStartedFromDoneCallback) {
  const fs::path z = DatedZip();
  // Set before the enumeration, since the callback starts the collection at once and any mode but
  // 4 would refuse it.
  list_.SetSortMode(4, false);
  list_.SetAnchorArchive(W(z), &pool_);
  Signal dates;
  // Written in the callback on the worker and read by the test's thread. It is stored before
  // listed is signalled, so the value is there once that wait returns.
  std::atomic<bool> started{false};
  Signal listed;
  list_.EnumerateAsync([&] {
    started = list_.StartArchiveDateTakenAsync(dates.Fn());
    listed.Fn()();
  });
  listed.Wait(1);
  EXPECT_TRUE(started.load());
  dates.Wait(1);
  while (list_.DateTakenInProgress()) std::this_thread::yield();
  EXPECT_TRUE(Logged("arc-datetaken collect n=3 exif=3"));
}

TEST_F(ArchiveList, CollectionWithoutDates) {
  const fs::path src = dir_ / "src";
  Jpeg(src / "x.jpg", nullptr, "2001-01-01 00:00");
  // Older than x.jpg, so that time order, y then x, differs from name order.
  Jpeg(src / "y.jpg", nullptr, "2000-01-01 00:00");
  const fs::path z = dir_ / "plain.zip";
  MustRun("cd " + Quote(src.string()) + " && zip -q " + Quote(z.string()) + " x.jpg y.jpg");
  list_.SetSortMode(4, false);
  list_.SetAnchorArchive(W(z), &pool_);
  Enumerate(list_);
  Signal done;
  ASSERT_TRUE(list_.StartArchiveDateTakenAsync(done.Fn()));
  while (list_.DateTakenInProgress()) std::this_thread::yield();
  EXPECT_EQ(done.Count(), 0) << "no date found: no callback";
  EXPECT_TRUE(Logged("arc-datetaken collect n=2 exif=0 headfail=0"));
  // The collection ran but found nothing, so mode 4 still sorts by file time: y.jpg of 2000 before
  // x.jpg of 2001.
  EXPECT_EQ(list_.Resort(4, false, L""), 0);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"y.jpg", "x.jpg"}));
  EXPECT_TRUE(Logged("resort type=1"));
}

// A new enumeration moves the generation: the collection gives up without publishing.
TEST_F(ArchiveList, EnumerationAbandonsACollection) {
  const fs::path z = DatedZip();
  list_.SetSortMode(4, false);
  list_.SetAnchorArchive(W(z), &pool_);
  Enumerate(list_);
  std::mutex m;
  std::condition_variable cv;
  bool held = false, moved = false;
  // The collection stops at Dates, reports held and waits for moved, which the second Enumerate
  // sets when it reaches EnumerateStarted. The test waits for held first, so the new enumeration
  // cannot begin before the collection is ready to publish.
  list_.SetPublishHookForTest([&](FileList::PublishPoint p) {
    std::unique_lock<std::mutex> lock(m);
    if (p == FileList::PublishPoint::EnumerateStarted) {
      moved = true;
      cv.notify_all();
    } else if (p == FileList::PublishPoint::Dates) {
      held = true;
      cv.notify_all();
      // Waiting releases m; otherwise the EnumerateStarted call could not lock it to set moved,
      // and both threads would hang.
      cv.wait(lock, [&] { return moved; });
    }
  });
  Signal dates;
  ASSERT_TRUE(list_.StartArchiveDateTakenAsync(dates.Fn()));
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return held; });
  }
  Enumerate(list_);
  list_.SetPublishHookForTest(nullptr);
  EXPECT_EQ(dates.Count(), 0);
  EXPECT_FALSE(Logged("arc-datetaken collect"));
  EXPECT_EQ(list_.Resort(4, false, L""), 0);
  EXPECT_TRUE(Logged("resort type=1")) << "the new list has no dates";
}

TEST_F(ArchiveList, NoDateCapability) {
  const fs::path src = dir_ / "src";
  Jpeg(src / "a.jpg", "2020:01:01 00:00:00", "2001-01-01 00:00");
  Jpeg(src / "b.jpg", "2020:01:01 00:00:00", "2001-01-01 00:00");
  const fs::path enc = dir_ / "enc.zip";
  // The second zip run adds b.jpg to the same archive without a password, so the first image is
  // encrypted and the second is not.
  MustRun("cd " + Quote(src.string()) + " && zip -q -P secret " + Quote(enc.string()) + " a.jpg && zip -q " +
          Quote(enc.string()) + " b.jpg");
  // The host's password provider opens it; the head of the encrypted entry stays closed.
  pellarc::SetPasswordProvider([](const std::wstring&, int attempt, std::wstring& pw) {
    pw = L"secret";
    return attempt == 0;
  });
  list_.SetSortMode(4, false);
  list_.SetAnchorArchive(W(enc), &pool_);
  Enumerate(list_);
  // The provider is set by a free function and not on this list, so it is taken back before later
  // tests could meet it.
  pellarc::SetPasswordProvider(nullptr);
  EXPECT_EQ(list_.ArchiveOpenResult(), ArcResult::Ok);
  EXPECT_EQ(list_.Count(), 2u);
  EXPECT_FALSE(list_.ArchiveDateTakenCapable()) << "the first image is encrypted";
  EXPECT_FALSE(list_.StartArchiveDateTakenAsync(nullptr));

  if (!testsupport::HaveTool("7z")) GTEST_SKIP() << "7z missing";
  const fs::path solid = dir_ / "solid.7z";
  MustRun("cd " + Quote(src.string()) + " && 7z a -bd -ms=on " + Quote(solid.string()) + " a.jpg b.jpg > /dev/null");
  // Sort mode 4 is still set from above, so the refusal below comes from the archive and not from
  // the mode.
  list_.SetAnchorArchive(W(solid), &pool_);
  Enumerate(list_);
  EXPECT_EQ(list_.Count(), 2u);
  EXPECT_TRUE(list_.ArchiveSolid());
  EXPECT_FALSE(list_.ArchiveDateTakenCapable());
  EXPECT_FALSE(list_.StartArchiveDateTakenAsync(nullptr)) << "solid";
}

TEST_F(ArchiveList, OpenResults) {
  const fs::path bad = dir_ / "bad.zip";
  testsupport::WriteText(bad, "this is not an archive at all");
  ArcResult direct = ArcResult::Ok;
  // Asks the pool directly for the expected code, so the test needs no particular error value. It
  // starts as Ok to show that Acquire wrote it.
  EXPECT_FALSE(pool_.Acquire(W(bad), &direct, nullptr, nullptr));
  list_.SetAnchorArchive(W(bad), &pool_);
  Enumerate(list_);
  EXPECT_NE(direct, ArcResult::Ok);
  EXPECT_EQ(list_.ArchiveOpenResult(), direct);
  EXPECT_EQ(list_.Count(), 0u);
  EXPECT_EQ(list_.Index(), -1);
  list_.SetAnchorArchive(W(bad), nullptr);
  Enumerate(list_);
  EXPECT_EQ(list_.ArchiveOpenResult(), ArcResult::Error);
}

// A re-anchored archive worker drops its result but still calls done.
TEST_F(ArchiveList, ReanchoredWorkerStillCallsDone) {
  const fs::path z = DatedZip();
  list_.SetAnchorArchive(W(z), &pool_);
  std::mutex m;
  std::condition_variable cv;
  bool held = false, go = false;
  // Holds the worker with its result ready but unpublished; the anchor is changed meanwhile, and
  // then go lets it continue.
  list_.SetPublishHookForTest([&](FileList::PublishPoint p) {
    if (p != FileList::PublishPoint::Archive) return;
    std::unique_lock<std::mutex> lock(m);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
  });
  Signal done;
  list_.EnumerateAsync(done.Fn());
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return held; });
  }
  list_.SetAnchorArchive(W(dir_ / "other.zip"), &pool_);
  {
    std::lock_guard<std::mutex> lock(m);
    go = true;
    cv.notify_all();
  }
  done.Wait(1);
  // Ends the worker before the hook is cleared, as the hook refers to m, cv, held and go on this
  // stack.
  list_.Shutdown();
  list_.SetPublishHookForTest(nullptr);
  EXPECT_EQ(list_.Count(), 0u) << "the result for the old anchor was dropped";
}

// ---- Playback lists with archives ----

TEST_F(ArchiveList, PlaybackArchives) {
  const fs::path src = dir_ / "src";
  Jpeg(src / "p01.jpg", nullptr, "2001-01-01 00:00");
  Jpeg(src / "ch1" / "p02.jpg", nullptr, "2002-01-01 00:00");
  testsupport::WriteText(src / "info.txt", "i");
  const fs::path cbz = dir_ / "book.cbz";
  MustRun("cd " + Quote(src.string()) + " && zip -q -r " + Quote(cbz.string()) + " p01.jpg ch1 info.txt");
  const auto got = pellcore::ExpandPathsForPlayback({W(cbz)}, false, 0, false);
  EXPECT_EQ(got, (std::vector<std::wstring>{W(cbz) + L"::p01.jpg", W(cbz) + L"::ch1\\p02.jpg"}));

  if (!testsupport::HaveTool("7z")) GTEST_SKIP() << "7z missing";
  const fs::path locked = dir_ / "locked.7z";
  // -mhe=on encrypts the names too, so without a password not even the listing can be read and the
  // archive adds nothing to the playback list.
  MustRun("cd " + Quote(src.string()) + " && 7z a -bd -psecret -mhe=on " + Quote(locked.string()) +
          " p01.jpg > /dev/null");
  EXPECT_TRUE(pellcore::ExpandPathsForPlayback({W(locked)}, false, 0, false).empty());
  EXPECT_TRUE(Logged("multi-expand archive skip rc="));
  EXPECT_TRUE(Logged("arcskip=1"));

  // Entries without a time come first in reversed time order.
  const fs::path timeless = dir_ / "timeless.7z";
  MustRun("cd " + Quote(src.string()) + " && 7z a -bd -mtm=off " + Quote(timeless.string()) + " p01.jpg > /dev/null");
  // p01.jpg dates from 2001 on disk, but -mtm=off keeps that out of the archive. With its 2001 it
  // would follow this 2005 file in reversed order, so coming first shows that the missing time
  // decides.
  Jpeg(dir_ / "loose.jpg", nullptr, "2005-01-01 00:00");
  const auto byTime = pellcore::ExpandPathsForPlayback({W(dir_ / "loose.jpg"), W(timeless)}, false, 1, true);
  EXPECT_EQ(byTime, (std::vector<std::wstring>{W(timeless) + L"::p01.jpg", W(dir_ / "loose.jpg")}));
}

}  // namespace
