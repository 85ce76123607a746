// Opening ZIP archives: the end record, ZIP64, the directory's place, the count, overlaps,
// times, folders and hostile directories.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>

#include "tests/support/TestSupport.h"
#include "tq/core/time_convert.h"
#include "tq/ops/extract_sink.h"
#include "tq/ops/op_env.h"
#include "tq/ops/report.h"
#include "tq/zip/zip_archive.h"
#include "zip_builder_testutil.h"

namespace {

using namespace ziptest;
using testsupport::Quote;

using testsupport::TempDir;

// Checks how tq::ZipArchive opens archives that are well formed, odd, wrapped past their field
// widths or malformed. Most tests describe an archive as a Layout of Entry values, turn it into
// bytes with Build, and pass them to OpenBytes, which returns the archive together with the buffer
// it reads. Tests on real files run zip, 7z or python3 in a temporary directory and open the
// result by path through OpenFile. Assertions then compare items (what a user sees), entries (what
// the directory says) and the archive flags. The process-wide TZ variable is shared state: tests
// that compare times set it and call tzset before opening.
struct Opened {
  Bytes bytes;
  // Declared after bytes, so it is destroyed first and the archive does not outlive the buffer it
  // was given.
  std::unique_ptr<tq::ZipArchive> zip = std::make_unique<tq::ZipArchive>();
  tq_result result = -1;
};

// The bytes stay with the archive that reads them.
std::unique_ptr<Opened> OpenBytes(Bytes bytes, int32_t cp = 0) {
  auto o = std::make_unique<Opened>();
  // The move comes before data() is taken, so the pointer in the params refers to the buffer held
  // by the heap object. Returning the unique_ptr leaves that buffer where it is.
  o->bytes = std::move(bytes);
  tq::OpenParams p;
  p.memory = o->bytes.data();
  p.memory_size = o->bytes.size();
  p.codepage = cp;
  o->result = o->zip->open(p);
  return o;
}

// The caller owns the archive because several tests go on to call data_start, entry_span or
// read_item on it. The code page stays at the default of OpenParams.
tq_result OpenFile(tq::ZipArchive& zip, const std::string& path) {
  tq::OpenParams p;
  p.path = path;
  return zip.open(p);
}

// The CRC is computed from the data here; method, offset, attributes and the rest keep the
// builder's defaults. Tests change single fields afterwards, so a case differs from a plain entry
// only in what it sets.
Entry Stored(const std::string& name, const std::string& text) {
  Entry e;
  e.name = name;
  e.data = FromString(text);
  e.crc = Crc(e.data);
  return e;
}

Layout TwoFiles() {
  Layout l;
  l.entries = {Stored("a.txt", "alpha"), Stored("b.txt", "bravo")};
  return l;
}

// True when a local header signature, PK 3 4, stands at off. The length test runs first, so an
// offset in the last three bytes gives false instead of a read past the buffer.
bool LocalAt(const Opened& o, uint64_t off) {
  const Bytes& b = o.bytes;
  return off + 4 <= b.size() && b[off] == 'P' && b[off + 1] == 'K' && b[off + 2] == 3 &&
         b[off + 3] == 4;
}

// DOS times in a ZIP carry no zone and are read as local time, so an expected Unix time holds only
// under a fixed TZ. tzset makes the C library take up the new value. The setting stays in the
// process after the test.
class TzUtc : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// ---- The end record ----

struct TailCase {
  const char* what;
  Layout layout;
  // Every bit here must be set after opening, and no bit of flags_clear may be. A flag named in
  // neither mask goes unchecked.
  uint32_t flags_set;
  uint32_t flags_clear;
};

TEST(ZipEndRecord, FoundAndFlaggedAsTheLayoutSays) {
  std::vector<TailCase> cases;
  {
    Layout l = TwoFiles();
    Bytes stray = FromString("note PK");
    // The fake record starts 5 bytes into the comment: 4 signature bytes and 18 zeros make the 22
    // bytes of an end record. Its zero comment length makes it end 3 bytes before the end of the
    // file, while the comment of the real record reaches the end exactly. A backward search that
    // took the first signature it met would see an empty archive.
    stray.insert(stray.end(), {5, 6});
    stray.insert(stray.end(), 18, 0);  // a stray end record whose comment length is 0
    stray.insert(stray.end(), {'e', 'n', 'd'});
    l.comment = stray;
    cases.push_back({"stray end signature inside the comment", l, tq::kArchiveModifiable,
                     tq::kArchiveDamaged | tq::kArchiveTrailingData});
  }
  {
    Layout l = TwoFiles();
    l.comment = FromString("comment");
    l.trailing = FromString("bytes after the comment");
    cases.push_back({"bytes after the comment", l, tq::kArchiveTrailingData,
                     tq::kArchiveDamaged | tq::kArchiveModifiable});
  }
  {
    Layout l = TwoFiles();
    // The stored offsets do not count these bytes, unlike in the split mark case below, so the
    // reader has to find the shift of 1000 itself. That is what the prefix flag reports.
    l.prefix = Bytes(1000, 0x90);
    cases.push_back({"1000-byte prefix", l, tq::kArchivePrefixData | tq::kArchiveTrailingData,
                     tq::kArchiveDamaged | tq::kArchiveModifiable});
  }
  {
    Layout l = TwoFiles();
    // The first local header stands at offset 4 and the stored offsets already say so. The mark
    // must not count as foreign data, so the archive stays modifiable.
    l.prefix = {'P', 'K', 7, 8};
    l.offsets_count_prefix = true;  // as in the first volume of a split set
    cases.push_back({"split mark at offset 0", l, tq::kArchiveModifiable,
                     tq::kArchiveTrailingData | tq::kArchiveDamaged | tq::kArchivePrefixData});
  }
  {
    Layout l = TwoFiles();
    // 24 zero bytes and the 16-byte magic give a 40-byte block between the last entry and the
    // directory. No offset is wrong, yet the bytes belong to no entry, so the archive must not be
    // offered for changes.
    Bytes block(24, 0);
    const std::string magic = "APK Sig Block 42";
    block.insert(block.end(), magic.begin(), magic.end());
    l.before_directory = block;
    cases.push_back({"Android signing block before the directory", l, tq::kArchiveTrailingData,
                     tq::kArchiveDamaged | tq::kArchiveModifiable | tq::kArchivePrefixData});
  }
  {
    Layout l = TwoFiles();
    l.zip64 = true;
    l.locator_offset = 999999;  // stale: the record stands right in front of the locator
    cases.push_back({"ZIP64 record found when the locator is wrong", l, tq::kArchiveModifiable,
                     tq::kArchiveDamaged});
  }
  for (const TailCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto o = OpenBytes(Build(c.layout));
    ASSERT_EQ(o->result, TQ_OK);
    ASSERT_EQ(o->zip->items.size(), 2u);
    EXPECT_EQ(o->zip->items[0].path, "a.txt");
    EXPECT_EQ(o->zip->items[1].path, "b.txt");
    // Comparing with the whole mask demands all of its bits; a plain truth test would pass with
    // one of two.
    EXPECT_EQ(o->zip->flags & c.flags_set, c.flags_set);
    EXPECT_EQ(o->zip->flags & c.flags_clear, 0u);
    // Right names prove only that the directory was found. This proves that the offsets, after any
    // prefix correction, land on local headers.
    for (const tq::ZipEntry& e : o->zip->entries) EXPECT_TRUE(LocalAt(*o, e.header_offset));
  }
}

// header_offset is a position in the file, with the prefix already added, so the same layout
// opened with and without the 1000 bytes must differ by exactly 1000 for both entries.
TEST(ZipEndRecord, PrefixShiftsEveryOffset) {
  Layout l = TwoFiles();
  auto plain = OpenBytes(Build(l));
  l.prefix = Bytes(1000, 'x');
  auto shifted = OpenBytes(Build(l));
  ASSERT_EQ(shifted->result, TQ_OK);
  for (size_t i = 0; i < 2; ++i)
    EXPECT_EQ(shifted->zip->entries[i].header_offset, plain->zip->entries[i].header_offset + 1000);
}

// An archive without entries is valid: it opens as TQ_OK and can be modified, unlike the inputs of
// the next test.
TEST(ZipEndRecord, EndRecordAloneOpensEmpty) {
  auto o = OpenBytes(Build(Layout{}));
  EXPECT_EQ(o->result, TQ_OK);
  EXPECT_TRUE(o->zip->items.empty());
  EXPECT_TRUE(o->zip->flags & tq::kArchiveModifiable);
}

TEST(ZipEndRecord, NotAZip) {
  struct Case {
    const char* what;
    Bytes bytes;
    tq_result want;
  };
  // The fixed part of an end record takes 22 bytes, so 21 cannot hold one. The second input is
  // long enough but has no signature to find.
  const std::vector<Case> cases = {
      {"shorter than an end record", Bytes(21, 0), TQ_NOT_ARCHIVE},
      {"no end signature", Bytes(5000, 'z'), TQ_NOT_ARCHIVE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(OpenBytes(c.bytes)->result, c.want);
  }
}

// ---- Real archives made by zip ----

class ZipTool : public ::testing::Test {
 protected:
  // The zone is set before zip runs, because the tool stores local DOS times and TimeText formats
  // in UTC. The tree mixes a small text with a fixed time, 200,000 bytes that do not compress,
  // 300,000 that compress well, a folder and a symbolic link.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_TRUE(testsupport::HaveTool("zip"));
    const std::string d = Quote(dir.path().string());
    ASSERT_EQ(testsupport::Run("cd " + d + " && mkdir -p src/sub && printf 'hello world\\n' > src/a.txt && "
                  "head -c 200000 /dev/urandom > src/sub/r.bin && "
                  "yes pellora | head -c 300000 > src/sub/t.txt && ln -s a.txt src/link && "
                  "touch -d '2021-06-01 12:34:56' src/a.txt")
                  .exitCode,
              0);
  }
  // Runs inside src, so names carry no src/ prefix, and writes one level up, so the archive does
  // not pack itself. Without -y in args, zip follows the link and stores the file it points to.
  std::string Zip(const std::string& args, const std::string& name) {
    const std::string d = Quote(dir.path().string());
    auto r = testsupport::Run("cd " + d + "/src && zip -q " + args + " ../" + name + " -r . 2>&1");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return (dir / name).string();
  }
  TempDir dir;
};

struct ZipInfoLine {
  // Mode and time stay as the text unzip prints. The tests turn the archive's own values into the
  // same form with ModeText and TimeText.
  std::string mode, name;
  uint64_t size = 0, packed = 0;
  std::string method, time;
};

// unzip -Z is the oracle of names, sizes, modes and times.
std::vector<ZipInfoLine> ZipInfo(const std::string& path) {
  auto r = testsupport::Run("unzip -Z -l -T " + Quote(path));
  std::vector<ZipInfoLine> out;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    // Entry lines start with a mode of 10 characters such as -rw-r--r--. The length and
    // first-character tests drop the archive heading and the totals line.
    if (line.size() < 10 || (line[0] != '-' && line[0] != 'd' && line[0] != 'l')) continue;
    std::istringstream f(line);
    ZipInfoLine z;
    std::string ver, host, type;
    // A line reads like "-rw-r--r-- 3.0 unx 12 tx 12 stor 20210601.123456 a.txt": eight columns go
    // through the stream, with version, host and text type discarded.
    f >> z.mode >> ver >> host >> z.size >> type >> z.packed >> z.method >> z.time;
    // The rest of the line is the name, so spaces inside it survive; the padding in front is
    // stripped next.
    std::getline(f, z.name);
    z.name.erase(0, z.name.find_first_not_of(' '));
    out.push_back(z);
  }
  return out;
}

