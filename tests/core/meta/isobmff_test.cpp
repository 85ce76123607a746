// ISO base media walker: the Exif item of HEIF-like files (idat, extents, sizes, the file
// beyond the head) and the CMT boxes of CR3, built byte by byte.
#include <gtest/gtest.h>

#include <cstring>

#include "core/meta/Isobmff.h"
#include "core/meta/MetaContainers.h"
#include "tests/core/color/log_capture_testutil.h"
#include "tests/core/meta/meta_testutil.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace metatest;
using pellcore::ExifInfo;

// Builds HEIF-like and CR3 files in memory and checks what the ISO media walker takes from them: a
// make when the item can be reached, an empty make and often a log line when it cannot. MakeTiff
// gives the TIFF block that carries the make, Heif places it behind chosen item tables, and Cr3
// wraps such blocks in CMT boxes. ParseMemory covers files held whole in memory, while the
// ParseExifIsobmff tests add a path for data past the supplied head. Hostile offsets and every
// truncation of both layouts follow.
Bytes MakeTiff(const std::string& make) {
  TiffBuilder t;
  t.Ascii(kIfd0, 271, make);
  return t.Build();
}

// ftyp heic and a meta box with the given item list, location box and optional idat.
Bytes Heif(const Bytes& iinf, const Bytes& iloc, const Bytes& idat, const Bytes& tail = {}) {
  Bytes inner = iinf;
  Append(inner, iloc);
  if (!idat.empty()) Append(inner, Box("idat", idat));
  Bytes f = Ftyp("heic");
  Append(f, FullBox("meta", 0, inner));
  Append(f, tail);
  return f;
}

// The diagnostic log starts once per process, so every test here shares one capture.
colortest::LogCapture& Log() {
  // Built on the first call and kept until the process ends, so a test calls Log before the parse
  // whose lines it wants to find.
  static colortest::LogCapture capture;
  return capture;
}

// Uses EXPECT because ASSERT cannot stand in a function that returns a value; a failed parse still
// hands back the record.
ExifInfo ParseMemory(const Bytes& file) {
  ExifInfo info;
  EXPECT_TRUE(pellcore::ParseExifFull(file.data(), file.size(), nullptr, info));
  EXPECT_TRUE(info.containerParsed);
  return info;
}

TEST(HeifExif, ItemInIdatOrAfterTheMetaBoxIsRead) {
  const Bytes payload = ExifItemPayload(MakeTiff("Idat"));
  EXPECT_EQ(ParseMemory(HeifWithExif(payload, true)).make, L"Idat");
  EXPECT_EQ(ParseMemory(HeifWithExif(ExifItemPayload(MakeTiff("After")), false)).make, L"After");
}

TEST(HeifExif, UnsupportedLocationsLogTheirFallbackLine) {
  colortest::LogCapture& log = Log();
  const Bytes payload = ExifItemPayload(MakeTiff("X"));
  const Bytes iinf = Iinf({{1, "Exif"}});
  // The payload itself is sound in all three cases, so only the location can leave the make empty.
  // The second and third values of an item are its method and dref; the last case starts 4 bytes
  // in but keeps the full length, so it ends 4 bytes past idat.
  EXPECT_EQ(ParseMemory(Heif(iinf, Iloc({{1, 1, 1, 0, {{0, payload.size()}}}}), payload)).make, L"");
  EXPECT_EQ(ParseMemory(Heif(iinf, Iloc({{1, 2, 0, 0, {{0, payload.size()}}}}), payload)).make, L"");
  EXPECT_EQ(ParseMemory(Heif(iinf, Iloc({{1, 1, 0, 0, {{4, payload.size()}}}}), payload)).make, L"");
  EXPECT_TRUE(log.Has("[exif] isobmff unsupported (dref=1 method=1) — fallback"));
  EXPECT_TRUE(log.Has("[exif] isobmff unsupported (dref=0 method=2) — fallback"));
  EXPECT_TRUE(log.Has("[exif] isobmff idat out-of-range — fallback"));
}

