// The ALZ reader through the archive handle: volume sets, damage, names, methods, ZipCrypto,
// reads under a limit, streaming, hostile headers, and unalz reading the same archives.
#include <gtest/gtest.h>

#include <zlib.h>

#include <filesystem>
#include <map>
#include <string>

#include "alz_writer_testutil.h"
#include "archive_testutil.h"
#include "tests/support/TestSupport.h"
#include "tq/alzegg/alz_archive.h"
#include "tq/tq.h"

namespace {

namespace fs = std::filesystem;
using alztest::Build;
using alztest::Bytes;
using alztest::Entry;
using testsupport::Quote;
using testsupport::TempDir;
using archtest::Extract;
using archtest::Handle;
using archtest::Prompt;
using archtest::Report;
using archtest::Text;
using archtest::Tree;

Entry File(const std::string& name, Bytes content, uint8_t method = 2) {
  Entry e;
  e.name = name;
  e.content = std::move(content);
  e.method = method;
  return e;
}

struct Listed {
  std::string path, method;
  uint64_t size;
  uint32_t flags;
};

// Copies path and method into strings, so a result stays usable after info is overwritten for the
// next item and when the handle is gone.
std::vector<Listed> List(const tq_archive* a) {
  std::vector<Listed> out;
  for (uint64_t i = 0; i < tq_archive_count(a); ++i) {
    tq_item_info info;
    tq_archive_item(a, i, &info);
    out.push_back({info.path, info.method, info.size, info.flags});
  }
  return out;
}

// Passes b's own storage without copying it here; the tests keep the buffer in a named variable
// while they use the handle. With the default code page 0 the library picks one itself, as the
// names test shows.
tq_result OpenMemory(const Bytes& b, Handle& h, int32_t codepage = 0) {
  tq_open_options o{};
  o.codepage = codepage;
  return tq_archive_open_memory(b.data(), b.size(), "t.alz", &o, nullptr, &h.a);
}

// Maps names to contents in the form Tree reports them. Folders that extraction creates for a
// nested name are not in it, so tests add those themselves.
std::map<std::string, std::string> Expected(const std::vector<Entry>& entries) {
  std::map<std::string, std::string> out;
  for (const Entry& e : entries) out[e.name] = std::string(e.content.begin(), e.content.end());
  return out;
}

// unalz's extraction of the same file, for the trees to agree.
std::map<std::string, std::string> Unalz(const fs::path& archive, const fs::path& dest,
                                         const std::string& password = "") {
  const std::string pwd = password.empty() ? "" : " -pwd " + Quote(password);
  auto r = testsupport::Run("unalz" + pwd + " -d " + Quote(dest.string()) + " " + Quote(archive.string()) + " 2>&1");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return Tree(dest);
}

// ---- Volumes ----

TEST(AlzVolumes, NamesFollowTheLetterAndNumberScheme) {
  struct Row {
    int index;
    bool upper;
    const char* name;
  };
  // After index 0 the number is index - 1, split into a letter for the hundreds and two digits:
  // 101 gives 100, so b and 00, and 2599 gives 2598, so z and 98.
  const Row rows[] = {{0, false, "d/x.alz"}, {1, false, "d/x.a00"}, {2, false, "d/x.a01"},
                      {100, false, "d/x.a99"}, {101, false, "d/x.b00"}, {2599, false, "d/x.z98"},
                      {0, true, "d/x.ALZ"}, {1, true, "d/x.A00"}, {101, true, "d/x.B00"}};
  for (const Row& r : rows) EXPECT_EQ(tq::alz_volume_name("d", "x", r.upper, r.index), r.name) << r.index;
}

// The middle entry is stored, so its 9000 bytes keep their size whatever they contain. Cut into
// pieces of 4000, it starts in the first volume, fills the second and ends in the third, while
// first.txt lies wholly in the first volume and last.txt in the third.
std::vector<Entry> SpanningEntries() {
  return {File("first.txt", Text(300, 1)), File("spans/middle.bin", Text(9000, 2), 0),
          File("last.txt", Text(500, 3))};
}

TEST(AlzVolumes, ASetOpenedThroughItsSecondFileStartsAtTheFirst) {
  for (bool upper : {false, true}) {
    SCOPED_TRACE(upper ? "upper case" : "lower case");
    TempDir dir;
    const std::string stem = upper ? "NAME" : "name";
    const std::vector<Entry> entries = SpanningEntries();
    const std::vector<Bytes> volumes = alztest::Split(Build(entries), 4000);
    ASSERT_EQ(volumes.size(), 3u);
    for (int i = 0; i < 3; ++i)
      alztest::WriteFile((dir / alztest::VolumeName(stem, i, upper)).string(), volumes[static_cast<size_t>(i)]);
    Handle h;
    const std::string second = (dir / alztest::VolumeName(stem, 1, upper)).string();
    ASSERT_EQ(tq_archive_open(second.c_str(), nullptr, nullptr, &h.a), TQ_OK);
    EXPECT_EQ(tq_archive_format(h.a), TQ_FORMAT_ALZ);
    ASSERT_EQ(tq_archive_volume_count(h.a), 3u);
    for (uint64_t i = 0; i < 3; ++i)
      EXPECT_EQ(tq_archive_volume_path(h.a, i), (dir / alztest::VolumeName(stem, static_cast<int>(i), upper)).string());
    // Masking both flags and comparing with one of them also proves that the set is not marked as
    // damaged.
    EXPECT_EQ(tq_archive_flags(h.a) & (TQ_ARCHIVE_MULTI_VOLUME | TQ_ARCHIVE_DAMAGED), TQ_ARCHIVE_MULTI_VOLUME);
    Report report;
    ASSERT_EQ(Extract(h.a, dir / "out", report.r), TQ_OK);
    EXPECT_TRUE(report.entries().empty());
    auto want = Expected(entries);
    // The folder has no entry of its own; extraction makes it for spans/middle.bin.
    want["spans"] = "<dir>";
    EXPECT_EQ(Tree(dir / "out"), want);
    if (!upper) {
      EXPECT_EQ(Unalz(dir / "name.alz", dir / "unalz"), want);
    }
  }
}

TEST(AlzVolumes, AMissingVolumeFailsTheEntriesThatLieInIt) {
  TempDir dir;
  const std::vector<Bytes> volumes = alztest::Split(Build(SpanningEntries()), 4000);
  alztest::WriteFile((dir / "x.alz").string(), volumes[0]);
  // The third piece goes under its proper name and x.a00 is never written, so the gap is in the
  // middle of the set.
  alztest::WriteFile((dir / "x.a01").string(), volumes[2]);
  Handle h;
  ASSERT_EQ(tq_archive_open((dir / "x.alz").string().c_str(), nullptr, nullptr, &h.a), TQ_OK);
  EXPECT_TRUE(tq_archive_flags(h.a) & TQ_ARCHIVE_DAMAGED);
  // The header of spans/middle.bin is in the first piece, so the entry is listed although its data
  // is cut off; the header of last.txt lies behind the gap and is not found.
  ASSERT_EQ(tq_archive_count(h.a), 2u);
  Report report;
  EXPECT_EQ(Extract(h.a, dir / "out", report.r), TQ_FINISHED_WITH_ERRORS);
  // Besides the archive's own note of damage, one entry for the item.
  const auto entries = report.entries();
  const std::pair<int32_t, std::string> want = {TQ_PROBLEM_DAMAGED,
                                                "spans/middle.bin: archive is truncated (or a volume is missing)"};
  EXPECT_EQ(std::count(entries.begin(), entries.end(), want), 1);
  EXPECT_EQ(entries.size(), 2u);
  const Bytes first = Text(300, 1);
  EXPECT_EQ(Tree(dir / "out")["first.txt"], std::string(first.begin(), first.end()));

  uint8_t* data = nullptr;
  uint64_t size = 0;
  bool cut = false;
  // The limit of 1 MiB is far above 9000 bytes, so cut reports the missing data here and not the
  // limit. The buffer still has to be freed after this result.
  EXPECT_EQ(tq_archive_read_item(h.a, 1, 1 << 20, nullptr, nullptr, &data, &size, &cut), TQ_FINISHED_WITH_ERRORS);
  EXPECT_TRUE(cut);
  tq_free(data);

  // The first volume alone, in memory, is a volume that is not the last.
  Handle m;
  // This piece ends with the mark that more volumes follow, and a memory buffer has no neighbours
  // to look for, hence the damage flag and a volume count of 0.
  ASSERT_EQ(OpenMemory(volumes[0], m), TQ_OK);
  EXPECT_TRUE(tq_archive_flags(m.a) & TQ_ARCHIVE_DAMAGED);
  EXPECT_EQ(tq_archive_volume_count(m.a), 0u);
}

// ---- Damage ----

TEST(AlzDamage, ArchivesCutOrBrokenKeepWhatCameBefore) {
  const std::vector<Entry> three = {File("a", Text(40, 1)), File("b", Text(50, 2)), File("c", Text(60, 3))};
  const Bytes whole = Build(three);
  // Works on a copy of three, so each row changes one header field and leaves the other rows
  // alone.
  auto with = [&](size_t which, auto change) {
    std::vector<Entry> e = three;
    change(e[which]);
    return Build(e);
  };
  // An empty Bytes is a given ending of no bytes; leaving the argument out would make Build append
  // the normal tail.
  const Bytes no_end = Build(three, Bytes{});
  // Needed for the wrapping row: the second entry's data starts at 8 + 36 + first_packed + 36, and
  // adding 0 - (2 * 36 + first_packed) modulo 2^64 gives 8, the offset just behind the head.
  const uint64_t first_packed = alztest::PackedData(three[0]).size();  // behind a 36-byte header
  Bytes dlz = Build({three[0]}, Bytes{'D', 'L', 'Z', 1, 0, 0, 0, 0});
  Bytes header_only = Build({});
  Bytes elz = Build(three, Bytes{'E', 'L', 'Z', 1});
  Bytes with_marks = Build({three[0]}, Bytes{'C', 'L', 'Z', 3, 'A', 'L', 'Z', 1, 0, 0, 0, 0});
  {
    // The second entry is built as an archive of its own and loses its 8-byte head, since the
    // marks before it already carry one.
    const Bytes rest = Build({three[1]});
    with_marks.insert(with_marks.end(), rest.begin() + 8, rest.end());
  }
  Bytes not_alz = whole;
  not_alz[0] = 'X';
  struct Row {
    const char* what;
    Bytes bytes;
    tq_result result;
    uint64_t count;
    bool damaged;
  };
  // A bad header ends the walk but keeps what was read: breaking index 2 leaves 2 items, breaking
  // index 1 leaves 1. A packed size past the end still lists the entry itself, because its header
  // was readable. With no item and no end mark opening fails; with the end mark alone it succeeds
  // with count 0.
  const std::vector<Row> rows = {
      {"complete", whole, TQ_OK, 3, false},
      {"ends with ELZ1", elz, TQ_OK, 3, false},
      {"no entries, end mark", header_only, TQ_OK, 0, false},
      {"volume marks inside the stream are passed over", with_marks, TQ_OK, 2, false},
      {"width nibble 3", with(2, [](Entry& e) { e.width_nibble = 3; }), TQ_OK, 2, true},
      {"width nibble 9", with(1, [](Entry& e) { e.width_nibble = 9; }), TQ_OK, 1, true},
      {"empty name", with(1, [](Entry& e) { e.name_length = 0; }), TQ_OK, 1, true},
      {"cut after the last entry", no_end, TQ_OK, 3, true},
      {"cut inside the first header", Bytes(whole.begin(), whole.begin() + 14), TQ_NOT_ARCHIVE, 0, false},
      {"DLZ1 as a record mark", dlz, TQ_OK, 1, true},
      {"not an ALZ head", not_alz, TQ_NOT_ARCHIVE, 0, false},
      {"head only", Bytes(whole.begin(), whole.begin() + 8), TQ_NOT_ARCHIVE, 0, false},
      // The packed size reaches past the end; added to the position it would wrap round
      // to the first header, and the walk would read the same two entries again and again.
      {"packed size near 2^64", with(1, [&](Entry& e) { e.packed_field = 0 - (2 * 36 + first_packed); }), TQ_OK, 2, true},
      {"packed size past the end", with(2, [](Entry& e) { e.packed_field = 5000; }), TQ_OK, 3, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Handle h;
    ASSERT_EQ(OpenMemory(r.bytes, h), r.result);
    if (r.result != TQ_OK) continue;
    EXPECT_EQ(tq_archive_count(h.a), r.count);
    EXPECT_EQ((tq_archive_flags(h.a) & TQ_ARCHIVE_DAMAGED) != 0, r.damaged);
    const auto items = List(h.a);
    // Items must be a, b, c in order, which would expose a walk that reads an entry twice or skips
    // one.
    for (size_t i = 0; i < items.size() && i < 3; ++i) EXPECT_EQ(items[i].path, std::string(1, char('a' + i)));
  }
}

// ---- Names ----

TEST(AlzNames, FoldersSlashesAndLegacyNames) {
  // An empty entry with a trailing slash is a folder; with five bytes of data the same form is a
  // file, and the slash is dropped.
  Entry dir_empty = File("dir/", {});
  Entry dir_five = File("file/", Text(5, 1), 0);
  Entry attr = File("marked", {});
  attr.attribute = 0x10;
  // Nothing is left of these two names once the slashes go, so they are named by their one-based
  // position: fourth and fifth give noname-4 and noname-5.
  Entry slash = File("/", Text(3, 2), 0);
  Entry slashes = File("\\\\", Text(3, 3), 0);
  Entry back = File("a\\b.txt", Text(4, 4), 0);
  // Has no data, slash or folder attribute; it must come out as a folder because sub/c.txt lies
  // below it.
  Entry parent = File("sub", {});
  Entry child = File("sub/c.txt", Text(6, 5), 0);
  Entry korean = File("\xC7\xD1\xB1\xDB.txt", Text(7, 6), 0);  // CP949
  const Bytes archive = Build({dir_empty, dir_five, attr, slash, slashes, back, parent, child, korean});
  Handle h;
  ASSERT_EQ(OpenMemory(archive, h), TQ_OK);
  struct Want {
    const char* path;
    bool folder;
    uint64_t size;
  };
  const Want want[] = {{"dir", true, 0},       {"file", false, 5},     {"marked", true, 0},
                       {"noname-4", false, 3}, {"noname-5", false, 3}, {"a/b.txt", false, 4},
                       {"sub", true, 0},       {"sub/c.txt", false, 6}, {"\xED\x95\x9C\xEA\xB8\x80.txt", false, 7}};
  const auto items = List(h.a);
  ASSERT_EQ(items.size(), std::size(want));
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(items[i].path, want[i].path);
    EXPECT_EQ((items[i].flags & TQ_ITEM_FOLDER) != 0, want[i].folder);
    EXPECT_EQ(items[i].size, want[i].size);
  }
  // OpenMemory asked for code page 0, so 949 is the library's own choice.
  EXPECT_EQ(tq_archive_codepage(h.a), 949);
  EXPECT_TRUE(tq_archive_has_legacy_names(h.a));
}

// ---- Methods and extraction ----

TEST(AlzExtract, EveryMethodExtractsAsUnalzDoes) {
  TempDir dir;
  std::vector<Entry> entries = {File("stored.txt", Text(1000, 1), 0), File("deflated.txt", Text(20000, 2), 2),
                                File("bzip2.txt", Text(15000, 3), 1), File("variant.txt", Text(12000, 4), 1),
                                File("empty.txt", {}, 0), File("sub/deep/x.txt", Text(10, 5), 2)};
  // Index 2 is bzip2.txt, which keeps its plain bzip2 stream; variant.txt goes through
  // VariantFromBzip2 in PackedData.
  entries[2].plain_bzip2 = true;
  Entry locked = File("locked.txt", Text(3000, 6), 2);
  locked.password = "secret";
  Entry locked_stored = File("locked_stored.txt", Text(700, 7), 0);
  locked_stored.password = "secret";
  entries.push_back(locked);
  entries.push_back(locked_stored);
  const fs::path path = dir / "all.alz";
  alztest::WriteFile(path.string(), Build(entries));

  Handle h;
  ASSERT_EQ(tq_archive_open(path.string().c_str(), nullptr, nullptr, &h.a), TQ_OK);
  const auto items = List(h.a);
  EXPECT_EQ(items[0].method, "Store");
  EXPECT_EQ(items[1].method, "Deflate");
  EXPECT_EQ(items[2].method, "BZip2");
  EXPECT_EQ(items[6].method, "Deflate ZipCrypto");
  EXPECT_EQ(items[6].flags, TQ_ITEM_ENCRYPTED | TQ_ITEM_CRC_KNOWN);
  EXPECT_TRUE(tq_archive_flags(h.a) & TQ_ARCHIVE_HAS_ENCRYPTED);
  Report report;
  ASSERT_EQ(Extract(h.a, dir / "out", report.r, "secret", nullptr, nullptr, 4), TQ_OK);
  EXPECT_TRUE(report.entries().empty());
  auto want = Expected(entries);
  want["sub"] = "<dir>";
  want["sub/deep"] = "<dir>";
  EXPECT_EQ(Tree(dir / "out"), want);
  // The unalz here extracts method 1 entries (either form) as empty files; it checks the
  // rest.
  entries.erase(entries.begin() + 2, entries.begin() + 4);
  want.erase("bzip2.txt");
  want.erase("variant.txt");
  const fs::path for_unalz = dir / "no_bzip2.alz";
  alztest::WriteFile(for_unalz.string(), Build(entries));
  EXPECT_EQ(Unalz(for_unalz, dir / "unalz", "secret"), want);
}

TEST(AlzExtract, AnItemOver4MiBStreamsToItsFile) {
  TempDir dir;
  // 5243003 bytes, so the total of both files is 5243103; the odd 123 leaves a remainder for block
  // sizes that are powers of two.
  Bytes big = Text(5 * 1048576 + 123, 9);
  const std::vector<Entry> entries = {File("big.txt", big, 2), File("small.txt", Text(100, 1), 2)};
  Handle h;
  const Bytes archive = Build(entries);
  ASSERT_EQ(OpenMemory(archive, h), TQ_OK);
  Report report;
  tq_progress* progress = tq_progress_new();
  tq_extract_options o;
  tq_extract_options_default(&o);
  // Kept in a variable because o.destination holds only the pointer and extraction reads it later.
  const std::string d = (dir / "out").string();
  o.destination = d.c_str();
  o.download_mark = 0;
  ASSERT_EQ(tq_archive_extract(h.a, &o, nullptr, 0, nullptr, progress, report.r), TQ_OK);
  tq_progress_info info;
  tq_progress_get(progress, &info);
  EXPECT_EQ(info.bytes_done, big.size() + 100);
  EXPECT_EQ(info.bytes_done, info.bytes_total);
  tq_progress_free(progress);
  EXPECT_TRUE(report.entries().empty());
  EXPECT_EQ(Tree(dir / "out"), Expected(entries));
}

TEST(AlzExtract, UnsupportedMethodsAreReportedWithTheirTexts) {
  Entry obfuscated = File("o.bin", Text(30, 1), 3);
  Entry unknown = File("u.bin", Text(30, 2), 7);
  TempDir dir;
  Handle h;
  const Bytes archive = Build({obfuscated, unknown});
  ASSERT_EQ(OpenMemory(archive, h), TQ_OK);
  const auto items = List(h.a);
  EXPECT_EQ(items[0].method, "Deflate (obfuscated)");
  EXPECT_EQ(items[1].method, "Unknown");
  EXPECT_TRUE(items[1].flags & TQ_ITEM_FOREIGN_METHOD);
  Report report;
  EXPECT_EQ(Extract(h.a, dir / "out", report.r), TQ_FINISHED_WITH_ERRORS);
  const std::vector<std::pair<int32_t, std::string>> want = {
      {TQ_PROBLEM_UNSUPPORTED, "o.bin: unsupported method: Deflate (obfuscated) (3)"},
      {TQ_PROBLEM_UNSUPPORTED, "u.bin: unsupported method: Unknown (7)"}};
  auto got = report.entries();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  for (uint64_t i : {0, 1}) {
    uint8_t* data = nullptr;
    uint64_t size = 0;
    bool cut = false;
    // A direct read answers with the specific code, while the extraction above answers with the
    // general TQ_FINISHED_WITH_ERRORS.
    EXPECT_EQ(tq_archive_read_item(h.a, i, 100, nullptr, nullptr, &data, &size, &cut), TQ_UNSUPPORTED);
  }
}

TEST(AlzRead, ALimitBelowTheSizeGivesExactlyThatMany) {
  const Bytes content = Text(5000, 4);
  Handle h;
  const Bytes archive = Build({File("x.txt", content, 2)});
  ASSERT_EQ(OpenMemory(archive, h), TQ_OK);
  // The values lie on both sides of the 5000-byte size: 4999 returns 4999 bytes with cut set, 5000
  // returns the whole content with cut clear, and a limit of 0 succeeds with no bytes.
  for (uint64_t limit : {uint64_t(0), uint64_t(1), uint64_t(999), uint64_t(4999), uint64_t(5000), uint64_t(1) << 30}) {
    SCOPED_TRACE(limit);
    uint8_t* data = nullptr;
    uint64_t size = 0;
    bool cut = false;
    ASSERT_EQ(tq_archive_read_item(h.a, 0, limit, nullptr, nullptr, &data, &size, &cut), TQ_OK);
    const uint64_t want = std::min<uint64_t>(limit, content.size());
    ASSERT_EQ(size, want);
    EXPECT_EQ(cut, want < content.size());
    EXPECT_TRUE(size == 0 || std::equal(data, data + size, content.begin()));
    tq_free(data);
  }
}

// ---- ZipCrypto ----

TEST(AlzCrypto, TheCheckByteComesFromTheTimeWhenBit3IsSet) {
  TempDir dir;
  Entry e = File("t.txt", Text(2000, 5), 2);
  e.password = "pw";
  e.check_from_time = true;
  e.dos_time = 0x5A21AB00;  // the time's second byte differs from the CRC's top byte
  // If both candidates for the check byte were equal, a reader using the wrong one would pass too.
  // Here the time gives 0xAB.
  ASSERT_NE(uint8_t(e.dos_time >> 8), uint8_t(crc32(0, e.content.data(), static_cast<uInt>(e.content.size())) >> 24));
  const fs::path path = dir / "t.alz";
  alztest::WriteFile(path.string(), Build({e}));
  Handle h;
  ASSERT_EQ(tq_archive_open(path.string().c_str(), nullptr, nullptr, &h.a), TQ_OK);
  Report report;
  EXPECT_EQ(Extract(h.a, dir / "out", report.r, "pw"), TQ_OK);
  EXPECT_TRUE(report.entries().empty());
  EXPECT_EQ(Tree(dir / "out"), Expected({e}));
  // (unalz always takes the check byte from the CRC and refuses this one.)
}

TEST(AlzCrypto, TheSearchMovesFromAWrongToARightCandidate) {
  TempDir dir;
  Entry e = File("t.txt", Text(4000, 6), 2);
  e.password = "right";
  Handle h;
  const Bytes archive = Build({e});
  ASSERT_EQ(OpenMemory(archive, h), TQ_OK);
  Prompt prompt;
  // The first answer fails and the second is tried within the same Extract call, so asked must
  // reach 2.
  prompt.answers = {"wrong", "right"};
  Report report;
  EXPECT_EQ(Extract(h.a, dir / "out", report.r, nullptr, &prompt.callbacks), TQ_OK);
  EXPECT_EQ(prompt.asked, 2);
  EXPECT_TRUE(report.entries().empty());
  EXPECT_EQ(Tree(dir / "out"), Expected({e}));

  // Reading into memory finds it again from what the archive now knows.
  uint8_t* data = nullptr;
  uint64_t size = 0;
  bool cut = false;
  // No prompt callbacks are passed, so the password can come only from what the handle kept after
  // the extraction.
  ASSERT_EQ(tq_archive_read_item(h.a, 0, 1 << 20, nullptr, nullptr, &data, &size, &cut), TQ_OK);
  EXPECT_EQ(Bytes(data, data + size), e.content);
  tq_free(data);

  // A new handle is needed, because h already knows the right password. The prompt has no answers,
  // so the search runs dry.
  Handle fresh;
  ASSERT_EQ(OpenMemory(archive, fresh), TQ_OK);
  Prompt none;
  Report missing;
  EXPECT_EQ(Extract(fresh.a, dir / "none", missing.r, nullptr, &none.callbacks), TQ_BAD_PASSWORD);
  ASSERT_EQ(missing.entries().size(), 1u);
  EXPECT_EQ(missing.entries()[0], std::make_pair(int32_t(TQ_PROBLEM_PASSWORD), std::string("t.txt: wrong or missing password")));
  EXPECT_EQ(tq_archive_read_item(fresh.a, 0, 100, &none.callbacks, nullptr, &data, &size, &cut), TQ_BAD_PASSWORD);
}

TEST(AlzCrypto, AnEncryptedEntryWithAFewPackedBytesAndNothingUnpackedIsDecoded) {
  struct Row {
    const char* what;
    bool encrypted;
    Bytes packed;  // stored data
    uint8_t method;
    bool problem;
  };
  Bytes empty_deflate = {0x03, 0x00};
  // Each entry declares 0 unpacked bytes. The Deflate stream decodes to nothing and agrees; the
  // stray bytes are stored data, so decrypting yields 16 or 1 bytes too many. Without encryption
  // the same 16 bytes are passed over and an empty file results.
  const Row rows[] = {
      {"encrypted empty Deflate stream", true, empty_deflate, 2, false},
      {"encrypted 16 stray bytes", true, Bytes(16, 'z'), 0, true},
      {"encrypted 1 stray byte", true, Bytes(1, 'z'), 0, true},
      {"plain 16 bytes are not looked at", false, Bytes(16, 'z'), 0, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TempDir dir;
    Entry e = File("e.bin", {}, r.method);
    e.packed = r.packed;
    // One-byte size fields are enough for 16, as Build leaves the 12-byte encryption header out of
    // the packed size.
    e.width = 1;
    if (r.encrypted) e.password = "pw";
    Handle h;
    const Bytes archive = Build({e});
    ASSERT_EQ(OpenMemory(archive, h), TQ_OK);
    Report report;
    const tq_result res = Extract(h.a, dir / "out", report.r, "pw");
    EXPECT_EQ(!report.entries().empty(), r.problem);
    EXPECT_EQ(res == TQ_OK, !r.problem);
    if (!r.problem) {
      EXPECT_EQ(Tree(dir / "out"), (std::map<std::string, std::string>{{"e.bin", ""}}));
    }
  }
}

// ---- Hostile input ----

TEST(AlzHostile, PathsLeavingTheDestinationAreContained) {
  TempDir dir;
  const std::vector<Entry> entries = {File("../evil.txt", Text(10, 1), 0), File("/abs/x.txt", Text(10, 2), 0),
                                      File("ok/../../up.txt", Text(10, 3), 0)};
  Handle h;
  const Bytes archive = Build(entries);
  ASSERT_EQ(OpenMemory(archive, h), TQ_OK);
  Report report;
  // The result is ignored: whether such an entry is renamed or refused does not matter here, only
  // where files end up.
  Extract(h.a, dir / "out", report.r);
  // Takes the tree of the folder above out, so that a file written one level too high is seen.
  const auto tree = Tree(dir.path());
  for (const auto& [path, content] : tree) EXPECT_EQ(path.rfind("out", 0), 0u) << path;
  EXPECT_EQ(tree.count("out/abs/x.txt"), 1u);
  EXPECT_EQ(tree.count("out/evil.txt") + tree.count("evil.txt") + tree.count("up.txt"), 0u);
}

TEST(AlzHostile, AMillionTinyHeadersOpenWithinBounds) {
  Bytes b = {'A', 'L', 'Z', 1, 0, 0, 0, 0};
  const size_t n = 1000000;
  b.reserve(8 + n * 14 + 16);
  for (size_t i = 0; i < n; ++i) {
    // The smallest entry form: mark, name length 1, attribute, time, descriptor 0 for no size
    // fields, a zero and a one-letter name, 14 bytes in all. The names repeat after 26, so the
    // count also shows that duplicates are kept.
    const uint8_t h[14] = {'B', 'L', 'Z', 1, 1, 0, 0x20, 0, 0, 0x21, 0x5A, 0, 0, static_cast<uint8_t>('a' + i % 26)};
    b.insert(b.end(), h, h + 14);
  }
  // The proper end mark matters, since a missing one alone would set the damaged flag.
  const Bytes tail = alztest::Tail(false);
  b.insert(b.end(), tail.begin(), tail.end());
  Handle h;
  ASSERT_EQ(OpenMemory(b, h), TQ_OK);
  EXPECT_EQ(tq_archive_count(h.a), n);
  EXPECT_FALSE(tq_archive_flags(h.a) & TQ_ARCHIVE_DAMAGED);
}

}  // namespace
