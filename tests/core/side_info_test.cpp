/*
 * Follows a record that carries extended attributes, the ACL and the times of an old file over to
 * its replacement. SideBeginMac takes both descriptors, SideXattrsMac copies the attributes,
 * SideTimesAclMac sets times and ACL, undo, retry and redo may follow, and SideEndMac closes the
 * sequence with a log line. Results are read from three places: the record's fields before the end
 * call, the replacement file, and the diagnostic log. The log checks come last, so that a missing
 * log skips only them. The configuration is read once per process, so variables must be set before
 * the first side call.
 */
#include "core/SideInfo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "platform/fs/Xattr.h"
#include "tests/core/side_replace_testutil.h"
#include "tests/support/TestSupport.h"

using namespace sidetest;
using testsupport::TempDir;
using testsupport::WriteText;

namespace {

// ---- Configuration ------------------------------------------------------------------

struct ConfigCase {
  const char* sideInfo;
  const char* fail;
  // Expected values in the order of the parsed fields: the on switch first, then one flag for each
  // fault word.
  bool on, streams, dacl, basic, efs, move;
};

// The seven letters plus 121 blanks make 128 characters, the first length that is too long. Both
// strings must stay above the table, which keeps pointers into them and is initialised after them.
const std::string k128 = "streams" + std::string(121, ' ');  // 128 characters: ignored
const std::string k127 = "streams" + std::string(120, ' ');  // 127 characters: read

// Only the exact text "0" switches the feature off. The fault list is split at commas, blanks are
// dropped and case is ignored, and a word must match as a whole, so "streamsx" and "streams;dacl"
// count as unknown. The last row shows that the fault words are parsed even when the feature is
// off.
const ConfigCase kConfigCases[] = {
    {nullptr, nullptr, true, false, false, false, false, false},
    {"0", nullptr, false, false, false, false, false, false},
    {"00", nullptr, true, false, false, false, false, false},
    {"1", nullptr, true, false, false, false, false, false},
    {"", nullptr, true, false, false, false, false, false},
    {" 0", nullptr, true, false, false, false, false, false},
    {nullptr, "Streams, DACL", true, true, true, false, false, false},
    {nullptr, " b a s i c ", true, false, false, true, false, false},
    {nullptr, "move,bogus,EFS", true, false, false, false, true, true},
    {nullptr, "streamsx,dacl2", true, false, false, false, false, false},
    {nullptr, "streams;dacl", true, false, false, false, false, false},
    {nullptr, ",,move,,", true, false, false, false, false, true},
    {nullptr, "", true, false, false, false, false, false},
    {nullptr, k128.c_str(), true, false, false, false, false, false},
    {nullptr, k127.c_str(), true, true, false, false, false, false},
    {"0", "streams", false, true, false, false, false, false},
};

TEST(SideConfig, ParsesBothVariables) {
  for (const ConfigCase& c : kConfigCases) {
    SCOPED_TRACE(std::string("sideinfo=") + (c.sideInfo ? c.sideInfo : "(unset)") +
                 " fail=" + (c.fail ? c.fail : "(unset)"));
    pellcore::SideConfig got = pellcore::ParseSideConfig(c.sideInfo, c.fail);
    EXPECT_EQ(got.on, c.on);
    EXPECT_EQ(got.failStreams, c.streams);
    EXPECT_EQ(got.failDacl, c.dacl);
    EXPECT_EQ(got.failBasic, c.basic);
    EXPECT_EQ(got.failEfs, c.efs);
    EXPECT_EQ(got.failMove, c.move);
  }
}

// The process reads the variables once and reports the fault words it took.
TEST(SideConfig, ProcessConfigurationIsLogged) {
  TempDir home;
  bool logOn = StartLog(home);
  sidetest::SideEnv fail("PELLORA_SIDEINFO_FAIL", "Efs , streams");
  // The first use takes in the variable, so it has to happen before the variable is emptied below.
  EXPECT_TRUE(pellcore::GetSideConfig().failStreams);
  testsupport::ScopedEnv later("PELLORA_SIDEINFO_FAIL", "");
  EXPECT_TRUE(pellcore::GetSideConfig().failEfs) << "read once per process";
  if (!logOn) GTEST_SKIP() << "diagnostic log not available";
  // The words are logged in a fixed order, not in the order in which they were given.
  EXPECT_TRUE(HasLine(SideLines(), "config on=1 fail=streams,efs,"));
}

TEST(SideConfig, SwitchedOffGivesNoRecord) {
  sidetest::SideEnv sideEnv("PELLORA_SIDEINFO", "0");
  TempDir dir;
  WriteText(dir / "new", "n");
  // A regular file with a valid descriptor, so that the null record below can only come from the
  // switch.
  int fd = open((dir / "new").c_str(), O_RDONLY);
  EXPECT_FALSE(pellcore::SideOnMac());
  EXPECT_EQ(pellcore::SideBeginMac(-1, fd, W(dir / "new"), "replace"), nullptr);
  close(fd);
}

// ---- One replacement driven through the record ---------------------------------------

class SideRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    logOn_ = StartLog(home_);
    oldPath_ = dir_ / "photo.jpg";
    newPath_ = dir_ / "photo.jpg.tmp";
    WriteText(oldPath_, "old");
    WriteText(newPath_, "new");
  }
  void TearDown() override {
    // A descriptor of -1 means not open. A test that closes one itself has to reset it, or it
    // would be closed twice here.
    if (oldFd_ >= 0) close(oldFd_);
    if (newFd_ >= 0) close(newFd_);
  }
  // Needed before Begin, which otherwise passes -1 and so describes a new file without an old one.
  // A failed assertion here leaves only this helper, and the calling test carries on.
  void OpenBoth() {
    oldFd_ = open(oldPath_.c_str(), O_RDONLY);
    newFd_ = open(newPath_.c_str(), O_RDONLY);
    ASSERT_GE(oldFd_, 0);
    ASSERT_GE(newFd_, 0);
  }
  pellcore::SideMac* Begin() { return pellcore::SideBeginMac(oldFd_, newFd_, W(oldPath_), "replace"); }

  TempDir home_, dir_;
  bool logOn_ = false;
  std::filesystem::path oldPath_, newPath_;
  int oldFd_ = -1, newFd_ = -1;
};

