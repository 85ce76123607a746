/*
 * Checks FileList over folders and explicit lists: which files a walk keeps and in what order, how
 * the worker publishes its result, how RAW files are joined to their JPEGs, and how the list
 * behaves under sorting, removal and renaming. A typical test creates tiny files in a temporary
 * folder, sets an anchor, runs an enumeration to its end and compares names relative to that
 * folder. The threading tests use a publish hook, often through Gate, to stop a thread just before
 * it publishes and to act in between. Further hooks set the number of status helpers and make
 * allocations fail.
 */
#include "core/browse/FileList.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "tests/core/browse/browse_testutil.h"
#include "tests/support/RefusingNew.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using pellcore::FileList;
using pellcore::Recurse;
using testsupport::Quote;
using testsupport::TempDir;
using testsupport::WriteText;
using browsetest::Enumerate;
using Done = browsetest::Signal;

namespace {

std::wstring W(const fs::path& p) { return pellcore::Utf8ToWide(p.string()); }
std::wstring W(const std::string& s) { return pellcore::Utf8ToWide(s); }

// Holds a worker (or Resort) at its publication until released.
class Gate {
 public:
  // Opened by Open (or going out of scope), or, with orStopped set, once the list is stopped.
  explicit Gate(FileList& list, FileList::PublishPoint at, bool orStopped = false) : list_(list) {
    // The hook blocks whichever thread comes to the chosen point and lets other points pass. Once
    // the gate is open the wait returns at once, so later passes are not held. It captures this,
    // so the Gate has to live as long as the hook may run.
    list.SetPublishHookForTest([this, at, orStopped](FileList::PublishPoint p) {
      if (p != at) return;
      std::unique_lock<std::mutex> lock(m_);
      reached_ = true;
      cv_.notify_all();
      // Nothing signals a stop: looked at now and then.
      while (!cv_.wait_for(lock, std::chrono::milliseconds(1), [&] { return open_; }))
        if (orStopped && list_.StopRequested()) break;
    });
  }
  ~Gate() {
    // Opened before the hook is removed: a worker left waiting would block whoever joins it.
    Open();
    list_.SetPublishHookForTest(nullptr);
  }
  void WaitReached() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return reached_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  FileList& list_;
  std::mutex m_;
  std::condition_variable cv_;
  // Both are guarded by m_ and are set but never cleared, so a Gate serves for one hold.
  bool reached_ = false, open_ = false;
};

// Reads entry by entry and not as one snapshot, so call it when no worker is about to publish.
std::vector<std::wstring> Paths(const FileList& list) {
  std::vector<std::wstring> out;
  for (size_t i = 0; i < list.Count(); ++i) out.push_back(list.PathAt(i));
  return out;
}

// Names relative to root.
std::vector<std::string> Rel(const FileList& list, const fs::path& root) {
  std::vector<std::string> out;
  // lexically_relative works on the text alone, so a link keeps its own name here and is not
  // replaced by the file it points to.
  for (const auto& p : Paths(list)) out.push_back(fs::path(pellcore::WideToUtf8(p)).lexically_relative(root).string());
  return out;
}

void Touch(const fs::path& p) { WriteText(p, "x"); }

// list_ is declared last and so destroyed first, while the log capture and the folder still exist.
class Folder : public ::testing::Test {
 protected:
  fs::path Root() const { return dir_.path(); }
  TempDir dir_;
  browsetest::LogCapture log_;
  FileList list_;
};

TEST_F(Folder, AnchorWithOtherExtensionIsKept) {
  for (const char* n : {"b.jpg", "a.txt", "c.png", "notes.md"}) Touch(Root() / n);
  // Opening a.txt exempts that one file from the extension filter; notes.md, which is not a listed
  // type either, stays out.
  list_.SetAnchor(W(Root() / "a.txt"), Recurse::Setting);
  Enumerate(list_);
  EXPECT_EQ(Rel(list_, Root()), (std::vector<std::string>{"a.txt", "b.jpg", "c.png"}));
  EXPECT_TRUE(list_.AnchorFound());
  EXPECT_EQ(list_.Index(), 0);
  EXPECT_TRUE(log_.Has("folder-enum opened file kept outside filter why=ext idx=0")) << log_.All();
}

// The walk tests extensions on the names' own bytes; names of every kind must be judged as
// their wide form is.
TEST_F(Folder, ExtensionTestOnTheNamesBytes) {
  // A backslash is an ordinary character in a Linux file name, so both e\f.jpg and g.jp\g can be
  // created. The first still ends in a listed extension, the second does not. Other rows cover
  // upper case, a missing or empty extension, a double one and one that is very long.
  const struct {
    const char* name;
    bool listed;
  } cases[] = {
      {"A.JPG", true},           {"b.Png", true},          {"c.jpeg", true},
      {"d.txt", false},          {"noext", false},         {"trail.", false},
      {"x.tar.gz", false},       {"book.cbz", false},      {"e\\f.jpg", true},
      {"g.jp\\g", false},        {"\xE6\x97\xA5\xE6\x9C\xAC.jpg", true},
      {"\xFF\xFE.png", true},    {"h.\xEF\xBD\x8A\xEF\xBD\x90\xEF\xBD\x87", false},
      {"i.jp\xC3\xA9", false},   {"j.abcdefghijklmnop", false},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    Touch(Root() / c.name);
    if (c.listed) want.push_back(c.name);
  }
  // An anchor of "." gives the folder without naming a file in it, so no file gets the exemption
  // an opened file has and each name is judged by its extension.
  list_.SetAnchor(W(Root() / "."), Recurse::Setting);
  Enumerate(list_);
  std::vector<std::string> got;
  for (const auto& p : Paths(list_)) got.push_back(fs::path(pellcore::WideToUtf8(p)).filename().string());
  std::vector<std::string> wantWide;  // names come back through their wide form
  for (const auto& n : want) wantWide.push_back(pellcore::WideToUtf8(pellcore::Utf8ToWide(n)));
  // Sorted on both sides because the test is about which names are listed, not about their order.
  std::sort(got.begin(), got.end());
  std::sort(wantWide.begin(), wantWide.end());
  EXPECT_EQ(got, wantWide);
}

TEST_F(Folder, DotFilesOnlyAsAnchorTargetOrOpenedFile) {
  for (const char* n : {"a.jpg", ".b.jpg", ".c.jpg"}) Touch(Root() / n);
  struct Case {
    const char* name;
    std::function<void()> anchor;
    std::vector<std::string> want;
  } cases[] = {
      {"folder", [&] { list_.SetAnchor(W(Root() / "."), Recurse::Setting); }, {"a.jpg"}},
      {"anchor", [&] { list_.SetAnchor(W(Root() / ".b.jpg"), Recurse::Setting); }, {".b.jpg", "a.jpg"}},
      {"target", [&] { list_.SetAnchorForReenum(W(Root()), W(Root() / ".C.JPG"), Recurse::Setting); },
       {".c.jpg", "a.jpg"}},
  };
  // All cases share one list, so each also shows that the previous exemption is gone: after the
  // .b.jpg case, the target case lists .c.jpg but no longer .b.jpg. That last case also finds its
  // file through a name in other letter case.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.anchor();
    Enumerate(list_);
    EXPECT_EQ(Rel(list_, Root()), c.want);
  }
}

