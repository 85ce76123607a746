// The facade's own ALZ and EGG readers: what they list, what they extract, and hostile
// files. Archives come from the test-side writers of the formats.
#include <gtest/gtest.h>

#include "arc/ArchiveBackend.h"
#include "tests/arc/arc_testutil.h"
#include "tests/tq/alzegg/alz_writer_testutil.h"
#include "tests/tq/alzegg/egg_writer_testutil.h"

namespace {

using arctest::W;
using pellarc::ArcResult;
using pellarc::Buffer;
using Bytes = std::vector<uint8_t>;

// Repeats "pellora " in groups of eight bytes, with 0, 1 or 2 added to every byte of a group in
// turn. Byte 0 is 'p', byte 8 is 'q', byte 16 is 'r' and byte 24 is 'p' again. The text compresses
// well, yet neighbouring groups differ, so a shift by one group would be noticed.
Bytes Content(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>("pellora "[i % 8] + (i / 8) % 3);
  return b;
}

// The reader is kept beside its result and names so that a test can go on to extract from it.
template <class Reader>
struct Opened {
  ArcResult result;
  std::vector<std::wstring> names;
  std::unique_ptr<Reader> reader;
};

// The TempDir goes out of scope on return while the reader lives on in the result, so the tests
// extract after that point. The names are collected whatever the result was, which lets a test
// check that a refused file lists nothing.
template <class Reader>
Opened<Reader> OpenBytes(const Bytes& bytes) {
  testsupport::TempDir d;
  testsupport::WriteBytes(d / "f", bytes);
  Opened<Reader> o{ArcResult::Error, {}, std::make_unique<Reader>()};
  o.result = o.reader->Open(W(d / "f"), nullptr, nullptr);
  for (size_t i = 0; i < o.reader->EntryCount(); ++i) {
    // The readers number their entries by position, and the tests below rely on this when they
    // pass plain positions to Extracted.
    EXPECT_EQ(o.reader->Entry(i).index, i);
    o.names.push_back(o.reader->Entry(i).name);
  }
  return o;
}

// A failed extraction and an empty entry both give an empty string. A test that cares about the
// difference passes result.
std::string Extracted(pellarc::detail::IBackend& r, unsigned index, ArcResult* result = nullptr) {
  Buffer out;
  const ArcResult got = r.Extract(index, out, nullptr);
  if (result) *result = got;
  return got == ArcResult::Ok ? arctest::Bytes(out) : "";
}

// Four of the eight entries are left out: the encrypted one, the folder, the empty file and the
// one whose path climbs out with "..". The rest are numbered without gaps, so wide.txt is entry 2
// although it was written seventh. Slashes in names come back as backslashes.
TEST(AlzReader, ListsPlainEntriesOnly) {
  const Bytes text = Content(5000);
  alztest::Entry encrypted{"secret.txt", text};
  encrypted.password = "pw";
  alztest::Entry folder{"dir/", {}};
  folder.attribute = 0x10;
  alztest::Entry dotdot{"../up.txt", text};
  alztest::Entry wide{"wide.txt", text, 2};
  // Its size fields are 4 bytes wide, which checks that the reader takes the width from the
  // record.
  wide.width = 4;
  const auto o = OpenBytes<pellarc::detail::AlzBackend>(alztest::Build({{"a/stored.txt", text},
                                                                         {"deflated.txt", text, 2},
                                                                         encrypted,
                                                                         folder,
                                                                         {"empty.txt", {}},
                                                                         dotdot,
                                                                         wide,
                                                                         {"bz.txt", text, 1}}));
  ASSERT_EQ(o.result, ArcResult::Ok);
  EXPECT_EQ(o.names, (std::vector<std::wstring>{L"a\\stored.txt", L"deflated.txt", L"wide.txt", L"bz.txt"}));
  // The encrypted entry is not listed, but it still marks the archive.
  EXPECT_TRUE(o.reader->IsEncrypted());
  const std::string want(text.begin(), text.end());
  EXPECT_EQ(Extracted(*o.reader, 0), want);
  EXPECT_EQ(Extracted(*o.reader, 1), want);
  EXPECT_EQ(Extracted(*o.reader, 2), want);
  ArcResult r;
  Extracted(*o.reader, 3, &r);
  EXPECT_EQ(r, ArcResult::Failed) << "bzip2 is not read here";
  // Four entries are listed, so index 4 is the first one past the end. That gives Error, distinct
  // from the Failed of an entry that exists but cannot be read.
  Extracted(*o.reader, 4, &r);
  EXPECT_EQ(r, ArcResult::Error);
  EXPECT_EQ(o.reader->Entry(1).size, 5000u);
  EXPECT_EQ(o.reader->Entry(0).modifiedTime, 0u);
}

// An empty listing is not a success. If an encrypted file was skipped the answer is NeedPassword,
// since a password is what stands in the way; with only folders and empty files, or a record cut
// short, it is NotArchive.
TEST(AlzReader, WhatNothingListedMeans) {
  alztest::Entry encrypted{"secret.txt", Content(10)};
  encrypted.password = "pw";
  alztest::Entry folder{"dir/", {}};
  folder.attribute = 0x10;
  EXPECT_EQ(OpenBytes<pellarc::detail::AlzBackend>(alztest::Build({encrypted})).result, ArcResult::NeedPassword);
  EXPECT_EQ(OpenBytes<pellarc::detail::AlzBackend>(alztest::Build({folder, {"empty", {}}})).result,
            ArcResult::NotArchive);
  EXPECT_EQ(OpenBytes<pellarc::detail::AlzBackend>(Bytes{'B', 'L', 'Z', 1, 0, 0, 0, 0}).result, ArcResult::NotArchive);
  testsupport::TempDir d;
  pellarc::detail::AlzBackend missing;
  EXPECT_EQ(missing.Open(W(d / "missing.alz"), nullptr, nullptr), ArcResult::Error);
}

TEST(AlzReader, NamesInCodePage949) {
  // "한" in CP949 is B0 A1... use a valid pair, then a lone lead byte before ASCII.
  const auto o = OpenBytes<pellarc::detail::AlzBackend>(
      alztest::Build({{"\xC7\xD1.txt", {'1'}}, {"\xFF" "b.txt", {'2'}}}));
  ASSERT_EQ(o.names.size(), 2u);
  EXPECT_EQ(o.names[0], L"\uD55C.txt");
  EXPECT_EQ(o.names[1], L"\uFFFDb.txt");
}

TEST(AlzReader, DeflateOneByteShortFails) {
  const Bytes text = Content(300);
  alztest::Entry e{"a.txt", text, 2};
  // The content is 300 bytes long. The listing does not notice the wrong size; it comes out when
  // the stream has been inflated and does not fill 301 bytes.
  e.unpacked_field = 301;  // the stream ends a byte early
  const auto o = OpenBytes<pellarc::detail::AlzBackend>(alztest::Build({e}));
  ASSERT_EQ(o.result, ArcResult::Ok);
  ArcResult r;
  Extracted(*o.reader, 0, &r);
  EXPECT_EQ(r, ArcResult::Failed);
}

TEST(AlzReader, HostileFilesStopCleanly) {
  const Bytes good = alztest::Build({{"a.txt", Content(100), 2}, {"b.txt", Content(50)}});
  // Tries every shorter length, from the empty file to one byte less than the whole. No result is
  // compared, as it depends on where the cut falls: the check is that opening, and extracting
  // whatever was listed, comes to an end without a crash.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    const auto o = OpenBytes<pellarc::detail::AlzBackend>(Bytes(good.begin(), good.begin() + cut));
    for (unsigned i = 0; i < o.names.size(); ++i) Extracted(*o.reader, i);
  }
  // Sizes far beyond the file and beyond any allocation.
  alztest::Entry absurd{"a.txt", Content(10)};
  // A packed size that reaches past the end of the file stops the record from being listed, and
  // with no other entry the file is no archive.
  absurd.packed_field = 0xFFFFFFFFFFFFULL;
  EXPECT_EQ(OpenBytes<pellarc::detail::AlzBackend>(alztest::Build({absurd})).result, ArcResult::NotArchive);
  alztest::Entry claims{"a.txt", Content(10), 2};
  // The packed data is intact here, so the entry is listed, and the absurd unpacked size must be
  // turned down at extraction.
  claims.unpacked_field = 0x7FFFFFFFFFFFULL;
  const auto o = OpenBytes<pellarc::detail::AlzBackend>(alztest::Build({claims}));
  ASSERT_EQ(o.result, ArcResult::Ok);
  ArcResult r;
  Extracted(*o.reader, 0, &r);
  EXPECT_EQ(r, ArcResult::Failed);
  alztest::Entry badWidth{"a.txt", Content(10)};
  // A size width of 3 is not accepted, so the record is dropped.
  badWidth.width_nibble = 3;
  EXPECT_EQ(OpenBytes<pellarc::detail::AlzBackend>(alztest::Build({badWidth})).result, ArcResult::NotArchive);
}

