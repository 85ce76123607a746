// Heads of ZIP entries read from the file without extracting the entries.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "arc/ArchiveBackend.h"
#include "arc/ZipHeadReader.h"
#include "tests/arc/arc_testutil.h"

namespace {

using arctest::W;
using pellarc::ArcResult;
using pellarc::Archive;
using pellarc::Buffer;
using Bytes = std::vector<uint8_t>;

// The archives are made once and shared by the tests of this suite, so a test that changes one
// works on a copy in its own folder. Heads are asked for through an Archive or a ZipHeadReader
// directly, and NotAvailable is the answer wherever a head cannot be had this way.
class ZipHead : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    d_ = new testsupport::TempDir();
    // 10 bytes, and 20,000 bytes of text whose deflated form spans several chunks.
    arctest::MustRunIn(*d_, "printf '0123456789' > small.txt && "
                            "for i in $(seq 1 4000); do printf \"$((i * 7919 % 10007))\\n\"; done > big.txt && "
                            "zip -q -0 stored.zip small.txt big.txt && zip -q -9 deflated.zip small.txt big.txt && "
                            "zip -q -fz -9 zip64.zip small.txt big.txt && "
                            "7z a -bd -ms=off plain.7z small.txt big.txt >/dev/null");
    const auto big = testsupport::ReadBytes(*d_ / "big.txt");
    big_ = new std::string(big.begin(), big.end());
  }
  static void TearDownTestSuite() {
    delete big_;
    delete d_;
  }
  // Looks the entry up by name, since ExtractHead wants the library's item number and not the
  // position in the listing. The names passed have to be in the listing. text is replaced whatever
  // the result.
  static ArcResult Head(Archive& a, const std::wstring& entry, size_t max, std::string& text) {
    const int at = a.FindEntry(entry);
    EXPECT_GE(at, 0);
    Buffer out;
    const ArcResult r = a.ExtractHead(a.Entry(at).index, max, out);
    text = arctest::Bytes(out);
    return r;
  }
  static testsupport::TempDir* d_;
  static std::string* big_;
};
testsupport::TempDir* ZipHead::d_ = nullptr;
std::string* ZipHead::big_ = nullptr;

TEST_F(ZipHead, StoredDeflatedAndZip64Heads) {
  for (const char* name : {"stored.zip", "deflated.zip", "zip64.zip"}) {
    SCOPED_TRACE(name);
    Archive a;
    ASSERT_EQ(a.Open(W(*d_ / name), nullptr, nullptr, false), ArcResult::Ok);
    std::string text;
    // A max above the entry's size gives the whole entry: 4096 yields the 10 bytes of small.txt.
    // For big.txt 4096 ends inside the data, and 1 << 20 (1,048,576) runs to its end.
    struct {
      const wchar_t* entry;
      size_t max;
      std::string want;
    } cases[] = {{L"small.txt", 4, "0123"},
                 {L"small.txt", 4096, "0123456789"},
                 {L"big.txt", 4, big_->substr(0, 4)},
                 {L"big.txt", 4096, big_->substr(0, 4096)},
                 {L"big.txt", 1 << 20, *big_}};
    for (const auto& c : cases) {
      EXPECT_EQ(Head(a, c.entry, c.max, text), ArcResult::Ok) << c.max;
      EXPECT_EQ(text, c.want) << c.max;
    }
    Buffer out;
    EXPECT_EQ(a.ExtractHead(a.Entry(0).index, 0, out), ArcResult::NotAvailable);
    EXPECT_EQ(a.ExtractHead(999, 10, out), ArcResult::NotAvailable);
  }
}

// The listing's name must be the record's, unless it cannot be told by the low bytes.
TEST_F(ZipHead, NameCheckOfAsciiNames) {
  // The reader counts records from 0 and is told the size and name that the listing has, so that
  // it can refuse a record that is not the same entry.
  auto reader = pellarc::detail::ZipHeadReader::Create(W(*d_ / "stored.zip"));
  ASSERT_TRUE(reader);
  ASSERT_EQ(reader->RecordCount(), 2u);
  ASSERT_EQ(reader->RecordSize(0), 10u);
  Buffer out;
  EXPECT_EQ(reader->ExtractHead(0, 10, L"small.txt", 4, out), ArcResult::Ok);
  EXPECT_EQ(reader->ExtractHead(0, 10, L"smalL.txt", 4, out), ArcResult::NotAvailable);
  EXPECT_EQ(reader->ExtractHead(0, 11, L"small.txt", 4, out), ArcResult::NotAvailable) << "another size";
  // The accented letter is outside ASCII, so the name is not held against the record, which is
  // accepted although it says small.txt.
  EXPECT_EQ(reader->ExtractHead(0, 10, L"sm\u00E9ll.txt", 4, out), ArcResult::Ok);
  EXPECT_EQ(arctest::Bytes(out), "0123");
  EXPECT_EQ(reader->ExtractHead(2, 10, L"small.txt", 4, out), ArcResult::NotAvailable);
}

