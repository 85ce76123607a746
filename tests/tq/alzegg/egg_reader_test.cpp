// The EGG reader: the test writer's bytes against the format's tables, volume sets, damage
// and resynchronisation, parent ids, comments, refused methods, every cipher, password
// retries, solid archives and hostile headers.
#include <gtest/gtest.h>

#include <zlib.h>

#include <filesystem>
#include <map>
#include <string>

#include "alz_writer_testutil.h"
#include "archive_testutil.h"
#include "egg_writer_testutil.h"
#include "tests/support/TestSupport.h"
#include "tq/alzegg/egg_archive.h"
#include "tq/alzegg/openers.h"
#include "tq/ops/extract_sink.h"
#include "tq/ops/op_env.h"
#include "tq/tq.h"

namespace {

namespace fs = std::filesystem;
using eggtest::Archive;
using eggtest::Build;
using eggtest::Bytes;
using eggtest::File;
using testsupport::TempDir;
using archtest::Extract;
using archtest::Handle;
using archtest::Prompt;
using archtest::Report;
using archtest::Text;
using archtest::Tree;

// In EGG method 1 is Deflate and is the default here; in the ALZ writer 1 means bzip2 and 2
// Deflate, so the numbers must not be carried over.
File F(uint32_t id, const std::string& name, Bytes content, uint8_t method = 1) {
  File f;
  f.id = id;
  f.name = name;
  f.content = std::move(content);
  f.method = method;
  return f;
}

std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The fields other than the password stay zero. On success the handle owns the archive and closes
// it.
tq_result OpenMemory(const Bytes& b, Handle& h, const char* password = nullptr) {
  tq_open_options o{};
  o.password = password;
  return tq_archive_open_memory(b.data(), b.size(), "t.egg", &o, nullptr, &h.a);
}

std::vector<std::string> Paths(const tq_archive* a) {
  std::vector<std::string> out;
  for (uint64_t i = 0; i < tq_archive_count(a); ++i) {
    tq_item_info info;
    tq_archive_item(a, i, &info);
    out.push_back(info.path);
  }
  return out;
}

tq_item_info Info(const tq_archive* a, uint64_t i) {
  tq_item_info info{};
  tq_archive_item(a, i, &info);
  return info;
}

// Reads little-endian. Each byte is widened before the shift, since a top byte of 0x80 or more
// shifted by 24 does not fit a signed int. The caller makes sure that at + 3 lies inside the
// buffer.
uint32_t Le32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// ---- The writer against the tables ----

TEST(EggWriter, FieldsStandWhereTheTablesPutThem) {
  // The offsets and marks below are spelled out as numbers, so a layout mistake that writer and
  // reader had in common would still fail here.
  Archive a;
  a.files = {F(7, "ab", Bytes{'x', 'y', 'z'}, 0)};
  a.files[0].posix_mode = 0100644;
  const Bytes b = Build(a);
  size_t at = 0;
  // Archive header: mark, version, header id, reserved, end mark.
  EXPECT_EQ(Le32(b, at), 0x41474745u);
  EXPECT_EQ(Le32(b, at + 6), 1u);
  EXPECT_EQ(Le32(b, at + 14), 0x08E28222u);
  at = 18;
  // File header: mark, id, 8-byte length; name frame (flags, u16 size, bytes).
  EXPECT_EQ(Le32(b, at), 0x0A8590E3u);
  EXPECT_EQ(Le32(b, at + 4), 7u);
  // The length is 8 bytes wide: the low half holds 3, the high half must be 0.
  EXPECT_EQ(Le32(b, at + 8), 3u);
  EXPECT_EQ(Le32(b, at + 12), 0u);
  at += 16;
  EXPECT_EQ(Le32(b, at), 0x0A8591ACu);
  EXPECT_EQ(b[at + 4], 0);
  EXPECT_EQ(b[at + 5] | b[at + 6] << 8, 2);
  EXPECT_EQ(std::string(b.begin() + static_cast<long>(at) + 7, b.begin() + static_cast<long>(at) + 9), "ab");
  // The name frame takes 4 bytes of mark, 1 of flags, 2 of size and 2 of name, 9 in all.
  at += 9;
  // POSIX frame: mode, uid, gid, mtime (20 bytes).
  EXPECT_EQ(Le32(b, at), 0x1EE922E5u);
  EXPECT_EQ(b[at + 5] | b[at + 6] << 8, 20);
  EXPECT_EQ(Le32(b, at + 7), 0100644u);
  // 4 bytes of mark, 1 of flags, 2 of size and 20 of content make 27.
  at += 27;
  EXPECT_EQ(Le32(b, at), 0x08E28222u);
  at += 4;
  // Block header: method, hint, unpacked, packed, CRC, end mark, data.
  EXPECT_EQ(Le32(b, at), 0x02B50C13u);
  EXPECT_EQ(b[at + 4], 0);
  EXPECT_EQ(Le32(b, at + 6), 3u);
  EXPECT_EQ(Le32(b, at + 10), 3u);
  EXPECT_EQ(Le32(b, at + 14), static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>("xyz"), 3)));
  // The block header is 22 bytes long: 4 mark, 1 method, 1 hint, 4 unpacked, 4 packed, 4 CRC, 4
  // end mark. The tests further down that patch built archives rely on these offsets: 6 for the
  // unpacked size, 14 for the CRC, 22 for the data.
  EXPECT_EQ(Le32(b, at + 18), 0x08E28222u);
  EXPECT_EQ(std::string(b.begin() + static_cast<long>(at) + 22, b.begin() + static_cast<long>(at) + 25), "xyz");
  EXPECT_EQ(Le32(b, at + 25), 0x08E28222u);
  // 22 bytes of header, 3 of data and the closing mark of 4 end the archive, with nothing behind
  // them.
  EXPECT_EQ(b.size(), at + 29);

  // An AES-256 record: method, 16-byte salt, verifier, 10-byte code.
  eggtest::Crypt c;
  c.method = 2;
  c.password = "pw";
  eggtest::Encryptor e(c);
  EXPECT_EQ(e.record.size(), 1u + 16 + 2 + 10);
  c.method = 5;
  // The salt is half as long as the key: 16 bytes for a 256-bit key, 8 for the 128-bit one here.
  EXPECT_EQ(eggtest::Encryptor(c).record.size(), 1u + 8 + 2 + 10);
  c.method = 0;
  // ZipCrypto has neither salt nor code: 1 method byte, the 12-byte header and 4 more bytes, the
  // last of which, record[16], is the one PassesCheck compares.
  EXPECT_EQ(eggtest::Encryptor(c, 0xAB000000).record.size(), 17u);
}

