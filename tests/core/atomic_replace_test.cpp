/*
 * Runs pellcore::ReplaceFileAtomic on real files in temporary folders and checks what is left:
 * contents, folder listing, errno, mode, attributes, ACL and log lines. The forced file system
 * class picks the road: one Move straight over the target, or an Aside of the old file, then the
 * Move, with a Restore if the Move fails. RenameLog hooks into these renames to record them and to
 * inject errors. Log checks stand after the file checks where possible, because GTEST_SKIP returns
 * from the test when no log could be started.
 */
#include "core/AtomicReplace.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/SideInfo.h"
#include "platform/fs/FileFlags.h"
#include "platform/fs/FileSystemType.h"
#include "platform/fs/Xattr.h"
#include "tests/core/side_replace_testutil.h"
#include "tests/support/TestSupport.h"

using namespace sidetest;
using pellcore::ReplaceRename;
using testsupport::TempDir;
using testsupport::WriteText;

namespace {

// Handed to ForceFileSystem to pick a road. RenameReplacesAtomically answers true for this name
// and false for the next, so a test that loops over both covers both roads on whatever disk it
// runs.
constexpr const char* kAtomicClass = "ext4";
constexpr const char* kAsideClass = "nfs";  // a file system whose rename we do not trust

// The paths are copied out of the hook's char pointers, so a step can still be read after the
// replacement has returned.
struct Step {
  ReplaceRename step;
  std::string from, to;
};

// Records every rename of a move; answers from `inject` (one error per call, 0 = real).
class RenameLog {
 public:
  // The hook holds `this`, so the log must outlive every replacement that runs while it is
  // installed.
  RenameLog() {
    pellcore::SetReplaceRenameHookForTest([this](ReplaceRename step, const char* from, const char* to) {
      // The lock is held while the action runs too. An action must therefore not call steps() or
      // count(), which take the same non-recursive mutex.
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before the action answers, so refused attempts are in the list as well as
      // successful ones.
      steps_.push_back({step, from, to});
      if (action_) return action_(step, from, to);
      return 0;
    });
  }
  ~RenameLog() { pellcore::SetReplaceRenameHookForTest(nullptr); }
  // Set this before the replacement starts, since action_ is written without the lock. The action
  // runs ahead of the real rename and can change files first to stage a race.
  void onRename(std::function<int(ReplaceRename, const char*, const char*)> action) { action_ = std::move(action); }
  // Returns a copy, so the caller can index it without holding the lock.
  std::vector<Step> steps() {
    std::lock_guard<std::mutex> lock(mu_);
    return steps_;
  }
  // Takes its list through steps(), which locks by itself, so mu_ must not be held here.
  size_t count(ReplaceRename s) {
    size_t n = 0;
    for (const Step& x : steps())
      if (x.step == s) ++n;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<Step> steps_;
  std::function<int(ReplaceRename, const char*, const char*)> action_;
};

// Keeps the log's home and the files under test in separate folders, so that a listing of dir_
// shows nothing but the target, the replacement and names made by the replacement itself.
class Replace : public ::testing::Test {
 protected:
  void SetUp() override {
    logOn_ = StartLog(home_);
    target_ = dir_ / "photo.jpg";
    repl_ = dir_ / "photo.jpg.tmp";
  }
  void TearDown() override { ForceFileSystem(""); }
  // The replacement comes first and the target second. Most tests leave modTime at 0; the
  // modification time test passes a real value.
  bool ReplaceNow(uint64_t modTime = 0) { return pellcore::ReplaceFileAtomic(W(repl_), W(target_), modTime); }
  // The two different texts tell later which file now sits under which name: "new" under target_
  // means the move happened, "old" means it did not.
  void Pair(const std::string& oldText = "old", const std::string& newText = "new") {
    WriteText(target_, oldText);
    WriteText(repl_, newText);
  }

