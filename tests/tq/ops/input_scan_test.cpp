// Inputs of a new archive: what a scan of real folders, links and files yields, what it
// leaves out and reports, and how sizes a status got wrong are settled.
#include "tq/ops/input_scan.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tq/ops/name_filters.h"
#include "tq/ops/op_env.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteText;
namespace fs = std::filesystem;

struct Scan {
  tq_result result = -1;
  std::vector<tq::InputEntry> entries;
  std::vector<tq_report::Entry> problems;
  uint64_t items_total = 0, bytes_total = 0;
};

// Scans with an environment of its own and copies out what it collected before that environment
// ends. A cancel is set before the scan starts, so no timing is involved.
Scan RunScan(const std::vector<std::string>& paths, const tq::ScanOptions& options,
             bool cancelled = false) {
  tq::OpEnv env(nullptr, nullptr, nullptr);
  if (cancelled) env.progress->cancel = 1;
  Scan s;
  s.result = tq::scan_inputs(paths, options, env, s.entries);
  s.problems = env.report->entries;
  s.items_total = env.progress->items_total;
  s.bytes_total = env.progress->bytes_total;
  return s;
}

// "name" for a file, "name/" for a folder, "name -> target" for a stored link.
std::vector<std::string> Names(const Scan& s) {
  std::vector<std::string> out;
  for (const tq::InputEntry& e : s.entries)
    out.push_back(e.archive_name + (e.is_dir ? "/" : "") + (e.is_link ? " -> " + e.link_target : ""));
  return out;
}

// "path|kind|detail" for every report entry.
std::vector<std::string> Problems(const Scan& s) {
  std::vector<std::string> out;
  for (const tq_report::Entry& e : s.problems)
    out.push_back(e.path + "|" + std::to_string(e.kind) + "|" + e.detail);
  return out;
}

// A small tree: top/a.txt, top/sub/b.txt, top/sub/c/ (empty).
void MakeTree(const fs::path& top) {
  fs::create_directories(top / "sub" / "c");
  // alpha is 5 bytes and bravo! is 6, the total of 11 that the size checks expect.
  WriteText(top / "a.txt", "alpha");
  WriteText(top / "sub" / "b.txt", "bravo!");
}

using testsupport::DropToNobody;
using testsupport::InChild;

// Every item ends in a newline, the last one too, so an empty list gives an empty string. This
// turns lists into the single string that InChild hands back from the child process.
std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += s + "\n";
  return out;
}

TEST(ScanInputs, PathFormsAndOrder) {
  TempDir dir;
  MakeTree(dir / "top");
  const std::string top = (dir / "top").string();
  const std::vector<std::string> whole = {"top/", "top/a.txt", "top/sub/", "top/sub/b.txt",
                                          "top/sub/c/"};
  const std::vector<std::string> contents = {"a.txt", "sub/", "sub/b.txt", "sub/c/"};
  struct Case {
    std::string path;
    std::vector<std::string> names;
  };
  // Trailing slashes change nothing, and the folder's own name leads each entry. A path ending in
  // . or .. offers no name to store, so the folder gets no entry and its children go to the top.
  const Case cases[] = {
      {top, whole},
      {top + "/", whole},
      {top + "//", whole},
      {top + "/.", contents},
      {top + "/sub/..", contents},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Scan s = RunScan({c.path}, {});
    EXPECT_EQ(s.result, TQ_OK);
    EXPECT_EQ(Names(s), c.names);
    EXPECT_TRUE(s.problems.empty());
  }
  Scan s = RunScan({top}, {});
  // Folders count as items but add no bytes: three folders and two files, 5 + 6 bytes.
  EXPECT_EQ(s.items_total, 5u);
  EXPECT_EQ(s.bytes_total, 11u);
  // Entry 0 is the folder itself, since a folder comes before its contents; entry 1 is a.txt.
  EXPECT_EQ(s.entries[1].size, 5u);
  EXPECT_EQ(s.entries[1].disk_path, top + "/a.txt");
  EXPECT_TRUE(S_ISREG(s.entries[1].mode));

  tq::ScanOptions prefixed;
  prefixed.prefix = "in/here";
  // The prefix is joined with one slash, and no entries are made for in/ or in/here/ themselves.
  EXPECT_EQ(Names(RunScan({top + "/sub"}, prefixed)),
            (std::vector<std::string>{"in/here/sub/", "in/here/sub/b.txt", "in/here/sub/c/"}));
}

