/*
 * Drives Write on real files and checks three things after it: the sidecar's values, the "meta"
 * log lines and what is left in the folder. The Sidecar fixture gives each test a folder and a log
 * of its own. New content goes to a temporary that is renamed over the sidecar; a hook called at
 * the named steps can make one of them fail with a chosen errno. Where the target is lost as well,
 * the content is kept under a recovered name or in the temporary, and the next write picks it up.
 * Tests that need root, a tool or file system support skip themselves without it.
 */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/SideInfo.h"
#include "core/meta/RatingSidecar.h"
#include "core/meta/SidecarReplace.h"
#include "platform/fs/FileFlags.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using namespace pellcore::rating;
using detail::test::Step;
using testsupport::Quote;
using testsupport::ReadBytes;

using testsupport::TempDir;
using testsupport::WriteText;

namespace {

std::wstring W(const fs::path& p) { return pellcore::Utf8ToWide(p.string()); }

std::string ReadText(const fs::path& p) {
  auto b = ReadBytes(p);
  return std::string(b.begin(), b.end());
}

// Sorted, because a directory iterator gives its entries in no particular order.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A temporary's name is ".pl-" (4), twelve characters and ".pltmp" (6), 22 in all, which puts the
// suffix at 4 + 12 = 16. The twelve characters themselves are not checked here.
bool IsTemp(const std::string& n) { return n.size() == 22 && n.rfind(".pl-", 0) == 0 && n.find(".pltmp") == 16; }

std::vector<std::string> Temps(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& n : Names(dir))
    if (IsTemp(n)) out.push_back(n);
  return out;
}

