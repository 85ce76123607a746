// Input streams of the plug-in: volume sets, change detection, source files with progress,
// pause and cancel.
#include "tq/sevenzip/in_streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/TestSupport.h"
#include "tests/tq/sevenzip/sevenzip_testutil.h"
#include "tq/ops/progress.h"
#include "tq/tq.h"

namespace {

namespace fs = std::filesystem;
using namespace tq::sz;
using testsupport::TempDir;

// The three volumes hold 10, 0 and 5 bytes and form one stream of 15: offsets 0-9 lie in a and
// 10-14 in c. The empty one in the middle makes each step from a to c pass over a volume without
// data.
class Volumes : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::WriteText(dir / "a", "0123456789");
    testsupport::WriteText(dir / "b", "");
    testsupport::WriteText(dir / "c", "abcde");
    int err = 0;
    s = Ref<InFileStream>(InFileStream::open({P("a"), P("b"), P("c")}, err));
    ASSERT_TRUE(s) << err;
  }
  std::string P(const char* n) { return (dir / n).string(); }
  std::string ReadAt(uint64_t at, uint32_t n) { return testsz::ReadAt(s.get(), at, n); }
  TempDir dir;
  Ref<InFileStream> s;
};

TEST_F(Volumes, NoReadCrossesAVolume) {
  uint64_t size = 0;
  EXPECT_EQ(s->GetSize(&size), S_OK);
  EXPECT_EQ(size, 15u);
  // A read stops at the end of its volume, so asking for 100 bytes at offset 9 gives one. Callers
  // that need more have to read again.
  EXPECT_EQ(ReadAt(9, 100), "9");
  std::string next(100, '\0');
  uint32_t got = 0;
  // The stream now stands at 10, where the empty volume lies. It is skipped, because a count of 0
  // from it would look like the end of the stream.
  EXPECT_EQ(s->Read(next.data(), 100, &got), S_OK);
  EXPECT_EQ(next.substr(0, got), "abcde");
  EXPECT_EQ(ReadAt(15, 10), "");
  uint64_t pos = 1;
  // Origin 2 counts from the end, so the position becomes 15. Reading there is a success with no
  // bytes, not an error.
  EXPECT_EQ(s->Seek(0, 2, &pos), S_OK);
  EXPECT_EQ(pos, 15u);
  EXPECT_EQ(s->Read(next.data(), 10, &got), S_OK);
  EXPECT_EQ(got, 0u);
}

TEST_F(Volumes, PeekSpansVolumesWithoutMoving) {
  ASSERT_EQ(s->Seek(3, 0, nullptr), S_OK);
  char buf[32];
  bool shortRead = false;
  // Unlike Read, peek fills across volumes: from offset 8 it takes 2 bytes of a and 5 of c.
  // Stopping at the end of the stream is no short read, even though 32 bytes were asked for.
  EXPECT_EQ(s->peek(buf, sizeof buf, 8, shortRead), 7u);
  EXPECT_EQ(std::string(buf, 7), "89abcde");
  EXPECT_FALSE(shortRead);
  // The position is still the 3 set before, so a peek can come between two reads without
  // disturbing them.
  EXPECT_EQ(s->pos(), 3u);
  EXPECT_EQ(s->peek(buf, 0, 0, shortRead), 0u);
  // The first volume shrinks after opening: the bytes read are kept and the cut is flagged.
  ASSERT_EQ(truncate(P("a").c_str(), 4), 0);
  // The first volume had 10 bytes when opened and now gives 4. The peek ends there and does not go
  // on with c, whose bytes would land at the wrong offsets.
  EXPECT_EQ(s->peek(buf, sizeof buf, 0, shortRead), 4u);
  EXPECT_TRUE(shortRead);
}

