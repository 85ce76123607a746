// Adding to and removing from 7z, tar and wim archives through the C interface: conflict
// answers, duplicate names, folders, hard links, encrypted archives and archives that another
// program changed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "tests/support/TestSupport.h"
#include "tests/tq/sevenzip/archive_testutil.h"
#include "tq/ops/progress.h"
#include "tq/ops/report.h"
#include "tq/sevenzip/sz_archive.h"
#include "tq/tq.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Quote;
using testsz::Out;
using testsz::Names;
using testsz::Sh;

// A failed open is recorded but does not stop the test, so the returned handle can be null. The
// caller owns the handle and closes it with tq_archive_close.
tq_archive* Open(const fs::path& p, const char* password = nullptr) {
  tq_open_options o = {};
  o.password = password;
  tq_archive* a = nullptr;
  EXPECT_EQ(tq_archive_open(p.c_str(), &o, nullptr, &a), TQ_OK) << p;
  return a;
}

// Each report entry is flattened into one string, so a test can compare the whole list of problems
// at once, order included.
struct Outcome {
  tq_result result = -1;
  std::vector<std::string> problems;  // "path|kind|detail"
};

// Runs one addition with a report of its own. The pointers in the list borrow from `inputs`, which
// outlives the call, and the entries are copied out before the report is freed.
Outcome Add(tq_archive* a, const std::vector<std::string>& inputs, const tq_callbacks* cb,
            const tq_create_options* options = nullptr, tq_progress* progress = nullptr) {
  std::vector<const char*> list;
  for (const std::string& s : inputs) list.push_back(s.c_str());
  tq_report* report = tq_report_new();
  Outcome o;
  o.result = tq_archive_add(a, list.data(), list.size(), nullptr, options, cb, progress, report);
  // The kind is written as a number, which is why expectations below read like "a.txt|8|exists".
  for (const tq_report::Entry& e : report->entries)
    o.problems.push_back(e.path + "|" + std::to_string(e.kind) + "|" + e.detail);
  tq_report_free(report);
  return o;
}

// The answer that Answer gives to every conflict. It is a global because the callback is a plain
// function without captures, so a test sets it before calling Add.
tq_conflict_action g_answer;
int g_asked = 0;
tq_conflict_action Answer(void*, const tq_conflict_info*, bool*) {
  ++g_asked;
  return g_answer;
}

// The content of one member, read by 7-Zip's own tool.
std::string Member(const fs::path& archive, const std::string& name) {
  return Out("7z e -so " + Quote(archive.string()) + " " + Quote(name));
}

// Each test builds its input in a subfolder of its own (conf, twice, fold and so on), so the files
// of one test do not mix with those of another.
class SzModify : public testsz::ArchiveSuite {};

