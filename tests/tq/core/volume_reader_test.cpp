// Split archives and memory blocks read as one address space: which members a path
// brings in, reads across volume boundaries, and sets written by real splitting tools.
#include "tq/core/volume_reader.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/TestSupport.h"
#include "tests/tq/core/pattern_testutil.h"
#include "tq/core/files.h"
#include "tq/core/names.h"

namespace {

using testsupport::TempDir;
using voltest::Pattern;

// Reads the whole address space with one call, so for a set the read passes through every volume.
// EXPECT_TRUE is used because the ASSERT macros cannot return from a function with a value; after
// a failed read the caller still gets a buffer of r.total bytes to compare.
std::vector<uint8_t> ReadAll(const tq::VolumeReader& r) {
  std::vector<uint8_t> out(r.total);
  EXPECT_TRUE(r.pread(out.data(), out.size(), 0));
  return out;
}

// Keeps only the last path component, so expected lists need not know the temporary directory. The
// order of r.volumes is kept, which makes a comparison check the order as well as the members.
std::vector<std::string> Names(const tq::VolumeReader& r) {
  std::vector<std::string> out;
  for (const auto& v : r.volumes) out.push_back(std::filesystem::path(v.path).filename());
  return out;
}

// A ZIP end record naming a disk, with a comment.
std::vector<uint8_t> EndRecord(uint16_t disk, const std::string& comment = "") {
  // The signature is followed by the disk number, low byte first: disk 3 becomes 03 00.
  std::vector<uint8_t> r = {0x50, 0x4b, 0x05, 0x06, uint8_t(disk), uint8_t(disk >> 8)};
  // Entry counts and the size and offset of the central directory stay zero. With the two length
  // bytes that follow, a record without a comment has 22 bytes.
  r.resize(20, 0);
  // The comment length is a 16-bit field, low byte first, so 65535 characters, stored as ff ff,
  // are the most it can describe.
  r.push_back(uint8_t(comment.size()));
  r.push_back(uint8_t(comment.size() >> 8));
  r.insert(r.end(), comment.begin(), comment.end());
  return r;
}

void Write(const TempDir& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
  testsupport::WriteBytes(dir / name, bytes);
}

TEST(VolumeReader, MembersOfASet) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::string opened;
    std::vector<std::string> volumes;
    bool disk_numbered;
  };
  // Opening any piece of an unbroken run gives the run from .001 on. After a gap the opened file
  // can be outside the result: a.7z.004 yields only 001 and 002. A piece with no run to join, such
  // as x.005 beside x.001 or y.002 without y.001, is read alone.
  const Case cases[] = {
      {"numbered, first", {"a.7z.001", "a.7z.002", "a.7z.003"}, "a.7z.001",
       {"a.7z.001", "a.7z.002", "a.7z.003"}, false},
      {"numbered, middle", {"a.7z.001", "a.7z.002", "a.7z.003"}, "a.7z.002",
       {"a.7z.001", "a.7z.002", "a.7z.003"}, false},
      {"numbered, gap ends the set", {"a.7z.001", "a.7z.002", "a.7z.004"}, "a.7z.004",
       {"a.7z.001", "a.7z.002"}, false},
      {"four digits", {"b.0001", "b.0002"}, "b.0002", {"b.0001", "b.0002"}, false},
      {"lone first piece", {"x.001"}, "x.001", {"x.001"}, false},
      {"lone later piece", {"x.001", "x.005"}, "x.005", {"x.005"}, false},
      {"later piece without a first", {"y.002", "y.003"}, "y.002", {"y.002"}, false},
      {"two digits are no piece", {"c.01", "c.02"}, "c.01", {"c.01"}, false},
      {"upper-case split zip, first disk", {"DATA.Z01", "DATA.Z02", "DATA.ZIP"}, "DATA.Z01",
       {"DATA.Z01", "DATA.Z02", "DATA.ZIP"}, true},
      {"upper-case split zip, last disk", {"DATA.Z01", "DATA.Z02", "DATA.ZIP"}, "DATA.ZIP",
       {"DATA.Z01", "DATA.Z02", "DATA.ZIP"}, true},
      {"split zip without its last disk", {"e.z01", "e.z02"}, "e.z01", {"e.z01"}, false},
      {"zip without disks", {"f.zip"}, "f.zip", {"f.zip"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // The seed rises with each file, giving sizes of 107, 114 and 121 bytes, so a missing volume
    // changes the total and swapped ones change the joined bytes.
    uint32_t seed = 1;
    for (const std::string& f : c.files) {
      std::vector<uint8_t> bytes = Pattern(100 + seed * 7, seed);
      // Every .zip gets a non-zero disk number, including f.zip. That case shows that the number
      // alone makes no set when no .z01 lies beside the file.
      if (tq::ends_with(f, ".ZIP") || tq::ends_with(f, ".zip")) {
        std::vector<uint8_t> end = EndRecord(2);
        bytes.insert(bytes.end(), end.begin(), end.end());
      }
      Write(dir, f, bytes);
      ++seed;
    }
    tq::VolumeReader r;
    ASSERT_EQ(r.open((dir / c.opened).string()), TQ_OK);
    EXPECT_EQ(Names(r), c.volumes);
    EXPECT_EQ(r.disk_numbered, c.disk_numbered);
    // The expected bytes are joined from the files in the order of c.volumes, independently of the
    // reader's own sizes and offsets.
    std::vector<uint8_t> joint;
    for (const std::string& v : c.volumes) {
      std::vector<uint8_t> b = testsupport::ReadBytes(dir / v);
      joint.insert(joint.end(), b.begin(), b.end());
    }
    EXPECT_EQ(ReadAll(r), joint);
  }
}

TEST(VolumeReader, TheEndRecordDecidesWhetherAZipIsSplit) {
  struct Case {
    const char* what;
    std::vector<uint8_t> last;
    bool split;
  };
  // The disk 0 and disk 3 files start with the same 300 bytes, so the record at the end is the
  // only thing that can change the outcome.
  std::vector<uint8_t> disk0 = Pattern(300, 9), disk3 = Pattern(300, 9), commented = disk0;
  std::vector<uint8_t> e0 = EndRecord(0), e3 = EndRecord(3), ec = EndRecord(0, "a comment");
  disk0.insert(disk0.end(), e0.begin(), e0.end());
  disk3.insert(disk3.end(), e3.begin(), e3.end());
  commented.insert(commented.end(), ec.begin(), ec.end());
  // A record whose comment would run past the file is no record.
  std::vector<uint8_t> overlong = EndRecord(0, "abc");
  // The length field still says 3, but only the 'a' of the comment is left, so the record would
  // end two bytes past the file.
  overlong.resize(overlong.size() - 2);
  std::vector<uint8_t> broken = Pattern(100, 4);
  broken.insert(broken.end(), overlong.begin(), overlong.end());
  // The record far back, behind a comment of the largest size.
  std::vector<uint8_t> far = Pattern(50, 5), e0big = EndRecord(0, std::string(65535, 'c'));
  // The record now starts 22 + 65535 = 65557 bytes before the end, the furthest back it can be, so
  // a search that stops short would miss it and call the file split.
  far.insert(far.end(), e0big.begin(), e0big.end());
  const Case cases[] = {
      {"disk 0", disk0, false},
      {"disk 0 with a comment", commented, false},
      {"disk 0 behind the longest comment", far, false},
      {"disk 3", disk3, true},
      {"no record", Pattern(500, 3), true},
      {"record cut short", broken, true},
      {"shorter than a record", {0x50, 0x4b, 0x05, 0x06}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // The first disk exists in every case, leaving the decision to name.zip. A file with no
    // complete record is expected to join name.z01, just like one that names a disk other than 0.
    Write(dir, "name.z01", Pattern(40, 1));
    Write(dir, "name.zip", c.last);
    tq::VolumeReader r;
    ASSERT_EQ(r.open((dir / "name.zip").string()), TQ_OK);
    EXPECT_EQ(r.volumes.size(), c.split ? 2u : 1u);
    EXPECT_EQ(r.disk_numbered, c.split);
    EXPECT_EQ(r.total, c.last.size() + (c.split ? 40u : 0u));
  }
}

TEST(VolumeReader, ReadsAcrossVolumeBoundaries) {
  TempDir dir;
  // The volumes start at 0, 100, 100 and 160. The empty one shares its start with the third, so a
  // lookup by offset must not stop at it.
  const std::vector<uint8_t> a = Pattern(100, 1), b = Pattern(0, 2), c = Pattern(60, 3),
                             d = Pattern(50, 4);
  Write(dir, "s.bin.001", a);
  Write(dir, "s.bin.002", b);  // an empty piece is passed over
  Write(dir, "s.bin.003", c);
  Write(dir, "s.bin.004", d);
  std::vector<uint8_t> joint = a;
  joint.insert(joint.end(), c.begin(), c.end());
  joint.insert(joint.end(), d.begin(), d.end());
  tq::VolumeReader r;
  ASSERT_EQ(r.open((dir / "s.bin.001").string()), TQ_OK);
  ASSERT_EQ(r.total, 210u);
  struct Case {
    uint64_t offset, length;
    bool ok;
  };
  const Case cases[] = {
      {90, 30, true},    // 10 bytes of the first volume, 20 of the third
      {0, 210, true},    // all three
      {95, 70, true},    // through a whole volume into the next
      {160, 50, true},   // exactly the last volume
      {210, 0, true},    // nothing at the end
      {200, 11, false},  // one byte past the end
      {211, 0, true},    // nothing asked, nothing read
      {300, 1, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.offset);
    // The extra byte is a guard that shows writes past the requested length. It also gives a
    // zero-length read a valid buffer.
    std::vector<uint8_t> out(k.length + 1, 0xEE);
    ASSERT_EQ(r.pread(out.data(), k.length, k.offset), k.ok);
    // A refused read makes no promise about the buffer, so its contents are not looked at.
    if (!k.ok) continue;
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + k.length, joint.begin() + k.offset));
    EXPECT_EQ(out[k.length], 0xEE) << "nothing written past the length";
  }
  EXPECT_EQ(r.disk_start(0), 0u);
  EXPECT_EQ(r.disk_start(2), 0u) << "not a ZIP set: offsets are absolute";
}