TEST_F(Folder, SubfoldersInTreeOrderLinksNotEntered) {
  fs::create_directories(Root() / "sub" / "deep");
  fs::create_directories(Root() / ".hidden");
  fs::create_directories(Root() / "elsewhere");
  for (const char* n : {"b10.jpg", "b9.jpg", "sub/a.jpg", "sub/deep/z.jpg", ".hidden/h.jpg", "elsewhere/e.jpg"})
    Touch(Root() / n);
  // A link to a folder is not entered, so e.jpg must not turn up again below sub/link. The link to
  // a file made next is listed like an image, under the link's own name.
  fs::create_directory_symlink(Root() / "elsewhere", Root() / "sub" / "link");
  fs::create_symlink(Root() / "b9.jpg", Root() / "sub" / "b9link.jpg");
  // Takes effect for anchors set with Recurse::Setting; Recurse::Off overrides it, as the last
  // part shows.
  list_.SetIncludeSubfolders(true);
  list_.SetAnchor(W(Root() / "sub" / "a.jpg"), Recurse::Setting);
  Enumerate(list_);
  // The anchor's folder is the walk's root.
  EXPECT_EQ(Rel(list_, Root()), (std::vector<std::string>{"sub/a.jpg", "sub/b9link.jpg", "sub/deep/z.jpg"}));
  EXPECT_TRUE(list_.ListRecursive());

  list_.SetAnchor(W(Root() / "b9.jpg"), Recurse::Setting);
  Enumerate(list_);
  // A folder's own images come before those of its subfolders, and numbers sort by value, so b9
  // precedes b10. The dot folder is passed over.
  EXPECT_EQ(Rel(list_, Root()),
            (std::vector<std::string>{"b9.jpg", "b10.jpg", "elsewhere/e.jpg", "sub/a.jpg", "sub/b9link.jpg",
                                      "sub/deep/z.jpg"}));
  // Recursion off for this anchor: natural order of the folder alone.
  list_.SetAnchor(W(Root() / "b9.jpg"), Recurse::Off);
  Enumerate(list_);
  EXPECT_EQ(Rel(list_, Root()), (std::vector<std::string>{"b9.jpg", "b10.jpg"}));
  EXPECT_FALSE(list_.ListRecursive());
}

TEST_F(Folder, ReadResults) {
  list_.SetAnchor(W(Root() / "missing" / "a.jpg"), Recurse::Setting);
  Enumerate(list_);
  // Receives the system's error number. The result itself is coarser: 0 when no read failed, 1 for
  // access denied, 2 for not found and 3 for other errors. The denied case has a test of its own
  // below.
  unsigned detail = 0;
  EXPECT_EQ(list_.FolderReadResult(&detail), 2);
  EXPECT_EQ(detail, unsigned(ENOENT));
  EXPECT_TRUE(log_.Has("folder-enum open-failed kind=not-found err=2")) << log_.All();

  Touch(Root() / "file");
  list_.SetAnchor(W(Root() / "file" / "a.jpg"), Recurse::Setting);
  Enumerate(list_);
  // A plain file used as a folder counts as not found as well; only the detail tells it from a
  // missing one.
  EXPECT_EQ(list_.FolderReadResult(&detail), 2);
  EXPECT_EQ(detail, unsigned(ENOTDIR));

  // A path too long for the system is neither denied nor missing.
  list_.SetAnchor(W(Root() / std::string(300, 'n') / "a.jpg"), Recurse::Setting);
  Enumerate(list_);
  // 300 characters exceed the 255 bytes that Linux file systems commonly allow for one name, so
  // opening fails before the question of existence arises.
  EXPECT_EQ(list_.FolderReadResult(&detail), 3);
  EXPECT_EQ(detail, unsigned(ENAMETOOLONG));
  EXPECT_EQ(list_.Count(), 0u);

  // No slash: nothing to read.
  list_.SetAnchor(L"a.jpg", Recurse::Setting);
  Enumerate(list_);
  EXPECT_EQ(list_.FolderReadResult(nullptr), 0);
  EXPECT_EQ(list_.Index(), -1);
}