TEST_F(ZipHead, OtherArchivesAreNotParsedAgain) {
  testsupport::TempDir d;
  std::filesystem::copy_file(*d_ / "plain.7z", d / "x.7z");
  Archive a;
  ASSERT_EQ(a.Open(W(d / "x.7z"), nullptr, nullptr, false), ArcResult::Ok);
  ASSERT_FALSE(a.IsSolid());
  std::string text;
  EXPECT_EQ(Head(a, L"small.txt", 4, text), ArcResult::NotAvailable);
  // The same entries as a ZIP under the same name: the failed try is remembered.
  std::filesystem::copy_file(*d_ / "stored.zip", d / "x.7z", std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(Head(a, L"small.txt", 4, text), ArcResult::NotAvailable);
}

TEST_F(ZipHead, EncryptedEntriesAndSolidArchives) {
  testsupport::TempDir d;
  arctest::MustRunIn(d, "cp " + testsupport::Quote((*d_ / "small.txt").string()) + " . && "
                        "cp " + testsupport::Quote((*d_ / "big.txt").string()) + " . && "
                        "zip -q -P pw locked.zip small.txt && 7z a -bd solid.7z small.txt big.txt >/dev/null");
  Archive a;
  std::string text;
  ASSERT_EQ(a.Open(W(d / "locked.zip"), nullptr, nullptr, false), ArcResult::Ok);
  EXPECT_EQ(Head(a, L"small.txt", 4, text), ArcResult::NotAvailable);
  ASSERT_EQ(a.Open(W(d / "solid.7z"), nullptr, nullptr, false), ArcResult::Ok);
  ASSERT_TRUE(a.IsSolid());
  EXPECT_EQ(Head(a, L"small.txt", 4, text), ArcResult::NotAvailable);
}

TEST_F(ZipHead, TrailingByteAfterTheComment) {
  testsupport::TempDir d;
  std::filesystem::copy_file(*d_ / "stored.zip", d / "c.zip");
  // zip -z reads the comment from its input. The X then lies past the comment length in the end
  // record, so that record no longer ends with the file; the library still opens it, the head
  // reader does not.
  arctest::MustRunIn(d, "printf 'a note' | zip -q -z c.zip && printf 'X' >> c.zip");
  Archive a;
  ASSERT_EQ(a.Open(W(d / "c.zip"), nullptr, nullptr, false), ArcResult::Ok);
  std::string text;
  EXPECT_EQ(Head(a, L"small.txt", 4, text), ArcResult::NotAvailable);
}

// The parse over crafted tails.
class CraftedTail : public ::testing::Test {
 protected:
  // Appends the low n bytes of v, lowest first, as ZIP stores numbers: 0x06054B50 in 4 bytes
  // becomes 50 4B 05 06.
  static void Put(Bytes& b, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
  }
  // A ZIP64 end record, locator and end record claiming count entries in dirSize bytes.
  static Bytes Zip64Claim(uint64_t count, uint64_t dirSize) {
    Bytes b(64, 0);
    const uint64_t end64At = b.size();
    Put(b, 0x06064B50, 4);
    // The bytes of this record after the field itself: 2 + 2 + 4 + 4 + 4 * 8 = 44. A field added
    // or dropped below changes it.
    Put(b, 44, 8);
    Put(b, 45, 2);
    Put(b, 45, 2);
    Put(b, 0, 4);
    Put(b, 0, 4);
    Put(b, count, 8);
    Put(b, count, 8);
    Put(b, dirSize, 8);
    Put(b, 0, 8);
    Put(b, 0x07064B50, 4);
    Put(b, 0, 4);
    Put(b, end64At, 8);
    Put(b, 1, 4);
    Put(b, 0x06054B50, 4);
    Put(b, 0, 2);
    Put(b, 0, 2);
    // The largest 16-bit and 32-bit values send the reader to the ZIP64 record for the real
    // numbers.
    Put(b, 0xFFFF, 2);
    Put(b, 0xFFFF, 2);
    Put(b, 0xFFFFFFFF, 4);
    Put(b, 0xFFFFFFFF, 4);
    Put(b, 0, 2);
    return b;
  }
  static bool Parses(const Bytes& b) {
    // An anonymous file in memory. After the write its offset is at the end, so the reader has to
    // position its own reads.
    const int fd = memfd_create("zip-tail", MFD_CLOEXEC);
    EXPECT_EQ(write(fd, b.data(), b.size()), ssize_t(b.size()));
    return pellarc::detail::ZipHeadReader::FromDescriptor(fd) != nullptr;
  }
};

TEST_F(CraftedTail, ClaimsOverTheLimitsAreRefused) {
  EXPECT_FALSE(Parses(Zip64Claim(1000001, 46)));
  // 257 MiB is 269,484,032 bytes, claimed by a file of 162.
  EXPECT_FALSE(Parses(Zip64Claim(1, uint64_t(257) << 20)));
  EXPECT_FALSE(Parses(Zip64Claim(1, 46))) << "a directory past the file";
  EXPECT_FALSE(Parses(Bytes(21, 0)));
  Bytes justEnd;
  Put(justEnd, 0x06054B50, 4);
  justEnd.resize(22, 0);
  EXPECT_FALSE(Parses(justEnd)) << "no entries";
}

TEST_F(CraftedTail, TruncatedRealArchivesNeverParse) {
  testsupport::TempDir d;
  arctest::MustRunIn(d, "seq 1 3000 > n.txt && printf 'x' > x.txt && zip -q -9 z.zip n.txt x.txt");
  const Bytes whole = testsupport::ReadBytes(d / "z.zip");
  // Shows first that the uncut bytes parse, so the refusals below come from the cut.
  EXPECT_TRUE(Parses(whole));
  // Cuts at 1, 8, 15 and so on; each loses at least the last byte of the end record.
  for (size_t cut = 1; cut < whole.size(); cut += 7) EXPECT_FALSE(Parses(Bytes(whole.begin(), whole.begin() + cut)));
}

}  // namespace
