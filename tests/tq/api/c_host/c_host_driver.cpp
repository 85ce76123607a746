// Runs the C host against archives made by zip and unzip.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "c_host.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::Quote;
using testsupport::TempDir;

// Builds one zip with the system's tools for the whole suite, then runs the C host's functions on
// it and on archives that two of the tests make with 7z, tar and the compressors. A host
// function's answer is compared with 0, so a failure prints the line of the check in the C host;
// the library's own result comes back apart, through an out value. The tests share the folder
// behind dir, while extractions go to new folders of their own.
class CHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir;
    const std::string d = Quote(dir->path().string());
    // Three entries result: first.txt (the word and a newline, 6 bytes), f/ and f/big (3,000,000
    // bytes). The copy unzip makes in u is the reference for extraction, so modes and times are
    // compared with what unzip restores, not with src.
    auto r = testsupport::Run(
        "cd " + d + " && mkdir -p src/f && echo first > src/first.txt && "
        "yes data | head -c 3000000 > src/f/big && touch -d '2019-09-09 09:09:09' src/first.txt && "
        "cd src && zip -q -r -X ../t.zip first.txt f && cd .. && mkdir u && unzip -q -d u t.zip");
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static std::string Zip() { return (dir->path() / "t.zip").string(); }
  static TempDir* dir;
};
TempDir* CHost::dir = nullptr;

TEST_F(CHost, LibraryInformation) { EXPECT_EQ(host_library_info(), 0); }

TEST_F(CHost, NullHandlesAndBadArguments) { EXPECT_EQ(host_null_handles(), 0); }

TEST_F(CHost, ListsFromFileAndMemory) { EXPECT_EQ(host_list(Zip().c_str(), 3, "first.txt"), 0); }

// Every format the 7-Zip plug-in reads lists through the same calls.
TEST_F(CHost, ListsThePluginFormats) {
  const std::string d = Quote(dir->path().string());
  // bzip2 stores no file name, so the item's name can only come from the archive's, less its
  // suffix; hence first.txt.bz2 and not p.bz2.
  auto r = testsupport::Run(
      "cd " + d + "/src && 7z a -bd ../p.7z first.txt > /dev/null && tar cf ../p.tar first.txt && "
      "tar czf ../p.tar.gz first.txt && tar cJf ../p.tar.xz first.txt && "
      "tar --zstd -cf ../p.tar.zst first.txt && gzip -c first.txt > ../first.txt.gz && "
      "bzip2 -c first.txt > ../first.txt.bz2");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  struct Case {
    const char* file;
    const char* first;
    int32_t format;
    const char* name;
  };
  for (const Case& c : {Case{"p.7z", "first.txt", 2, "7z"}, Case{"p.tar", "first.txt", 3, "tar"},
                        Case{"p.tar.gz", "first.txt", 4, "tar.gz"},
                        Case{"p.tar.xz", "first.txt", 6, "tar.xz"},
                        Case{"p.tar.zst", "first.txt", 16, "tar.zst"},
                        Case{"first.txt.gz", "first.txt", 7, "gzip"},
                        Case{"first.txt.bz2", "first.txt", 8, "bzip2"}}) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(host_list_format((dir->path() / c.file).c_str(), 1, c.first, c.format, c.name), 0);
  }
}

TEST_F(CHost, CancelWinsOverASuccessfulOpen) { EXPECT_EQ(host_cancelled_open(Zip().c_str()), 0); }