TEST(HeifExif, FirstFourNonEmptyExtentsAreJoined) {
  const Bytes payload = ExifItemPayload(MakeTiff("Joined"));
  // The last quarter takes the remainder: a payload of 30 bytes gives q = 7 and extents of 7, 7, 7
  // and 9.
  const uint64_t q = payload.size() / 4;
  // An empty extent does not count; the fifth would push the item past 512 KiB if it were used.
  const IlocItem item{1, 1, 0, 0, {{0, q}, {q, 0}, {q, q}, {2 * q, q}, {3 * q, payload.size() - 3 * q}, {0, 600000}}};
  EXPECT_EQ(ParseMemory(Heif(Iinf({{1, "Exif"}}), Iloc({item}), payload)).make, L"Joined");
}

TEST(HeifExif, ItemSizesOutsideEightBytesToHalfAMebibyteAreRefused) {
  struct Case {
    size_t size;
    bool read;
  };
  // Both limits are inclusive, so each is tested with its neighbour: 7 and 8 bytes, 524288 and
  // 524289.
  for (const Case c : {Case{7, false}, Case{8, true}, Case{524288, true}, Case{524289, false}}) {
    // The payload starts with the TIFF block, with no offset field before it, so c.size is the
    // whole item size. Eight bytes hold just a TIFF header and no directory, which is why the make
    // is compared for the larger sizes alone.
    Bytes payload = c.size > 8 ? MakeTiff("Sized") : Bytes{'I', 'I', 42, 0, 8, 0, 0, 0};
    payload.resize(c.size, 0);
    const Bytes f = HeifWithExif(payload, false);
    std::vector<uint8_t> raw;
    pellcore::ExtractIsobmffExifTiff(f.data(), f.size(), raw);
    EXPECT_EQ(!raw.empty(), c.read) << c.size;
    if (c.size > 8) { EXPECT_EQ(ParseMemory(f).make, c.read ? L"Sized" : L"") << c.size; }
  }
}

TEST(HeifExif, ItemIdZeroIsPassedOver) {
  const Bytes good = ExifItemPayload(MakeTiff("Second"));
  // Item 0 points at these 16 filler bytes and item 2 at the block after them, so taking the first
  // Exif entry would leave the make empty.
  Bytes idat = Bytes(16, 0xEE);
  Append(idat, good);
  const Bytes iinf = Iinf({{0, "Exif"}, {2, "Exif"}});
  const Bytes iloc = Iloc({{0, 1, 0, 0, {{0, 16}}}, {2, 1, 0, 0, {{16, good.size()}}}});
  EXPECT_EQ(ParseMemory(Heif(iinf, iloc, idat)).make, L"Second");
}

TEST(HeifExif, PayloadWithZeroOffsetAndExifPrefixIsReadFromTheTiffHeader) {
  const Bytes tiff = MakeTiff("Prefixed");
  // Ten bytes come before the TIFF header: a four-byte offset of 0 and the six-byte Exif prefix.
  // The raw extraction has to drop both.
  Bytes payload = {0, 0, 0, 0};
  Append(payload, std::string("Exif\0\0", 6));
  Append(payload, tiff);
  const Bytes f = HeifWithExif(payload, true);
  EXPECT_EQ(ParseMemory(f).make, L"Prefixed");
  // Filled beforehand to show that the output is replaced and not appended to.
  std::vector<uint8_t> raw{1, 2, 3};
  ASSERT_TRUE(pellcore::ExtractIsobmffExifTiff(f.data(), f.size(), raw));
  EXPECT_EQ(raw, tiff);
}