// The "meta" lines of the diagnostic log, without their time prefix.
class Log {
 public:
  // The environment is pointed at the temporary home before the session starts, so that a log path
  // taken from it does not lead to the real user's files.
  Log() {
    setenv("HOME", home_.path().c_str(), 1);
    setenv("XDG_STATE_HOME", (home_.path() / "state").c_str(), 1);
    pellcore::perf::ResetForTesting();
    pellcore::perf::StartSession(L"test", L"perf.log", true);
  }
  // The body runs before home_ is destroyed, so the session is shut down while its folder still
  // exists.
  ~Log() {
    pellcore::perf::Shutdown();
    pellcore::perf::ResetForTesting();
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> all, out;
    pellcore::perf::SnapshotRecent(all, 512);
    for (const auto& l : all) {
      const size_t at = l.find("[meta] ");
      // 7 is the length of "[meta] ".
      if (at != std::string::npos) out.push_back(l.substr(at + 7));
    }
    return out;
  }
  // Searches the lines of the whole test so far, not only those of the last write. In a table
  // test, a row should therefore look for text that the rows before it do not log.
  bool Has(const std::string& part) const {
    for (const auto& l : Lines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::string All() const {
    std::string s;
    for (const auto& l : Lines()) s += l + "\n";
    return s;
  }

 private:
  TempDir home_;
};

// Keeps a hook installed for one scope. The hooks here often capture locals by reference, so they
// must be gone before those locals are; ending the scope also lets the next write run undisturbed.
struct HookGuard {
  explicit HookGuard(detail::test::Hook h) { detail::test::SetHook(std::move(h)); }
  ~HookGuard() { detail::test::SetHook(nullptr); }
};

// Rating and label as Read gives them.
std::pair<int, std::wstring> Values(const fs::path& image) {
  // -2 is not a rating that Read hands out, so it would show up if Read left the output alone. The
  // return value is not needed: a missing sidecar comes back as -1 and an empty label.
  int r = -2;
  std::wstring label;
  Read(W(image), r, label);
  return {r, label};
}

// Members are destroyed in reverse order, so the log is closed before the folder goes. Image() is
// only a path; a test that needs the photo to exist writes it itself.
class Sidecar : public ::testing::Test {
 protected:
  fs::path Image() const { return dir_ / "i.jpg"; }
  fs::path Side() const { return dir_ / "i.xmp"; }
  fs::path Recovered() const { return dir_ / ".i.xmp.pl-recovered"; }
  // The null label means "leave the label as it is".
  bool WriteR(int rating) { return Write(W(Image()), rating, nullptr); }
  // A rating of -1 means "leave the rating as it is", the counterpart of the null label in WriteR.
  bool WriteL(const std::wstring& label, int rating = -1) { return Write(W(Image()), rating, &label); }
  TempDir dir_;
  Log log_;
};

TEST_F(Sidecar, NewSidecarIsTheTemplateByteForByte) {
  ASSERT_TRUE(WriteL(L"Red", 3));
  EXPECT_EQ(ReadBytes(Side()), ReadBytes(testsupport::SourceDir() / "tests/core/meta/data/new_sidecar.xmp"));
  struct stat st;
  ASSERT_EQ(stat(Side().c_str(), &st), 0);
  // The umask can only be read by setting it, so the lambda sets 0 and puts the old one straight
  // back. With a umask of 022 the expected mode is 0666 & ~022 = 0644, that of an ordinarily
  // created file.
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~[] { mode_t m = umask(0); umask(m); return m; }());
  EXPECT_TRUE(Temps(dir_.path()).empty());
  EXPECT_TRUE(log_.Has("rating write r=3 label=1 existed=0 ok=1")) << log_.All();
}

// Each row starts from its own sidecar text, or none, and checks both values afterwards, so a
// write of one value also shows what became of the other.
TEST_F(Sidecar, WriteTable) {
  struct Case {
    const char* name;
    const char* before;  // null: no sidecar
    int rating;
    const wchar_t* label;  // null: unchanged
    int wantRating;
    const wchar_t* wantLabel;
  };
  // Keeps the values as elements and quotes its attributes with single quotes, unlike the text in
  // the other rows.
  const std::string exiftoolLike =
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'>\n<rdf:RDF xmlns:rdf='r'>\n <rdf:Description rdf:about=''\n"
      "  xmlns:xmp='http://ns.adobe.com/xap/1.0/'>\n  <xmp:Label>Blue</xmp:Label>\n  <xmp:Rating>2</xmp:Rating>\n"
      " </rdf:Description>\n</rdf:RDF>\n</x:xmpmeta>\n";
  const Case cases[] = {
      {"rating above 5 stores 5", nullptr, 9, nullptr, 5, L""},
      {"label only keeps the rating", "<rdf:Description rdf:about=\"\" xmp:Rating=\"4\" xmp:Label=\"Red\"/>", -1,
       L"Green", 4, L"Green"},
      {"empty label", "<rdf:Description rdf:about=\"\" xmp:Rating=\"4\" xmp:Label=\"Red\"/>", -1, L"", 4, L""},
      {"rating only keeps the label", "<rdf:Description rdf:about=\"\" xmp:Rating=\"4\" xmp:Label=\"Red\"/>", 0,
       nullptr, 0, L"Red"},
      {"element form edited in place", exiftoolLike.c_str(), 5, L"Purple", 5, L"Purple"},
      {"hostile label stays a label", nullptr, 1, L"x\" xmp:Rating=\"5", 1, L"x\" xmp:Rating=\"5"},
      {"markup in a label", nullptr, -1, L"a<b>&c", -1, L"a<b>&c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Side());
    if (c.before) WriteText(Side(), c.before);
    // Write takes a pointer, and null differs from empty: null keeps the old label, while a
    // pointer to an empty string clears it. The optional carries that difference from the table to
    // the call.
    std::optional<std::wstring> label;
    if (c.label) label = c.label;
    ASSERT_TRUE(Write(W(Image()), c.rating, label ? &*label : nullptr));
    auto [r, l] = Values(Image());
    EXPECT_EQ(r, c.wantRating);
    EXPECT_EQ(l, c.wantLabel);
  }
}

// Rating -1 with a null label asks for no change. That counts as success, and no sidecar is
// created for it.
TEST_F(Sidecar, NothingAskedTouchesNothing) {
  EXPECT_TRUE(Write(W(Image()), -1, nullptr));
  EXPECT_FALSE(fs::exists(Side()));
  EXPECT_FALSE(log_.Has("rating write"));
}

TEST_F(Sidecar, RefusalsLeaveTheFileAlone) {
  // Too large to read in full.
  WriteText(Side(), std::string(4194305, ' '));
  // 4194305 is 4 * 1024 * 1024 + 1. A write starts from the old text, so if that cannot be read,
  // going on would replace it with content that lacks whatever it held.
  EXPECT_FALSE(WriteR(3));
  EXPECT_EQ(fs::file_size(Side()), 4194305u);
  EXPECT_TRUE(log_.Has("rating write REFUSED (sidecar unreadable)"));
  // Nowhere to put the value.
  WriteText(Side(), "<x:xmpmeta>no description in here</x:xmpmeta>");
  EXPECT_FALSE(WriteR(3));
  EXPECT_EQ(ReadText(Side()), "<x:xmpmeta>no description in here</x:xmpmeta>");
  EXPECT_TRUE(log_.Has("rating upsert FAIL (no rdf:Description)"));
  // A folder under the sidecar's name.
  fs::remove(Side());
  fs::create_directory(Side());
  // The write has to fail without removing the folder, and the temporary must not stay behind
  // either.
  EXPECT_FALSE(WriteR(3));
  EXPECT_TRUE(fs::is_directory(Side()));
  EXPECT_TRUE(Temps(dir_.path()).empty());
}

// exiftool reads what we write, and we edit what it writes.
TEST_F(Sidecar, ExiftoolBothWays) {
  if (!testsupport::HaveTool("exiftool")) GTEST_SKIP() << "exiftool missing";
  ASSERT_TRUE(WriteL(L"Red & \"quoted\" <b", 4));
  auto r = testsupport::Run("exiftool -xmp:Rating -xmp:Label -j " + Quote(Side().string()));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("\"Rating\": 4"), std::string::npos) << r.output;
  // JSON output puts a backslash before each quote, and the C++ literal needs both escaped again:
  // \\\" here is \" in the output.
  EXPECT_NE(r.output.find("\"Label\": \"Red & \\\"quoted\\\" <b\""), std::string::npos) << r.output;

  fs::remove(Side());
  r = testsupport::Run("cd " + Quote(dir_.path().string()) + " && exiftool -q -o i.xmp -xmp:Rating=3 -xmp:Label=Red");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  // The sidecar is now exiftool's own text, so this write edits foreign layout rather than the
  // template.
  ASSERT_TRUE(WriteL(L"Blue", 1));
  r = testsupport::Run("exiftool -xmp:Rating -xmp:Label -j " + Quote(Side().string()));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("\"Rating\": 1"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\"Label\": \"Blue\""), std::string::npos) << r.output;
}