// Method 0 is stored, 1 is deflate and 2 is bzip2.
eggtest::File EggFile(std::string name, Bytes content, uint8_t method = 1) {
  eggtest::File f;
  f.name = std::move(name);
  f.content = std::move(content);
  f.method = method;
  return f;
}

TEST(EggReader, ListsFirstBlocksOfPlainFiles) {
  const Bytes text = Content(3000);
  eggtest::Archive a;
  a.files.push_back(EggFile("dir/deflated.txt", text));
  a.files.push_back(EggFile("stored.txt", text, 0));
  auto blocks = EggFile("blocks.txt", text, 0);
  // Splits the 3000 bytes into three blocks. The reader lists and extracts the first one only, so
  // both the size and the text stop at 1000.
  blocks.block = 1000;
  a.files.push_back(blocks);
  a.files.push_back(EggFile("../up.txt", text));
  a.files.push_back(EggFile("empty.txt", {}));
  // Listed like the others, since the method matters only at extraction, which then fails.
  auto bz = EggFile("bz.txt", text, 2);
  a.files.push_back(bz);
  const auto o = OpenBytes<pellarc::detail::EggBackend>(eggtest::Build(a));
  ASSERT_EQ(o.result, ArcResult::Ok);
  EXPECT_EQ(o.names, (std::vector<std::wstring>{L"dir\\deflated.txt", L"stored.txt", L"blocks.txt", L"bz.txt"}));
  const std::string want(text.begin(), text.end());
  EXPECT_EQ(Extracted(*o.reader, 0), want);
  EXPECT_EQ(Extracted(*o.reader, 1), want);
  EXPECT_EQ(Extracted(*o.reader, 2), want.substr(0, 1000)) << "a file of several blocks: its first";
  EXPECT_EQ(o.reader->Entry(2).size, 1000u);
  ArcResult r;
  Extracted(*o.reader, 3, &r);
  EXPECT_EQ(r, ArcResult::Failed);
  EXPECT_FALSE(o.reader->IsEncrypted());
}

