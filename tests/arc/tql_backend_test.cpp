// The archiver-library backend: what it lists, the limits it checks before reading, its
// result tables and batches.
#include <gtest/gtest.h>

#include "arc/ArchiveBackend.h"
#include "tests/arc/arc_testutil.h"
#include "tests/support/ZipFixtures.h"
#include "tq/tq.h"

namespace {

using arctest::W;
using pellarc::ArcResult;
using pellarc::Archive;
using pellarc::Buffer;

// Ten records go in and four come out. A path is dropped for being a folder, for metadata or for a
// segment that is exactly "..", with either slash and also at the end of the path; "..." and
// "a..b" are ordinary names. What stays keeps its order, loses a leading "./" and gets
// backslashes.
TEST(Listing, SkipsFoldersMetadataAndDotDotSegments) {
  testsupport::TempDir d;
  arctest::PythonZip(d / "names.zip", {{"dir/", ""},
                                       {"__MACOSX/._a.txt", "meta"},
                                       {"../up.txt", "x"},
                                       {"a/../b.txt", "x"},
                                       {"a\\..\\c.txt", "x"},
                                       {"tail/..", "x"},
                                       {".../three.txt", "3"},
                                       {"a..b/c.txt", "4"},
                                       {"./one.txt", "5"},
                                       {"dir/last.txt", "6"}});
  Archive a;
  ASSERT_EQ(a.Open(W(d / "names.zip"), nullptr, nullptr, false), ArcResult::Ok);
  EXPECT_EQ(arctest::Names(a),
            (std::vector<std::wstring>{L"...\\three.txt", L"a..b\\c.txt", L"one.txt", L"dir\\last.txt"}));
  // The index is the library's item number, not the position.
  std::vector<uint32_t> indices;
  for (size_t i = 0; i < a.EntryCount(); ++i) indices.push_back(a.Entry(i).index);
  // Records 0 to 5 are dropped, so positions 0 to 3 stand for items 6 to 9; a caller that passed
  // the position to Extract would ask for another item.
  EXPECT_EQ(indices, (std::vector<uint32_t>{6, 7, 8, 9}));
  Buffer out;
  ASSERT_EQ(a.Extract(a.Entry(3).index, out, nullptr), ArcResult::Ok);
  EXPECT_EQ(arctest::Bytes(out), "6");
  EXPECT_EQ(a.Entry(3).modifiedTime % 10000000, 0u);
  EXPECT_GT(a.Entry(3).modifiedTime, 116444736000000000ULL);
  // An item that exists but is not listed gives Failed (6 - 6 = 0), while a number past the last
  // item gives Error.
  EXPECT_EQ(a.Extract(a.Entry(0).index - 6, out, nullptr), ArcResult::Failed) << "item 0 is the folder";
  EXPECT_EQ(a.Extract(100, out, nullptr), ArcResult::Error);
}

// An archive with nothing to list still opens with Ok and is not taken for a broken one; looking
// up its folder gives -1.
TEST(Listing, OnlyFoldersAndMetadataListNothing) {
  testsupport::TempDir d;
  arctest::PythonZip(d / "empty.zip", {{"dir/", ""}, {"__MACOSX/._a.txt", "meta"}, {"x/.DS_Store", "m"}});
  Archive a;
  ASSERT_EQ(a.Open(W(d / "empty.zip"), nullptr, nullptr, false), ArcResult::Ok);
  EXPECT_EQ(a.EntryCount(), 0u);
  EXPECT_EQ(a.FindEntry(L"dir"), -1);
}

// 1,024 packed bytes claiming 3,145,728: over the ratio a stored or deflated entry can have.
TEST(Limits, RatioIsCheckedBeforeReadingOnlyForBoundedMethods) {
  testsupport::TempDir d;
  tqtest::ZipRecord stored;
  stored.name = "big.bin";
  stored.method = 0;
  // 3,145,728 / 1,024 = 3,072 claimed bytes for each packed one, while stored data cannot grow at
  // all.
  stored.size = 3145728;
  stored.data.assign(1024, 0);
  testsupport::WriteBytes(d / "stored.zip", tqtest::OneEntryZip(stored));
  Archive a;
  ASSERT_EQ(a.Open(W(d / "stored.zip"), nullptr, nullptr, false), ArcResult::Ok);
  ASSERT_EQ(a.Entry(0).packedSize, 1024u);
  Buffer out;
  EXPECT_EQ(a.Extract(a.Entry(0).index, out, nullptr), ArcResult::Failed);
  int sinks = 0;
  const unsigned zero[] = {0};
  // The batch applies the same limit before its sink sees anything: the comma expression would
  // count a call and answer true, but the count stays 0.
  EXPECT_EQ(a.ExtractBatch(zero, [&](unsigned, Buffer&&) { return ++sinks, true; }, nullptr), ArcResult::Failed);
  EXPECT_EQ(sinks, 0);

  // LZMA packs zeros far tighter and is read.
  arctest::MustRunIn(d, "head -c 3145728 /dev/zero > zeros.bin && 7z a -bd -ms=off -m0=LZMA lzma.7z zeros.bin >/dev/null");
  ASSERT_EQ(a.Open(W(d / "lzma.7z"), nullptr, nullptr, false), ArcResult::Ok);
  // Confirms that the sample has a ratio above 2,000, so the success below shows that the method
  // decides and not the size alone.
  ASSERT_GT(a.Entry(0).size, a.Entry(0).packedSize * 2000);
  ASSERT_EQ(a.Extract(a.Entry(0).index, out, nullptr), ArcResult::Ok);
  EXPECT_EQ(out.size, 3145728u);
}

// Names are compared whole and with their case, so "Deflate64" and "deflate" do not count. What
// follows a colon is ignored, and in a chain split by a space or a comma one bounded method is
// enough, as in "LZMA:24 Deflate".
TEST(Limits, RatioBoundedMethods) {
  struct {
    const char* method;
    bool bounded;
  } cases[] = {{nullptr, false},        {"Store", true},         {"Copy", true},        {"Deflate", true},
               {"Deflate:Max", true},   {"LZMA:24 Deflate", true}, {"BCJ,Copy", true},  {"Deflate64", false},
               {"deflate", false},      {"LZMA2:24", false},     {"", false},           {"PPMd:o6 AES", false}};
  for (const auto& c : cases)
    EXPECT_EQ(pellarc::detail::RatioBounded(c.method), c.bounded) << (c.method ? c.method : "null");
}

TEST(Results, OpenAndExtractionTables) {
  struct {
    int32_t library;
    ArcResult open, openWithPassword, extract;
  } cases[] = {
      {TQ_OK, ArcResult::Failed, ArcResult::Failed, ArcResult::Ok},  // open maps 0 only without a handle
      {TQ_CANCELLED, ArcResult::Cancelled, ArcResult::Cancelled, ArcResult::Cancelled},
      {TQ_CANNOT_OPEN, ArcResult::Error, ArcResult::Error, ArcResult::Error},
      {TQ_NOT_ARCHIVE, ArcResult::NotArchive, ArcResult::NotArchive, ArcResult::NotArchive},
      {TQ_BAD_PASSWORD, ArcResult::NeedPassword, ArcResult::WrongPassword, ArcResult::NeedPassword},
      {TQ_FINISHED_WITH_ERRORS, ArcResult::Failed, ArcResult::Failed, ArcResult::Failed},
      {TQ_CANNOT_WRITE, ArcResult::Error, ArcResult::Error, ArcResult::Error},
      {TQ_UNSUPPORTED, ArcResult::NotArchive, ArcResult::NotArchive, ArcResult::NotAvailable},
      {TQ_NO_MEMORY, ArcResult::Error, ArcResult::Error, ArcResult::Error},
      {TQ_INVALID_ARGUMENT, ArcResult::Error, ArcResult::Error, ArcResult::Error},
      {TQ_INTERNAL_ERROR, ArcResult::Failed, ArcResult::Failed, ArcResult::Failed},
      {TQ_NO_SEVENZIP, ArcResult::Error, ArcResult::Error, ArcResult::Error},
      {TQ_CANNOT_READ, ArcResult::Error, ArcResult::Error, ArcResult::Error},
      {TQ_ARCHIVE_CHANGED, ArcResult::Error, ArcResult::Error, ArcResult::Error},
      {TQ_ZIP_PASSWORD_NOT_ASCII, ArcResult::Failed, ArcResult::Failed, ArcResult::Failed},
      {TQ_SHARED_DATA, ArcResult::Failed, ArcResult::Failed, ArcResult::Failed},
      {99, ArcResult::Failed, ArcResult::Failed, ArcResult::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    if (c.library != TQ_OK) {
      // The flag says whether a password was given; in this table it changes only TQ_BAD_PASSWORD,
      // from NeedPassword to WrongPassword.
      EXPECT_EQ(pellarc::detail::MapOpenResult(c.library, false), c.open);
      EXPECT_EQ(pellarc::detail::MapOpenResult(c.library, true), c.openWithPassword);
    }
    EXPECT_EQ(pellarc::detail::MapResult(c.library, false, true), c.extract);
  }
  // Both flags of MapResult, each turned from the value used in the table: with a password given a
  // refusal is WrongPassword, and with the last flag false TQ_UNSUPPORTED gives NotArchive instead
  // of NotAvailable.
  EXPECT_EQ(pellarc::detail::MapResult(TQ_BAD_PASSWORD, true, true), ArcResult::WrongPassword);
  EXPECT_EQ(pellarc::detail::MapResult(TQ_UNSUPPORTED, false, false), ArcResult::NotArchive);
}

// The ZIP encrypts only the data, so it opens with a wrong password or none and the refusal comes
// at extraction. The 7z was made with -mhe=on, which encrypts the header too, so its Open is
// already refused.
TEST(Results, PasswordRefusalByWhetherOneWasGiven) {
  testsupport::TempDir d;
  arctest::MustRunIn(d, "printf 'plain words' > a.txt && zip -q -P secret z.zip a.txt && "
                        "7z a -bd -psecret -mhe=on h.7z a.txt >/dev/null");
  pellarc::detail::TqlBackend b;
  Buffer out;
  ASSERT_EQ(b.Open(W(d / "z.zip"), nullptr, nullptr), ArcResult::Ok);
  EXPECT_EQ(b.Extract(b.Entry(0).index, out, nullptr), ArcResult::NeedPassword);
  ASSERT_EQ(b.Open(W(d / "z.zip"), L"wrong", nullptr), ArcResult::Ok);
  EXPECT_EQ(b.Extract(b.Entry(0).index, out, nullptr), ArcResult::WrongPassword);
  // The new password is used by the archive that is already open, without a second Open.
  b.SetPassword(L"secret");
  ASSERT_EQ(b.Extract(b.Entry(0).index, out, nullptr), ArcResult::Ok);
  EXPECT_EQ(arctest::Bytes(out), "plain words");
  EXPECT_EQ(b.Open(W(d / "h.7z"), nullptr, nullptr), ArcResult::NeedPassword);
  EXPECT_EQ(b.Open(W(d / "h.7z"), L"wrong", nullptr), ArcResult::WrongPassword);
  EXPECT_EQ(b.OpenMemory(reinterpret_cast<const uint8_t*>("x"), 0, nullptr, nullptr), ArcResult::NotArchive);
}

TEST(Batch, OneLibraryPassInIndexOrder) {
  testsupport::TempDir d;
  arctest::MustRunIn(d, "mkdir f && for i in 1 2 3 4 5; do printf \"page $i\" > f/$i.txt; done && "
                        "7z a -bd solid.7z f >/dev/null");
  Archive a;
  ASSERT_EQ(a.Open(W(d / "solid.7z"), nullptr, nullptr, false), ArcResult::Ok);
  EXPECT_TRUE(a.IsSolid());
  std::vector<unsigned> wanted;
  for (size_t i = 0; i < a.EntryCount(); ++i)
    if (a.Entry(i).name != L"f\\3.txt") wanted.push_back(a.Entry(i).index);
  // Asked for in falling order, so that a sink fed in the order of the request would fail the
  // comparison with sorted.
  std::reverse(wanted.begin(), wanted.end());
  std::vector<unsigned> seen;
  std::vector<std::string> texts;
  pellarc::ExtractStats stats;
  ASSERT_EQ(a.ExtractBatch(wanted,
                           [&](unsigned i, Buffer&& b) {
                             seen.push_back(i);
                             texts.push_back(arctest::Bytes(b));
                             return true;
                           },
                           &stats),
            ArcResult::Ok);
  std::vector<unsigned> sorted = wanted;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(seen, sorted);
  // Four texts of 6 bytes such as "page 1"; the entry left out is not counted.
  EXPECT_EQ(stats.extractedBytes, 24u);
  for (const auto& t : texts) EXPECT_EQ(t.substr(0, 5), "page ");

  int calls = 0;
  // The sink answers true once and false on its second call, which ends the pass with Cancelled
  // and without a third call.
  EXPECT_EQ(a.ExtractBatch(wanted, [&](unsigned, Buffer&&) { return ++calls < 2; }, nullptr), ArcResult::Cancelled);
  EXPECT_EQ(calls, 2);
  // Neither index is in the archive: the batch fails rather than succeed with nothing done.
  const unsigned outside[] = {1000, 2000};
  EXPECT_EQ(a.ExtractBatch(outside, [](unsigned, Buffer&&) { return true; }, nullptr), ArcResult::Failed);
}

}  // namespace