// ftyp, a free box of about 200 KiB, then the meta box with the Exif item in idat.
Bytes FarMetaFile() {
  // The free box alone is 204800 bytes, so a head of 65536 bytes ends inside it and the meta box
  // can be reached only through the file.
  Bytes f = Ftyp("heic");
  Append(f, Box("free", Bytes(200 * 1024, 0)));
  const Bytes payload = ExifItemPayload(MakeTiff("Far"));
  Bytes inner = Iinf({{1, "Exif"}});
  Append(inner, Iloc({{1, 1, 0, 0, {{0, payload.size()}}}}));
  Append(inner, Box("idat", payload));
  Append(f, FullBox("meta", 0, inner));
  return f;
}

TEST(ParseExifIsobmff, BoxesBeyondTheHeadComeFromTheFile) {
  testsupport::TempDir dir;
  const Bytes file = FarMetaFile();
  const auto path = dir / "far.heic";
  testsupport::WriteBytes(path, file);
  const Bytes head(file.begin(), file.begin() + 65536);
  ExifInfo fromFile;
  ASSERT_TRUE(pellcore::ParseExifIsobmff(head.data(), head.size(), path.wstring(), fromFile));
  EXPECT_EQ(fromFile.make, L"Far");
  EXPECT_TRUE(fromFile.containerParsed);

  // Without a path, or with one that does not exist, the head still identifies the format: the
  // call returns true and the make stays empty.
  ExifInfo headOnly;
  EXPECT_TRUE(pellcore::ParseExifIsobmff(head.data(), head.size(), L"", headOnly));
  EXPECT_EQ(headOnly.make, L"");
  ExifInfo missing;
  EXPECT_TRUE(pellcore::ParseExifIsobmff(head.data(), head.size(), (dir / "gone.heic").wstring(), missing));
  EXPECT_EQ(missing.make, L"");
  ExifInfo notIso;
  // Skipping four bytes drops the size field of ftyp. The call fails although the path names a
  // good file, so the head decides the format.
  EXPECT_FALSE(pellcore::ParseExifIsobmff(head.data() + 4, head.size() - 4, path.wstring(), notIso));
}

TEST(ParseExifIsobmff, AFifoUnderTheImageNameDoesNotStall) {
  testsupport::TempDir dir;
  const auto fifo = dir / "stall.heic";
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here. The head
  // needs data from beyond its end, so the path matters, and a plain blocking open would hang the
  // test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const Bytes file = FarMetaFile();
  const Bytes head(file.begin(), file.begin() + 65536);
  ExifInfo info;
  EXPECT_TRUE(pellcore::ParseExifIsobmff(head.data(), head.size(), fifo.wstring(), info));
  EXPECT_EQ(info.make, L"");
}

