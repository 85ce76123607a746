// Where the sink puts things: path mapping, clashing names, the destination, folders
// below it, free names and the moves that place outputs.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "platform/fs/Rename.h"
#include "tests/support/TestSupport.h"
#include "tests/tq/ops/fake_format_testutil.h"
#include "tq/core/platform.h"

namespace fs = std::filesystem;
using sinktest::Extraction;
using testsupport::TempDir;
using testsupport::WriteText;

namespace {

// Configuration for cases that need no output on disk. It sets no destination, so a test that
// cares about one has to fill it in before building its Extraction.
tq::SinkConfig TestRun() {
  tq::SinkConfig c;
  c.test_only = true;
  return c;
}

// One row of the mapping table. `out` counts only when `ok` is true. A refusal does not always
// carry a problem: the flat folder row expects `ok` false with problem 0, meaning the item is
// passed over without a report.
struct MapCase {
  const char* label;
  std::string name;
  bool is_dir;
  std::string sub_path;
  bool flat;
  bool ok;
  std::string out;
  int32_t problem;
  bool changed;
};

TEST(SinkPaths, MapPathTable) {
  // The sub-path rows use the composed form C3 A9 against this one, so the prefix matches only if
  // both sides are normalised first. The mapped name itself must keep its own bytes, as the row
  // with the extra "x" checks.
  const std::string decomposed = "cafe\xCC\x81";  // "café" in NFD
  // A drive is a single letter, a colon and a slash: "C:/a/b" becomes "a/b" and sets `changed`,
  // while "C:x/y" and "1:/a" pass through as they are. A sub-path is removed only at a slash, so
  // with "docs" the name "docs/a" becomes "a" but "docsx/a" stays whole.
  const MapCase cases[] = {
      {"parent at the start", "../x", false, "", false, false, "", 6, false},
      {"parent in the middle", "a/../b", false, "", false, false, "", 6, false},
      {"parent of a folder", "a/..", true, "", false, false, "", 6, false},
      {"dots and doubled slashes", "./a//b/", false, "", false, true, "a/b", 0, false},
      {"absolute made relative silently", "/a", false, "", false, true, "a", 0, false},
      {"drive letter dropped with a note", "C:/a/b", false, "", false, true, "a/b", 0, true},
      {"lower-case drive", "c:/a", false, "", false, true, "a", 0, true},
      {"drive alone", "C:", false, "", false, false, "", 6, true},
      {"drive-like ordinary name", "C:x/y", false, "", false, true, "C:x/y", 0, false},
      {"digit before colon", "1:/a", false, "", false, true, "1:/a", 0, false},
      {"tab byte", "a\tb/c", false, "", false, true, "a_b/c", 0, true},
      {"delete byte", "a\x7f", false, "", false, true, "a_", 0, true},
      {"backslash untouched", "a\\b", false, "", false, true, "a\\b", 0, false},
      {"empty folder is the destination", "", true, "", false, true, "", 0, false},
      {"empty file refused", "/", false, "", false, false, "", 6, false},
      {"sub-path folder itself", "docs", true, "docs", false, true, "", 0, false},
      {"sub-path as a file", "docs", false, "docs", false, false, "", 6, false},
      {"below the sub-path", "docs/a", false, "docs", false, true, "a", 0, false},
      {"sibling with the prefix", "docsx/a", false, "docs", false, true, "docsx/a", 0, false},
      {"outside the sub-path", "other/a", false, "docs", false, true, "other/a", 0, false},
      {"decomposed prefix", decomposed + "/a", false, "caf\xC3\xA9", false, true, "a", 0, false},
      {"decomposed name stays", decomposed + "x/a", false, "caf\xC3\xA9", false, true,
       decomposed + "x/a", 0, false},
      {"two-level sub-path", "a/b/c", false, "a/b", false, true, "c", 0, false},
      {"flat file", "a/b/c.txt", false, "", true, true, "c.txt", 0, false},
      {"flat folder skipped quietly", "a/b", true, "", true, false, "", 0, false},
      {"flat with nothing left", "C:", false, "", true, false, "", 6, true},
  };
  for (const MapCase& c : cases) {
    tq::SinkConfig config = TestRun();
    config.sub_path = c.sub_path;
    config.flat = c.flat;
    Extraction x(config);
    // The three outputs start with values the row does not expect. A return path in map_path that
    // forgets to set `problem` or `changed` therefore fails here instead of passing by luck.
    std::string out = "untouched";
    int32_t problem = -1;
    bool changed = !c.changed;
    bool ok = x.sink->map_path(c.name, c.is_dir, out, problem, changed);
    EXPECT_EQ(ok, c.ok) << c.label;
    EXPECT_EQ(problem, c.problem) << c.label;
    EXPECT_EQ(changed, c.changed) << c.label;
    // A refused name must leave the caller's string alone, so the starting value is expected back.
    EXPECT_EQ(out, c.ok ? c.out : "untouched") << c.label;
  }
}

TEST(SinkPaths, LongComponentsShortenedWithTheirHash) {
  TempDir tmp;
  Extraction x(sinktest::DiskConfig(tmp.path()));  // a byte-counting file system
  // Both stems have 296 bytes and differ only in the last one. With ".txt" they reach 300 bytes,
  // over the 255 allowed, and the cut removes the part that differs, so only the hash can keep the
  // results apart.
  const std::string a(296, 'x'), b = std::string(295, 'x') + "y";
  std::string out_a, out_b, out_noext;
  int32_t problem = 0;
  bool changed = false;
  ASSERT_TRUE(x.sink->map_path("dir/" + a + ".txt", false, out_a, problem, changed));
  EXPECT_TRUE(changed);
  ASSERT_TRUE(x.sink->map_path("dir/" + b + ".txt", false, out_b, problem, changed));
  // An extension longer than 16 bytes is not kept apart.
  ASSERT_TRUE(x.sink->map_path(std::string(300, 'z') + ".abcdefghijklmnopq", false, out_noext,
                               problem, changed));

  const std::regex shape("dir/x+~[0-9a-f]{8}\\.txt");
  EXPECT_TRUE(std::regex_match(out_a, shape)) << out_a;
  EXPECT_LE(tq::base_name(out_a).size(), 255u);
  EXPECT_NE(out_a, out_b) << "names differing only at their end must stay apart";
  // The extension has 17 letters after its dot, so it is cut as part of the stem and the hash
  // comes last. The character class accepts whatever remains of it before the tilde.
  EXPECT_TRUE(std::regex_match(out_noext, std::regex("[z.a-q]+~[0-9a-f]{8}"))) << out_noext;
  EXPECT_LE(out_noext.size(), 255u);

  // The shortened name really can be created there.
  std::unique_ptr<tq::OutFile> f;
  // The sink gets the original long name and maps it again by itself. The path returned by
  // end_file equals the earlier map_path result only because shortening gives the same answer for
  // the same input.
  tq::SinkItem item;
  item.name = "dir/" + a + ".txt";
  ASSERT_EQ(x.sink->begin_file(item, f), 0);
  ASSERT_TRUE(f->write("1", 1));
  EXPECT_EQ(x.sink->end_file(std::move(f), item, 0, "", nullptr), (tmp.path() / out_a).string());
  // The report is filed under the archive's name, with the shortened name as its detail, so a user
  // can find the file.
  EXPECT_TRUE(x.Has(item.name, TQ_PROBLEM_NOTE, out_a)) << x.Dump();
}

TEST(SinkPaths, SameNamesFindsCaseAndNormalisationClashes) {
  TempDir tmp;
  Extraction x(sinktest::DiskConfig(tmp.path()));
  const std::vector<std::string> names = {"Readme",         "other", "README", "caf\xC3\xA9/x",
                                          "cafe\xCC\x81/x", "a/./b", "a/b",    "../bad",
                                          "../bad",         "unique"};
  auto got =
      x.sink->same_names(names.size(), [&](size_t i) -> const std::string& { return names[i]; });
  // Both members of a clash are listed, in rising order: 0 with 2 by case, 3 with 4 by
  // normalisation, 5 with 6 once "./" is dropped. The two "../bad" entries are identical but
  // unmappable, so they clash with nothing.
  EXPECT_EQ(got, (std::vector<uint64_t>{0, 2, 3, 4, 5, 6}));

  // A test run reports no clashes, even for the list that has just produced six.
  Extraction test_run(TestRun());
  EXPECT_TRUE(
      test_run.sink
          ->same_names(names.size(), [&](size_t i) -> const std::string& { return names[i]; })
          .empty());

  std::vector<tq::Item> items(5);
  items[0].path = "x";
  items[1].path = "Y";
  items[2].path = "z";
  items[3].path = "y";
  items[4].path = "w";
  // Items 1 and 3 ("Y" and "y") clash, so they are moved out of `ids` and returned in rising
  // order. What stays behind keeps its order, 4 before 0. Item 2 is not selected and takes no
  // part.
  std::vector<uint32_t> ids = {4, 3, 1, 0};
  EXPECT_EQ(x.sink->take_same_names(ids, items), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(ids, (std::vector<uint32_t>{4, 0}));
}

TEST(SinkPaths, DestinationTrailingSlashesAndCreation) {
  TempDir tmp;
  const fs::path dest = tmp / "new" / "deeper";
  {
    Extraction x(sinktest::DiskConfig(dest.string() + "///"));
    EXPECT_EQ(x.sink->destination(), dest.string());
    EXPECT_EQ(x.sink->dest_errno, 0);
    EXPECT_TRUE(fs::is_directory(dest));
  }
  {
    // Trimming slashes must stop before the root, or "/" would turn into an empty destination.
    tq::SinkConfig c = TestRun();
    c.destination = "/";
    Extraction x(c);
    EXPECT_EQ(x.sink->destination(), "/");
  }
  // A file in the way.
  WriteText(tmp / "file", "x");
  Extraction blocked(sinktest::DiskConfig(tmp / "file" / "below"));
  EXPECT_EQ(blocked.sink->dest_errno, ENOTDIR);
  // A folder is made, then the next cannot be: the one made is removed again.
  Extraction failed(sinktest::DiskConfig(tmp / "made" / std::string(300, 'n')));
  EXPECT_EQ(failed.sink->dest_errno, ENAMETOOLONG);
  EXPECT_FALSE(fs::exists(tmp / "made"));
}

TEST(SinkPaths, StaysInsideResolvesLongPaths) {
  TempDir tmp;
  // A resolved destination of about 1500 bytes: beyond any 1024-byte buffer.
  fs::path deep = tmp.path();
  // Fifteen components of 99 bytes plus a slash each add 1500 bytes. Each component stays under
  // the 255-byte limit, so only the total length is put to the test.
  for (int i = 0; i < 15; ++i) deep /= std::string(99, static_cast<char>('a' + i));
  fs::create_directories(deep / "in");
  ASSERT_GT(deep.string().size(), 1400u);
  tq::SinkConfig c = TestRun();
  c.destination = deep.string();
  Extraction x(c);
  EXPECT_TRUE(x.sink->stays_inside((deep / "in").string()));
  EXPECT_TRUE(x.sink->stays_inside(deep.string()));
  EXPECT_FALSE(x.sink->stays_inside(tmp.path().string()));
  // A path that does not exist cannot be resolved, and that counts as outside.
  EXPECT_FALSE(x.sink->stays_inside((deep / "missing").string()));

  fs::create_directories(tmp / "dest" / "in");
  fs::create_directories(tmp / "destx");
  // The link resolves to ".../destx", which begins with the text ".../dest". Comparing strings
  // without checking for a slash after the prefix would accept it.
  fs::create_symlink(tmp / "destx", tmp / "dest" / "sibling");
  fs::create_symlink("in", tmp / "dest" / "inner");
  c.destination = (tmp / "dest").string();
  Extraction y(c);
  EXPECT_FALSE(y.sink->stays_inside((tmp / "dest" / "sibling").string()))
      << "a prefix of the name is not the folder";
  EXPECT_TRUE(y.sink->stays_inside((tmp / "dest" / "inner").string()));
}

// Links of the destination that stay inside are followed, others refused, both where the
// kernel resolves below the destination and where the sink walks step by step.
TEST(SinkPaths, EnsureDirTable) {
  for (bool step_by_step : {false, true}) {
    SCOPED_TRACE(step_by_step ? "step by step" : "openat2");
    // The switch lives outside the sink and outlasts it, so it is set before the sink is built and
    // put back at the end of each round. Both rounds must give identical results for the table
    // below.
    tq::platform::set_openat2_missing_for_testing(step_by_step);
    TempDir tmp;
    TempDir outside;
    const fs::path dest = tmp / "dest";
    fs::create_directories(dest / "real");
    fs::create_symlink(outside.path(), dest / "out");
    fs::create_symlink("real", dest / "in");
    fs::create_symlink(dest / "real", dest / "absolute");  // names a place inside
    fs::create_symlink("nowhere", dest / "dangling");
    WriteText(dest / "file", "x");
    Extraction x(sinktest::DiskConfig(dest));

    // `error` is compared only when `result` is 5, the rows where a system call fails. `through`
    // tells whether a link was followed on the way, and stays false when the link is refused.
    struct Case {
      std::string rel;
      int32_t result;
      int error;
      bool through;
    };
    const Case cases[] = {
        {"a/b/c", 0, 0, false},
        {"real/x", 0, 0, false},
        {"in/y", 0, 0, true},
        {"absolute/w", 0, 0, true},
        {"out/z", 6, 0, false},
        {"dangling/z", 6, 0, false},
        {"file/z", 5, ENOTDIR, false},
        {std::string(1100, 'n'), 5, ENAMETOOLONG, false},
    };
    for (const Case& c : cases) {
      bool through = false;
      // Clearing errno first keeps a value left by an earlier row from passing as this one's. It
      // is copied straight after the call because the checks that follow may overwrite it.
      errno = 0;
      int32_t r = tq::ExtractSinkTestPeer::EnsureDir(*x.sink, c.rel, &through);
      int e = errno;
      EXPECT_EQ(r, c.result) << c.rel.substr(0, 20);
      if (c.result == 5) {
        EXPECT_EQ(e, c.error) << c.rel.substr(0, 20);
      }
      EXPECT_EQ(through, c.through) << c.rel.substr(0, 20);
    }
    EXPECT_TRUE(fs::is_directory(dest / "a" / "b" / "c"));
    // "in/y" and "absolute/w" were asked for through links, so their folders must turn up under
    // "real".
    EXPECT_TRUE(fs::is_directory(dest / "real" / "y"));
    EXPECT_TRUE(fs::is_directory(dest / "real" / "w"));
    EXPECT_TRUE(fs::is_empty(outside.path()));
    tq::platform::set_openat2_missing_for_testing(false);
  }
}

TEST(SinkPaths, FreeNamesCountUpAndGiveBack) {
  TempDir tmp;
  fs::create_directories(tmp / "dir");
  WriteText(tmp / "dir" / "a.txt", "1");
  WriteText(tmp / "dir" / "a (2).txt", "2");
  Extraction x(sinktest::DiskConfig(tmp.path()));
  const std::string wanted = (tmp / "dir" / "a.txt").string();
  int32_t n = 0;
  // The numbers 1 (the plain name) and 2 are on disk, so 3 is the first free one, and `n` hands it
  // back for took_name.
  EXPECT_EQ(tq::ExtractSinkTestPeer::FreeName(*x.sink, wanted, n), (tmp / "dir" / "a (3).txt").string());
  EXPECT_EQ(n, 3);
  // No file is created here. The sink remembers the number by itself, which is why the next answer
  // is 4 although "a (3).txt" does not exist.
  x.sink->took_name(wanted, n);
  EXPECT_EQ(tq::ExtractSinkTestPeer::FreeName(*x.sink, wanted, n), (tmp / "dir" / "a (4).txt").string())
      << "a taken number is not handed out again";
  x.sink->freed_name(wanted, 3);
  EXPECT_EQ(tq::ExtractSinkTestPeer::FreeName(*x.sink, wanted, n), (tmp / "dir" / "a (3).txt").string());
  // The counter goes before the whole of ".tar.gz", not just ".gz". FreeName starts at 2 even
  // though "pack.tar.gz" is absent: it does not offer the wanted name itself.
  EXPECT_EQ(tq::ExtractSinkTestPeer::FreeName(*x.sink, (tmp / "pack.tar.gz").string(), n),
            (tmp / "pack (2).tar.gz").string());
}

TEST(SinkPaths, MoveNewNeverReplaces) {
  for (int fault : {0, EINVAL}) {
    SCOPED_TRACE(fault ? "without an exclusive rename" : "exclusive rename");
    // A fault of 0 leaves renaming as it is, while EINVAL stands for a file system without
    // exclusive rename and forces the fallback. The setting outlives the loop, so each round ends
    // by resetting it.
    plat::SetRenameFailureForTest(fault);
    TempDir tmp;
    WriteText(tmp / "from", "new");
    WriteText(tmp / "taken", "old");
    EXPECT_FALSE(tq::move_new((tmp / "from").string(), (tmp / "taken").string()));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(sinktest::Text(tmp / "taken"), "old");
    EXPECT_EQ(sinktest::Text(tmp / "from"), "new");

    // A link where the name is: still taken, and not followed.
    fs::create_symlink("nowhere", tmp / "dangling");
    EXPECT_FALSE(tq::move_new((tmp / "from").string(), (tmp / "dangling").string()));
    EXPECT_FALSE(fs::exists(tmp / "nowhere"));

    struct stat before;
    // The inode is noted before the move. Finding the same one afterwards shows that the file was
    // moved and not copied.
    ASSERT_EQ(stat((tmp / "from").c_str(), &before), 0);
    EXPECT_TRUE(tq::move_new((tmp / "from").string(), (tmp / "free").string()));
    EXPECT_FALSE(fs::exists(tmp / "from"));
    struct stat after;
    ASSERT_EQ(stat((tmp / "free").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 1u) << "no second name is left behind";

    // Folders cannot be hard-linked, so a fallback that links the new name and removes the old one
    // would not work for them.
    fs::create_directories(tmp / "folder");
    EXPECT_TRUE(tq::move_new((tmp / "folder").string(), (tmp / "moved").string()));
    EXPECT_TRUE(fs::is_directory(tmp / "moved"));
    plat::SetRenameFailureForTest(0);
  }
}

TEST(SinkPaths, PutInPlaceKeepingTheOld) {
  for (int fault : {0, EINVAL}) {
    SCOPED_TRACE(fault ? "without an exclusive rename" : "exclusive rename");
    TempDir tmp;
    Extraction x(sinktest::DiskConfig(tmp.path()));
    plat::SetRenameFailureForTest(fault);
    WriteText(tmp / "f.txt", "old");
    WriteText(tmp / "f (2).txt", "older");
    WriteText(tmp / "part", "new");
    // With the last argument true the old file is moved to a free name first. "f (2).txt" is
    // taken, so it lands in "f (3).txt" and both earlier versions survive.
    EXPECT_EQ(tq::ExtractSinkTestPeer::PutInPlace(*x.sink, (tmp / "part").string(), (tmp / "f.txt").string(), true), 0);
    EXPECT_EQ(sinktest::Text(tmp / "f.txt"), "new");
    EXPECT_EQ(sinktest::Text(tmp / "f (3).txt"), "old");
    EXPECT_EQ(sinktest::Text(tmp / "f (2).txt"), "older");

    fs::create_directories(tmp / "d");
    WriteText(tmp / "part", "x");
    // A folder at the target is refused even when keeping the old is asked for. "part" must
    // survive this failure, because the next call moves that same file.
    EXPECT_EQ(tq::ExtractSinkTestPeer::PutInPlace(*x.sink, (tmp / "part").string(), (tmp / "d").string(), true), EISDIR);
    EXPECT_EQ(tq::ExtractSinkTestPeer::PutInPlace(*x.sink, (tmp / "part").string(), (tmp / "f.txt").string(), false), 0);
    EXPECT_EQ(sinktest::Text(tmp / "f.txt"), "x");
    plat::SetRenameFailureForTest(0);
  }
}

TEST(SinkPaths, SkipRulesForMetadataNames) {
  struct Case {
    const char* name;
    bool mac, windows, skipped;
  };
  const Case cases[] = {
      {"__MACOSX/a/._x", true, false, true}, {"a/.DS_Store", true, false, true},
      {"a/Thumbs.db", false, true, true},    {"a/Thumbs.db", false, false, false},
      {"a/._x", false, true, false},         {"a/b.txt", true, true, false},
  };
  for (const Case& c : cases) {
    // The rule belongs to the configuration, so no sink is needed. Both switches are set for each
    // row, which keeps the result independent of their defaults.
    tq::SinkConfig config;
    config.skip_mac_meta = c.mac;
    config.skip_windows_meta = c.windows;
    EXPECT_EQ(config.skips_file(c.name), c.skipped) << c.name;
  }
}

}  // namespace
