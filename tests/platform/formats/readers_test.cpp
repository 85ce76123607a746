// The byte readers the codec and the engine share: the EXIF rule, the JPEG profile assembly,
// the PNG chunk walk and the iCCP inflate, and the ISO base media box reader.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/formats/BmffBoxes.h"
#include "platform/formats/ExifReader.h"
#include "platform/formats/JpegMarkers.h"
#include "platform/formats/PngChunks.h"
#include "tests/support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The casts keep only the low 16 bits, lowest byte first.
void Le16(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void Le32(Bytes& b, uint32_t v) {
  Le16(b, v & 0xFFFF);
  Le16(b, v >> 16);
}

// One 12-byte directory entry without its count, which Tiff writes as 1 throughout. The type is
// used only for IFD0 entries.
struct Entry {
  uint16_t tag, type;
  uint32_t value;
};

// A little-endian TIFF block: IFD0 at 8, then IFD1 (when given) right after it, then tail.
Bytes Tiff(const std::vector<Entry>& ifd0, const std::vector<Entry>& ifd1, const Bytes& tail = {},
           int64_t ifd1Offset = -1) {
  // Builds the block front to back, so each offset is taken from the bytes already written. The
  // header takes 8 bytes, which is why IFD0 is at 8.
  Bytes b = {'I', 'I', 42, 0};
  Le32(b, 8);
  Le16(b, uint32_t(ifd0.size()));
  for (const Entry& e : ifd0) {
    Le16(b, e.tag);
    Le16(b, e.type);
    Le32(b, 1);
    Le32(b, e.value);
  }
  // IFD1 starts after the 4-byte link about to be written. With one IFD0 entry, b holds 8 + 2 + 12
  // = 22 bytes here, so at1 is 26.
  const uint32_t at1 = uint32_t(b.size() + 4);
  // An explicit ifd1Offset wins, even with no IFD1 written, so a case can point the link anywhere.
  // Otherwise the link is 0, the end of the chain, or at1. The parameter is 64 bits wide so that
  // 0xFFFFFFF0 stays distinct from the -1 that means not given.
  Le32(b, ifd1.empty() && ifd1Offset < 0 ? 0 : ifd1Offset >= 0 ? uint32_t(ifd1Offset) : at1);
  if (!ifd1.empty()) {
    Le16(b, uint32_t(ifd1.size()));
    for (const Entry& e : ifd1) {
      Le16(b, e.tag);
      // IFD1 entries are written as type 4, a 32-bit value, whatever the case gives; the zeros in
      // the table never reach the bytes.
      Le16(b, 4);
      Le32(b, 1);
      Le32(b, e.value);
    }
    Le32(b, 0);
  }
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

// The block to read and what must come out. A thumbLength of 0 means that no thumbnail may be
// reported, and its offset is then not looked at.
struct ExifCase {
  const char* name;
  Bytes tiff;
  int orientation;
  size_t thumbLength;
};

void PrintTo(const ExifCase& c, std::ostream* os) { *os << c.name; }

std::vector<ExifCase> ExifCases() {
  // A start and an end marker only: 4 bytes that begin as a JPEG must.
  const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xD9};
  // IFD0 of one entry ends at 8 + 2 + 12 + 4 = 26; IFD1 of two entries then ends at 26 + 30.
  const uint32_t tailAt = 26 + 2 + 24 + 4;
  // With two IFD1 entries the tail begins at 56 and a 4-byte tail ends the block at 60. A
  // thumbnail of 5 bytes would end at 61, one too far. The offset near 4 GiB plus 64 would wrap to
  // 48 in 32 bits and look as if it fitted, so the bounds check must not add in that width.
  return {
      {"orientation", Tiff({{0x0112, 3, 6}}, {}), 6, 0},
      // The first orientation entry decides, whatever its neighbours say.
      {"first_orientation_wins", Tiff({{0x0112, 3, 6}, {0x0112, 3, 3}}, {}), 6, 0},
      {"out_of_range_ends_the_search", Tiff({{0x0112, 3, 9}, {0x0112, 3, 3}}, {}), 0, 0},
      // The value's first 16-bit unit, whatever type the entry claims.
      {"type_is_not_checked", Tiff({{0x0112, 4, 8}}, {}), 8, 0},
      {"thumbnail", Tiff({{0x0112, 3, 1}}, {{0x0201, 0, tailAt}, {0x0202, 0, 4}}, jpeg), 1, 4},
      {"thumbnail_without_soi", Tiff({{0x0112, 3, 1}}, {{0x0201, 0, tailAt}, {0x0202, 0, 4}}, {1, 2, 3, 4}), 1, 0},
      {"thumbnail_past_the_block", Tiff({{0x0112, 3, 1}}, {{0x0201, 0, tailAt}, {0x0202, 0, 5}}, jpeg), 1, 0},
      {"thumbnail_offset_near_4g", Tiff({{0x0112, 3, 1}}, {{0x0201, 0, 0xFFFFFFF0u}, {0x0202, 0, 64}}, jpeg), 1, 0},
      {"ifd1_far_away", Tiff({{0x0112, 3, 2}}, {}, {}, 0xFFFFFFF0u), 2, 0},
      {"no_tiff", Bytes{'X', 'X', 42, 0, 8, 0, 0, 0, 0, 0}, 0, 0},
  };
}

class ExifTest : public ::testing::TestWithParam<ExifCase> {};

TEST_P(ExifTest, Facts) {
  const ExifCase& c = GetParam();
  const plat::formats::ExifFacts f = plat::formats::ReadExif(c.tiff.data(), c.tiff.size());
  EXPECT_EQ(f.orientation, c.orientation);
  EXPECT_EQ(f.thumbLength, c.thumbLength);
  // The offset is counted from the start of the TIFF block, so it indexes the case's bytes
  // directly and must land on the start marker's first byte.
  if (c.thumbLength) {
    EXPECT_EQ(c.tiff[f.thumbOffset], 0xFF);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ExifTest, ::testing::ValuesIn(ExifCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// An APP2 payload (after the length field) of one ICC_PROFILE chunk.
Bytes IccChunk(uint8_t seq, uint8_t count, const std::string& data) {
  Bytes b(std::begin("ICC_PROFILE"), std::end("ICC_PROFILE"));
  b.push_back(seq);
  b.push_back(count);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// A JPEG of the given APP2 payloads and a frame header, for the codec's marker walk.
Bytes JpegWith(const std::vector<Bytes>& app2) {
  Bytes b = {0xFF, 0xD8};
  for (const Bytes& p : app2) {
    // The segment length is big-endian and counts its own two bytes but not the marker: a 17-byte
    // payload is written as 0, 19.
    b.insert(b.end(), {0xFF, 0xE2, uint8_t((p.size() + 2) >> 8), uint8_t(p.size() + 2)});
    b.insert(b.end(), p.begin(), p.end());
  }
  // A baseline frame header of length 11: 2 for the length, 1 for the precision, 2 each for height
  // and width, 1 for the component count and 3 for the one component. The end marker follows with
  // no scan, as only the markers are walked.
  b.insert(b.end(), {0xFF, 0xC0, 0, 11, 8, 0, 4, 0, 4, 1, 1, 0x11, 0, 0xFF, 0xD9});
  return b;
}

// The chunks are listed in file order. An empty profile means that nothing may be assembled from
// them.
struct IccCase {
  const char* name;
  std::vector<Bytes> chunks;
  std::string profile;
};

void PrintTo(const IccCase& c, std::ostream* os) { *os << c.name; }

const IccCase kIccCases[] = {
    {"two_of_two", {IccChunk(1, 2, "abc"), IccChunk(2, 2, "def")}, "abcdef"},
    {"out_of_order", {IccChunk(2, 2, "def"), IccChunk(1, 2, "abc")}, "abcdef"},
    {"one_and_three_of_three", {IccChunk(1, 3, "abc"), IccChunk(3, 3, "ghi")}, ""},
    // Fewer chunks than the count: the codec used to join what it found.
    {"two_of_three", {IccChunk(1, 3, "abc"), IccChunk(2, 3, "def")}, ""},
    {"repeated_keeps_the_first", {IccChunk(1, 2, "abc"), IccChunk(2, 2, "def"), IccChunk(2, 2, "xyz")}, "abcdef"},
    {"sequence_zero_is_no_chunk", {IccChunk(0, 1, "zzz"), IccChunk(1, 1, "abc")}, "abc"},
    {"sequence_above_count", {IccChunk(2, 1, "abc")}, ""},
    {"empty_chunk_stores_nothing", {IccChunk(1, 1, "")}, ""},
};

class IccTest : public ::testing::TestWithParam<IccCase> {};

TEST_P(IccTest, AssembledAlikeByBothWalks) {
  const IccCase& c = GetParam();
  plat::formats::JpegIccChunks chunks;
  // The same payloads go in twice: here straight into the collector, below through a whole JPEG.
  // Both must give the same profile, so a rule changed on one path alone fails the test.
  for (const Bytes& p : c.chunks) chunks.Add(p.data(), p.size());
  const Bytes got = chunks.Assemble();
  EXPECT_EQ(std::string(got.begin(), got.end()), c.profile);
  const Bytes jpeg = JpegWith(c.chunks);
  plat::formats::JpegMarkers markers;
  // The walk must succeed even where no profile is expected: an incomplete set of chunks leaves
  // icc empty but does not make the file unreadable.
  ASSERT_TRUE(plat::formats::ReadJpegMarkers(jpeg.data(), jpeg.size(), markers));
  EXPECT_EQ(std::string(markers.icc.begin(), markers.icc.end()), c.profile);
}

INSTANTIATE_TEST_SUITE_P(Table, IccTest, ::testing::ValuesIn(kIccCases),
                         [](const auto& info) { return std::string(info.param.name); });

Bytes Deflated(const Bytes& raw) {
  // compressBound gives the worst case, so the buffer is large enough at first. compress then
  // stores the true length in n, and the resize drops the unused end.
  uLongf n = compressBound(uLong(raw.size()));
  Bytes z(n);
  EXPECT_EQ(compress(z.data(), &n, raw.data(), uLong(raw.size())), Z_OK);
  z.resize(n);
  return z;
}

// Writes the payload in the chunk's order: name, zero terminator, compression method, zlib stream.
// Neither the name's length nor the method is checked, so the cases can break the rules.
Bytes IccpPayload(const std::string& name, uint8_t method, const Bytes& z) {
  Bytes b(name.begin(), name.end());
  b.push_back(0);
  b.push_back(method);
  b.insert(b.end(), z.begin(), z.end());
  return b;
}

TEST(IccpTest, NameMethodAndSize) {
  const Bytes profile(3000, 7);
  const Bytes z = Deflated(profile);
  struct Case {
    const char* name;
    Bytes payload;
    bool ok;
  } cases[] = {
      {"plain", IccpPayload("ICC", 0, z), true},
      {"name_of_79", IccpPayload(std::string(79, 'n'), 0, z), true},
      {"no_name", IccpPayload("", 0, z), false},
      {"name_of_80", IccpPayload(std::string(80, 'n'), 0, z), false},
      {"method_1", IccpPayload("ICC", 1, z), false},
      {"no_data", IccpPayload("ICC", 0, {}), false},
      {"not_zlib", IccpPayload("ICC", 0, {1, 2, 3, 4}), false},
      // More than 4 MiB once inflated is no profile.
      {"over_4_mib", IccpPayload("ICC", 0, Deflated(Bytes((4u << 20) + 1, 0))), false},
  };
  // A refusal must also leave out empty, so bytes inflated before a failure or before the size
  // limit do not reach the caller.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    EXPECT_EQ(plat::formats::InflateIccpPayload(c.payload.data(), c.payload.size(), out), c.ok);
    if (c.ok) EXPECT_EQ(out, profile);
    else EXPECT_TRUE(out.empty());
  }
}

TEST(PngWalkTest, CutChunkEndsTheWalkOnce) {
  Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // The signature and this chunk fill 8 + 12 + 13 = 33 bytes, so the text chunk starts at 33 and,
  // at 12 + 40 bytes, ends the file at 85. The walk does not interpret the header's fields, so
  // filler will do.
  testsupport::AppendPngChunk(png, "IHDR", Bytes(13, 1));
  testsupport::AppendPngChunk(png, "tEXt", Bytes(40, 'x'));
  struct Seen {
    std::string type;
    bool complete;
  };
  auto walk = [](const Bytes& b, size_t size) {
    std::vector<Seen> seen;
    plat::formats::WalkPngChunks(b.data(), size, [&](const plat::formats::PngChunkView& c) {
      // Returning true lets the walk go on to the next chunk.
      seen.push_back({std::string(reinterpret_cast<const char*>(c.type), 4), c.complete});
      return true;
    });
    return seen;
  };
  auto all = walk(png, png.size());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[1].complete);
  // Without its CRC the text chunk is cut short; with fewer than 8 bytes it is not met.
  auto cut = walk(png, png.size() - 2);
  // At 83 bytes all 40 data bytes are there but half of the CRC is gone. The chunk is still
  // visited, once, and marked incomplete.
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_FALSE(cut[1].complete);
  EXPECT_EQ(walk(png, 33 + 7).size(), 1u);
  // A length near 4 GiB is no overflow.
  Bytes huge = png;
  // Bytes 33 to 36 are the text chunk's length field. In 32 bits, 0xFFFFFFFF plus the 12 bytes
  // around the data would wrap to 11 and the chunk would seem to fit.
  huge[33] = huge[34] = huge[35] = huge[36] = 0xFF;
  auto h = walk(huge, huge.size());
  ASSERT_EQ(h.size(), 2u);
  EXPECT_FALSE(h[1].complete);
}

TEST(PngHeaderTest, EachCallersChecks) {
  Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // Big-endian width 0x012C = 300 and height 200, then depth 16, colour type 6, compression 0,
  // filter 0 and interlace 1. The values differ from one another, so a field read from the wrong
  // place shows.
  testsupport::AppendPngChunk(png, "IHDR", {0, 0, 1, 0x2C, 0, 0, 0, 200, 16, 6, 0, 0, 1});
  Bytes unsigned_ = png;
  unsigned_[1] = 'p';
  Bytes otherFirst = png;
  // The chunk type sits at 12, after the 8-byte signature and the 4-byte length.
  std::memcpy(otherFirst.data() + 12, "IDAT", 4);
  struct Case {
    const char* name;
    const Bytes* bytes;
    size_t size;
    bool checkSignature;
    size_t minSize;
    bool ok;
    int depth;  // 0: the data ends before the fields
  };
  // The height ends at byte 24 and the whole header chunk, CRC included, at 33. So 24 bytes are
  // enough for a caller that asks for the sides only, while 23 are refused even with a minimum of
  // 0.
  const Case cases[] = {
      {"whole", &png, png.size(), true, 33, true, 16},
      {"no signature", &unsigned_, png.size(), true, 33, false, 0},
      {"no signature, unchecked", &unsigned_, png.size(), false, 33, true, 16},
      {"first chunk no IHDR", &otherFirst, png.size(), false, 33, false, 0},
      {"short of the minimum", &png, 32, true, 33, false, 0},
      {"sides only", &png, 24, true, 24, true, 0},
      {"short of the sides", &png, 23, true, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plat::formats::PngHeader h;
    ASSERT_EQ(plat::formats::ReadPngHeader(c.bytes->data(), c.size, h, c.checkSignature, c.minSize), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(h.length, 13u);
    EXPECT_EQ(h.width, 300u);
    EXPECT_EQ(h.height, 200u);
    EXPECT_EQ(h.depth, c.depth);
    // When the data stops after the sides, the later fields must read as 0 rather than fail the
    // call.
    EXPECT_EQ(h.colorType, c.depth ? 6 : 0);
    EXPECT_EQ(h.interlace, c.depth ? 1 : 0);
  }
}

void Be32(Bytes& b, uint32_t v) {
  // shift must be signed: it leaves the loop at -8, which an unsigned counter could not reach.
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(uint8_t(v >> shift));
}

// A box of a 32-bit size field (as given) and a body.
Bytes BmffBoxBytes(uint32_t sizeField, const char* type, const Bytes& body) {
  // The size field is written as given and not compared with the body, so a case can claim more or
  // less than is there.
  Bytes b;
  Be32(b, sizeField);
  b.insert(b.end(), type, type + 4);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// The same with a 64-bit size after the type.
Bytes WideBmffBox(uint64_t size, const char* type, const Bytes& body) {
  // A 32-bit size of 1 announces that the real size follows the type in 64 bits, which makes the
  // header 16 bytes long instead of 8.
  Bytes b = BmffBoxBytes(1, type, {});
  Be32(b, uint32_t(size >> 32));
  Be32(b, uint32_t(size));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

TEST(BmffBoxesTest, SizesTheWalkMeets) {
  const Bytes ftyp = BmffBoxBytes(12, "ftyp", {'h', 'e', 'i', 'c'});
  // lastHeader and lastSize belong to the last box visited. Where the second box is refused they
  // are the ftyp box's own, 8 and 12.
  struct Case {
    const char* name;
    Bytes second;           // after the ftyp box
    uint64_t maxBoxes;
    std::string types;      // the boxes visited
    uint64_t lastHeader, lastSize;
  };
  const uint64_t none = plat::formats::kBmffNoBoxLimit;
  // Size 0 with a 5-byte body resolves to 8 + 5 = 13. The size of 11 is refused because only 10
  // bytes remain. The size near 2^64, added to the box's offset of 12, would wrap to 11, so it has
  // to be compared with the bytes left. A 64-bit size of 12 would pass for a short header but is
  // less than the 16 bytes this one takes.
  const Case cases[] = {
      {"plain", BmffBoxBytes(10, "free", {1, 2}), none, "ftyp free", 8, 10},
      {"size 0 runs to the end", BmffBoxBytes(0, "mdat", Bytes(5, 7)), none, "ftyp mdat", 8, 13},
      {"64-bit size", WideBmffBox(20, "mdat", Bytes(4, 7)), none, "ftyp mdat", 16, 20},
      {"64-bit size without its field", BmffBoxBytes(1, "mdat", {0, 0, 0}), none, "ftyp", 8, 12},
      {"size past the data", BmffBoxBytes(11, "free", {1, 2}), none, "ftyp", 8, 12},
      {"64-bit size near 2^64", WideBmffBox(~uint64_t(0), "mdat", Bytes(4, 7)), none, "ftyp", 8, 12},
      {"size under its header", BmffBoxBytes(7, "free", {1, 2}), none, "ftyp", 8, 12},
      {"64-bit size under its header", WideBmffBox(12, "mdat", Bytes(4, 7)), none, "ftyp", 8, 12},
      {"box limit", BmffBoxBytes(10, "free", {1, 2}), 1, "ftyp", 8, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = ftyp;
    file.insert(file.end(), c.second.begin(), c.second.end());
    std::string types;
    plat::formats::BmffBox last;
    // The walk ends quietly at a box it refuses, so the list of types shows how far it came.
    for (const plat::formats::BmffBox& b : plat::formats::BmffBoxes(file.data(), file.size(), 0, c.maxBoxes)) {
      if (!types.empty()) types += ' ';
      types.append(reinterpret_cast<const char*>(b.type), 4);
      // Holds for each box handed out, whatever its size field claimed.
      EXPECT_LE(b.end(), file.size());
      last = b;
    }
    EXPECT_EQ(types, c.types);
    EXPECT_EQ(last.header, c.lastHeader);
    EXPECT_EQ(last.size, c.lastSize);
  }
}

TEST(BmffBoxesTest, FullBoxAndFields) {
  // One version byte, three flag bytes (0x000103), a two-byte field at 4, and from 6 on eight
  // bytes counting up, so that a wrong width or byte order gives a different number.
  const uint8_t body[] = {2, 0x00, 0x01, 0x03, 0xAB, 0xCD, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  unsigned version = 0;
  uint32_t flags = 0;
  ASSERT_TRUE(plat::formats::ReadBmffFullBox(body, sizeof body, version, flags));
  EXPECT_EQ(version, 2u);
  EXPECT_EQ(flags, 0x103u);
  // Three bytes cannot hold the version and the flags, which take four.
  EXPECT_FALSE(plat::formats::ReadBmffFullBox(body, 3, version, flags));
  // A width of 0 gives 0 although the byte there is 0xAB.
  EXPECT_EQ(plat::formats::BmffField(body + 4, 0), 0u);
  EXPECT_EQ(plat::formats::BmffField(body + 4, 1), 0xABu);
  EXPECT_EQ(plat::formats::BmffField(body + 4, 2), 0xABCDu);
  EXPECT_EQ(plat::formats::BmffField(body + 6, 4), 0x01020304u);
  EXPECT_EQ(plat::formats::BmffField(body + 6, 8), 0x0102030405060708u);
}

}  // namespace
