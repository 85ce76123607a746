// The decoded item stream over both producers (the library's Extract and our own gzip
// inflater): member walks, results, passes, the spool and its fallbacks, the pipe's bound
// and cancel.
#include "tq/sevenzip/decoded_stream.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "tests/support/RefusingNew.h"
#include "tests/support/TestSupport.h"
#include "tests/tq/sevenzip/sevenzip_testutil.h"
#include "tq/sevenzip/sz_lib.h"

namespace {

namespace fs = std::filesystem;
using namespace tq::sz;
using testsupport::TempDir;

// Picks who decodes behind the stream: Library leaves gzip_source unset, so the bytes come through
// the archive object's Extract; Inflater sets gzip_source, and the gzip file is inflated by our
// own code instead.
enum class Producer { Library, Inflater };

// Members are destroyed in reverse order, so the reference to the stream is dropped before those
// to the archive and the file it decodes from.
struct Opened {
  Ref<InFileStream> file;
  Ref<IInArchive> arc;
  Ref<DecodedStream> stream;
};

// Opens a single file with the named handler and makes a stream over item 0. gzip_source and
// cancel are set before the first read, because decoding starts there and not in make. The stream
// keeps the cancel pointer, so the flag must outlive it. Failures are noted with EXPECT because
// ASSERT cannot be used in a function that returns a value.
Opened OpenDecoded(const std::string& path, const char* handler, Producer producer,
                   const std::atomic<uint8_t>* cancel = nullptr) {
  Opened o;
  int err = 0;
  o.file = Ref<InFileStream>(InFileStream::open({path}, err));
  EXPECT_TRUE(o.file) << err;
  o.arc = testsz::OpenHandler(handler, o.file.get());
  EXPECT_TRUE(o.arc);
  o.stream = Ref<DecodedStream>(DecodedStream::make(o.arc.get(), 0));
  if (producer == Producer::Inflater) o.stream->gzip_source = o.file;
  o.stream->cancel = cancel;
  return o;
}

// Reads from the current position, not from the start, until a successful read returns no bytes,
// which is how the stream reports the end.
std::string ReadAll(DecodedStream* s) {
  std::string out;
  std::string buf(1 << 16, '\0');
  for (;;) {
    uint32_t got = 0;
    EXPECT_EQ(s->Read(buf.data(), static_cast<uint32_t>(buf.size()), &got), S_OK);
    if (got == 0) break;
    out.append(buf.data(), got);
  }
  return out;
}

using testsz::ReadAt;

// n bytes from `at`, over as many reads as it takes (fewer at the end).
std::string ReadSpan(DecodedStream* s, uint64_t at, uint64_t n) {
  EXPECT_EQ(s->Seek(static_cast<int64_t>(at), 0, nullptr), S_OK);
  std::string out;
  std::string buf(1 << 16, '\0');
  while (out.size() < n) {
    uint32_t got = 0;
    // The last request is trimmed, so the result is never longer than n and can be compared with
    // an exact slice of the data.
    const auto want = static_cast<uint32_t>(std::min<uint64_t>(buf.size(), n - out.size()));
    EXPECT_EQ(s->Read(buf.data(), want, &got), S_OK);
    if (got == 0) break;
    out.append(buf.data(), got);
  }
  return out;
}

using testsz::SpoolSeams;

// This process's descriptors (as /proc/self/fd paths) of files in dir, named or not.
std::vector<fs::path> DescriptorsIn(const fs::path& dir) {
  // Works for files without a name too: Linux still gives such a descriptor a link target inside
  // dir, marked as deleted. The returned /proc paths reach the open file itself, so a test can
  // stat or truncate it.
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(e.path(), ec).string();
    // The added slash keeps out a descriptor of dir itself and of siblings whose names merely
    // start the same.
    if (!ec && target.rfind(dir.string() + "/", 0) == 0) found.push_back(e.path());
  }
  return found;
}

// The names in dir, sorted.
std::vector<fs::path> Entries(const fs::path& dir) {
  std::vector<fs::path> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  // Directory order is unspecified; without sorting, two listings of the same names could compare
  // unequal.
  std::sort(names.begin(), names.end());
  return names;
}

