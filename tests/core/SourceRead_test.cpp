/*
 * Checks how whole sources are read into memory, from plain files and from entries inside
 * archives. The plain-file tests run the same rules over two readers through ReadWith and use a
 * hook, called after each piece, to count pieces, shrink the file or make the request stale in
 * mid-read. The archive tests give the reader a pool and a ring, either as an explicit source or
 * as the process default, and tell which of them served a read from the ring's counters and the
 * log. The hook, size limit, default source and log session are process-wide, so each test or its
 * TearDown has to reset what it changed.
 */
#include "core/SourceRead.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <future>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "arc/ArchivePool.h"
#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/engine/ArchiveRing.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using pellcore::SourceBuffer;

// Two to the power of 31, the largest accepted size; the refusal test goes one byte above it.
constexpr uint64_t kTwoGiB = 2147483648ull;

// Goes through UTF-8 explicitly, so that names with Hangul or accents do not depend on the locale.
std::wstring W(const fs::path& p) { return pellcore::Utf8ToWide(p.string()); }

// A sparse file of the given size whose last byte is 0x5A.
void MakeSparse(const fs::path& p, uint64_t size) {
  // ftruncate sets the length without writing data, so files of gigabytes take next to no disk
  // space and their holes read as zeros. The size must be at least 1, because the marker is
  // written at size - 1.
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
  const char last = 0x5A;
  ASSERT_EQ(pwrite(fd, &last, 1, static_cast<off_t>(size - 1)), 1);
  close(fd);
}

// The fixed seed gives the same bytes on each run. Unlike the zeros of a sparse file, this content
// reveals pieces that were swapped or put at the wrong offset.
std::vector<uint8_t> RandomBytes(size_t n) {
  std::mt19937 rng(1234);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// A path is virtual as soon as it contains "::", but it parses only if both sides of the separator
// are non-empty.
struct PathCase {
  const wchar_t* path;
  bool isVirtual;
  bool parses;
  const wchar_t* archive;  // null = outputs untouched
  const wchar_t* entry;
};
void PrintTo(const PathCase& c, std::ostream* os) { *os << pellcore::WideToUtf8(c.path); }

class VirtualPaths : public ::testing::TestWithParam<PathCase> {};

// A failed parse can still write its outputs: "a.zip::" leaves archive "a.zip" and an empty entry.
// Only a path without the separator keeps the "<untouched>" markers.
TEST_P(VirtualPaths, SplitAtTheFirstSeparator) {
  const PathCase& c = GetParam();
  EXPECT_EQ(pellcore::IsVirtualPath(c.path), c.isVirtual);
  std::wstring archive = L"<untouched>", entry = L"<untouched>";
  EXPECT_EQ(pellcore::ParseVirtualPath(c.path, archive, entry), c.parses);
  EXPECT_EQ(archive, c.archive ? c.archive : L"<untouched>");
  EXPECT_EQ(entry, c.entry ? c.entry : L"<untouched>");
}

// In "a:::b" the first "::" starts at index 1, so the third colon belongs to the entry, ":b". A
// later "::" also stays in the entry. The colons in "C:\a:b.png" are single and separate nothing.
INSTANTIATE_TEST_SUITE_P(
    Paths, VirtualPaths,
    ::testing::Values(PathCase{L"x.zip::dir/a::b.png", true, true, L"x.zip", L"dir/a::b.png"},
                      PathCase{L"/p/사진.cbz::01.jpg", true, true, L"/p/사진.cbz", L"01.jpg"},
                      PathCase{L"a:::b", true, true, L"a", L":b"},
                      PathCase{L"a.zip::", true, false, L"a.zip", L""},
                      PathCase{L"::x.png", true, false, L"", L"x.png"},
                      PathCase{L"::", true, false, L"", L""},
                      PathCase{L"C:\\a:b.png", false, false, nullptr, nullptr},
                      PathCase{L"/plain/file.png", false, false, nullptr, nullptr},
                      PathCase{L"", false, false, nullptr, nullptr}));

// Both readers, so every plain-file rule is checked on each.
enum class Reader { File, Source };
void PrintTo(Reader r, std::ostream* os) { *os << (r == Reader::File ? "File" : "Source"); }

struct ReadResult {
  bool ok = false;
  std::vector<uint8_t> bytes;
  // Negative until a reader sets it, so a test can tell a measured 0 from a time that was never
  // reported.
  double ms = -1;
};

// Brings both readers to one result type, so the tests need not know which one they run. The
// Source branch passes index -1 and no archive source, and also checks on each call that a plain
// file reports no extraction time.
ReadResult ReadWith(Reader reader, const fs::path& p, const pellcore::CancelToken* token = nullptr) {
  ReadResult r;
  if (reader == Reader::File) {
    r.ok = pellcore::ReadFileToMemory(W(p), r.bytes, &r.ms, token);
  } else {
    SourceBuffer out;
    double extractMs = -1;
    r.ok = pellcore::ReadSourceToMemory(W(p), -1, out, &r.ms, &extractMs, token, nullptr);
    EXPECT_EQ(extractMs, 0.0);
    // Copied out because the buffer dies with this block. On failure there is nothing to copy, so
    // r.bytes stays empty for this reader whatever happened inside.
    if (r.ok) r.bytes.assign(out.data.get(), out.data.get() + out.size);
    else EXPECT_EQ(out.data, nullptr);  // untouched on failure
  }
  return r;
}

class PlainRead : public ::testing::TestWithParam<Reader> {
 protected:
  // The hook is process-wide and its context points to a local of the test that set it, so it must
  // be gone before another test reads.
  void TearDown() override { pellcore::SetReadPieceHookForTesting(nullptr, nullptr); }
  testsupport::TempDir tmp_;
};

TEST_P(PlainRead, WholeFileAcrossPieces) {
  // Larger than one piece of either reader, and not a multiple of it.
  auto bytes = RandomBytes(17 * 1048576 + 5);
  fs::path p = tmp_ / "사진 é.bin";
  testsupport::WriteBytes(p, bytes);
  // The File reader needs 18 pieces of up to 1 MiB, the last with 5 bytes. The Source reader needs
  // two, 16 MiB and then 1 MiB + 5.
  ReadResult r = ReadWith(GetParam(), p);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, bytes);
  EXPECT_GE(r.ms, 0.0);
}