// Runs seven answers on three formats, with a new archive for each of the 21 runs because an
// addition rewrites it. The archive starts with a.txt holding "old" and b.txt; the file added is
// another a.txt holding "new".
TEST_F(SzModify, ConflictAnswersOnEveryWritableFormat) {
  struct Case {
    const char* what;
    bool callback;
    int answer;
    tq_result result;
    std::vector<std::string> names;
    std::string a, renamed;  // a.txt afterwards, "a (2).txt" afterwards (empty: absent)
    // The only entry expected in the report, as "path|kind|detail"; empty means that the report
    // must have no entry.
    std::string problem;
  };
  // Keeping both and moving aside end with the same three names but opposite contents: the first
  // gives "a (2).txt" to the new file, the second to the old one. Skipping and keeping both are
  // reported, since the added file did not land under its own name; replacing and moving aside are
  // not.
  const Case cases[] = {
      {"no callback replaces", false, 0, TQ_OK, {"a.txt", "b.txt"}, "new", "", ""},
      {"0 counts as replace", true, 0, TQ_OK, {"a.txt", "b.txt"}, "new", "", ""},
      {"replace", true, TQ_CONFLICT_REPLACE, TQ_OK, {"a.txt", "b.txt"}, "new", "", ""},
      {"skip", true, TQ_CONFLICT_SKIP, TQ_OK, {"a.txt", "b.txt"}, "old", "", "a.txt|8|exists"},
      {"keep both", true, TQ_CONFLICT_KEEP_BOTH, TQ_OK, {"a (2).txt", "a.txt", "b.txt"}, "old",
       "new", "a.txt|10|a (2).txt"},
      {"move the existing aside", true, TQ_CONFLICT_MOVE_ASIDE, TQ_OK,
       {"a (2).txt", "a.txt", "b.txt"}, "new", "old", ""},
      {"stop", true, TQ_CONFLICT_STOP, TQ_CANCELLED, {"a.txt", "b.txt"}, "old", "", ""},
  };
  // The two versions of a.txt have the same length, so only their content can tell which one was
  // kept.
  Sh("cd " + D() + " && mkdir -p conf/old conf/new && printf old > conf/old/a.txt && "
     "printf bee > conf/old/b.txt && printf new > conf/new/a.txt");
  struct Format {
    const char* name;
    const char* make;  // makes $A from conf/old
  };
  const Format formats[] = {
      {"7z", "7z a -bd $A ./a.txt ./b.txt"},
      {"tar", "tar cf $A a.txt b.txt"},
      {"wim", "7z a -bd -twim $A a.txt b.txt"},
  };
  for (const Format& f : formats) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(f.name) + ": " + c.what);
      const fs::path arc = P(std::string("conf/x.") + f.name);
      // "7z a" adds to an archive that exists, so the result of the previous case has to go before
      // this one is made.
      fs::remove(arc);
      std::string make = f.make;
      make.replace(make.find("$A"), 2, Quote(arc.string()));
      Sh("cd " + Quote(P("conf/old").string()) + " && " + make + " > /dev/null");
      // Kept for the case that stops, where the archive must stay identical byte for byte.
      const auto before = testsupport::ReadBytes(arc);
      tq_archive* a = Open(arc);
      ASSERT_TRUE(a);
      g_answer = static_cast<tq_conflict_action>(c.answer);
      tq_callbacks cb = {};
      cb.conflict = Answer;
      const Outcome o = Add(a, {P("conf/new/a.txt").string()}, c.callback ? &cb : nullptr);
      EXPECT_EQ(o.result, c.result);
      // The names come from the handle that did the addition, without opening the archive again,
      // so it has to follow the rewrite by itself.
      EXPECT_EQ(Names(a), c.names) << "the handle lists the new archive";
      EXPECT_EQ(o.problems, c.problem.empty() ? std::vector<std::string>{}
                                              : std::vector<std::string>{c.problem});
      tq_archive_close(a);
      if (c.result == TQ_CANCELLED) { EXPECT_TRUE(testsupport::ReadBytes(arc) == before); }
      Out("7z t " + Quote(arc.string()));
      EXPECT_EQ(Member(arc, "a.txt"), c.a);
      if (!c.renamed.empty()) { EXPECT_EQ(Member(arc, "a (2).txt"), c.renamed); }
    }
  }
}

TEST_F(SzModify, NamePresentTwice) {
  // "tar rf" appends without looking for the name, so t.tar holds a.txt twice: "first" at index 0
  // and "second" at index 1.
  Sh("cd " + D() + " && mkdir -p twice && cd twice && printf first > a.txt && tar cf t.tar a.txt && "
     "printf second > a.txt && tar rf t.tar a.txt && mkdir -p new && printf third > new/a.txt");
  for (int answer : {TQ_CONFLICT_REPLACE, TQ_CONFLICT_MOVE_ASIDE}) {
    SCOPED_TRACE(answer);
    // The addition rewrites u.tar, so each answer starts from a new copy of t.tar.
    Sh("cd " + Quote(P("twice").string()) + " && cp t.tar u.tar");
    tq_archive* a = Open(P("twice/u.tar"));
    ASSERT_EQ(tq_archive_count(a), 2u);
    g_answer = static_cast<tq_conflict_action>(answer);
    tq_callbacks cb = {};
    cb.conflict = Answer;
    ASSERT_EQ(Add(a, {P("twice/new/a.txt").string()}, &cb).result, TQ_OK);
    tq_archive_close(a);
    const std::string listing = Out("tar -tf " + Quote(P("twice/u.tar").string()));
    // Without --occurrence tar would print the content of every entry called a.txt, one after the
    // other.
    const std::string first = Out("tar -xOf " + Quote(P("twice/u.tar").string()) + " --occurrence=1 a.txt");
    if (answer == TQ_CONFLICT_REPLACE) {
      EXPECT_EQ(listing, "a.txt\n") << "both old items dropped";
      EXPECT_EQ(first, "third");
    } else {
      // The item with the highest index takes the new name; the other stays beside the new file.
      EXPECT_EQ(Out("tar -xOf " + Quote(P("twice/u.tar").string()) + " 'a (2).txt'"), "second");
      EXPECT_EQ(first, "first");
      // The archive now holds a.txt ("first"), "a (2).txt" ("second") and a.txt ("third"), so the
      // new file is the second occurrence of its name.
      EXPECT_EQ(Out("tar -xOf " + Quote(P("twice/u.tar").string()) + " --occurrence=2 a.txt"),
                "third");
    }
  }
}