// Each TEST_P here runs once per producer. The library must load even for the inflater, since
// OpenDecoded opens the archive through a library handler in both cases.
class Gzip : public ::testing::TestWithParam<Producer> {
 protected:
  void SetUp() override { ASSERT_TRUE(lib().loaded) << lib().error; }
  // gzip replaces the raw file with name.gz, so only the compressed one is left in dir. -n leaves
  // the name and time out of the header, and -f overwrites an earlier result.
  std::string Gz(const std::string& name, const std::string& data) {
    std::string raw = (dir / name).string();
    testsupport::WriteText(raw, data);
    auto r = testsupport::Run("gzip -n -f " + testsupport::Quote(raw));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return raw + ".gz";
  }
  std::string Bytes(const std::string& path) {
    auto b = testsupport::ReadBytes(path);
    return std::string(b.begin(), b.end());
  }
  TempDir dir;
};

// Gzip members may simply follow one another, and the stream must give their data as one run. Each
// case changes the bytes of a two-member file and checks both the data and the result: 0 for good,
// 3 for a CRC mismatch, 5 for a cut file, 6 for trailing bytes as the library reports them.
TEST_P(Gzip, MemberWalk) {
  std::string a = Bytes(Gz("a", "first member|"));
  std::string b = Bytes(Gz("b", "second member"));
  std::string both = a + b;
  // A member ends in an 8-byte trailer, so losing 10 bytes also takes the last 2 bytes of the
  // second member's compressed data.
  std::string cut = both.substr(0, both.size() - 10);
  std::string badCrc = both;
  // The trailer is the CRC followed by the length, so the eighth byte from the end is the first
  // CRC byte. The data itself still decodes in full.
  badCrc[badCrc.size() - 8] ^= 0x55;
  struct Case {
    const char* name;
    std::string file;
    int result;         // our inflater
    int libraryResult;  // the library's gzip handler calls trailing bytes data after the end
    std::string data;
  };
  // The trailing bytes begin with 1F, the first byte of a gzip header, but no 8B follows, so they
  // must not be taken for another member. Their length of 9 is given because the literal holds a
  // NUL.
  const Case cases[] = {
      {"two members", both, 0, 0, "first member|second member"},
      {"not a third member", both + std::string("\x1F\x00garbage", 9), 0, 6,
       "first member|second member"},
      {"one byte after", both + "\x1F", 0, 6, "first member|second member"},
      {"cut inside a member", cut, 5, 5, ""},
      {"flipped CRC", badCrc, 3, 3, "first member|second member"},
  };
  for (const Case& c : cases) {
    std::string path = (dir / "t.gz").string();
    testsupport::WriteText(path, c.file);
    Opened o = OpenDecoded(path, "gzip", GetParam());
    ASSERT_TRUE(o.stream) << c.name;
    std::string got = ReadAll(o.stream.get());
    // How much data comes out before a cut is noticed is left open; only the result and the
    // matching total are checked.
    if (c.result != 5) {
      EXPECT_EQ(got, c.data) << c.name;
    }
    // Damage also ends the data, unlike a cancel: the stream counts as ended, and result tells
    // why.
    EXPECT_TRUE(o.stream->ended) << c.name;
    EXPECT_EQ(o.stream->result, GetParam() == Producer::Inflater ? c.result : c.libraryResult)
        << c.name;
    EXPECT_EQ(o.stream->total, got.size()) << c.name;
    o.stream->stop();
  }
}

TEST_P(Gzip, EmptyItemEndsAtOnce) {
  Opened o = OpenDecoded(Gz("empty", ""), "gzip", GetParam());
  char b;
  // Starts at a nonzero value so that the check below proves Read itself wrote the 0.
  uint32_t got = 7;
  EXPECT_EQ(o.stream->Read(&b, 1, &got), S_OK);
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(o.stream->ended);
  EXPECT_EQ(o.stream->total, 0u);
  EXPECT_EQ(o.stream->result, 0);
}