  TempDir home_, dir_;
  bool logOn_ = false;
  std::filesystem::path target_, repl_;
};

TEST_F(Replace, AtomicClassTakesOneRenameAndNoAsideName) {
  ForceFileSystem(kAtomicClass);
  Pair();
  RenameLog log;
  ASSERT_TRUE(ReplaceNow());
  EXPECT_EQ(ReadText(target_), "new");
  // The full listing proves two things at once: the .tmp name is gone and no .plold name was left.
  EXPECT_EQ(FolderNames(dir_.path()), std::vector<std::string>{"photo.jpg"});
  ASSERT_EQ(log.steps().size(), 1u);
  EXPECT_EQ(log.steps()[0].step, ReplaceRename::Move);
  EXPECT_EQ(pellcore::LastReplaceKeptAsideMac(), "");
}

// Whatever the test folder is on, the class decides the road.
TEST_F(Replace, RealFileSystemOfTheTestFolder) {
  // No class is forced here, so the expected number of Aside steps has to be worked out from the
  // type found: none for ext4, for instance, and one for nfs.
  auto type = plat::FileSystemTypeOfPath(dir_.path().string());
  ASSERT_TRUE(type.has_value());
  Pair();
  RenameLog log;
  ASSERT_TRUE(ReplaceNow()) << *type;
  EXPECT_EQ(ReadText(target_), "new");
  EXPECT_EQ(log.count(ReplaceRename::Aside), pellcore::RenameReplacesAtomically(type->c_str()) ? 0u : 1u) << *type;
  EXPECT_EQ(FolderNames(dir_.path()), std::vector<std::string>{"photo.jpg"});
}

// Names that say nothing, such as "unknown" and "-", answer false. A folder whose type cannot be
// told therefore takes the aside road rather than relying on an atomic rename.
TEST(ReplaceClasses, WhichFileSystemsRenameAtomically) {
  for (const char* t : {"apfs", "hfs", "ext4", "xfs", "btrfs", "tmpfs", "f2fs", "zfs", "overlay"})
    EXPECT_TRUE(pellcore::RenameReplacesAtomically(t)) << t;
  for (const char* t : {"nfs", "msdos", "exfat", "ntfs", "smbfs", "fuse", "unknown", "-", ""})
    EXPECT_FALSE(pellcore::RenameReplacesAtomically(t)) << t;
}

// A reader never finds the target missing while it is replaced again and again.
TEST_F(Replace, ReaderSeesOldOrNewNeverNothing) {
  ForceFileSystem(kAtomicClass);
  // Each text is 4096 bytes of one letter and the read buffer is twice that, so a short, mixed or
  // overlong file compares unequal to both and counts as torn.
  const std::string a(4096, 'a'), b(4096, 'b');
  WriteText(target_, a);
  std::atomic<bool> done{false};
  std::atomic<int> missing{0}, torn{0}, reads{0};
  std::thread reader([&] {
    // Demands at least one read even if all replacements finish before the thread gets going;
    // otherwise the zero counts below would prove nothing.
    while (!done.load() || reads.load() == 0) {
      int fd = open(target_.c_str(), O_RDONLY);
      if (fd < 0) {
        // Only ENOENT means the name was absent. Other open errors are retried without being
        // counted.
        if (errno == ENOENT) missing++;
        continue;
      }
      std::string got(8192, '\0');
      ssize_t n = read(fd, got.data(), got.size());
      close(fd);
      got.resize(n > 0 ? static_cast<size_t>(n) : 0);
      if (got != a && got != b) torn++;
      reads++;
    }
  });
  // The target starts as a and round 0 writes b, so every round changes the content and a stale or
  // mixed read can be told apart.
  for (int i = 0; i < 200; ++i) {
    WriteText(repl_, i % 2 ? a : b);
    ASSERT_TRUE(ReplaceNow()) << i;
  }
  done = true;
  // The reader uses this function's locals by reference, so it has to end before they do and
  // before its counters are judged.
  reader.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
}

// The first aside name has no number and counting goes on with 2. With .plold and .plold2 taken,
// the log shows three Aside attempts, the last one to .plold3, and then the Move.
TEST_F(Replace, AsideNamesAreNumberedFromTheTargetName) {
  struct Case {
    std::vector<std::string> taken;
    std::string aside;
  };
  const Case cases[] = {
      {{}, "photo.jpg.plold"},
      {{"photo.jpg.plold"}, "photo.jpg.plold2"},
      {{"photo.jpg.plold", "photo.jpg.plold2"}, "photo.jpg.plold3"},
  };
  ForceFileSystem(kAsideClass);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.aside);
    // A fresh folder per case keeps names taken in one case from shifting the numbering in the
    // next.
    TempDir dir;
    auto target = dir / "photo.jpg", repl = dir / "photo.jpg.tmp";
    WriteText(target, "old");
    WriteText(repl, "new");
    // Each occupied file holds its own name as text, so the check at the end notices one that was
    // overwritten or swapped.
    for (const std::string& t : c.taken) WriteText(dir / t, "keep " + t);
    RenameLog log;
    ASSERT_TRUE(pellcore::ReplaceFileAtomic(W(repl), W(target), 0));
    EXPECT_EQ(ReadText(target), "new");
    std::vector<Step> steps = log.steps();
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back().step, ReplaceRename::Move);
    // Only the last aside attempt succeeded; it was then removed, the taken names stay.
    EXPECT_EQ(steps[steps.size() - 2].to, (dir / c.aside).string());
    // One attempt for each taken name plus the one that succeeds: two taken names give 3. A
    // colliding attempt has to fail rather than overwrite.
    EXPECT_EQ(log.count(ReplaceRename::Aside), c.taken.size() + 1);
    // Sorted before comparing with the listing; photo.jpg comes ahead of photo.jpg.plold because
    // it is a prefix of it.
    std::vector<std::string> want = c.taken;
    want.push_back("photo.jpg");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(FolderNames(dir.path()), want);
    for (const std::string& t : c.taken) EXPECT_EQ(ReadText(dir / t), "keep " + t);
  }
}