// The folder dirx is there because its name starts with "dir": removal that compared plain
// prefixes, without the slash, would take it too.
TEST_F(SzModify, FoldersAddedAndRemoved) {
  Sh("cd " + D() + " && mkdir -p fold/src/dir/sub fold/src/dirx fold/add/dir && cd fold/src && "
     "printf x > dir/x && printf y > dir/sub/y && printf z > dirx/z && printf o > other.txt && "
     "7z a -bd ../f.7z dir dirx other.txt > /dev/null && printf n > ../add/dir/new.txt");
  const fs::path arc = P("fold/f.7z");
  tq_archive* a = Open(arc);
  // Adding a folder that exists writes nothing for it; its files go in one by one.
  ASSERT_EQ(Add(a, {P("fold/add/dir").string()}, nullptr).result, TQ_OK);
  EXPECT_EQ(Names(a), (std::vector<std::string>{"dir", "dir/new.txt", "dir/sub", "dir/sub/y",
                                                "dir/x", "dirx", "dirx/z", "other.txt"}));
  // Removing nothing leaves the file as it is.
  const auto before = testsupport::ReadBytes(arc);
  // The archive has eight items, so index 999 names none of them. Such an index is passed over and
  // the call still succeeds.
  const uint32_t past[] = {999};
  EXPECT_EQ(tq_archive_delete(a, past, 1, nullptr, nullptr, nullptr), TQ_OK);
  EXPECT_TRUE(testsupport::ReadBytes(arc) == before);
  // Removing the folder takes its children, not dirx.
  uint32_t dir_index = UINT32_MAX;
  // The index is looked up after the addition, in the listing the handle has now, because the
  // rewrite may have given the items other positions. UINT32_MAX marks "not found" and is ruled
  // out before the index is used.
  for (uint32_t i = 0; i < tq_archive_count(a); ++i) {
    tq_item_info info;
    ASSERT_TRUE(tq_archive_item(a, i, &info));
    if (std::string(info.path) == "dir") dir_index = i;
  }
  ASSERT_NE(dir_index, UINT32_MAX);
  // An index past the end must not keep the valid one from working. Five of the eight items go:
  // dir, dir/new.txt, dir/sub, dir/sub/y and dir/x.
  const uint32_t which[] = {dir_index, 12345};
  EXPECT_EQ(tq_archive_delete(a, which, 2, nullptr, nullptr, nullptr), TQ_OK);
  EXPECT_EQ(Names(a), (std::vector<std::string>{"dirx", "dirx/z", "other.txt"}));
  tq_archive_close(a);
  Out("7z t " + Quote(arc.string()));
}