// Going back inside the first 1 MiB is served from the head; past it, from the spool, or
// without one by decoding again from the start.
TEST_P(Gzip, GoingBackwards) {
  // 3 MiB leaves 2 MiB beyond the head, enough to read at 2 MiB and then step back to 1.5 MiB,
  // which the head does not hold.
  const std::string data = testsz::Pattern(3 << 20);
  const std::string gz = Gz("big", data);
  struct Case {
    const char* name;
    uint64_t cap;
    uint32_t passesBack;  // after the read behind the decoded position
  };
  // After the first read the decoded position is 2 MiB + 100. Offset 10 is in the head for both
  // cases; 1.5 MiB is in the spool for the first, but costs the second a new pass from the start,
  // hence 1 and 2.
  const Case cases[] = {{"spooled", spool_cap.load(), 1}, {"no spool", 0, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpoolSeams cap(c.cap);
    Opened o = OpenDecoded(gz, "gzip", GetParam());
    DecodedStream* s = o.stream.get();
    uint64_t end = 0;
    EXPECT_EQ(s->Seek(0, 2, &end), S_OK);
    EXPECT_EQ(end, DecodedStream::kUnknownEnd) << "the end is not known yet";
    EXPECT_EQ(s->passes, 0u) << "seeking never decodes";

    EXPECT_EQ(ReadAt(s, 2 << 20, 100), data.substr(2 << 20, 100));
    EXPECT_EQ(s->passes, 1u);
    EXPECT_EQ(s->head.size(), DecodedStream::kHeadLimit);
    // spool_end is an offset in the decoded data, not the size of the spool file: the first 1 MiB
    // is in the head and is not written to the file.
    EXPECT_EQ(s->spool_end(), c.cap ? (2u << 20) + 100 : 0u);
    EXPECT_EQ(ReadAt(s, 10, 100), data.substr(10, 100));
    EXPECT_EQ(s->passes, 1u) << "served from the head";
    EXPECT_EQ(ReadAt(s, 1536 * 1024, 100), data.substr(1536 * 1024, 100));
    EXPECT_EQ(s->passes, c.passesBack) << "behind the decoded position";
    EXPECT_EQ(s->tail,
              data.substr(2 << 20, 100) + data.substr(10, 100) + data.substr(1536 * 1024, 100))
        << "the last bytes returned, wherever they came from";

    // Decodes the rest without handing it to a reader. Only now is the size known, so seeking from
    // the end gives a real position; no further pass is needed, as the current one just runs on.
    EXPECT_EQ(s->drain(), S_OK);
    EXPECT_TRUE(s->ended);
    EXPECT_EQ(s->Seek(0, 2, &end), S_OK);
    EXPECT_EQ(end, data.size());
    EXPECT_EQ(ReadAt(s, data.size() + 5, 10), "") << "beyond the known end";
    EXPECT_EQ(s->passes, c.passesBack);
    EXPECT_EQ(s->spool_end(), c.cap ? data.size() : 0u);
    s->stop();
    EXPECT_EQ(ReadAll(s), "") << "at the end";
    EXPECT_EQ(ReadSpan(s, 0, data.size()), data);
    // With a spool, the head and the spool together hold all the data. Without one, everything
    // past the head needs another pass, so the count goes from 2 to 3.
    EXPECT_EQ(s->passes, c.passesBack + (c.cap ? 0 : 1)) << "read again after the stop";
  }
}

// The spool cannot be made, outgrows its bound, or fails to write: the stream decodes again
// as it does without one, and the bytes stay right. Without unnamed files the named one is
// taken, and no name is left in $TMPDIR whatever happens to the spool.
TEST_P(Gzip, SpoolFallbacks) {
  // The data past the head comes to 2 MiB, so the 1 MiB bound is passed and the write fault at
  // 700000 is met during the first full read.
  const std::string data = testsz::Pattern(3 << 20);
  const std::string gz = Gz("big", data);
  TempDir tmp;
  const std::string aFile = (tmp / "plain").string();
  testsupport::WriteText(aFile, "x");
  struct Case {
    const char* name;
    std::optional<std::string> tmpdir;
    uint64_t cap;
    uint64_t faultAt;
    bool spooled;
  };
  // The largest offset is never reached, so it means that no write fails.
  const uint64_t off = ~uint64_t(0);
  const uint64_t cap = spool_cap.load();
  const Case cases[] = {
      {"spooled", tmp.path().string(), cap, off, true},
      {"TMPDIR missing", (tmp / "missing").string(), cap, off, false},
      {"TMPDIR a file", aFile, cap, off, false},
      {"bound passed", tmp.path().string(), 1 << 20, off, false},
      {"write error", tmp.path().string(), cap, 700000, false},
  };
  const std::vector<fs::path> before = Entries(tmp.path());
  for (bool named : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (named ? ", named file" : ""));
      testsupport::ScopedEnv env("TMPDIR", c.tmpdir);
      SpoolSeams seams(c.cap, c.faultAt, named);
      Opened o = OpenDecoded(gz, "gzip", GetParam());
      DecodedStream* s = o.stream.get();
      EXPECT_EQ(ReadAll(s), data);
      // With the fault lifted, a later pass could write again. That spool_end still stays 0 shows
      // that the drop is remembered and the failure is not just repeated.
      spool_write_fault_at = off;
      EXPECT_EQ(s->spool_end(), c.spooled ? data.size() : 0u);
      EXPECT_EQ(Entries(tmp.path()), before) << "nothing named in $TMPDIR";
      EXPECT_EQ(ReadAt(s, 1536 * 1024, 100), data.substr(1536 * 1024, 100));
      EXPECT_EQ(ReadSpan(s, 0, data.size()), data);
      // Without a spool the three passes are the full read, the step back to 1.5 MiB, and the span
      // from 0, which leaves the head at 1 MiB while the decoder is already past 1.5 MiB.
      EXPECT_EQ(s->passes, c.spooled ? 1u : 3u);
      EXPECT_EQ(s->spool_end(), c.spooled ? data.size() : 0u) << "a dropped spool is not made again";
      EXPECT_TRUE(s->ended);
      EXPECT_EQ(s->result, 0);
      EXPECT_EQ(DescriptorsIn(tmp.path()).size(), c.spooled ? 1u : 0u) << "a dropped spool is closed";
      // Assigning an empty Opened drops the last references held here, which must close the
      // spool's descriptor.
      o = Opened();
      EXPECT_TRUE(DescriptorsIn(tmp.path()).empty());
      EXPECT_EQ(Entries(tmp.path()), before);
    }
}