// A size reported in whole blocks is checked by reading past it, so that later volumes
// start where the bytes really end.
TEST(VolumeReader, BlockSizedVolumesGetTheirReadableSize) {
  TempDir dir;
  Write(dir, "q.001", Pattern(4096, 1));
  Write(dir, "q.002", Pattern(100, 2));
  // The probe answers in place of a real read: one byte below offset 5000, none from there on. The
  // 4096-byte file must therefore count as 5000 bytes long.
  tq::set_byte_probe_for_test([](int, uint64_t offset) { return offset < 5000 ? 1L : 0L; });
  tq::VolumeReader r;
  // The result is kept and the probe removed before anything is asserted, because a failing ASSERT
  // leaves the test at once and later tests would still see the fake probe.
  const tq_result opened = r.open((dir / "q.001").string());
  tq::set_byte_probe_for_test(nullptr);
  ASSERT_EQ(opened, TQ_OK);
  ASSERT_EQ(r.volumes.size(), 2u);
  EXPECT_EQ(r.volumes[0].size, 5000u);
  EXPECT_EQ(r.volumes[1].start, 5000u);
  // 5000 + 100: the second volume keeps its reported size, although the probe would also have
  // answered for offsets past its 100 bytes.
  EXPECT_EQ(r.total, 5100u);
}

