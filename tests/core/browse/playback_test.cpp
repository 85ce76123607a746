/*
 * Checks how a list of path arguments is expanded into an ordered playback list, and how entries
 * that carry a size are sorted. The expansion tests build real files and links in a temporary
 * directory, pass them as wide strings and compare the results relative to that directory.
 * Captured log text covers the summary lines. The case-folding test swaps the file system type
 * probe and has to put it back, or its answers would reach later tests.
 */
#include "core/browse/Playback.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "platform/fs/CaseFolding.h"
#include "platform/fs/FileSystemType.h"
#include "tests/core/browse/browse_testutil.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using pellcore::ExpandPathsForPlayback;
using testsupport::TempDir;
using testsupport::WriteText;

namespace {

std::wstring W(const fs::path& p) { return pellcore::Utf8ToWide(p.string()); }

class Playback : public ::testing::Test {
 protected:
  bool Logged(const std::string& part) { return log_.Has(part); }
  // The relative path is worked out on the text alone, so a symlink stays under its own name and
  // is not resolved to its target.
  std::vector<std::string> Rel(const std::vector<std::wstring>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(fs::path(pellcore::WideToUtf8(p)).lexically_relative(dir_.path()).string());
    return out;
  }
  browsetest::LogCapture log_;
  TempDir dir_;
};

TEST_F(Playback, EmptyArguments) {
  EXPECT_TRUE(ExpandPathsForPlayback({}, true, 0, false).empty());
  EXPECT_TRUE(Logged("multi-expand args=0 files=0 arcskip=0 sort=0 rev=0")) ;
  EXPECT_TRUE(Logged("head=-"));
}

TEST_F(Playback, FolderSearch) {
  const fs::path d = dir_.path();
  fs::create_directories(d / "f" / "sub");
  fs::create_directories(d / "f" / ".dot");
  fs::create_directories(d / "other");
  for (const char* n : {"f/b.jpg", "f/a10.png", "f/a9.png", "f/.hidden.jpg", "f/notes.txt", "f/sub/s.jpg",
                        "f/.dot/d.jpg", "other/o.jpg"})
    WriteText(d / n, "12345");
  // The file link is listed as f/link.jpg. The directory link is not entered even when searching
  // subfolders, so o.jpg never shows up under linkdir.
  fs::create_symlink(d / "other" / "o.jpg", d / "f" / "link.jpg");
  fs::create_directory_symlink(d / "other", d / "f" / "linkdir");
  EXPECT_EQ(Rel(ExpandPathsForPlayback({W(d / "f")}, false, 0, false)),
            (std::vector<std::string>{"f/a9.png", "f/a10.png", "f/b.jpg", "f/link.jpg"}));
  // Searching subfolders adds sub but still leaves out .dot, and the files of f itself come before
  // those of sub.
  const auto tree = ExpandPathsForPlayback({W(d / "f")}, true, 0, false);
  EXPECT_EQ(Rel(tree), (std::vector<std::string>{"f/a9.png", "f/a10.png", "f/b.jpg", "f/link.jpg", "f/sub/s.jpg"}));
  EXPECT_EQ(ExpandPathsForPlayback({W(d / "f")}, true, 5, false), tree) << "mode 0 is mode 5";
  EXPECT_EQ(Rel(ExpandPathsForPlayback({W(d / "f")}, true, 0, true)),
            (std::vector<std::string>{"f/sub/s.jpg", "f/link.jpg", "f/b.jpg", "f/a10.png", "f/a9.png"}));
  // Explicit files, missing paths and other types.
  EXPECT_EQ(Rel(ExpandPathsForPlayback({W(d / "f" / "notes.txt"), W(d / "none.jpg"), W(d / "other" / "o.jpg")},
                                       false, 0, false)),
            (std::vector<std::string>{"other/o.jpg"}));
}

// Names that differ only in case are two files where the file system keeps case; where it
// folds case they are one, in the form the first argument had. The same file named twice is
// shown once either way.
TEST_F(Playback, DuplicatesWithoutCaseOnlyWhereTheFileSystemFoldsCase) {
  const fs::path d = dir_.path();
  fs::create_directories(d / "A");
  fs::create_directories(d / "a");
  WriteText(d / "A" / "x.jpg", "1");
  WriteText(d / "a" / "X.JPG", "2");
  const std::vector<std::wstring> args{W(d / "A" / "x.jpg"), W(d / "a" / "X.JPG"), W(d / "A" / "x.jpg")};
  // Answers about case folding are remembered, so they are dropped here and after each probe
  // change; otherwise the second expansion would reuse the first one's answer.
  plat::ForgetCaseFoldingAnswers();
  EXPECT_EQ(Rel(ExpandPathsForPlayback(args, false, 0, false)), (std::vector<std::string>{"A/x.jpg", "a/X.JPG"}));
  // Only the reported type changes. Both files still exist on disk, so a single result shows that
  // the paths were compared without case.
  plat::SetFileSystemTypeProbeForTest([](const std::string&) { return std::optional<std::string>("exfat"); });
  plat::ForgetCaseFoldingAnswers();
  EXPECT_EQ(Rel(ExpandPathsForPlayback(args, false, 0, false)), (std::vector<std::string>{"A/x.jpg"}));
  plat::SetFileSystemTypeProbeForTest({});
  plat::ForgetCaseFoldingAnswers();
}

TEST_F(Playback, SizeModeKeepsPairs) {
  std::vector<pellcore::ListSortEntry> one{{L"/x/a.jpg", 5}};
  pellcore::SortListEntries(one, 2, false, nullptr);
  EXPECT_EQ(one[0].path, L"/x/a.jpg");
  // Must be checked before the second sort, which does log this line.
  EXPECT_FALSE(Logged("shell-list sort"));
  // Sizes 30, 10, 20 give the order b, c, a, and each path has to move together with its size.
  std::vector<pellcore::ListSortEntry> e{{L"/x/a.jpg", 30}, {L"/x/b.jpg", 10}, {L"/x/c.jpg", 20}};
  pellcore::SortListEntries(e, 2, false, nullptr);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].path, L"/x/b.jpg");
  EXPECT_EQ(e[0].size, 10u);
  EXPECT_EQ(e[1].path, L"/x/c.jpg");
  EXPECT_EQ(e[1].size, 20u);
  EXPECT_EQ(e[2].path, L"/x/a.jpg");
  EXPECT_EQ(e[2].size, 30u);
  EXPECT_TRUE(Logged("shell-list sort n=3 sort=2 rev=0"));
}

}  // namespace