// The top four bits of a Unix mode give the file type: 0x4000 a folder, 0xA000 a link, and
// everything else is shown as a plain file. The loop moves one bit down from 0400 through the nine
// permissions, so 0100644 becomes -rw-r--r--. Setuid, setgid and sticky bits are not rendered.
std::string ModeText(uint32_t mode) {
  std::string s = (mode & 0xF000) == 0x4000 ? "d" : (mode & 0xF000) == 0xA000 ? "l" : "-";
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) s += (mode & (0400 >> i)) ? rwx[i] : '-';
  return s;
}

// Uses UTC to match the TZ of the fixture: 1622550896 becomes 20210601.123456, the form unzip -T
// prints.
std::string TimeText(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%d.%H%M%S", &tm);
  return buf;
}

TEST_F(ZipTool, ListingAgreesWithUnzip) {
  // -y keeps the link as a link, -0 stores, -9 compresses hardest and -fz forces ZIP64 fields even
  // for small files.
  const std::vector<std::string> args = {"-y", "-y -0", "-y -9", "-y -fz"};
  for (const std::string& a : args) {
    SCOPED_TRACE(a);
    const std::string path = Zip(a, "t.zip");
    tq::ZipArchive zip;
    ASSERT_EQ(OpenFile(zip, path), TQ_OK);
    const std::vector<ZipInfoLine> oracle = ZipInfo(path);
    ASSERT_EQ(oracle.size(), zip.items.size());
    for (size_t i = 0; i < oracle.size(); ++i) {
      const tq::Item& it = zip.items[i];
      std::string name = oracle[i].name;
      // unzip shows a folder with a closing slash, while an Item keeps the bare path and tells the
      // kind by kItemFolder.
      if (!name.empty() && name.back() == '/') name.pop_back();
      EXPECT_EQ(it.path, name);
      EXPECT_EQ(it.size, oracle[i].size) << name;
      EXPECT_EQ(it.packed_size, oracle[i].packed) << name;
      EXPECT_EQ(ModeText(it.mode), oracle[i].mode) << name;
      EXPECT_EQ(TimeText(it.mtime), oracle[i].time) << name;
      EXPECT_EQ((it.flags & tq::kItemFolder) != 0, oracle[i].mode[0] == 'd') << name;
      EXPECT_EQ((it.flags & tq::kItemSymlink) != 0, oracle[i].mode[0] == 'l') << name;
    }
    if (a.find("-fz") != std::string::npos)
      for (const tq::ZipEntry& e : zip.entries)
        if (!e.is_dir) {
          // With forced ZIP64, at least one of the two sizes must have come from the ZIP64 field.
          // If both were still marked as 32-bit, the extra field was not used.
          EXPECT_FALSE(e.size32 && e.packed32) << e.name;
        }
    EXPECT_TRUE(zip.flags & tq::kArchiveModifiable);
    // zip updates an archive that already exists, so the file of the last round has to go before
    // the next set of options.
    std::remove(path.c_str());
  }
}