// One byte is the smallest readable file. An empty file is treated like a missing one: as a
// failure, not as a success with no data.
TEST_P(PlainRead, OneByteIsAcceptedAndEmptyOrMissingRefused) {
  testsupport::WriteText(tmp_ / "one", "x");
  testsupport::WriteText(tmp_ / "empty", "");
  ReadResult one = ReadWith(GetParam(), tmp_ / "one");
  ASSERT_TRUE(one.ok);
  EXPECT_EQ(one.bytes, std::vector<uint8_t>{'x'});
  EXPECT_FALSE(ReadWith(GetParam(), tmp_ / "empty").ok);
  EXPECT_FALSE(ReadWith(GetParam(), tmp_ / "missing").ok);
}

TEST_P(PlainRead, OneByteOverTwoGiBIsRefusedBeforeReading) {
  MakeSparse(tmp_ / "big", kTwoGiB + 1);
  // Counts hook calls. Zero afterwards shows that the size was checked before the first piece, not
  // while reading.
  int pieces = 0;
  pellcore::SetReadPieceHookForTesting([](void* ctx, uint64_t) { ++*static_cast<int*>(ctx); },
                                      &pieces);
  ReadResult r = ReadWith(GetParam(), tmp_ / "big");
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.bytes.empty());  // nothing was allocated for it
  EXPECT_EQ(pieces, 0);
}

// A folder opens; a FIFO without a writer would block a plain open. Both are refused at
// once. The read runs on a thread so that a blocked open is released and reported rather
// than hanging the suite.
TEST_P(PlainRead, FifoAndFolderAreRefusedWithoutBlocking) {
  fs::path fifo = tmp_ / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(tmp_ / "folder");
  for (const fs::path& p : {fifo, tmp_ / "folder"}) {
    SCOPED_TRACE(p.string());
    Reader reader = GetParam();
    // launch::async forces a separate thread. The future's destructor waits for that thread, so
    // simply leaving the test with a blocked read would hang as well.
    auto result = std::async(std::launch::async, [&] { return ReadWith(reader, p).ok; });
    if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Opening the write end lets a reader that is stuck in open continue. O_NONBLOCK makes this
      // call fail at once instead of blocking if nobody has the pipe open for reading.
      int unblock = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      result.wait();
      if (unblock >= 0) close(unblock);
      FAIL() << "the read blocked";
    }
    EXPECT_FALSE(result.get());
  }
}

