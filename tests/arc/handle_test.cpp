// The handle's records and operations, the shared file opening, the pending-call tracker
// and the extension list.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "arc/ArchiveBackend.h"
#include "arc/ArchiveExtensions.h"
#include "tests/arc/arc_testutil.h"
#include "tests/tq/alzegg/alz_writer_testutil.h"

namespace {

using arctest::W;
using pellarc::ArcResult;
using pellarc::Archive;
using pellarc::Buffer;

// The blank record that Entry gives for an index it does not have: no name, zero sizes and not
// encrypted.
void ExpectEmpty(const pellarc::EntryInfo& e) {
  EXPECT_EQ(e.index, 0u);
  EXPECT_TRUE(e.name.empty());
  EXPECT_EQ(e.size, 0u);
  EXPECT_FALSE(e.encrypted);
}

TEST(Handle, EmptyHandleAnswersWithoutABackend) {
  Archive a;
  Buffer out;
  EXPECT_FALSE(a.IsOpen());
  EXPECT_FALSE(a.IsSolid());
  EXPECT_FALSE(a.IsEncrypted());
  EXPECT_EQ(a.EntryCount(), 0u);
  ExpectEmpty(a.Entry(0));
  EXPECT_EQ(a.FindEntry(L"x"), -1);
  EXPECT_EQ(a.Extract(0, out, nullptr), ArcResult::Error);
  // ExtractHead answers NotAvailable here, where the full extractions answer Error.
  EXPECT_EQ(a.ExtractHead(0, 16, out), ArcResult::NotAvailable);
  const unsigned one[] = {0};
  EXPECT_EQ(a.ExtractBatch(one, [](unsigned, Buffer&&) { return true; }, nullptr), ArcResult::Error);
  EXPECT_TRUE(a.EffectivePassword().empty());
}

TEST(Handle, FindEntryIsExactWithBackslashesAndCloseForgetsEverything) {
  testsupport::TempDir d;
  // zip -r also stores records for the two directories, yet the listing expected below holds just
  // the two files.
  arctest::MustRunIn(d, "mkdir -p Pics/sub && echo one > Pics/a.txt && echo two > Pics/sub/b.txt && "
                        "zip -qr book.zip Pics");
  Archive a;
  pellarc::ExtractStats stats;
  ASSERT_EQ(a.Open(W(d / "book.zip"), nullptr, &stats, false), ArcResult::Ok);
  // Only the sum is tested, so either phase alone may measure as zero.
  EXPECT_GT(stats.openMs + stats.listingMs, 0.0);
  auto names = arctest::Names(a);
  // The order in the archive follows the directory walk of zip, so the names are sorted before
  // they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"Pics\\a.txt", L"Pics\\sub\\b.txt"}));
  const int at = a.FindEntry(L"Pics\\sub\\b.txt");
  // Must stop the test on -1, which would turn into a huge position in the next call.
  ASSERT_GE(at, 0);
  EXPECT_EQ(a.Entry(at).name, L"Pics\\sub\\b.txt");
  // Neither the other slash nor another letter case matches, although the archive was made with
  // forward slashes.
  EXPECT_EQ(a.FindEntry(L"Pics/sub/b.txt"), -1);
  EXPECT_EQ(a.FindEntry(L"pics\\sub\\b.txt"), -1);
  // The position just past the last entry is answered with a blank record, not a failure.
  ExpectEmpty(a.Entry(a.EntryCount()));
  Buffer out;
  // Extraction takes the entry's own index field, not its position in the list, so the position
  // found above is translated first.
  ASSERT_EQ(a.Extract(a.Entry(at).index, out, &stats), ArcResult::Ok);
  EXPECT_EQ(arctest::Bytes(out), "two\n");
  // The four bytes are "two" and its newline.
  EXPECT_EQ(stats.extractedBytes, 4u);
  EXPECT_NE(a.Entry(0).modifiedTime, 0u);

  a.Close();
  EXPECT_FALSE(a.IsOpen());
  EXPECT_TRUE(a.EffectivePassword().empty());
  EXPECT_EQ(a.FindEntry(L"Pics\\sub\\b.txt"), -1);
  // The bytes outlive the handle.
  EXPECT_EQ(arctest::Bytes(out), "two\n");
}

TEST(Handle, DuplicateNamesFindTheFirst) {
  testsupport::TempDir d;
  // tar rf appends a second record of the same name instead of replacing the first, which is what
  // gives the archive two equal names.
  arctest::MustRunIn(d, "echo first > a.txt && tar cf two.tar a.txt && echo second > a.txt && tar rf two.tar a.txt");
  Archive a;
  ASSERT_EQ(a.Open(W(d / "two.tar"), nullptr, nullptr, false), ArcResult::Ok);
  ASSERT_EQ(a.EntryCount(), 2u);
  ASSERT_EQ(a.FindEntry(L"a.txt"), 0);
  Buffer out;
  // The content proves which of the two records was found, as the names alone cannot tell them
  // apart.
  ASSERT_EQ(a.Extract(a.Entry(0).index, out, nullptr), ArcResult::Ok);
  EXPECT_EQ(arctest::Bytes(out), "first\n");
}

// An ALZ file the safety walk keeps from the library: read by the own reader, whose batches
// go entry by entry.
class OwnReaderBatch : public ::testing::Test {
 protected:
  // Makes six one-byte entries, p0.txt holding "a" up to p5.txt holding "f", so a test can tell
  // from one letter which entry it was given.
  void SetUp() override {
    std::vector<alztest::Entry> entries;
    for (int i = 0; i < 6; ++i) entries.push_back({"p" + std::to_string(i) + ".txt", {uint8_t('a' + i)}});
    // After the end mark, a record whose data would end past 2^64.
    alztest::Bytes ending = alztest::Tail(false);
    alztest::Bytes hidden = {'B', 'L', 'Z', 0x01, 1, 0, 0x20, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 8; ++i) hidden.push_back(0xFF);
    for (int i = 0; i < 8; ++i) hidden.push_back(0);
    hidden.push_back('x');
    ending.insert(ending.end(), hidden.begin(), hidden.end());
    alztest::WriteFile((d_ / "book.alz").string(), alztest::Build(entries, ending));
    // Pins the precondition of these tests. If the walk accepted the file, the batches could take
    // another road and the tests would no longer cover the own reader.
    ASSERT_FALSE(pellarc::detail::AlzBackend::PreflightSafe(W(d_ / "book.alz")));
    ASSERT_EQ(a_.Open(W(d_ / "book.alz"), nullptr, nullptr, false), ArcResult::Ok);
    // The record added after the end mark must not be listed, so the count stays at six.
    ASSERT_EQ(a_.EntryCount(), 6u);
  }
  // Declared before the archive so that it is destroyed after it: the handle lets go of the file
  // before the directory is removed.
  testsupport::TempDir d_;
  Archive a_;
};

// The request 5, 2, 5 is delivered as 2, 5, 5: in ascending order, with an index asked for twice
// delivered twice.
TEST_F(OwnReaderBatch, SortedWithDuplicates) {
  std::vector<std::pair<unsigned, std::string>> seen;
  const unsigned indices[] = {5, 2, 5};
  EXPECT_EQ(a_.ExtractBatch(indices,
                            [&](unsigned i, Buffer&& b) {
                              seen.emplace_back(i, arctest::Bytes(b));
                              return true;
                            },
                            nullptr),
            ArcResult::Ok);
  EXPECT_EQ(seen, (std::vector<std::pair<unsigned, std::string>>{{2, "c"}, {5, "f"}, {5, "f"}}));
}

TEST_F(OwnReaderBatch, FailuresAndCancel) {
  int calls = 0;
  // Valid indices run from 0 to 5, so neither exists. The batch reports Failed and the sink is not
  // called at all.
  const unsigned missing[] = {9, 7};
  EXPECT_EQ(a_.ExtractBatch(missing, [&](unsigned, Buffer&&) { return ++calls, true; }, nullptr), ArcResult::Failed);
  EXPECT_EQ(calls, 0);
  // The sink refuses the first entry it gets. One call and one extracted byte show that the other
  // two entries were not read.
  const unsigned some[] = {3, 1, 4};
  pellarc::ExtractStats stats;
  EXPECT_EQ(a_.ExtractBatch(some, [&](unsigned, Buffer&&) { return ++calls, false; }, &stats), ArcResult::Cancelled);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(stats.extractedBytes, 1u) << "nothing extracted after the sink said stop";
  // An empty request is a success, not an error.
  EXPECT_EQ(a_.ExtractBatch({}, [&](unsigned, Buffer&&) { return ++calls, true; }, nullptr), ArcResult::Ok);
}

TEST(SharedFunctions, OpenRegularFileReadRefusesWhatIsNotAFile) {
  testsupport::TempDir d;
  testsupport::WriteText(d / "f", "12345");
  // A plain read-only open of a pipe without a writer would wait for ever, so a hang here means
  // the opening lost its guard.
  ASSERT_EQ(mkfifo((d / "pipe").c_str(), 0600), 0);
  uint64_t size = 0;
  const int fd = pellarc::detail::OpenRegularFileRead(W(d / "f"), &size);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(size, 5u);
  close(fd);
  // A directory can be opened for reading on POSIX systems, so the refusal has to come from a
  // check of the file type. The null size pointer shows that the size is optional.
  EXPECT_EQ(pellarc::detail::OpenRegularFileRead(W(d.path()), nullptr), -1);
  EXPECT_EQ(pellarc::detail::OpenRegularFileRead(W(d / "pipe"), nullptr), -1);  // does not block
  EXPECT_EQ(pellarc::detail::OpenRegularFileRead(W(d / "missing"), nullptr), -1);
}

TEST(SharedFunctions, TextConversions) {
  // The lone surrogate and the value above U+10FFFF each become U+FFFD, written as EF BF BD. The
  // values need a wchar_t of 32 bits.
  EXPECT_EQ(pellarc::detail::ArcWideToUtf8(std::wstring{L'a', wchar_t(0xE9), wchar_t(0x1F600), wchar_t(0xD800),
                                                         wchar_t(0x110000)}),
            "a\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD");
  struct {
    const char* in;
    std::wstring out;
  } cases[] = {
      {"a\xC3\xA9", L"a\u00E9"},
      {"\x80z", L"\uFFFDz"},              // stray continuation byte
      {"\xC0\xAF", L"\uFFFD\uFFFD"},      // overlong
      {"\xE2\x82", L"\uFFFD\uFFFD"},      // cut short
      {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xF0\x9F\x98\x80", std::wstring(1, wchar_t(0x1F600))},
  };
  // Each byte that cannot be decoded gives its own U+FFFD: the cut E2 82 gives two, not one for
  // the whole sequence.
  for (const auto& c : cases) EXPECT_EQ(pellarc::detail::Utf8ToWide(c.in), c.out) << c.in;
  EXPECT_TRUE(pellarc::detail::HasDotDotSegment(L"..\\a"));
  EXPECT_TRUE(pellarc::detail::HasDotDotSegment(L"a\\..\\b"));
  EXPECT_TRUE(pellarc::detail::HasDotDotSegment(L"a\\.."));
  // Only a segment of exactly two dots counts. Three dots, dots inside a name and a single dot do
  // not.
  EXPECT_FALSE(pellarc::detail::HasDotDotSegment(L"...\\a..b\\.\\c"));
}

// Letter case is ignored, but the extension must come without its dot and match as a whole, so
// "cbzip" fails although it begins with "cbz".
TEST(Extensions, Table) {
  struct {
    const wchar_t* ext;
    bool archive;
  } cases[] = {{L"ZIP", true}, {L"Cbz", true}, {L"z", true},     {L"egg", true},  {L".zip", false},
               {L"cbzip", false}, {L"", false}, {L"png", false}, {L"tbz2", true}};
  for (const auto& c : cases) EXPECT_EQ(pellarc::IsArchiveExtension(c.ext), c.archive) << c.ext;
  // The count and both ends pin the table in its own order, which is not alphabetical. Adding an
  // extension means changing the count here and in the sorted check below.
  EXPECT_EQ(pellarc::ArchiveExtensions().size(), 36u);
  EXPECT_EQ(pellarc::ArchiveExtensions().front(), L"zip");
  EXPECT_EQ(pellarc::ArchiveExtensions().back(), L"egg");
  // Starts with a leftover entry to show that the call replaces the vector's content instead of
  // adding to it.
  std::vector<std::wstring> sorted = {L"stale"};
  pellarc::EnumerateArchiveExtensions(sorted);
  ASSERT_EQ(sorted.size(), 36u);
  EXPECT_EQ(std::vector<std::wstring>(sorted.begin(), sorted.begin() + 4),
            (std::vector<std::wstring>{L"7z", L"alz", L"apk", L"arj"}));
  EXPECT_EQ(std::vector<std::wstring>(sorted.end() - 4, sorted.end()),
            (std::vector<std::wstring>{L"zip", L"zipx", L"zst", L"zstd"}));
}

// Comic books are archives too; cbgz is not among them, and the caller lowers the extension.
TEST(Extensions, ComicBooksAreTheFourCbKinds) {
  for (const wchar_t* e : {L"cbz", L"cbr", L"cb7", L"cbt"}) {
    EXPECT_TRUE(pellarc::IsComicBookExtension(e)) << e;
    EXPECT_TRUE(pellarc::IsArchiveExtension(e)) << e;
  }
  // "CBZ" fails here, while IsArchiveExtension accepts "Cbz": only the archive test ignores case.
  for (const wchar_t* e : {L"cbgz", L"CBZ", L"zip", L"cb", L""}) EXPECT_FALSE(pellarc::IsComicBookExtension(e)) << e;
}

TEST(PendingCalls, ThirtyThreeAtOnceOverflowOne) {
  // Starting from -1 shows that the call writes both values.
  int pending = -1, overflow = -1;
  pellarc::OldestPendingBackendCallMs(&pending, &overflow);
  ASSERT_EQ(pending, 0);
  // The overflow count is not reset between calls, so later checks compare with this value instead
  // of assuming zero.
  const int overflowBefore = overflow;
  {
    std::vector<std::unique_ptr<pellarc::detail::PendingCall>> calls;
    // The tracker holds 32 calls at once; the 33rd finds no room and is counted as overflow
    // instead.
    for (int i = 0; i < 33; ++i) calls.push_back(std::make_unique<pellarc::detail::PendingCall>());
    // Sleeping 2 ms makes the oldest call old enough for the check that its age exceeds 1 ms.
    usleep(2000);
    const double ms = pellarc::OldestPendingBackendCallMs(&pending, &overflow);
    EXPECT_EQ(pending, 32);
    EXPECT_GE(overflow, overflowBefore + 1);
    EXPECT_GT(ms, 1.0);
  }
  const int overflowDuring = overflow;
  // With the calls destroyed nothing is pending and the age is exactly 0, but the overflow count
  // keeps its value.
  EXPECT_EQ(pellarc::OldestPendingBackendCallMs(&pending, &overflow), 0.0);
  EXPECT_EQ(pending, 0);
  EXPECT_EQ(overflow, overflowDuring);
}

}  // namespace