// Two writers replacing one target at once: each aside name is its own, none is left.
TEST_F(Replace, ConcurrentReplacementsOfOneTargetLeaveNoAsideFile) {
  ForceFileSystem(kAsideClass);
  WriteText(target_, "old");
  std::atomic<int> failures{0};
  // The tag makes the replacement names differ (a0.tmp, b0.tmp), so the threads share nothing but
  // the target. One writer may find the target gone because the other has just moved it aside, and
  // that must still count as success.
  auto writer = [&](const std::string& tag) {
    for (int i = 0; i < 100; ++i) {
      auto repl = dir_ / (tag + std::to_string(i) + ".tmp");
      WriteText(repl, tag);
      if (!pellcore::ReplaceFileAtomic(W(repl), W(target_), 0)) failures++;
    }
  };
  std::thread a(writer, "a"), b(writer, "b");
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  std::string last = ReadText(target_);
  // Either writer may be last, but the text has to be one whole tag and not the first content.
  EXPECT_TRUE(last == "a" || last == "b") << last;
  EXPECT_EQ(FolderNames(dir_.path()), std::vector<std::string>{"photo.jpg"});
}

// Linux file systems commonly allow 255 bytes in one name. The target's own name fits, but the
// numbered aside name does not, so a name independent of the target's length is needed.
TEST_F(Replace, TooLongAsideNameFallsBackToTheShortName) {
  ForceFileSystem(kAsideClass);
  target_ = dir_ / (std::string(250, 'x') + ".jpg");  // 254 bytes: ".plold" would make 260
  repl_ = dir_ / "short.tmp";
  Pair();
  RenameLog log;
  ASSERT_TRUE(ReplaceNow());
  EXPECT_EQ(ReadText(target_), "new");
  std::vector<Step> steps = log.steps();
  ASSERT_EQ(steps.size(), 3u);  // the numbered name (too long), the short name, the move
  // The short name has a fixed length: "pl-", 12 characters out of a-z and 2-7, and ".plold" make
  // 21 bytes.
  std::regex shortName(dir_.path().string() + "/pl-[a-z2-7]{12}\\.plold");
  EXPECT_TRUE(std::regex_match(steps[1].to, shortName)) << steps[1].to;
  EXPECT_EQ(FolderNames(dir_.path()).size(), 1u);
}