TEST(HostileIsobmff, PositionsNearTheTopOfTheRangeAreRefusedNotRead) {
  testsupport::TempDir dir;
  const Bytes payload = ExifItemPayload(MakeTiff("Never"));
  // The wrapped sums look harmless: 0xFFFFFFFFFFFFFFF0 + 0x20 gives 0x10, and 0xFFFFFFFFFFFFFFF8 +
  // 16 gives 8. A range check made after the addition would accept them.
  std::vector<Bytes> files;
  // Base plus extent offset wraps past 2^64.
  files.push_back(Heif(Iinf({{1, "Exif"}}), Iloc({{1, 0, 0, 0xFFFFFFFFFFFFFFF0ull, {{0x20, payload.size()}}}}, 1, 8, 8, 8), {},
                       payload));
  // An extent offset just below 2^64 and one just below 2^32.
  files.push_back(Heif(Iinf({{1, "Exif"}}), Iloc({{1, 0, 0, 0, {{0xFFFFFFFFFFFFFFF8ull, 16}}}}, 1, 8, 8, 0), {}));
  // Here 0xFFFFFFF0 + 16 is exactly 2^32, which becomes 0 in 32-bit arithmetic.
  files.push_back(Heif(Iinf({{1, "Exif"}}), Iloc({{1, 0, 0, 0, {{0xFFFFFFF0ull, 16}}}}), {}));
  // idat extent whose offset plus length wraps.
  files.push_back(Heif(Iinf({{1, "Exif"}}), Iloc({{1, 1, 0, 0, {{0xFFFFFFFFFFFFFFF8ull, 16}}}}, 1, 8, 8, 0), payload));
  // The Exif item's own offset field near 2^32: read as a plain payload.
  Bytes farOffset{0xFF, 0xFF, 0xFF, 0xF0};
  // Taken as a plain payload, the item begins with the four offset bytes and not with a TIFF
  // header, so this make must not appear.
  Append(farOffset, MakeTiff("Plain"));
  files.push_back(HeifWithExif(farOffset, true));
  for (size_t i = 0; i < files.size(); ++i) {
    const auto path = dir / ("f" + std::to_string(i) + ".heic");
    testsupport::WriteBytes(path, files[i]);
    ExifInfo mem, withPath;
    // Each file is parsed from memory and again with a path, since positions past the buffer may
    // be looked up in the file.
    pellcore::ParseExifFull(files[i].data(), files[i].size(), nullptr, mem);
    ASSERT_TRUE(pellcore::ParseExifIsobmff(files[i].data(), files[i].size(), path.wstring(), withPath));
    EXPECT_EQ(mem.make, L"") << i;
    EXPECT_EQ(withPath.make, L"") << i;
  }
}

// No result is compared; a read outside the given bytes shows up as a crash or a sanitizer report.
TEST(HostileIsobmff, EveryTruncationOfAMetaBoxStaysInsideTheBytes) {
  const Bytes f = HeifWithExif(ExifItemPayload(MakeTiff("Cut")), true);
  ForEachPrefix(f, [](const uint8_t* p, size_t n) {
    ExifInfo info;
    pellcore::ParseExifFull(p, n, nullptr, info);
    pellcore::ParseExifIsobmff(p, n, L"", info);
    std::vector<uint8_t> raw;
    pellcore::ExtractIsobmffExifTiff(p, n, raw);
  });
}

const uint8_t kCanon[16] = {0x85, 0xC0, 0xB6, 0x87, 0x82, 0x0F, 0x11, 0xE0,
                            0x81, 0x11, 0xF4, 0xCE, 0x46, 0x2B, 0x6A, 0x48};

// The uuid box holds the 16 identifying bytes and then the CMT boxes, and lies in moov before a
// trak box. With canon false just the first identifying byte changes, so the CMT boxes are present
// but must not be used.
Bytes Cr3(const std::vector<Bytes>& cmtBoxes, bool canon = true) {
  Bytes uuid(kCanon, kCanon + 16);
  if (!canon) uuid[0] = 0;
  for (const Bytes& b : cmtBoxes) Append(uuid, b);
  Bytes moov = Box("uuid", uuid);
  Append(moov, Box("trak", Bytes(8, 0)));
  Bytes f = Ftyp("crx ");
  Append(f, Box("moov", moov));
  return f;
}

// The tags go into the first directory of the block, not into an Exif sub-directory, because a
// CMT2 block is itself the Exif directory.
Bytes ExifDirTiff() {
  TiffBuilder t;
  t.Rational(kIfd0, 33437, {{40, 10}}).Short(kIfd0, 34855, {1600});
  return t.Build();
}

// As with CMT2, the GPS tags fill the first directory. The longitude is 20 degrees 30 minutes
// west, so 20 + 30/60 with the sign turned: -20.5.
Bytes GpsDirTiff() {
  TiffBuilder t;
  t.Ascii(kIfd0, 1, "N").Rational(kIfd0, 2, {{10, 1}, {0, 1}, {0, 1}});
  t.Ascii(kIfd0, 3, "W").Rational(kIfd0, 4, {{20, 1}, {30, 1}, {0, 1}});
  return t.Build();
}