// ---- Volumes ----

Archive ThreeFiles() {
  Archive a;
  // two.bin is stored, so its 5000 bytes keep their full size in the archive and cannot fit into
  // one 4000-byte piece.
  a.files = {F(1, "one.txt", Text(3000, 1)), F(2, "two.bin", Text(5000, 2), 0), F(3, "three.txt", Text(2000, 3))};
  return a;
}

std::map<std::string, std::string> Expected(const Archive& a) {
  std::map<std::string, std::string> out;
  // Keyed by the bare name, so this matches Tree only for archives without folders, which Tree
  // would list as well.
  for (const File& f : a.files) out[f.name] = S(f.content);
  return out;
}

TEST(EggVolumes, NamesKeepTheirWidthAndCaseAndStartAtTheFirst) {
  struct Row {
    const char* what;
    std::vector<std::string> names;
    std::string opened;
    size_t piece;
  };
  const Archive a = ThreeFiles();
  // The rows open the last volume, the one before the last, and the first; each time the reader
  // has to go back to the first and count up from there. An unpadded number grows a digit from
  // vol9 to vol10, a padded one keeps its two digits, and in the last row the first volume has no
  // number at all.
  const std::vector<Row> rows = {
      {"padded", {"P.vol01.egg", "P.vol02.egg", "P.vol03.egg"}, "P.vol03.egg", 4000},
      {"unpadded past nine",
       {"P.vol1.egg", "P.vol2.egg", "P.vol3.egg", "P.vol4.egg", "P.vol5.egg", "P.vol6.egg", "P.vol7.egg",
        "P.vol8.egg", "P.vol9.egg", "P.vol10.egg", "P.vol11.egg"},
       "P.vol10.egg", 800},
      {"upper-case extension from the first", {"P.EGG", "P.vol2.EGG", "P.vol3.EGG"}, "P.EGG", 4000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TempDir dir;
    const std::vector<Bytes> volumes = eggtest::Split(a, r.piece);
    // Must stop the test when the counts differ, because the loop below indexes the names by
    // volume.
    ASSERT_EQ(volumes.size(), r.names.size());
    for (size_t i = 0; i < volumes.size(); ++i) eggtest::WriteFile((dir / r.names[i]).string(), volumes[i]);
    Handle h;
    ASSERT_EQ(tq_archive_open((dir / r.opened).string().c_str(), nullptr, nullptr, &h.a), TQ_OK);
    ASSERT_EQ(tq_archive_volume_count(h.a), r.names.size());
    EXPECT_EQ(tq_archive_volume_path(h.a, 0), (dir / r.names[0]).string());
    // Masking both bits checks two things at once: the set is seen as multi-volume and not as
    // damaged.
    EXPECT_EQ(tq_archive_flags(h.a) & (TQ_ARCHIVE_MULTI_VOLUME | TQ_ARCHIVE_DAMAGED), TQ_ARCHIVE_MULTI_VOLUME);
    Report report;
    ASSERT_EQ(Extract(h.a, dir / "out", report.r), TQ_OK);
    EXPECT_TRUE(report.entries().empty());
    EXPECT_EQ(Tree(dir / "out"), Expected(a));
  }
}

TEST(EggVolumes, AMissingVolumeAndAHeaderOnlyArchive) {
  TempDir dir;
  // Three volumes, of which the second is left out on disk. two.bin begins in the first and, being
  // longer than a piece, must run on into the gap.
  const std::vector<Bytes> volumes = eggtest::Split(ThreeFiles(), 4000);
  eggtest::WriteFile((dir / "x.vol1.egg").string(), volumes[0]);
  eggtest::WriteFile((dir / "x.vol3.egg").string(), volumes[2]);
  Handle h;
  ASSERT_EQ(tq_archive_open((dir / "x.vol1.egg").string().c_str(), nullptr, nullptr, &h.a), TQ_OK);
  EXPECT_EQ(tq_archive_flags(h.a) & (TQ_ARCHIVE_MULTI_VOLUME | TQ_ARCHIVE_DAMAGED),
            TQ_ARCHIVE_MULTI_VOLUME | TQ_ARCHIVE_DAMAGED);
  // three.txt comes after two.bin's 5000 bytes, so its header cannot be in the first volume and it
  // is not listed. two.bin's header is there, so it is listed although its data is incomplete.
  EXPECT_EQ(Paths(h.a), (std::vector<std::string>{"one.txt", "two.bin"}));
  Report report;
  EXPECT_EQ(Extract(h.a, dir / "out", report.r), TQ_FINISHED_WITH_ERRORS);
  EXPECT_EQ(Tree(dir / "out")["one.txt"], S(Text(3000, 1)));
  // Looks for this one line, with its kind, and leaves open what else the report may hold.
  bool truncated = false;
  for (const auto& [kind, text] : report.entries())
    if (text == "two.bin: archive is truncated (or a volume is missing)") truncated = kind == TQ_PROBLEM_DAMAGED;
  EXPECT_TRUE(truncated);

  Archive empty;
  empty.end = false;
  Handle e;
  // A bare archive header with no file and no end is answered as not an archive, neither as an
  // empty one nor as a damaged one.
  EXPECT_EQ(OpenMemory(Build(empty), e), TQ_NOT_ARCHIVE);
}

// ---- Damage ----

TEST(EggDamage, ResynchronisationTrailingBytesAndEncryptionFrames) {
  struct Row {
    const char* what;
    Archive a;
    std::vector<std::string> paths;
    bool damaged;
  };
  std::vector<Row> rows;
  {
    Archive a = ThreeFiles();
    // The junk itself contains E3 90 85 0A, the file header mark 0x0A8590E3 in little-endian
    // order, with only five bytes behind it. Finding the mark is therefore not enough: the search
    // has to turn this one down and still arrive at two.bin.
    a.files[0].garbage_after = Bytes{'j', 'u', 'n', 'k', 0xE3, 0x90, 0x85, 0x0A, 1, 2, 3, 4, 5};
    rows.push_back({"garbage between entries", a, {"one.txt", "two.bin", "three.txt"}, true});
  }
  {
    Archive a = ThreeFiles();
    a.trailing = Text(100, 9);
    rows.push_back({"bytes after the final end mark", a, {"one.txt", "two.bin", "three.txt"}, false});
  }
  // ZipCrypto, AES-256 and LEA-256. EveryCipherExtractsAndReads leaves size_counts_head at its
  // default, so together the tests require that both ways of counting the frame's size are read,
  // and neither as damage.
  for (int method : {0, 2, 6}) {
    Archive a = ThreeFiles();
    a.files[1].crypt.method = method;
    a.files[1].crypt.password = "pw";
    a.files[1].crypt.size_counts_head = true;
    rows.push_back({"an encryption frame whose size counts its head", a, {"one.txt", "two.bin", "three.txt"}, false});
  }
  {
    Archive a = ThreeFiles();
    // This is 2^64 - 4, so adding an offset of 4 or more to it would wrap round to a small number.
    a.files[2].length = ~uint64_t(0) - 3;  // a length near 2^64 is only a number
    // The block claims nearly 4 GiB of packed data, far more than the buffer holds.
    a.files[1].packed_field = 0xFFFFFFF0u;
    // The walk resumes at the next file header found after the bad block.
    rows.push_back({"a block running past the end", a, {"one.txt", "two.bin", "three.txt"}, true});
  }
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Handle h;
    const Bytes b = Build(r.a);
    ASSERT_EQ(OpenMemory(b, h), TQ_OK);
    EXPECT_EQ(Paths(h.a), r.paths);
    EXPECT_EQ((tq_archive_flags(h.a) & TQ_ARCHIVE_DAMAGED) != 0, r.damaged);
  }
}

