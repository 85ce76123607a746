// Adding to and deleting from open ZIP archives through the C interface: conflicts, folders,
// passwords of the existing entries, and archives that others changed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tq/tq.h"
#include "tq/zip/zip_writer.h"
#include "tq/zip/zip_archive.h"

namespace {

using testsupport::Quote;
using testsupport::TempDir;
namespace fs = std::filesystem;

// Builds small ZIP files with command-line tools, changes them through tq_archive_add and
// tq_archive_delete, and checks the result code, the handle's list of names, the report and the
// file on disk. The usual path is MakeArchive, Open, Add and Names, then closing the handle before
// unzip or 7z reads the file back. Two tests change files in the middle of an addition through the
// input read hook, and one kills a child process during its rewrite. The hook captures locals of
// the test by reference, so it has to be cleared before they go out of scope.
std::vector<std::string> Names(tq_archive* a) {
  std::vector<std::string> out;
  for (uint64_t i = 0; i < tq_archive_count(a); ++i) {
    tq_item_info info;
    EXPECT_TRUE(tq_archive_item(a, i, &info));
    out.push_back(info.path);
  }
  return out;
}

// The caller closes the handle. A failed open is recorded without ending the test, which goes on
// with whatever handle came back.
tq_archive* Open(const fs::path& p) {
  tq_archive* a = nullptr;
  EXPECT_EQ(tq_archive_open(p.c_str(), nullptr, nullptr, &a), TQ_OK) << p;
  return a;
}

// The pointer list borrows the strings in inputs. They outlive the call even when a braced list is
// passed, since such a temporary lives to the end of the full expression. With the defaults there
// is no callback, no report, no options and no target folder.
tq_result Add(tq_archive* a, const std::vector<std::string>& inputs, const tq_callbacks* cb = nullptr,
              tq_report* report = nullptr, const tq_create_options* options = nullptr,
              const char* folder = nullptr) {
  std::vector<const char*> list;
  for (const std::string& s : inputs) list.push_back(s.c_str());
  return tq_archive_add(a, list.data(), list.size(), folder, options, cb, nullptr, report);
}

// An archive made by zip: a.txt, dir/, dir/in.txt, dir/deep/x.
fs::path MakeArchive(const TempDir& dir) {
  fs::create_directories(dir / "src" / "dir" / "deep");
  testsupport::WriteText(dir / "src" / "a.txt", "old a");
  testsupport::WriteText(dir / "src" / "dir" / "in.txt", "inside");
  testsupport::WriteText(dir / "src" / "dir" / "deep" / "x", "x");
  // zip runs inside src so that the stored names are relative, and -r stores entries for dir and
  // dir/deep too. The expected lists below depend on a.txt coming first and dir second.
  auto r = testsupport::Run("cd " + Quote((dir / "src").string()) + " && zip -qr ../arch.zip a.txt dir");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return dir / "arch.zip";
}

// Answer ignores its context pointer, so the reply travels through this variable and has to be set
// before the addition starts.
tq_conflict_action g_answer;
tq_conflict_action Answer(void*, const tq_conflict_info*, bool*) { return g_answer; }

// Each row adds a second a.txt to a fresh archive. The order of the names tells the outcomes
// apart: a replaced entry moves from the front to the end, a skipped one keeps its place, and
// keeping both appends the newcomer as "a (2).txt".
TEST(ArchiveAdd, ConflictsAsOneTable) {
  struct Case {
    const char* what;
    bool callback;
    tq_conflict_action answer;
    tq_result result;
    std::vector<std::string> names;
    std::string a_content;  // of a.txt afterwards
    std::string problem;    // "path|kind|detail" of the one report entry, or empty
  };
  // The answer in the first row is not used, because that row passes no callback. The other rows
  // differ only in what the callback replies.
  const Case cases[] = {
      {"no callback replaces", false, TQ_CONFLICT_SKIP, TQ_OK,
       {"dir", "dir/in.txt", "dir/deep", "dir/deep/x", "a.txt"}, "new a", ""},
      {"skip", true, TQ_CONFLICT_SKIP, TQ_OK, {"a.txt", "dir", "dir/in.txt", "dir/deep", "dir/deep/x"},
       "old a", "a.txt|8|exists"},
      {"keep both", true, TQ_CONFLICT_KEEP_BOTH, TQ_OK,
       {"a.txt", "dir", "dir/in.txt", "dir/deep", "dir/deep/x", "a (2).txt"}, "old a",
       "a.txt|10|a (2).txt"},
      {"stop", true, TQ_CONFLICT_STOP, TQ_CANCELLED, {"a.txt", "dir", "dir/in.txt", "dir/deep", "dir/deep/x"},
       "old a", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path zip = MakeArchive(dir);
    // Taken before the handle is opened, as the reference for the stopped run.
    const std::vector<uint8_t> before = testsupport::ReadBytes(zip);
    testsupport::WriteText(dir / "a.txt", "new a");
    tq_archive* a = Open(zip);
    g_answer = c.answer;
    tq_callbacks cb = {};
    cb.conflict = Answer;
    tq_report* report = tq_report_new();
    EXPECT_EQ(Add(a, {(dir / "a.txt").string()}, c.callback ? &cb : nullptr, report), c.result);
    EXPECT_EQ(Names(a), c.names);
    // Fatal, because the block below reads entry 0 and needs it to exist.
    ASSERT_EQ(tq_report_count(report), c.problem.empty() ? 0u : 1u);
    if (!c.problem.empty()) {
      const char *path, *detail;
      int32_t kind;
      ASSERT_TRUE(tq_report_get(report, 0, &path, &kind, &detail));
      // The three fields are joined to compare them at once: path a.txt, kind 8 and detail exists
      // give "a.txt|8|exists".
      EXPECT_EQ(std::string(path) + "|" + std::to_string(kind) + "|" + detail, c.problem);
    }
    tq_report_free(report);
    tq_archive_close(a);
    // A skip also ends with TQ_OK, and its bytes are not compared; the stopped run alone must
    // leave the file identical byte for byte.
    if (c.result == TQ_CANCELLED) {
      EXPECT_TRUE(testsupport::ReadBytes(zip) == before) << "nothing written";
    }
    // unzip reads the file after the handle is closed, so this checks what reached the disk and
    // not what the handle believes.
    auto t = testsupport::Run("unzip -tq " + Quote(zip.string()));
    EXPECT_EQ(t.exitCode, 0) << t.output;
    auto shown = testsupport::Run("unzip -p " + Quote(zip.string()) + " a.txt");
    EXPECT_EQ(shown.output, c.a_content);
  }
}

// A name that is a file on one side and a folder on the other cannot be replaced, so that item
// fails while the rest of the addition goes through. A folder that exists on both sides is no
// conflict and adds no entry.
TEST(ArchiveAdd, FileAgainstFolderAndExistingFolders) {
  TempDir dir;
  const fs::path zip = MakeArchive(dir);
  fs::create_directories(dir / "new" / "dir");
  testsupport::WriteText(dir / "new" / "dir" / "deep", "a file where a folder is");
  testsupport::WriteText(dir / "new" / "dir" / "fresh.txt", "fresh");
  tq_archive* a = Open(zip);
  tq_report* report = tq_report_new();
  // new/. puts dir/ at the root: dir exists (dropped silently), dir/deep clashes, fresh.txt goes in.
  EXPECT_EQ(Add(a, {(dir / "new").string() + "/."}, nullptr, report), TQ_FINISHED_WITH_ERRORS);
  // One entry exactly: dir/deep is reported, while the folder dir, which is in the archive
  // already, is not.
  ASSERT_EQ(tq_report_count(report), 1u);
  const char *path, *detail;
  int32_t kind;
  ASSERT_TRUE(tq_report_get(report, 0, &path, &kind, &detail));
  EXPECT_STREQ(path, "dir/deep");
  EXPECT_STREQ(detail, "a file or folder with the same name is in the archive: dir/deep");
  // The old entries keep their places, dir/deep/x included, and fresh.txt is appended.
  EXPECT_EQ(Names(a), (std::vector<std::string>{"a.txt", "dir", "dir/in.txt", "dir/deep", "dir/deep/x",
                                                "dir/fresh.txt"}));
  tq_report_free(report);
  // A second addition on the same handle is not mistaken for another program's change.
  fs::create_directories(dir / "only");
  // Without the trailing "/." the folder itself is added, so its files again land under dir/. The
  // file deep clashes once more, which gives TQ_FINISHED_WITH_ERRORS; TQ_ARCHIVE_CHANGED here
  // would mean the handle had not taken note of its own rewrite.
  EXPECT_EQ(Add(a, {(dir / "new" / "dir").string()}, nullptr, nullptr, nullptr, "/"), TQ_FINISHED_WITH_ERRORS);
  // src/dir holds in.txt and deep/x, both in the archive already. With no callback they are
  // replaced, and the folders add nothing, so nothing is left to fail.
  EXPECT_EQ(Add(a, {(dir / "src" / "dir").string()}), TQ_OK) << "only existing folders and replacements";
  tq_archive_close(a);
}

TEST(ArchiveAdd, ChangedByAnotherProgramOrInMemory) {
  TempDir dir;
  const fs::path zip = MakeArchive(dir);
  testsupport::WriteText(dir / "b.txt", "b");
  tq_archive* a = Open(zip);
  // This runs after Open, so what the handle knows about the file is out of date from here on.
  ASSERT_EQ(testsupport::Run("cd " + Quote((dir / "src").string()) + " && zip -q ../arch.zip dir/in.txt").exitCode, 0);
  const std::vector<uint8_t> theirs = testsupport::ReadBytes(zip);
  EXPECT_EQ(Add(a, {(dir / "b.txt").string()}), TQ_ARCHIVE_CHANGED);
  uint32_t first = 0;
  // Index 0 is a valid item, so the refusal comes from the changed file and not from a bad index.
  EXPECT_EQ(tq_archive_delete(a, &first, 1, nullptr, nullptr, nullptr), TQ_ARCHIVE_CHANGED);
  EXPECT_TRUE(testsupport::ReadBytes(zip) == theirs) << "their file is kept";
  tq_archive_close(a);

  tq_archive* m = nullptr;
  // An archive opened from a buffer has no file to rewrite, so adding and deleting are both
  // refused. The bytes are those of a good ZIP, which rules out damage as the cause.
  ASSERT_EQ(tq_archive_open_memory(theirs.data(), theirs.size(), "m.zip", nullptr, nullptr, &m), TQ_OK);
  EXPECT_EQ(Add(m, {(dir / "b.txt").string()}), TQ_UNSUPPORTED);
  EXPECT_EQ(tq_archive_delete(m, &first, 1, nullptr, nullptr, nullptr), TQ_UNSUPPORTED);
  tq_archive_close(m);
  EXPECT_EQ(Add(nullptr, {"x"}), TQ_INVALID_ARGUMENT);
}

// Another program rewrites the archive while the addition compresses (after the check at
// the start): the commit sees it, refuses with 13, keeps their file and leaves no temporary.
TEST(ArchiveAdd, ChangedByAnotherProgramDuringTheRewrite) {
  TempDir dir;
  const fs::path zip = MakeArchive(dir);
  testsupport::WriteText(dir / "b.txt", "b");
  tq_archive* a = Open(zip);
  const std::string input = (dir / "b.txt").string();
  std::vector<uint8_t> theirs;
  // The hook can run more than once for the input. This flag limits the outside rewrite to one,
  // and later proves that the hook ran at all.
  bool rewritten = false;
  tq::set_input_read_hook([&](const std::string& path) {
    // Other paths pass through untouched, so the rewrite happens just when b.txt is read.
    if (path != input || rewritten) return;
    rewritten = true;
    auto r = testsupport::Run("cd " + Quote((dir / "src").string()) + " && zip -q ../arch.zip dir/in.txt");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // Read inside the hook, right after zip has finished, so that a later write by the addition
    // would show up as a difference.
    theirs = testsupport::ReadBytes(zip);
  });
  const tq_result rc = Add(a, {input});
  // Cleared straight after the call, before the locals it captured by reference can go away.
  tq::set_input_read_hook(nullptr);
  EXPECT_TRUE(rewritten);
  EXPECT_EQ(rc, TQ_ARCHIVE_CHANGED);
  EXPECT_TRUE(testsupport::ReadBytes(zip) == theirs) << "their file is kept";
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order, so the names are sorted before the comparison. The
  // exact list also shows that no temporary is left beside the archive.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"arch.zip", "b.txt", "src"}));
  tq_archive_close(a);
}

// A replacement is known to have failed only after its data was read, so the old entry must still
// be available at that point. The test checks that it comes back with its old content and that the
// other input is still added.
TEST(ArchiveAdd, AReplacementThatChangesIsDroppedAndTheOldEntryStays) {
  TempDir dir;
  const fs::path zip = MakeArchive(dir);
  std::string big;
  // Each line has 6 characters besides its number, so 800000 lines come to about 9.5 MB.
  for (int i = 0; i < 800000; ++i) big += "line " + std::to_string(i) + "\n";  // long enough to be caught
  testsupport::WriteText(dir / "a.txt", big);
  tq_archive* a = Open(zip);
  // The file grows after every read of it, so the writer sees it change on each attempt.
  const std::string changing = (dir / "a.txt").string();
  tq::set_input_read_hook([&](const std::string& path) {
    // Only a.txt is disturbed; b.txt stays stable and has to get in.
    if (path != changing) return;
    // Appending makes the file 5 bytes longer at each call and leaves what was read before in
    // place.
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    EXPECT_EQ(write(fd, "more\n", 5), 5);
    close(fd);
  });
  tq_report* report = tq_report_new();
  testsupport::WriteText(dir / "b.txt", "new b");
  const tq_result rc = Add(a, {(dir / "a.txt").string(), (dir / "b.txt").string()}, nullptr, report);
  tq::set_input_read_hook(nullptr);
  EXPECT_EQ(rc, TQ_FINISHED_WITH_ERRORS);
  // The old a.txt is copied back after the new entries.
  EXPECT_EQ(Names(a), (std::vector<std::string>{"dir", "dir/in.txt", "dir/deep", "dir/deep/x", "b.txt",
                                                "a.txt"}));
  ASSERT_EQ(tq_report_count(report), 1u);
  const char *path, *detail;
  int32_t kind;
  ASSERT_TRUE(tq_report_get(report, 0, &path, &kind, &detail));
  // b.txt went in without a report entry, so the single entry belongs to a.txt.
  EXPECT_STREQ(detail, "file changed while compressing");
  tq_report_free(report);
  tq_archive_close(a);
  auto shown = testsupport::Run("unzip -p " + Quote(zip.string()) + " a.txt");
  EXPECT_EQ(shown.output, "old a");
}

// A rewrite killed before it placed its file: the old archive is intact, and the temporary
// it left is swept by the next run once it is stale.
TEST(ArchiveAdd, AKilledRewriteLeavesTheOldArchive) {
  TempDir dir;
  const fs::path zip = MakeArchive(dir);
  const std::vector<uint8_t> before = testsupport::ReadBytes(zip);
  testsupport::WriteText(dir / "b.txt", "b");
  // Finds a temporary by the mark in its name, and returns an empty path when there is none.
  auto temporary = [&]() -> fs::path {
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().find(".tqtmp-") != std::string::npos) return e.path();
    return {};
  };
  // The child opens its own handle and leaves with _exit, so it runs neither the destructor of its
  // copy of dir, which belongs to the parent, nor the exit handlers of the test program.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    tq_archive* a = nullptr;
    if (tq_archive_open(zip.c_str(), nullptr, nullptr, &a) != TQ_OK) _exit(1);
    tq_progress* progress = tq_progress_new();
    tq_progress_set_paused(progress, true);  // holds the rewrite after its temporary exists
    const std::string input = (dir / "b.txt").string();
    const char* inputs[] = {input.c_str()};
    tq_archive_add(a, inputs, 1, nullptr, nullptr, nullptr, progress, nullptr);
    // Reached only if the addition returns in spite of the pause. Status 2 then tells this apart
    // from status 1, a failed open.
    _exit(2);
  }
  fs::path left;
  // Polls until the temporary shows up, at most 10000 times with 1 ms between tries, so a child
  // that never gets there costs some ten seconds and not a hang.
  for (int i = 0; i < 10000 && left.empty(); ++i) {
    left = temporary();
    if (left.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // SIGKILL cannot be caught, so the child gets no chance to clean up. The kill and the wait come
  // before the assertion, so a failure leaves no paused child behind, and the child is gone before
  // the archive is compared.
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_FALSE(left.empty()) << "the rewrite had begun; child status " << status;
  EXPECT_TRUE(testsupport::ReadBytes(zip) == before);
  // Two days later the next run in that folder sweeps it.
  struct timespec old[2] = {{time(nullptr) - 2 * 86400, 0}, {time(nullptr) - 2 * 86400, 0}};
  // Sets access and modification time back by 2 * 86400 = 172800 seconds, which spares the test a
  // real wait.
  ASSERT_EQ(utimensat(AT_FDCWD, left.c_str(), old, 0), 0);
  tq_archive* a = Open(zip);
  EXPECT_EQ(Add(a, {(dir / "b.txt").string()}), TQ_OK);
  tq_archive_close(a);
  // Covers the old temporary and also the one this second addition may have made itself.
  EXPECT_TRUE(temporary().empty());
  EXPECT_FALSE(fs::exists(left));
  auto t = testsupport::Run("unzip -tq " + Quote(zip.string()));
  EXPECT_EQ(t.exitCode, 0) << t.output;
}

TEST(ArchiveDelete, AFolderTakesItsContents) {
  TempDir dir;
  const fs::path zip = MakeArchive(dir);
  tq_archive* a = Open(zip);
  // The deletion below goes by index, so the test first makes sure that index 1 is the folder.
  ASSERT_EQ(Names(a)[1], "dir");
  uint32_t which[] = {1, 99};  // an index past the end is ignored
  // Only dir is named, yet dir/in.txt, dir/deep and dir/deep/x have to go with it, which leaves
  // a.txt.
  EXPECT_EQ(tq_archive_delete(a, which, 2, nullptr, nullptr, nullptr), TQ_OK);
  EXPECT_EQ(Names(a), (std::vector<std::string>{"a.txt"}));
  tq_archive_close(a);
  auto t = testsupport::Run("unzip -tq " + Quote(zip.string()));
  EXPECT_EQ(t.exitCode, 0) << t.output;
}

// With reuse_password set, a new entry is encrypted in the way the existing one is. The ZipCrypto
// row expects stored method 8 and strength 0; the AES-128 row expects 99, the ZIP marker for AES,
// and strength 1. The real method is 8, deflate, in both.
TEST(ArchiveAdd, ReusedPasswordsKeepTheArchiveKind) {
  struct Case {
    const char* what;
    std::string make;
    uint16_t method;
    uint8_t strength;
  };
  const Case cases[] = {
      {"ZipCrypto", "zip -q -P pw ../enc.zip a.txt", 8, 0},
      {"AES-128", "7z a -tzip -mem=AES128 -ppw ../enc.zip a.txt > /dev/null", 99, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::create_directories(dir / "src");
    testsupport::WriteText(dir / "src" / "a.txt", std::string(2000, 'a'));
    ASSERT_EQ(testsupport::Run("cd " + Quote((dir / "src").string()) + " && " + c.make).exitCode, 0);
    testsupport::WriteText(dir / "new.txt", std::string(3000, 'n'));
    tq_archive* a = Open(dir / "enc.zip");
    // Opening needs no password here. It is handed to the handle afterwards and has to be there
    // before the addition that reuses it.
    tq_archive_add_password(a, "pw");
    tq_create_options o;
    tq_create_options_default(&o);
    o.reuse_password = 1;
    ASSERT_EQ(Add(a, {(dir / "new.txt").string()}, nullptr, nullptr, &o), TQ_OK);
    tq_archive_close(a);
    // The file is opened again with the C++ reader, because its entries show the stored method and
    // the AES strength.
    tq::OpenParams p;
    p.path = (dir / "enc.zip").string();
    std::unique_ptr<tq::Archive> opened;
    ASSERT_EQ(tq::open_zip(p, opened), TQ_OK);
    // This refers into the object owned by opened, which must stay alive while the entries are
    // read. The cast relies on open_zip having made a ZipArchive.
    const auto& e = static_cast<tq::ZipArchive&>(*opened).entries;
    ASSERT_EQ(e.size(), 2u);
    // Entry 0 is the old a.txt and entry 1 the added new.txt.
    EXPECT_TRUE(e[1].encrypted());
    EXPECT_EQ(e[1].real_method(), 8);
    EXPECT_EQ(e[1].method, c.method);
    EXPECT_EQ(e[1].aes_strength, c.strength);
    // 7z tests both entries with the one password, so it fails if the new entry was encrypted with
    // another.
    auto t = testsupport::Run("7z t -ppw " + Quote((dir / "enc.zip").string()));
    EXPECT_EQ(t.exitCode, 0) << t.output;
  }
}

}  // namespace