// Makes the Move fail every time and varies how the Restore goes. Whatever happens, the call
// reports failure, the replacement keeps its content, and the old content survives either under
// the target name or at the kept-aside path.
TEST_F(Replace, FailedMoveRestoresOrKeepsTheOldFileAside) {
  struct Case {
    const char* name;
    std::vector<int> restoreAnswers;  // injected errors of the restore attempts; -1 = make it really collide
    bool restored;
    const char* line;
  };
  // The numbers are Linux errno values: 5 is EIO and 17 is EEXIST. {5, 0} fails once and then
  // restores for real, hence tries=2. A taken name ends the attempts after one try, while other
  // errors are tried three times in total.
  const Case cases[] = {
      {"restored at once", {0}, true, nullptr},
      {"restored on the second attempt", {5, 0}, true, "replace aside restore ok tries=2 move-err=5 "},
      {"someone took the name", {-1}, false, "replace aside restore FAIL err=17 move-err=5 tries=1 original kept at "},
      {"three failures", {5, 5, 5}, false, "replace aside restore FAIL err=5 move-err=5 tries=3 original kept at "},
  };
  ForceFileSystem(kAsideClass);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto target = dir / "photo.jpg", repl = dir / "photo.jpg.tmp";
    WriteText(target, "old");
    WriteText(repl, "new");
    size_t restoreCall = 0;
    RenameLog log;
    log.onRename([&](ReplaceRename step, const char*, const char* to) {
      if (step == ReplaceRename::Move) return EIO;
      if (step != ReplaceRename::Restore) return 0;
      // Calls beyond the list answer 0, which lets the real rename run.
      int answer = restoreCall < c.restoreAnswers.size() ? c.restoreAnswers[restoreCall] : 0;
      ++restoreCall;
      if (answer == -1) {
        // Creates a file at the target name just before the real restore runs. The restore must
        // then report EEXIST instead of overwriting the newcomer, and the old file stays aside.
        WriteText(to, "intruder");
        return 0;
      }
      return answer;
    });
    // Cleared first, so that a value left from an earlier call cannot satisfy the check on errno.
    errno = 0;
    EXPECT_FALSE(pellcore::ReplaceFileAtomic(W(repl), W(target), 0));
    // The caller gets the error of the Move, even if a later Restore failed with another one, such
    // as 17 in the third case.
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(ReadText(repl), "new") << "the replacement stays under its own name";
    // Has to be read on the thread that ran the replacement, as the check from a second thread
    // below shows.
    std::string kept = pellcore::LastReplaceKeptAsideMac();
    if (c.restored) {
      EXPECT_EQ(ReadText(target), "old");
      EXPECT_EQ(kept, "");
    } else {
      EXPECT_EQ(kept, (dir / "photo.jpg.plold").string());
      EXPECT_EQ(ReadText(kept), "old");
      // Starts with a text the call would not return, so an empty result proves that the thread
      // really stored its answer.
      std::string other = "unset";
      std::thread([&] { other = pellcore::LastReplaceKeptAsideMac(); }).join();
      EXPECT_EQ(other, "") << "the kept-aside path belongs to the thread";
    }
    if (logOn_) {
      auto lines = SideLines();
      if (c.line) {
        EXPECT_TRUE(HasLine(lines, c.line)) << c.line;
      }
      EXPECT_TRUE(HasLine(lines, "replace FAIL err=5 probe=0 tries=1 dacl-restore="));
    }
  }
  // Skips only after every case has run, so the file checks count even without a log.
  if (!logOn_) GTEST_SKIP() << "diagnostic log not available";
}

// The hook deletes the target and answers 0, so the real Aside rename finds nothing to move. The
// replacement then has to go on as it would for a missing target.
TEST_F(Replace, TargetVanishingWhileMovedAsideStillReplaces) {
  ForceFileSystem(kAsideClass);
  Pair();
  RenameLog log;
  log.onRename([&](ReplaceRename step, const char* from, const char*) {
    if (step == ReplaceRename::Aside) unlink(from);  // deleted by someone else meanwhile
    return 0;
  });
  ASSERT_TRUE(ReplaceNow());
  EXPECT_EQ(ReadText(target_), "new");
  EXPECT_EQ(FolderNames(dir_.path()), std::vector<std::string>{"photo.jpg"});
}

// ---- What is carried across ---------------------------------------------------------

TEST_F(Replace, CarriesAttributesAclModeGroupAndNodump) {
  SKIP_WITHOUT_SIDE_FEATURES();
  for (const char* cls : {kAtomicClass, kAsideClass}) {
    SCOPED_TRACE(cls);
    ForceFileSystem(cls);
    TempDir dir;
    auto target = dir / "photo.jpg", repl = dir / "photo.jpg.tmp";
    WriteText(target, "old");
    WriteText(repl, "new");
    SetAttr(target, plat::kDownloadMarkXattr, "https://example.com/photo.jpg");
    SetAttr(target, "user.comment", "kept");
    SetAcl(target, "u:65534:rw");
    // Comes after SetAcl because setting an ACL recomputes the mask, which is what the group bits
    // show. With 0640 the mask is r--, yet the entry itself still reads rw-, as checked below.
    chmod(target.c_str(), 0640);
    // Differs from the target's mode, so the 0640 found afterwards can only have come from the old
    // file.
    chmod(repl.c_str(), 0600);
    // Only root may give a file to a group it does not belong to, so the group is set and checked
    // under root alone.
    bool root = geteuid() == 0;
    if (root) {
      ASSERT_EQ(chown(target.c_str(), 0, 65534), 0);
    }
    {
      int fd = open(target.c_str(), O_RDONLY);
      ASSERT_EQ(plat::SetFileFlags(fd, plat::kFileFlagNoDump), 0);
      close(fd);
    }
    ASSERT_TRUE(pellcore::ReplaceFileAtomic(W(repl), W(target), 0));
    EXPECT_EQ(ReadText(target), "new");
    // The list must match exactly: both of the old file's attributes arrive and nothing else is
    // added.
    EXPECT_EQ(UserAttrs(target), (std::vector<std::string>{"user.comment", "user.xdg.origin.url"}));
    EXPECT_EQ(GetAttr(target, plat::kDownloadMarkXattr), "https://example.com/photo.jpg");
    EXPECT_NE(AclText(target).find("user:65534:rw-"), std::string::npos) << AclText(target);
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    if (root) {
      EXPECT_EQ(st.st_gid, 65534u);
    }
    int fd = open(target.c_str(), O_RDONLY);
    uint32_t flags = 0;
    EXPECT_EQ(plat::GetFileFlags(fd, flags), 0);
    EXPECT_TRUE(flags & plat::kFileFlagNoDump);
    close(fd);
    EXPECT_EQ(FolderNames(dir.path()), std::vector<std::string>{"photo.jpg"});
  }
  if (!logOn_) GTEST_SKIP() << "diagnostic log not available";
  auto lines = SideLines();
  // The byte count is the sum of the two values: 29 for the photo.jpg address and 4 for "kept"
  // make 33.
  std::string done = FindLine(lines, "replace streams=2 bytes=33 motw=1 dacl=copied ");
  EXPECT_NE(done, "");
  EXPECT_NE(done.find(" attrs=0x1 compress=- links=1 "), std::string::npos) << done;
}