// ---- Names ----

TEST(EggNames, ParentIdsLoopsDeepChainsAndDuplicates) {
  {
    Archive a;
    a.files = {F(1, "a", {}), F(2, "b", {})};
    // Each entry names the other as its parent, so a climb that did not notice the loop would
    // never end. It stops when it comes round: b gets the path a/b, and a, placed below b, gets
    // a/b/a.
    a.files[0].parent = 2;
    a.files[1].parent = 1;
    a.files[0].no_blocks = a.files[1].no_blocks = true;
    Handle h;
    const Bytes b = Build(a);
    ASSERT_EQ(OpenMemory(b, h), TQ_OK);
    EXPECT_EQ(Paths(h.a), (std::vector<std::string>{"a/b/a", "a/b"}));
  }
  for (bool deepest_first : {true, false}) {
    SCOPED_TRACE(deepest_first ? "deepest first" : "top first");
    Archive a;
    for (uint32_t i = 1; i <= 300; ++i) {
      File f = F(i, "d" + std::to_string(i), {});
      f.no_blocks = true;
      if (i > 1) f.parent = i - 1;
      a.files.push_back(f);
    }
    // The order decides how a path is built. With parents first, each path can be added to its
    // parent's finished one; with the deepest first, the parents have to be climbed from d300
    // upwards.
    if (deepest_first) std::reverse(a.files.begin(), a.files.end());
    Handle h;
    const Bytes b = Build(a);
    ASSERT_EQ(OpenMemory(b, h), TQ_OK);
    // After the reversal the deepest entry is item 0, otherwise it is the last of the 300.
    const std::string deepest = Paths(h.a)[deepest_first ? 0 : 299];
    const size_t names = static_cast<size_t>(std::count(deepest.begin(), deepest.end(), '/')) + 1;
    // The climb has a limit: it yields 258 names, a chain from d43 to d300, and drops those above.
    // Built from the top, the chain keeps its 300 names. In both cases the entry's own name must
    // survive at the end.
    EXPECT_EQ(names, deepest_first ? 258u : 300u);
    EXPECT_EQ(deepest.substr(deepest.rfind('/') + 1), "d300");
  }
  {
    Archive a;
    // Two entries share id 5. The child that names 5 as its parent must go below the first of
    // them.
    a.files = {F(5, "first", {}), F(5, "second", {}), F(6, "child.txt", Text(10, 1))};
    a.files[0].no_blocks = a.files[1].no_blocks = true;
    a.files[2].parent = 5;
    Handle h;
    const Bytes b = Build(a);
    ASSERT_EQ(OpenMemory(b, h), TQ_OK);
    EXPECT_EQ(Paths(h.a)[2], "first/child.txt");
    // The entry has no blocks and no trailing separator; it counts as a folder because another
    // entry names it as parent.
    EXPECT_TRUE(Info(h.a, 0).flags & TQ_ITEM_FOLDER);
  }
}

