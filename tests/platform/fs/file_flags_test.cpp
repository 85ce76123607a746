/*
 * Checks the file-flag calls against chattr and lsattr on one real file. The fixture opens the
 * file read-only and shares its path and descriptor; a test changes flags by one route and reads
 * them by the other. Only the no-dump bit is changed through SetFileFlags, and a word that alters
 * another tested bit is expected to give ENOTSUP.
 */
#include "platform/fs/FileFlags.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/support/TestSupport.h"

using testsupport::Quote;
using testsupport::TempDir;
using testsupport::WriteText;

namespace {

class PlatFileFlags : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_ / "f").string();
    WriteText(path_, "f");
    fd_ = open(path_.c_str(), O_RDONLY);
    ASSERT_GE(fd_, 0);
    uint32_t f;
    // Only ENOTSUP skips; another error is left for the test's own first read to report.
    if (plat::GetFileFlags(fd_, f) == ENOTSUP) GTEST_SKIP() << "file system without flags";
  }
  void TearDown() override {
    // TearDown also runs after a failed or skipped SetUp, when fd_ may still be -1.
    if (fd_ >= 0) close(fd_);
  }
  bool LsattrSaysNodump() {
    auto r = testsupport::Run("lsattr -d " + Quote(path_));
    // Only the text before the first space holds flags; a 'd' in the path after it must not count.
    return r.output.substr(0, r.output.find(' ')).find('d') != std::string::npos;
  }
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

TEST_F(PlatFileFlags, NoDumpAgreesWithChattr) {
  if (!testsupport::HaveTool("chattr") || !testsupport::HaveTool("lsattr")) GTEST_SKIP() << "e2fsprogs missing";
  uint32_t f = 0xFFFF;
  ASSERT_EQ(plat::GetFileFlags(fd_, f), 0);
  EXPECT_EQ(f & plat::kFileFlagNoDump, 0u);
  ASSERT_EQ(plat::SetFileFlags(fd_, f | plat::kFileFlagNoDump), 0);
  EXPECT_TRUE(LsattrSaysNodump());
  // The tool changes the file behind the library's back, so the next read has to come from the
  // file and not from a remembered word.
  ASSERT_EQ(testsupport::Run("chattr -d " + Quote(path_)).exitCode, 0);
  ASSERT_EQ(plat::GetFileFlags(fd_, f), 0);
  EXPECT_EQ(f & plat::kFileFlagNoDump, 0u);
  ASSERT_EQ(testsupport::Run("chattr +d " + Quote(path_)).exitCode, 0);
  ASSERT_EQ(plat::GetFileFlags(fd_, f), 0);
  EXPECT_NE(f & plat::kFileFlagNoDump, 0u);
  ASSERT_EQ(plat::SetFileFlags(fd_, f & ~plat::kFileFlagNoDump), 0);
  EXPECT_FALSE(LsattrSaysNodump());
}

TEST_F(PlatFileFlags, OtherBitsCannotBeChanged) {
  uint32_t f = 0;
  ASSERT_EQ(plat::GetFileFlags(fd_, f), 0);
  // A refused bit and a permitted one go in together, so the refusal has to come before anything
  // is written.
  EXPECT_EQ(plat::SetFileFlags(fd_, f | plat::kFileFlagHidden | plat::kFileFlagNoDump), ENOTSUP);
  uint32_t after = 0;
  ASSERT_EQ(plat::GetFileFlags(fd_, after), 0);
  EXPECT_EQ(after, f) << "nothing changed, not even the no-dump bit";
  EXPECT_EQ(plat::SetFileFlags(fd_, f), 0) << "an unchanged word is fine";
}

TEST_F(PlatFileFlags, AppendOnlyIsReadNotSet) {
  if (!testsupport::HaveTool("chattr")) GTEST_SKIP() << "e2fsprogs missing";
  if (testsupport::Run("chattr +a " + Quote(path_)).exitCode != 0) GTEST_SKIP() << "append-only refused here";
  uint32_t f = 0;
  EXPECT_EQ(plat::GetFileFlags(fd_, f), 0);
  EXPECT_NE(f & plat::kFileFlagAppend, 0u);
  EXPECT_EQ(plat::SetFileFlags(fd_, f & ~plat::kFileFlagAppend), ENOTSUP);
  // An append-only file cannot be deleted, so the flag must go before the temporary folder is
  // removed. The checks above are EXPECTs so that a failure there still gets here.
  ASSERT_EQ(testsupport::Run("chattr -a " + Quote(path_)).exitCode, 0);
  ASSERT_EQ(plat::GetFileFlags(fd_, f), 0);
  EXPECT_EQ(f & plat::kFileFlagAppend, 0u);
}

}  // namespace