TEST_F(Volumes, SeekRules) {
  uint64_t pos = 77;
  // An unknown origin is refused and the caller's variable keeps its value.
  EXPECT_EQ(s->Seek(0, 3, &pos), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(pos, 77u);
  ASSERT_EQ(s->Seek(4, 0, nullptr), S_OK);
  // From 4, a step of -5 would lead to -1. The seek fails and the position stays where it was.
  EXPECT_EQ(s->Seek(-5, 1, &pos), E_NEGATIVE_SEEK);
  EXPECT_EQ(s->pos(), 4u);
  // Seeking past the end is allowed: 15 + 100 = 115.
  EXPECT_EQ(s->Seek(100, 2, &pos), S_OK);
  EXPECT_EQ(pos, 115u);
}

TEST(InFileStreamOpen, RefusalsTable) {
  TempDir dir;
  testsupport::WriteText(dir / "file", "x");
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_directory(dir / "folder");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    bool part;
    int err;
  };
  // A single part must be a regular file reached without a link, so a link gives ELOOP and a fifo
  // EINVAL. Folders and missing names fail in the same way for a part and for a set.
  for (Case c : {Case{"link", true, ELOOP}, Case{"fifo", true, EINVAL}, Case{"folder", true, EISDIR},
                 Case{"missing", true, ENOENT}, Case{"folder", false, EISDIR},
                 Case{"missing", false, ENOENT}}) {
    int err = 0;
    std::string p = (dir / c.name).string();
    // Opening a fifo for reading normally waits until somebody writes to it, so the time is
    // measured to show that the refusal comes at once.
    auto start = std::chrono::steady_clock::now();
    InFileStream* s = c.part ? InFileStream::open_part(p, err) : InFileStream::open({p}, err);
    EXPECT_EQ(s, nullptr) << c.name;
    EXPECT_EQ(err, c.err) << c.name << (c.part ? " part" : " set");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "no blocking";
  }
  int err = 0;
  Ref<InFileStream> ok(InFileStream::open_part((dir / "file").string(), err));
  EXPECT_TRUE(ok);
  // An empty list is no error: it gives a stream of size 0, where a peek finds nothing.
  Ref<InFileStream> empty(InFileStream::open({}, err));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 0u);
  char b;
  bool shortRead = false;
  EXPECT_EQ(empty->peek(&b, 1, 0, shortRead), 0u);
}

TEST(InFileStreamOpen, MemoryImage) {
  static const uint8_t bytes[] = {'m', 'e', 'm'};
  Ref<InFileStream> s(InFileStream::open_memory(bytes, 3));
  ASSERT_TRUE(s);
  char buf[8];
  uint32_t got = 0;
  // Asking for 8 of 3 bytes succeeds with the 3 there are.
  EXPECT_EQ(s->Read(buf, 8, &got), S_OK);
  EXPECT_EQ(std::string(buf, got), "mem");
  EXPECT_FALSE(s->rewritten());
  // A null image is refused even with a size given, and the caller gets a null pointer.
  EXPECT_EQ(InFileStream::open_memory(nullptr, 3), nullptr);
}

// Rewritten tells whether the archive changed under the open stream.
TEST(InFileStreamStamp, LateNanosecondsAreAccepted) {
  struct Case {
    const char* name;
    long secShift;
    long nsec;
    bool grow;
    bool acceptable;
  };
  // Each row changes one property after opening, and all three count as rewritten at first.
  // Accepting a late time forgives a difference within the same second; a shift of 5 seconds or
  // another size stays a change.
  for (Case c : {Case{"nanoseconds", 0, 123456789, false, true},
                 Case{"seconds", 5, 0, false, false}, Case{"size", 0, 0, true, false}}) {
    TempDir dir;
    std::string p = (dir / "arc").string();
    testsupport::WriteText(p, "archive");
    // The first entry is the access time, the second the modification time. Both start at a whole
    // second, so the stream is opened on a stamp without nanoseconds.
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    int err = 0;
    Ref<InFileStream> s(InFileStream::open({p}, err));
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->rewritten()) << c.name;
    if (c.grow) testsupport::WriteText(p, "archive!");
    // Writing the longer text has also moved the modification time. Setting it afterwards puts it
    // back in the size row, so that the size is the sole difference.
    times[1] = {1000000000 + c.secShift, c.nsec};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    EXPECT_TRUE(s->rewritten()) << c.name;
    s->accept_late_mtime();
    EXPECT_EQ(s->rewritten(), !c.acceptable) << c.name;
  }
  TempDir dir;
  std::string p = (dir / "gone").string();
  testsupport::WriteText(p, "x");
  int err = 0;
  Ref<InFileStream> s(InFileStream::open({p}, err));
  // An open file can still be read after its name is gone, so this counts as a change because of
  // the missing path and not because of a failed read.
  fs::remove(p);
  EXPECT_TRUE(s->rewritten()) << "a volume that cannot be examined";
}

// The progress and the log are handed over by pointer. As fixture members they outlive the streams
// the tests hold, which matters because a stream may still write to the log when it is released.
class Source : public ::testing::Test {
 protected:
  Ref<SourceStream> Open(const std::string& text, uint64_t item = 7) {
    path = (dir / ("src" + std::to_string(item))).string();
    testsupport::WriteText(path, text);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    // The state taken here is what the stream later compares the file with, so changes a test
    // makes after Open are found.
    fstat(fd, &st);
    return Ref<SourceStream>(SourceStream::make(fd, st, path, st.st_size, &progress, item, &log));
  }
  uint32_t Read(SourceStream* s, uint32_t n, HRESULT want = S_OK) {
    std::string buf(n, '\0');
    // The count starts at 99 so that a Read which fails without setting it does not pass for one
    // that returned 0.
    uint32_t got = 99;
    EXPECT_EQ(s->Read(buf.data(), n, &got), want);
    return got;
  }
  TempDir dir;
  std::string path;
  tq_progress progress;
  SourceLog log;
};