TEST(EggNames, CommentFlagsAndLegacyNames) {
  struct Row {
    const char* what;
    Bytes comment;
    uint8_t flags;
    std::string want;
  };
  // Bit 0x04 makes the reader give an empty comment, and 0x08 says that the bytes are in a legacy
  // code page and not UTF-8. C7 D1 is U+D55C in CP949, which is ED 95 9C in UTF-8.
  const Row rows[] = {
      {"UTF-8", Bytes{'h', 'i'}, 0, "hi"},
      {"dropped", Bytes{'h', 'i'}, 0x04, ""},
      {"legacy, CP949", Bytes{0xC7, 0xD1}, 0x08, "\xED\x95\x9C"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Archive a = ThreeFiles();
    a.comment = r.comment;
    a.comment_flags = r.flags;
    Handle h;
    const Bytes b = Build(a);
    ASSERT_EQ(OpenMemory(b, h), TQ_OK);
    EXPECT_EQ(std::string(tq_archive_comment(h.a)), r.want);
  }
  Archive a;
  a.files = {F(1, "\x95\x5C", {}), F(2, "dir\\", {})};
  // Code page 932 is Shift-JIS, where 95 5C is the single character U+8868. The name has to be
  // converted before it is searched for separators, or it would be split in the middle of that
  // character.
  a.files[0].locale = 932;
  a.files[0].no_blocks = a.files[1].no_blocks = true;
  Handle h;
  const Bytes b = Build(a);
  ASSERT_EQ(OpenMemory(b, h), TQ_OK);
  // 0x5C is the second byte of a legacy double-byte character here, not a backslash.
  EXPECT_EQ(Paths(h.a), (std::vector<std::string>{"\xE8\xA1\xA8", "dir"}));
  EXPECT_FALSE(Info(h.a, 0).flags & TQ_ITEM_FOLDER);
  // Here the backslash is a real one at the end of the name: it marks a folder and is left out of
  // the path.
  EXPECT_TRUE(Info(h.a, 1).flags & TQ_ITEM_FOLDER);
}

TEST(EggNames, MethodsAndEncryptionsThatCannotBeRead) {
  Archive a;
  a.files = {F(1, "m7.bin", Text(50, 1), 7), F(2, "e3.bin", Text(50, 2), 0), F(3, "cut.bin", Text(50, 3), 0),
             F(4, "lea.txt", Text(50, 4), 1)};
  // 3 is a method number the reader does not know, while the next entry uses a known one, AES-256,
  // with its record cut short. Both end up as unsupported encryption, told apart by the number in
  // the message.
  a.files[1].crypt.method = 3;
  a.files[2].crypt.method = 2;
  a.files[2].crypt.cut = true;
  a.files[3].crypt.method = 32;
  a.files[3].crypt.password = "pw";
  TempDir dir;
  Handle h;
  const Bytes b = Build(a);
  ASSERT_EQ(OpenMemory(b, h), TQ_OK);
  EXPECT_EQ(std::string(Info(h.a, 0).method), "Unknown");
  EXPECT_EQ(std::string(Info(h.a, 1).method), "Store unknown encryption");
  EXPECT_EQ(std::string(Info(h.a, 3).method), "Deflate LEA-256");
  for (uint64_t i : {0, 1, 2}) EXPECT_TRUE(Info(h.a, i).flags & TQ_ITEM_FOREIGN_METHOD) << i;
  Report report;
  EXPECT_EQ(Extract(h.a, dir / "out", report.r, "pw"), TQ_FINISHED_WITH_ERRORS);
  // The kinds are equal, so the entries sort by path: cut, e3, m7, not the order in the archive.
  const std::vector<std::pair<int32_t, std::string>> want = {
      {TQ_PROBLEM_UNSUPPORTED, "cut.bin: unsupported encryption (2)"},
      {TQ_PROBLEM_UNSUPPORTED, "e3.bin: unsupported encryption (3)"},
      {TQ_PROBLEM_UNSUPPORTED, "m7.bin: unsupported method: Unknown (7)"}};
  EXPECT_EQ(report.entries(), want);
  // Refused items neither stop the run nor leave an empty file behind; the one readable item is
  // written.
  EXPECT_EQ(Tree(dir / "out"), (std::map<std::string, std::string>{{"lea.txt", S(Text(50, 4))}}));
  uint8_t* data = nullptr;
  uint64_t size = 0;
  bool cut = false;
  // Asked for alone, a refused item gives TQ_UNSUPPORTED itself, where the extraction above
  // reports it and goes on.
  EXPECT_EQ(tq_archive_read_item(h.a, 0, 100, nullptr, nullptr, &data, &size, &cut), TQ_UNSUPPORTED);
}

// ---- Ciphers and passwords ----

TEST(EggCrypto, EveryCipherExtractsAndReads) {
  // 0 is ZipCrypto, 1 and 2 are AES, and 5, 6, 16 and 32 are LEA under two sets of numbers.
  const int methods[] = {0, 1, 2, 5, 6, 16, 32};
  for (int m : methods) {
    SCOPED_TRACE(m);
    TempDir dir;
    Archive a;
    a.files = {F(1, "x.txt", Text(70000, static_cast<uint32_t>(m)), 1), F(2, "y.bin", Text(300, 99), 0)};
    a.files[0].block = 30000;  // the cipher runs on across the blocks of one item
    for (File& f : a.files) {
      f.crypt.method = m;
      f.crypt.password = "s3cret";
    }
    Handle h;
    const Bytes b = Build(a);
    ASSERT_EQ(OpenMemory(b, h), TQ_OK);
    EXPECT_TRUE(tq_archive_flags(h.a) & TQ_ARCHIVE_HAS_ENCRYPTED);
    Report report;
    ASSERT_EQ(Extract(h.a, dir / "out", report.r, "s3cret"), TQ_OK);
    EXPECT_TRUE(report.entries().empty());
    EXPECT_EQ(Tree(dir / "out"), Expected(a));
    uint8_t* data = nullptr;
    uint64_t size = 0;
    bool cut = false;
    // Neither the open nor this call gives a password, so the read depends on the handle having
    // kept the one Extract was given, and has to come after it. The limit of 1000 bytes ends
    // inside the first 30000-byte block, hence the cut.
    ASSERT_EQ(tq_archive_read_item(h.a, 0, 1000, nullptr, nullptr, &data, &size, &cut), TQ_OK);
    EXPECT_TRUE(cut);
    EXPECT_EQ(Bytes(data, data + size), Bytes(a.files[0].content.begin(), a.files[0].content.begin() + 1000));
    tq_free(data);
  }
}

// The ZipCrypto check byte of the record accepts these password bytes.
bool PassesCheck(const eggtest::Bytes& record, const std::string& password) {
  // Decrypts the 12-byte header, which stands at record[1] to record[12] behind the method byte.
  // Its last plain byte is the check byte.
  alztest::PkKeys k(password);
  uint8_t last = 0;
  for (int j = 0; j < 12; ++j) {
    // The next key stream byte of the cipher. The factors are widened because two 16-bit values
    // would be multiplied as signed ints and could overflow.
    const uint16_t t = static_cast<uint16_t>((k.k2 & 0xFFFF) | 2);
    last = record[static_cast<size_t>(1 + j)] ^ static_cast<uint8_t>((uint32_t(t) * uint32_t(t ^ 1)) >> 8);
    // The keys advance on the plain byte, so this has to follow the decryption and not use the
    // record's byte.
    k.Update(last);
  }
  // One byte is compared, so about one wrong password in 256 gets through. The next test searches
  // for such a password.
  return last == record[16];
}

TEST(EggCrypto, AStreamedItemRestartsOnTheSecondCandidate) {
  // A typed password is tried as CP949 bytes first, then as UTF-8. The archive was written
  // with the UTF-8 bytes of a text whose CP949 bytes happen to pass the check byte too, so
  // the first form fails only on the CRC, after the item has been streamed.
  const Bytes content = Text(5 * 1048576, 3);
  // The check byte is tied to the content's CRC, so the CRC is needed before passwords can be
  // tried.
  const uint32_t crc = static_cast<uint32_t>(crc32(0, content.data(), static_cast<uInt>(content.size())));
  std::string typed;
  // Digits are the same in both encodings, so the two forms differ only in the first character: EA
  // B0 80 in UTF-8, B0 A1 in CP949. With a chance of 1 in 256 per number, the loop takes some 256
  // rounds on average. Build has to write the same record for the same password and CRC, or the
  // match found here is lost.
  for (int n = 0; typed.empty(); ++n) {
    eggtest::Crypt c;
    c.method = 0;
    c.password = "\xEA\xB0\x80" + std::to_string(n);  // U+AC00 and digits, UTF-8
    if (PassesCheck(eggtest::Encryptor(c, crc).record, "\xB0\xA1" + std::to_string(n))) typed = c.password;
  }
  TempDir dir;
  Archive a;
  // Stored, not Deflate: data decrypted with the wrong keys would most likely break an inflater
  // early, and the failure would not wait for the CRC at the end.
  a.files = {F(1, "big.bin", content, 0)};
  a.files[0].crypt.method = 0;
  a.files[0].crypt.password = typed;
  const Bytes b = Build(a);
  Handle h;
  ASSERT_EQ(OpenMemory(b, h), TQ_OK);
  Prompt prompt;
  prompt.answers = {typed};
  Report report;
  tq_progress* progress = tq_progress_new();
  EXPECT_EQ(Extract(h.a, dir / "out", report.r, nullptr, &prompt.callbacks, progress), TQ_OK);
  tq_progress_info info;
  tq_progress_get(progress, &info);
  tq_progress_free(progress);
  EXPECT_EQ(info.bytes_total, content.size());
  EXPECT_EQ(info.bytes_done, info.bytes_total);  // the first attempt's bytes were taken back
  // One answer serves for both byte forms; the second is tried without asking again.
  EXPECT_EQ(prompt.asked, 1);
  EXPECT_TRUE(report.entries().empty());
  EXPECT_EQ(Tree(dir / "out"), Expected(a));
}

// ---- Solid archives ----

Archive Solid(int crypt_method) {
  Archive a;
  a.solid = true;
  a.solid_block = 20000;
  // Eight files of 9000 bytes, less f3, which is emptied below, give a stream of 63000 bytes: f0
  // to f2 fill 0..27000, f4 starts at 27000, and f7 takes 54000..63000. In 20000-byte blocks that
  // makes four, the last with 3000 bytes. Several tests below count on these positions.
  for (uint32_t i = 0; i < 8; ++i) a.files.push_back(F(i + 1, "f" + std::to_string(i) + ".txt", Text(9000, i + 1)));
  a.files[3].content.clear();  // an empty file inside the stream
  // A negative number means no cipher. The password is set on the archive and not on the files,
  // because one cipher runs over the whole stream.
  if (crypt_method >= 0) {
    a.crypt.method = crypt_method;
    a.crypt.password = "pw";
  }
  return a;
}

TEST(EggSolid, OneItemNearTheEndDecodesOnlyItsBlocks) {
  // No cipher, ZipCrypto, AES-256 and LEA-256: skipping the decoding of early blocks must not put
  // the cipher out of step for the later ones.
  for (int crypt : {-1, 0, 2, 6}) {
    SCOPED_TRACE(crypt);
    const Archive a = Solid(crypt);
    const Bytes b = Build(a);
    tq::OpenParams params;
    params.memory = b.data();
    params.memory_size = b.size();
    params.password = "pw";
    std::unique_ptr<tq::Archive> opened;
    ASSERT_EQ(tq::open_egg(params, opened), TQ_OK);
    auto* egg = static_cast<tq::EggArchive*>(opened.get());
    ASSERT_TRUE(egg->solid);
    ASSERT_EQ(egg->solid_blocks.size(), 4u);  // 63000 stream bytes in 20000-byte blocks
    std::vector<size_t> decoded;
    // The hook notes the number of each block that gets decoded, which shows work that the result
    // alone would not reveal.
    egg->on_solid_decode = [&](size_t block) { decoded.push_back(block); };
    tq::SinkConfig config;
    config.test_only = true;
    tq::OpEnv env(nullptr, nullptr, nullptr);
    {
      tq::ExtractSink sink(config, env);
      EXPECT_EQ(egg->extract({7}, sink, env), TQ_OK);  // stream bytes 54000..63000
      sink.finish();
    }
    // Byte 54000 lies in block 2 (40000..60000) and the item's end, 63000, in block 3. Blocks 0
    // and 1 must not be decoded.
    EXPECT_EQ(decoded, (std::vector<size_t>{2, 3}));
    EXPECT_EQ(env.report->serious(), 0u);
    // Emptied so that the second comparison sees only the blocks that read_item decoded.
    decoded.clear();
    tq::ItemBytes out;
    bool truncated = false;
    ASSERT_EQ(egg->read_item(7, 1 << 20, env, out, truncated), TQ_OK);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), a.files[7].content);
    EXPECT_EQ(decoded, (std::vector<size_t>{2, 3}));
  }
}