// The file shrinks between two pieces: the read stops at the early end and fails.
TEST_P(PlainRead, FileThatEndsEarlyFails) {
  // The file drops from 40 to 17 MiB after the first piece. That is beyond the first piece of both
  // readers (1 and 16 MiB), so each still gets some data before it meets the early end.
  fs::path p = tmp_ / "shrinks";
  testsupport::WriteBytes(p, RandomBytes(40 * 1048576));
  struct Ctx {
    fs::path path;
    int calls = 0;
  } ctx{p};
  pellcore::SetReadPieceHookForTesting(
      [](void* c, uint64_t) {
        auto* x = static_cast<Ctx*>(c);
        // Shrinks on the first call only; the hook is called again for later pieces.
        if (++x->calls == 1) fs::resize_file(x->path, 17 * 1048576);
      },
      &ctx);
  EXPECT_FALSE(ReadWith(GetParam(), p).ok);
}

INSTANTIATE_TEST_SUITE_P(Readers, PlainRead, ::testing::Values(Reader::File, Reader::Source),
                         [](const auto& info) {
                           return std::string(info.param == Reader::File ? "File" : "Source");
                         });

// The counters move after the first piece; the token is asked before each piece.
struct CancelCase {
  const char* name;
  bool moveGeneration;
  bool moveEpoch;
  bool withPin;
  // Has an effect only when withPin is set, since otherwise the token gets no pin at all.
  bool pinEngages;
  bool completes;
};
void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }


// State shared with the hook through its void* context. Both counters start at 1, the value the
// token records for the request, so moving one to 2 makes the request stale.
struct CancelTarget {
  std::atomic<uint64_t> epoch{1};
  std::atomic<uint64_t> generation{1};
  const CancelCase* c = nullptr;
  // The running total of bytes passed to the hook, one entry for each finished piece.
  std::vector<uint64_t> pieces;
};

class CancelledRead
    : public ::testing::TestWithParam<std::tuple<Reader, CancelCase>> {
 protected:
  void TearDown() override { pellcore::SetReadPieceHookForTesting(nullptr, nullptr); }
  testsupport::TempDir tmp_;
};

TEST_P(CancelledRead, StopsAfterTheCurrentPiece) {
  const auto& [reader, c] = GetParam();
  // 100 MiB is 100 pieces for the File reader and 7 for the Source reader (6.25 rounded up), so
  // both have pieces left to skip after the first.
  constexpr uint64_t kSize = 100ull << 20;
  MakeSparse(tmp_ / "hundred", kSize);
  CancelTarget target;
  target.c = &c;
  // Measured against minShowMs = 200: a time 1,000 seconds back is well past the span, while one
  // 1e9 ms ahead cannot become due during the test.
  std::atomic<double> lastShown{c.pinEngages ? pellcore::QpcNowMs() - 1e6 : pellcore::QpcNowMs() + 1e9};
  pellcore::PinState pin;
  pin.lastShownMs = &lastShown;
  pin.minShowMs = 200;
  pellcore::CancelToken token;
  // The token holds pointers to the live counters next to the values at request time. The
  // counters, the pin and lastShown are locals that must outlive the read.
  token.epochNow = &target.epoch;
  token.epochAtRequest = 1;
  token.generationNow = &target.generation;
  token.generationAtRequest = 1;
  token.pin = c.withPin ? &pin : nullptr;
  pellcore::SetReadPieceHookForTesting(
      [](void* ctx, uint64_t done) {
        auto* t = static_cast<CancelTarget*>(ctx);
        t->pieces.push_back(done);
        // Moves the counters once, after the first piece, so the check before the second piece is
        // the first one to see the change.
        if (t->pieces.size() == 1) {
          if (t->c->moveGeneration) t->generation.store(2);
          if (t->c->moveEpoch) t->epoch.store(2);
        }
      },
      &target);
  ReadResult r = ReadWith(reader, tmp_ / "hundred", &token);
  // Has to match the piece sizes of the two readers, 1 MiB and 16 MiB; the expected counts below
  // are derived from it.
  uint64_t piece = reader == Reader::File ? 1048576 : 16777216;
  EXPECT_EQ(r.ok, c.completes);
  if (c.completes) {
    EXPECT_EQ(target.pieces.size(), (kSize + piece - 1) / piece);
    EXPECT_EQ(r.bytes.size(), kSize);
    EXPECT_EQ(r.bytes.back(), 0x5A);
  } else {
    // Exactly one entry, equal to a full piece: the piece in progress was finished and no second
    // one was started.
    EXPECT_EQ(target.pieces, std::vector<uint64_t>{piece});
  }
}