// One thread sets ratings, the other labels: each write's value survives the other's
// next write, which reads the text only after this one's rename.
TEST_F(Sidecar, ConcurrentWritesKeepBothChanges) {
  ASSERT_TRUE(WriteL(L"L0", 0));
  std::atomic<int> lostRating{0}, lostLabel{0};
  std::thread a([&] {
    for (int i = 0; i < 200; ++i) {
      if (!WriteR(i % 6)) ++lostRating;
      // Each thread checks only the value it sets, since the other one may change at any moment.
      // Read may also run in the middle of the other thread's replacement; it still finds a whole
      // file, because a rename swaps the name in one step.
      int r;
      std::wstring l;
      if (!Read(W(Image()), r, l) || r != i % 6) ++lostRating;
    }
  });
  std::thread b([&] {
    for (int i = 0; i < 200; ++i) {
      const std::wstring want = L"L" + std::to_wstring(i);
      if (!WriteL(want)) ++lostLabel;
      int r;
      std::wstring l;
      if (!Read(W(Image()), r, l) || l != want) ++lostLabel;
    }
  });
  a.join();
  b.join();
  EXPECT_EQ(lostRating.load(), 0);
  EXPECT_EQ(lostLabel.load(), 0);
  // The last round is i = 199, and 199 = 33 * 6 + 1, so the final rating is 1. Both last values
  // must be there together.
  EXPECT_EQ(Values(Image()), std::make_pair(199 % 6, std::wstring(L"L199")));
}

// ---- Replacement keeps what the old file carried ----