// The spool is a file of the owner alone in $TMPDIR with no name (unnamed, or the named
// fallback unlinked at once), and goes with the stream.
TEST_P(Gzip, SpoolIsPrivateAndGoesWithTheStream) {
  const std::string data = testsz::Pattern(2 << 20);
  const std::string gz = Gz("big", data);
  TempDir tmp;
  testsupport::ScopedEnv env("TMPDIR", tmp.path().string());
  // Finds the spool through this process's descriptors, since listing $TMPDIR cannot show a file
  // with no name. stat follows the /proc link to the open file.
  auto spools = [&] {
    std::vector<struct stat> found;
    for (const fs::path& fd : DescriptorsIn(tmp.path())) {
      struct stat st;
      if (::stat(fd.c_str(), &st) == 0) found.push_back(st);
    }
    return found;
  };
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named file" : "unnamed file");
    SpoolSeams seams(spool_cap.load(), ~uint64_t(0), named);
    {
      Opened o = OpenDecoded(gz, "gzip", GetParam());
      EXPECT_EQ(ReadAll(o.stream.get()), data);
      o.stream->stop();
      const auto found = spools();
      ASSERT_EQ(found.size(), 1u);
      // The mask drops the file type and keeps the permission and special bits, so a stray setuid
      // or sticky bit would fail the check as well.
      EXPECT_EQ(found[0].st_mode & 07777, 0600u);
      EXPECT_EQ(found[0].st_nlink, 0u) << "no name anyone could open";
      // For 2 MiB of data the file holds 1 MiB; the rest is only in the head.
      EXPECT_EQ(static_cast<uint64_t>(found[0].st_size), data.size() - DecodedStream::kHeadLimit);
      EXPECT_TRUE(fs::is_empty(tmp.path()));
      EXPECT_EQ(ReadSpan(o.stream.get(), 0, data.size()), data);
      EXPECT_EQ(o.stream->passes, 1u) << "read back from the spool";
    }
    EXPECT_TRUE(spools().empty());
    EXPECT_TRUE(fs::is_empty(tmp.path()));
  }
}