TEST_F(Source, CutShortWhileRead) {
  auto s = Open("0123456789");
  EXPECT_EQ(Read(s.get(), 4), 4u);
  ASSERT_EQ(truncate(path.c_str(), 4), 0);
  // The stream was opened with 10 bytes and the file now ends at 4, so an empty read at this point
  // means lost data. The item is marked at once, under its number 7.
  EXPECT_EQ(Read(s.get(), 4), 0u);
  EXPECT_EQ(log.changed.count(7), 1u);
}

TEST_F(Source, GrowthIsFoundWhenReleased) {
  auto s = Open("0123456789");
  EXPECT_EQ(Read(s.get(), 100), 10u);
  testsupport::WriteText(path, "0123456789 and more");
  // The new text has 19 characters and 10 were read, so 9 remain. Growth does not stop the
  // reading, and the log stays empty until the release, when the file is examined again.
  EXPECT_EQ(Read(s.get(), 100), 9u) << "reads go on";
  EXPECT_TRUE(log.changed.empty());
  s.reset();
  EXPECT_EQ(log.changed.count(7), 1u);
}

TEST_F(Source, UnchangedLeavesNoMark) {
  auto s = Open("abc");
  EXPECT_EQ(Read(s.get(), 100), 3u);
  // No bytes at the recorded end of the file is the normal finish and must not be taken for a cut.
  EXPECT_EQ(Read(s.get(), 100), 0u);
  uint64_t size = 0;
  EXPECT_EQ(s->GetSize(&size), S_OK);
  EXPECT_EQ(size, 3u);
  s.reset();
  EXPECT_TRUE(log.changed.empty());
  EXPECT_TRUE(log.read_errors.empty());
}

TEST_F(Source, ScaledProgressCarriesItsRemainder) {
  auto s = Open("0123456789ab");
  s->set_scale(1, 3);
  EXPECT_EQ(Read(s.get(), 10), 10u);
  // With a scale of 1/3, 10 bytes count as 3 and leave a remainder of 1. The next 2 bytes join it
  // to make 3 thirds, so the total reaches 4; dropping the remainder would leave it at 3.
  EXPECT_EQ(progress.bytes_done.load(), 3u);
  EXPECT_EQ(Read(s.get(), 2), 2u);
  EXPECT_EQ(progress.bytes_done.load(), 4u);
}

TEST_F(Source, SeekRules) {
  auto s = Open("0123456789");
  uint64_t pos = 0;
  EXPECT_EQ(s->Seek(0, 3, &pos), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(s->Seek(-1, 0, &pos), E_NEGATIVE_SEEK);
  EXPECT_EQ(s->Seek(4, 0, &pos), S_OK);
  EXPECT_EQ(pos, 4u);
  // From offset 4 the file still has 6 bytes, which shows that the seek moved the reading and not
  // just the reported position.
  EXPECT_EQ(Read(s.get(), 100), 6u);
}

TEST_F(Source, PauseBlocksAndCancelEnds) {
  auto s = Open("0123456789");
  tq_progress_set_paused(&progress, true);
  // This flag is read while the thread may still be running and has to be atomic; the result is
  // read after the join and need not be.
  std::atomic<bool> finished{false};
  // The starting value is neither S_OK nor E_ABORT, so the check below cannot pass without the
  // read having returned.
  HRESULT hr = 1;
  std::thread reader([&] {
    char buf[4];
    uint32_t got = 99;
    hr = s->Read(buf, 4, &got);
    finished = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(finished.load()) << "a paused read waits";
  // Cancelling has to wake the paused read, or the join below would wait for good.
  tq_progress_cancel(&progress);
  reader.join();
  EXPECT_EQ(hr, E_ABORT);
  EXPECT_EQ(Read(s.get(), 4, E_ABORT), 0u) << "and every later read is refused";
}

TEST_F(Source, ResumeLetsTheReadGoOn) {
  auto s = Open("0123456789");
  tq_progress_set_paused(&progress, true);
  uint32_t got = 0;
  std::thread reader([&] { got = Read(s.get(), 4); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  tq_progress_set_paused(&progress, false);
  reader.join();
  // The waiting read goes on to deliver its full 4 bytes, so a pause costs no data.
  EXPECT_EQ(got, 4u);
}

}  // namespace
