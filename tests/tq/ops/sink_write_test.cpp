// Writing files through the sink: clash answers, the archive's own files, damaged data,
// permissions and times, failed writes, large items and memory delivery.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/fs/FileSystemType.h"
#include "tq/core/platform.h"
#include "tests/support/TestSupport.h"
#include "tests/tq/ops/fake_format_testutil.h"

namespace fs = std::filesystem;
using sinktest::Extraction;
using sinktest::File;
using sinktest::Listing;
using sinktest::ModeOf;
using sinktest::Text;
using testsupport::TempDir;
using testsupport::WriteText;

namespace {

// Shared between a test and Answer through the callbacks' user pointer. The test sets answer and
// all beforehand and reads the other fields afterwards, so the object is declared ahead of the
// Extraction that may call back into it.
struct Asked {
  tq_conflict_action answer = TQ_CONFLICT_SKIP;
  bool all = false;
  int calls = 0;
  std::string last_path;
  bool last_was_folder = false;
};

// Copies what it needs out of info while the call runs and writes apply_to_all on each call, so a
// clash is settled by the two values the test put in Asked.
tq_conflict_action Answer(void* user, const tq_conflict_info* info, bool* apply_to_all) {
  auto* a = static_cast<Asked*>(user);
  ++a->calls;
  a->last_path = info->existing_path;
  a->last_was_folder = info->existing_is_folder;
  *apply_to_all = a->all;
  return a->answer;
}

class SinkWrite : public ::testing::Test {
 protected:
  // Fixes the umask so that expected permissions do not depend on the shell that started the
  // tests: an item of mode 0777 must end as 0755. The umask belongs to the process, so it is set
  // again before each test.
  void SetUp() override { ::umask(022); }
  TempDir tmp;
  // Computes the path and creates nothing. Tests that need an existing destination create it
  // themselves, and TestRunCreatesNothing relies on it being absent.
  fs::path dest() const { return tmp / "dest"; }
};

// One clash at f.txt. The columns fixed and asked share one numbering, as the labels show: 1
// replace, 2 skip, 3 write beside, 4 move the old aside, 5 stop.
struct ConflictCase {
  const char* label;
  uint32_t fixed;  // 0: asked through the callback
  uint32_t asked;  // the callback's answer
  bool folder_there;
  // 0 means a file was opened for writing, 1 that this item is passed over, 2 that the whole
  // operation stops.
  int32_t begin;                                           // begin_file's answer
  std::vector<std::pair<std::string, std::string>> files;  // what is on disk afterwards
  // Kind 8 records a plain skip and still lets the run finish with 0, while kind 5 turns the
  // result into TQ_FINISHED_WITH_ERRORS.
  int32_t kind;  // a report entry for the item, 0 for none
  std::string detail;
};

TEST_F(SinkWrite, ConflictAnswers) {
  const ConflictCase cases[] = {
      {"replace", 1, 0, false, 0, {{"f.txt", "new"}}, 0, ""},
      {"replace asked", 0, 1, false, 0, {{"f.txt", "new"}}, 0, ""},
      {"skip", 2, 0, false, 1, {{"f.txt", "old"}}, 8, "exists"},
      {"skip asked", 0, 2, false, 1, {{"f.txt", "old"}}, 8, "exists"},
      {"answer 0 counts as skip", 0, 0, false, 1, {{"f.txt", "old"}}, 8, "exists"},
      {"write beside", 3, 0, false, 0, {{"f.txt", "old"}, {"f (2).txt", "new"}}, 0, ""},
      {"move the old aside", 4, 0, false, 0, {{"f.txt", "new"}, {"f (2).txt", "old"}}, 0, ""},
      {"stop", 5, 0, false, 2, {{"f.txt", "old"}}, 0, ""},
      {"stop asked", 0, 5, false, 2, {{"f.txt", "old"}}, 0, ""},
      {"replace onto a folder", 1, 0, true, 1, {}, 5, "a folder with the same name exists"},
      {"move aside onto a folder", 4, 0, true, 1, {}, 5, "a folder with the same name exists"},
      {"beside a folder", 3, 0, true, 0, {{"f (2).txt", "new"}}, 0, ""},
      {"skip at a folder", 2, 0, true, 1, {}, 8, "exists"},
  };
  // Each case gets its own folder, because an "f (2).txt" left by an earlier case would change the
  // free name the next one finds.
  for (const ConflictCase& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir t;
    if (c.folder_there)
      fs::create_directories(t / "f.txt" / "inside");
    else
      WriteText(t / "f.txt", "old");
    Asked asked;
    asked.answer = static_cast<tq_conflict_action>(c.asked);
    // The callback is installed for fixed answers as well, so the count of 0 calls below proves
    // that a fixed answer bypasses it rather than that nobody could be asked.
    tq_callbacks cb{&asked, nullptr, &Answer};
    tq::SinkConfig config = sinktest::DiskConfig(t.path());
    config.conflict = c.fixed;
    Extraction x(config, &cb);
    std::vector<int32_t> got = x.Feed({File("f.txt", "new")});
    EXPECT_EQ(got[0], c.begin);
    EXPECT_EQ(asked.calls, c.fixed ? 0 : 1);
    if (c.fixed == 0) {
      EXPECT_EQ(asked.last_path, (t / "f.txt").string());
      EXPECT_EQ(asked.last_was_folder, c.folder_there);
    }
    for (const auto& [name, text] : c.files) EXPECT_EQ(Text(t / name), text) << name;
    // The folder holds a child, so this also shows that its contents survive answers 1 and 4,
    // which would displace a plain file.
    if (c.folder_there) {
      EXPECT_TRUE(fs::is_directory(t / "f.txt" / "inside"));
    }
    // Stopping cancels the shared progress; skipping or refusing one item must leave it running
    // for the items that follow.
    EXPECT_EQ(x.env.progress->cancelled(), c.begin == 2);
    if (c.kind) {
      EXPECT_TRUE(x.Has("f.txt", c.kind, c.detail)) << x.Dump();
    }
    if (!c.kind) {
      EXPECT_EQ(x.env.report->serious(), 0u) << x.Dump();
    }
    // Nothing half-written stays beside the outputs.
    for (const std::string& e : Listing(t.path()))
      EXPECT_EQ(e.find(".tqpart-"), std::string::npos) << e;
    // A clash answered with stop gives TQ_CANCELLED, and a refusal because of a folder counts as
    // an error. A skip falls through to 0, although it left a report entry.
    EXPECT_EQ(x.Finish(), c.begin == 2 ? TQ_CANCELLED : c.kind == 5 ? TQ_FINISHED_WITH_ERRORS : 0);
  }
}

// The first clash sets apply_to_all, and its answer must then serve b and c without another call.
// Checking the third file shows that the remembered answer is really applied, not merely that the
// questions stopped.
TEST_F(SinkWrite, ApplyToAllIsAskedOnce) {
  fs::create_directories(dest());
  for (const char* n : {"a", "b", "c"}) WriteText(dest() / n, "old");
  Asked asked;
  asked.answer = TQ_CONFLICT_KEEP_BOTH;
  asked.all = true;
  tq_callbacks cb{&asked, nullptr, &Answer};
  Extraction x(sinktest::DiskConfig(dest()), &cb);
  x.Feed({File("a", "1"), File("b", "2"), File("c", "3")});
  EXPECT_EQ(asked.calls, 1);
  EXPECT_EQ(Text(dest() / "c (2)"), "3");
}

// The destination holds the archive being read, and an item has the same name. Replacing it or
// moving it aside is turned into writing beside it, while skip and stop keep their meaning.
TEST_F(SinkWrite, TheArchiveItselfIsNeverReplaced) {
  fs::create_directories(dest());
  WriteText(dest() / "pack.zip", "the archive");
  struct Case {
    const char* label;
    uint32_t fixed;
    bool callback;
    int32_t begin;
  };
  const Case cases[] = {
      {"fixed replace", 1, false, 0},       {"fixed move aside", 4, false, 0},
      {"callback not settled", 0, true, 0}, {"fixed skip", 2, false, 1},
      {"fixed stop", 5, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Asked asked;
    // Were the callback consulted, this answer would overwrite the archive, so the case fails
    // visibly if the protection comes after the question.
    asked.answer = TQ_CONFLICT_REPLACE;
    tq_callbacks cb{&asked, nullptr, &Answer};
    tq::SinkConfig config = sinktest::DiskConfig(dest());
    config.conflict = c.fixed;
    config.archive_path = (dest() / "pack.zip").string();
    Extraction x(config, c.callback ? &cb : nullptr);
    std::vector<int32_t> got = x.Feed({File("pack.zip", "an item")});
    EXPECT_EQ(got[0], c.begin);
    EXPECT_EQ(asked.calls, 0) << "the user is not asked to replace the archive";
    EXPECT_EQ(Text(dest() / "pack.zip"), "the archive");
    if (c.begin == 0) {
      EXPECT_EQ(Text(dest() / "pack (2).zip"), "an item");
      // The item got another name than the archive gave it, so one note under the original name
      // must carry the new name and the renamed flag.
      auto notes = x.Entries("pack.zip", TQ_PROBLEM_NOTE);
      ASSERT_EQ(notes.size(), 1u) << x.Dump();
      EXPECT_EQ(notes[0].detail, "pack (2).zip");
      EXPECT_EQ(notes[0].flags, TQ_ENTRY_RENAMED);
      // The cases share one destination. Without this removal the next item could not be given the
      // name "pack (2).zip" again.
      fs::remove(dest() / "pack (2).zip");
    }
  }
  // Through a link to the archive too: both the link and its target are protected.
  fs::create_symlink("pack.zip", dest() / "alias.zip");
  tq::SinkConfig config = sinktest::DiskConfig(dest());
  config.conflict = 1;
  // The archive is opened through the link here, so comparing item paths with archive_path alone
  // would protect alias.zip but leave pack.zip, the file that holds the bytes, open to
  // replacement.
  config.archive_path = (dest() / "alias.zip").string();
  Extraction x(config);
  x.Feed({File("pack.zip", "an item"), File("alias.zip", "another")});
  EXPECT_EQ(Text(dest() / "pack.zip"), "the archive");
  EXPECT_TRUE(fs::is_symlink(dest() / "alias.zip"));
  EXPECT_EQ(Text(dest() / "pack (2).zip"), "an item");
  EXPECT_EQ(Text(dest() / "alias (2).zip"), "another");
}

// Replace is the fixed answer throughout, yet "old" must survive whenever the new bytes are in
// doubt. Doubt comes from the item, from the stream as a whole or from an archive that changed
// during reading. Differing bytes are kept beside the old file; identical ones add nothing and are
// dropped.
TEST_F(SinkWrite, DamagedDataNeverReplacesAnExistingFile) {
  struct Case {
    const char* label;
    std::string data;
    int32_t stream_problem;  // a problem the whole extraction has (the sink's own)
    int32_t item_problem;
    bool archive_changed;  // the archive was changed while it was read
    bool beside;           // the new bytes kept as "f (2).txt"
    // A CRC mismatch is reported even when the bytes equal the existing file. Data that merely
    // cannot be verified is not, since the match leaves nothing to warn about.
    bool problem_reported;
  };
  const Case cases[] = {
      {"damaged, other bytes", "new", 0, TQ_PROBLEM_CRC, false, true, true},
      {"damaged, same bytes", "old", 0, TQ_PROBLEM_CRC, false, false, true},
      {"unverifiable, other bytes", "new", TQ_PROBLEM_DAMAGED, 0, false, true, true},
      {"unverifiable, same bytes", "old", TQ_PROBLEM_DAMAGED, 0, false, false, false},
      {"archive changed, other bytes", "new", 0, 0, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir t;
    WriteText(t / "f.txt", "old");
    tq::SinkConfig config = sinktest::DiskConfig(t.path());
    config.conflict = 1;
    Extraction x(config);
    x.sink->stream_problem = c.stream_problem;
    x.sink->stream_problem_detail = "cannot verify: no checksum";
    // Stands in for an archive modified during the run: the sink asks this function whether its
    // source is still the one that was opened.
    if (c.archive_changed) x.sink->source_intact = [] { return false; };
    sinktest::FakeItem item = File("f.txt", c.data);
    item.problem = c.item_problem;
    item.detail = "CRC mismatch";
    x.Feed({item});
    EXPECT_EQ(Text(t / "f.txt"), "old");
    EXPECT_EQ(fs::exists(t / "f (2).txt"), c.beside);
    if (c.beside) {
      EXPECT_EQ(Text(t / "f (2).txt"), "new");
      EXPECT_TRUE(x.Has("f.txt", TQ_PROBLEM_NOTE, "f (2).txt")) << x.Dump();
    }
    // Picks the one problem the case should report: the item's own first, then the changed
    // archive, then the stream's. In the case "unverifiable, same bytes" this gives
    // TQ_PROBLEM_DAMAGED, for which no entry may exist.
    const int32_t kind = c.item_problem      ? c.item_problem
                         : c.archive_changed ? TQ_PROBLEM_ARCHIVE
                                             : c.stream_problem;
    EXPECT_EQ(x.Entries("f.txt", kind).size(), c.problem_reported ? 1u : 0u) << x.Dump();
    // Counting the entries also catches a temporary file left next to the result, which the checks
    // by name would miss.
    EXPECT_EQ(Listing(t.path()).size(), c.beside ? 2u : 1u);
  }
}

// Protection from unverifiable data depends on who wrote the existing file. One written by this
// extraction may be replaced by a later item of the same name; one that was there before may not.
TEST_F(SinkWrite, UnverifiableDataMayReplaceWhatThisRunWrote) {
  tq::SinkConfig config = sinktest::DiskConfig(dest());
  config.conflict = 1;
  Extraction x(config);
  x.sink->stream_problem = TQ_PROBLEM_DAMAGED;
  x.sink->stream_problem_detail = "cannot verify: no checksum";
  // Two items of one name, handed over in archive order: the later one wins.
  sinktest::FakeItem first = File("f", "first"), second = File("f", "second");
  first.shared = second.shared = true;
  x.Feed({first, second});
  EXPECT_EQ(sinktest::Text(dest() / "f"), "second");
  EXPECT_EQ(Listing(dest()).size(), 1u);
  EXPECT_EQ(x.env.report->serious(), 0u) << x.Dump();
  // A file that was there before is not replaced by such data.
  WriteText(dest() / "g", "before");
  // The same Extraction is used again, so g is protected because this run did not write it, not
  // because a new run has begun.
  x.Feed({File("g", "unverified")});
  EXPECT_EQ(sinktest::Text(dest() / "g"), "before");
  EXPECT_TRUE(x.Has("g", TQ_PROBLEM_DAMAGED, "cannot verify: no checksum")) << x.Dump();
}

// Calls begin_file and end_file directly, because the mode a file has while being written can be
// observed only between the two. Items with a time are created with their own permissions; items
// without one start at 0644 and get theirs at the end.
TEST_F(SinkWrite, CreationModeAndFinalPermissions) {
  struct Case {
    uint32_t item_mode;
    int64_t mtime;
    // When false, the item's mode still governs the file while it is written but not the result:
    // 0700 is created as 0700 and ends as the default 0644.
    bool keep_mode;
    uint32_t while_writing;
    uint32_t final_mode;
  };
  // Mode 0 means the archive gave none, so the file gets 0644. Otherwise the special bits and the
  // umask's bits are removed: 06777 becomes 0777, then 0755 under umask 022.
  const Case cases[] = {
      {0755, 1000000000, true, 0755, 0755},  {0755, tq::kNoTime, true, 0644, 0755},
      {0777, tq::kNoTime, true, 0644, 0755}, {0640, 1000000000, true, 0640, 0640},
      {04755, 1000000000, true, 0755, 0755},  // never setuid
      {06777, 1000000000, true, 0755, 0755},  // nor setgid
      {01777, 1000000000, true, 0755, 0755},  // nor sticky
      {0, 1000000000, true, 0644, 0644},     {0700, 1000000000, false, 0700, 0644},
      {0444, tq::kNoTime, true, 0644, 0444},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.item_mode << " keep_mode " << c.keep_mode);
    TempDir t;
    tq::SinkConfig config = sinktest::DiskConfig(t.path());
    config.keep_mode = c.keep_mode;
    Extraction x(config);
    tq::SinkItem item = sinktest::ToSinkItem(File("f", "data", c.item_mode, c.mtime));
    std::unique_ptr<tq::OutFile> out;
    ASSERT_EQ(x.sink->begin_file(item, out), 0);
    struct stat st;
    // Asks through the open descriptor, so the check does not depend on what name the file has on
    // disk before end_file.
    ASSERT_EQ(fstat(tq::ExtractSinkTestPeer::Descriptor(*out), &st), 0);
    // The mask 07777 keeps setuid, setgid and sticky in view; with 0777 a file that wrongly had
    // them would pass.
    EXPECT_EQ(st.st_mode & 07777, c.while_writing);
    ASSERT_TRUE(out->write("data", 4));
    // end_file returns a non-empty string when the file was completed and an empty one when it
    // failed.
    ASSERT_FALSE(x.sink->end_file(std::move(out), item, 0, "", nullptr).empty());
    EXPECT_EQ(ModeOf(t / "f"), c.final_mode);
    ASSERT_EQ(stat((t / "f").c_str(), &st), 0);
    // The time is checked after the final mode is in place, so setting permissions and writing
    // data must not have disturbed it.
    if (c.mtime != tq::kNoTime) {
      EXPECT_EQ(st.st_mtime, c.mtime);
    }
  }
}

// Provokes a real write failure with a file size limit. The item asks for 0755 and has a time, so
// the file starts out executable; the incomplete tool left behind must not stay runnable.
TEST_F(SinkWrite, AFailedFileIsLeftWithoutExecuteBits) {
  struct sigaction ignore {
  }, old{};
  // By default SIGXFSZ ends the process. With the signal ignored, a write past the limit fails
  // with EFBIG, which is what the test needs.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old);
  struct rlimit before;
  getrlimit(RLIMIT_FSIZE, &before);

  Extraction x(sinktest::DiskConfig(dest()));
  tq::SinkItem item = sinktest::ToSinkItem(File("tool", std::string(8192, 'x'), 0755, 1000000000));
  std::unique_ptr<tq::OutFile> out;
  ASSERT_EQ(x.sink->begin_file(item, out), 0);
  struct rlimit small = before;
  // Half of the 8192 bytes fit, so an incomplete file really exists. Just the soft limit is
  // lowered; the hard limit stays as it was, so an unprivileged process can raise the soft one
  // again.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string data(8192, 'x');
  bool wrote = out->write(data.data(), data.size());
  // Limit and signal apply to the whole process, so both are restored before any check can print
  // or return early.
  setrlimit(RLIMIT_FSIZE, &before);
  sigaction(SIGXFSZ, &old, nullptr);
  EXPECT_FALSE(wrote);
  EXPECT_EQ(out->error, EFBIG);
  int32_t error = 0;
  // No problem is passed in: the sink must find the failure in the OutFile itself, return an empty
  // string and hand the errno out through the last argument.
  EXPECT_EQ(x.sink->end_file(std::move(out), item, 0, "", &error), "");
  EXPECT_EQ(error, EFBIG);
  auto e = x.Entries("tool", TQ_PROBLEM_WRITE);
  ASSERT_EQ(e.size(), 1u) << x.Dump();
  EXPECT_EQ(e[0].detail, std::string(strerror(EFBIG)) + "; incomplete file left: tool");
  EXPECT_EQ(e[0].error_number, EFBIG);
  EXPECT_EQ(ModeOf(dest() / "tool") & 0111, 0u);
  // A file that was not completed does not count as extracted, even though a part of it is on
  // disk.
  EXPECT_EQ(x.env.report->files.load(), 0u);
}

// The size an item announces is enough to refuse it before any data is written. No bytes are
// written here, so the test needs no disk space for a 4 GiB file.
TEST_F(SinkWrite, ItemsBeyondTheVolumesLargestFile) {
  Extraction x(sinktest::DiskConfig(dest()));
  // The destination's file system holds files below 4 GiB only.
  plat::SetFileSystemTypeProbeForTest([](const std::string&) { return std::string("msdos"); });
  struct Case {
    uint64_t size;
    int32_t begin;
  };
  // The two sizes sit on either side of the limit: 4294967295 bytes still fit and begin_file
  // returns 0, while 4294967296 is passed over with 1.
  for (const Case& c : {Case{(uint64_t(1) << 32) - 1, 0}, Case{uint64_t(1) << 32, 1}}) {
    tq::SinkItem item;
    item.name = "big" + std::to_string(c.size);
    item.size = c.size;
    std::unique_ptr<tq::OutFile> out;
    EXPECT_EQ(x.sink->begin_file(item, out), c.begin);
    if (c.begin == 0) {
      // Aborting must remove what begin_file created; the check after the branch covers this path
      // and the refused one alike.
      x.sink->abort_file(std::move(out));
    } else {
      auto e = x.Entries(item.name, TQ_PROBLEM_WRITE);
      ASSERT_EQ(e.size(), 1u) << x.Dump();
      EXPECT_EQ(e[0].detail, strerror(EFBIG));
      // The number 27 is EFBIG on Linux and macOS, written out because the entry's error number is
      // a value callers see.
      EXPECT_EQ(e[0].error_number, 27);
    }
    EXPECT_FALSE(fs::exists(dest() / item.name)) << "no file is left behind";
  }
  // The probe is global to the process, so the fake must not stay in place for later tests.
  plat::SetFileSystemTypeProbeForTest(nullptr);
}

// Covers two ways a file's length can go wrong: a hole that nothing is written after, and a second
// attempt shorter than the first.
TEST_F(SinkWrite, HolesAndRestarts) {
  Extraction x(sinktest::DiskConfig(dest()));
  sinktest::FakeItem tail = File("tail", "abc");
  tail.hole = 5000;
  x.Feed({tail});
  std::vector<uint8_t> bytes = testsupport::ReadBytes(dest() / "tail");
  // The 3 bytes of data and the 5000 of hole give 5003, so index 5002 is the last byte and reads
  // as zero. Skipping forward without fixing the length would leave a file of 3 bytes.
  ASSERT_EQ(bytes.size(), 5003u) << "a hole at the end counts in the size";
  EXPECT_EQ(bytes[5002], 0);

  tq::SinkItem item = sinktest::ToSinkItem(File("retry", "second"));
  std::unique_ptr<tq::OutFile> out;
  ASSERT_EQ(x.sink->begin_file(item, out), 0);
  ASSERT_TRUE(out->write("first try, longer", 17));
  // A restart must drop the earlier bytes, not just go back to the start. Otherwise writing
  // "second" over "first try, longer" would leave "secondtry, longer".
  ASSERT_TRUE(out->restart());
  ASSERT_TRUE(out->write("second", 6));
  x.sink->end_file(std::move(out), item, 0, "", nullptr);
  EXPECT_EQ(Text(dest() / "retry"), "second");
  // Holes count towards the bytes written, but the 17 bytes of the abandoned attempt do not.
  EXPECT_EQ(x.env.report->bytes.load(), 5003u + 6u);
}

// Paths that climb out of the destination are refused. Names that can be repaired are written
// under a changed name, which the note gives as its detail: the drive prefix is dropped and the
// tab becomes an underscore.
TEST_F(SinkWrite, UnsafeAndChangedNamesAreReported) {
  Extraction x(sinktest::DiskConfig(dest()));
  x.Feed(
      {File("../up", "x"), File("a/../../b", "x"), File("C:/win/f", "x"), File("tab\there", "x")});
  EXPECT_TRUE(x.Has("../up", TQ_PROBLEM_UNSAFE_LINK, "unsafe path"));
  EXPECT_TRUE(x.Has("a/../../b", TQ_PROBLEM_UNSAFE_LINK, "unsafe path"));
  EXPECT_TRUE(x.Has("C:/win/f", TQ_PROBLEM_NOTE, "win/f"));
  EXPECT_TRUE(x.Has("tab\there", TQ_PROBLEM_NOTE, "tab_here"));
  EXPECT_EQ(Listing(dest()), (std::vector<std::string>{"tab_here", "win", "win/f"}));
  // Refused items count as done too; otherwise progress would stop short of the total.
  EXPECT_EQ(x.env.progress->items_done.load(), 4u);
  // Looks from the parent of the destination, which is where "../up" would have landed.
  EXPECT_TRUE(sinktest::Escapes(tmp.path()).empty());
}

// A test run goes through the same counting without touching the disk. The link counts as a file
// but adds no bytes, hence 2 files, 1 folder and the 5 bytes of d/f.
TEST_F(SinkWrite, TestRunCreatesNothing) {
  tq::SinkConfig config = sinktest::DiskConfig(dest());
  config.test_only = true;
  Extraction x(config);
  x.Feed({sinktest::Dir("d"), File("d/f", "12345"), sinktest::Link("l", "d/f")});
  EXPECT_EQ(x.Finish(), 0);
  EXPECT_FALSE(fs::exists(dest()));
  EXPECT_EQ(x.env.report->files.load(), 2u);
  EXPECT_EQ(x.env.report->dirs.load(), 1u);
  EXPECT_EQ(x.env.report->bytes.load(), 5u);
}

// ---- memory mode ----

struct Delivered {
  // Guards items and null_for_empty. The callback locks although calls should not overlap, so a
  // sink that breaks that rule fails the test instead of corrupting the vector.
  std::mutex lock;
  std::vector<std::pair<uint32_t, std::string>> items;
  // Number of callbacks running now. It is atomic and kept outside the lock, because taking the
  // lock first would hide the overlap it is there to detect.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  bool null_for_empty = false;
  // The delivery that answers stop, counted from 1; negative accepts everything. With 2, the first
  // call compares 1 < 2 and goes on, the second 2 < 2 and stops.
  int refuse_after = -1;
};

// Builds a configuration that delivers into d instead of to disk. The callback holds d by
// reference, so d must outlive the Extraction; the tests declare it first.
tq::SinkConfig MemoryConfig(Delivered& d, uint64_t limit) {
  tq::SinkConfig c;
  c.download_mark = c.keep_mode = c.keep_times = c.skip_mac_meta = false;
  c.memory_limit = limit;
  c.memory_sink = [&d](uint32_t index, uint8_t* data, uint64_t size) {
    // fetch_add returns the earlier count, so anything but 0 means another call is still inside.
    // The yield after it gives other workers a chance to enter and makes an overlap easier to hit.
    if (d.inside.fetch_add(1) != 0) d.overlapped = true;
    std::this_thread::yield();
    {
      std::lock_guard<std::mutex> g(d.lock);
      if (size == 0 && data == nullptr) d.null_for_empty = true;
      d.items.emplace_back(index, std::string(reinterpret_cast<char*>(data), size));
    }
    // The buffer belongs to the callback once it is delivered, so it is freed here after its bytes
    // were copied. An empty item comes as null, which free accepts.
    free(data);
    d.inside.fetch_sub(1);
    std::lock_guard<std::mutex> g(d.lock);
    return d.refuse_after < 0 || static_cast<int>(d.items.size()) < d.refuse_after;
  };
  return c;
}

// Mixes items that fit with ones that cannot be delivered, and checks that each refusal is
// reported without stopping the rest. Indexes 0, 1, 3 and 6 arrive.
TEST_F(SinkWrite, MemoryDeliveryAndLimit) {
  Delivered d;
  Extraction x(MemoryConfig(d, 1000));
  std::vector<sinktest::FakeItem> items;
  auto add = [&](const std::string& name, const std::string& data, int32_t index) {
    sinktest::FakeItem f = File(name, data);
    f.index = index;
    items.push_back(f);
  };
  add("small", "hello", 0);
  add("empty", "", 1);
  // One byte over the limit is refused, while exactly 1000 bytes, the next item, still pass.
  add("big", std::string(1001, 'b'), 2);
  add("exact", std::string(1000, 'e'), 3);
  add("no index", "x", -1);
  items.push_back(sinktest::Dir("folder"));
  items.push_back(sinktest::Link("link", "small"));
  sinktest::FakeItem lying = File("grows", std::string(1500, 'g'));  // announced small
  lying.index = 5;
  // Announces 10 bytes but produces 1500, so a check of the announced size lets it through. The
  // limit must also hold while the data arrives.
  lying.declared_size = 10;
  items.push_back(lying);
  sinktest::FakeItem holey = File("holey", "ab");
  holey.index = 6;
  holey.hole = 3;
  items.push_back(holey);
  x.Feed(items);
  EXPECT_EQ(x.Finish(), TQ_FINISHED_WITH_ERRORS);

  std::map<uint32_t, std::string> got(d.items.begin(), d.items.end());
  EXPECT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "hello");
  EXPECT_EQ(got[1], "");
  EXPECT_TRUE(d.null_for_empty);
  EXPECT_EQ(got[3], std::string(1000, 'e'));
  // In memory a hole has to become real zero bytes: "ab" and a hole of 3 make 5 bytes.
  EXPECT_EQ(got[6], std::string("ab\0\0\0", 5));
  EXPECT_TRUE(x.Has("big", TQ_PROBLEM_TOO_LARGE,
                    "not read into memory: larger than the limit of 1000 bytes"))
      << x.Dump();
  EXPECT_TRUE(x.Has("grows", TQ_PROBLEM_TOO_LARGE,
                    "not read into memory: larger than the limit of 1000 bytes"));
  EXPECT_TRUE(x.Has("no index", TQ_PROBLEM_NOT_EXTRACTED, "internal error: no item index"));
  EXPECT_TRUE(x.Has("link", TQ_PROBLEM_UNSUPPORTED,
                    "not read into memory: a hard link to a symbolic link"));
  EXPECT_EQ(x.env.report->dirs.load(), 0u);
  EXPECT_EQ(x.env.report->files.load(), 4u);
  // Refused items, the folder and the link move progress on as well, so the count reaches the
  // number fed rather than the 4 delivered.
  EXPECT_EQ(x.env.progress->items_done.load(), items.size());
  EXPECT_EQ(x.env.progress->state.load(), TQ_STATE_DONE);
}

// Eight workers finish items in parallel, but the host's callback must be entered by one at a
// time. The limit of 0 still lets the items through, so it does not mean that nothing fits.
TEST_F(SinkWrite, MemoryCallbacksNeverOverlap) {
  Delivered d;
  Extraction x(MemoryConfig(d, 0));
  std::vector<sinktest::FakeItem> items;
  for (int i = 0; i < 400; ++i) {
    // Lengths run from 0 to 49, so 8 of the 400 items are empty and take the null delivery path
    // among the others.
    sinktest::FakeItem f = File("i" + std::to_string(i), std::string(i % 50, 'a' + i % 26));
    f.index = i;
    items.push_back(f);
  }
  x.Feed(items, 8);
  EXPECT_EQ(x.Finish(), 0) << x.Dump();
  EXPECT_FALSE(d.overlapped.load());
  EXPECT_EQ(d.items.size(), 400u);
}

// The callback returns false on the second delivery. Items 0 and 1 have arrived by then, and
// begin_file must answer 2 for the third.
TEST_F(SinkWrite, MemoryCallbackStopsTheOperation) {
  Delivered d;
  d.refuse_after = 2;
  Extraction x(MemoryConfig(d, 0));
  std::vector<sinktest::FakeItem> items;
  for (int i = 0; i < 5; ++i) {
    sinktest::FakeItem f = File("i" + std::to_string(i), "x");
    f.index = i;
    items.push_back(f);
  }
  std::vector<int32_t> got = x.Feed(items);
  EXPECT_EQ(d.items.size(), 2u);
  EXPECT_EQ(got[2], 2) << "later items are not begun once the host said stop";
  EXPECT_EQ(x.Finish(), TQ_CANCELLED);
}

// Cancelling while a hole is being filled makes skip fail, but that is the user's wish and not a
// fault of the item: the error is handed back, no serious entry is made and no partial buffer is
// delivered.
TEST_F(SinkWrite, CancelledHoleInMemoryIsNoWriteProblem) {
  Delivered d;
  Extraction x(MemoryConfig(d, 0));
  tq::SinkItem item;
  item.name = "sparse";
  item.index = 0;
  item.size = 1 << 20;
  std::unique_ptr<tq::OutFile> out;
  ASSERT_EQ(x.sink->begin_file(item, out), 0);
  // Set between begin_file and skip, so the item is already open when the cancellation is noticed.
  x.env.progress->cancel.fetch_or(1);
  EXPECT_FALSE(out->skip(1 << 20));
  EXPECT_EQ(out->error, ECANCELED);
  int32_t error = 0;
  x.sink->end_file(std::move(out), item, 0, "", &error);
  EXPECT_EQ(error, ECANCELED);
  EXPECT_EQ(x.env.report->serious(), 0u) << x.Dump();
  EXPECT_TRUE(d.items.empty());
}

// The 200 files share 21 folders, 7 times 3, so the eight workers keep meeting in the same ones
// and must cope when another has just created a folder they need.
TEST_F(SinkWrite, ManyWorkersWritingAtOnce) {
  Extraction x(sinktest::DiskConfig(dest()));
  std::vector<sinktest::FakeItem> items;
  for (int i = 0; i < 200; ++i)
    items.push_back(
        File("d" + std::to_string(i % 7) + "/s" + std::to_string(i % 3) + "/f" + std::to_string(i),
             std::to_string(i)));
  x.Feed(items, 8);
  EXPECT_EQ(x.Finish(), 0) << x.Dump();
  EXPECT_EQ(x.env.report->files.load(), 200u);
  // Samples files 0, 37, 74, 111, 148 and 185; the count above already covers the number of files.
  for (int i = 0; i < 200; i += 37)
    EXPECT_EQ(Text(dest() / ("d" + std::to_string(i % 7)) / ("s" + std::to_string(i % 3)) /
                   ("f" + std::to_string(i))),
              std::to_string(i));
}

}  // namespace

