/*
 * Checks how PrepareKeys fills the sort keys of SortItem (file times, rating, date taken) for each
 * mode, using images made by command line tools. Dates come from the start of a file and are kept
 * in a cache shared by the whole process. The change in HeadReads across a call therefore tells
 * how many files were really read and how many were answered from the cache. The cache and the
 * processor count are global, so KeysTest resets both before and after each test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "core/PlatformUtil.h"
#include "core/browse/FileSort.h"
#include "tests/support/RefusingNew.h"
#include "tests/support/TestSupport.h"

using namespace pellcore::filesort;
using testsupport::Quote;
using testsupport::Run;
using testsupport::TempDir;
using testsupport::WriteText;

namespace {

constexpr uint64_t kTicks = 10'000'000;
constexpr uint64_t kEpoch = 11'644'473'600ULL;

std::wstring W(const std::filesystem::path& p) { return pellcore::Utf8ToWide(p.string()); }

SortItem Item(const std::wstring& path) {
  SortItem s;
  s.path = path;
  return s;
}

// Shifts Unix seconds by kEpoch and scales to ticks of 100 ns: 5 s and 300 ns become (5 + kEpoch)
// * 10,000,000 + 3.
uint64_t MtimeTicks(const std::filesystem::path& p) {
  struct stat st;
  EXPECT_EQ(stat(p.c_str(), &st), 0);
  return (static_cast<uint64_t>(st.st_mtim.tv_sec) + kEpoch) * kTicks + st.st_mtim.tv_nsec / 100;
}

void MustRun(const std::string& cmd) {
  const auto r = Run(cmd);
  ASSERT_EQ(r.exitCode, 0) << cmd << "\n" << r.output;
}

// A baseline JPEG without any date.
void MakeJpeg(const std::filesystem::path& p) {
  MustRun("convert -size 8x8 xc:red -strip " + Quote(p.string()));
}

class KeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ClearDateCache();
    test::SetProcessorCount(-1);
  }
  void TearDown() override {
    test::ClearDateCache();
    test::SetProcessorCount(-1);
  }
  // n dateless JPEGs 0.jpg .. (n-1).jpg.
  std::vector<SortItem> Copies(int n) {
    MakeJpeg(dir / "0.jpg");
    std::vector<SortItem> v;
    for (int i = 0; i < n; ++i) {
      const auto p = dir / (std::to_string(i) + ".jpg");
      // The first file exists already, so the image tool runs once however many copies are asked
      // for.
      if (i) std::filesystem::copy_file(dir / "0.jpg", p);
      v.push_back(Item(W(p)));
    }
    return v;
  }
  TempDir dir;
};

TEST_F(KeysTest, ArchiveEntriesKeepTheCreatorsTimes) {
  MakeJpeg(dir / "f.jpg");
  for (int mode : {1, 4, 6}) {
    // Neither path exists on disk. The second has "::" inside an ordinary file name and is treated
    // as an archive entry too, so its times are left alone as well.
    std::vector<SortItem> v = {Item(W(dir / "a.cbz") + L"::p.jpg"), Item(W(dir / "odd::name.jpg"))};
    for (auto& s : v) {
      s.statOk = true;
      s.mtime = 111;
      s.birthTime = 222;
    }
    PrepareKeys(v, mode, {});
    for (const auto& s : v) {
      EXPECT_TRUE(s.statOk) << mode;
      EXPECT_EQ(s.mtime, 111u) << mode;
      EXPECT_EQ(s.birthTime, 222u) << mode;
      EXPECT_FALSE(s.hasDate) << mode;
    }
  }
}

// An unset statOk shows that the files were not even looked at. The rating stays 3 too, whereas
// mode 7 would have reset it.
TEST_F(KeysTest, ModesWithoutKeysTouchNothing) {
  MakeJpeg(dir / "f.jpg");
  for (int mode : {0, 2, 3, 5, -1, 8}) {
    std::vector<SortItem> v = {Item(W(dir / "f.jpg"))};
    v[0].mtime = 5;
    v[0].rating = 3;
    PrepareKeys(v, mode, [] { return true; });
    EXPECT_FALSE(v[0].statOk) << mode;
    EXPECT_EQ(v[0].mtime, 5u) << mode;
    EXPECT_EQ(v[0].rating, 3) << mode;
  }
}

TEST_F(KeysTest, StatusKeysOfFiles) {
  MakeJpeg(dir / "f.jpg");
  MustRun("touch -d '2001-02-03 04:05:06.5 UTC' " + Quote((dir / "f.jpg").string()));
  std::vector<SortItem> v = {Item(W(dir / "f.jpg")), Item(W(dir / "missing.jpg"))};
  // Set beforehand, so that false afterwards proves the flag was cleared for the missing file and
  // not just left alone.
  v[1].statOk = true;
  PrepareKeys(v, 1, {});
  EXPECT_TRUE(v[0].statOk);
  // 981173106 is the touched time in Unix seconds, and the half second adds 5,000,000 ticks.
  EXPECT_EQ(v[0].mtime, (981173106ULL + kEpoch) * kTicks + 5'000'000);
  EXPECT_NE(v[0].birthTime, 0u);
  EXPECT_FALSE(v[1].statOk);
}

TEST_F(KeysTest, RatingKeysResetAndRead) {
  MakeJpeg(dir / "r.jpg");
  MakeJpeg(dir / "none.jpg");
  WriteText(dir / "r.xmp", "<x xmp:Rating=\"4\"/>");
  WriteText(dir / "bad.xmp", "<x xmp:Rating=\"9\"/>");
  std::vector<SortItem> v = {Item(W(dir / "r.jpg")), Item(W(dir / "none.jpg")), Item(W(dir / "bad.jpg")),
                             Item(W(dir / "r.cbz") + L"::r.jpg")};
  // Starts from a rating none of the files has. The 4 is read from the .xmp beside the image; no
  // .xmp, a 9 outside the range, and an archive entry each give -1.
  for (auto& s : v) s.rating = 2;
  PrepareKeys(v, 7, {});
  EXPECT_EQ(v[0].rating, 4);
  EXPECT_EQ(v[1].rating, -1);
  EXPECT_EQ(v[2].rating, -1);
  EXPECT_EQ(v[3].rating, -1);
}

// The fallback is the mtime as local wall-clock time; the zone is set in a child only.
TEST_F(KeysTest, FallbackDateIsLocalMtime) {
  MakeJpeg(dir / "plain.jpg");
  const uint64_t m = MtimeTicks(dir / "plain.jpg");
  const std::wstring path = W(dir / "plain.jpg");
  // In a POSIX zone string the sign counts westward, so UTC-3 lies three hours ahead of UTC and
  // the expected date is m plus 3 * 3600 seconds in ticks.
  EXPECT_EXIT(
      {
        setenv("TZ", "UTC-3", 1);
        tzset();
        std::vector<SortItem> v = {Item(path)};
        PrepareKeys(v, 4, {});
        const bool ok = v[0].statOk && !v[0].hasDate && v[0].dateTaken == m + 3 * 3600 * kTicks;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The reads go 2, 0, 1: both files at first, none on the repeat, then only b.jpg, whose changed
// mtime makes its cached entry stale. That a file has no date is remembered too, or the repeat
// would read again.
TEST_F(KeysTest, SecondSortReadsNoFileUntilTouched) {
  MakeJpeg(dir / "a.jpg");
  MakeJpeg(dir / "b.jpg");
  auto prepare = [&] {
    std::vector<SortItem> v = {Item(W(dir / "a.jpg")), Item(W(dir / "b.jpg"))};
    PrepareKeys(v, 4, {});
    return v;
  };
  uint64_t before = test::HeadReads();
  prepare();
  EXPECT_EQ(test::HeadReads() - before, 2u);
  before = test::HeadReads();
  const auto again = prepare();
  EXPECT_EQ(test::HeadReads() - before, 0u);
  EXPECT_FALSE(again[0].hasDate);
  MustRun("touch -d '2010-01-01 00:00:00 UTC' " + Quote((dir / "b.jpg").string()));
  before = test::HeadReads();
  prepare();
  EXPECT_EQ(test::HeadReads() - before, 1u);
}

// Names differing only in case are separate files with their own dates.
TEST_F(KeysTest, CacheKeepsCaseApart) {
  MakeJpeg(dir / "x.jpg");
  MustRun("cp " + Quote((dir / "x.jpg").string()) + " " + Quote((dir / "X.jpg").string()));
  MustRun("exiftool -q -overwrite_original -DateTimeOriginal='2020:01:02 03:04:05' " +
          Quote((dir / "X.jpg").string()));
  // Equal times leave the cache less to tell the two files apart by. X.jpg is prepared first, so a
  // lookup that ignored case could hand its date to x.jpg.
  MustRun("touch -d '2015-01-01 00:00:00 UTC' " + Quote((dir / "x.jpg").string()) + " " +
          Quote((dir / "X.jpg").string()));
  std::vector<SortItem> v = {Item(W(dir / "X.jpg"))};
  PrepareKeys(v, 4, {});
  ASSERT_TRUE(v[0].hasDate);
  std::vector<SortItem> w = {Item(W(dir / "x.jpg"))};
  PrepareKeys(w, 4, {});
  EXPECT_FALSE(w[0].hasDate);
}

const uint64_t kDated = (1577934245ULL + kEpoch) * kTicks;  // 2020-01-02 03:04:05

// A TIFF may keep its directory at the very end, so the date is found there. A JPEG whose EXIF
// block lies behind 100 KiB of comments counts as undated, although the same block near the start
// is found.
TEST_F(KeysTest, LateTiffDirectoryFoundJpegAlikeNot) {
  if (!testsupport::HaveTool("tiffset")) GTEST_SKIP() << "tiffset missing";
  const auto tif = dir / "late.tif";
  // 256x270 RGB uncompressed: about 200 KiB of strips; tiffset appends the new directory.
  MustRun("convert -size 256x270 xc:red -type TrueColor -depth 8 -compress none -strip " + Quote(tif.string()));
  MustRun("tiffset -s 306 '2020:01:02 03:04:05' " + Quote(tif.string()));
  // The strips alone take 256 * 270 * 3 = 207,360 bytes. This confirms that the file is long
  // enough for the appended directory to lie far from the start.
  ASSERT_GT(std::filesystem::file_size(tif), 200u * 1024 - 8 * 1024);

  // The JPEG twin: 100 KiB of comment segments ahead of its EXIF block.
  const auto small = dir / "small.jpg";
  MakeJpeg(small);
  MustRun("exiftool -q -overwrite_original -DateTimeOriginal='2020:01:02 03:04:05' " + Quote(small.string()));
  auto bytes = testsupport::ReadBytes(small);
  // The first two bytes are the JPEG start marker and have to stay in front of the inserted
  // segments.
  std::vector<uint8_t> late(bytes.begin(), bytes.begin() + 2);
  for (int k = 0; k < 2; ++k) {
    // A segment's length includes its own two bytes but not the marker: 51,200 is written as C8 00
    // and followed by 51,198 bytes of text. Two segments push the EXIF block back by 2 * 51,202 =
    // 102,404 bytes.
    const size_t len = 50 * 1024;
    late.insert(late.end(), {0xFF, 0xFE, uint8_t(len >> 8), uint8_t(len & 0xFF)});
    late.insert(late.end(), len - 2, 'c');
  }
  late.insert(late.end(), bytes.begin() + 2, bytes.end());
  testsupport::WriteBytes(dir / "late.jpg", late);

  std::vector<SortItem> v = {Item(W(tif)), Item(W(dir / "late.jpg")), Item(W(small))};
  PrepareKeys(v, 4, {});
  EXPECT_TRUE(v[0].hasDate);
  EXPECT_EQ(v[0].dateTaken, kDated);
  EXPECT_FALSE(v[1].hasDate);
  EXPECT_TRUE(v[2].hasDate);  // the same block within the first read is found
  EXPECT_EQ(v[2].dateTaken, kDated);
}

TEST_F(KeysTest, WorkerCountFollowsMisses) {
  std::vector<SortItem> all = Copies(15);
  test::SetProcessorCount(12);
  // Seven uncached files stay on one worker even with 12 processors, while eight are spread over
  // 8.
  std::vector<SortItem> seven(all.begin(), all.begin() + 7);
  PrepareKeys(seven, 4, {});
  EXPECT_EQ(test::LastWorkerCount(), 1);
  // Takes the files not used yet; the first seven are in the cache by now and would not count as
  // misses.
  std::vector<SortItem> eight(all.begin() + 7, all.end());
  PrepareKeys(eight, 4, {});
  EXPECT_EQ(test::LastWorkerCount(), 8);
  for (const auto& s : eight) EXPECT_TRUE(s.statOk && !s.hasDate);
  test::SetProcessorCount(0);  // unknown count: 4
  test::ClearDateCache();
  PrepareKeys(eight, 4, {});
  EXPECT_EQ(test::LastWorkerCount(), 4);
}

// A cancelled run reads no file, yet each item still gets its status and a date, because the
// fallback needs only the file's own time.
TEST_F(KeysTest, CancelStopsClaimingFiles) {
  std::vector<SortItem> v = Copies(40);
  test::SetProcessorCount(1);
  const uint64_t before = test::HeadReads();
  PrepareKeys(v, 4, [] { return true; });
  EXPECT_EQ(test::HeadReads() - before, 0u);  // position 0 already asks
  for (const auto& s : v) EXPECT_TRUE(s.statOk && s.dateTaken != 0);
}

// Workers whose reads run out of memory keep the files' own times and end the collection.
TEST_F(KeysTest, WorkerOutOfMemoryKeepsTheFileTimes) {
  std::vector<SortItem> v = Copies(400);
  test::SetProcessorCount(4);
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> refused{0};
  PrepareKeys(v, 4, [&] {
    // The callback may run on the calling thread as well, whose allocations must go on working, so
    // only workers are made to fail.
    if (std::this_thread::get_id() != caller) {
      ++refused;
      testsupport::RefuseNew(1);  // the next allocation on this worker, for the file it takes now
    }
    return false;
  });
  // Without this the test would also pass if no worker had ever asked.
  EXPECT_GT(refused.load(), 0);
  for (const auto& s : v) EXPECT_TRUE(s.statOk && !s.hasDate && s.dateTaken != 0);
}

TEST_F(KeysTest, CapRule) {
  std::vector<SortItem> v = Copies(20);
  test::SetProcessorCount(1);  // one worker stores all 20 in one batch
  // 99,990 entries and 20 new ones would make 100,010. The old entries are thrown out and the new
  // batch alone remains, hence a size of 20.
  test::FillDateCache(99'990);
  PrepareKeys(v, 4, {});
  EXPECT_EQ(test::DateCacheSize(), 20u);
  test::ClearDateCache();
  test::FillDateCache(150'000);  // a batch into an empty cache is kept whole
  EXPECT_EQ(test::DateCacheSize(), 150'000u);
}

// The vector starts with a stale byte to show that it is replaced and not appended to. A limit
// beyond the end gives the whole file; a limit of zero, an empty file and a missing one all return
// false.
TEST(ReadHeadBytes, Table) {
  TempDir dir;
  WriteText(dir / "five", "12345");
  WriteText(dir / "empty", "");
  std::vector<uint8_t> out = {9};
  EXPECT_TRUE(ReadHeadBytes(W(dir / "five"), 3, out));
  EXPECT_EQ(out, (std::vector<uint8_t>{'1', '2', '3'}));
  EXPECT_TRUE(ReadHeadBytes(W(dir / "five"), 100, out));
  EXPECT_EQ(out.size(), 5u);
  EXPECT_FALSE(ReadHeadBytes(W(dir / "five"), 0, out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(ReadHeadBytes(W(dir / "empty"), 10, out));
  EXPECT_FALSE(ReadHeadBytes(W(dir / "nope"), 10, out));
}

}  // namespace