TEST(ScanInputs, RootPutsItsChildrenAtTheTop) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change the root folder of a child";
  TempDir dir;
  MakeTree(dir / "root");
  const std::string root = (dir / "root").string();
  // The first callable prepares the child and the second produces its output. chroot alone leaves
  // the working folder outside the new root, hence the chdir. Both affect the child alone, and the
  // exit code 11 marks a failed setup.
  std::string out = InChild([&] { if (chroot(root.c_str()) != 0 || chdir("/") != 0) _exit(11); },
                            [] { return Joined(Names(RunScan({"/"}, {}))); });
  // The root folder has no name of its own, so it is treated like a path ending in a dot: no entry
  // for itself, bare names for its children.
  EXPECT_EQ(out, "a.txt\nsub/\nsub/b.txt\nsub/c/\n");
}

TEST(ScanInputs, TopLevelNameClashes) {
  TempDir dir;
  // Both folders get an x and an x.txt, so inputs taken from one and two clash for files and for
  // folders.
  fs::create_directories(dir / "one" / "x");
  fs::create_directories(dir / "two" / "x");
  WriteText(dir / "one" / "x.txt", "1");
  WriteText(dir / "two" / "x.txt", "2");
  const std::string one = (dir / "one").string(), two = (dir / "two").string();
  struct Case {
    const char* what;
    std::vector<std::string> paths;
    bool rename;
    tq_result result;
    std::vector<std::string> names;
    std::vector<std::string> problems;
  };
  // The same file given twice is kept once without a report, even under another spelling of its
  // path. Two different files of one name fail the scan with no entries, after every clash has
  // been collected. With renaming the later input gets a number, before a file's extension but at
  // the end of a folder's name. A clash is reported under the disk path, a rename under the
  // archive name with the new name as detail.
  const Case cases[] = {
      {"the same file twice", {one + "/x.txt", one + "/x.txt"}, false, TQ_OK, {"x.txt"}, {}},
      {"the same file under two spellings", {one + "/x.txt", one + "/../one/x.txt"}, false, TQ_OK,
       {"x.txt"}, {}},
      {"two files", {one + "/x.txt", two + "/x.txt"}, false, TQ_INVALID_ARGUMENT, {},
       {two + "/x.txt|9|duplicate name: another input is also named 'x.txt'"}},
      {"every clash is reported", {one + "/x.txt", two + "/x.txt", one + "/x", two + "/x"}, false,
       TQ_INVALID_ARGUMENT, {},
       {two + "/x.txt|9|duplicate name: another input is also named 'x.txt'",
        two + "/x|9|duplicate name: another input is also named 'x'"}},
      {"a file renamed", {one + "/x.txt", two + "/x.txt"}, true, TQ_OK, {"x.txt", "x (2).txt"},
       {"x.txt|10|x (2).txt"}},
      {"a folder renamed", {one + "/x", two + "/x"}, true, TQ_OK, {"x/", "x (2)/"},
       {"x|10|x (2)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tq::ScanOptions options;
    options.rename_duplicates = c.rename;
    Scan s = RunScan(c.paths, options);
    EXPECT_EQ(s.result, c.result);
    EXPECT_EQ(Names(s), c.names);
    EXPECT_EQ(Problems(s), c.problems);
  }
}

TEST(ScanInputs, ChildrenLeftOut) {
  TempDir dir;
  const fs::path top = dir / "top";
  fs::create_directories(top / "__MACOSX");
  // The names sit close to the edges of the rules. The temporaries with lower-case hex digits,
  // skip.tqtmp- and skip.tqpart-, are missing from every expected list below, while the upper-case
  // keep.tqtmp-0123ABCD is an ordinary file.
  for (const char* n : {".DS_Store", "._x", "._", ".hidden", "x", "keep.tqtmp-0123ABCD",
                        "skip.tqtmp-0123abcd", "skip.tqpart-89abcdef", "a.TMP", "b.tmp", "Cache",
                        "cached"})
    WriteText(top / n, "-");
  struct Case {
    const char* what;
    bool mac, hidden;
    const char* patterns;
    std::vector<std::string> names;
  };
  // Children come in byte order, so Cache precedes __MACOSX and a.TMP. The macOS clean-up drops
  // ._x but keeps ._, which has nothing after the prefix. Skipping hidden names drops every name
  // with a leading dot and leaves __MACOSX. Patterns are split at semicolons, commas and newlines
  // and trimmed of blanks; cache must match the whole name, so cached stays.
  const Case cases[] = {
      {"nothing asked", false, false, nullptr,
       {"top/", "top/.DS_Store", "top/._", "top/._x", "top/.hidden", "top/Cache", "top/__MACOSX/",
        "top/a.TMP", "top/b.tmp", "top/cached", "top/keep.tqtmp-0123ABCD", "top/x"}},
      {"macOS clean-up", true, false, nullptr,
       {"top/", "top/._", "top/.hidden", "top/Cache", "top/a.TMP", "top/b.tmp", "top/cached",
        "top/keep.tqtmp-0123ABCD", "top/x"}},
      {"hidden names", false, true, nullptr,
       {"top/", "top/Cache", "top/__MACOSX/", "top/a.TMP", "top/b.tmp", "top/cached",
        "top/keep.tqtmp-0123ABCD", "top/x"}},
      {"patterns ignore case", false, false, "*.TMP; cache ,\n",
       {"top/", "top/.DS_Store", "top/._", "top/._x", "top/.hidden", "top/__MACOSX/",
        "top/cached", "top/keep.tqtmp-0123ABCD", "top/x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tq::ScanOptions options;
    options.mac_cleanup = c.mac;
    options.skip_hidden = c.hidden;
    options.patterns = tq::parse_patterns(c.patterns);
    Scan s = RunScan({top.string()}, options);
    EXPECT_EQ(s.result, TQ_OK);
    EXPECT_EQ(Names(s), c.names);
  }
  // The caller's own paths are taken whatever their names.
  tq::ScanOptions options;
  options.mac_cleanup = options.skip_hidden = true;
  options.patterns = tq::parse_patterns("*.tmp");
  Scan s = RunScan({(top / "b.tmp").string(), (top / ".DS_Store").string(), (top / "._x").string()},
                   options);
  // Inputs keep the order in which the caller gave them; only the children of a folder are sorted.
  EXPECT_EQ(Names(s), (std::vector<std::string>{"b.tmp", ".DS_Store", "._x"}));
}

TEST(ScanInputs, NamesEqualInNfcGetFreeVariants) {
  TempDir dir;
  const fs::path top = dir / "top";
  // The NFD form is a plain e followed by a combining accent. Its fourth byte is 0x65 against 0xC3
  // in the NFC form, which is why it sorts first.
  const std::string nfc = "caf\xc3\xa9", nfd = "cafe\xcc\x81";  // "café" in NFC and NFD
  // A file system that does not normalize names takes the two spellings as different entries, so
  // two folders and two files exist side by side.
  fs::create_directories(top / nfd);
  fs::create_directories(top / nfc);
  WriteText(top / (nfd + ".txt"), "d");
  WriteText(top / (nfc + ".txt"), "c");
  tq::ScanOptions options;
  options.mac_cleanup = true;
  Scan s = RunScan({top.string()}, options);
  EXPECT_EQ(s.result, TQ_OK);
  // In byte order the NFD names come first and keep the NFC spelling.
  EXPECT_EQ(Names(s), (std::vector<std::string>{"top/", "top/" + nfc + "/", "top/" + nfc + ".txt",
                                                "top/" + nfc + " (2)/",
                                                "top/" + nfc + " (2).txt"}));
  // Only the archive name gets the number. The disk path keeps the spelling found in the folder,
  // as the file could not be opened under any other.
  EXPECT_EQ(s.entries[3].disk_path, (top / nfc).string());
  EXPECT_EQ(Problems(s), (std::vector<std::string>{"top/" + nfc + "|10|top/" + nfc + " (2)",
                                                   "top/" + nfc + ".txt|10|top/" + nfc + " (2).txt"}));
  // Without clean-up the names stay as the folder has them.
  Scan raw = RunScan({top.string()}, {});
  // The top folder, two folders and two files; names that differ in bytes are no clash when
  // nothing is normalized.
  EXPECT_EQ(raw.entries.size(), 5u);
  EXPECT_TRUE(raw.problems.empty());
}

TEST(ScanInputs, RenamedInFolder) {
  // Makes the callback that tells whether the name at an index is a folder. The list is captured
  // by copy because the parameter is gone once the lambda has been returned, and bool() turns the
  // proxy of vector<bool> into a plain value.
  auto folder_at = [](std::vector<bool> folders) {
    return [folders](size_t i) { return bool(folders[i]); };
  };
  // An empty result means the name stays. The second a cannot become a (2), since index 3 holds
  // that name although it comes later, so it gets a (3). The second x.txt is a file and gets its
  // number before the extension.
  EXPECT_EQ(tq::renamed_in_folder({"a", "b", "a", "a (2)", "x.txt", "x.txt"},
                                  folder_at({true, false, true, false, false, false})),
            (std::vector<std::string>{"", "", "a (3)", "", "", "x (2).txt"}));
}

TEST(ScanInputs, Links) {
  TempDir dir;
  const fs::path top = dir / "top";
  MakeTree(top);
  // Points back at top itself, so following it without a check would descend for ever.
  fs::create_directory_symlink(".", top / "loop");
  fs::create_symlink("a.txt", top / "to_a");
  fs::create_symlink("missing", top / "broken");
  struct Case {
    const char* what;
    bool keep;
    std::vector<std::string> names;
    std::vector<std::string> problems;
  };
  // When links are followed, loop leads back into a folder being scanned and is left out without a
  // report, while the broken link is reported and the scan still succeeds. When they are kept,
  // each link is an entry with its target text, so neither case needs any special care.
  const Case cases[] = {
      {"followed", false,
       {"top/", "top/a.txt", "top/sub/", "top/sub/b.txt", "top/sub/c/", "top/to_a"},
       {"top/broken|9|broken link"}},
      {"kept", true,
       {"top/", "top/a.txt", "top/broken -> missing", "top/loop -> .", "top/sub/", "top/sub/b.txt",
        "top/sub/c/", "top/to_a -> a.txt"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tq::ScanOptions options;
    options.keep_links = c.keep;
    Scan s = RunScan({top.string()}, options);
    EXPECT_EQ(s.result, TQ_OK);
    EXPECT_EQ(Names(s), c.names);
    EXPECT_EQ(Problems(s), c.problems);
  }
  // A followed link takes the kind, size and mode of its target under its own name.
  Scan s = RunScan({(top / "to_a").string(), (top / "loop").string()}, {});
  // Only a lower bound, because loop is here an input of its own and brings the children of its
  // target after it. The checks below need the first two entries.
  ASSERT_GE(s.entries.size(), 2u);
  EXPECT_EQ(s.entries[0].archive_name, "to_a");
  EXPECT_EQ(s.entries[0].size, 5u);
  EXPECT_TRUE(S_ISREG(s.entries[0].mode));
  EXPECT_EQ(s.entries[1].archive_name, "loop");
  EXPECT_TRUE(s.entries[1].is_dir);
  tq::ScanOptions keep;
  keep.keep_links = true;
  Scan kept = RunScan({(top / "to_a").string()}, keep);
  ASSERT_EQ(kept.entries.size(), 1u);
  EXPECT_EQ(kept.entries[0].size, 5u) << "a stored link counts its target text";
  EXPECT_TRUE(S_ISLNK(kept.entries[0].mode));
}

TEST(ScanInputs, TheOutputItselfIsNeverAnInput) {
  TempDir dir;
  const fs::path top = dir / "top";
  MakeTree(top);
  WriteText(top / "out.zip", "archive");
  // The same file under a second name in another folder: its status shows the same device and
  // inode, so those alone cannot tell it from the output.
  fs::create_hard_link(top / "out.zip", dir / "elsewhere.zip");
  tq::ScanOptions options;
  // Of the three paths only out.zip exists on a case-sensitive file system, and just one output is
  // remembered.
  options.set_outputs({(top / "OUT.ZIP").string(), (top / "out.zip").string(),
                       (dir / "not-there.zip").string()});
  EXPECT_EQ(options.outputs.size(), 1u);
  // Given three ways: directly, through its folder and as a hard link. Only the direct request
  // gets a report, as the caller asked for that file by name, and the scan still succeeds.
  Scan s = RunScan({(top / "out.zip").string(), top.string(), (dir / "elsewhere.zip").string()},
                   options);
  EXPECT_EQ(s.result, TQ_OK);
  // Below the top it is left out silently; a hard link in another folder is an input.
  EXPECT_EQ(Names(s), (std::vector<std::string>{"top/", "top/a.txt", "top/sub/", "top/sub/b.txt",
                                                "top/sub/c/", "elsewhere.zip"}));
  EXPECT_EQ(Problems(s),
            (std::vector<std::string>{(top / "out.zip").string() + "|8|it is the archive itself"}));
  struct stat st;
  // One status serves all three questions below, so the differing answers come from the path and
  // from the outputs that were set, not from the status.
  ASSERT_EQ(stat((top / "out.zip").c_str(), &st), 0);
  EXPECT_TRUE(options.is_output((top / "Out.Zip").string(), st)) << "names compare folded";
  EXPECT_FALSE(options.is_output((dir / "elsewhere.zip").string(), st));
  EXPECT_FALSE(tq::ScanOptions{}.is_output((top / "out.zip").string(), st));
}

TEST(ScanInputs, MissingInputsAreReportedAndTheRestScanned) {
  TempDir dir;
  MakeTree(dir / "top");
  const std::string missing = (dir / "missing").string();
  // Missing inputs stand before and after a good one, so stopping at the first failure would lose
  // a.txt or the second report. Each report carries the path as the caller wrote it, with the /.
  // included.
  Scan s = RunScan({missing, (dir / "top" / "a.txt").string(), missing + "/."}, {});
  EXPECT_EQ(s.result, TQ_CANNOT_OPEN);
  EXPECT_EQ(Names(s), (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(Problems(s), (std::vector<std::string>{missing + "|9|No such file or directory",
                                                   missing + "/.|9|No such file or directory"}));
}

TEST(ScanInputs, UnreadableFoldersAreReportedNotFatal) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the scan as another user";
  TempDir dir;
  // The other user has to pass through the temporary folder; without search permission here
  // everything below it would be denied.
  chmod(dir.path().c_str(), 0755);
  const fs::path top = dir / "top";
  MakeTree(top);
  fs::create_directories(top / "locked");
  fs::create_directories(top / "blind");
  WriteText(top / "blind" / "f", "x");
  WriteText(top / "secret.txt", "x");
  // Mode 0 allows neither listing nor entering, but the folder's own status can still be read
  // through its parent, so it remains an entry.
  chmod((top / "locked").c_str(), 0);
  chmod((top / "blind").c_str(), 0644);  // names readable, entries not reachable
  // The file is still listed without a report: its status needs no read permission on the file,
  // and the scan does not report that its contents cannot be read.
  chmod((top / "secret.txt").c_str(), 0);
  fs::create_directories(dir / "closed");
  chmod((dir / "closed").c_str(), 0);
  // The scan runs in another process, so the result, names and problems come back as text in that
  // order.
  std::string out = InChild(DropToNobody, [&] {
    Scan s = RunScan({top.string(), (dir / "closed").string()}, {});
    return std::to_string(s.result) + "\n" + Joined(Names(s)) + Joined(Problems(s));
  });
  // The first line is the result code. Folders that cannot be listed keep their entries and are
  // reported under their archive names, while blind/f, whose status could not be read, has a
  // report and no entry.
  EXPECT_EQ(out,
            "2\n"
            "top/\ntop/a.txt\ntop/blind/\ntop/locked/\ntop/secret.txt\ntop/sub/\ntop/sub/b.txt\n"
            "top/sub/c/\nclosed/\n"
            "top/blind/f|9|Permission denied\n"
            "top/locked|9|cannot read folder: Permission denied\n"
            "closed|9|cannot read folder: Permission denied\n");
}

TEST(ScanInputs, CancelledBeforeTheFirstEntry) {
  TempDir dir;
  MakeTree(dir / "top");
  Scan s = RunScan({(dir / "top").string()}, {}, true);
  EXPECT_EQ(s.result, TQ_CANCELLED);
  // Not even the entry of the top folder is made once a cancel is pending.
  EXPECT_TRUE(s.entries.empty());
}

// ---- Sizes ----

tq::InputEntry EntryFor(const std::string& path) {
  // Fills only the disk path, mode and size, as a status gives them; the sizes may be wrong, which
  // is what the settling has to correct.
  tq::InputEntry e;
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  e.disk_path = path;
  e.mode = st.st_mode;
  e.size = static_cast<uint64_t>(st.st_size);
  return e;
}

TEST(RealSize, StatusSizesThatAreWrong) {
  TempDir dir;
  std::string data(5000, 'x');
  WriteText(dir / "f5000", data);
  WriteText(dir / "f12288", std::string(12288, 'y'));
  struct Case {
    const char* what;
    const char* file;
    off_t claimed;
    uint64_t real;
  };
  // Claims of 0, 4096 and 8192 are corrected in both directions, up to 5000 or 12288 and down to
  // 5000. A claim of 4095 is no multiple of 4096 and is returned unchecked even though the file
  // holds more. The last case is a whole number of blocks (3 * 4096) that happens to be right and
  // must survive the check.
  const Case cases[] = {
      {"says 8192, holds 5000", "f5000", 8192, 5000},
      {"says 4096, holds 5000", "f5000", 4096, 5000},
      {"says 0, holds 5000", "f5000", 0, 5000},
      {"says 0, holds 12288 (whole blocks)", "f12288", 0, 12288},
      {"says 4095: trusted", "f5000", 4095, 4095},
      {"says the truth", "f12288", 12288, 12288},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct stat st;
    int fd = tq::open_input((dir / c.file).string(), st);
    ASSERT_GE(fd, 0);
    // Replaces the true size with the claim after opening, so real_size sees a misleading status
    // next to a descriptor of the real file.
    st.st_size = c.claimed;
    uint64_t size = 0;
    EXPECT_EQ(tq::real_size(fd, st, size), 0);
    EXPECT_EQ(size, c.real);
    close(fd);
  }
}

TEST(RealSize, FarBeyondTheStatusIsFoundByDoubling) {
  TempDir dir;
  const fs::path p = dir / "sparse";
  int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // 3221225472 + 12345 = 3221237817 bytes. The widening comes before the shift because 3 << 30
  // does not fit an int. 12345 is 3 * 4096 + 57, so the end lies inside a block and has to be
  // found to the byte.
  const uint64_t length = (uint64_t(3) << 30) + 12345;  // 3 GiB and a bit, all a hole
  // Extending by truncation writes no data, so the file needs almost no disk space.
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(length)), 0);
  close(fd);
  struct stat st;
  fd = tq::open_input(p.string(), st);
  ASSERT_GE(fd, 0);
  st.st_size = 0;
  uint64_t size = 0;
  EXPECT_EQ(tq::real_size(fd, st, size), 0);
  EXPECT_EQ(size, length);
  // Offsets count from 0: the last byte is at length - 1 and nothing is at length itself. A hole
  // reads as zeros and counts as data.
  EXPECT_TRUE(tq::data_at(fd, length - 1));
  EXPECT_FALSE(tq::data_at(fd, length));
  close(fd);
}

TEST(OpenInput, OnlyRegularFiles) {
  TempDir dir;
  WriteText(dir / "f", "x");
  fs::create_symlink("f", dir / "link");
  struct stat st;
  int fd = tq::open_input((dir / "link").string(), st);
  EXPECT_GE(fd, 0) << "links are followed";
  if (fd >= 0) close(fd);
  // Cleared first so that the EINVAL below must come from this call. On Linux a folder can be
  // opened for reading, so open_input has to refuse it itself, whereas ENOENT for a missing path
  // is the system's own answer.
  errno = 0;
  EXPECT_EQ(tq::open_input(dir.path().string(), st), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(tq::open_input((dir / "none").string(), st), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(SettleSizes, PseudoFilesAndEmptyFiles) {
  TempDir dir;
  WriteText(dir / "empty", "");
  WriteText(dir / "small", "abc");
  std::vector<tq::InputEntry> entries = {EntryFor("/proc/self/stat"), EntryFor((dir / "empty").string()),
                                         EntryFor((dir / "small").string())};
  ASSERT_EQ(entries[0].size, 0u) << "/proc files report no size";
  const char* sys = "/sys/devices/system/cpu/online";  // says 4096, holds a few bytes
  const bool have_sys = access(sys, R_OK) == 0;
  // Added only where the file exists, always at index 3; the folder goes last so that it does not
  // shift the others.
  if (have_sys) entries.push_back(EntryFor(sys));
  tq::InputEntry folder;
  folder.disk_path = dir.path().string();
  folder.is_dir = true;
  folder.mode = S_IFDIR | 0755;
  entries.push_back(folder);

  tq::OpEnv env(nullptr, nullptr, nullptr);
  // Large enough to take away up to 4096 bytes without the unsigned total wrapping below zero.
  env.progress->bytes_total = 10000;
  tq::settle_sizes(entries, env, false);
  EXPECT_GT(entries[0].size, 0u);
  EXPECT_FALSE(entries[0].empty);
  // The stamp is taken only for a file found to be really empty, so a pseudo file that turned out
  // to have contents carries none.
  EXPECT_FALSE(entries[0].empty_stamp.taken());
  EXPECT_TRUE(entries[1].empty);
  struct stat st;
  ASSERT_EQ(stat((dir / "empty").c_str(), &st), 0);
  // The stamp agrees with a fresh status of the untouched file, so a later status can be compared
  // with it.
  EXPECT_TRUE(entries[1].empty_stamp.matches(st));
  EXPECT_EQ(entries[1].empty_stamp.size, 0u);
  EXPECT_EQ(entries[2].size, 3u);
  EXPECT_FALSE(entries[2].empty) << "a 3-byte file is not probed";
  // The total moves by the difference between the settled and the claimed size. /proc/self/stat
  // adds its whole length to a claim of 0; a /sys file of 4 bytes that claimed 4096 would take
  // away 4092. The empty file, the small file and the folder change nothing.
  uint64_t expected_total = 10000 + entries[0].size;
  if (have_sys) {
    EXPECT_GT(entries[3].size, 0u);
    EXPECT_LT(entries[3].size, 4096u);
    expected_total -= 4096 - entries[3].size;
  }
  EXPECT_EQ(env.progress->bytes_total, expected_total);

  // Only the entries of size 0 when asked, and an unreadable one is marked.
  std::vector<tq::InputEntry> again = {EntryFor("/proc/self/stat"), EntryFor((dir / "empty").string())};
  // Redirected after its status was taken, so the entry keeps size 0 and is probed, and then the
  // file cannot be opened.
  again[1].disk_path = (dir / "gone").string();
  if (have_sys) again.push_back(EntryFor(sys));
  tq::settle_sizes(again, env, true);
  EXPECT_GT(again[0].size, 0u);
  EXPECT_TRUE(again[1].unreadable);
  // A file that could not be opened must not pass for an empty one: nothing is known about its
  // contents.
  EXPECT_FALSE(again[1].empty);
  if (have_sys) {
    EXPECT_EQ(again[2].size, 4096u) << "not of size 0: left alone";
  }
}

TEST(SettleSizes, UnreadableFileIsMarked) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  TempDir dir;
  chmod(dir.path().c_str(), 0755);
  // An empty file has size 0 and so gets probed; the probe is where the missing permission shows.
  WriteText(dir / "secret", "");
  chmod((dir / "secret").c_str(), 0);
  std::string out = InChild(DropToNobody, [&] {
    tq::OpEnv env(nullptr, nullptr, nullptr);
    // Works as the other user too, since a status needs search permission on the folder and none
    // on the file.
    tq::InputEntry e = EntryFor((dir / "secret").string());
    tq::settle_size(e, env);
    return std::to_string(e.unreadable) + std::to_string(e.empty);
  });
  // Two flags printed as numbers: unreadable is 1 and empty is 0.
  EXPECT_EQ(out, "10");
}

}  // namespace
