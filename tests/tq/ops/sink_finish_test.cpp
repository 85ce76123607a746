// Folders, links and the end of an extraction: link safety, folder metadata applied last,
// the clean-up after a run that extracted nothing, and that nothing lands outside.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/TestSupport.h"
#include "tests/tq/ops/fake_format_testutil.h"

namespace fs = std::filesystem;
using sinktest::Dir;
using sinktest::Extraction;
using sinktest::File;
using sinktest::Link;
using sinktest::Listing;
using sinktest::ModeOf;
using testsupport::TempDir;
using testsupport::WriteText;

namespace {

// Runs extractions into temporary folders and checks the disk and the report once they end. Each
// test builds a config, hands made-up items to an Extraction with Feed, then calls Finish. Folders
// are made while feeding, but links and folder modes and times wait for Finish, so that no file is
// written through a link of the archive and no later file disturbs a folder's time. Finish also
// removes the empty folders of a run that failed or was cancelled, and returns the result code.
// The fixture fixes the umask, on which the expected folder modes depend.
class SinkFinish : public ::testing::Test {
 protected:
  void SetUp() override { ::umask(022); }
  TempDir tmp;
  fs::path dest() const { return tmp / "dest"; }
};

// Uses the error code form, which does not throw: where p is no link the result is empty, so a
// comparison fails with a plain message and the test goes on.
std::string ReadLink(const fs::path& p) {
  std::error_code ec;
  return fs::read_symlink(p, ec).string();
}

// One link, extracted in a run of its own table row. A kind of 0 expects no serious problem;
// otherwise the report must hold an entry for name with this kind and detail.
struct LinkCase {
  const char* label;
  std::string name;
  std::string target;
  bool allow_unsafe;
  bool created;
  int32_t kind;
  std::string detail;
};

TEST_F(SinkFinish, LinkTargetsTable) {
  // 250 bytes, more than the 200 after which a reported target is cut and given three dots.
  const std::string long_target = "/" + std::string(249, 'a');
  // One byte, then letters of two bytes each, so every letter starts at an odd offset. A cut at
  // 200 would split the one that starts at 199, and 199 bytes are kept.
  std::string accented = "/";
  for (int i = 0; i < 125; ++i) accented += "\xC3\xA9";  // byte 200 falls inside a letter
  // Targets are judged from the folder that holds the link: from a/l, ../b/x is b/x in the
  // destination, while ../../x leaves it. Backslashes and drive letters count as well. Allowing
  // unsafe links lets an absolute target through but not a NUL byte, at which the system would end
  // the target early. The explicit lengths 7 and 4 keep the bytes behind the NUL in the string.
  const LinkCase cases[] = {
      {"climbs out", "a/l", "../../x", false, false, 6,
       "unsafe link: points outside the folder: ../../x"},
      {"climbs out by backslashes", "a/l", "..\\..\\x", false, false, 6,
       "unsafe link: points outside the folder: ..\\..\\x"},
      {"stays inside", "a/l", "../b/x", false, true, 0, ""},
      {"plain sibling", "l", "f", false, true, 0, ""},
      {"absolute", "l", "/etc/passwd", false, false, 6,
       "unsafe link: absolute target: /etc/passwd"},
      {"drive", "l", "C:\\x", false, false, 6, "unsafe link: absolute target: C:\\x"},
      {"backslash root", "l", "\\x", false, false, 6, "unsafe link: absolute target: \\x"},
      {"NUL byte", "l", std::string("ok\0/etc", 7), false, false, 6,
       "unsafe link: NUL byte in the target"},
      {"absolute allowed", "l", "/etc/passwd", true, true, 0, ""},
      {"NUL refused even when allowed", "l", std::string("ok\0x", 4), true, false, 6,
       "unsafe link: NUL byte in the target"},
      {"long target shown cut", "l", long_target, false, false, 6,
       "unsafe link: absolute target: " + long_target.substr(0, 200) + "..."},
      {"cut at a letter boundary", "l", accented, false, false, 6,
       "unsafe link: absolute target: " + accented.substr(0, 199) + "..."},
      {"empty target", "l", "", false, false, 2, "link target missing"},
      {"unsafe name", "../l", "x", false, false, 6, "unsafe path"},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir t;
    tq::SinkConfig config = sinktest::DiskConfig(t / "dest");
    config.allow_unsafe_links = c.allow_unsafe;
    Extraction x(config);
    // The plain file succeeds in each row, so no run falls under the clean-up for extractions that
    // produced nothing.
    x.Feed({File("keep", "k"), Link(c.name, c.target)});
    const fs::path at = t / "dest" / c.name;
    EXPECT_FALSE(fs::is_symlink(at)) << "links wait for the end";
    x.Finish();
    EXPECT_EQ(fs::is_symlink(at), c.created);
    if (c.created) {
      EXPECT_EQ(ReadLink(at), c.target);
    }
    if (c.kind) {
      EXPECT_TRUE(x.Has(c.name, c.kind, c.detail)) << x.Dump();
    } else {
      EXPECT_EQ(x.env.report->serious(), 0u) << x.Dump();
    }
    EXPECT_EQ(x.env.report->files.load(), c.created ? 2u : 1u) << "links count as files";
    // Both items are done either way: a refused link advances the progress like a created one.
    EXPECT_EQ(x.env.progress->items_done.load(), 2u);
    // An allowed absolute link is meant to point outside, so the search for escapes makes sense
    // for the other rows only.
    if (!c.allow_unsafe) {
      EXPECT_TRUE(sinktest::Escapes(t / "dest").empty());
    }
  }
}

// Read as text, ../p/../z seen from z is z itself and stays inside. On disk p is a link, and the
// .. after it goes up from where the link leads, so the text does not tell where the path ends.
// That can be judged only once the links are known, which is why the refusal comes in Finish and
// not while feeding.
TEST_F(SinkFinish, LinksThatClimbThroughLinks) {
  struct Case {
    const char* label;
    bool test_only;
    bool link_on_disk;  // 'p' was a link before the extraction, not an item
  };
  for (const Case& c : {Case{"extraction", false, false}, Case{"test run", true, false},
                        Case{"link already on disk", false, true}}) {
    SCOPED_TRACE(c.label);
    TempDir t;
    const fs::path d = t / "dest";
    // The folder q exists in all three runs, so the refusal is owed to the link p and not to a
    // missing folder.
    fs::create_directories(d / "q");
    if (c.link_on_disk) fs::create_symlink("q", d / "p");
    tq::SinkConfig config = sinktest::DiskConfig(d);
    config.test_only = c.test_only;
    Extraction x(config);
    std::vector<sinktest::FakeItem> items = {Dir("z"), Link("z/w", "../p/../z")};
    if (!c.link_on_disk) items.insert(items.begin(), Link("p", "q"));
    x.Feed(items);
    EXPECT_TRUE(x.Entries("z/w", 6).empty()) << "the outside check alone passes it";
    EXPECT_EQ(x.Finish(), TQ_FINISHED_WITH_ERRORS);
    EXPECT_TRUE(x.Has("z/w", 6,
                      "unsafe link: goes back up through or after a link, or through a missing "
                      "folder: ../p/../z"))
        << x.Dump();
    EXPECT_FALSE(fs::is_symlink(d / "z" / "w"));
    // A test run accepts and counts p, but p is not expected on disk.
    if (!c.test_only) {
      EXPECT_TRUE(fs::is_symlink(d / "p"));
    }
    // An accepted p counts as one file and the refused z/w as none. With p on disk beforehand the
    // archive brings no other link, hence 0.
    EXPECT_EQ(x.env.report->files.load(), c.link_on_disk ? 0u : 1u);
  }
}

// As text both targets come to a/x. The system cannot walk through gone while it is missing, and
// whatever is put there later, such as a link, would decide where the following .. leads. The
// second link only goes up from its own folder, so it is created although a/x does not exist.
TEST_F(SinkFinish, ClimbingThroughAMissingFolderIsRefused) {
  Extraction x(sinktest::DiskConfig(dest()));
  x.Feed({Link("a/l", "../gone/../a/x"), Link("a/m", "../a/x")});
  x.Finish();
  EXPECT_TRUE(x.Has("a/l", 6,
                    "unsafe link: goes back up through or after a link, or through a missing "
                    "folder: ../gone/../a/x"))
      << x.Dump();
  EXPECT_EQ(ReadLink(dest() / "a" / "m"), "../a/x");
}

TEST_F(SinkFinish, FilesNeverGoThroughTheArchivesLinks) {
  TempDir outside;
  tq::SinkConfig config = sinktest::DiskConfig(dest());
  // Allowed on purpose: the order of creation, not the refusal of an outside target, has to keep
  // the file inside.
  config.allow_unsafe_links = true;
  Extraction x(config);
  // The link comes first in the archive; the file below its name still lands in a folder.
  x.Feed({Link("d", outside.path().string()), File("d/f", "inside")});
  x.Finish();
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_EQ(sinktest::Text(dest() / "d" / "f"), "inside");
  EXPECT_FALSE(fs::is_symlink(dest() / "d"));
  // When the link's turn comes, d is already the folder that d/f needed. The link gives way and is
  // reported as skipped, which is not a serious problem.
  EXPECT_TRUE(x.Has("d", TQ_PROBLEM_SKIPPED, "exists")) << x.Dump();
}

TEST_F(SinkFinish, AFileWithTheNameOfAnEarlierLinkWins) {
  tq::SinkConfig config = sinktest::DiskConfig(dest());
  // Answer 1 means replace, as in the table of LinkClashes. The link is created last although it
  // came first in the archive, so replacing here would let the earlier item win over the later
  // one.
  config.conflict = 1;
  Extraction x(config);
  sinktest::FakeItem file = File("n", "file");
  file.shared = true;
  sinktest::FakeItem link = Link("n", "elsewhere");
  link.shared = true;
  x.Feed({link, file});
  EXPECT_EQ(x.Finish(), 0) << x.Dump();
  EXPECT_FALSE(fs::is_symlink(dest() / "n"));
  EXPECT_EQ(sinktest::Text(dest() / "n"), "file");
}

TEST_F(SinkFinish, LinkClashes) {
  struct Case {
    const char* label;
    uint32_t answer;
    bool folder_there;
    int32_t link_problem;
    bool same_target_there;
    std::string at_name;   // where the new link is, empty for nowhere
    std::string old_left;  // what remains under "n" ("file", "folder", "link")
    int32_t kind;
    std::string detail;
  };
  // The answers are 1 replace, 2 skip, 3 beside and 4 move aside. A link does not replace a folder
  // even on 1, but can go beside it as n (2). A link that arrives with a problem must not cost the
  // user a good file, so for it 1 ends as n (2) too. If the same link is already there, the damage
  // does no harm and no serious problem is reported.
  const Case cases[] = {
      {"replace", 1, false, 0, false, "n", "", 0, ""},
      {"skip", 2, false, 0, false, "", "file", 8, "exists"},
      {"beside", 3, false, 0, false, "n (2)", "file", 0, ""},
      {"move aside", 4, false, 0, false, "n", "", 0, ""},
      {"replace a folder", 1, true, 0, false, "", "folder", 5,
       "a folder with the same name exists"},
      {"beside a folder", 3, true, 0, false, "n (2)", "folder", 0, ""},
      {"damaged link does not replace", 1, false, 7, false, "n (2)", "file", 7, "bad"},
      {"damaged link, same link there", 1, false, 7, true, "", "link", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir t;
    const fs::path d = t / "dest";
    fs::create_directories(d);
    if (c.folder_there)
      fs::create_directories(d / "n");
    else if (c.same_target_there)
      fs::create_symlink("target", d / "n");
    else
      WriteText(d / "n", "old");
    tq::SinkConfig config = sinktest::DiskConfig(d);
    config.conflict = c.answer;
    Extraction x(config);
    sinktest::FakeItem link = Link("n", "target");
    link.problem = c.link_problem;
    link.detail = "bad";
    x.Feed({link});
    x.Finish();
    if (!c.at_name.empty()) {
      EXPECT_EQ(ReadLink(d / c.at_name), "target") << x.Dump();
    }
    if (c.old_left == "file") {
      EXPECT_EQ(sinktest::Text(d / "n"), "old");
    }
    if (c.old_left == "folder") {
      EXPECT_TRUE(fs::is_directory(d / "n"));
    }
    // The reverse of beside: the new link takes the name n, as checked above, and the old file
    // moves to n (2).
    if (c.label == std::string("move aside")) {
      EXPECT_EQ(sinktest::Text(d / "n (2)"), "old");
    }
    if (c.kind) {
      EXPECT_TRUE(x.Has("n", c.kind, c.detail)) << x.Dump();
    }
    if (!c.kind) {
      EXPECT_EQ(x.env.report->serious(), 0u) << x.Dump();
    }
    // Names with .tqpart- are temporary ones, and none may be left behind whatever the outcome.
    for (const std::string& e : Listing(d)) EXPECT_EQ(e.find(".tqpart-"), std::string::npos);
  }
}

TEST_F(SinkFinish, FolderMetadataAppliedLastAndOnlyToNewFolders) {
  fs::create_directories(dest() / "old");
  // Mode and time are set to known values before the run, to show that the archive's entry for
  // old, with 0755 and time 5, changes neither.
  chmod((dest() / "old").c_str(), 0700);
  struct timespec ts[2] = {{111111111, 0}, {111111111, 0}};
  utimensat(AT_FDCWD, (dest() / "old").c_str(), ts, 0);

  Extraction x(sinktest::DiskConfig(dest()));
  // The folder ro comes without write permission and gets a file afterwards. Applying 0555 at once
  // would make that write fail for an ordinary user.
  x.Feed({Dir("ro", 0555, 1000000000), File("ro/f", "written"), Dir("ro/deep", 0500, 1200000000),
          File("ro/deep/g", "too"), Dir("open", 0777), Dir("suid", 04755), Dir("old", 0755, 5),
          Dir("plain")});
  // Nothing applied while files may still be written into them.
  EXPECT_EQ(ModeOf(dest() / "ro"), 0755u);
  EXPECT_EQ(x.Finish(), 0) << x.Dump();
  EXPECT_EQ(sinktest::Text(dest() / "ro" / "f"), "written");
  // The owner's bits 0700 are added: 0555 becomes 0755, and 0500 becomes 0700. The umask 022
  // brings 0777 down to 0755, and the set-user-ID bit of 04755 is dropped.
  EXPECT_EQ(ModeOf(dest() / "ro"), 0755u) << "the owner keeps full access";
  EXPECT_EQ(ModeOf(dest() / "ro" / "deep"), 0700u);
  EXPECT_EQ(ModeOf(dest() / "open"), 0755u);
  EXPECT_EQ(ModeOf(dest() / "suid"), 0755u);
  EXPECT_EQ(ModeOf(dest() / "plain"), 0755u);
  struct stat st;
  ASSERT_EQ(stat((dest() / "ro").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000) << "the file written inside did not move the time";
  ASSERT_EQ(stat((dest() / "ro" / "deep").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1200000000);
  EXPECT_EQ(ModeOf(dest() / "old"), 0700u);
  ASSERT_EQ(stat((dest() / "old").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 111111111);
  // All six folder entries count, including old, which was there before the run.
  EXPECT_EQ(x.env.report->dirs.load(), 6u);
}

TEST_F(SinkFinish, CleanUpWhenNothingWasExtracted) {
  struct Case {
    const char* label;
    bool dest_exists;
    bool cancel;
    bool one_succeeds;
    bool folders_left;
  };
  const Case cases[] = {
      {"everything failed, new destination", false, false, false, false},
      {"everything failed, existing destination", true, false, false, true},
      {"cancelled", false, true, true, true},
      {"one file written", false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir t;
    // Two levels are missing unless the row creates them, so the clean-up has to remove the parent
    // it made as well as the destination.
    const fs::path d = t / "made" / "dest";
    if (c.dest_exists) fs::create_directories(d);
    Extraction x(sinktest::DiskConfig(d));
    // The names of both files climb out of the destination, so without the extra file below only
    // empty folders come of this run.
    std::vector<sinktest::FakeItem> items = {Dir("a/b"), Dir("empty"), File("../bad", "x"),
                                             File("a/../../worse", "x")};
    if (c.one_succeeds) items.push_back(File("a/b/ok", "fine"));
    x.Feed(items);
    // Set after feeding, when a/b/ok has been handed over already: Finish has to keep that file
    // and still return the cancelled code.
    if (c.cancel) x.env.progress->cancel.fetch_or(1);
    int32_t r = x.Finish();
    EXPECT_EQ(r, c.cancel ? TQ_CANCELLED : TQ_FINISHED_WITH_ERRORS);
    if (c.one_succeeds) {
      EXPECT_EQ(sinktest::Text(d / "a" / "b" / "ok"), "fine");
      EXPECT_EQ(fs::exists(d / "empty"), !c.cancel) << "empty folders go when cancelled";
    } else if (c.dest_exists) {
      // A destination that existed before the run stays, while the folders a and empty made inside
      // it go.
      EXPECT_TRUE(fs::is_directory(d));
      EXPECT_TRUE(fs::is_empty(d));
    } else {
      EXPECT_FALSE(fs::exists(t / "made")) << "the destination and its parents made are gone";
    }
    // The state ends as done after failure and cancellation too, not only after success.
    EXPECT_EQ(x.env.progress->state.load(), TQ_STATE_DONE);
  }
}

struct HostileCase {
  const char* label;
  std::vector<sinktest::FakeItem> items;
  bool allow_unsafe;
};

TEST_F(SinkFinish, NothingResolvesOutsideTheDestination) {
  TempDir outside;
  const std::string out = outside.path().string();
  // In the chain of links, p is the destination itself. By its text p/.. stays there, but followed
  // on disk it is the parent, and r through q would climb one level more. In the case with a/up,
  // the link b likewise builds on another link that points out.
  const HostileCase cases[] = {
      {"parent names",
       {File("../x", "1"), File("a/../../x", "2"), Dir("../d"), Link("../l", "a")},
       false},
      {"absolute and drive names",
       {File("/tmp/x", "1"), File("C:/x", "2"), File("C:", "3")},
       false},
      {"link then a file below it",
       {Link("l", out), File("l/x", "1"), Link("m", "../.."), File("m/y", "2")},
       false},
      {"links out, written after files",
       {Link("a/up", "../../"), Link("b", "a/up/../.."), File("a/f", "1")},
       false},
      {"a chain of links climbing", {Link("p", "."), Link("q", "p/.."), Link("r", "q/..")}, false},
      {"the outside folder already linked",
       {File("planted/x", "1"), Dir("planted/sub"), Link("planted/l", "y"), File("ok", "2")},
       false},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir t;
    const fs::path d = t / "dest";
    fs::create_directories(d);
    // This link is on disk before the run and is not an item, so checking the archive's own links
    // cannot find it. It has to be noticed on the path of each item below it.
    fs::create_symlink(outside.path(), d / "planted");
    tq::SinkConfig config = sinktest::DiskConfig(d);
    config.conflict = 1;
    Extraction x(config);
    x.Feed(c.items, 3);
    x.Finish();
    // Removes the link itself and not the folder it points to, so the check of the outside folder
    // still means something.
    fs::remove(d / "planted");  // ours, not the archive's
    EXPECT_TRUE(sinktest::Escapes(d).empty()) << x.Dump();
    EXPECT_TRUE(fs::is_empty(outside.path())) << x.Dump();
  }
  // The planted link: every item below it is refused with the folder problem.
  TempDir t;
  fs::create_directories(t / "dest");
  fs::create_symlink(outside.path(), t / "dest" / "planted");
  Extraction x(sinktest::DiskConfig(t / "dest"));
  // A file, a folder and a link, because each kind of item has to check the folders on its path.
  x.Feed({File("planted/x", "1"), Dir("planted/sub"), Link("planted/l", "y")});
  x.Finish();
  EXPECT_TRUE(x.Has("planted/x", 6, "a link in the path points outside the folder: planted"))
      << x.Dump();
  EXPECT_TRUE(x.Has("planted/sub", 6, "a link in the path points outside the folder"));
  EXPECT_TRUE(x.Has("planted/l", 6, "a link in the path points outside the folder"));
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

}  // namespace

namespace {

// Counts its calls in the integer that user points to, so the test can tell how often it was
// asked.
tq_conflict_action StopAnswer(void* user, const tq_conflict_info*, bool*) {
  ++*static_cast<int*>(user);
  return TQ_CONFLICT_STOP;
}

TEST_F(SinkFinish, AStopAnswerLeavesTheRemainingLinksUncreated) {
  fs::create_directories(dest());
  WriteText(dest() / "a", "old");
  int asked = 0;
  tq_callbacks cb{&asked, nullptr, &StopAnswer};
  Extraction x(sinktest::DiskConfig(dest()), &cb);
  // Only the name a is taken, so the question comes up for the first link. Its stop answer ends
  // the run as cancelled, and b and c are not created although their names are free.
  x.Feed({Link("a", "t"), Link("b", "t"), Link("c", "t")});
  EXPECT_EQ(x.Finish(), TQ_CANCELLED);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(sinktest::Text(dest() / "a"), "old");
  EXPECT_FALSE(fs::is_symlink(dest() / "b"));
  EXPECT_FALSE(fs::is_symlink(dest() / "c"));
}

}  // namespace