TEST_F(SideRecord, CarriesAttributesAclAndExactModificationTime) {
  SKIP_WITHOUT_SIDE_FEATURES();
  SetAttr(oldPath_, plat::kDownloadMarkXattr, "https://example.com/photo.jpg");
  SetAttr(oldPath_, plat::kDownloadReferrerXattr, "https://example.com/");
  SetAttr(oldPath_, "user.note", std::string(2000, 'n'));
  SetAcl(oldPath_, "u:65534:rw");
  // With an ACL in place the group bits of chmod set the mask, so 0660 keeps the rw entry for user
  // 65534 effective.
  chmod(oldPath_.c_str(), 0660);
  chmod(newPath_.c_str(), 0660);
  // The access time is left alone. The nanoseconds are not a multiple of 100 on purpose: a tick
  // count cannot hold them exactly.
  timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, oldPath_.c_str(), times, 0), 0);
  OpenBoth();

  pellcore::SideMac* s = Begin();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->haveOld);
  EXPECT_TRUE(s->aclCaptured);
  pellcore::SideXattrsMac(s);
  // The record has let go of the old file after this step, so the ACL and the modification time
  // used further down must have been captured by then.
  EXPECT_EQ(s->oldFd, -1);
  EXPECT_EQ(s->streams, 3u);
  EXPECT_TRUE(s->motw);
  // Only the lengths of the values are counted, not the names: 2,049 bytes in all, the figure that
  // appears again in the log line.
  EXPECT_EQ(s->bytes, 29u + 20u + 2000u);
  // In ticks the fraction shrinks to 1,234,567, which alone would give 123,456,700 ns back. When
  // the requested time equals the old file's own, its full nanoseconds are used instead.
  uint64_t keep = pellcore::FileTimeFromTimespec({1700000000, 123456789});
  pellcore::SideTimesAclMac(s, keep);
  EXPECT_STREQ(s->daclResult, "copied");
  // Linux cannot set a creation time: not supported is no failure of the time step.
  EXPECT_STREQ(s->basicResult, "1");
  pellcore::SideEndMac(s, 0, false);

  EXPECT_EQ(GetAttr(newPath_, plat::kDownloadMarkXattr), "https://example.com/photo.jpg");
  EXPECT_EQ(GetAttr(newPath_, "user.note"), std::string(2000, 'n'));
  EXPECT_NE(AclText(newPath_).find("user:65534:rw-"), std::string::npos) << AclText(newPath_);
  struct stat st;
  ASSERT_EQ(stat(newPath_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789) << "the old file's own nanoseconds are kept";

  if (!logOn_) GTEST_SKIP() << "diagnostic log not available";
  auto lines = SideLines();
  EXPECT_FALSE(HasLine(lines, "basic FAIL")) << FindLine(lines, "basic FAIL");
  std::string done = FindLine(lines, "replace streams=3 bytes=2049 motw=1 dacl=copied basic=1 efs=- ");
  EXPECT_NE(done, "");
  EXPECT_NE(done.find(" fs="), std::string::npos);
}