TEST(VolumeReader, SetsOfMoreThanAThousandVolumes) {
  // The reader keeps a thousand volumes open at once, close to the common default limit of 1024
  // descriptors for a process.
  tq::raise_fd_limit();
  TempDir dir;
  constexpr int kCount = 1005;
  std::vector<uint8_t> joint;
  for (int i = 1; i <= kCount; ++i) {
    char name[32];
    // %03d pads to three digits but does not cut, so big.999 is followed by big.1000 and the
    // reader has to follow the change in width.
    snprintf(name, sizeof name, "big.%03d", i);
    // Sizes run through 4, 5, 6, 7 and 3 bytes, so a volume's start cannot be had by multiplying
    // its index.
    std::vector<uint8_t> b = Pattern(3 + i % 5, static_cast<uint32_t>(i));
    joint.insert(joint.end(), b.begin(), b.end());
    Write(dir, name, b);
  }
  tq::VolumeReader r;
  // Opening from the middle needs the members on both sides, back to 001 and on to 1005.
  ASSERT_EQ(r.open((dir / "big.500").string()), TQ_OK);
  ASSERT_EQ(r.volumes.size(), static_cast<size_t>(kCount));
  EXPECT_EQ(std::filesystem::path(r.volumes.back().path).filename(), "big.1005");
  // Index 999 is the thousandth volume, the last one that keeps its descriptor.
  EXPECT_GE(r.volumes[999].fd, 0);
  EXPECT_EQ(r.volumes[1000].fd, -1) << "volumes past the first thousand are opened per read";
  // Several readers at once, each across the closed volumes.
  std::vector<std::thread> readers;
  std::vector<char> same(4, 0);  // not vector<bool>: one byte per thread
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&, t] {
      // Each thread has its own buffer and shares only the reader, so wrong bytes here would come
      // from shared state inside pread.
      std::vector<uint8_t> out(r.total);
      same[t] = r.pread(out.data(), out.size(), 0) && out == joint;
    });
  for (auto& t : readers) t.join();
  for (int t = 0; t < 4; ++t) EXPECT_TRUE(same[t]) << t;
}