TEST_F(ZipTool, SplitVolumesJoin) {
  const std::string path = Zip("-s 64k", "s.zip");
  tq::ZipArchive zip;
  // The path names the last volume, which holds the end record; the archive has to find the
  // earlier ones itself.
  ASSERT_EQ(OpenFile(zip, path), TQ_OK);
  EXPECT_GT(zip.volume_paths().size(), 1u);
  EXPECT_TRUE(zip.flags & tq::kArchiveMultiVolume);
  EXPECT_FALSE(zip.flags & tq::kArchiveModifiable);
  EXPECT_FALSE(zip.flags & tq::kArchiveDamaged);
  EXPECT_EQ(zip.items.size(), ZipInfo(path).size());
  for (size_t i = 0; i < zip.entries.size(); ++i) {
    // Resolving the data start means reaching the local header, so this covers the directory's
    // volume numbers and offsets for each entry.
    uint64_t start = 0;
    EXPECT_TRUE(zip.data_start(i, start)) << zip.entries[i].name;
  }
  // The 200,000 random bytes cannot shrink, so their entry spans volumes of 64 KiB: read
  // through them, it is its source.
  size_t at = zip.items.size();
  // An item index for read_item. It starts at items.size(), so a missing file fails the assertion
  // below instead of reading out of range.
  for (size_t i = 0; i < zip.items.size(); ++i)
    if (zip.items[i].path == "sub/r.bin") at = i;
  ASSERT_LT(at, zip.items.size());
  size_t entry = zip.entries.size();
  // entry_span takes an index into entries, not items. The lookup is done again by name, so the
  // test does not rely on both lists having the same order.
  for (size_t i = 0; i < zip.entries.size(); ++i)
    if (zip.entries[i].name == "sub/r.bin") entry = i;
  uint64_t start = 0, length = 0;
  ASSERT_TRUE(zip.entry_span(entry, start, length));
  // A span longer than 131,072 bytes cannot fit in two volumes of 65,536, so the read below has to
  // cross at least two volume borders.
  EXPECT_GT(length, 2u * 65536);
  tq::OpEnv env(nullptr, nullptr, nullptr);
  tq::ItemBytes bytes;
  // Starts as true so that the check below proves read_item cleared it. The limit of 1 << 20 bytes
  // is well above the 200,000 of the file.
  bool truncated = true;
  ASSERT_EQ(zip.read_item(at, 1 << 20, env, bytes, truncated), TQ_OK);
  EXPECT_FALSE(truncated);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), testsupport::ReadBytes(dir / "src/sub/r.bin"));
}

TEST_F(ZipTool, StubWithAdjustedOffsets) {
  const std::string path = Zip("", "p.zip");
  const std::string d = Quote(dir.path().string());
  // zip -A rewrites the offsets to count the 3,000 bytes in front. The reader then has nothing to
  // shift, so the prefix flag stays clear, in contrast to the 1000-byte prefix case. The bytes
  // outside the entries are still reported and still rule out modification.
  ASSERT_EQ(testsupport::Run("cd " + d + " && head -c 3000 /dev/urandom > sfx && cat sfx p.zip > sfx.zip && "
                "zip -A -q sfx.zip")
                .exitCode,
            0);
  tq::ZipArchive zip;
  ASSERT_EQ(OpenFile(zip, (dir / "sfx.zip").string()), TQ_OK);
  EXPECT_TRUE(zip.flags & tq::kArchiveTrailingData);
  EXPECT_FALSE(zip.flags & (tq::kArchivePrefixData | tq::kArchiveDamaged));
  EXPECT_FALSE(zip.flags & tq::kArchiveModifiable);
  for (size_t i = 0; i < zip.entries.size(); ++i) {
    uint64_t start = 0;
    EXPECT_TRUE(zip.data_start(i, start));
  }
}

TEST_F(ZipTool, EntrySpanCoversLocalHeaderToDescriptor) {
  // Streamed input gives data descriptors.
  const std::string d = Quote(dir.path().string());
  // The output pipe cannot be rewound, so zip cannot go back to fill in the sizes in the local
  // header and writes them after the data.
  ASSERT_EQ(testsupport::Run("cd " + d + " && cat src/sub/t.txt | zip -q - - | cat > piped.zip").exitCode, 0);
  tq::ZipArchive zip;
  ASSERT_EQ(OpenFile(zip, (dir / "piped.zip").string()), TQ_OK);
  ASSERT_EQ(zip.entries.size(), 1u);
  ASSERT_TRUE(zip.entries[0].flags & tq::kZipFlagDescriptor);
  // Starts at 1, a wrong value, so the comparison with 0 proves that the call set it.
  uint64_t start = 1, length = 0;
  ASSERT_TRUE(zip.entry_span(0, start, length));
  EXPECT_EQ(start, 0u);
  // The directory follows the entry at once.
  Bytes b = testsupport::ReadBytes(dir / "piped.zip");
  // With a single entry starting at 0, its length is also the offset of the directory. A span that
  // left out the descriptor would point at the descriptor or into the data, not at the PK 1 2
  // signature of a central record.
  ASSERT_LE(length + 4, b.size());
  EXPECT_EQ(b[length], 'P');
  EXPECT_EQ(b[length + 2], 1);
  EXPECT_EQ(b[length + 3], 2);
}