// When both files already carry an equal ACL, the log says dacl=same where the test above expects
// dacl=copied.
TEST_F(Replace, SameAclIsLeftAlone) {
  SKIP_WITHOUT_SIDE_FEATURES();
  Pair();
  SetAcl(target_, "g:65534:r");
  SetAcl(repl_, "g:65534:r");
  // Both modes are set alike after the ACLs, so the owner, mask and other entries agree too and
  // not just the named group.
  chmod(repl_.c_str(), 0644);
  chmod(target_.c_str(), 0644);
  ASSERT_TRUE(ReplaceNow());
  EXPECT_NE(AclText(target_).find("group:65534:r--"), std::string::npos);
  if (!logOn_) GTEST_SKIP() << "diagnostic log not available";
  EXPECT_NE(FindLine(SideLines(), "replace streams=0 bytes=0 motw=0 dacl=same "), "");
}

TEST_F(Replace, KeepsTheOldModificationTimeToTheNanosecond) {
  Pair();
  // UTIME_OMIT leaves the access time alone. The final digits, 21, are finer than a 100 ns tick: a
  // time cut down to ticks would read back as 987654300 and fail.
  timespec times[2] = {{0, UTIME_OMIT}, {1234567890, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, target_.c_str(), times, 0), 0);
  ASSERT_TRUE(ReplaceNow(pellcore::FileTimeFromTimespec(times[1])));
  struct stat st;
  ASSERT_EQ(stat(target_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
}

// An unprivileged owner cannot give the replacement the old group: group and others then
// get only what both had (0754 becomes 0744).
// No log in this process: the child must not inherit a running writer.
TEST(ReplaceGroup, FailedGroupChangeReducesTheMode) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to set up the other user";
  TempDir dir;
  auto target = dir / "photo.jpg", repl = dir / "photo.jpg.tmp";
  // The child runs as user 65534 and must be able to create the replacement and rename inside this
  // folder.
  chmod(dir.path().c_str(), 0777);
  WriteText(target, "old");
  ASSERT_EQ(chown(target.c_str(), 65534, 0), 0);
  ASSERT_EQ(chmod(target.c_str(), 0754), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // Groups go first and the user ID last, because a process that has given up root can no longer
  // change its groups.
  if (pid == 0) {
    // As setpriv --reuid=65534 --regid=65534 --clear-groups would run it.
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      _exit(10);
    // Written by the child, so that the replacement belongs to 65534:65534 and its owner cannot
    // hand it to group 0.
    WriteText(repl, "new");
    // _exit skips destructors and exit handlers; the child's copy of the TempDir must not delete
    // the folder the parent still checks. Code 10 means the user change failed, 11 the
    // replacement.
    _exit(pellcore::ReplaceFileAtomic(W(repl), W(target), 0) ? 0 : 11);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal has no exit code, so this is checked before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(ReadText(target), "new");
  EXPECT_EQ(st.st_gid, 65534u) << "the group could not be carried";
  EXPECT_EQ(st.st_mode & 0777, 0744u);
}

// The first Move is answered with ENOSPC. If an attribute of at least 3805 bytes was carried, it
// is dropped and the Move is tried once more; otherwise the error goes to the caller and both
// files stay as they were.
TEST_F(Replace, FullVolumeDropsLargeAttributesAndRetriesOnce) {
  SKIP_WITHOUT_SIDE_FEATURES();
  struct Case {
    const char* name;
    size_t bigSize;  // 0: no large attribute
    bool succeeds;
  };
  // 3805 and 3804 sit on either side of the limit, so moving it by one byte breaks one of the
  // first two cases.
  const Case cases[] = {
      {"a large attribute to drop", 3805, true},
      {"just below the limit", 3804, false},
      {"nothing large", 0, false},
  };
  ForceFileSystem(kAtomicClass);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto target = dir / "photo.jpg", repl = dir / "photo.jpg.tmp";
    WriteText(target, "old");
    WriteText(repl, "new");
    SetAttr(target, plat::kDownloadMarkXattr, "https://example.com/");
    if (c.bigSize) SetAttr(target, "user.big", std::string(c.bigSize, 'b'));
    int moves = 0;
    RenameLog log;
    log.onRename([&](ReplaceRename step, const char*, const char*) {
      // The && counts Move steps alone: moves++ is not reached for other steps. Only the first
      // Move gets ENOSPC and later ones run for real.
      return step == ReplaceRename::Move && moves++ == 0 ? ENOSPC : 0;
    });
    errno = 0;
    bool ok = pellcore::ReplaceFileAtomic(W(repl), W(target), 0);
    EXPECT_EQ(ok, c.succeeds);
    if (ok) {
      EXPECT_EQ(ReadText(target), "new");
      // The small download mark survives the retry; only user.big is missing.
      EXPECT_EQ(UserAttrs(target), std::vector<std::string>{"user.xdg.origin.url"});
      EXPECT_EQ(moves, 2);
    } else {
      EXPECT_EQ(errno, ENOSPC);
      EXPECT_EQ(ReadText(target), "old");
      EXPECT_EQ(ReadText(repl), "new");
      EXPECT_EQ(moves, 1) << "no retry when nothing could be dropped";
    }
  }
  if (!logOn_) GTEST_SKIP() << "diagnostic log not available";
  auto lines = SideLines();
  EXPECT_TRUE(HasLine(lines, "stream DROP replace n=1 err=28 "));
  EXPECT_NE(FindLine(lines, "replace streams=1 bytes=20 motw=1 "), "");
  EXPECT_NE(FindLine(lines, "replace streams=1 bytes=20 motw=1 ").find(" tries=2 "), std::string::npos);
  EXPECT_TRUE(HasLine(lines, "replace FAIL err=28 probe=0 tries=1 "));
}

// ext4 keeps a file's attributes in one block: the old file's large attribute does not fit
// beside one the replacement carries already. The replacement still happens.
TEST_F(Replace, AttributeThatDoesNotFitIsReportedNotFatal) {
  SKIP_WITHOUT_SIDE_FEATURES();
  Pair();
  const std::string big(3805, 'b');
  SetAttr(repl_, "user.own", big);
  // Tries a second large attribute beside the first. If that works there is no shortage to test;
  // if it fails, nothing was added and the replacement still holds only user.own.
  if (setxattr(repl_.c_str(), "user.probe", big.data(), big.size(), 0) == 0)
    GTEST_SKIP() << "this file system holds both attributes";
  SetAttr(target_, "user.big", big);
  SetAttr(target_, plat::kDownloadMarkXattr, "https://example.com/");
  ASSERT_TRUE(ReplaceNow());
  EXPECT_EQ(ReadText(target_), "new");
  EXPECT_EQ(GetAttr(target_, "user.big"), "<missing>");
  // On a shortage, what the replacement brought itself wins over what the old file had.
  EXPECT_EQ(GetAttr(target_, "user.own"), big);
  EXPECT_EQ(GetAttr(target_, plat::kDownloadMarkXattr), "https://example.com/") << "the mark still fits and is kept";
  if (!logOn_) GTEST_SKIP() << "diagnostic log not available";
  auto lines = SideLines();
  EXPECT_TRUE(HasLine(lines, "stream FAIL replace name=user.big err=28"));
  EXPECT_NE(FindLine(lines, "replace streams=1 bytes=20 motw=1 "), "");
}

// The link leads to a regular file, so following it would succeed; the refusal has to come from
// the link itself. The fifo has no writer, so a plain blocking open for reading would hang here
// instead of failing.
TEST_F(Replace, ReplacementThatIsNotARegularFileIsRefused) {
  struct Case {
    const char* name;
    int err;
  };
  const Case cases[] = {{"symlink", ELOOP}, {"fifo", EINVAL}, {"folder", EINVAL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto target = dir / "photo.jpg", repl = dir / "photo.jpg.tmp";
    WriteText(target, "old");
    WriteText(dir / "real", "real");
    std::string kind = c.name;
    if (kind == "symlink") std::filesystem::create_symlink(dir / "real", repl);
    if (kind == "fifo") {
      ASSERT_EQ(mkfifo(repl.c_str(), 0600), 0);
    }
    if (kind == "folder") std::filesystem::create_directory(repl);
    errno = 0;
    EXPECT_FALSE(pellcore::ReplaceFileAtomic(W(repl), W(target), 0));
    EXPECT_EQ(errno, c.err);
    EXPECT_EQ(ReadText(target), "old");
    // symlink_status looks at the name itself without following it, so the check also holds for
    // the link: a refused replacement is not removed.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(repl)));
    if (logOn_) {
      auto lines = SideLines();
      std::string e = std::to_string(c.err);
      EXPECT_TRUE(HasLine(lines, "tmp open FAIL err=" + e + " " + repl.string()));
      EXPECT_TRUE(HasLine(lines, "replace FAIL err=" + e + " probe=0 tries=1 dacl-restore=- " + target.string()));
    }
  }
  if (!logOn_) GTEST_SKIP() << "diagnostic log not available";
}

// ---- Odd targets ----------------------------------------------------------------------

TEST_F(Replace, LinksThatLeadNowhereAreReplacedThemselves) {
  for (const char* cls : {kAtomicClass, kAsideClass}) {
    for (const char* kind : {"dangling", "loop"}) {
      SCOPED_TRACE(std::string(cls) + " " + kind);
      ForceFileSystem(cls);
      TempDir dir;
      auto target = dir / "photo.jpg", repl = dir / "photo.jpg.tmp";
      WriteText(repl, "new");
      if (std::string(kind) == "dangling") {
        std::filesystem::create_symlink(dir / "gone", target);
      } else {
        // photo.jpg points to b and b points back to photo.jpg, so following either one ends in
        // ELOOP.
        std::filesystem::create_symlink(dir / "b", target);
        std::filesystem::create_symlink(target, dir / "b");
      }
      ASSERT_TRUE(pellcore::ReplaceFileAtomic(W(repl), W(target), 0));
      // Asks about the name itself: the link must be gone and a regular file must stand in its
      // place.
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(target)));
      EXPECT_EQ(ReadText(target), "new");
      EXPECT_FALSE(std::filesystem::exists(dir / "gone")) << "the link is not followed to create a file";
      for (const std::string& n : FolderNames(dir.path())) EXPECT_EQ(n.find("plold"), std::string::npos) << n;
    }
  }
}

// A rename can move a folder as easily as a file, so on the aside road the target has to be
// recognised before anything moves. The file inside shows that the folder was neither emptied nor
// exchanged.
TEST_F(Replace, FolderTargetIsLeftAlone) {
  for (const char* cls : {kAtomicClass, kAsideClass}) {
    SCOPED_TRACE(cls);
    ForceFileSystem(cls);
    TempDir dir;
    auto target = dir / "photo.jpg", repl = dir / "photo.jpg.tmp";
    std::filesystem::create_directory(target);
    WriteText(target / "inside", "inside");
    WriteText(repl, "new");
    errno = 0;
    EXPECT_FALSE(pellcore::ReplaceFileAtomic(W(repl), W(target), 0));
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(ReadText(target / "inside"), "inside");
    EXPECT_EQ(ReadText(repl), "new");
  }
}

// Without an old file there is nothing to carry across; the call still succeeds and logs the line
// "replace new" in place of the usual one.
TEST_F(Replace, MissingTargetIsCreated) {
  WriteText(repl_, "new");
  ASSERT_TRUE(ReplaceNow());
  EXPECT_EQ(ReadText(target_), "new");
  if (!logOn_) GTEST_SKIP() << "diagnostic log not available";
  EXPECT_TRUE(HasLine(SideLines(), "replace new basic=- tries=1 "));
}

TEST_F(Replace, FileSystemWithoutUserAttributesStillReplaces) {
  SKIP_WITHOUT_SIDE_FEATURES();
  Pair();
  SetAttr(target_, "user.comment", "c");
  // Switched on only after SetAttr, so the target really has an attribute that can no longer be
  // carried.
  plat::SetXattrFaultForTesting(ENOTSUP);
  bool ok = ReplaceNow();
  // Switched off before the first assertion, since a failing ASSERT returns at once and would
  // leave the fault active for later tests.
  plat::SetXattrFaultForTesting(0);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ReadText(target_), "new");
  if (!logOn_) GTEST_SKIP() << "diagnostic log not available";
  auto lines = SideLines();
  EXPECT_TRUE(HasLine(lines, "stream FAIL replace name=* err=95 "));
  EXPECT_NE(FindLine(lines, "replace streams=0 bytes=0 motw=0 "), "");
}

