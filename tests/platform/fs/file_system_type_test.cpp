// File-system type names, file-size bits and the executable path.
#include "platform/fs/FileSystemType.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/fs/ExecutablePath.h"
#include "tests/support/TestSupport.h"

namespace {

// What the kernel says about the mount, by the same magic numbers (stat -f prints them).
std::string KernelTypeOf(const std::string& path) {
  // %t prints the magic in hex without a prefix, such as ef53; the trailing newline is cut off for
  // the comparisons.
  auto r = testsupport::Run("stat -f -c %t " + testsupport::Quote(path));
  std::string hex = r.output.substr(0, r.output.find_first_of("\n"));
  return hex;
}

TEST(FileSystemType, NamesTheRealMounts) {
  testsupport::TempDir dir;
  auto type = plat::FileSystemTypeOfPath(dir.path().string());
  ASSERT_TRUE(type.has_value());
  std::string magic = KernelTypeOf(dir.path().string());
  // The name is compared only for magics listed here; on another file system it is enough that
  // some type was found.
  if (magic == "ef53") { EXPECT_EQ(*type, "ext4"); }
  if (magic == "1021994") { EXPECT_EQ(*type, "tmpfs"); }
  if (std::filesystem::exists("/proc/self")) { EXPECT_EQ(plat::FileSystemTypeOfPath("/proc/self"), "proc"); }
  EXPECT_FALSE(plat::FileSystemTypeOfPath((dir / "missing/x").string()).has_value());
  int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // The descriptor and the path of one folder must give the same answer.
  EXPECT_EQ(plat::FileSystemTypeOfFd(fd), type);
  close(fd);
}

TEST(FileSystemType, FileSizeBitsFollowTheTypeNotFpathconf) {
  testsupport::TempDir dir;
  int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(plat::FileSizeBits(fd), 64);
  // The probe replaces the real lookup for descriptors and paths alike, so the same fd drops from
  // 64 bits to 32 and a path that need not exist gets a type.
  plat::SetFileSystemTypeProbeForTest([](const std::string&) { return std::string("msdos"); });
  EXPECT_EQ(plat::FileSizeBits(fd), 32);
  EXPECT_EQ(plat::FileSystemTypeOfPath("/anything"), "msdos");
  // An unknown type gives 0 bits, as does the bad descriptor at the end.
  plat::SetFileSystemTypeProbeForTest([](const std::string&) { return std::nullopt; });
  EXPECT_EQ(plat::FileSizeBits(fd), 0);
  // Null brings the real lookup back; without it the fake would stay in force for later tests.
  plat::SetFileSystemTypeProbeForTest(nullptr);
  EXPECT_EQ(plat::FileSizeBits(fd), 64);
  close(fd);
  EXPECT_EQ(plat::FileSizeBits(-1), 0);
}

TEST(ExecutablePath, IsThisTestProgram) {
  std::string exe = plat::ExecutablePath();
  ASSERT_FALSE(exe.empty());
  // Both sides are resolved, so links in either path do not matter.
  EXPECT_EQ(std::filesystem::canonical(exe), std::filesystem::canonical("/proc/self/exe"));
  plat::SetExecutablePathForTest([] { return std::string("/opt/x/bin/app"); });
  EXPECT_EQ(plat::ExecutablePath(), "/opt/x/bin/app");
  // Null ends the override, and the path read at the start must return.
  plat::SetExecutablePathForTest(nullptr);
  EXPECT_EQ(plat::ExecutablePath(), exe);
}

}  // namespace