// ---- The entry count ----

// 70,000 empty files from Python's zipfile, with the ZIP64 records taken out again so that
// only the 16-bit count of the end record tells the number.
Bytes MakeSeventyThousand() {
  const uint16_t count = 0;
  TempDir d;
  const std::string out = (d / "many.zip").string();
  auto r = testsupport::Run("python3 -c " +
               Quote("import zipfile,sys\n"
                     "z=zipfile.ZipFile(sys.argv[1],'w')\n"
                     "for i in range(70000): z.writestr('f%05d' % i, b'')\n"
                     "z.close()\n") +
               " " + Quote(out));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  Bytes b = testsupport::ReadBytes(out);
  // Python writes no archive comment here, so the end record is exactly the last 22 bytes.
  const size_t end = b.size() - 22;
  // 76 is the 56-byte ZIP64 end record plus its 20-byte locator, which stand in front of the end
  // record.
  const size_t rec = end - 76;
  // Reads a little-endian 64-bit value by starting at its highest byte, at + 7, and shifting down
  // to at.
  auto u64 = [&](size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + i];
    return v;
  };
  // In the ZIP64 end record the directory size is at offset 40 and the directory offset at 48.
  // They are read before the resize below cuts that record off.
  const uint64_t dir_size = u64(rec + 40), dir_off = u64(rec + 48);
  Bytes e(b.begin() + end, b.end());
  b.resize(rec);
  Bytes tail;
  Put32(tail, 0x06054B50);
  Put16(tail, 0);
  Put16(tail, 0);
  Put16(tail, count);
  Put16(tail, count);
  // Both values fit in 32 bits: 70,000 central records with 6-byte names take 70,000 * 52 =
  // 3,640,000 bytes. Only the count is too large for the plain end record.
  Put32(tail, static_cast<uint32_t>(dir_size));
  Put32(tail, static_cast<uint32_t>(dir_off));
  Put16(tail, 0);
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

Bytes SeventyThousand(uint16_t count) {
  // Python runs once for the whole process; each call patches a copy, so the cases do not disturb
  // one another.
  static const Bytes made = MakeSeventyThousand();
  Bytes b = made;
  const size_t end = b.size() - 22;
  // The end record holds the count twice, for this disk at offset 8 and in total at 10, low byte
  // first. 4464 is 0x1170, stored as 70 11.
  b[end + 8] = b[end + 10] = count & 0xFF;
  b[end + 9] = b[end + 11] = count >> 8;
  return b;
}

TEST(ZipCount, SixteenBitCountWrapsCleanly) {
  struct Case {
    uint16_t count;
    bool damaged;
  };
  // 70000 - 65536 = 4464 agrees with the real number in its low 16 bits and 0xFFFF is the ZIP64
  // marker, so both are clean. 5000 agrees with neither and marks damage. In all three cases the
  // directory itself decides, and 70,000 items are listed.
  for (const Case c : {Case{70000 % 65536, false}, Case{0xFFFF, false}, Case{5000, true}}) {
    SCOPED_TRACE(c.count);
    auto o = OpenBytes(SeventyThousand(c.count));
    ASSERT_EQ(o->result, TQ_OK);
    EXPECT_EQ(o->zip->items.size(), 70000u);
    EXPECT_EQ((o->zip->flags & tq::kArchiveDamaged) != 0, c.damaged);
    EXPECT_EQ(o->zip->items[69999].path, "f69999");
  }
}

// ---- Overlapping entries ----

// The overlapping-file construction of the known non-recursive zip bomb: every file's data
// holds the local headers of the files after it and then the shared kernel. With
// `quoted`, each header is quoted in a stored Deflate block, as in its second variant.
Bytes OverlapBomb(int files, bool quoted) {
  const Bytes kernel = Deflate(Bytes(100000, 'a'));
  auto local = [](const std::string& name, uint16_t method, uint32_t packed) {
    Header h;
    h.name = name;
    h.method = method;
    h.packed = packed;
    return LocalHeader(h);
  };
  std::vector<Bytes> data(files);
  std::vector<Bytes> heads(files);
  data[files - 1] = kernel;
  const uint16_t method = quoted ? 8 : 0;
  // Goes from the last file to the first, because a local header needs the packed size of its data
  // and that data contains the later headers.
  for (int i = files - 1; i >= 0; --i) {
    const std::string name = "f" + std::to_string(i);
    heads[i] = local(name, method, static_cast<uint32_t>(data[i].size()));
    if (i == 0) break;
    Bytes d;
    if (quoted) {
      // A stored Deflate block opens with 5 bytes: the type byte, the length and its complement. A
      // header of 32 bytes gives 00 20 00 DF FF. The inflater then copies the header as output and
      // goes on to the next block.
      d.push_back(0);  // a stored block, not final
      Put16(d, static_cast<uint16_t>(heads[i].size()));
      Put16(d, static_cast<uint16_t>(~heads[i].size()));
    }
    d.insert(d.end(), heads[i].begin(), heads[i].end());
    d.insert(d.end(), data[i].begin(), data[i].end());
    data[i - 1] = d;
  }
  Bytes out = heads[0];
  out.insert(out.end(), data[0].begin(), data[0].end());
  // Where each file's local header landed inside the first file's data.
  std::vector<uint64_t> offsets(files, 0);
  // Repeats the nesting from the outside in. With 32-byte headers the files start at 0, 32, 64
  // when plain, and at 0, 37, 74 when quoted, since each quoting block puts 5 bytes in front.
  uint64_t at = heads[0].size();
  for (int i = 1; i < files; ++i) {
    at += quoted ? 5 : 0;
    offsets[i] = at;
    at += heads[i].size();
  }
  const uint64_t dir_at = out.size();
  for (int i = 0; i < files; ++i) {
    Header h;
    h.name = "f" + std::to_string(i);
    h.method = method;
    h.packed = static_cast<uint32_t>(data[i].size());
    h.size = 100000;
    // The high byte 3 of 0x031E names Unix as the host, which makes the upper 16 bits of the
    // external attributes a Unix mode, here a regular file with 0644.
    const Bytes c = CentralHeader(h, 0x031E, 0100644u << 16, static_cast<uint32_t>(offsets[i]));
    out.insert(out.end(), c.begin(), c.end());
  }
  const Bytes end = EndRecord(static_cast<uint16_t>(files), static_cast<uint32_t>(out.size() - dir_at),
                              static_cast<uint32_t>(dir_at));
  out.insert(out.end(), end.begin(), end.end());
  return out;
}

