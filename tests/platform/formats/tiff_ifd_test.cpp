// The one TIFF directory reader: byte order, entry counts against the block, values in the
// field or at an offset, pointers and the next-IFD link, with offsets near 4 GiB.
#include "platform/formats/TiffIfd.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

namespace pf = plat::formats;
using Bytes = std::vector<uint8_t>;

// Appends bits 0 to 15 of v and drops the rest through the byte casts, so 0x1234 becomes 12 34
// big-endian and 34 12 little-endian.
void Put16(Bytes& b, bool be, uint32_t v) {
  b.push_back(uint8_t(be ? v >> 8 : v));
  b.push_back(uint8_t(be ? v : v >> 8));
}
void Put32(Bytes& b, bool be, uint32_t v) {
  // Both the halves and the bytes inside them change places with the byte order, so the upper half
  // goes first only when big-endian.
  Put16(b, be, be ? v >> 16 : v & 0xFFFF);
  Put16(b, be, be ? v & 0xFFFF : v >> 16);
}

// Header, then one directory at 8 whose entries all hold `value` in their field.
struct Entry {
  uint16_t tag, type;
  uint32_t count, value;
};
// With n entries the block is 8 + 2 + 12n + 4 bytes long: 26 for one entry, whose value field
// starts at 8 + 2 + 8 = 18.
Bytes Block(bool be, const std::vector<Entry>& entries, uint32_t link) {
  Bytes b = be ? Bytes{'M', 'M'} : Bytes{'I', 'I'};
  Put16(b, be, 42);
  Put32(b, be, 8);
  Put16(b, be, uint32_t(entries.size()));
  for (const Entry& e : entries) {
    Put16(b, be, e.tag);
    Put16(b, be, e.type);
    Put32(b, be, e.count);
    Put32(b, be, e.value);
  }
  Put32(b, be, link);
  return b;
}

TEST(TiffIfd, ByteOrderAndEntriesInEitherOrder) {
  for (const bool be : {false, true}) {
    // A SHORT sits in the first two bytes of its four-byte field. Big-endian writes the upper half
    // first, so the 6 has to be shifted there for U16 to read it back.
    const Bytes b = Block(be, {{0x0112, 3, 1, be ? 6u << 16 : 6u}, {0x8769, 4, 1, 0x1234}}, 0);
    pf::TiffView v;
    uint16_t magic = 0;
    ASSERT_TRUE(pf::ReadTiffHeader(b.data(), b.size(), v, magic));
    EXPECT_EQ(v.bigEndian, be);
    EXPECT_EQ(magic, 42);
    pf::TiffIfd ifd;
    ASSERT_TRUE(pf::ReadTiffIfd(v, v.U32(4), ifd));
    EXPECT_TRUE(ifd.Fits());
    pf::TiffIfdEntry e;
    ASSERT_TRUE(pf::FindTiffEntry(v, ifd, 0x0112, e));
    EXPECT_EQ(v.U16(e.field), 6);
    ASSERT_TRUE(pf::FindTiffEntry(v, ifd, 0x8769, e));
    uint32_t sub = 0;
    ASSERT_TRUE(pf::ReadTiffPointer(v, e.field, sub));
    EXPECT_EQ(sub, 0x1234u);
    EXPECT_FALSE(pf::FindTiffEntry(v, ifd, 0x0100, e));
  }
  // Mixed order marks are refused, and so is a header cut to 3 of its 8 bytes.
  const Bytes bad = {'I', 'M', 42, 0, 8, 0, 0, 0};
  pf::TiffView v;
  uint16_t magic = 0;
  EXPECT_FALSE(pf::ReadTiffHeader(bad.data(), bad.size(), v, magic));
  EXPECT_FALSE(pf::ReadTiffHeader(bad.data(), 3, v, magic));
}