// tmpfs is a real second file system here (some kernels give it no user attributes).
TEST(ReplaceOnTmpfs, ReplacesAndCarriesWhatTheFileSystemKeeps) {
  if (!std::filesystem::is_directory("/dev/shm") || access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no /dev/shm";
  // Must come before the TempDir, which is then created under /dev/shm.
  testsupport::ScopedEnv tmp("TMPDIR", "/dev/shm");
  TempDir dir;
  auto target = dir / "photo.jpg", repl = dir / "photo.jpg.tmp";
  WriteText(target, "old");
  WriteText(repl, "new");
  chmod(target.c_str(), 0604);
  // The attempt doubles as a probe: the attribute is expected afterwards only if this file system
  // accepted it in the first place.
  bool userAttrs = setxattr(target.c_str(), "user.comment", "c", 1, 0) == 0;
  ASSERT_TRUE(pellcore::ReplaceFileAtomic(W(repl), W(target), 0));
  EXPECT_EQ(ReadText(target), "new");
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0604u);
  if (userAttrs) {
    EXPECT_EQ(GetAttr(target, "user.comment"), "c");
  }
  EXPECT_EQ(FolderNames(dir.path()), std::vector<std::string>{"photo.jpg"});
}

// Switched off, the fallback still replaces and carries the mode only.
TEST_F(Replace, SwitchedOffFallsBackToThePlainReplacement) {
  SKIP_WITHOUT_SIDE_FEATURES();
  // Stays set until the end of the test, so it covers the loop and the direct call to the fallback
  // below.
  sidetest::SideEnv sideEnv("PELLORA_SIDEINFO", "0");
  for (const char* cls : {kAtomicClass, kAsideClass}) {
    SCOPED_TRACE(cls);
    ForceFileSystem(cls);
    TempDir dir;
    auto target = dir / "photo.jpg", repl = dir / "photo.jpg.tmp";
    WriteText(target, "old");
    WriteText(repl, "new");
    chmod(target.c_str(), 0604);
    chmod(repl.c_str(), 0600);
    SetAttr(target, "user.comment", "c");
    ASSERT_TRUE(pellcore::ReplaceFileAtomic(W(repl), W(target), 0));
    EXPECT_EQ(ReadText(target), "new");
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0604u);
    // The attribute's absence shows that the fallback ran, since the full replacement would have
    // carried it.
    EXPECT_EQ(GetAttr(target, "user.comment"), "<missing>");
    EXPECT_EQ(FolderNames(dir.path()), std::vector<std::string>{"photo.jpg"});
  }
  // The fallback refuses a replacement that is a link too.
  TempDir dir;
  WriteText(dir / "real", "r");
  std::filesystem::create_symlink(dir / "real", dir / "link");
  errno = 0;
  EXPECT_FALSE(pellcore::ReplaceLegacyMac((dir / "link").c_str(), (dir / "t").c_str()));
  EXPECT_EQ(errno, ELOOP);
}

// The move is made to fail through the environment after the target's ACL has been copied to the
// replacement. The failure must undo that copy, so both files end as they began, and report
// EACCES, which is the err=13 in the log.
TEST_F(Replace, InjectedMoveFailureLeavesBothFiles) {
  SKIP_WITHOUT_SIDE_FEATURES();
  sidetest::SideEnv sideEnv("PELLORA_SIDEINFO_FAIL", "move");
  Pair();
  SetAcl(target_, "u:65534:r");
  errno = 0;
  EXPECT_FALSE(ReplaceNow());
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(ReadText(target_), "old");
  EXPECT_EQ(ReadText(repl_), "new");
  EXPECT_EQ(AclText(repl_).find("user:65534"), std::string::npos) << "the copied ACL is taken off again";
  if (!logOn_) GTEST_SKIP() << "diagnostic log not available";
  auto lines = SideLines();
  EXPECT_TRUE(HasLine(lines, "move FAIL err=inject "));
  EXPECT_TRUE(HasLine(lines, "replace FAIL err=13 probe=0 tries=1 dacl-restore=ok "));
}

}  // namespace