TEST(ZipOverlaps, BombEntriesAreMarked) {
  for (bool quoted : {false, true}) {
    SCOPED_TRACE(quoted ? "quoted" : "plain");
    auto o = OpenBytes(OverlapBomb(10, quoted));
    ASSERT_EQ(o->result, TQ_OK);
    ASSERT_EQ(o->zip->entries.size(), 10u);
    // The outermost entry keeps its claim to the bytes. The nine that lie within it are marked,
    // which is the 9 in the note.
    EXPECT_FALSE(o->zip->entries[0].overlaps);
    for (size_t i = 1; i < 10; ++i) EXPECT_TRUE(o->zip->entries[i].overlaps) << i;
    EXPECT_TRUE(o->zip->flags & tq::kArchiveDamaged);
    EXPECT_EQ(o->zip->damage_note,
              "9 items share their data with other items (a zip bomb with overlapping items): "
              "they are not extracted");
  }
}

TEST(ZipOverlaps, TwoRecordsForOneLocalHeader) {
  Layout l = TwoFiles();
  Entry dup = l.entries[0];
  // Adds a directory record without a local header of its own; offset 0 points it at the header of
  // a.txt. The later record is the one marked, and a.txt itself remains extractable.
  dup.write_local = false;
  dup.offset = 0;
  l.entries.push_back(dup);
  auto o = OpenBytes(Build(l));
  ASSERT_EQ(o->result, TQ_OK);
  EXPECT_FALSE(o->zip->entries[0].overlaps);
  EXPECT_FALSE(o->zip->entries[1].overlaps);
  EXPECT_TRUE(o->zip->entries[2].overlaps);
  EXPECT_EQ(o->zip->damage_note.substr(0, 2), "1 ");
  EXPECT_FALSE(o->zip->flags & tq::kArchiveModifiable);
}

// ---- Times ----

Bytes Ntfs(uint64_t filetime) {
  Bytes b;
  Put32(b, 0);
  Put16(b, 1);
  Put16(b, 24);
  Put64(b, filetime);
  Put64(b, 0);
  Put64(b, 0);
  return Extra(0x000A, b);
}
// Bit 0 of flags says that a modification time is present and bit 1 an access time. With flags 2
// the same four bytes are therefore an access time.
Bytes Ut(uint8_t flags, uint32_t t) {
  Bytes b = {flags};
  Put32(b, t);
  return Extra(0x5455, b);
}
Bytes UnixField(uint32_t t) {
  Bytes b;
  // A value far from the expected ones, so reading the two times in the wrong order would show.
  Put32(b, 1);  // access time
  Put32(b, t);
  return Extra(0x5855, b);
}

TEST_F(TzUtc, ModificationTimePrecedence) {
  // The sources hold different times, so the result tells which one was used.
  const int64_t ntfs = 1600000000, ut = 1500000000, unix_t = 1400000000;
  // A FILETIME counts 100 ns steps from 1601, which is 11,644,473,600 seconds before 1970.
  // 1600000000 becomes 132444736000000000.
  const uint64_t ft = (ntfs + 11644473600LL) * 10000000ULL;
  const int64_t dos = 1735689600;  // 2025-01-01 00:00 UTC, the builder's DOS time
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
  };
  struct Case {
    const char* what;
    Bytes extra;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"NTFS wins", cat({UnixField(unix_t), Ut(1, ut), Ntfs(ft)}), ntfs},
      {"UT over Unix", cat({UnixField(unix_t), Ut(1, ut)}), ut},
      {"Unix alone", UnixField(unix_t), unix_t},
      {"DOS alone", {}, dos},
      {"UT without a modification time hides the Unix time", cat({Ut(2, ut), UnixField(unix_t)}),
       dos},
      {"NTFS time 0 is no time", cat({Ntfs(0), Ut(1, ut)}), ut},
  };
  Layout l;
  for (const Case& c : cases) {
    Entry e = Stored(c.what, "x");
    // The times go into the central record alone, so the result has to come from the directory.
    // Entry i belongs to case i, since they share one archive.
    e.central_extra = c.extra;
    l.entries.push_back(e);
  }
  auto o = OpenBytes(Build(l));
  ASSERT_EQ(o->result, TQ_OK);
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(o->zip->items[i].mtime, cases[i].want) << cases[i].what;
}

TEST(ZipTimes, DosTimesAsTheCoreConvertsThem) {
  // Around the daylight-saving changes of a zone that has them.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  auto dos = [](int y, int mo, int d, int h, int mi, int s) {
    // Packs the date into the high 16 bits and the time into the low 16, with seconds in steps of
    // two. 2021-06-01 12:59:58 is 0x52C1677D.
    return static_cast<uint32_t>((y - 1980) << 25 | mo << 21 | d << 16 | h << 11 | mi << 5 | s / 2);
  };
  // Includes 02:30 on the day the clock skips that hour, 02:30 on the day it comes twice, the
  // first DOS date, and fields no calendar has, such as February 30 at 25:63 or month 0. The test
  // fixes no value for these, only that the archive agrees with dos_to_unix.
  const std::vector<uint32_t> times = {
      dos(2021, 3, 28, 1, 59, 58), dos(2021, 3, 28, 2, 30, 0),  dos(2021, 3, 28, 3, 0, 2),
      dos(2021, 10, 31, 2, 30, 0), dos(2021, 10, 31, 3, 15, 4), dos(1980, 1, 1, 0, 0, 0),
      dos(2021, 6, 1, 12, 59, 58), dos(2021, 6, 1, 12, 0, 0),   dos(2021, 2, 30, 25, 63, 62),
      dos(2021, 0, 1, 0, 0, 0)};
  Layout l;
  for (uint32_t t : times) {
    Entry e = Stored("t" + std::to_string(l.entries.size()), "x");
    e.dos_time = t;
    l.entries.push_back(e);
  }
  auto o = OpenBytes(Build(l));
  ASSERT_EQ(o->result, TQ_OK);
  for (size_t i = 0; i < times.size(); ++i)
    EXPECT_EQ(o->zip->items[i].mtime, tq::dos_to_unix(times[i])) << i;
  // Leaves UTC behind, so tests that run later in this process do not get the Berlin zone.
  setenv("TZ", "UTC", 1);
  tzset();
}