// Two readers times six tokens make 12 tests. A moved generation stops the read even with a due
// pin. A moved epoch stops it too, unless a pin is present and due.
INSTANTIATE_TEST_SUITE_P(
    Tokens, CancelledRead,
    ::testing::Combine(
        ::testing::Values(Reader::File, Reader::Source),
        ::testing::Values(CancelCase{"generation", true, false, false, false, false},
                          CancelCase{"generationDespitePin", true, false, true, true, false},
                          CancelCase{"epochWithoutPin", false, true, false, false, false},
                          CancelCase{"epochPinNotDue", false, true, true, false, false},
                          CancelCase{"epochPinEngages", false, true, true, true, true},
                          CancelCase{"nothingMoves", false, false, false, false, true})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param) == Reader::File ? "File_" : "Source_") +
             std::get<1>(info.param).name;
    });

// The largest source is read whole and one byte more is refused; the edge is shown at a
// small limit, so no test allocates 2 GiB (the real limit's refusal side is above).
TEST(PlainReadLimit, TheLimitItselfIsAccepted) {
  testsupport::TempDir tmp;
  // 3 MiB, or 3145728 bytes: "edge" has exactly that size and must be read, "over" has 3145729 and
  // must not.
  constexpr int64_t kLimit = 3 << 20;
  pellcore::SetSourceSizeLimitForTesting(kLimit);
  MakeSparse(tmp / "edge", kLimit);
  MakeSparse(tmp / "over", kLimit + 1);
  SourceBuffer out, over;
  const bool ok = pellcore::ReadSourceToMemory(W(tmp / "edge"), -1, out);
  const bool overOk = pellcore::ReadSourceToMemory(W(tmp / "over"), -1, over);
  // Reset before the first ASSERT, which could leave the test early and keep the small limit in
  // place for later ones.
  pellcore::SetSourceSizeLimitForTesting(0);
  ASSERT_TRUE(ok);
  ASSERT_EQ(out.size, uint64_t(kLimit));
  EXPECT_EQ(out.data[0], 0);
  EXPECT_EQ(out.data[kLimit - 1], 0x5A);
  EXPECT_FALSE(overOk);
}

// Archive-entry paths, while the archive facade and the read-ahead ring are not there yet:
// the registry and its log lines are real, every pool answers that nothing is available.
class ArchiveEntryRead : public ::testing::Test {
 protected:
  void SetUp() override {
    pellcore::perf::ResetForTesting();  // each fixture starts its own session
    // The log's environment variables are set by members of this fixture, which are constructed
    // before SetUp, so the session starts with the temporary paths.
    pellcore::perf::StartSession(L"source-test", nullptr, true);
    ASSERT_TRUE(pellcore::perf::IsActive());
  }
  void TearDown() override {
    // The pools and rings are members and die after TearDown. Clearing the default first keeps it
    // from pointing at destroyed objects.
    pellcore::SetArchiveSource(nullptr, nullptr);
    pellcore::perf::Shutdown();
  }
  static std::vector<std::string> Recent() {
    std::vector<std::string> lines;
    pellcore::perf::SnapshotRecent(lines, 512);
    return lines;
  }
  // Counts lines rather than occurrences, and only among the up to 512 recent lines that Recent()
  // asks for.
  static size_t CountContaining(const std::string& text) {
    size_t n = 0;
    for (const auto& l : Recent())
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }

  testsupport::TempDir tmp_;
  testsupport::ScopedEnv home_{"HOME", tmp_.path().string()};
  testsupport::ScopedEnv state_{"XDG_STATE_HOME", (tmp_ / "state").string()};
  // Two pairs, so that tests can play two engines. The rings are declared after the pools and are
  // therefore destroyed first; RingRead starts ringA_ on poolA_, which must outlive it.
  pellarc::ArchivePool poolA_{4}, poolB_{4};
  pellcore::ArchiveRing ringA_, ringB_;
};