// A creation time the file system cannot take is said once per process, however many files
// are replaced, and never as a failure.
TEST_F(SideRecord, CreationTimeNotSupportedIsSaidOnce) {
  SKIP_WITHOUT_SIDE_FEATURES();
  for (int i = 0; i < 3; ++i) {
    WriteText(newPath_, "new");
    OpenBoth();
    pellcore::SideMac* s = Begin();
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->haveOld);
    pellcore::SideXattrsMac(s);
    pellcore::SideTimesAclMac(s, 0);
    EXPECT_STREQ(s->basicResult, "1");
    pellcore::SideEndMac(s, 0, false);
    // The record does not own the descriptors passed in, so each round closes its pair and then
    // marks it as closed for TearDown.
    close(oldFd_);
    close(newFd_);
    oldFd_ = newFd_ = -1;
  }
  if (!logOn_) GTEST_SKIP() << "diagnostic log not available";
  const auto lines = SideLines();
  // Error 95, looked for below, is EOPNOTSUPP on Linux. It has its own message, so the general
  // failure line must be absent.
  EXPECT_FALSE(HasLine(lines, "basic FAIL")) << FindLine(lines, "basic FAIL");
  // Once per process: an earlier test of this process may have said it already.
  EXPECT_LE(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("basic crtime not supported err=95") != std::string::npos; }),
            1);
}

// Attributes outside the user namespace travel (where they may) but are not counted.
TEST_F(SideRecord, SystemAttributesAreNotCounted) {
  SKIP_WITHOUT_SIDE_FEATURES();
  if (geteuid() != 0) GTEST_SKIP() << "trusted attributes need root";
  SetAttr(oldPath_, plat::kDownloadMarkXattr, "u");
  SetAttr(oldPath_, "trusted.note", "t");
  OpenBoth();
  pellcore::SideMac* s = Begin();
  ASSERT_NE(s, nullptr);
  pellcore::SideXattrsMac(s);
  // Two attributes were set, but only the one in the user namespace counts, with its single byte.
  // The final check shows that the other was copied all the same.
  EXPECT_EQ(s->streams, 1u);
  EXPECT_TRUE(s->motw);
  EXPECT_EQ(s->bytes, 1u);
  pellcore::SideEndMac(s, 0, false);
  EXPECT_EQ(GetAttr(newPath_, "trusted.note"), "t");
}

