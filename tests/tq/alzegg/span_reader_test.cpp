// The joined byte range over real files and memory images, and the header cursor on it.
#include "tq/alzegg/span_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <limits>

#include "tests/support/TestSupport.h"
#include "tests/support/ZipFixtures.h"

using namespace tqtest;
using testsupport::TempDir;

namespace {

// Three volumes; the logical range is laid from pieces of them in an order of its own:
// file 1 gives two spans, file 2 none.
struct Volumes {
  TempDir dir;
  std::vector<std::vector<uint8_t>> bytes;
  tq::SpanReader reader;
  std::vector<uint8_t> logical;  // what the spans should read as

  Volumes() {
    bytes = {PseudoRandom(1000, 1), PseudoRandom(3000, 2), PseudoRandom(50, 3)};
    for (size_t i = 0; i < bytes.size(); ++i) {
      const auto p = dir / ("vol." + std::to_string(i));
      testsupport::WriteBytes(p, bytes[i]);
      EXPECT_EQ(reader.open_file(p.string()), static_cast<int>(i));
    }
    lay(0, 100, 900);
    lay(1, 0, 1234);
    lay(1, 2000, 1000);
  }
  void lay(int file, uint64_t offset, uint64_t length) {
    reader.add_span(file, offset, length);
    logical.insert(logical.end(), bytes[file].begin() + offset,
                   bytes[file].begin() + offset + length);
  }
};

TEST(SpanReader, SpansTileTheRange) {
  Volumes v;
  const auto& spans = v.reader.spans();
  ASSERT_EQ(spans.size(), 3u);
  uint64_t next = 0;
  for (const auto& s : spans) {
    EXPECT_EQ(s.start, next);
    EXPECT_GT(s.length, 0u);
    next = s.start + s.length;
  }
  EXPECT_EQ(v.reader.total(), next);
  EXPECT_EQ(v.reader.total(), v.logical.size());
  EXPECT_EQ(v.reader.disk_size(), 1000u + 3000u + 50u);

  v.reader.add_span(2, 0, 0);  // nothing
  EXPECT_EQ(v.reader.spans().size(), 3u);
  EXPECT_EQ(v.reader.total(), next);

  struct Where {
    uint64_t pos;
    size_t span;
    uint64_t end;
  } where[] = {{0, 0, 900},     {899, 0, 900},   {900, 1, 2134},  {2133, 1, 2134},
               {2134, 2, 3134}, {3133, 2, 3134}, {3134, 2, 3134}, {1u << 30, 2, 3134}};
  for (const Where& w : where) {
    SCOPED_TRACE(w.pos);
    EXPECT_EQ(v.reader.find(w.pos), w.span);
    EXPECT_EQ(v.reader.span_end(w.pos), w.end);
  }
}

TEST(SpanReader, ReadsCrossSpanAndVolumeBoundaries) {
  Volumes v;
  const uint64_t total = v.reader.total();
  struct Read {
    uint64_t pos, length;
    bool ok;
  } reads[] = {
      {0, total, true},       // everything
      {890, 20, true},        // file 0 into file 1
      {2130, 10, true},       // file 1 into a later piece of file 1
      {850, 1400, true},      // over a whole span
      {total - 1, 1, true},   // the last byte
      {total, 0, true},       // nothing at the end
      {total + 99, 0, true},  // nothing anywhere
      {total, 1, false},      // past the end
      {total - 3, 4, false},  // running past the end
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(std::to_string(r.pos) + "+" + std::to_string(r.length));
    std::vector<uint8_t> got(r.length + 1, 0xEE);
    ASSERT_EQ(v.reader.pread(got.data(), r.length, r.pos), r.ok);
    if (r.ok && r.length) {
      EXPECT_EQ(
          std::vector<uint8_t>(got.begin(), got.begin() + r.length),
          std::vector<uint8_t>(v.logical.begin() + r.pos, v.logical.begin() + r.pos + r.length));
    }
  }
}

TEST(SpanReader, ReadsOfOneFileIgnoreTheSpans) {
  Volumes v;
  uint8_t got[8];
  ASSERT_TRUE(v.reader.pread_file(2, got, 8, 42));
  EXPECT_EQ(0, std::memcmp(got, v.bytes[2].data() + 42, 8));
  EXPECT_FALSE(v.reader.pread_file(2, got, 9, 42));  // file ends at 50
  EXPECT_FALSE(v.reader.pread_file(3, got, 1, 0));
  EXPECT_FALSE(v.reader.pread_file(-1, got, 1, 0));
}

TEST(SpanReader, SpanPastTheEndOfItsFileFailsToRead) {
  Volumes v;
  v.reader.add_span(2, 40, 20);  // the file holds only 10 of these bytes
  std::vector<uint8_t> got(20);
  EXPECT_TRUE(v.reader.pread(got.data(), 10, v.logical.size()));
  EXPECT_FALSE(v.reader.pread(got.data(), 11, v.logical.size()));
  v.reader.add_span(7, 0, 5);  // no such file
  EXPECT_FALSE(v.reader.pread(got.data(), 1, v.logical.size() + 20));
}

TEST(SpanReader, MemoryImageRefusesReadsPastItsEnd) {
  const auto image = PseudoRandom(10, 8);
  tq::SpanReader r;
  EXPECT_EQ(r.open_memory(nullptr, 10), -1);
  EXPECT_TRUE(r.files().empty());
  ASSERT_EQ(r.open_memory(image.data(), image.size()), 0);
  r.add_span(0, 0, 10);
  uint8_t got[16];
  EXPECT_FALSE(r.pread(got, 4, 8));  // only 2 bytes remain
  ASSERT_TRUE(r.pread(got, 2, 8));
  EXPECT_EQ(0, std::memcmp(got, image.data() + 8, 2));
  EXPECT_TRUE(r.pread(got, 0, 10));
  EXPECT_FALSE(r.pread(got, 1, 10));
  EXPECT_EQ(r.disk_size(), 10u);
  EXPECT_FALSE(r.pread_file(0, got, 1, 10));
  EXPECT_FALSE(r.pread_file(0, got, 2, std::numeric_limits<uint64_t>::max()));

  // A span that claims more than the image holds.
  tq::SpanReader wide;
  ASSERT_EQ(wide.open_memory(image.data(), image.size()), 0);
  wide.add_span(0, 6, 8);
  EXPECT_TRUE(wide.pread(got, 4, 0));
  EXPECT_FALSE(wide.pread(got, 5, 0));
}

TEST(SpanReader, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  testsupport::WriteText(dir / "file", "abc");
  tq::SpanReader r;
  for (const char* name : {"folder", "fifo", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(r.open_file((dir / name).string()), -1);  // and does not wait for a writer
    EXPECT_TRUE(r.files().empty());
  }
  EXPECT_EQ(r.open_file((dir / "file").string()), 0);
  ASSERT_EQ(r.files().size(), 1u);
  EXPECT_EQ(r.files()[0].size, 3u);
  EXPECT_EQ(r.files()[0].path, (dir / "file").string());
}

TEST(SpanReader, NoSpans) {
  tq::SpanReader r;
  uint8_t b;
  EXPECT_EQ(r.find(5), 0u);
  EXPECT_EQ(r.span_end(5), 0u);
  EXPECT_TRUE(r.pread(&b, 0, 0));
  EXPECT_FALSE(r.pread(&b, 1, 0));
}

// A header field split over two volumes reads as if the volumes were one file.
TEST(HeaderCursor, FieldsAcrossAVolumeBoundary) {
  TempDir dir;
  const std::vector<uint8_t> a = {0xAA, 0x01, 0x02, 0x03},
                             b = {0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E};
  testsupport::WriteBytes(dir / "a", a);
  testsupport::WriteBytes(dir / "b", b);
  tq::SpanReader r;
  ASSERT_EQ(r.open_file((dir / "a").string()), 0);
  ASSERT_EQ(r.open_file((dir / "b").string()), 1);
  r.add_span(0, 0, 4);
  r.add_span(1, 0, 11);
  tq::HeaderCursor c(&r, 3);  // smaller than the fields, so they are read piece by piece
  uint8_t v8 = 0;
  uint16_t v16 = 0;
  uint32_t v32 = 0;
  uint64_t v64 = 0;
  ASSERT_TRUE(c.u8(v8));
  EXPECT_EQ(v8, 0xAA);
  ASSERT_TRUE(c.u32(v32));
  EXPECT_EQ(v32, 0x04030201u);
  ASSERT_TRUE(c.u16(v16));
  EXPECT_EQ(v16, 0x0605);
  ASSERT_TRUE(c.u64(v64));
  EXPECT_EQ(v64, 0x0E0D0C0B0A090807ull);
  EXPECT_EQ(c.pos, 15u);
  EXPECT_EQ(c.window.size(), 8u);  // grown to exactly the widest field
  // Nothing left: out and pos stay.
  v8 = 0x5A;
  EXPECT_FALSE(c.u8(v8));
  EXPECT_EQ(v8, 0x5A);
  EXPECT_EQ(c.pos, 15u);
  // The owner moves pos back at will.
  c.pos = 2;
  ASSERT_TRUE(c.u16(v16));
  EXPECT_EQ(v16, 0x0302);
}

TEST(HeaderCursor, WindowGrowsToExactlyWhatIsNeeded) {
  const auto image = PseudoRandom(100, 12);
  tq::SpanReader r;
  ASSERT_EQ(r.open_memory(image.data(), image.size()), 0);
  r.add_span(0, 0, 100);
  tq::HeaderCursor c(&r, 16);
  c.pos = 10;
  EXPECT_FALSE(c.ensure(91));  // the data does not exist: window untouched
  EXPECT_EQ(c.window.size(), 16u);
  EXPECT_EQ(c.window_len, 0u);
  ASSERT_TRUE(c.ensure(40));
  EXPECT_EQ(c.window.size(), 40u);
  EXPECT_EQ(c.window_start, 10u);
  EXPECT_EQ(0, std::memcmp(c.window.data(), image.data() + 10, 40));
  ASSERT_TRUE(c.ensure(90));  // up to the very end
  EXPECT_EQ(c.window.size(), 90u);
  c.pos = 0;
  ASSERT_TRUE(c.ensure(4));  // a smaller need never shrinks it
  EXPECT_EQ(c.window.size(), 90u);
  EXPECT_EQ(c.window_len, 90u);  // and one read fills as much of it as exists
}

TEST(HeaderCursor, DefaultWindowIs256KiB) {
  tq::SpanReader r;
  tq::HeaderCursor c(&r);
  EXPECT_EQ(c.window.size(), 262144u);
  uint8_t b;
  EXPECT_FALSE(c.u8(b));
}

// Positions that a hostile header can set: far past the end, or near 2^64 where pos + n
// would wrap around into the window.
TEST(HeaderCursor, PositionsNearTheTopOfTheRange) {
  const auto image = PseudoRandom(64, 13);
  tq::SpanReader r;
  ASSERT_EQ(r.open_memory(image.data(), image.size()), 0);
  r.add_span(0, 0, 64);
  tq::HeaderCursor c(&r, 32);
  uint32_t v = 0;
  ASSERT_TRUE(c.u32(v));  // window now holds [0, 32)
  for (uint64_t pos : {uint64_t(64), uint64_t(1) << 40, std::numeric_limits<uint64_t>::max() - 1,
                       std::numeric_limits<uint64_t>::max()}) {
    SCOPED_TRACE(pos);
    c.pos = pos;
    v = 7;
    EXPECT_FALSE(c.u32(v));
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(c.pos, pos);
    EXPECT_FALSE(c.ensure(std::numeric_limits<uint64_t>::max()));
  }
}

// A read that fails after it refilled part of the window must not leave the old bytes
// claimed: they may have been overwritten.
TEST(HeaderCursor, FailedReadForgetsTheWindow) {
  TempDir dir;
  const auto bytes = PseudoRandom(64, 14);
  testsupport::WriteBytes(dir / "v", bytes);
  tq::SpanReader r;
  ASSERT_EQ(r.open_file((dir / "v").string()), 0);
  r.add_span(0, 0, 64);
  r.add_span(0, 60, 8);  // runs 4 bytes past the file's end (the file shrank)
  tq::HeaderCursor c(&r, 32);
  uint32_t v = 0;
  const uint32_t first =
      uint32_t(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t(bytes[3]) << 24);
  ASSERT_TRUE(c.u32(v));  // window holds [0, 32)
  EXPECT_EQ(v, first);
  c.pos = 40;
  EXPECT_FALSE(c.ensure(4));  // reading [40, 72) fills part of the window, then fails
  c.pos = 0;
  ASSERT_TRUE(c.u32(v));
  EXPECT_EQ(v, first);
}

}  // namespace