// ---- Folders and names ----

TEST(ZipNames, FolderRules) {
  struct Case {
    const char* what;
    std::string raw;
    // The high byte is the host: 0 for DOS or Windows, 3 for Unix. It decides whether a backslash
    // is a separator and whether external holds DOS attributes in its low byte or a Unix mode in
    // its upper half.
    uint16_t made_by;
    uint32_t external;
    int32_t cp;
    std::string path;
    bool folder;
  };
  // A folder can be told by its closing separator, by DOS attribute 0x10 or by the Unix type. The
  // Shift-JIS row guards an order: its second byte equals a backslash, so replacing separators
  // before decoding would tear the character apart and turn a file into a folder. A name of one
  // slash leaves an empty path but is still a folder.
  const std::vector<Case> cases = {
      {"slash", "docs/", 0x031E, 0, 0, "docs", true},
      {"Windows backslash", "docs\\", 0x0014, 0, 0, "docs", true},
      {"Windows path with backslashes", "a\\b.txt", 0x0014, 0x20, 0, "a/b.txt", false},
      {"Unix backslash is a name byte", "x\\", 0x031E, 0100644u << 16, 0, "x\\", false},
      {"Shift-JIS trail byte 0x5C", "\x95\x5C", 0x0014, 0x20, 932, "\xE8\xA1\xA8", false},
      {"DOS folder attribute", "plain", 0x0014, 0x10, 0, "plain", true},
      {"Unix folder type", "plain", 0x031E, 040755u << 16, 0, "plain", true},
      {"dot slash", "./", 0x031E, 0, 0, ".", true},
      {"single slash", "/", 0x031E, 0, 0, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Layout l;
    Entry e;
    e.name = c.raw;
    e.made_by = c.made_by;
    e.external = c.external;
    l.entries = {e};
    auto o = OpenBytes(Build(l), c.cp);
    ASSERT_EQ(o->result, TQ_OK);
    EXPECT_EQ(o->zip->items[0].path, c.path);
    EXPECT_EQ((o->zip->items[0].flags & tq::kItemFolder) != 0, c.folder);
  }
}

Bytes UnicodePath(const std::string& raw, const std::string& utf8, uint32_t crc_delta) {
  Bytes b = {1};
  // The field stores the CRC of the raw name it was written for. A nonzero crc_delta imitates a
  // program that renamed the entry and left the old field in place.
  Put32(b, Crc(FromString(raw)) + crc_delta);
  b.insert(b.end(), utf8.begin(), utf8.end());
  return Extra(0x7075, b);
}

TEST(ZipNames, UnicodePathOnlyWhenItsCrcMatches) {
  const std::string cp949 = "\xC7\xD1\xB1\xDB.txt";  // 한글.txt
  const std::string hangul = "\xED\x95\x9C\xEA\xB8\x80.txt";
  struct Case {
    uint32_t crc_delta;
    std::string field_name;
    std::string want;
  };
  // With a matching CRC the field's name replaces the raw one. With a CRC off by 1 the field is
  // ignored and the raw bytes are decoded as code page 949.
  for (const Case& c : {Case{0, "field.txt", "field.txt"}, Case{1, "field.txt", hangul}}) {
    Layout l;
    Entry e = Stored(cp949, "x");
    e.made_by = 0x0014;
    e.external = 0x20;
    e.central_extra = UnicodePath(cp949, c.field_name, c.crc_delta);
    l.entries = {e};
    auto o = OpenBytes(Build(l), 949);
    ASSERT_EQ(o->result, TQ_OK);
    EXPECT_EQ(o->zip->items[0].path, c.want);
  }
}

TEST(ZipNames, LegacyArchivesDecodedAsDetected) {
  struct Case {
    const char* what;
    std::vector<std::string> raw;
    std::vector<std::string> want;
    int page;
  };
  const std::vector<Case> cases = {
      {"CP949",
       {"\xC7\xD1\xB1\xDB\\\xB9\xAE\xBC\xAD.txt", "\xBB\xE7\xC1\xF8.jpg"},
       {"\xED\x95\x9C\xEA\xB8\x80/\xEB\xAC\xB8\xEC\x84\x9C.txt", "\xEC\x82\xAC\xEC\xA7\x84.jpg"},
       949},
      {"CP932",
       {"\x93\xFA\x96\x7B\x8C\xEA\\\x83\x65\x83\x4C\x83\x58\x83\x67.txt"},
       {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E/\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88.txt"},
       932},
      {"CP437", {"caf\x82.txt", "r\x82sum\x82.doc"}, {"caf\xC3\xA9.txt", "r\xC3\xA9sum\xC3\xA9.doc"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Layout l;
    for (const std::string& raw : c.raw) {
      Entry e = Stored(raw, "x");
      e.made_by = 0x0014;
      e.external = 0x20;
      l.entries.push_back(e);
    }
    auto o = OpenBytes(Build(l));
    ASSERT_EQ(o->result, TQ_OK);
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(o->zip->items[i].path, c.want[i]);
    // A page of 0 in the table means that the decoded names are checked but the reported code page
    // is not.
    if (c.page) {
      EXPECT_EQ(o->zip->codepage, c.page);
    }
    EXPECT_TRUE(o->zip->legacy_names);
  }
}

TEST(ZipNames, SetCodepageRedecodes) {
  Layout l;
  Entry e = Stored("\xC7\xD1\xB1\xDB", "x");
  e.made_by = 0x0014;
  l.entries = {e};
  l.comment = FromString("\xC7\xD1");
  auto o = OpenBytes(Build(l), 949);
  ASSERT_EQ(o->result, TQ_OK);
  EXPECT_EQ(o->zip->items[0].path, "\xED\x95\x9C\xEA\xB8\x80");
  EXPECT_EQ(o->zip->comment, "\xED\x95\x9C");
  // The new names must come from the raw bytes, not from the text decoded before: the four bytes
  // that made two Korean characters now give four Latin ones.
  ASSERT_EQ(o->zip->set_codepage(1252), TQ_OK);
  EXPECT_EQ(o->zip->items[0].path, "\xC3\x87\xC3\x91\xC2\xB1\xC3\x9B");
}

// ---- Methods ----

TEST(ZipMethods, OnlyStoreAndDeflateAreOurOwn) {
  struct Case {
    uint16_t method;
    uint16_t flags;
    Bytes extra;
    bool ours;
    const char* shown;
  };
  // The AES field holds version 2, the letters AE, strength 3 for 256 bits, and then the real
  // method. Method 99 is only a wrapper, so both the name shown and the support decision depend on
  // that inner method. Strengths run from 1 to 3, so the 4 further down is invalid.
  Bytes aes_deflate = {2, 0, 'A', 'E', 3};
  Put16(aes_deflate, 8);
  Bytes aes_lzma = {2, 0, 'A', 'E', 3};
  Put16(aes_lzma, 14);
  Bytes aes_bad_strength = {2, 0, 'A', 'E', 4};
  Put16(aes_bad_strength, 8);
  // Flag bit 0 means encrypted and 0x40 strong encryption. Deflate with 0x41 is thus not handled
  // here, though its method is still shown by name.
  const std::vector<Case> cases = {
      {0, 0, {}, true, "Store"},
      {8, 0, {}, true, "Deflate"},
      {8, 1, {}, true, "Deflate"},
      {8, 0x41, {}, false, "Deflate"},
      {12, 0, {}, false, "BZip2"},
      {14, 0, {}, false, "LZMA"},
      {98, 0, {}, false, "PPMd"},
      {93, 0, {}, false, "Zstd"},
      {9, 0, {}, false, "Deflate64"},
      {99, 1, Extra(0x9901, aes_deflate), true, "Deflate"},
      {99, 1, Extra(0x9901, aes_lzma), false, "LZMA"},
      {99, 1, Extra(0x9901, aes_bad_strength), false, "Deflate"},
      {77, 0, {}, false, "Unknown"},
  };
  Layout l;
  for (const Case& c : cases) {
    // The data is plain text whatever the method says. That is enough, because the test stops at
    // opening and decompresses nothing.
    Entry e = Stored("m" + std::to_string(l.entries.size()), "data");
    e.method = c.method;
    e.flags = c.flags;
    e.central_extra = c.extra;
    l.entries.push_back(e);
  }
  auto o = OpenBytes(Build(l));
  ASSERT_EQ(o->result, TQ_OK);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tq::zip_method_supported(o->zip->entries[i]), cases[i].ours);
    // The item flag must be the exact opposite of zip_method_supported, so that the listing and
    // the decision on who extracts agree.
    EXPECT_EQ((o->zip->items[i].flags & tq::kItemForeignMethod) == 0, cases[i].ours);
    EXPECT_EQ(o->zip->items[i].method, cases[i].shown);
  }
  EXPECT_TRUE(o->zip->flags & tq::kArchiveForeignMethods);
  EXPECT_TRUE(o->zip->flags & tq::kArchiveHasEncrypted);
}

TEST(ZipMethods, SevenZipMethodsAreLeftToTheBackend) {
  if (!testsupport::HaveTool("7z")) GTEST_SKIP() << "7z missing";
  TempDir d;
  const std::string q = Quote(d.path().string());
  ASSERT_EQ(testsupport::Run("cd " + q + " && yes data | head -c 20000 > f.txt").exitCode, 0);
  struct Case {
    std::string args;
    const char* method;
    bool ours;
  };
  const std::vector<Case> cases = {
      {"-mm=BZip2", "BZip2", false},
      {"-mm=LZMA", "LZMA", false},
      {"-mm=PPMd", "PPMd", false},
      {"-mm=Deflate -mem=AES256 -ppw", "Deflate", true},
      {"-mm=LZMA -mem=AES256 -ppw", "LZMA", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string out = (d / "m.zip").string();
    // 7z a adds to an archive that exists, which would carry the settings of the previous case
    // along.
    std::remove(out.c_str());
    ASSERT_EQ(testsupport::Run("cd " + q + " && 7z a -tzip " + c.args + " m.zip f.txt").exitCode, 0);
    tq::ZipArchive zip;
    // Opens without a password even in the AES cases, since ZIP encryption of this kind leaves the
    // directory readable.
    ASSERT_EQ(OpenFile(zip, out), TQ_OK);
    ASSERT_EQ(zip.items.size(), 1u);
    EXPECT_EQ(zip.items[0].method, c.method);
    EXPECT_EQ((zip.items[0].flags & tq::kItemForeignMethod) == 0, c.ours);
    EXPECT_EQ((zip.flags & tq::kArchiveForeignMethods) == 0, c.ours);
  }
}

// ---- Hostile directories ----

TEST(ZipHostile, RefusedOrFlaggedWithBoundedMemory) {
  struct Case {
    const char* what;
    Layout layout;
    tq_result want;
    size_t items;
    bool damaged;
  };
  std::vector<Case> cases;
  {
    Layout l;
    l.zip64 = true;
    // The claim is far above the one record present. The archive opens with what the directory
    // really holds and is flagged as damaged.
    l.zip64_count = 10000000;
    l.entries = {Stored("only", "x")};
    cases.push_back({"ten million entries claimed", l, TQ_OK, 1, true});
  }
  {
    Layout l = TwoFiles();
    // Nothing can be read at that place, so this is the one case that is refused altogether.
    l.dir_offset = 0x7FFFFFF0;
    l.dir_size = 0x7FFFFFF0;
    cases.push_back({"directory past the end", l, TQ_NOT_ARCHIVE, 0, false});
  }
  {
    Layout l = TwoFiles();
    // Opening does not flag a bad local offset: both items are listed and the damaged flag stays
    // clear.
    l.entries[1].offset = 0x7FFFFFF0;
    cases.push_back({"entry offset past the end", l, TQ_OK, 2, false});
  }
  {
    Layout l;
    Entry e = Stored("z", "x");
    e.size = 0xFFFFFFFFu;
    e.packed_size = 0xFFFFFFFFu;
    Bytes short_body;
    Put64(short_body, 1);  // room for the size only
    e.central_extra = Extra(0x0001, short_body);
    e.data = FromString("x");
    l.entries = {e};
    cases.push_back({"ZIP64 field shorter than its flags need", l, TQ_OK, 1, false});
  }
  {
    Layout l = TwoFiles();
    // The second record claims more bytes than the directory has left, so reading stops there and
    // keeps the first item.
    l.entries[1].central_name_length = 60000;
    cases.push_back({"name running past the directory", l, TQ_OK, 1, true});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto o = OpenBytes(Build(c.layout));
    ASSERT_EQ(o->result, c.want);
    // A refused archive has no listing to compare, so items and damaged in such a row are not
    // looked at.
    if (c.want != TQ_OK) continue;
    EXPECT_EQ(o->zip->items.size(), c.items);
    EXPECT_EQ((o->zip->flags & tq::kArchiveDamaged) != 0, c.damaged);
    // What is reserved follows the directory's size, not the claimed count.
    EXPECT_LE(o->zip->entries.capacity(), o->bytes.size() / tq::kZipCentralSize + 1);
  }
}

TEST(ZipHostile, ShortZip64FieldKeepsTheMarkerValue) {
  Layout l;
  Entry e = Stored("z", "x");
  e.size = 0xFFFFFFFFu;
  e.packed_size = 0xFFFFFFFFu;
  Bytes body;
  // The ZIP64 field gives the unpacked size first and the packed size second. These 8 bytes serve
  // the first, so size becomes 1, while packed_size keeps 0xFFFFFFFF and counts as a 32-bit value.
  Put64(body, 1);
  e.central_extra = Extra(0x0001, body);
  l.entries = {e};
  auto o = OpenBytes(Build(l));
  ASSERT_EQ(o->result, TQ_OK);
  EXPECT_EQ(o->zip->entries[0].size, 1u);
  EXPECT_EQ(o->zip->entries[0].packed_size, 0xFFFFFFFFu);
  EXPECT_TRUE(o->zip->entries[0].packed32);
}

TEST(ZipHostile, CentralNameIsTheOneListed) {
  Layout l = TwoFiles();
  // The local header keeps a.txt, so the two names of this entry disagree.
  l.entries[0].central_name = "central.txt";
  auto o = OpenBytes(Build(l));
  ASSERT_EQ(o->result, TQ_OK);
  EXPECT_EQ(o->zip->items[0].path, "central.txt");
  // Testing it flags the other name with a note; the matching entry gets none.
  tq::OpEnv env(nullptr, nullptr, nullptr);
  tq::SinkConfig config;
  config.test_only = true;
  tq::ExtractSink sink(config, env);
  EXPECT_EQ(o->zip->extract({0, 1}, sink, env), TQ_OK);
  EXPECT_EQ(sink.finish(), TQ_OK);
  // One line in all, so b.txt, whose names agree, added nothing. The mismatch is a note and not a
  // failure: extract and finish both return TQ_OK.
  ASSERT_EQ(env.report->entries.size(), 1u);
  EXPECT_EQ(env.report->entries[0].path, "central.txt");
  EXPECT_EQ(env.report->entries[0].kind, static_cast<uint32_t>(TQ_PROBLEM_NOTE));
  EXPECT_EQ(env.report->entries[0].detail, "the local header gives another name");
}

TEST(ZipHostile, EveryTruncationOpensOrRefuses) {
  Layout l = TwoFiles();
  l.comment = FromString("c");
  const Bytes whole = Build(l);
  // Cuts the archive at each length short of the whole, through local headers, data, the directory
  // and the end record. Either answer is accepted; another error code or a crash is not.
  for (size_t n = 1; n < whole.size(); ++n) {
    auto o = OpenBytes(Bytes(whole.begin(), whole.begin() + n));
    EXPECT_TRUE(o->result == TQ_OK || o->result == TQ_NOT_ARCHIVE) << n << " " << o->result;
  }
}

}  // namespace

namespace {

// Past 4 GiB without ZIP64: a sparse file whose first entry is a stored 4 GiB + 10 bytes,
// so the second entry's offset, the first one's sizes and the directory offset all lost
// their high bit.
TEST(ZipWrapped, OffsetsAndStoredSizesFoundAgain) {
  TempDir d;
  const std::string path = (d / "wrapped.zip").string();
  // 4,294,967,306 bytes, which a 32-bit field stores as 10.
  const uint64_t big = (uint64_t(1) << 32) + 10;
  auto header = [](const std::string& name, uint32_t size) {
    Header h;
    h.name = name;
    h.packed = h.size = size;
    return h;
  };
  auto local = [&](const std::string& name, uint32_t size) { return LocalHeader(header(name, size)); };
  auto central = [&](const std::string& name, uint32_t size, uint32_t offset) {
    return CentralHeader(header(name, size), 0x031E, 0100644u << 16, offset);
  };
  const Bytes a = local("a", static_cast<uint32_t>(big));
  // The true place of the second header. With a 31-byte first header this is 4,294,967,337, and
  // the directory stores 41.
  const uint64_t b_at = a.size() + big;
  const Bytes b = local("b", 3);
  Bytes tail = b;
  tail.insert(tail.end(), {'x', 'y', 'z'});
  const uint64_t dir_at = b_at + tail.size();
  // The directory repeats the wrapped values, so the reader cannot copy the true ones from any
  // field and has to work them out from where the records stand.
  Bytes dir = central("a", static_cast<uint32_t>(big), 0);
  const Bytes cb = central("b", 3, static_cast<uint32_t>(b_at));
  dir.insert(dir.end(), cb.begin(), cb.end());
  tail.insert(tail.end(), dir.begin(), dir.end());
  const Bytes end = EndRecord(2, static_cast<uint32_t>(dir.size()), static_cast<uint32_t>(dir_at));
  tail.insert(tail.end(), end.begin(), end.end());
  {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(a.data(), 1, a.size(), f);
    // Seeking past the end leaves a hole that reads as zeros, so the 4 GiB of data need almost no
    // disk space where the file system supports sparse files.
    ASSERT_EQ(fseeko(f, static_cast<off_t>(b_at), SEEK_SET), 0);
    fwrite(tail.data(), 1, tail.size(), f);
    // Closing flushes the buffered tail; the archive opened below has to find the end record on
    // disk.
    fclose(f);
  }
  tq::ZipArchive zip;
  ASSERT_EQ(OpenFile(zip, path), TQ_OK);
  ASSERT_EQ(zip.entries.size(), 2u);
  EXPECT_EQ(zip.entries[1].header_offset, b_at);
  EXPECT_EQ(zip.entries[0].packed_size, big);
  EXPECT_EQ(zip.items[0].size, big);
  EXPECT_EQ(zip.items[1].size, 3u);
  // Wrapped values count as repaired, not as damage, but they do rule out changing the archive in
  // place.
  EXPECT_TRUE(zip.offsets_repaired);
  EXPECT_FALSE(zip.flags & tq::kArchiveModifiable);
  EXPECT_FALSE(zip.flags & tq::kArchiveDamaged);
}

}  // namespace