TEST(Cr3, CmtBoxesFillTheRecord) {
  const Bytes f = Cr3({Box("CMT1", MakeTiff("Canon")), Box("CMT2", ExifDirTiff()), Box("CMT4", GpsDirTiff())});
  const ExifInfo info = ParseMemory(f);
  EXPECT_EQ(info.make, L"Canon");
  EXPECT_EQ(info.fNumber, L"f/4");
  EXPECT_EQ(info.iso, L"1600");
  EXPECT_TRUE(info.hasGps);
  EXPECT_NEAR(info.longitude, -20.5, 1e-9);
  EXPECT_TRUE(pellcore::IsCr3Container(f.data(), f.size()));
  // A HEIF file has the same box structure, so it shows that the CR3 check needs more than an ftyp
  // box.
  const Bytes heic = HeifWithExif(ExifItemPayload(MakeTiff("H")), true);
  EXPECT_FALSE(pellcore::IsCr3Container(heic.data(), heic.size()));
}

TEST(Cr3, WithoutTheCanonBoxOnlyBasicInfo) {
  colortest::LogCapture& log = Log();
  const Bytes f = Cr3({Box("CMT1", MakeTiff("Hidden"))}, false);
  const ExifInfo info = ParseMemory(f);
  EXPECT_EQ(info.make, L"");
  EXPECT_TRUE(log.Has("[exif] cr3 canon uuid not found — basic info only"));
}

TEST(Cr3, DirectoryOffsetAtTheLastByteIsNotADirectory) {
  Bytes cmt2 = ExifDirTiff();
  // Bytes 4 to 7 of a TIFF block hold the offset of its first directory. At size - 1 one byte is
  // left, too few for the two-byte entry count.
  const uint32_t last = static_cast<uint32_t>(cmt2.size() - 1);
  std::memcpy(cmt2.data() + 4, &last, 4);  // little-endian block
  const ExifInfo info = ParseMemory(Cr3({Box("CMT2", cmt2)}));
  EXPECT_EQ(info.fNumber, L"");
}

TEST(Cr3, RawBlocksKeepTheFirstOfEachKind) {
  const Bytes first = MakeTiff("One"), second = MakeTiff("Two");
  const Bytes f = Cr3({Box("CMT1", first), Box("CMT1", second), Box("CMT2", ExifDirTiff()), Box("CMT4", GpsDirTiff())});
  // The filler value shows that each vector is overwritten with the block alone.
  std::vector<uint8_t> c1{9}, c2{9}, c4{9};
  ASSERT_TRUE(pellcore::ExtractCr3ExifTiff(f.data(), f.size(), c1, c2, c4));
  EXPECT_EQ(c1, first);
  EXPECT_EQ(c2, ExifDirTiff());
  EXPECT_EQ(c4, GpsDirTiff());
  // A failed call also has to clear its output: c1 still holds the first block from the call
  // above.
  const Bytes noCanon = Cr3({Box("CMT1", first)}, false);
  EXPECT_FALSE(pellcore::ExtractCr3ExifTiff(noCanon.data(), noCanon.size(), c1, c2, c4));
  EXPECT_TRUE(c1.empty());
}

}  // namespace

namespace {

// Cuts fall inside the nested moov, uuid and CMT boxes too, where an inner size can reach past the
// end of the data.
TEST(HostileIsobmff, EveryTruncationOfACr3StaysInsideTheBytes) {
  const Bytes f = Cr3({Box("CMT1", MakeTiff("Canon")), Box("CMT2", ExifDirTiff()), Box("CMT4", GpsDirTiff())});
  ForEachPrefix(f, [](const uint8_t* p, size_t n) {
    ExifInfo info;
    pellcore::ParseExifFull(p, n, nullptr, info);
    std::vector<uint8_t> a, b, c;
    pellcore::ExtractCr3ExifTiff(p, n, a, b, c);
  });
}

}  // namespace
