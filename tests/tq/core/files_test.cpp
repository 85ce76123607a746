// File status with the size probe, stamps, the unfinished-files registry and small chores.
#include "tq/core/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/TestSupport.h"

namespace {

using testsupport::TempDir;
namespace fs = std::filesystem;

// While alive, the size probe sees a file whose readable end is `end`, and counts probes.
class FakeEnd {
 public:
  // The probe answers like a one-byte read at an offset: 1 below the end, 0 from the end on. It
  // holds a pointer to this object, so the object must outlive every probe made through it.
  explicit FakeEnd(uint64_t end) {
    tq::set_byte_probe_for_test([this, end](int, uint64_t offset) {
      ++probes;
      return offset < end ? 1L : 0L;
    });
  }
  // The probe is one setting shared by the whole program. Clearing it lets later calls look at
  // real files again, and also means two of these objects must not overlap.
  ~FakeEnd() { tq::set_byte_probe_for_test(nullptr); }
  int probes = 0;
};

TEST(ReadSideSize, FindsTheRealEnd) {
  struct Case {
    uint64_t reported, real, expected;
  };
  // The largest offset a signed 64-bit file position can hold, 2^63 - 1.
  const uint64_t kMax = (uint64_t(1) << 63) - 1;
  // Only a reported size that is a multiple of 4096, zero included, is doubted. The last row
  // reports 2^63 - 4096, the highest such multiple, with 4095 more bytes readable, so a search
  // that steps a whole block further would overflow.
  const Case cases[] = {
      {4096, 10000, 10000},
      {4096, 4097, 4097},
      {4096, 4096, 4096},          // nothing beyond: unchanged
      {0, 1, 1},
      {0, 123456789, 123456789},
      {8192, 8192 + 4096 * 3, 8192 + 4096 * 3},
      {4000, 10000, 4000},         // not whole blocks: believed
      {4096, kMax, kMax},          // readable to the very end
      {kMax - (kMax % 4096), kMax, kMax},
  };
  for (const Case& c : cases) {
    FakeEnd fake(c.real);
    EXPECT_EQ(tq::read_side_size(-1, c.reported), c.expected) << c.reported << " " << c.real;
    // Keeps the search from walking block by block: from 4096 to the largest offset that would
    // take about 2^51 probes.
    EXPECT_LT(fake.probes, 200);
  }
}

TEST(ReadSideSize, FstatCorrectsAnUnderstatedRegularFile) {
  TempDir dir;
  // Exactly one 4096-byte block, since a size that is not whole blocks would be believed without a
  // probe.
  std::vector<uint8_t> bytes(4096, 'x');
  testsupport::WriteBytes(dir / "f", bytes);
  int fd = open((dir / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct stat st;
  {
    FakeEnd fake(10000);  // the volume said 4096, but 10,000 bytes can be read
    // A value no system call sets, so it survives only if the call leaves errno as it found it.
    errno = 12345;
    ASSERT_EQ(tq::read_side_fstat(fd, "ignored", st), 0);
    EXPECT_EQ(st.st_size, 10000);
    EXPECT_EQ(errno, 12345) << "errno is kept";
  }
  // The real file holds just its 4096 bytes.
  ASSERT_EQ(tq::read_side_fstat(fd, "", st), 0);
  EXPECT_EQ(st.st_size, 4096);
  close(fd);
  EXPECT_EQ(tq::read_side_fstat(fd, "", st), -1) << "closed descriptor";
}

TEST(ReadSideSize, ProcFilesReportZeroButHoldBytes) {
  // A real file whose status says 0 bytes though it holds some.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  // Reads up to the end of the stream, as the file's status cannot tell how much there is.
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(content.empty());
  struct stat st;
  // The third argument chooses whether links are followed, the fourth whether the size is probed.
  ASSERT_EQ(tq::read_side_stat("/proc/self/cmdline", st, true, false), 0);
  EXPECT_EQ(st.st_size, 0) << "status alone believes the volume";
  ASSERT_EQ(tq::read_side_stat("/proc/self/cmdline", st, true, true), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), content.size());
}

TEST(ReadSideSize, StatProbesOnlyRegularFilesItOpened) {
  TempDir dir;
  testsupport::WriteBytes(dir / "f", std::vector<uint8_t>(8192, 1));
  fs::create_symlink(dir / "f", dir / "link");
  struct stat st;
  FakeEnd fake(9000);
  ASSERT_EQ(tq::read_side_stat((dir / "f").string(), st, true, true), 0);
  EXPECT_EQ(st.st_size, 9000);
  ASSERT_EQ(tq::read_side_stat((dir / "link").string(), st, true, true), 0);
  EXPECT_EQ(st.st_size, 9000) << "followed to the file";
  // The two calls above have already probed, so the link is judged by whether the count grows from
  // here.
  int before = fake.probes;
  ASSERT_EQ(tq::read_side_stat((dir / "link").string(), st, false, true), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(fake.probes, before) << "a link itself is not probed";
  // Cleared first, so that ENOENT can only come from the call below.
  errno = 0;
  EXPECT_EQ(tq::read_side_stat((dir / "none").string(), st, true, true), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(FileStamp, ValuesAndChanges) {
  TempDir dir;
  testsupport::WriteText(dir / "f", "hello");
  fs::create_symlink(dir / "f", dir / "link");
  tq::FileStamp a = tq::file_stamp((dir / "f").string());
  ASSERT_TRUE(a.valid);
  struct stat st;
  ASSERT_EQ(stat((dir / "f").c_str(), &st), 0);
  EXPECT_EQ(a.dev, static_cast<uint64_t>(st.st_dev));
  EXPECT_EQ(a.ino, static_cast<uint64_t>(st.st_ino));
  EXPECT_EQ(a.size, 5);
  EXPECT_EQ(a.mtime_nsec, st.st_mtim.tv_nsec);
  EXPECT_EQ(tq::file_stamp((dir / "link").string()), a);
  // file_stamp follows the link and so equals the file's own stamp above; entry_stamp describes
  // the link itself, which has its own inode.
  tq::FileStamp entry = tq::entry_stamp((dir / "link").string());
  EXPECT_TRUE(entry.valid);
  EXPECT_NE(entry.ino, a.ino);

  struct timespec times[2] = {st.st_atim, st.st_mtim};
  // The remainder keeps the field below a full second, as utimensat requires: 999999999 becomes 0,
  // which still differs from the old time.
  times[1].tv_nsec = (times[1].tv_nsec + 1) % 1000000000;
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
  EXPECT_NE(tq::file_stamp((dir / "f").string()), a) << "a nanosecond counts";

  // Linux device numbers use more than 32 bits: two devices that agree in the low half
  // are still two devices.
  tq::FileStamp other_device = a;
  other_device.dev = a.dev ^ (uint64_t(1) << 40);
  EXPECT_NE(other_device, a);

  tq::FileStamp missing = tq::file_stamp((dir / "none").string());
  EXPECT_EQ(missing, tq::FileStamp{});
}

// Files are registered by path but looked up by device and inode. The counts at the end hold only
// if nothing else in the process is registered when the test starts.
TEST(Unfinished, RegistryFindsAndRemovesItsFiles) {
  TempDir dir;
  testsupport::WriteText(dir / "a", "1");
  testsupport::WriteText(dir / "b", "2");
  testsupport::WriteText(dir / "c", "3");
  struct stat sa, sc;
  ASSERT_EQ(stat((dir / "a").c_str(), &sa), 0);
  ASSERT_EQ(stat((dir / "c").c_str(), &sc), 0);
  tq::unfinished_add((dir / "a").string());
  tq::unfinished_add((dir / "b").string());
  // No such file exists; registering it must neither fail nor add to the count of removed files.
  tq::unfinished_add((dir / "gone").string());
  EXPECT_TRUE(tq::unfinished_has(sa.st_dev, sa.st_ino));
  EXPECT_FALSE(tq::unfinished_has(sc.st_dev, sc.st_ino));
  // Done means the file is finished and stays on disk. After this, b and gone are left in the
  // registry; the path on the next line was never added and must change nothing.
  tq::unfinished_done((dir / "a").string());
  tq::unfinished_done((dir / "never").string());
  EXPECT_FALSE(tq::unfinished_has(sa.st_dev, sa.st_ino));
  EXPECT_EQ(tq::unfinished_remove_all(), 1u) << "b only; the missing one does not count";
  EXPECT_TRUE(fs::exists(dir / "a"));
  EXPECT_FALSE(fs::exists(dir / "b"));
  EXPECT_TRUE(fs::exists(dir / "c"));
  EXPECT_EQ(tq::unfinished_remove_all(), 0u) << "emptied";
}

TEST(FileChores, ResolveLink) {
  TempDir dir;
  testsupport::WriteText(dir / "real.zip", "z");
  // The target is relative, so it has to be resolved against the link's directory, not the working
  // directory.
  fs::create_symlink("real.zip", dir / "link.zip");
  fs::create_symlink("nowhere", dir / "dangling");
  // The temporary directory may itself be reached through a link, so the expected path is made
  // canonical too. A plain file or a dangling link comes back exactly as it was given.
  std::string canonical = fs::canonical(dir / "real.zip").string();
  EXPECT_EQ(tq::resolve_link((dir / "link.zip").string()), canonical);
  EXPECT_EQ(tq::resolve_link((dir / "real.zip").string()), (dir / "real.zip").string());
  EXPECT_EQ(tq::resolve_link((dir / "dangling").string()), (dir / "dangling").string());
}

TEST(FileChores, KeepFileMetadata) {
  TempDir dir;
  testsupport::WriteText(dir / "old", "o");
  testsupport::WriteText(dir / "new", "n");
  // The leading 2 is the set-group-ID bit. Comparing under 07777 rather than 0777 makes losing it
  // fail the test.
  ASSERT_EQ(chmod((dir / "old").c_str(), 02751), 0);
  ASSERT_EQ(setxattr((dir / "old").c_str(), "user.note", "kept", 4, 0), 0);
  tq::keep_file_metadata((dir / "old").string(), (dir / "new").string());
  struct stat st;
  ASSERT_EQ(stat((dir / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02751u);
  // The attribute is stored as 4 bytes without a terminator; the zeroed buffer supplies the one
  // the string comparison needs.
  char value[16] = {};
  EXPECT_EQ(getxattr((dir / "new").c_str(), "user.note", value, sizeof value), 4);
  EXPECT_STREQ(value, "kept");
  // A missing old file leaves the new one alone.
  tq::keep_file_metadata((dir / "none").string(), (dir / "new").string());
  ASSERT_EQ(stat((dir / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02751u);
}

TEST(FileChores, KeepFileMetadataCarriesTheAcl) {
  if (!testsupport::HaveTool("setfacl") || !testsupport::HaveTool("getfacl"))
    GTEST_SKIP() << "no ACL tools";
  TempDir dir;
  testsupport::WriteText(dir / "old", "o");
  testsupport::WriteText(dir / "new", "n");
  // A numeric id needs no matching account, and getfacl -n prints it back as a number, so the text
  // searched for below is the same on every system.
  auto set = testsupport::Run("setfacl -m u:65534:r " + testsupport::Quote((dir / "old").string()));
  // The tools can be installed while the file system holding the temporary directory refuses ACLs.
  if (set.exitCode != 0) GTEST_SKIP() << "no ACLs here: " << set.output;
  tq::keep_file_metadata((dir / "old").string(), (dir / "new").string());
  auto got = testsupport::Run("getfacl -n --omit-header " + testsupport::Quote((dir / "new").string()));
  ASSERT_EQ(got.exitCode, 0) << got.output;
  EXPECT_NE(got.output.find("user:65534:r--"), std::string::npos) << got.output;
}

TEST(FileChores, RaiseFdLimit) {
  struct rlimit lim;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  // Lowers only the soft limit, so there is something to raise. It may not exceed the hard limit,
  // hence the smaller of the two.
  lim.rlim_cur = 64 < lim.rlim_max ? 64 : lim.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  tq::raise_fd_limit();
  struct rlimit after;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  // The soft limit should reach 10240 or the hard limit, whichever is lower: a hard limit of 4096
  // gives 4096, one of 65536 gives 10240.
  rlim_t target = lim.rlim_max < 10240 ? lim.rlim_max : 10240;
  EXPECT_EQ(after.rlim_cur, target);
}

}  // namespace