TEST_F(Folder, AccessDeniedAndUnreadableSubfolder) {
  // Root passes permission checks, so the reading must be done by a child that has given up root,
  // and only root can make that switch.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  fs::create_directories(Root() / "locked");
  fs::create_directories(Root() / "open" / "a-first");
  Touch(Root() / "locked" / "x.jpg");
  Touch(Root() / "open" / "y.jpg");
  Touch(Root() / "open" / "a-first" / "z.jpg");
  // Modes are set outright and not left to the umask. The other user must get through the outer
  // folder, so that only locked and a-first can turn it away.
  chmod(Root().c_str(), 0755);
  chmod((Root() / "locked").c_str(), 0700);
  chmod((Root() / "open").c_str(), 0755);
  chmod((Root() / "open" / "a-first").c_str(), 0700);
  pellcore::perf::Shutdown();  // the child must not inherit a running writer
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // Groups are dropped before the user id, since a process that has given up root may no longer
  // change its groups.
  if (pid == 0) {
    // As setpriv --reuid=65534 --regid=65534 --clear-groups runs it.
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      _exit(10);
    // Failed expectations in the child would not reach the parent's report, so the exit code
    // carries the result: 10 when the switch of user failed, 11 for the locked folder, 12 for the
    // readable folder with an unreadable subfolder.
    int code = 0;
    {
      // In a block of its own because _exit runs no destructors: the list has to be gone before
      // it.
      FileList list;
      list.SetAnchor(W(Root() / "locked" / "x.jpg"), Recurse::Setting);
      Enumerate(list);
      unsigned detail = 0;
      if (list.FolderReadResult(&detail) != 1 || detail != EACCES || list.Count() != 0) code = 11;
      list.SetIncludeSubfolders(true);
      list.SetAnchor(W(Root() / "open" / "y.jpg"), Recurse::Setting);
      Enumerate(list);
      // An unreadable subfolder does not fail the walk: the result is 0 and y.jpg is listed,
      // without z.jpg.
      if (!code && (list.FolderReadResult(&detail) != 0 || list.Count() != 1 || !list.AnchorFound())) code = 12;
    }
    // Returning instead would run the fixture's teardown and the remaining tests a second time, in
    // the child.
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Folder, ReenumFindsTargetAgain) {
  for (const char* n : {"a.jpg", "Photo.JPG", "c.jpg"}) Touch(Root() / n);
  // The file was renamed to other letter case; the folder is given with a trailing slash.
  list_.SetAnchorForReenum(W(Root().string() + "/"), W(Root() / "photo.jpg"), Recurse::Setting);
  Enumerate(list_);
  EXPECT_TRUE(list_.AnchorFound());
  EXPECT_EQ(list_.PathAt(list_.Index()), W(Root() / "Photo.JPG"));
  // Order ignores letter case: a.jpg, c.jpg, Photo.JPG. By plain character codes the capital P
  // would come first.
  EXPECT_EQ(list_.ListedAnchorIndex(nullptr), 2);
  for (const auto& p : Paths(list_)) EXPECT_EQ(p.find(L"//"), std::wstring::npos);

  list_.SetAnchorForReenum(W(Root()), W(Root() / "gone.jpg"), Recurse::Setting);
  Enumerate(list_);
  EXPECT_FALSE(list_.AnchorFound());
  // Starts at a value the list would not give, to show that it is written. The raw index is 0, the
  // list's current position, even though the target is gone and the return value says -1.
  int raw = -5;
  EXPECT_EQ(list_.ListedAnchorIndex(&raw), -1);
  EXPECT_EQ(raw, 0);
}

TEST_F(Folder, ListedAnchorIndex) {
  Touch(Root() / "a.jpg");
  list_.SetAnchor(W(Root() / "."), Recurse::Setting);
  Enumerate(list_);
  // An anchor that names no file is not "found", yet index 0 counts as its place. For a named file
  // that has vanished, the same call below gives -1.
  EXPECT_FALSE(list_.AnchorFound());
  EXPECT_EQ(list_.ListedAnchorIndex(nullptr), 0);
  list_.SetAnchor(W(Root() / "vanished.jpg"), Recurse::Setting);
  Enumerate(list_);
  int raw = -5;
  EXPECT_EQ(list_.ListedAnchorIndex(&raw), -1);
  EXPECT_EQ(raw, 0);
  // On a list that is not an archive, the archive queries give neutral answers: no entry index,
  // not solid, no folders.
  EXPECT_EQ(list_.EntryIndexAt(0), UINT32_MAX);
  EXPECT_FALSE(list_.ArchiveSolid());
  EXPECT_TRUE(list_.ArchiveDirs().empty());
}

TEST_F(Folder, ExplicitList) {
  WriteText(Root() / "a.jpg", "12345");
  WriteText(Root() / "b.png", "123");
  fs::create_directory(Root() / "dir");
  const std::vector<std::wstring> paths{W(Root() / "a.jpg"), W(Root() / "b.zip") + L"::x.jpg", W(Root() / "b.png"),
                                        W(Root() / "dir"), W(Root() / "none.jpg")};
  // Sizes not one per path: all are read.
  list_.SetExplicitList(paths, W(Root() / "B.PNG"), static_cast<pellcore::ExplicitKind>(7), {1, 2});
  Enumerate(list_);
  // An explicit list is neither filtered nor sorted. The archive entry, the folder and the missing
  // file keep their places and report size 0; the two real files report their 5 and 3 bytes.
  EXPECT_EQ(Paths(list_), paths);
  EXPECT_EQ((std::vector<uint64_t>{list_.SizeAt(0), list_.SizeAt(1), list_.SizeAt(2), list_.SizeAt(3),
                                   list_.SizeAt(4)}),
            (std::vector<uint64_t>{5, 0, 3, 0, 0}));
  // B.PNG is matched to b.png without regard to letter case, so the index is 2 and not the default
  // 0.
  EXPECT_EQ(list_.Index(), 2);
  EXPECT_TRUE(list_.AnchorFound());
  EXPECT_EQ(static_cast<uint32_t>(list_.ExplicitListKind()), 7u);
  EXPECT_TRUE(log_.Has("explicit-enum done"));
  // Given sizes stand.
  list_.SetExplicitList({paths[0], paths[2]}, L"", pellcore::ExplicitKind::None, {9, 8});
  Enumerate(list_);
  // The sizes given, 9 and 8, differ from the real 5 and 3 on purpose, to show that the files were
  // not read.
  EXPECT_EQ(list_.SizeAt(0), 9u);
  EXPECT_EQ(list_.SizeAt(1), 8u);
  EXPECT_FALSE(list_.AnchorFound());
  EXPECT_EQ(list_.Index(), 0);
}

// ---- Publication ----

TEST_F(Folder, TwoQuickEnumerationsPublishTwice) {
  Touch(Root() / "a.jpg");
  list_.SetAnchor(W(Root() / "a.jpg"), Recurse::Setting);
  Done d;
  list_.EnumerateAsync(d.Fn());
  Touch(Root() / "b.jpg");
  // b.jpg exists before this walk starts, so the final list must hold two files whatever the first
  // walk saw. The second call does not cancel the first one's callback: both arrive.
  list_.EnumerateAsync(d.Fn());
  d.Wait(2);
  list_.Shutdown();
  EXPECT_EQ(d.Count(), 2);
  EXPECT_EQ(list_.Count(), 2u);
}

TEST_F(Folder, ReanchoredWorkerDropsItsResult) {
  Touch(Root() / "a.jpg");
  struct Case {
    const char* name;
    std::function<void()> first;
    FileList::PublishPoint at;
    // The two kinds differ when their result is dropped: a folder walk stays silent, while an
    // explicit list still calls done.
    int wantDone;
  } cases[] = {
      {"folder", [&] { list_.SetAnchor(W(Root() / "a.jpg"), Recurse::Setting); }, FileList::PublishPoint::Folder, 0},
      {"explicit", [&] { list_.SetExplicitList({W(Root() / "a.jpg")}, L"", pellcore::ExplicitKind::None, {}); },
       FileList::PublishPoint::Explicit, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the list so that nothing from the previous case is left in it.
    list_.Clear();
    c.first();
    Done d;
    {
      Gate gate(list_, c.at);
      list_.EnumerateAsync(d.Fn());
      gate.WaitReached();
      list_.SetAnchor(W(Root() / "other.jpg"), Recurse::Setting);
      list_.SetPublishHookForTest(nullptr);
      gate.Open();
      // The next enumeration joins the held one.
      Done second;
      list_.EnumerateAsync(second.Fn());
      // By now the held worker has ended, since the second enumeration had to join it, so the
      // count of d read below is final.
      second.Wait(1);
    }
    EXPECT_EQ(d.Count(), c.wantDone);
    EXPECT_FALSE(list_.AnchorFound()) << "other.jpg does not exist";
  }
}

// Other files only, or images whose status reads are still to come when the stop comes: the
// walk is held there until it is stopped (without the hold, a walk done before the stop would
// publish).
TEST(FolderStop, ShutdownStopsAWalk) {
  for (const char* ext : {".txt", ".jpg"}) {
    SCOPED_TRACE(ext);
    TempDir dir;
    for (int i = 0; i < 3000; ++i) Touch(dir.path() / ("f" + std::to_string(i) + ext));
    Touch(dir.path() / "a.jpg");
    // A new list for each extension, because Shutdown cannot be undone.
    FileList list;
    list.SetAnchor(W(dir.path() / "a.jpg"), Recurse::Setting);
    Done d;
    {
      // Told to let go on a stop, because the test's own thread is inside Shutdown, waiting for
      // the worker, and could not open the gate.
      Gate gate(list, FileList::PublishPoint::StatusReads, true);
      list.EnumerateAsync(d.Fn());
      gate.WaitReached();
      list.Shutdown();
    }
    EXPECT_EQ(d.Count(), 0);
    EXPECT_FALSE(list.EnumInProgress());
    list.EnumerateAsync(d.Fn());  // stopped for good
    EXPECT_FALSE(list.EnumInProgress());
    EXPECT_EQ(d.Count(), 0);
  }
}

// The status reads run on the walk's own thread or on helpers beside it, in batches per
// folder: whatever the number of helpers, the list holds the same files with their own sizes
// (through links), in a large folder and across many small ones.
TEST_F(Folder, SameListWhateverTheStatusHelpers) {
  // Sizes run from 0 to 6 bytes in turn, so a size that lands on the wrong file is likely to show.
  for (int i = 0; i < 2500; ++i) WriteText(Root() / ("f" + std::to_string(i) + ".jpg"), std::string(i % 7, 'x'));
  for (int i = 0; i < 20; ++i) Touch(Root() / ("n" + std::to_string(i) + ".txt"));
  Touch(Root() / ".dot.jpg");
  fs::create_directories(Root() / "other");
  // Listed with its target's size, 6 bytes. The dangling link and the link to a folder made next
  // are left out, as are the text files and the dot file: 2500 + 1 = 2501 items. The subfolders
  // add 40 * 3 = 120.
  fs::create_symlink(Root() / "f6.jpg", Root() / "link.jpg");
  fs::create_symlink(Root() / "gone", Root() / "dangling.jpg");
  fs::create_directory_symlink(Root() / "other", Root() / "folder.jpg");
  for (int d = 0; d < 40; ++d) {
    const fs::path sub = Root() / "sub" / ("d" + std::to_string(d));
    fs::create_directories(sub);
    for (int i = 0; i < 3; ++i) WriteText(sub / ("s" + std::to_string(i) + ".png"), std::string(d + i, 'y'));
  }
  struct Got {
    std::vector<std::wstring> paths;
    std::vector<uint64_t> sizes;
  };
  struct Restore {
    // A destructor puts the setting back even when an ASSERT leaves the test early; otherwise
    // later tests would run with the last number set.
    ~Restore() { pellcore::filelist::SetStatHelpersForTest(-1); }
  } restore;
  auto list = [&](int helpers, bool recursive) {
    pellcore::filelist::SetStatHelpersForTest(helpers);
    list_.SetIncludeSubfolders(recursive);
    list_.SetAnchor(W(Root() / "f0.jpg"), Recurse::Setting);
    Enumerate(list_);
    Got got{Paths(list_), {}};
    for (size_t i = 0; i < list_.Count(); ++i) got.sizes.push_back(list_.SizeAt(i));
    return got;
  };
  for (bool recursive : {false, true}) {
    SCOPED_TRACE(recursive ? "subfolders" : "one folder");
    // The walk without helpers is the reference. It is checked against the disk first, and the
    // runs with helpers are then compared with it.
    const Got want = list(0, recursive);
    ASSERT_EQ(want.paths.size(), recursive ? 2501u + 120u : 2501u);
    for (size_t i = 0; i < want.paths.size(); ++i)
      EXPECT_EQ(want.sizes[i], fs::file_size(pellcore::WideToUtf8(want.paths[i]))) << pellcore::WideToUtf8(want.paths[i]);
    for (int helpers : {1, 3, -1}) {
      const Got got = list(helpers, recursive);
      EXPECT_EQ(got.paths, want.paths) << helpers;
      EXPECT_EQ(got.sizes, want.sizes) << helpers;
    }
  }
}

// Atomic because the helper threads count in it while the test's thread reads it.
std::atomic<int> g_failedHelperBatches{0};

// Each batch a status helper takes fails on its first allocation.
void FailHelperBatch() {
  ++g_failedHelperBatches;
  testsupport::RefuseNew(1);
}

// A helper that runs out of memory hands its batch back: the walk's thread reads it again,
// the process goes on and the list is the one read without helpers.
TEST_F(Folder, StatusHelperOutOfMemoryGivesTheSameList) {
  for (int d = 0; d < 30; ++d) {
    const fs::path sub = Root() / ("d" + std::to_string(d));
    fs::create_directories(sub);
    for (int i = 0; i < 40; ++i) WriteText(sub / ("s" + std::to_string(i) + ".png"), std::string(i % 5, 'y'));
  }
  Touch(Root() / "a.jpg");
  struct Restore {
    ~Restore() {
      pellcore::filelist::SetStatHelpersForTest(-1);
      pellcore::filelist::SetStatHelperHookForTest(nullptr);
    }
  } restore;
  list_.SetIncludeSubfolders(true);
  list_.SetAnchor(W(Root() / "a.jpg"), Recurse::Setting);
  // The reference list is read without helpers and before the failing hook is set, so no refused
  // allocation can touch it.
  pellcore::filelist::SetStatHelpersForTest(0);
  Enumerate(list_);
  const std::vector<std::wstring> want = Paths(list_);
  ASSERT_EQ(want.size(), 1u + 30u * 40u);
  pellcore::filelist::SetStatHelpersForTest(3);
  pellcore::filelist::SetStatHelperHookForTest(FailHelperBatch);
  g_failedHelperBatches = 0;
  // Which batches the helpers take is up to them: walk until they took some.
  for (int round = 0; round < 50 && g_failedHelperBatches.load() == 0; ++round) {
    Enumerate(list_);
    EXPECT_EQ(Paths(list_), want) << "round " << round;
  }
  // Without this the test could pass with no helper having failed at all.
  EXPECT_GT(g_failedHelperBatches.load(), 0);
  // A batch that is handed back and read again is not an error, so nothing may be logged as one.
  EXPECT_FALSE(log_.Has("status-read failed")) << log_.All();
}

// A walk whose own thread runs out of memory ends without ending the process, and the
// next walk lists the folder.
TEST_F(Folder, WalkOutOfMemoryEndsTheWalkOnly) {
  for (const char* n : {"a.jpg", "b.png"}) Touch(Root() / n);
  list_.SetPublishHookForTest([](FileList::PublishPoint p) {
    // The hook runs on the walk's own thread just before it publishes, so the refused allocation
    // hits the publication itself.
    if (p == FileList::PublishPoint::Folder) testsupport::RefuseNew(1);
  });
  list_.SetAnchor(W(Root() / "a.jpg"), Recurse::Setting);
  // There is no callback to wait for, as the walk is meant to fail; the loop below watches
  // EnumInProgress instead.
  list_.EnumerateAsync(nullptr);
  while (list_.EnumInProgress()) std::this_thread::yield();
  list_.SetPublishHookForTest(nullptr);
  EXPECT_TRUE(log_.Has("enum failed (exception)")) << log_.All();
  FileList again;
  again.SetAnchor(W(Root() / "a.jpg"), Recurse::Setting);
  Enumerate(again);
  EXPECT_EQ(again.Count(), 2u);
}

// A walk that runs out of memory with its status reads still queued and no helper started
// reads them on its own thread as it unwinds, where no helper can be made either; the walk
// ends and the process goes on.
TEST_F(Folder, WalkOutOfMemoryBeforeItsStatusReads) {
  for (int i = 0; i < 1100; ++i) Touch(Root() / ("p" + std::to_string(i) + ".png"));
  Touch(Root() / "a.jpg");
  struct Restore {
    ~Restore() { pellcore::filelist::SetStatHelpersForTest(-1); }
  } restore;
  pellcore::filelist::SetStatHelpersForTest(3);
  list_.SetPublishHookForTest([](FileList::PublishPoint p) {
    if (p != FileList::PublishPoint::StatusReads) return;
    testsupport::RefuseNew(1);  // the next one, a helper's place or state
    // The usual Linux C++ runtime does not take the exception object from operator new, so the
    // refusal armed above is not used up by this throw and is still waiting when the walk unwinds.
    throw std::bad_alloc();
  });
  list_.SetAnchor(W(Root() / "a.jpg"), Recurse::Setting);
  list_.EnumerateAsync(nullptr);
  while (list_.EnumInProgress()) std::this_thread::yield();
  list_.SetPublishHookForTest(nullptr);
  EXPECT_TRUE(log_.Has("enum failed (exception)")) << log_.All();
  // The same list is walked again without the hook: 1100 numbered images and a.jpg. The failed
  // walk has left it usable.
  Enumerate(list_);
  EXPECT_EQ(list_.Count(), 1101u);
}

// Clear, Shutdown and EnumerateAsync from the done callback would join their own thread.
TEST_F(Folder, DoneCallbackCannotJoinItsOwnThread) {
  Touch(Root() / "a.jpg");
  list_.SetAnchor(W(Root() / "a.jpg"), Recurse::Setting);
  Done d;
  list_.EnumerateAsync([&] {
    list_.Clear();
    list_.Shutdown();
    list_.EnumerateAsync(nullptr);
    // Signalled last, so that all three calls have been made and logged by the time the test's
    // wait returns.
    d.Fn()();
  });
  d.Wait(1);
  // From the test's thread the same call is accepted; it ends the worker before the count is read.
  list_.Shutdown();
  EXPECT_EQ(list_.Count(), 1u) << "Clear was refused";
  for (const char* op : {"Clear", "Shutdown", "EnumerateAsync"})
    EXPECT_TRUE(log_.Has(std::string(op) + " refused: called from the list's own worker thread")) << log_.All();
}

// ---- RAW policies and groups ----

TEST_F(Folder, RawPolicies) {
  struct Case {
    std::vector<std::string> files;
    // What the cases show: 0 lists everything; 1 drops RAW files, even b.cr2 which has no JPEG; 2
    // drops a RAW file only where a JPEG of the same name stands beside it; 3 folds such files
    // into the JPEG's item as alternates. A .psd is folded under 3 but not dropped under 2, and
    // .jpe does not count as a JPEG partner.
    int policy;
    std::vector<std::string> want;  // item, then its alternates after '|'
  } cases[] = {
      {{"a.jpg", "a.CR2", "b.cr2"}, 0, {"a.CR2", "a.jpg", "b.cr2"}},
      {{"a.jpg", "a.CR2", "b.cr2"}, 1, {"a.jpg"}},
      {{"a.jpg", "a.CR2", "b.cr2"}, 2, {"a.jpg", "b.cr2"}},
      {{"a.jpg", "a.CR2", "b.cr2"}, 3, {"a.jpg|a.CR2", "b.cr2"}},
      {{"A.JPG", "a.nef"}, 2, {"A.JPG"}},
      {{"x.jpg", "x.psd"}, 2, {"x.jpg", "x.psd"}},
      {{"x.jpg", "x.psd"}, 3, {"x.jpg|x.psd"}},
      {{"y.jpe", "y.cr2"}, 2, {"y.cr2", "y.jpe"}},
      {{"y.jpe", "y.cr2"}, 3, {"y.cr2", "y.jpe"}},
      // The first JPEG in list order takes the RAW file.
      {{"p.jpg", "p.jpeg", "p.cr2"}, 3, {"p.jpeg|p.cr2", "p.jpg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files[0] + " policy " + std::to_string(c.policy));
    // A folder for each case, since files such as a.jpg and A.JPG would otherwise mix.
    TempDir d;
    for (const auto& f : c.files) Touch(d / f);
    FileList list;
    list.SetRawPolicy(c.policy);
    list.SetAnchor(W(d / "."), Recurse::Setting);
    Enumerate(list);
    std::vector<std::string> got;
    for (size_t i = 0; i < list.Count(); ++i) {
      std::string s;
      // GroupPathsAt gives the item first and its alternates after it, so a group reads
      // a.jpg|a.CR2 and a lone item is just its name.
      for (const auto& p : list.GroupPathsAt(i))
        s += (s.empty() ? "" : "|") + fs::path(pellcore::WideToUtf8(p)).filename().string();
      got.push_back(s);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(Folder, OpenedRawKeptUnderPolicyOne) {
  for (const char* n : {"IMG_1.CR2", "IMG_2.CR2", "IMG_0.jpg"}) Touch(Root() / n);
  list_.SetRawPolicy(1);
  list_.SetAnchor(W(Root() / "IMG_1.CR2"), Recurse::Setting);
  Enumerate(list_);
  // Policy 1 drops IMG_2.CR2, while the opened IMG_1.CR2 stays and takes its normal place after
  // IMG_0.jpg, hence index 1.
  EXPECT_EQ(Rel(list_, Root()), (std::vector<std::string>{"IMG_0.jpg", "IMG_1.CR2"}));
  EXPECT_EQ(list_.Index(), 1);
  EXPECT_TRUE(log_.Has("folder-enum opened file kept outside filter why=raw idx=1")) << log_.All();
}

TEST_F(Folder, GroupsNeverCrossFolders) {
  fs::create_directory(Root() / "s");
  for (const char* n : {"a.jpg", "s/a.cr2"}) Touch(Root() / n);
  list_.SetRawPolicy(3);
  list_.SetIncludeSubfolders(true);
  list_.SetAnchor(W(Root() / "a.jpg"), Recurse::Setting);
  Enumerate(list_);
  // Both files have the stem a, but the folder is part of the key they are matched by, so s/a.cr2
  // remains an item of its own.
  EXPECT_EQ(list_.Count(), 2u);
  EXPECT_EQ(list_.GroupAltCountAt(0), 0u);
}

TEST_F(Folder, CycleFindAndResortGroups) {
  for (const char* n : {"a.jpg", "a.cr2", "a.psd", "b.jpg", "b.nef", "c.png"}) Touch(Root() / n);
  list_.SetRawPolicy(3);
  list_.SetAnchor(W(Root() / "a.cr2"), Recurse::Setting);
  Enumerate(list_);
  ASSERT_EQ(Rel(list_, Root()), (std::vector<std::string>{"a.jpg", "b.jpg", "c.png"}));
  EXPECT_TRUE(list_.AnchorFound()) << "an alternate finds its item";
  EXPECT_EQ(list_.Index(), 0);
  EXPECT_EQ(list_.GroupAltCountAt(0), 2u);
  EXPECT_EQ(list_.GroupAltCountAt(2), 0u);
  EXPECT_EQ(list_.CycleGroupAt(2), L"");
  EXPECT_EQ(list_.IndexOfPathOrGroup(W(Root() / "B.NEF")), 1);
  // IndexOfPath looks at the items alone. b.nef is an alternate of b.jpg, so only
  // IndexOfPathOrGroup finds it.
  EXPECT_EQ(list_.IndexOfPath(W(Root() / "b.nef")), -1);
  EXPECT_EQ(list_.IndexOfPathOrGroup(W(Root() / "zz.jpg")), -1);

  // Each call brings the next member to the front and returns its path. With one item and two
  // alternates the third call is back at a.jpg, and the group has its first order again.
  EXPECT_EQ(list_.CycleGroupAt(0), W(Root() / "a.cr2"));
  EXPECT_EQ(list_.CycleGroupAt(0), W(Root() / "a.psd"));
  EXPECT_EQ(list_.CycleGroupAt(0), W(Root() / "a.jpg"));
  EXPECT_EQ(list_.GroupPathsAt(0), (std::vector<std::wstring>{W(Root() / "a.jpg"), W(Root() / "a.cr2"),
                                                               W(Root() / "a.psd")}));

  // Groups travel with their items.
  EXPECT_EQ(list_.Resort(0, true, W(Root() / "B.JPG")), 1);
  ASSERT_EQ(Rel(list_, Root()), (std::vector<std::string>{"c.png", "b.jpg", "a.jpg"}));
  // After the reversal b.jpg is still at 1 and has kept b.nef, while the two alternates of a.jpg
  // went with it from 0 to 2.
  EXPECT_EQ(list_.GroupPathsAt(1), (std::vector<std::wstring>{W(Root() / "b.jpg"), W(Root() / "b.nef")}));
  EXPECT_EQ(list_.GroupAltCountAt(2), 2u);
  EXPECT_EQ(list_.GroupAltCountAt(0), 0u);
}

TEST(RawGroups, StemKeyAndNoJpeg) {
  // The key is the whole path in lower case without its extension, so files match regardless of
  // letter case but only within one folder. A name without an extension is kept whole.
  EXPECT_EQ(pellcore::filelist::LowerNoExtKey(L"/P/IMG_1.CR2"), L"/p/img_1");
  EXPECT_EQ(pellcore::filelist::LowerNoExtKey(L"/p/noext"), L"/p/noext");
  std::vector<std::wstring> paths{L"/p/a.cr2", L"/p/a.png"};
  std::vector<uint64_t> sizes{1, 2};
  // Starts with one leftover entry, so that an empty result shows it was cleared.
  std::vector<std::vector<FileList::GroupAlt>> groups{{}};
  pellcore::filelist::BuildRawJpegGroups(paths, sizes, nullptr, groups);
  EXPECT_TRUE(groups.empty()) << "no JPEG: no groups, not one empty entry per item";
  EXPECT_EQ(paths.size(), 2u);
  // Archive items carry their entry indices into the groups.
  paths = {L"z.zip::a.jpg", L"z.zip::a.cr2"};
  sizes = {10, 20};
  std::vector<uint32_t> idx{4, 7};
  pellcore::filelist::BuildRawJpegGroups(paths, sizes, &idx, groups);
  ASSERT_EQ(groups.size(), 1u);
  // The three vectors stay in step: a.cr2 leaves the items and takes its size 20 and index 7 along
  // into the group, while a.jpg keeps index 4.
  EXPECT_EQ(idx, std::vector<uint32_t>{4});
  EXPECT_EQ(groups[0][0].entryIndex, 7u);
  EXPECT_EQ(groups[0][0].size, 20u);
}

// ---- Edits ----

TEST_F(Folder, ResortKeepPath) {
  for (const char* n : {"a.jpg", "b.jpg", "c.jpg"}) Touch(Root() / n);
  EXPECT_EQ(list_.Resort(0, false, L""), -1) << "empty list";
  list_.SetAnchor(W(Root() / "a.jpg"), Recurse::Setting);
  Enumerate(list_);
  // Resort returns the new place of the path to keep, found without regard to letter case.
  // Reversed, the order is c, b, a, so a.jpg moves from 0 to 2 and the list's index follows.
  EXPECT_EQ(list_.Resort(0, true, W(Root() / "A.JPG")), 2);
  EXPECT_EQ(list_.Index(), 2);
  // A path that is not in the list gives 0, whereas an empty list gives -1 as above.
  EXPECT_EQ(list_.Resort(0, false, W(Root() / "none.jpg")), 0);
  EXPECT_TRUE(log_.Has("resort type=0 reverse=0 count=3 keepIdx=0"));
  // Out-of-range modes store 0.
  list_.SetSortMode(9, false);
  EXPECT_EQ(list_.Resort(-1, false, W(Root() / "b.jpg")), 1);
  EXPECT_TRUE(log_.Has("resort type=0 reverse=0 count=3 keepIdx=1"));
}

TEST_F(Folder, CountChangeDuringResortDiscardsIt) {
  for (const char* n : {"a.jpg", "b.jpg", "c.jpg"}) Touch(Root() / n);
  list_.SetAnchor(W(Root() / "a.jpg"), Recurse::Setting);
  Enumerate(list_);
  // Neither an index nor the -1 of an empty list, so an unset result would show.
  int keep = -2;
  {
    Gate gate(list_, FileList::PublishPoint::Resort);
    // Runs on a thread of its own, because the gate blocks whoever calls Resort.
    std::thread t([&] { keep = list_.Resort(0, true, W(Root() / "a.jpg")); });
    gate.WaitReached();
    // Removes b.jpg after the new order was worked out but before it is stored. The count is then
    // 2 and no longer 3, and the order for three items must not be applied.
    EXPECT_TRUE(list_.RemoveAt(1));
    gate.Open();
    t.join();
  }
  EXPECT_EQ(keep, 2) << "the computed index is still returned";
  // Still ascending: the reversed order was thrown away, and the index stays at 0 although the
  // call returned 2.
  EXPECT_EQ(Rel(list_, Root()), (std::vector<std::string>{"a.jpg", "c.jpg"}));
  EXPECT_EQ(list_.Index(), 0);
}

TEST_F(Folder, RemoveAndRename) {
  for (const char* n : {"a.jpg", "b.jpg", "c.jpg"}) Touch(Root() / n);
  list_.SetAnchor(W(Root() / "b.jpg"), Recurse::Setting);
  Enumerate(list_);
  ASSERT_EQ(list_.Index(), 1);
  EXPECT_FALSE(list_.RemoveAt(3));
  // The list is now b, c. Index 1 is unchanged and therefore stands for c.jpg instead of b.jpg.
  EXPECT_TRUE(list_.RemoveAt(0));
  EXPECT_EQ(list_.Index(), 1) << "an earlier removal leaves the index";
  EXPECT_TRUE(list_.RemoveAt(1));
  EXPECT_EQ(list_.Index(), 0) << "index follows to the new last item";
  EXPECT_TRUE(list_.RemoveAt(0));
  EXPECT_EQ(list_.Index(), -1);
  EXPECT_EQ(list_.Count(), 0u);

  // The opened file's exemption follows its rename.
  Touch(Root() / "d.txt");
  list_.SetAnchor(W(Root() / "d.txt"), Recurse::Setting);
  Enumerate(list_);
  // RemoveAt took the entries off the list but left the files on disk, so this walk finds the
  // three images again beside d.txt, and the index has to be looked up.
  const int at = list_.IndexOfPath(W(Root() / "d.txt"));
  ASSERT_GE(at, 0);
  EXPECT_FALSE(list_.RenameAt(99, L"x"));
  // The test renames the file on disk first and then gives the list the new full path.
  fs::rename(Root() / "d.txt", Root() / "e.txt");
  EXPECT_TRUE(list_.RenameAt(static_cast<size_t>(at), W(Root() / "e.txt")));
  list_.SetAnchorForReenum(W(Root()), W(Root() / "e.txt"), Recurse::Setting);
  Enumerate(list_);
  EXPECT_TRUE(list_.AnchorFound());
  EXPECT_GE(list_.IndexOfPath(W(Root() / "e.txt")), 0);
}

TEST(FileListSettings, Clamps) {
  FileList list;
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_EQ(list.Index(), -1);
  // Reading past the end gives an empty path and a size of 0; it does not throw.
  EXPECT_EQ(list.PathAt(0), L"");
  EXPECT_EQ(list.SizeAt(0), 0u);
  list.SetRawPolicy(4);
  list.SetSortMode(-1, true);
  EXPECT_FALSE(list.StartArchiveDateTakenAsync(nullptr)) << "not an archive list";
}

}  // namespace