// No memory for the file's name: no spool, and no file left behind, never an exception
// into the library reading the stream.
TEST(Spool, MadeWithoutMemoryIsNoSpool) {
  TempDir tmp;
  // Long enough that a string holding the path must allocate, which gives RefuseNew something to
  // refuse.
  const std::string deep = (tmp / "a-folder-name-past-the-short-string-size").string();
  fs::create_directory(deep);
  testsupport::ScopedEnv env("TMPDIR", deep);
  for (bool named : {false, true})
    for (int refused = 1; refused <= 3; ++refused) {
      SCOPED_TRACE(std::to_string(refused) + (named ? " refused, named file" : " refused"));
      SpoolSeams seams(spool_cap.load(), ~uint64_t(0), named);
      // Refusal is switched on only around make, and off again before gtest or the checks need
      // memory.
      testsupport::RefuseNew(refused);
      std::unique_ptr<tq::sz::Spool> spool = tq::sz::Spool::make();
      testsupport::RefuseNew(0);
      // A higher count may go past the allocations make needs, so getting a spool is fine too, but
      // then it must work.
      if (spool) EXPECT_TRUE(spool->append(reinterpret_cast<const uint8_t*>("abc"), 3));
      EXPECT_TRUE(fs::is_empty(deep));
    }
}

// A spool that can no longer be read back (here cut behind the stream's back) is dropped:
// the bytes come from decoding again, never from what is left of the file.
TEST_P(Gzip, SpoolReadErrorDecodesAgain) {
  const std::string data = testsz::Pattern(3 << 20);
  const std::string gz = Gz("big", data);
  TempDir tmp;
  testsupport::ScopedEnv env("TMPDIR", tmp.path().string());
  Opened o = OpenDecoded(gz, "gzip", GetParam());
  DecodedStream* s = o.stream.get();
  EXPECT_EQ(ReadAll(s), data);
  ASSERT_EQ(s->spool_end(), data.size());
  const std::vector<fs::path> fds = DescriptorsIn(tmp.path());
  ASSERT_EQ(fds.size(), 1u);
  // Offset 1.5 MiB of the data lies 512 KiB into the file, as the head's 1 MiB is not in it.
  // Cutting the file to 1000 bytes therefore puts the next read beyond its end.
  ASSERT_EQ(::truncate(fds[0].c_str(), 1000), 0);
  EXPECT_EQ(ReadAt(s, 1536 * 1024, 100), data.substr(1536 * 1024, 100));
  EXPECT_EQ(s->passes, 2u);
  EXPECT_EQ(s->spool_end(), 0u) << "dropped";
  EXPECT_EQ(ReadSpan(s, 0, data.size()), data);
  EXPECT_TRUE(DescriptorsIn(tmp.path()).empty());
}