TEST_F(SideRecord, ModificationTimeFromTicksWhenNotTheOldOne) {
  OpenBoth();
  pellcore::SideMac* s = Begin();
  ASSERT_NE(s, nullptr);
  // 2001-09-09 01:46:40.5 UTC: 1e9 seconds after 1970, half a second more.
  uint64_t t = (1000000000ULL + 11644473600ULL) * 10000000ULL + 5000000ULL;
  // The old file was written just now, so its time differs from t and the value is converted from
  // ticks: the extra 5,000,000 ticks become 500,000,000 ns.
  pellcore::SideTimesAclMac(s, t);
  pellcore::SideEndMac(s, 0, false);
  struct stat st;
  ASSERT_EQ(stat(newPath_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500000000);
}

TEST_F(SideRecord, AclOutcomes) {
  SKIP_WITHOUT_SIDE_FEATURES();
  struct Case {
    const char* name;
    const char* oldAcl;  // nullptr: none
    const char* newAcl;
    // Taking away an ACL the old file lacked also counts as "copied". Two files with equal ACLs,
    // or with none at all, give "same".
    const char* result;
    const char* after;  // entry expected on the replacement afterwards, or nullptr for none
  };
  const Case cases[] = {
      {"old ACL onto a plain file", "u:65534:r", nullptr, "copied", "user:65534:r--"},
      {"the same ACL on both", "u:65534:r", "u:65534:r", "same", "user:65534:r--"},
      {"an ACL the old file lacked is removed", nullptr, "g:65534:rw", "copied", nullptr},
      {"neither has one", nullptr, nullptr, "same", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case keeps an ACL from one case out of the next.
    TempDir dir;
    auto o = dir / "o", n = dir / "n";
    WriteText(o, "o");
    WriteText(n, "n");
    chmod(o.c_str(), 0640);
    chmod(n.c_str(), 0640);
    if (c.oldAcl) SetAcl(o, c.oldAcl);
    if (c.newAcl) SetAcl(n, c.newAcl);
    int ofd = open(o.c_str(), O_RDONLY), nfd = open(n.c_str(), O_RDONLY);
    pellcore::SideMac* s = pellcore::SideBeginMac(ofd, nfd, W(o), "replace");
    ASSERT_NE(s, nullptr);
    // Called without the attribute step before it: the ACL comes from what Begin captured.
    pellcore::SideTimesAclMac(s, 0);
    EXPECT_STREQ(s->daclResult, c.result);
    pellcore::SideEndMac(s, 0, false);
    close(ofd);
    close(nfd);
    std::string acl = AclText(n);
    if (c.after) {
      EXPECT_NE(acl.find(c.after), std::string::npos) << acl;
    } else {
      // Matches a named entry such as user:65534 but not the owner entry, which reads "user::".
      EXPECT_EQ(acl.find("user:6"), std::string::npos) << acl;
      EXPECT_EQ(acl.find("group:6"), std::string::npos) << acl;
    }
  }
}

TEST_F(SideRecord, UndoClearsTheAclAndRedoPutsItBack) {
  SKIP_WITHOUT_SIDE_FEATURES();
  SetAcl(oldPath_, "u:65534:rw");
  chmod(oldPath_.c_str(), 0660);  // the mask follows the group bits
  chmod(newPath_.c_str(), 0660);
  OpenBoth();
  pellcore::SideMac* s = Begin();
  ASSERT_NE(s, nullptr);
  pellcore::SideTimesAclMac(s, 0);
  ASSERT_STREQ(s->daclResult, "copied");
  // Takes the ACL off the replacement again and notes "ok", the mark that tells the later redo
  // there is something to put back.
  pellcore::SideUndoAclMac(s);
  EXPECT_STREQ(s->daclRestore, "ok");
  EXPECT_EQ(AclText(newPath_).find("user:65534"), std::string::npos);
  pellcore::SideRetryMac(s, 16);
  // The first attempt counts as one, so the first retry makes two tries, while the log line
  // numbers the retry itself as n=1.
  EXPECT_EQ(s->tries, 2u);
  pellcore::SideRedoAclMac(s);
  EXPECT_NE(AclText(newPath_).find("user:65534:rw-"), std::string::npos);

  // Undo on an already empty ACL leaves "-", and the redo then does nothing.
  ASSERT_EQ(pellcore::ClearAcl(newFd_), 0);
  pellcore::SideUndoAclMac(s);
  EXPECT_STREQ(s->daclRestore, "-");
  pellcore::SideRedoAclMac(s);
  EXPECT_EQ(AclText(newPath_).find("user:65534"), std::string::npos);
  pellcore::SideEndMac(s, 0, false);
  if (!logOn_) GTEST_SKIP() << "diagnostic log not available";
  EXPECT_TRUE(HasLine(SideLines(), "replace retry n=1 err=16 probe=0 "));
}

TEST_F(SideRecord, AclFromTheReplacementItself) {
  SKIP_WITHOUT_SIDE_FEATURES();
  SetAcl(oldPath_, "u:65534:rw");
  SetAcl(newPath_, "g:65534:r");
  OpenBoth();
  pellcore::SideMac* s = Begin();
  ASSERT_NE(s, nullptr);
  // Puts the replacement's current ACL in the place of the one captured from the old file. It has
  // to come before the ACL step, which then finds both equal and writes nothing different.
  pellcore::SideAclFromTempMac(s);
  pellcore::SideTimesAclMac(s, 0);
  EXPECT_STREQ(s->daclResult, "same");
  pellcore::SideEndMac(s, 0, false);
  std::string acl = AclText(newPath_);
  EXPECT_NE(acl.find("group:65534:r--"), std::string::npos) << acl;
  EXPECT_EQ(acl.find("user:65534"), std::string::npos) << acl;
}

TEST_F(SideRecord, NewFileLeavesBasicUntriedAndLogsTheNewLine) {
  newFd_ = open(newPath_.c_str(), O_RDONLY);
  // A file does exist at oldPath_, but the path serves only as a name here: the -1 alone decides
  // that there is no old file.
  pellcore::SideMac* s = pellcore::SideBeginMac(-1, newFd_, W(oldPath_), "replace");
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->haveOld);
  pellcore::SideXattrsMac(s);
  pellcore::SideTimesAclMac(s, 0);
  // "-" means the step was not tried, as there are no old times to carry over, while "none" says
  // there was no old ACL.
  EXPECT_STREQ(s->basicResult, "-");
  EXPECT_STREQ(s->daclResult, "none");
  pellcore::SideEndMac(s, 0, false);
  if (!logOn_) GTEST_SKIP() << "diagnostic log not available";
  EXPECT_TRUE(HasLine(SideLines(), "replace new basic=- tries=1 set="));
}

TEST_F(SideRecord, EndLinesOfFailures) {
  struct Case {
    int error;
    bool direct;
    // The same error gives a different line depending on the direct flag.
    const char* line;  // nullptr: nothing logged
  };
  const Case cases[] = {
      {5, false, "replace FAIL err=5 probe=0 tries=1 dacl-restore=- "},
      {5, true, "replace direct err=5 tries=1 streams=0 dacl=none dacl-restore=- "},
      {-1, false, nullptr},
  };
  OpenBoth();
  size_t before = SideLines().size();
  for (const Case& c : cases) {
    // All three records use the same two descriptors, so the end call has to leave them open.
    pellcore::SideMac* s = Begin();
    ASSERT_NE(s, nullptr);
    pellcore::SideEndMac(s, c.error, c.direct);
  }
  if (!logOn_) GTEST_SKIP() << "diagnostic log not available";
  auto lines = SideLines();
  for (const Case& c : cases)
    if (c.line) {
      EXPECT_TRUE(HasLine(lines, c.line)) << c.line;
    }
  // The difference takes in every side line, so a new message from the begin or end step would
  // have to be counted here as well.
  EXPECT_EQ(lines.size() - before, 2u) << "a negative error logs nothing";
}

TEST(SideRecordRefusals, NotRegularFilesAndMissingRecords) {
  TempDir dir;
  WriteText(dir / "f", "f");
  int file = open((dir / "f").c_str(), O_RDONLY);
  int folder = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_EQ(pellcore::SideBeginMac(-1, folder, W(dir / "f"), "replace"), nullptr);
  // A directory as the old file is refused, whereas -1 in that place is accepted and means a new
  // file. For the replacement, -1 is refused too.
  EXPECT_EQ(pellcore::SideBeginMac(folder, file, W(dir / "f"), "replace"), nullptr);
  EXPECT_EQ(pellcore::SideBeginMac(-1, -1, W(dir / "f"), "replace"), nullptr);
  // Every step accepts a missing record.
  pellcore::SideXattrsMac(nullptr);
  pellcore::SideTimesAclMac(nullptr, 1);
  // Without a record no move fault is reported, so a caller can ask without checking for null
  // first.
  EXPECT_FALSE(pellcore::SideMoveInjectedMac(nullptr));
  pellcore::SideUndoAclMac(nullptr);
  pellcore::SideRetryMac(nullptr, 1);
  pellcore::SideRedoAclMac(nullptr);
  pellcore::SideAclFromTempMac(nullptr);
  pellcore::SideEndMac(nullptr, 0, false);
  close(file);
  close(folder);
}

TEST_F(SideRecord, FileSystemWithoutUserAttributesDegrades) {
  SKIP_WITHOUT_SIDE_FEATURES();
  SetAttr(oldPath_, plat::kDownloadMarkXattr, "https://example.com/");
  OpenBoth();
  // Switched on after the attribute has been set, and off again before the replacement is read, so
  // that only the record's own steps meet the fault.
  plat::SetXattrFaultForTesting(ENOTSUP);
  pellcore::SideMac* s = Begin();
  ASSERT_NE(s, nullptr);
  pellcore::SideXattrsMac(s);
  pellcore::SideTimesAclMac(s, 0);
  EXPECT_EQ(s->streams, 0u);
  EXPECT_FALSE(s->motw);
  pellcore::SideEndMac(s, 0, false);
  plat::SetXattrFaultForTesting(0);
  EXPECT_EQ(GetAttr(newPath_, plat::kDownloadMarkXattr), "<missing>");
  if (!logOn_) GTEST_SKIP() << "diagnostic log not available";
  auto lines = SideLines();
  // The star takes the place of a name because the failure is not tied to a single attribute. The
  // summary line still follows, with zero counts.
  EXPECT_TRUE(HasLine(lines, "stream FAIL replace name=* err=95 "));
  EXPECT_TRUE(HasLine(lines, "replace streams=0 bytes=0 motw=0 "));
}

// ---- Fault words (each case needs a fresh process: the configuration is read once) ----

struct FaultCase {
  const char* word;
  const char* line;
};

// Runs the whole sequence once for each fault word and checks that only the named step is left
// out.
class SideFaults : public SideRecord, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(SideFaults, InjectedStepIsReportedAndSkipped) {
  SKIP_WITHOUT_SIDE_FEATURES();
  sidetest::SideEnv sideEnv("PELLORA_SIDEINFO_FAIL", GetParam().word);
  SetAttr(oldPath_, "user.a", "1");
  SetAcl(oldPath_, "u:65534:r");
  timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 0}};
  utimensat(AT_FDCWD, oldPath_.c_str(), times, 0);
  OpenBoth();
  pellcore::SideMac* s = Begin();
  ASSERT_NE(s, nullptr);
  pellcore::SideXattrsMac(s);
  pellcore::SideTimesAclMac(s, pellcore::FileTimeFromTimespec({1600000000, 0}));
  // Only asks whether the move should be made to fail; nothing is renamed in this test.
  bool moveInjected = pellcore::SideMoveInjectedMac(s);
  std::string word = GetParam().word;
  EXPECT_EQ(GetAttr(newPath_, "user.a"), word == "streams" ? "<missing>" : "1");
  // Compares two truth values: the entry must be missing exactly when the word is "dacl". The time
  // check below works the same way, since a replacement whose time step was skipped keeps the time
  // it was written.
  EXPECT_EQ(AclText(newPath_).find("user:65534") == std::string::npos, word == "dacl");
  struct stat st;
  stat(newPath_.c_str(), &st);
  EXPECT_EQ(st.st_mtim.tv_sec == 1600000000, word != "basic");
  EXPECT_EQ(moveInjected, word == "move");
  if (word == "dacl") {
    EXPECT_STREQ(s->daclResult, "copy-fail:inject");
  }
  pellcore::SideEndMac(s, 0, false);
  if (!logOn_) GTEST_SKIP() << "diagnostic log not available";
  EXPECT_TRUE(HasLine(SideLines(), GetParam().line));
}

