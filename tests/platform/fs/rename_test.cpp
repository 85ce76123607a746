// Exclusive and exchanging renames on a real file system, and the failure seam.
#include "platform/fs/Rename.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/TestSupport.h"

namespace {

using testsupport::TempDir;

std::string Text(const std::filesystem::path& p) {
  auto b = testsupport::ReadBytes(p);
  return std::string(b.begin(), b.end());
}

TEST(Rename, NoReplaceKeepsBothFilesOnAClash) {
  TempDir dir;
  testsupport::WriteText(dir / "a", "A");
  testsupport::WriteText(dir / "b", "B");
  // Cleared first, so EEXIST can only come from this call.
  errno = 0;
  EXPECT_EQ(plat::RenameNoReplace((dir / "a").c_str(), (dir / "b").c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(Text(dir / "a"), "A");
  EXPECT_EQ(Text(dir / "b"), "B");
  // The same source moves to a free name, which shows that the clash alone stopped the first
  // attempt.
  EXPECT_EQ(plat::RenameNoReplace((dir / "a").c_str(), (dir / "c").c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
  EXPECT_EQ(Text(dir / "c"), "A");
}

TEST(Rename, ExchangeSwapsTheNames) {
  TempDir dir;
  testsupport::WriteText(dir / "a", "A");
  // A plain rename cannot put a file over a folder, so success with this pair takes a real
  // exchange.
  std::filesystem::create_directory(dir / "d");
  ASSERT_EQ(plat::RenameExchange((dir / "a").c_str(), (dir / "d").c_str()), 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a"));
  EXPECT_EQ(Text(dir / "d"), "A");
  errno = 0;
  // An exchange needs both names to exist, unlike a rename to a new name.
  EXPECT_EQ(plat::RenameExchange((dir / "a").c_str(), (dir / "missing").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(Rename, InjectedFailureTouchesNothing) {
  TempDir dir;
  testsupport::WriteText(dir / "a", "A");
  testsupport::WriteText(dir / "b", "B");
  // The failure stays set for both calls until it is reset to 0. Each would otherwise succeed,
  // since a and b exist and c is free, so the unchanged files show that nothing reached the disk.
  plat::SetRenameFailureForTest(EINVAL);
  errno = 0;
  EXPECT_EQ(plat::RenameExchange((dir / "a").c_str(), (dir / "b").c_str()), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(plat::RenameNoReplace((dir / "a").c_str(), (dir / "c").c_str()), -1);
  plat::SetRenameFailureForTest(0);
  EXPECT_EQ(Text(dir / "a"), "A");
  EXPECT_EQ(Text(dir / "b"), "B");
  EXPECT_FALSE(std::filesystem::exists(dir / "c"));
}

}  // namespace