// A pass cancelled part way keeps what it spooled; reading past that decodes again from the
// start and the spool goes on growing from its end.
TEST_P(Gzip, CancelDuringTheFirstPass) {
  const std::string data = testsz::Pattern(4 << 20);
  const std::string gz = Gz("big", data);
  std::atomic<uint8_t> cancel{0};
  Opened o = OpenDecoded(gz, "gzip", GetParam(), &cancel);
  DecodedStream* s = o.stream.get();
  // Stops at 2.5 of 4 MiB, so that the pass is still unfinished when the cancel comes.
  EXPECT_EQ(ReadSpan(s, 0, 5 << 19), data.substr(0, 5 << 19));
  cancel = 1;
  char b;
  uint32_t got = 0;
  EXPECT_EQ(s->Read(&b, 1, &got), E_ABORT);
  EXPECT_EQ(s->drain(), E_ABORT);
  // The cancelled pass is stopped before the flag is cleared; after that the same stream can be
  // read again.
  s->stop();
  cancel = 0;
  EXPECT_FALSE(s->ended);
  // Exactly what the reader took, 2.5 MiB, however far the producer had decoded ahead.
  EXPECT_EQ(s->spool_end(), 5u << 19);
  EXPECT_EQ(ReadAt(s, 2 << 20, 100), data.substr(2 << 20, 100));
  EXPECT_EQ(s->passes, 1u) << "served from the spool";
  EXPECT_EQ(ReadSpan(s, 0, data.size()), data);
  // The first 2.5 MiB could come from the head and spool, but the rest was never read, so a second
  // pass has to start at 0 and decode up to there.
  EXPECT_EQ(s->passes, 2u);
  EXPECT_EQ(s->spool_end(), data.size());
  EXPECT_EQ(ReadAt(s, 3 << 20, 100), data.substr(3 << 20, 100));
  EXPECT_EQ(s->passes, 2u);
}