TEST(EggSolid, WholeArchivesBadBlocksAndCuts) {
  TempDir dir;
  {
    const Archive a = Solid(2);
    Handle h;
    const Bytes b = Build(a);
    ASSERT_EQ(OpenMemory(b, h), TQ_OK);
    EXPECT_EQ(tq_archive_flags(h.a) & TQ_ARCHIVE_SOLID, TQ_ARCHIVE_SOLID);
    Report report;
    ASSERT_EQ(Extract(h.a, dir / "all", report.r, "pw"), TQ_OK);
    EXPECT_TRUE(report.entries().empty());
    EXPECT_EQ(Tree(dir / "all"), Expected(a));
  }
  {
    // The second block's CRC is wrong: the files that ended in it say so.
    Archive a = Solid(-1);
    Bytes b = Build(a);
    size_t blocks = 0;
    // The counter moves only on a match, so it numbers the blocks from 1. Offset 14 is the lowest
    // CRC byte; flipping it leaves the packed data readable, so nothing but the check can fail.
    for (size_t i = 0; i + 4 <= b.size(); ++i)
      if (Le32(b, i) == eggtest::kBlock && ++blocks == 2) b[i + 14] ^= 0xFF;
    Handle h;
    ASSERT_EQ(OpenMemory(b, h), TQ_OK);
    Report report;
    EXPECT_EQ(Extract(h.a, dir / "crc", report.r), TQ_FINISHED_WITH_ERRORS);
    // Block 2 holds stream bytes 20000..40000: f2 (18000..27000) and f4 (27000..36000) end in
    // it, f5 (36000..45000) was open at its end.
    const std::vector<std::pair<int32_t, std::string>> want = {{TQ_PROBLEM_CRC, "f2.txt: CRC mismatch (solid block)"},
                                                               {TQ_PROBLEM_CRC, "f4.txt: CRC mismatch (solid block)"},
                                                               {TQ_PROBLEM_CRC, "f5.txt: CRC mismatch (solid block)"}};
    // f5 ends in the third block, which is good, but its first 4000 bytes come from the bad one.
    // f3, which sits at byte 27000, has no bytes and is not reported.
    EXPECT_EQ(report.entries(), want);
  }
  {
    // Cut inside the third block.
    const Archive a = Solid(-1);
    Bytes b = Build(a);
    size_t third = 0, blocks = 0;
    for (size_t i = 0; i + 4 <= b.size(); ++i)
      if (Le32(b, i) == eggtest::kBlock && ++blocks == 3) third = i;
    // Keeps the 22-byte header and 200 bytes of data. The header still states the full packed
    // size, so the block promises more than there is.
    b.resize(third + 22 + 200);
    Handle h;
    ASSERT_EQ(OpenMemory(b, h), TQ_OK);
    EXPECT_TRUE(tq_archive_flags(h.a) & TQ_ARCHIVE_DAMAGED);
    Report report;
    EXPECT_EQ(Extract(h.a, dir / "cut", report.r), TQ_FINISHED_WITH_ERRORS);
    const auto got = report.entries();
    // Asks for the exact line, once. f7, whose stream lies partly in a block that is gone
    // altogether, may add lines of its own, and they are not fixed here.
    auto has = [&](int32_t kind, const std::string& text) {
      return std::count(got.begin(), got.end(), std::make_pair(kind, text)) == 1;
    };
    // f5 (36000..45000) is open at the cut in block 3 (40000..60000); f6 lies wholly in the
    // rest of that block.
    EXPECT_TRUE(has(TQ_PROBLEM_DAMAGED, "f5.txt: archive is truncated (or a volume is missing)")) << got.size();
    EXPECT_TRUE(has(TQ_PROBLEM_NOT_EXTRACTED, "f6.txt: not extracted: solid data is damaged"));
    EXPECT_EQ(Tree(dir / "cut")["f0.txt"], S(a.files[0].content));
    EXPECT_EQ(Tree(dir / "cut").count("f3.txt"), 1u);  // the empty one
  }
}