TEST_F(SzModify, HardLinkedTarEntryKeepsItsName) {
  // a and b are two names of one file, so tar stores the data with a and writes b as a link to it.
  Sh("cd " + D() + " && mkdir -p hard/src hard/new && cd hard/src && printf data > a && ln a b && "
     "tar cf ../h.tar a b && printf other > ../new/b");
  tq_archive* a = Open(P("hard/h.tar"));
  const auto before = testsupport::ReadBytes(P("hard/h.tar"));
  g_answer = TQ_CONFLICT_MOVE_ASIDE;
  tq_callbacks cb = {};
  cb.conflict = Answer;
  const Outcome o = Add(a, {P("hard/new/b").string()}, &cb);
  // Moving b aside would rename an entry that takes part in a hard link, so the addition is
  // refused as a whole: the new b is not added either, and the archive keeps its bytes.
  EXPECT_EQ(o.result, TQ_SHARED_DATA);
  EXPECT_EQ(o.problems,
            std::vector<std::string>{"b|5|not changed: hard links in this archive use its data"});
  tq_archive_close(a);
  EXPECT_TRUE(testsupport::ReadBytes(P("hard/h.tar")) == before);
}

TEST_F(SzModify, EncryptedArchiveKeepsItsPassword) {
  Sh("cd " + D() + " && mkdir -p enc/src && cd enc/src && printf secret-data > s.txt && "
     "printf more > m.txt && 7z a -bd -psesame ../e.7z s.txt > /dev/null");
  const fs::path arc = P("enc/e.7z");
  tq_archive* a = Open(arc, "sesame");
  ASSERT_TRUE(a);
  tq_create_options o;
  tq_create_options_default(&o);
  o.password = "another";
  // A password other than the one the archive was opened with is refused. The handle stays usable,
  // as the next addition goes through it.
  EXPECT_EQ(Add(a, {P("enc/src/m.txt").string()}, nullptr, &o).result, TQ_BAD_PASSWORD);
  // With no password in the options, the new item is encrypted with the password given at opening.
  o.password = nullptr;
  ASSERT_EQ(Add(a, {P("enc/src/m.txt").string()}, nullptr, &o).result, TQ_OK);
  tq_archive_close(a);
  const std::string q = Quote(arc.string());
  Out("7z t -psesame " + q);
  const std::string list = Out("7z l -slt -psesame " + q);
  EXPECT_NE(list.find("Path = m.txt"), std::string::npos);
  // Testing with the right password would also pass if m.txt were stored in the clear, so the
  // listing must not show a single item with "Encrypted = -".
  EXPECT_EQ(list.find("Encrypted = -"), std::string::npos) << "the new item is encrypted too\n"
                                                            << list;
  EXPECT_NE(testsupport::Run("7z t -pwrong " + q).exitCode, 0);
}