TEST(VolumeReader, MemoryBlock) {
  tq::VolumeReader r;
  // A null block with a length is refused, and the same reader can still be opened afterwards.
  EXPECT_EQ(r.open_memory(nullptr, 10), TQ_INVALID_ARGUMENT);
  const std::vector<uint8_t> data = Pattern(64, 7);
  ASSERT_EQ(r.open_memory(data.data(), data.size()), TQ_OK);
  EXPECT_EQ(r.total, 64u);
  EXPECT_TRUE(r.volumes.empty());
  EXPECT_FALSE(r.disk_numbered);
  uint8_t out[16];
  ASSERT_TRUE(r.pread(out, 16, 48));
  EXPECT_TRUE(std::equal(out, out + 16, data.begin() + 48));
  // 49 + 16 = 65, one byte more than the block holds. A read that does not fit is refused as a
  // whole, not shortened.
  EXPECT_FALSE(r.pread(out, 16, 49));
  EXPECT_FALSE(r.pread(out, 1, 65));
  EXPECT_TRUE(r.pread(out, 0, 64));
  // A memory block has no disks, so any offset added to this start stays absolute.
  EXPECT_EQ(r.disk_start(1), 0u);
}

TEST(VolumeReader, MissingFile) {
  TempDir dir;
  tq::VolumeReader r;
  EXPECT_EQ(r.open((dir / "absent.zip").string()), TQ_CANNOT_OPEN);
  EXPECT_FALSE(r.add((dir / "absent.zip").string()));
}

// Splitting tools write the sets; reading them back gives their bytes.
class SplitBy : public ::testing::TestWithParam<const char*> {};