// Any encryption record marks its file, ZipCrypto's method byte 0 included: the plain
// reader must not hand out ciphertext as the entry.
TEST(EggReader, EveryEncryptionRecordMarksTheFile) {
  for (int method : {0, 1, 2}) {
    SCOPED_TRACE(method);
    eggtest::Archive a;
    auto f = EggFile("secret.txt", Content(100), 0);
    f.crypt.method = method;
    f.crypt.password = "pw";
    a.files.push_back(f);
    // With the encrypted file alone nothing can be listed, and the result asks for a password.
    auto o = OpenBytes<pellarc::detail::EggBackend>(eggtest::Build(a));
    EXPECT_EQ(o.result, ArcResult::NeedPassword);
    EXPECT_TRUE(o.names.empty());
    EXPECT_TRUE(o.reader->IsEncrypted());
    // Adding a plain file to the same archive turns the result into Ok, but the listing must still
    // hold the plain file alone.
    a.files.push_back(EggFile("plain.txt", Content(10), 0));
    o = OpenBytes<pellarc::detail::EggBackend>(eggtest::Build(a));
    EXPECT_EQ(o.result, ArcResult::Ok);
    EXPECT_EQ(o.names, std::vector<std::wstring>{L"plain.txt"});
  }
}

// Entries found before the stop are kept, and nothing after it is looked at: after.txt is an
// ordinary file and is still missing from the listing.
TEST(EggReader, WalkStopsAtRecordsItDoesNotKnow) {
  eggtest::Archive a;
  a.files.push_back(EggFile("first.txt", Content(10)));
  auto posix = EggFile("posix.txt", Content(10));
  posix.posix_mode = 0100644;
  a.files.push_back(posix);
  a.files.push_back(EggFile("after.txt", Content(10)));
  EXPECT_EQ(OpenBytes<pellarc::detail::EggBackend>(eggtest::Build(a)).names, std::vector<std::wstring>{L"first.txt"});
  // A name that is empty or 4096 bytes long stops the walk in the same way as an unknown record.
  for (size_t nameSize : {size_t(0), size_t(4096)}) {
    eggtest::Archive b;
    b.files.push_back(EggFile("first.txt", Content(10)));
    b.files.push_back(EggFile(std::string(nameSize, 'n'), Content(10)));
    b.files.push_back(EggFile("after.txt", Content(10)));
    EXPECT_EQ(OpenBytes<pellarc::detail::EggBackend>(eggtest::Build(b)).names, std::vector<std::wstring>{L"first.txt"})
        << nameSize;
  }
  // Six bytes have the right mark but are too short for the 14-byte head that the other tests use.
  EXPECT_EQ(OpenBytes<pellarc::detail::EggBackend>(Bytes{'E', 'G', 'G', 'A', 0, 1}).result, ArcResult::NotArchive);
}