TEST_F(ArchiveEntryRead, MalformedOrSourcelessPathFailsAtOnce) {
  SourceBuffer out;
  double readMs = -1, extractMs = -1;
  testsupport::WriteText(tmp_ / "a.zip", "PK");
  // The first two paths lack an entry or an archive name. The third is well formed, but no source
  // has been set yet. The times start at -1, so the zeros show that they are set even on failure.
  for (const std::wstring& p : std::vector<std::wstring>{W(tmp_ / "a.zip") + L"::", L"::x.png",
                                                           W(tmp_ / "a.zip") + L"::x.png"}) {
    EXPECT_FALSE(pellcore::ReadSourceToMemory(p, 0, out, &readMs, &extractMs));
    EXPECT_EQ(out.data, nullptr);
    EXPECT_EQ(readMs, 0.0);
    EXPECT_EQ(extractMs, 0.0);
  }
  // Passed explicitly while a default with a pool and a ring is set; the read is still expected to
  // fail.
  pellcore::ArchiveSource none;  // a source without pool or ring reads nothing either
  pellcore::SetArchiveSource(&poolA_, &ringA_);
  EXPECT_FALSE(pellcore::ReadSourceToMemory(W(tmp_ / "a.zip") + L"::x.png", 0, out, nullptr,
                                            nullptr, nullptr, &none));
}

TEST_F(ArchiveEntryRead, AmbiguousDefaultLogsOnlySixteenLines) {
  pellcore::RegisterEngineArchiveSource({&poolA_, &ringA_});
  pellcore::RegisterEngineArchiveSource({&poolB_, &ringB_});
  SourceBuffer out;
  // One read more than the number of lines expected, so the 17th must fail like the others without
  // logging. With two engines registered, the index hint 3 is not used for the ring and the entry
  // is looked up by name.
  for (int i = 0; i < 17; ++i)
    EXPECT_FALSE(pellcore::ReadSourceToMemory(L"/a/book.cbz::p/01.png", 3, out));
  EXPECT_EQ(CountContaining("[extract] default-source read with engines=2 hint=3 - ring skipped, "
                            "pool by name: p/01.png"),
            16u);
  // Leaves the registry empty again. EngineRegistry expects its first registration to be logged
  // with engines=1.
  pellcore::UnregisterEngineArchiveSource({&poolB_, &ringB_});
  pellcore::UnregisterEngineArchiveSource({&poolA_, &ringA_});
}

// A zip of two small pages and the ring configured over it; entry 1 names a bad item when
// `breakSecond`, so its extraction fails.
class RingRead : public ArchiveEntryRead {
 protected:
  // Needs the zip command; -0 stores the texts uncompressed. The order of the names fixes the
  // ring's indexes: 0 is a.txt and 1 is b.txt, which the tests pass to Read.
  void Build(bool breakSecond) {
    auto r = testsupport::Run("cd " + testsupport::Quote(tmp_.path().string()) +
                              " && printf first > a.txt && printf second > b.txt && zip -q -0 r.zip a.txt b.txt");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    zip_ = W(tmp_ / "r.zip");
    pellarc::Archive a;
    ASSERT_EQ(a.Open(zip_, nullptr, nullptr, false), pellarc::ArcResult::Ok);
    std::vector<pellcore::ArchiveRing::EntryRef> refs;
    for (const wchar_t* name : {L"a.txt", L"b.txt"}) {
      int at = a.FindEntry(name);
      // FindEntry returns a position in the archive's list, while the ring is given the entry's
      // own `index` and size from there.
      ASSERT_GE(at, 0);
      refs.push_back({a.Entry(static_cast<size_t>(at)).index, a.Entry(static_cast<size_t>(at)).size});
    }
    // No such item exists in a zip of two entries, so the ring cannot extract it. The pool
    // searches by name and still finds b.txt.
    if (breakSecond) refs[1].index = 9999;
    ringA_.Start(&poolA_);
    ringA_.SetSuppressed(true);
    ringA_.Configure(zip_, refs, false);
  }
  // Passes its source explicitly, so the process default plays no part. The text is empty when the
  // read left no data, and the success flag is checked here against `expect`.
  std::string Read(const wchar_t* name, int index, bool expect, const pellcore::CancelToken* token = nullptr) {
    SourceBuffer out;
    const pellcore::ArchiveSource src{&poolA_, &ringA_};
    EXPECT_EQ(pellcore::ReadSourceToMemory(zip_ + L"::" + name, index, out, nullptr, nullptr, token, &src), expect);
    return out.data ? std::string(reinterpret_cast<const char*>(out.data.get()), out.size) : std::string();
  }
  std::wstring zip_;
};