TEST_P(SplitBy, RealToolsSetsReadBack) {
  const std::string tool = GetParam();
  // A machine without the tool reports this case as skipped, not as passed or failed.
  if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " not installed";
  TempDir dir;
  // 64 KiB is 65536 bytes and three pieces hold 196608, so 200000 bytes that cannot shrink need a
  // fourth piece with each of the tools.
  const std::vector<uint8_t> payload = Pattern(200000, 42);  // does not compress
  Write(dir, "payload.bin", payload);
  const std::string in = testsupport::Quote((dir / "payload.bin").string());
  // The tools run inside the directory, so the archives hold bare names and the pieces land where
  // the test looks for them.
  const std::string cd = "cd " + testsupport::Quote(dir.path().string()) + " && ";
  std::string first, opened;
  std::vector<std::string> parts;
  if (tool == "zip") {
    // -0 stores the data uncompressed, which keeps the number of disks predictable. The last disk
    // is the one called .zip.
    auto run = testsupport::Run(cd + "zip -q -0 -s 64k set.zip payload.bin");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    parts = {"set.z01", "set.z02", "set.z03", "set.zip"};
    opened = "set.z02";
  } else if (tool == "7z") {
    auto run = testsupport::Run(cd + "7z a -bd -mx=0 -v64k set.7z payload.bin > /dev/null");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    parts = {"set.7z.001", "set.7z.002", "set.7z.003", "set.7z.004"};
    opened = "set.7z.003";
  } else {
    auto run = testsupport::Run(cd + "split -b 64k -d -a 3 --numeric-suffixes=1 payload.bin "
                                     "payload.bin.");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    parts = {"payload.bin.001", "payload.bin.002", "payload.bin.003", "payload.bin.004"};
    opened = "payload.bin.004";
  }
  std::vector<uint8_t> joint;
  for (const std::string& p : parts) {
    // Checked before reading, so a tool that names its pieces differently is reported as such and
    // not as a fault of the reader.
    ASSERT_TRUE(std::filesystem::exists(dir / p)) << p;
    std::vector<uint8_t> b = testsupport::ReadBytes(dir / p);
    joint.insert(joint.end(), b.begin(), b.end());
  }
  tq::VolumeReader r;
  ASSERT_EQ(r.open((dir / opened).string()), TQ_OK);
  EXPECT_EQ(Names(r), parts);
  EXPECT_EQ(ReadAll(r), joint);
  // Only split cuts the payload itself; the other two wrap it in an archive, so their joined bytes
  // differ from it.
  if (tool == "split") {
    EXPECT_EQ(joint, payload);
  }
  if (tool == "7z") {
    EXPECT_EQ(joint[0], '7');
  }
  if (tool != "zip") return;

  // The central directory found where the end record says: its disk and offset there.
  ASSERT_TRUE(r.disk_numbered);
  const uint64_t last = r.volumes.back().start;
  std::vector<uint8_t> tail(r.volumes.back().size);
  ASSERT_TRUE(r.pread(tail.data(), tail.size(), last));
  ASSERT_GE(tail.size(), 22u);
  // zip was given no archive comment, so the end record is exactly the last 22 bytes of the last
  // disk.
  const uint8_t* end = tail.data() + tail.size() - 22;
  ASSERT_EQ(end[0], 0x50);
  ASSERT_EQ(end[3], 0x06);
  const uint32_t cd_disk = end[6] | (end[7] << 8);
  // The offset counts from the start of the disk named in cd_disk, not from the start of the set.
  // The top byte is widened to unsigned before the shift so that it cannot reach the sign bit of
  // an int.
  const uint32_t cd_offset = end[16] | (end[17] << 8) | (end[18] << 16) | (uint32_t(end[19]) << 24);
  // Disks count from 0, so disk 3 is the fourth volume, set.zip. A number beyond the set, such as
  // 9, gives the total, where no byte can be read.
  EXPECT_EQ(r.disk_start(3), last);
  EXPECT_EQ(r.disk_start(9), r.total);
  uint8_t sig[4];
  ASSERT_TRUE(r.pread(sig, 4, r.disk_start(cd_disk) + cd_offset));
  // 0x02014b50 is the signature of a central directory entry. Finding it proves that disk start
  // plus offset leads to the right place in the joined space.
  EXPECT_EQ(sig[0] | (sig[1] << 8) | (sig[2] << 16) | (uint32_t(sig[3]) << 24), 0x02014b50u);
  ASSERT_TRUE(r.pread(sig, 4, r.disk_start(0) + 4));  // the first disk after the split mark
  EXPECT_EQ(sig[0] | (sig[1] << 8) | (sig[2] << 16) | (uint32_t(sig[3]) << 24), 0x04034b50u);
}

// Each value is both the program looked for and the choice of branch; a name other than zip or 7z
// would run the split branch.
INSTANTIATE_TEST_SUITE_P(Tools, SplitBy, ::testing::Values("zip", "7z", "split"));

}  // namespace