TEST(EggSolid, ALinkTargetOver64KiBIsRefused) {
  Archive a;
  a.solid = true;
  a.files = {F(1, "long", Bytes(70000, 'x')), F(2, "short", Bytes{'t', '.', 't', 'x', 't'}), F(3, "t.txt", Text(5, 1))};
  // The mode 0120777 makes an entry a symbolic link, with the target as its content; 0100644 is a
  // regular file. The first target has 70000 bytes, above the limit of 65536.
  a.files[0].posix_mode = a.files[1].posix_mode = 0120777;
  a.files[2].posix_mode = 0100644;
  TempDir dir;
  Handle h;
  const Bytes b = Build(a);
  ASSERT_EQ(OpenMemory(b, h), TQ_OK);
  Report report;
  EXPECT_EQ(Extract(h.a, dir / "out", report.r), TQ_FINISHED_WITH_ERRORS);
  EXPECT_EQ(report.entries(), (std::vector<std::pair<int32_t, std::string>>{
                                  {TQ_PROBLEM_NOT_EXTRACTED, "long: link target too long"}}));
  const auto tree = Tree(dir / "out");
  EXPECT_EQ(tree.count("long"), 0u);
  // The refused target's 70000 bytes still have to be passed over in the stream, or this link,
  // which starts right behind them, would read the wrong bytes.
  EXPECT_EQ(tree.at("short"), "-> t.txt");
}

