// A file written in one piece: never through a link planted beside the target, and two
// writers of one target each leave a whole file of their own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/fs/ReplaceFile.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

TEST(ReplaceFile, ReplacesAndLeavesNothingBeside) {
  testsupport::TempDir dir;
  const auto path = dir / "out.bin";
  testsupport::WriteText(path, "old");
  for (bool flush : {false, true}) {
    const std::vector<uint8_t> bytes(1000, flush ? 'f' : 'n');
    ASSERT_TRUE(plat::WriteFileReplacing(path.string(), bytes, flush));
    EXPECT_EQ(testsupport::ReadBytes(path), bytes);
  }
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) entries += !e.path().empty();
  EXPECT_EQ(entries, 1u);
  // A folder that does not exist: false, and nothing made.
  errno = 0;
  EXPECT_FALSE(plat::WriteFileReplacing((dir / "no" / "such").string(), {1, 2}, false));
  EXPECT_NE(errno, 0);
}

// Links planted at the names a fixed temporary name scheme would use point at a file the
// writer must never touch.
TEST(ReplaceFile, NeverFollowsALinkBesideTheTarget) {
  testsupport::TempDir dir;
  const auto victim = dir / "victim";
  testsupport::WriteText(victim, "keep");
  const auto path = dir / "out.png";
  for (const char* suffix : {".plattmp", ".tmp", ".XXXXXX", "~"})
    fs::create_symlink(victim, path.string() + suffix);
  ASSERT_TRUE(plat::WriteFileReplacing(path.string(), std::vector<uint8_t>(64, 7), true));
  EXPECT_EQ(testsupport::ReadBytes(victim), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(fs::file_size(path), 64u);
}

TEST(ReplaceFile, TwoWritersEachLeaveAWholeFile) {
  testsupport::TempDir dir;
  const auto path = (dir / "out.bin").string();
  const std::vector<uint8_t> a(1 << 20, 'a'), b((1 << 20) + 4096, 'b');
  auto writer = [&](const std::vector<uint8_t>& bytes) {
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(plat::WriteFileReplacing(path, bytes, false));
  };
  std::thread ta(writer, std::cref(a)), tb(writer, std::cref(b));
  for (int i = 0; i < 200; ++i) {
    // Whatever a reader finds at any moment is one writer's file, whole.
    const auto now = testsupport::ReadBytes(path);
    if (!now.empty()) { EXPECT_TRUE(now == a || now == b) << "a mixed or partial file of " << now.size(); }
  }
  ta.join();
  tb.join();
  const auto last = testsupport::ReadBytes(path);
  EXPECT_TRUE(last == a || last == b);
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) entries += !e.path().empty();
  EXPECT_EQ(entries, 1u);
}

}  // namespace