// The first read of a.txt is a miss and the second a hit, both without a "pool-direct" line, so
// the ring served both. Index -1 gives the ring nothing to look up, and the read goes to the pool.
TEST_F(RingRead, ConfiguredRingServesTheRead) {
  Build(false);
  EXPECT_EQ(Read(L"a.txt", 0, true), "first");
  EXPECT_EQ(Read(L"a.txt", 0, true), "first");
  auto s = ringA_.GetStats();
  EXPECT_EQ(s.misses, 1u);
  EXPECT_EQ(s.hits, 1u);
  EXPECT_EQ(CountContaining("pool-direct"), 0u);
  EXPECT_EQ(Read(L"b.txt", -1, true), "second") << "no index hint: the pool by name";
  EXPECT_EQ(CountContaining("pool-direct"), 1u);
}

TEST_F(RingRead, FailedEntryFallsBackToThePoolUnlessStale) {
  Build(true);
  EXPECT_EQ(Read(L"b.txt", 1, true), "second");
  EXPECT_EQ(CountContaining("pool-direct"), 1u);
  // The epoch is 2 while the request was made at 1, and there is no pin, so the token is stale
  // from the start.
  std::atomic<uint64_t> epoch{2};
  pellcore::CancelToken stale;
  stale.epochNow = &epoch;
  stale.epochAtRequest = 1;
  // The returned text does not matter here. The pool-direct count stays at 1, so a stale request
  // gets no fallback, while the second miss shows that the ring was still asked.
  Read(L"b.txt", 1, false, &stale);
  EXPECT_EQ(CountContaining("pool-direct"), 1u);
  EXPECT_EQ(ringA_.GetStats().misses, 2u);
}

// `name` and `word` are separate because gtest allows only letters, digits and underscores in test
// names, while the logged words contain hyphens.
struct UnregisterCase {
  const char* name;
  const char* word;
  int enginesLeft;
};
void PrintTo(const UnregisterCase& c, std::ostream* os) { *os << c.name; }


class EngineRegistry : public ArchiveEntryRead,
                       public ::testing::WithParamInterface<UnregisterCase> {};

TEST_P(EngineRegistry, UnregisterTellsWhatHappenedToTheDefault) {
  const UnregisterCase& c = GetParam();
  const pellcore::ArchiveSource a{&poolA_, &ringA_}, b{&poolB_, &ringB_};
  pellcore::RegisterEngineArchiveSource(a);
  std::string word = c.word;
  // Prepares the default that the unregistering will find. Here it has the pool of `a` but the
  // ring of `b`, so it matches `a` only by half.
  if (word == "partial") pellcore::SetArchiveSource(&poolA_, &ringB_);
  // A second engine is registered and stays, so one is left after `a` goes and the default is
  // reported as kept.
  if (word == "kept-other") pellcore::RegisterEngineArchiveSource(b);
  if (word == "already-empty") pellcore::SetArchiveSource(nullptr, nullptr);
  pellcore::UnregisterEngineArchiveSource(a);
  // The count in the text matters: registering `b` as the second engine cannot match "engines=1".
  EXPECT_EQ(CountContaining("[nav] engine arc source registered as process default (engines=1)"), 1u);
  EXPECT_EQ(CountContaining("[nav] engine arc source unregistered (default " + word +
                            ", engines left=" + std::to_string(c.enginesLeft) + ")"),
            1u);
  // The registry outlives the test, so `b` must leave as well; otherwise the next case would not
  // start from engines=1.
  if (word == "kept-other") pellcore::UnregisterEngineArchiveSource(b);
}

INSTANTIATE_TEST_SUITE_P(Words, EngineRegistry,
                         ::testing::Values(UnregisterCase{"cleared", "cleared", 0},
                                           UnregisterCase{"partial", "partial", 0},
                                           UnregisterCase{"keptOther", "kept-other", 1},
                                           UnregisterCase{"alreadyEmpty", "already-empty", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