// The word also becomes the test's name, so it may contain only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Words, SideFaults,
                         ::testing::Values(FaultCase{"streams", "stream FAIL replace name=user.a err=inject"},
                                           FaultCase{"dacl", "dacl FAIL err=inject "},
                                           FaultCase{"basic", "basic FAIL err=inject "},
                                           FaultCase{"move", "move FAIL err=inject "}),
                         [](const auto& info) { return std::string(info.param.word); });

// ---- Copy between two paths ----------------------------------------------------------

TEST(SideCopy, AllOrOnlyTheOriginMarks) {
  SKIP_WITHOUT_SIDE_FEATURES();
  TempDir home;
  bool logOn = StartLog(home);
  for (bool originOnly : {true, false}) {
    SCOPED_TRACE(originOnly ? "origin only" : "all");
    TempDir dir;
    auto from = dir / "from", to = dir / "to";
    WriteText(from, "a");
    WriteText(to, "b");
    SetAttr(from, plat::kDownloadMarkXattr, "https://example.com/x");
    SetAttr(from, plat::kDownloadReferrerXattr, "https://example.com/");
    SetAttr(from, "user.other", "o");
    pellcore::CopySideStreams(W(from), W(to), originOnly, "copy");
    std::vector<std::string> want = {"user.xdg.origin.url", "user.xdg.referrer.url"};
    // "user.other" sorts before the two "user.xdg" names, so it goes to the front of the expected
    // list.
    if (!originOnly) want.insert(want.begin(), "user.other");
    EXPECT_EQ(UserAttrs(to), want);
    EXPECT_EQ(GetAttr(to, plat::kDownloadMarkXattr), "https://example.com/x");
  }
  if (!logOn) GTEST_SKIP() << "diagnostic log not available";
  auto lines = SideLines();
  // The origin-only round copies 21 + 20 = 41 bytes, and the full one adds the single byte of
  // "user.other".
  EXPECT_TRUE(HasLine(lines, "copy streams=2 bytes=41 motw=1 "));
  EXPECT_TRUE(HasLine(lines, "copy streams=3 bytes=42 motw=1 "));
}