// The callback owns the data it is handed, so it frees it at once and keeps the index.
bool Collect(void* user, uint32_t index, uint8_t* data, uint64_t size) {
  static_cast<std::vector<uint32_t>*>(user)->push_back(index);
  tq_free(data);
  return true;
}

TEST(EggSolid, ItemsInMemoryArriveOnlyAfterTheirBlocksVerdict) {
  Archive a = Solid(-1);
  Bytes b = Build(a);
  size_t blocks = 0;
  for (size_t i = 0; i + 4 <= b.size(); ++i)
    if (Le32(b, i) == eggtest::kBlock && ++blocks == 2) b[i + 14] ^= 0xFF;
  Handle h;
  ASSERT_EQ(OpenMemory(b, h), TQ_OK);
  std::vector<uint32_t> got;
  tq_report* report = tq_report_new();
  EXPECT_EQ(tq_archive_read_items(h.a, nullptr, 0, nullptr, Collect, &got, nullptr, nullptr, report),
            TQ_FINISHED_WITH_ERRORS);
  tq_report_free(report);
  // Only which items arrive is tested, not the order they come in.
  std::sort(got.begin(), got.end());
  // f2, f4 and f5 are held back by the bad block (the empty f3 needs no verdict).
  EXPECT_EQ(got, (std::vector<uint32_t>{0, 1, 3, 6, 7}));
}