TEST_F(SzModify, ChangedByAnotherProgramBeforePlacing) {
  Sh("cd " + D() + " && mkdir -p race/src && cd race/src && printf a > a.txt && printf b > b.txt && "
     "7z a -bd ../r.7z a.txt > /dev/null");
  const fs::path arc = P("race/r.7z");
  tq_archive* a = Open(arc);
  tq_progress progress;
  // Set before the thread starts, so the addition is held back from its beginning and cannot place
  // its result until the test lets it go on.
  progress.paused = 1;
  Outcome o;
  std::thread adder([&] { o = Add(a, {P("race/src/b.txt").string()}, nullptr, nullptr, &progress); });
  // The new archive is written to a temporary file in the folder of the old one. Its appearance
  // shows that the addition has opened its output, and its absence at the end that it cleaned up.
  auto has_temporary = [&] {
    for (const auto& e : fs::directory_iterator(P("race")))
      if (e.path().filename().string().find(".tqtmp-") != std::string::npos) return true;
    return false;
  };
  while (!has_temporary()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Another program rewrites the archive while the addition is under way.
  Sh("cd " + Quote(P("race/src").string()) + " && 7z a -bd ../other.7z b.txt > /dev/null && "
     "mv ../other.7z ../r.7z");
  // Read while the addition is still paused, so these are the other program's bytes and nothing
  // else.
  const auto theirs = testsupport::ReadBytes(arc);
  {
    // The flag changes under the lock, so the wake-up cannot fall between the waiting thread's
    // look at the flag and its going to sleep.
    std::lock_guard<std::mutex> guard(progress.lock);
    progress.paused = 0;
  }
  progress.wake.notify_all();
  // The thread writes `o` by reference, so it may be read only after the join.
  adder.join();
  EXPECT_EQ(o.result, TQ_ARCHIVE_CHANGED);
  EXPECT_TRUE(testsupport::ReadBytes(arc) == theirs) << "their file is kept";
  EXPECT_FALSE(has_temporary());
  tq_archive_close(a);
}

std::string g_doomed;
// Deletes the new file at the moment of the question: the addition has already found it and the
// conflict, but has yet to read its content for the archive.
tq_conflict_action DeleteThenReplace(void*, const tq_conflict_info*, bool*) {
  fs::remove(g_doomed);
  return TQ_CONFLICT_REPLACE;
}

TEST_F(SzModify, ReplacementThatCannotBeReadKeepsTheOldItem) {
  Sh("cd " + D() + " && mkdir -p gone/src gone/new && cd gone/src && printf old > a.txt && "
     "tar cf ../g.tar a.txt && printf new > ../new/a.txt");
  tq_archive* a = Open(P("gone/g.tar"));
  // The new file disappears once the answer is given.
  g_doomed = P("gone/new/a.txt").string();
  tq_callbacks cb = {};
  cb.conflict = DeleteThenReplace;
  const Outcome o = Add(a, {g_doomed}, &cb);
  // Dropping the old item on the answer alone would lose both versions. The unreadable file is
  // reported with the system's error text and the old item stays.
  EXPECT_EQ(o.result, TQ_FINISHED_WITH_ERRORS) << "nothing was added";
  EXPECT_EQ(o.problems, std::vector<std::string>{"a.txt|9|No such file or directory"});
  tq_archive_close(a);
  EXPECT_EQ(Out("tar -xOf " + Quote(P("gone/g.tar").string()) + " a.txt"), "old");
}

// Fails without touching the archive. Later calls are expected to give this same code.
tq_result FailingReopen(tq::SevenZipArchive&) { return TQ_NOT_ARCHIVE; }

TEST_F(SzModify, ReopenFailingAfterThePlacedRewrite) {
  Sh("cd " + D() + " && mkdir -p reopen/src && cd reopen/src && printf a > a.txt && printf b > b.txt && "
     "printf c > c.txt && 7z a -bd ../r.7z a.txt > /dev/null");
  const fs::path arc = P("reopen/r.7z");
  tq_archive* a = Open(arc);
  tq::reopen_after_rewrite = FailingReopen;
  const Outcome o = Add(a, {P("reopen/src/b.txt").string()}, nullptr);
  // The hook is global, so it is taken away at once. The failures below then come from what the
  // handle remembers, not from the hook being called again.
  tq::reopen_after_rewrite = nullptr;
  // The change is on disk: a caller told of a failure would add again.
  EXPECT_EQ(o.result, TQ_OK);
  EXPECT_EQ(o.problems,
            std::vector<std::string>{"r.7z|" + std::to_string(TQ_PROBLEM_ARCHIVE) +
                                     "|the archive was changed but could not be opened again"});
  EXPECT_EQ(Member(arc, "b.txt"), "b");
  // The handle no longer describes the file: every later operation answers the reopen's code.
  EXPECT_EQ(Add(a, {P("reopen/src/c.txt").string()}, nullptr).result, TQ_NOT_ARCHIVE);
  // Starts as null so that free is harmless if the failed read leaves it alone.
  uint8_t* data = nullptr;
  uint64_t size = 0;
  bool truncated = false;
  EXPECT_EQ(tq_archive_read_item(a, 0, 0, nullptr, nullptr, &data, &size, &truncated), TQ_NOT_ARCHIVE);
  free(data);
  tq_extract_options eo;
  tq_extract_options_default(&eo);
  const std::string dest = P("reopen/out").string();
  // The folder exists, so a missing destination cannot be the reason why the extraction fails.
  fs::create_directories(dest);
  eo.destination = dest.c_str();
  tq_report* report = tq_report_new();
  EXPECT_EQ(tq_archive_extract(a, &eo, nullptr, 0, nullptr, nullptr, report), TQ_NOT_ARCHIVE);
  tq_report_free(report);
  tq_archive_close(a);
  EXPECT_EQ(Out("7z l -ba " + Quote(arc.string()) + " | grep -c txt"), "2\n") << "c.txt never added";
}

}  // namespace