// One byte is read to start the producer, then nothing, so the pipe fills. The producer must stop
// at the limit and still notice a cancel while it waits. The 64 MiB of data has to exceed the
// pipe's limit, or the producer would finish by itself.
TEST_P(Gzip, NobodyReadingStopsTheProducerAndCancelEndsIt) {
  std::string path = (dir / "zeros.gz").string();
  auto r = testsupport::Run("head -c 64M /dev/zero | gzip -1 -n > " + testsupport::Quote(path));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  std::atomic<uint8_t> cancel{0};
  Opened o = OpenDecoded(path, "gzip", GetParam(), &cancel);
  char b;
  uint32_t got = 0;
  ASSERT_EQ(o.stream->Read(&b, 1, &got), S_OK);
  // Held separately so that the test can look at the pipe's state from outside the stream.
  auto pipe = o.stream->pipe;
  ASSERT_TRUE(pipe);
  auto buffered = [&] {
    // The producer thread changes the count, so it is read under the pipe's lock.
    std::lock_guard<std::mutex> g(pipe->lock);
    return pipe->buffered;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits until the pipe is within 1 MiB of its limit, for at most 20 seconds; the pause after it
  // lets a write in progress settle before the level is measured.
  while (buffered() < DecodedStream::kPipeLimit - (1 << 20) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  uint64_t held = buffered();
  EXPECT_LE(held, DecodedStream::kPipeLimit);
  EXPECT_GE(held, DecodedStream::kPipeLimit - (1 << 20));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(buffered(), held) << "the producer waits";

  auto start = std::chrono::steady_clock::now();
  // Only the flag is set and nobody signals the pipe, so the waiting producer has to look at the
  // flag by itself.
  cancel = 1;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(pipe->lock);
      if (pipe->done) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The 5 seconds above only keep a stuck producer from hanging the test; this is the actual
  // demand on how fast a cancel takes effect.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  EXPECT_EQ(pipe->hr, E_ABORT);
  EXPECT_EQ(o.stream->Read(&b, 1, &got), E_ABORT);
  o.stream->stop();
  EXPECT_FALSE(o.stream->ended) << "a cancelled pass does not end the data";
}

// The generator puts the producer's name at the end of each test's name, where gtest would
// otherwise put a bare index.
INSTANTIATE_TEST_SUITE_P(Producers, Gzip, ::testing::Values(Producer::Library, Producer::Inflater),
                         [](const ::testing::TestParamInfo<Producer>& i) {
                           return i.param == Producer::Library ? "Library" : "Inflater";
                         });

// Runs with the library alone, because the inflater reads only gzip. -k keeps the raw file beside
// x.xz.
TEST(DecodedXz, ThroughTheLibrarysExtract) {
  ASSERT_TRUE(lib().loaded);
  TempDir dir;
  const std::string data = testsz::Pattern(300000);
  testsupport::WriteText(dir / "x", data);
  auto r = testsupport::Run("xz -k -z " + testsupport::Quote((dir / "x").string()));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  Opened o = OpenDecoded((dir / "x.xz").string(), "xz", Producer::Library);
  EXPECT_EQ(ReadAll(o.stream.get()), data);
  EXPECT_EQ(o.stream->result, 0);
  EXPECT_EQ(o.stream->total, data.size());
}

// A cancelled operation fails its next write even while the pipe has room.
TEST(PipeWrite, CancelIsTestedBeforeRoom) {
  // The pipe is used without a stream or a second thread, so its fields can be set directly and
  // without the lock.
  auto pipe = std::make_shared<DecodedStream::Pipe>();
  std::atomic<uint8_t> cancel{0};
  pipe->cancel = &cancel;
  Ref<PipeOut> out(new PipeOut(pipe));
  uint32_t n = 0;
  EXPECT_EQ(out->Write("abc", 3, &n), S_OK);
  EXPECT_EQ(n, 3u);
  cancel = 1;
  EXPECT_EQ(out->Write("def", 3, &n), E_ABORT);
  // A refused write must also reset the count, which still held 3 from the write before; the
  // buffered bytes stay as they were.
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(pipe->buffered, 3u);
  cancel = 0;
  // With cancel cleared again, this shows that stop alone is enough to refuse a write.
  pipe->stop = true;
  EXPECT_EQ(out->Write("def", 3, &n), E_ABORT);
}

TEST(LooksLikeTar, ChecksumCases) {
  // 'f' plus the field counted as eight spaces: 102 + 256 = 358 = octal 546.
  auto block = [](const std::string& field, int extra = 0) {
    std::string b(512, '\0');
    b[0] = 'f';
    b[1] = static_cast<char>(extra);
    // The checksum field sits at offset 148 and is 8 bytes wide. Exactly 8 bytes are copied, so
    // each field passed in must have at least that many; those with NULs are built with an
    // explicit length.
    std::memcpy(&b[148], field.data(), 8);
    return b;
  };
  std::string ustar(512, '\0');
  // The magic at offset 257 decides alone: this block has a zero first byte and no checksum, yet
  // counts as tar.
  std::memcpy(&ustar[257], "ustar", 5);
  struct Case {
    const char* name;
    std::string bytes;
    bool tar;
  };
  const Case cases[] = {
      {"511 bytes", std::string(511, 'x'), false},
      {"ustar whatever the checksum", ustar, true},
      {"octal sum", block(std::string("  546 \0\0", 8)), true},
      {"leading zeros, NUL ends", block(std::string("000546\0 ", 8)), true},
      {"wrong sum", block(std::string("  547 \0\0", 8)), false},
      {"1234 against a sum of 358", block("  1234 Q"), false},
      {"eight spaces", block("        "), false},
      {"no digit, only NULs", block(std::string(8, '\0')), false},
      {"first byte zero", std::string(512, '\0'), false},
      {"not a digit", block("  54x6  "), false},
      // A byte above 127: the unsigned sum 358 + 224 = 01106, the signed one 358 - 32 = 0506.
      {"unsigned sum", block(std::string(" 1106 \0\0", 8), 0xE0), true},
      {"signed sum", block(std::string("  506 \0\0", 8), 0xE0), true},
      {"neither sum", block(std::string("  546 \0\0", 8), 0xE0), false},
  };
  for (const Case& c : cases) EXPECT_EQ(looks_like_tar(c.bytes), c.tar) << c.name;

  // Octal 1234 is 668 = 358 + 2 * 155, whatever follows the space that ends the digits.
  for (const char* after : {"  1234 Q", "  1234 \x01", "  1234  "}) {
    std::string b = block(after, 155);
    // 155 is above 127, so only the unsigned sum reaches 668; read as signed, each byte counts as
    // -101 and the sum is 358 - 202 = 156.
    b[2] = static_cast<char>(155);
    EXPECT_TRUE(looks_like_tar(b)) << after;
  }
}

}  // namespace