// ---- Hostile input ----

TEST(EggHostile, NamesLeavingTheDestinationAndHugeBlocksAreContained) {
  Archive a;
  a.files = {F(1, "../evil.txt", Text(10, 1), 0), F(2, "/abs/x.txt", Text(10, 2), 0), F(3, "big", Text(100, 3), 0)};
  // The parent is the entry that tries to climb out, so this path is built on "../evil.txt" as
  // well.
  a.files[2].parent = 1;
  TempDir dir;
  Handle h;
  Bytes b = Build(a);
  ASSERT_EQ(OpenMemory(b, h), TQ_OK);
  Report report;
  // The result is not looked at, since what counts is where files land, however the names were
  // dealt with.
  Extract(h.a, dir / "out", report.r);
  // Walks the whole temporary folder, because a file that escaped through "../" would lie beside
  // `out`. rfind at position 0 tests that the path begins with "out".
  for (const auto& [path, content] : Tree(dir.path())) EXPECT_EQ(path.rfind("out", 0), 0u) << path;
  // The absolute name loses its leading slash and stays below the destination.
  EXPECT_EQ(Tree(dir / "out").count("abs/x.txt"), 1u);

  // A solid block claiming 4 GiB of output from a few bytes.
  Archive s;
  s.solid = true;
  s.files = {F(1, "a", Text(1000, 1))};
  Bytes sb = Build(s);
  // Bytes 6 to 9 of the block header are the unpacked size, here raised to 0xFFFFFFFF, while the
  // file needs 1000 bytes.
  for (size_t i = 0; i + 4 <= sb.size(); ++i)
    if (Le32(sb, i) == eggtest::kBlock) sb[i + 6] = sb[i + 7] = sb[i + 8] = sb[i + 9] = 0xFF;
  Handle sh;
  ASSERT_EQ(OpenMemory(sb, sh), TQ_OK);
  EXPECT_TRUE(tq_archive_flags(sh.a) & TQ_ARCHIVE_DAMAGED);
  Report sr;
  // The claim already shows as damage when the archive is opened; extraction must still come back
  // with an orderly result.
  EXPECT_EQ(Extract(sh.a, dir / "solid", sr.r), TQ_FINISHED_WITH_ERRORS);
}

}  // namespace