TEST_F(Sidecar, ModeAndGroupKept) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the sidecar another group";
  WriteText(Side(), "<rdf:Description rdf:about=\"\"/>0123456789");
  ASSERT_EQ(chown(Side().c_str(), 0, 65534), 0);
  ASSERT_EQ(chmod(Side().c_str(), 0640), 0);
  // The rename puts a new file in the old one's place, so mode and group survive only if they are
  // carried over. Under a umask of 022 a plain new file would have 0644, not 0640.
  ASSERT_TRUE(WriteR(2));
  struct stat st;
  ASSERT_EQ(lstat(Side().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(Values(Image()).first, 2);
}

// An owner outside the sidecar's group cannot keep it: group and other bits narrow to
// what both allow (4 and 0 give 0).
TEST_F(Sidecar, FailedGroupChangeNarrowsTheMode) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to set up the other user";
  // The child runs as user 65534 and has to create and rename files in this folder.
  chmod(dir_.path().c_str(), 0777);
  WriteText(Side(), "<rdf:Description rdf:about=\"\"/>0123456789");
  // Owner 65534 but group 0: the child owns the sidecar without being a member of its group, so it
  // cannot give the new file that group.
  ASSERT_EQ(chown(Side().c_str(), 65534, 0), 0);
  ASSERT_EQ(chmod(Side().c_str(), 0640), 0);
  pellcore::perf::Shutdown();  // the child must not inherit a running writer
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // Groups are dropped first and the user last, because a process that is no longer root may not
  // change its groups. Exit code 10 means the switch failed, 11 the write.
  if (pid == 0) {
    // As setpriv --reuid=65534 --regid=65534 --clear-groups runs it.
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      _exit(10);
    // _exit skips the destructors and the rest of the test run, which belong to the parent;
    // otherwise the child could delete the folder that the parent is about to check.
    _exit(WriteR(5) ? 0 : 11);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  struct stat st;
  ASSERT_EQ(lstat(Side().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The group is the child's own, 65534. Since the old group's rights must not pass to it, 0640
  // has become 0600.
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(Values(Image()).first, 5);
}

TEST_F(Sidecar, NoDumpKeptAppendOnlyFolderRefused) {
  if (!testsupport::HaveTool("chattr")) GTEST_SKIP() << "e2fsprogs missing";
  WriteText(Side(), "<rdf:Description rdf:about=\"\"/>0123456789");
  if (testsupport::Run("chattr +d " + Quote(Side().string())).exitCode != 0) GTEST_SKIP() << "no file flags here";
  // The flag belongs to the file, not to its name, so the file that takes over the name has it
  // only if the write sets it again.
  ASSERT_TRUE(WriteR(1));
  int fd = open(Side().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  uint32_t flags = 0;
  EXPECT_EQ(plat::GetFileFlags(fd, flags), 0);
  close(fd);
  EXPECT_NE(flags & plat::kFileFlagNoDump, 0u);

  // In an append-only folder names can be added but not renamed or removed. A temporary made there
  // could neither become the sidecar nor be deleted, so the write has to stop before creating one.
  if (testsupport::Run("chattr +a " + Quote(dir_.path().string())).exitCode != 0) GTEST_SKIP() << "append-only refused";
  const bool ok = WriteR(4);
  // The flag is taken off before the checks, whatever the write returned, or the temporary folder
  // could not be deleted afterwards.
  testsupport::Run("chattr -a " + Quote(dir_.path().string()));
  EXPECT_FALSE(ok);
  EXPECT_TRUE(log_.Has("sidecar write FAIL at append-only folder errno=1")) << log_.All();
  EXPECT_EQ(Values(Image()).first, 1);
}

TEST_F(Sidecar, AttributesAndAclKept) {
  if (!testsupport::HaveTool("setfattr") || !testsupport::HaveTool("setfacl") || !testsupport::HaveTool("getfacl"))
    GTEST_SKIP() << "attr or acl tools missing";
  WriteText(Side(), "<rdf:Description rdf:about=\"\"/>0123456789");
  const std::string q = Quote(Side().string());
  if (testsupport::Run("setfattr -n user.tag -v kept " + q).exitCode != 0 || testsupport::Run("setfacl -m u:65534:r " + q).exitCode != 0)
    GTEST_SKIP() << "no attributes or ACLs here";
  ASSERT_TRUE(WriteR(3));
  EXPECT_NE(testsupport::Run("getfattr -n user.tag --only-values " + q).output.find("kept"), std::string::npos);
  // With -n getfacl prints ids as numbers, so the search does not depend on a user name for 65534.
  EXPECT_NE(testsupport::Run("getfacl -cn " + q).output.find("user:65534:r"), std::string::npos);
  EXPECT_EQ(Values(Image()).first, 3);
}

TEST_F(Sidecar, SymlinkedTargetReplacedByAFile) {
  WriteText(dir_ / "real.xmp", "<rdf:Description rdf:about=\"\" xmp:Label=\"Old\"/>");
  fs::create_symlink("real.xmp", Side());
  // The old text is read through the link, which is how the label "Old" gets into the new sidecar.
  // The rename then replaces the link itself, so real.xmp keeps its bytes.
  ASSERT_TRUE(WriteR(2));
  EXPECT_FALSE(fs::is_symlink(Side()));
  EXPECT_EQ(Values(Image()), std::make_pair(2, std::wstring(L"Old")));
  EXPECT_EQ(ReadText(dir_ / "real.xmp"), "<rdf:Description rdf:about=\"\" xmp:Label=\"Old\"/>");
}

// The sweep takes this user's plain temporaries older than 30 minutes, nothing else.
TEST_F(Sidecar, SweepTakesOnlyOldOwnTemporaries) {
  const fs::path d = dir_.path();
  // Only the first name may go. The others each have one thing that protects them: too young, a
  // symlink, a second hard link, noted as the only copy of some content, another owner, or a
  // character ('1') that a temporary's name does not use.
  const std::string old = ".pl-aaaaaaaaaaaa.pltmp", young = ".pl-bbbbbbbbbbbb.pltmp", link = ".pl-cccccccccccc.pltmp",
                    linked = ".pl-dddddddddddd.pltmp", kept = ".pl-eeeeeeeeeeee.pltmp", notOurs = ".pl-ffffffffffff.pltmp",
                    badChars = ".pl-aaaaaaaaaaa1.pltmp";
  for (const auto& n : {old, young, linked, kept, notOurs, badChars})
    WriteText(d / n, "<rdf:Description rdf:about=\"\"/>0123456789");
  fs::create_symlink("elsewhere", d / link);
  fs::create_hard_link(d / linked, d / "second-name");
  // Only root can give a file away. Without root this one is an old file of our own like the
  // first, so its check further down is skipped too.
  if (geteuid() == 0) { ASSERT_EQ(chown((d / notOurs).c_str(), 65534, 65534), 0); }
  const std::string q = Quote(d.string());
  // 40 and 10 minutes lie on either side of the 30 minute limit. The link needs touch -h, which
  // dates the link itself instead of following it to a target that does not exist.
  ASSERT_EQ(testsupport::Run("cd " + q + " && touch -d '-40 minutes' " + old + " " + linked + " " + kept + " " + notOurs + " " +
                badChars + " && touch -h -d '-40 minutes' " + link + " && touch -d '-10 minutes' " + young)
                .exitCode,
            0);
  struct stat folder;
  ASSERT_EQ(stat(d.c_str(), &folder), 0);
  // Marks the temporary as holding content meant for other.xmp that exists nowhere else. Its age
  // alone would let the sweep take it.
  detail::NoteOnlyCopy(folder, ".other.xmp.pl-recovered", kept);
  detail::test::ForgetSweeps();
  ASSERT_TRUE(WriteR(1));
  auto names = Names(d);
  auto has = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  EXPECT_FALSE(has(old));
  EXPECT_TRUE(has(young));
  EXPECT_TRUE(has(link));
  EXPECT_TRUE(has(linked));
  EXPECT_TRUE(has(kept));
  EXPECT_TRUE(has(badChars));
  if (geteuid() == 0) { EXPECT_TRUE(has(notOurs)); }
  EXPECT_TRUE(log_.Has("sidecar temp sweep: removed " + old + " (40 min old)")) << log_.All();
  // Put the kept copy to rest, so the registry is as before.
  ASSERT_TRUE(Write(W(d / "other.jpg"), 1, nullptr));
  EXPECT_TRUE(log_.Has("sidecar: kept copy " + kept + " moved to .other.xmp.pl-recovered"));
}

// ---- The target lost under the rename ----

// Fails the temporary's rename and takes the target away, as another process might.
int LoseTarget(Step s, int dirFd, const std::string&, const char* target, int failRetry, int failDirect,
               int failAside = 0) {
  // The nonzero result stands for the step's failure, while 0 lets the step go ahead. EXDEV is
  // errno 18, the number the expected log lines carry.
  if (s == Step::Replace) {
    unlinkat(dirFd, target, 0);
    return EXDEV;
  }
  // The steps after a lost target, in the order they are tried: rename once more, write the target
  // directly, move the temporary to the recovered name. Each is reached only if the one before it
  // failed.
  if (s == Step::Retry) return failRetry;
  if (s == Step::Direct) return failDirect;
  if (s == Step::Aside) return failAside;
  return 0;
}

TEST_F(Sidecar, LostTargetRetriedThenWrittenDirectly) {
  struct Case {
    const char* name;
    int failRetry;
    const char* line;
  } cases[] = {
      {"retry", 0, "sidecar write: rename errno=18 lost the target (stat errno=2) - retry ok"},
      {"direct", EBUSY, "sidecar write: rename errno=18 lost the target (stat errno=2), retry errno=16 - wrote it directly"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(Side(), "<rdf:Description rdf:about=\"\" xmp:Label=\"Keep\"/>");
    {
      HookGuard h([&](Step s, int fd, const std::string& n) { return LoseTarget(s, fd, n, "i.xmp", c.failRetry, 0); });
      // The target is deleted during this call, after its text has been read. That is why the
      // label "Keep" is still there afterwards, although no file held it for a moment.
      ASSERT_TRUE(WriteR(4));
    }
    EXPECT_TRUE(log_.Has(c.line)) << log_.All();
    EXPECT_EQ(Values(Image()), std::make_pair(4, std::wstring(L"Keep")));
    EXPECT_FALSE(fs::exists(Recovered()));
    EXPECT_TRUE(Temps(dir_.path()).empty());
  }
}

// Everything fails: the content waits in the recovered copy. The next write merges it when
// the target is missing or incomplete, and drops it for a complete target or a newer photo.
TEST_F(Sidecar, RecoveredCopyMergedOrDropped) {
  struct Case {
    const char* name;
    const char* targetAfter;  // null: still missing
    bool photoNewer;
    int wantRating;
    const wchar_t* wantLabel;
    const char* line;
  } cases[] = {
      {"missing target", nullptr, false, 2, L"Lost", "sidecar: merging the recovered copy (target missing)"},
      {"incomplete target", "<x:xmpmeta>\n <rdf:RDF>\n  <rdf:Description rdf:about=\"\" xmp:Label=\"Half\"", false,
       2, L"Lost", "sidecar: merging the recovered copy (target incomplete)"},
      {"complete target", "<rdf:RDF><rdf:Description rdf:about=\"\" xmp:Label=\"Other\"/></rdf:RDF>", false, 2,
       L"Other", "sidecar: the target supersedes the recovered copy - removed after this write"},
      {"newer photo", nullptr, true, 2, L"",
       "sidecar: the photo is newer than the recovered copy - not merged, removed after this write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last row leaves a photo and each row leaves a sidecar; both would change which branch
    // the next row takes.
    fs::remove(Side());
    fs::remove(Image());
    {
      // Rename, retry (EBUSY, 16) and direct write (EIO, 5) fail, but the move aside succeeds, so
      // the content ends up in the recovered copy.
      HookGuard h([](Step s, int fd, const std::string& n) { return LoseTarget(s, fd, n, "i.xmp", EBUSY, EIO); });
      EXPECT_FALSE(WriteL(L"Lost", 5));
    }
    EXPECT_TRUE(log_.Has("sidecar write: NOT WRITTEN - rename errno=18 (stat errno=2), retry errno=16, direct write "
                         "FAIL at create errno=5; new content kept in .i.xmp.pl-recovered for the next write"))
        << log_.All();
    ASSERT_TRUE(fs::exists(Recovered()));
    EXPECT_FALSE(fs::exists(Side()));
    if (c.targetAfter) WriteText(Side(), c.targetAfter);
    if (c.photoNewer) {
      // Sets only the modification time, 100 seconds back, and leaves the access time alone. Two
      // files written one right after the other could carry equal times, and the photo has to be
      // clearly newer.
      const timespec past[2] = {{0, UTIME_OMIT}, {time(nullptr) - 100, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, Recovered().c_str(), past, 0), 0);
      WriteText(Image(), "jpeg");
    }
    // This write sets only the rating, so 2 is expected in each row. The label tells what it was
    // built on: "Lost" from the recovered copy, "Other" from the target, empty for a fresh
    // template.
    ASSERT_TRUE(WriteR(2));
    EXPECT_TRUE(log_.Has(c.line)) << log_.All();
    EXPECT_TRUE(log_.Has("sidecar: recovered copy removed"));
    EXPECT_FALSE(fs::exists(Recovered()));
    EXPECT_EQ(Values(Image()), std::make_pair(c.wantRating, std::wstring(c.wantLabel)));
  }
}

TEST_F(Sidecar, KeptCopyMovedByTheNextWrite) {
  // Compared as a difference, because the registry of kept copies is shared by the whole process.
  const size_t before = detail::test::KeptCopyCount();
  {
    // Here the move aside fails as well (EACCES, 13). The temporary is then the only place with
    // the new content, so it stays and is noted in the registry.
    HookGuard h([](Step s, int fd, const std::string& n) { return LoseTarget(s, fd, n, "i.xmp", EBUSY, EIO, EACCES); });
    EXPECT_FALSE(WriteL(L"Kept", 3));
  }
  EXPECT_TRUE(log_.Has("(move errno=13)")) << log_.All();
  ASSERT_EQ(Temps(dir_.path()).size(), 1u);
  EXPECT_EQ(detail::test::KeptCopyCount(), before + 1);
  // The name has to be taken now, since the next write moves the file away.
  const std::string kept = Temps(dir_.path())[0];
  ASSERT_TRUE(WriteR(1));
  EXPECT_TRUE(log_.Has("sidecar: kept copy " + kept + " moved to .i.xmp.pl-recovered")) << log_.All();
  EXPECT_EQ(detail::test::KeptCopyCount(), before);
  // The label comes from the kept copy and the rating from the second write: the copy was moved to
  // the recovered name, merged and removed within that one call.
  EXPECT_EQ(Values(Image()), std::make_pair(1, std::wstring(L"Kept")));
  EXPECT_TRUE(Temps(dir_.path()).empty());
  EXPECT_FALSE(fs::exists(Recovered()));
}

TEST(SidecarNames, RecoveredNames) {
  // The dot and ".pl-recovered" add 1 + 13 bytes, so 241 gives 255, the usual limit for a file
  // name. 242 would give 256 and gets a hashed name instead.
  const std::string n241(241, 'n'), n242(242, 'n');
  EXPECT_EQ(detail::RecoveredName("a.xmp"), ".a.xmp.pl-recovered");
  EXPECT_EQ(detail::RecoveredName(n241), "." + n241 + ".pl-recovered");
  const std::string hashed = detail::RecoveredName(n242);
  ASSERT_EQ(hashed.size(), 4u + 16 + 13);
  EXPECT_EQ(hashed.substr(0, 4), ".pl-");
  // The first character that is not a lower-case hex digit stands at 4 + 16 = 20, so the hash is
  // exactly 16 digits long.
  EXPECT_EQ(hashed.find_first_not_of("0123456789abcdef", 4), 20u);
  EXPECT_EQ(hashed.substr(20), ".pl-recovered");
  EXPECT_NE(detail::RecoveredName(std::string(242, 'm')), hashed);
  // The same name must give the same hash, or a later write could not find the copy an earlier one
  // left.
  EXPECT_EQ(detail::RecoveredName(std::string(242, 'n')), hashed);
  EXPECT_EQ(detail::RecoveredPath("/p/a.xmp"), "/p/.a.xmp.pl-recovered");
  EXPECT_EQ(detail::RecoveredPath("a.xmp"), ".a.xmp.pl-recovered");
  EXPECT_EQ(detail::RecoveredPath("/a.xmp"), "/.a.xmp.pl-recovered");
  // 1 + 1002 + 1 bytes of folder plus the 19 of ".a.xmp.pl-recovered" make 1023, the longest path
  // allowed. One more 'd' gives an empty string, which means there is no recovered path.
  EXPECT_EQ(detail::RecoveredPath("/" + std::string(1002, 'd') + "/a.xmp").size(), 1023u);
  EXPECT_EQ(detail::RecoveredPath("/" + std::string(1003, 'd') + "/a.xmp"), "");
}

TEST_F(Sidecar, HashedRecoveredNameForLongFileNames) {
  const std::string stem(238, 's');  // 242 bytes with ".xmp"
  const fs::path image = dir_ / (stem + ".jpg");
  const std::string side = stem + ".xmp";
  {
    HookGuard h([&](Step s, int fd, const std::string& n) { return LoseTarget(s, fd, n, side.c_str(), EBUSY, EIO); });
    EXPECT_FALSE(Write(W(image), 4, nullptr));
  }
  const fs::path rec = dir_ / detail::RecoveredName(side);
  EXPECT_EQ(rec.filename().string().substr(0, 4), ".pl-");
  ASSERT_TRUE(fs::exists(rec));
  const std::wstring x = L"x";
  // Only the label is written, so the rating 4 can have come from nowhere but the recovered copy,
  // found again under its hashed name.
  ASSERT_TRUE(Write(W(image), -1, &x));
  EXPECT_EQ(Values(image), std::make_pair(4, std::wstring(L"x")));
  EXPECT_FALSE(fs::exists(rec));
}

// No recovered name past 1023 bytes: the content stays in the temporary (name too long).
TEST_F(Sidecar, NoRecoveredNamePastTheLimit) {
  fs::path deep = dir_.path();
  while (deep.string().size() < 1010) deep /= std::string(200, 'd');
  // The folder path is at least 1010 bytes long. With "/.i.xmp.pl-recovered", 20 more, the
  // recovered path would reach 1030 or beyond, past the 1023 allowed. Each folder name stays at
  // 200 bytes, which a file system accepts.
  fs::create_directories(deep);
  const fs::path image = deep / "i.jpg";
  {
    HookGuard h([](Step s, int fd, const std::string& n) { return LoseTarget(s, fd, n, "i.xmp", EBUSY, EIO); });
    EXPECT_FALSE(Write(W(image), 4, nullptr));
  }
  EXPECT_TRUE(log_.Has("(move errno=" + std::to_string(ENAMETOOLONG) + ")")) << log_.All();
  ASSERT_EQ(Temps(deep).size(), 1u);
  EXPECT_NE(ReadText(deep / Temps(deep)[0]).find("xmp:Rating=\"4\""), std::string::npos);
}

TEST_F(Sidecar, UndeletableLeftoverRefusesTheFolder) {
  WriteText(Side(), "<rdf:Description rdf:about=\"\"/>0123456789");
  std::atomic<bool> refuseUnlink{true};
  HookGuard h([&](Step s, int, const std::string&) {
    if (s == Step::Replace) return EBUSY;  // target still there: the temporary is removed
    if (s == Step::Unlink && refuseUnlink) return EPERM;
    return 0;
  });
  // The rename fails with the target in place, so the content is not worth keeping, but the
  // temporary cannot be deleted and stays as a leftover.
  EXPECT_FALSE(WriteR(1));
  EXPECT_TRUE(log_.Has("sidecar write: temp unlink FAIL errno=1"));
  EXPECT_TRUE(log_.Has("sidecar write FAIL at rename errno=16"));
  // The leftover still cannot be removed, so this write is turned down before it adds a second
  // one; otherwise each attempt would leave another file.
  EXPECT_FALSE(WriteR(2));
  EXPECT_TRUE(log_.Has("sidecar write FAIL at no-delete folder errno=1")) << log_.All();
  refuseUnlink = false;
  // Clearing the flag is not enough: the hook would go on failing the rename with EBUSY. The
  // guard's own reset at the end of the scope then changes nothing.
  detail::test::SetHook(nullptr);
  EXPECT_TRUE(WriteR(3));
  EXPECT_TRUE(log_.Has("sidecar write: removed leftover temp "));
  EXPECT_TRUE(Temps(dir_.path()).empty());
  EXPECT_EQ(Values(Image()).first, 3);
}

TEST_F(Sidecar, ColludingTempNamesFailCreate) {
  // Zero bytes give a name of twelve 'a's each time, so each attempt meets the file created on the
  // next line.
  detail::test::SetRandomBytes([](unsigned char* out, size_t n) { std::fill(out, out + n, 0); });
  WriteText(dir_ / ".pl-aaaaaaaaaaaa.pltmp", "someone else's");
  const bool ok = WriteR(2);
  detail::test::SetRandomBytes(nullptr);
  EXPECT_FALSE(ok);
  // 17 is EEXIST: the temporary is created only if its name is free, so a file that already has
  // the name is not overwritten.
  EXPECT_TRUE(log_.Has("sidecar write FAIL at create errno=17"));
  EXPECT_EQ(ReadText(dir_ / ".pl-aaaaaaaaaaaa.pltmp"), "someone else's");
  EXPECT_FALSE(fs::exists(Side()));
}

TEST_F(Sidecar, InjectedMoveFailureDropsTheContent) {
  WriteText(Side(), "<rdf:Description rdf:about=\"\" xmp:Rating=\"1\"/>");
  bool ok;
  {
    // The setting takes effect when the configuration is read again, hence the reread after
    // setting it and another once the variable is restored, so that later tests run without the
    // failure.
    testsupport::ScopedEnv env("PELLORA_SIDEINFO_FAIL", std::string("move"));
    pellcore::RereadSideConfigForTesting();
    ok = WriteR(4);
  }
  pellcore::RereadSideConfigForTesting();
  EXPECT_FALSE(ok);
  EXPECT_EQ(Values(Image()).first, 1);
  // The old sidecar is still in place after this failure, so the new content is dropped rather
  // than kept for a later write.
  EXPECT_TRUE(Temps(dir_.path()).empty());
  EXPECT_TRUE(log_.Has("sidecar write FAIL at rename errno=13"));
}

}  // namespace