// A count beyond the block: only the whole entries are read, and the caller sees it.
TEST(TiffIfd, CountBeyondTheBlock) {
  Bytes b = Block(false, {{1, 3, 1, 0}, {2, 3, 1, 0}, {3, 3, 1, 0}}, 0);
  b.resize(8 + 2 + 2 * 12 + 5);  // the third entry is cut
  pf::TiffView v;
  uint16_t magic = 0;
  ASSERT_TRUE(pf::ReadTiffHeader(b.data(), b.size(), v, magic));
  pf::TiffIfd ifd;
  ASSERT_TRUE(pf::ReadTiffIfd(v, 8, ifd));
  // The stored count is kept next to the number of entries that can be read, and Fits compares the
  // two.
  EXPECT_EQ(ifd.count, 3u);
  EXPECT_EQ(ifd.whole, 2u);
  EXPECT_FALSE(ifd.Fits());
  pf::TiffIfdEntry e;
  // Tag 3 itself lies within the 39 bytes left, but its entry has only 5 of 12 bytes and must not
  // be found.
  EXPECT_FALSE(pf::FindTiffEntry(v, ifd, 3, e));
  // The link would start at 8 + 2 + 3 * 12 = 46, past the cut.
  uint32_t link = 0;
  EXPECT_FALSE(pf::ReadTiffLink(v, ifd, link));
  // One remaining byte cannot hold the two-byte entry count.
  EXPECT_FALSE(pf::ReadTiffIfd(v, b.size() - 1, ifd));
  EXPECT_FALSE(pf::ReadTiffIfd(v, 0xFFFFFFFFull, ifd));
}

TEST(TiffIfd, ValueInTheFieldOrAtItsOffset) {
  // Two SHORTs take 4 bytes and stay in the field at 18; longer values use the field as an offset.
  // From 8, 18 bytes end exactly at 26 and 19 do not fit. In 32-bit sums 0xFFFFFFF8 + 16 would
  // wrap to 8, and 0x80000000 values of 8 bytes would wrap to 0, so both must be computed wider.
  struct Case {
    const char* name;
    Entry entry;
    bool found;
    uint64_t offset, bytes;
  } cases[] = {
      {"two_shorts_inline", {1, 3, 2, 0}, true, 8 + 2 + 8, 4},
      {"ascii_at_offset", {1, 2, 10, 8}, true, 8, 10},
      {"ascii_to_the_last_byte", {1, 2, 18, 8}, true, 8, 18},
      {"ascii_one_past_the_end", {1, 2, 19, 8}, false, 0, 0},
      {"offset_near_4g", {1, 2, 16, 0xFFFFFFF8u}, false, 0, 0},
      {"count_times_size_past_32_bits", {1, 5, 0x80000000u, 8}, false, 0, 0},
      {"type_0", {1, 0, 1, 0}, false, 0, 0},
      {"type_13", {1, 13, 1, 0}, false, 0, 0},
  };
  for (const Case& c : cases) {
    const Bytes b = Block(false, {c.entry}, 0);  // 26 bytes
    pf::TiffView v{b.data(), b.size(), false};
    pf::TiffIfd ifd;
    ASSERT_TRUE(pf::ReadTiffIfd(v, 8, ifd));
    uint64_t offset = 0, bytes = 0;
    EXPECT_EQ(pf::LocateTiffValue(v, pf::TiffEntryAt(v, ifd, 0), offset, bytes), c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(offset, c.offset) << c.name;
      EXPECT_EQ(bytes, c.bytes) << c.name;
    }
  }
}

TEST(TiffIfd, LinkAsStored) {
  // The link comes back unchecked: 26 is already the end of this block. Whoever follows it relies
  // on ReadTiffIfd to refuse a bad offset.
  for (const uint32_t stored : {0u, 8u, 26u, 0xFFFFFFFFu}) {
    const Bytes b = Block(true, {{1, 3, 1, 0}}, stored);
    pf::TiffView v{b.data(), b.size(), true};
    pf::TiffIfd ifd;
    ASSERT_TRUE(pf::ReadTiffIfd(v, 8, ifd));
    // Starts at a value no case stores, so a call that left it alone would fail.
    uint32_t link = 1;
    ASSERT_TRUE(pf::ReadTiffLink(v, ifd, link));
    EXPECT_EQ(link, stored);
  }
}

}  // namespace