namespace {

// The mark is read from the archive and must reach everything the run creates: the destination
// itself, a folder, a file inside it and a file whose mode and time are set as well.
TEST_F(SinkWrite, DownloadMarkTravelsToWhatWasCreated) {
  const fs::path archive = tmp / "pack.zip";
  WriteText(archive, "archive bytes");
  const std::string mark = "https://example.org/pack.zip";
  tq::platform::put_download_mark(archive.string(), mark);
  // Reading the mark back tells whether the file system can store it. Without that the checks
  // below would fail for reasons unrelated to the sink.
  if (tq::platform::read_download_mark(archive.string()) != mark)
    GTEST_SKIP() << "the scratch file system keeps no user attributes";
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "mark on" : "mark off");
    TempDir t;
    // Must not exist yet: the destination is marked because the extraction creates it.
    const fs::path d = t / "dest";
    tq::SinkConfig config = sinktest::DiskConfig(d);
    config.archive_path = archive.string();
    config.download_mark = on;
    Extraction x(config);
    x.Feed({sinktest::Dir("sub"), File("sub/f", "x"), File("g", "y", 0755, 1000000000)});
    x.Finish();
    const std::string expected = on ? mark : "";
    for (const fs::path& p : {d, d / "sub", d / "sub" / "f", d / "g"})
      EXPECT_EQ(tq::platform::read_download_mark(p.string()), expected) << p;
  }
  // An existing destination is not marked: it is not this extraction's.
  tq::SinkConfig config = sinktest::DiskConfig(tmp.path());
  config.archive_path = archive.string();
  // Nothing is fed; constructing the Extraction is the step tested here, since it must leave a
  // folder that already exists unmarked.
  Extraction x(config);
  EXPECT_EQ(tq::platform::read_download_mark(tmp.path().string()), "");
}

}  // namespace