TEST_F(CHost, OpensAFileThatKeepsChanging) {
  // Another program keeps touching the file: the third reading is taken.
  std::atomic<bool> stop{false};
  const std::string path = Zip();
  std::thread toucher([&] {
    // t % 100000 starts at 0 and grows by 7, so the stamps lie 0, 7, 14 seconds back and so on;
    // after 99995 comes 100002, which wraps to 2.
    for (int64_t t = 1000000000; !stop.load(); t += 7) {
      const std::filesystem::file_time_type when =
          std::filesystem::file_time_type::clock::now() - std::chrono::seconds(t % 100000);
      // With an error code last_write_time reports failure without throwing; an exception leaving
      // the thread would end the process.
      std::error_code ec;
      std::filesystem::last_write_time(path, when, ec);
    }
  });
  // EXPECT, not ASSERT: returning early would destroy a joinable thread, which ends the process.
  EXPECT_EQ(host_open_count(path.c_str(), 3), 0);
  stop = true;
  // The thread must be gone before host_read, or a stamp could land between its open and its read.
  toucher.join();
  // Reading needs the file the handle measured: a file changed after the open answers 13
  // (the archive-handle cases), one left alone reads.
  int32_t result = -1;
  uint64_t size = 0;
  int truncated = -1;
  EXPECT_EQ(host_read(path.c_str(), 0, 100, &result, &size, &truncated), 0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(size, 6u);
}

TEST_F(CHost, ExtractsTheTreeUnzipMakes) {
  for (uint32_t threads : {1u, 4u}) {
    TempDir out;
    int32_t result = -1;
    ASSERT_EQ(host_extract(Zip().c_str(), out.path().c_str(), threads, &result), 0);
    EXPECT_EQ(result, 0);
    auto diff = testsupport::Run("diff -r " + Quote((dir->path() / "u").string()) + " " +
                                 Quote(out.path().string()));
    EXPECT_EQ(diff.exitCode, 0) << diff.output;
    auto times = testsupport::Run("cd " + Quote(out.path().string()) +
                                  " && stat -c '%n %a %Y' first.txt f/big && cd " +
                                  Quote((dir->path() / "u").string()) +
                                  " && stat -c '%n %a %Y' first.txt f/big");
    const std::string s = times.output;
    // diff compares contents only, so names, modes and times are printed for both trees in one
    // output; equal trees print the same text twice, and the halves match.
    EXPECT_EQ(s.substr(0, s.size() / 2), s.substr(s.size() / 2));
  }
}

// 7z (solid and not), tar and compressed tars extract through the C interface to the tree
// they were made from, as `7z x` extracts them.
TEST_F(CHost, ExtractsThePluginFormatsLikeTheSource) {
  const std::string d = Quote(dir->path().string());
  // The touch follows all the writing because making entries changes a folder's time; -h dates the
  // link itself. -snl stores the link as a link, and -k keeps tree.tar for the next compressor.
  auto r = testsupport::Run(
      "cd " + d + " && mkdir -p tree/a/b && cd tree && printf one > a/one && "
      "head -c 200000 /dev/urandom > a/b/rand && yes x | head -c 2500000 > big && : > empty && "
      "ln -s a/one link && chmod 700 a/b && chmod 640 a/one && "
      "touch -h -d '2020-02-02 02:02:02' a/one a/b/rand big empty link a/b a && "
      "7z a -bd -ms=on -snl ../tree_solid.7z . > /dev/null && "
      "7z a -bd -ms=off -snl ../tree_plain.7z . > /dev/null && cd .. && "
      "tar cf tree.tar -C tree . && gzip -k tree.tar && xz -k tree.tar && zstd -q -k tree.tar");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  // Leaves out the top folder and the link, whose target diff compares below; sort removes the
  // order in which find meets the entries.
  const std::string stat_cmd = " && find . -mindepth 1 -path ./link -prune -o -printf '%p %m %T@\\n' | sort";
  const std::string want = testsupport::Run("cd " + d + "/tree" + stat_cmd).output;
  for (const char* name : {"tree_solid.7z", "tree_plain.7z", "tree.tar", "tree.tar.gz",
                           "tree.tar.xz", "tree.tar.zst"}) {
    for (uint32_t threads : {1u, 4u}) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(threads));
      TempDir out, peer;
      const std::string archive = (dir->path() / name).string();
      int32_t result = -1;
      ASSERT_EQ(host_extract(archive.c_str(), out.path().c_str(), threads, &result), 0);
      EXPECT_EQ(result, 0);
      auto diff = testsupport::Run("diff -r --no-dereference " + d + "/tree " +
                                   Quote(out.path().string()));
      EXPECT_EQ(diff.exitCode, 0) << diff.output;
      EXPECT_EQ(testsupport::Run("cd " + Quote(out.path().string()) + stat_cmd).output, want);
      // 7z x takes one level at a time: a compressed tar goes through a pipe.
      const bool wrapped = std::string(name).find(".tar.") != std::string::npos;
      // Only a name with .tar. inside is wrapped: tree.tar.gz is, tree.tar is not. The second 7z
      // is told -ttar because a pipe has no file name to go by.
      const std::string x_in = wrapped ? "7z x -bd -so " + Quote(archive) + " | 7z x -bd -si -ttar"
                                       : "7z x -bd " + Quote(archive);
      auto x = testsupport::Run(x_in + " -snl -y -o" + Quote(peer.path().string()) +
                                " > /dev/null && diff -r --no-dereference " +
                                Quote(peer.path().string()) + " " + Quote(out.path().string()));
      EXPECT_EQ(x.exitCode, 0) << x.output;
    }
  }
}

// Item 2 holds 3,000,000 bytes: a limit of 1000 gives 1000 and sets the flag, while 1 << 30 gives
// them all. Item 1, the folder, reads as 0 bytes without error or truncation.
TEST_F(CHost, ReadsUnderALimit) {
  struct Case {
    uint64_t index, limit, size;
    bool truncated;
  };
  // Items in zip's order: first.txt, f/, f/big.
  for (const Case c : {Case{0, 1 << 20, 6, false}, Case{2, 1000, 1000, true},
                       Case{2, 1ull << 30, 3000000, false}, Case{1, 10, 0, false}}) {
    SCOPED_TRACE(c.index);
    int32_t result = -1;
    // 7 is no case's expected size, so a size left unwritten shows, even for the folder's 0.
    uint64_t size = 7;
    int truncated = -1;
    ASSERT_EQ(host_read(Zip().c_str(), c.index, c.limit, &result, &size, &truncated), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(truncated != 0, c.truncated);
  }
}

}  // namespace