TEST(EggReader, HostileFilesStopCleanly) {
  eggtest::Archive a;
  a.files.push_back(EggFile("a.txt", Content(200)));
  a.files.push_back(EggFile("b.txt", Content(20), 0));
  const Bytes good = eggtest::Build(a);
  // As in the ALZ test, every shorter length is tried, and the check is that each one ends without
  // a crash.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    const auto o = OpenBytes<pellarc::detail::EggBackend>(Bytes(good.begin(), good.begin() + cut));
    for (unsigned i = 0; i < o.names.size(); ++i) Extracted(*o.reader, i);
  }
  eggtest::Archive big;
  auto f = EggFile("a.txt", Content(20), 0);
  // Only 16 below 2^32, so adding it to an offset of 16 or more in 32 bits would wrap to a small
  // number and appear to lie inside the file.
  f.packed_field = 0xFFFFFFF0u;
  big.files.push_back(f);
  EXPECT_EQ(OpenBytes<pellarc::detail::EggBackend>(eggtest::Build(big)).result, ArcResult::NotArchive);
}

// A solid archive keeps every file in one stream after all the file headers: this reader
// cannot split it, so it lists nothing rather than hand out the stream as the last file.
TEST(EggReader, RefusesSolidArchives) {
  struct Case {
    const char* what;
    uint8_t method;
    size_t block;
    // -1 means no encryption. The encrypted rows expect NeedPassword, the others NotArchive,
    // because a solid archive that lists nothing follows the same rule as any other empty listing.
    int crypt;
    ArcResult result;
  } cases[] = {{"deflated", 1, 0, -1, ArcResult::NotArchive},
               {"stored in blocks", 0, 7, -1, ArcResult::NotArchive},
               {"ZipCrypto", 0, 0, 0, ArcResult::NeedPassword},
               {"AES-256", 1, 0, 2, ArcResult::NeedPassword}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    eggtest::Archive a;
    a.solid = true;
    a.solid_method = c.method;
    a.solid_block = c.block;
    a.crypt.method = c.crypt;
    a.crypt.password = "pw";
    a.files.push_back(EggFile("a.txt", Content(40), c.method));
    a.files.push_back(EggFile("b.txt", {'b', 'b'}, c.method));
    const auto o = OpenBytes<pellarc::detail::EggBackend>(eggtest::Build(a));
    EXPECT_EQ(o.result, c.result);
    EXPECT_TRUE(o.names.empty());
    // Does nothing while the listing is empty. Should an entry ever appear, the expectation above
    // does not stop the test, and this loop reports which entry was handed out and how many bytes
    // it gave.
    for (unsigned i = 0; i < o.names.size(); ++i) {
      ArcResult r;
      const std::string got = Extracted(*o.reader, i, &r);
      EXPECT_NE(r, ArcResult::Ok) << "entry " << i << " gave " << got.size() << " bytes";
    }
  }
}

// The caller states the unpacked size, and the stream must produce exactly that many bytes: for
// 4000 bytes of text, 4001 and 3999 both fail. A null source, a size of zero and a size one byte
// over 1 GiB are refused as well.
TEST(InflateRaw, Limits) {
  const Bytes text = Content(4000);
  const Bytes packed = alztest::RawDeflate(text, 9);
  Buffer out;
  EXPECT_TRUE(pellarc::detail::InflateRaw(packed.data(), packed.size(), text.size(), out));
  EXPECT_EQ(out.size, text.size());
  EXPECT_FALSE(pellarc::detail::InflateRaw(packed.data(), packed.size(), text.size() + 1, out));
  EXPECT_FALSE(pellarc::detail::InflateRaw(packed.data(), packed.size(), text.size() - 1, out));
  EXPECT_FALSE(pellarc::detail::InflateRaw(packed.data(), 1, 2001, out)) << "over the ratio";
  EXPECT_FALSE(pellarc::detail::InflateRaw(nullptr, 1, 1, out));
  EXPECT_FALSE(pellarc::detail::InflateRaw(packed.data(), packed.size(), 0, out));
  EXPECT_FALSE(pellarc::detail::InflateRaw(packed.data(), packed.size(), 0x40000001, out));
}

TEST(MbToWide, BadBytesAndBadEncodings) {
  // The bad byte becomes one U+FFFD and decoding goes on with the c. The literal is split to keep
  // c out of the hex escape.
  EXPECT_EQ(pellarc::detail::MbToWide("ab\xFF" "c", 4, "UTF-8"), L"ab\uFFFDc");
  // The two bytes begin a three-byte sequence that the end of the text cuts off. Together they
  // give a single U+FFFD, not one each.
  EXPECT_EQ(pellarc::detail::MbToWide("ab\xE2\x82", 4, "UTF-8"), L"ab\uFFFD");
  // An encoding that is not known gives an empty string, the same as null or empty input, so a
  // caller cannot tell these cases apart by the result.
  EXPECT_EQ(pellarc::detail::MbToWide("ab", 2, "NO-SUCH-ENCODING"), L"");
  EXPECT_EQ(pellarc::detail::MbToWide(nullptr, 2, "UTF-8"), L"");
  EXPECT_EQ(pellarc::detail::MbToWide("ab", 0, "UTF-8"), L"");
}

}  // namespace