TEST(SideCopy, RefusesWhatIsNotARegularFile) {
  SKIP_WITHOUT_SIDE_FEATURES();
  TempDir home, dir;
  bool logOn = StartLog(home);
  WriteText(dir / "from", "a");
  SetAttr(dir / "from", "user.a", "1");
  // The link is created first and its target written afterwards, so by the time of the copy it
  // leads to a real file that could be changed by mistake.
  std::filesystem::create_symlink(dir / "elsewhere", dir / "link");
  WriteText(dir / "elsewhere", "e");
  // A link as the destination is not followed.
  pellcore::CopySideStreams(W(dir / "from"), W(dir / "link"), false, "copy");
  EXPECT_EQ(GetAttr(dir / "elsewhere", "user.a"), "<missing>");
  pellcore::CopySideStreams(W(dir / "from"), W(dir.path()), false, "copy");
  if (!logOn) GTEST_SKIP() << "diagnostic log not available";
  auto lines = SideLines();
  // Error 22 is EINVAL, and the line names the link itself, not the file it points to.
  EXPECT_TRUE(HasLine(lines, "stream FAIL copy name=* err=22 " + (dir / "link").string()));
  EXPECT_TRUE(HasLine(lines, "copy streams=0 bytes=0 motw=0 "));
}

TEST(SideTimes, FileTimeRange) {
  struct Case {
    timespec t;
    // Ticks of 100 ns counted from 1601, which is 11,644,473,600 seconds before 1970. That moment
    // gives 0, and one second earlier gives UINT64_MAX, the mark for out of range. The upper
    // refusal is 922,337,203,685 seconds after 1601, at the edge of a signed 64-bit tick count.
    uint64_t want;
  };
  const Case cases[] = {
      {{0, 0}, 116444736000000000ULL},
      {{0, 1999999999}, 116444736000000000ULL + 9999999ULL},  // nanoseconds clamped
      {{-11644473600LL, 0}, 0},
      {{-11644473601LL, 0}, UINT64_MAX},
      {{910692730085LL, 0}, UINT64_MAX},
      {{1700000000, 123456789}, 116444736000000000ULL + 17000000000000000ULL + 1234567ULL},
  };
  for (const Case& c : cases) EXPECT_EQ(pellcore::FileTimeFromTimespec(c.t), c.want) << c.t.tv_sec;
}

}  // namespace
