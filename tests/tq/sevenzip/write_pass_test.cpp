// One write pass through the real plug-in: what the update callback answers, the pass from
// stream to placed file, and the retry that leaves out sources that fail or keep changing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "tests/support/TestSupport.h"
#include "tests/tq/sevenzip/archive_testutil.h"
#include "tq/core/file_feed.h"
#include "tq/ops/input_scan.h"
#include "tq/ops/op_env.h"
#include "tq/sevenzip/sz_lib.h"
#include "tq/sevenzip/sz_update.h"
#include "tq/sevenzip/sz_values.h"

namespace {

namespace fs = std::filesystem;
using namespace tq::sz;
using testsupport::Quote;
using testsz::Out;
using testsz::Sh;
using tq::InputEntry;
using tq::Kind7;
using tq::UpdEntry;

// The result is empty both for an unknown handler name and when the library cannot create the
// object, so callers test it before writing.
Ref<IOutArchive> Writer(const char* handler) {
  Ref<IOutArchive> a;
  const FormatInfo* f = lib().find(handler);
  if (!f) return a;
  const GUID clsid = f->clsid();
  if (lib().create_object(&clsid, &IOutArchive::iid, a.out_void()) != S_OK) a.reset();
  return a;
}

// Inputs of the paths as a creation scans them (links kept).
std::vector<InputEntry> Scan(const std::vector<std::string>& paths, tq::OpEnv& env) {
  tq::ScanOptions o;
  o.keep_links = true;
  std::vector<InputEntry> in;
  EXPECT_EQ(tq::scan_inputs(paths, o, env, in), TQ_OK);
  return in;
}

// The entries point into `inputs`, which must outlive them and must not be resized meanwhile. The
// number is the position in that vector; the source log and the bad marks are keyed by it.
std::vector<UpdEntry> EntriesOf(std::vector<InputEntry>& inputs) {
  std::vector<UpdEntry> out;
  for (size_t i = 0; i < inputs.size(); ++i) {
    UpdEntry e;
    e.number = i;
    e.name = inputs[i].archive_name;
    e.input = &inputs[i];
    out.push_back(e);
  }
  return out;
}

// The result starts at -1, so a pass that was never run is not mistaken for a success.
struct Pass {
  tq_result result = -1;
  std::vector<tq_report::Entry> problems;
};

// The helpers build on each other: Retry hands make_without_bad a function that runs Write on the
// entries still wanted, and Write makes a new writer and a new output place for every pass.
// Nothing of a failed pass is carried into the next except the log's effect on the bad marks.
class WritePass : public testsz::ArchiveSuite {
 protected:
  // A new output place for the target.
  static tq::OutputPlace Place(const fs::path& target) {
    tq::OutputPlace place;
    int err = 0;
    EXPECT_EQ(place.prepare(target.string(), false, tq::OutputMode::Replace, err), TQ_OK);
    return place;
  }
  // One pass of the handler over the entries, without retry.
  static tq_result Write(const char* handler, Kind7 kind, const std::vector<UpdEntry>& entries,
                         const fs::path& target, tq::OpEnv& env, SourceLog& log) {
    Ref<IOutArchive> w = Writer(handler);
    EXPECT_TRUE(w) << handler;
    if (!w) return -1;
    // The pass reports what happened to its sources through `log`, while the result says only
    // whether the archive as a whole was made.
    return write_archive(w.get(), entries, kind, nullptr, Place(target), 0, env, "", nullptr,
                         log, 1, 1, UINT64_MAX);
  }
  // The retry over single passes of the handler; the bad marks come back in `bad`.
  static Pass Retry(const char* handler, Kind7 kind, std::vector<UpdEntry>& entries,
                    const fs::path& target, tq::OpEnv& env, std::vector<bool>& bad) {
    Pass p;
    bad.assign(entries.size(), false);
    // The list is filtered anew before every pass, since make_without_bad may have marked more
    // entries in between. An entry keeps its original number after the filter, so what the pass
    // logs still refers to the right place in `bad`.
    p.result = make_without_bad(entries, bad, env, [&](SourceLog& log) {
      std::vector<UpdEntry> kept;
      for (const UpdEntry& e : entries)
        if (!bad[e.number]) kept.push_back(e);
      return Write(handler, kind, kept, target, env, log);
    });
    // Takes everything in the environment's report, including what an earlier pass put there, so
    // callers that count problems pass a new environment.
    p.problems = env.report->entries;
    return p;
  }
};

TEST_F(WritePass, AttributeWords) {
  struct Case {
    bool dir;
    uint32_t mode;
    Kind7 kind;
    uint32_t attrib;
  };
  // For 7z the Unix mode goes into the upper 16 bits, together with 0x8000; WIM gets the low bits
  // alone. Those are 0x20 for a file, 0x10 for a folder and 1 added where the mode has no write
  // permission: 0100444 gets the 1, 0100644 does not, and a WIM folder of mode 040555 gives 0x10 +
  // 1 = 0x11.
  const Case cases[] = {
      {false, 0100644, tq::kKind7z, (0100644u << 16 | 0x8000) + 0x20},
      {false, 0100444, tq::kKind7z, (0100444u << 16 | 0x8000) + 1 + 0x20},
      {true, 040755, tq::kKind7z, (040755u << 16 | 0x8000) + 0x10},
      {true, 040555, tq::kKindWim, 0x11},
      {false, 0100600, tq::kKindWim, 0x20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    InputEntry in;
    in.is_dir = c.dir;
    in.mode = c.mode;
    EXPECT_EQ(input_attributes(in, c.kind), c.attrib);
  }
}

// Asks the callback directly, with no writer involved, about three entries: a new file, a new link
// and an item kept from an old archive under a new name. Tar and 7z differ in the link: tar takes
// the target as a property, 7z as the item's data.
TEST_F(WritePass, CallbackAnswers) {
  Sh("cd " + D() + " && mkdir -p cb && cd cb && printf 'data' > f.txt && ln -sf f.txt ln");
  tq::OpEnv env(nullptr, nullptr, nullptr);
  std::vector<InputEntry> inputs = Scan({P("cb/f.txt").string(), P("cb/ln").string()}, env);
  ASSERT_EQ(inputs.size(), 2u);
  ASSERT_TRUE(inputs[1].is_link);
  std::vector<UpdEntry> entries = EntriesOf(inputs);
  // A kept item has no input. Its index, 4, is the position in the old archive and unrelated to
  // its position 2 in this list.
  UpdEntry kept;
  kept.index = 4;
  kept.new_props = true;
  kept.name = "renamed";
  entries.push_back(kept);
  SourceLog log;

  for (Kind7 kind : {tq::kKindTar, tq::kKind7z}) {
    SCOPED_TRACE(kind);
    Ref<UpdateCallback> cb(new UpdateCallback(entries, kind, nullptr, env, "pw", nullptr, &log,
                                              1, 1));
    // Set to values that are not valid answers, so an output the callback fails to write is
    // noticed.
    int32_t data = -1, props = -1;
    uint32_t at = 0;
    ASSERT_EQ(cb->GetUpdateItemInfo(0, &data, &props, &at), S_OK);
    EXPECT_EQ(data, 1);
    EXPECT_EQ(props, 1);
    // All ones stands for "no item in the old archive", which goes with new data and new
    // properties.
    EXPECT_EQ(at, 0xFFFFFFFFu);
    ASSERT_EQ(cb->GetUpdateItemInfo(2, &data, &props, &at), S_OK);
    // No new data but new properties: the old packed data of item 4 is reused while the name comes
    // from the entry.
    EXPECT_EQ(data, 0);
    EXPECT_EQ(props, 1);
    EXPECT_EQ(at, 4u);
    // There are three entries, so index 3 is just past the end and must give E_INVALIDARG instead
    // of reading beyond the list.
    EXPECT_EQ(cb->GetUpdateItemInfo(3, &data, &props, &at), static_cast<HRESULT>(0x80070057u));

    Prop path, symlink, posix;
    ASSERT_EQ(cb->GetProperty(2, kpidPath, &path), S_OK);
    std::string text;
    EXPECT_TRUE(path.get_str(text) && text == "renamed");
    ASSERT_EQ(cb->GetProperty(1, kpidSymLink, &symlink), S_OK);
    ASSERT_EQ(cb->GetProperty(1, kpidPosixAttrib, &posix), S_OK);
    // For 7z the property stays empty and get_str fails, leaving `text` with the earlier name.
    // That is why the target is compared for tar only.
    EXPECT_EQ(symlink.get_str(text), kind == tq::kKindTar);
    if (kind == tq::kKindTar) { EXPECT_EQ(text, "f.txt"); }
    EXPECT_EQ(posix.vt != VT_EMPTY, kind == tq::kKindTar);

    // A link: no stream for tar (its target is a property), the target text for 7z.
    Ref<ISequentialInStream> s;
    ASSERT_EQ(cb->GetStream(1, s.out()), S_OK);
    EXPECT_EQ(static_cast<bool>(s), kind == tq::kKind7z);
    if (s) {
      char buf[16] = {};
      uint32_t got = 0;
      ASSERT_EQ(s->Read(buf, sizeof buf, &got), S_OK);
      EXPECT_EQ(std::string(buf, got), "f.txt");
    }
    // In the 7z round `s` held the link's stream until here, so an empty result shows that the old
    // one was let go.
    ASSERT_EQ(cb->GetStream(2, s.out()), S_OK);
    EXPECT_FALSE(s) << "kept items have no stream";

    // With a password given the first question says so; the plain one answers it too.
    int32_t defined = 0;
    BSTR pw = nullptr;
    ASSERT_EQ(cb->CryptoGetTextPassword2(&defined, &pw), S_OK);
    EXPECT_EQ(defined, 1);
    ASSERT_TRUE(pw);
    EXPECT_EQ(from_w(pw, std::wcslen(pw)), "pw");
    // The string was handed over to the caller, who frees it with the library's own function.
    lib().sys_free_string(pw);
  }
}

TEST_F(WritePass, PluginProgressNeverGoesBack) {
  tq::OpEnv env(nullptr, nullptr, nullptr);
  std::vector<UpdEntry> none;
  Ref<UpdateCallback> cb(new UpdateCallback(none, tq::kKind7z, nullptr, env, "", nullptr,
                                            nullptr, 1, 1));
  cb->plugin_progress = true;
  // The values used are offsets of this pass within a longer operation: `base` is added to the
  // plug-in's total, giving 1000 + 500 = 1500, and `start` to what it says is completed.
  cb->base = 1000;
  cb->start = 10;
  // Must agree with `start`, as the count is compared with what is already there and only raised.
  env.progress->bytes_done = 10;
  ASSERT_EQ(cb->SetTotal(500), S_OK);
  EXPECT_EQ(env.progress->bytes_total.load(), 1500u);
  struct Step {
    uint64_t completed;
    uint64_t done;
  };
  // Completed 100 gives 10 + 100 = 110, and a later 50 leaves it at 110. 900 exceeds the announced
  // total of 500 and is capped to 10 + 500 = 510, where the following 200 cannot lower it.
  const Step steps[] = {{100, 110}, {50, 110}, {400, 410}, {900, 510}, {200, 510}};
  for (const Step& s : steps) {
    ASSERT_EQ(cb->SetCompleted(&s.completed), S_OK);
    EXPECT_EQ(env.progress->bytes_done.load(), s.done) << s.completed;
  }
  env.progress->cancel = 1;
  // Cancelling is answered even when the plug-in passes no count, so a null pointer must not hide
  // it.
  EXPECT_EQ(cb->SetCompleted(nullptr), E_ABORT);
}

// Writes the same tree with three handlers and reads the results back with the command line tools,
// so a mistake shared by our writer and reader would still show. The empty folder matters because
// no file inside it would imply its existence.
TEST_F(WritePass, FoldersLinksAndFiles) {
  Sh("cd " + D() + " && mkdir -p tree/empty tree/sub && cd tree && printf 'abc' > sub/f.txt && "
     "ln -sf sub/f.txt link");
  struct Case {
    const char* handler;
    Kind7 kind;
    const char* target;
  };
  const Case cases[] = {{"7z", tq::kKind7z, "t.7z"}, {"tar", tq::kKindTar, "t.tar"},
                        {"wim", tq::kKindWim, "t.wim"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handler);
    // The environment is new for each handler because it carries the report, whose output path is
    // checked below.
    tq::OpEnv env(nullptr, nullptr, nullptr);
    std::vector<InputEntry> inputs = Scan({P("tree").string()}, env);
    std::vector<UpdEntry> entries = EntriesOf(inputs);
    SourceLog log;
    ASSERT_EQ(Write(c.handler, c.kind, entries, P(c.target), env, log), TQ_OK);
    EXPECT_EQ(env.report->output, P(c.target).string());
    const std::string q = Quote(P(c.target).string());
    Out("7z t " + q);
    const std::string list = Out("7z l -slt " + q);
    EXPECT_NE(list.find("Path = tree/empty"), std::string::npos) << list;
    EXPECT_EQ(Out("7z e -so " + q + " tree/sub/f.txt"), "abc");
    if (c.kind == tq::kKindTar) {
      const std::string tv = Out("tar -tvf " + q);
      EXPECT_NE(tv.find("tree/link -> sub/f.txt"), std::string::npos) << tv;
    }
    if (c.kind == tq::kKind7z) {
      // The link is stored as its target text.
      EXPECT_EQ(Out("7z e -so -snl- " + q + " tree/link"), "sub/f.txt");
    }
  }
  // Only a folder: a 7z of one folder is written.
  tq::OpEnv env(nullptr, nullptr, nullptr);
  // Here the archive has no file data at all, a case apart from the tree above, where the folder
  // is stored alongside files.
  std::vector<InputEntry> inputs = Scan({P("tree/empty").string()}, env);
  std::vector<UpdEntry> entries = EntriesOf(inputs);
  SourceLog log;
  ASSERT_EQ(Write("7z", tq::kKind7z, entries, P("folder.7z"), env, log), TQ_OK);
  const std::string list = Out("7z l -slt " + Quote(P("folder.7z").string()));
  EXPECT_NE(list.find("Attributes = D"), std::string::npos) << list;
}

// What a reader following the output as the plug-in writes it is handed: the tar writer
// only appends, so the whole file; the 7z writer goes back to its start header at the end.
TEST_F(WritePass, WhatAFollowerOfTheOutputSees) {
  // Random data does not compress, so about 3 MB really pass through the output before the 7z
  // writer returns to the start.
  Sh("cd " + D() + " && mkdir -p follow && head -c 3000000 /dev/urandom > follow/big.bin && "
     "printf 'abc' > follow/small.txt && ln -sf small.txt follow/link");
  struct Case {
    const char* handler;
    Kind7 kind;
    const char* target;
    bool whole;  // handed on up to its end, else stopped
  };
  const Case cases[] = {{"tar", tq::kKindTar, "f.tar", true}, {"7z", tq::kKind7z, "f.7z", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handler);
    tq::OpEnv env(nullptr, nullptr, nullptr);
    std::vector<InputEntry> inputs = Scan({P("follow").string()}, env);
    std::vector<UpdEntry> entries = EntriesOf(inputs);
    tq::FileFeed feed;
    // The place is made here rather than through Write, because the feed has to be attached before
    // the pass begins.
    tq::OutputPlace place = Place(P(c.target));
    place.feed = &feed;
    Ref<IOutArchive> w = Writer(c.handler);
    ASSERT_TRUE(w);
    SourceLog log;
    ASSERT_EQ(write_archive(w.get(), entries, c.kind, nullptr, place, 0, env, "", nullptr, log, 1,
                            1, UINT64_MAX),
              TQ_OK);
    // Looked at after the pass has ended: a follower of the tar may read up to the final file
    // size, while the 7z feed has been stopped because bytes already handed on were rewritten.
    const tq::FileFeed::View v = feed.now();
    EXPECT_EQ(v.stopped, !c.whole);
    if (c.whole) {
      EXPECT_EQ(v.ready, fs::file_size(P(c.target)));
    }
  }
}

// The difference between the two rounds is `replaces`. A plain input that cannot be opened is
// skipped and the pass succeeds; a replacing one fails the pass, and it takes the retry to produce
// an archive without it. After the retry both rounds must look the same.
TEST_F(WritePass, InputsThatCannotBeOpened) {
  Sh("cd " + D() + " && mkdir -p gone && cd gone && echo a > a.txt && echo b > b.txt && "
     "echo c > c.txt");
  for (bool replaces : {false, true}) {
    SCOPED_TRACE(replaces ? "replacing input" : "plain input");
    tq::OpEnv env(nullptr, nullptr, nullptr);
    std::vector<InputEntry> inputs =
        Scan({P("gone/a.txt").string(), P("gone/b.txt").string(), P("gone/c.txt").string()}, env);
    ASSERT_EQ(inputs.size(), 3u);
    // Changed after the scan, so the entry is complete and the failure appears only when the pass
    // opens the source.
    inputs[1].disk_path += ".missing";
    inputs[1].replaces = replaces;
    std::vector<UpdEntry> entries = EntriesOf(inputs);
    const fs::path target = P(replaces ? "r.7z" : "p.7z");
    {
      // One pass alone: a replacing input that cannot be opened fails it.
      SourceLog log;
      EXPECT_EQ(Write("7z", tq::kKind7z, entries, target, env, log),
                replaces ? TQ_CANNOT_READ : TQ_OK);
      // Logged under the entry's number, 1, whichever way the pass ended.
      EXPECT_EQ(log.open_errors.count(1), 1u);
      // A failed pass must leave nothing at the target, not even a partial archive.
      EXPECT_EQ(fs::exists(target), !replaces);
    }
    std::vector<bool> bad;
    // A second environment, so that problems reported by the single pass are not counted with
    // those of the retry.
    tq::OpEnv env2(nullptr, nullptr, nullptr);
    const Pass p = Retry("7z", tq::kKind7z, entries, target, env2, bad);
    ASSERT_EQ(p.result, TQ_OK);
    EXPECT_EQ(bad, (std::vector<bool>{false, true, false}));
    ASSERT_EQ(p.problems.size(), 1u);
    // The report names the entry by its archive name, not by the altered path on disk.
    EXPECT_EQ(p.problems[0].path, "b.txt");
    EXPECT_EQ(p.problems[0].kind, static_cast<uint32_t>(TQ_PROBLEM_INPUT));
    EXPECT_EQ(p.problems[0].detail, std::strerror(ENOENT));
    const std::string list = Out("7z l -slt " + Quote(target.string()));
    EXPECT_NE(list.find("Path = a.txt"), std::string::npos);
    EXPECT_NE(list.find("Path = c.txt"), std::string::npos);
    EXPECT_EQ(list.find("Path = b.txt"), std::string::npos);
  }
  // Nothing left to write: 12 and no archive.
  tq::OpEnv env(nullptr, nullptr, nullptr);
  // With the only input marked bad there is nothing to write, so the result is the read error
  // itself and not an empty archive.
  std::vector<InputEntry> inputs = Scan({P("gone/a.txt").string()}, env);
  inputs[0].disk_path += ".missing";
  std::vector<UpdEntry> entries = EntriesOf(inputs);
  std::vector<bool> bad;
  EXPECT_EQ(Retry("7z", tq::kKind7z, entries, P("none.7z"), env, bad).result, TQ_CANNOT_READ);
  EXPECT_FALSE(fs::exists(P("none.7z")));
}

// The retry's rules over scripted passes: what each pass logged and answered.
TEST_F(WritePass, RetryLeavesOutWhatFailsOrKeepsChanging) {
  Sh("cd " + D() + " && mkdir -p retry && cd retry && echo a > a && echo b > b && echo c > c");
  // What one pass pretends to have met: the entries logged as changed, unreadable or unopened, by
  // number, and the result it returns.
  struct Script {
    std::set<uint64_t> changed;
    std::map<uint64_t, std::string> read_errors, open_errors;
    tq_result result;
  };
  struct Case {
    const char* what;
    std::vector<Script> passes;
    tq_result result;
    std::vector<bool> bad;
    std::vector<std::pair<std::string, std::string>> reports;  // path, detail
  };
  const std::string kChanged = "file changed while compressing";
  // A change is forgiven once: a failed pass is repeated with the entry, and a second failed pass
  // leaves it out. A read error leaves it out immediately. Retrying depends on the result being
  // TQ_CANNOT_READ and on the log naming a source, so a write failure ends at once. In the
  // cancelled row the bad mark remains although nothing is reported.
  const Case cases[] = {
      {"changed in two failed passes: left out",
       {{{0}, {}, {}, TQ_CANNOT_READ}, {{0}, {}, {}, TQ_CANNOT_READ}, {{}, {}, {}, TQ_OK}},
       TQ_OK, {true, false, false}, {{"a", kChanged}}},
      {"changed once, then written: kept and noted",
       {{{1}, {}, {}, TQ_CANNOT_READ}, {{1}, {}, {}, TQ_OK}},
       TQ_OK, {false, false, false}, {{"b", kChanged}}},
      {"a read error: left out at once",
       {{{}, {{2, "Input/output error"}}, {}, TQ_CANNOT_READ}, {{}, {}, {}, TQ_OK}},
       TQ_OK, {false, false, true}, {{"c", "Input/output error"}}},
      {"not opened in a pass that succeeded: reported, not retried",
       {{{}, {}, {{1, "No such file or directory"}}, TQ_OK}},
       TQ_OK, {false, true, false}, {{"b", "No such file or directory"}}},
      {"a failure that is not the sources': no retry",
       {{{0}, {{1, "x"}}, {}, TQ_CANNOT_WRITE}},
       TQ_CANNOT_WRITE, {false, false, false}, {}},
      {"12 with nothing to leave out: no retry",
       {{{}, {}, {}, TQ_CANNOT_READ}},
       TQ_CANNOT_READ, {false, false, false}, {}},
      {"cancelled: nothing reported",
       {{{}, {{0, "x"}}, {}, TQ_CANNOT_READ}, {{}, {}, {}, TQ_CANCELLED}},
       TQ_CANCELLED, {true, false, false}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tq::OpEnv env(nullptr, nullptr, nullptr);
    std::vector<InputEntry> inputs =
        Scan({P("retry/a").string(), P("retry/b").string(), P("retry/c").string()}, env);
    std::vector<UpdEntry> entries = EntriesOf(inputs);
    std::vector<bool> bad(3, false);
    size_t pass = 0;
    // Stands in for a real pass: no archive is written, and the files on disk serve only to give
    // the scan three entries.
    const tq_result r = make_without_bad(entries, bad, env, [&](SourceLog& log) -> tq_result {
      EXPECT_LT(pass, c.passes.size());
      // The expectation above does not stop the function, so this return prevents reading past the
      // script and ends a retry that went on too long.
      if (pass >= c.passes.size()) return TQ_INTERNAL_ERROR;
      const Script& s = c.passes[pass++];
      log.changed = s.changed;
      log.read_errors = s.read_errors;
      log.open_errors = s.open_errors;
      return s.result;
    });
    EXPECT_EQ(r, c.result);
    // Together with the check inside the function this fixes the number of passes exactly, so a
    // retry that is missing is caught as well as one too many.
    EXPECT_EQ(pass, c.passes.size());
    EXPECT_EQ(bad, c.bad);
    std::vector<std::pair<std::string, std::string>> got;
    for (const tq_report::Entry& e : env.report->entries) {
      EXPECT_EQ(e.kind, static_cast<uint32_t>(TQ_PROBLEM_INPUT));
      got.emplace_back(e.path, e.detail);
    }
    EXPECT_EQ(got, c.reports);
  }
}

// An input that was empty when measured gets data while the pass runs. The plug-in does not open
// it, so a read cannot reveal the change. For a replacing input the data must end up in the
// archive, for a plain one a note is enough.
TEST_F(WritePass, EmptyFileThatGainsData) {
  Sh("cd " + D() + " && mkdir -p late && head -c 300000 /dev/urandom > late/b.bin");
  for (bool replaces : {false, true}) {
    SCOPED_TRACE(replaces ? "replacing input" : "plain input");
    // Empties the file again, as the first round leaves its late data in it.
    Sh("cd " + D() + " && : > late/e.txt");
    tq::OpEnv env(nullptr, nullptr, nullptr);
    std::vector<InputEntry> inputs = Scan({P("late/b.bin").string(), P("late/e.txt").string()}, env);
    ASSERT_EQ(inputs.size(), 2u);
    ASSERT_EQ(inputs[1].size, 0u);
    inputs[1].replaces = replaces;
    std::vector<UpdEntry> entries = EntriesOf(inputs);
    // Paused, the pass cannot end; once its output exists (after the sizes were settled)
    // the empty file, which the plug-in stores without reading, gets data.
    env.progress->paused = 1;
    // This thread waits for the temporary output, writes the file and resumes the pass, which
    // meanwhile is held by the pause on the main thread. Starting it earlier than the pass is
    // harmless because it waits for the pass's own output.
    std::thread writer([&] {
      auto has_temporary = [&] {
        for (const auto& e : fs::directory_iterator(dir->path()))
          if (e.path().filename().string().find(".tqtmp-") != std::string::npos) return true;
        return false;
      };
      while (!has_temporary()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // The stream is a temporary, destroyed at the end of the statement, so the data is written
      // and the file closed before the pass resumes.
      std::ofstream(P("late/e.txt")) << "late data";
      {
        // Changing the flag under the lock keeps the wake-up from being lost between the waiting
        // side's check of the flag and its going to sleep.
        std::lock_guard<std::mutex> guard(env.progress->lock);
        env.progress->paused = 0;
      }
      env.progress->wake.notify_all();
    });
    // Separate targets, so the second round cannot pass by reading the archive of the first.
    const fs::path target = P(replaces ? "late_r.7z" : "late_p.7z");
    std::vector<bool> bad;
    const Pass p = Retry("7z", tq::kKind7z, entries, target, env, bad);
    // Must come before the assertions: a failed one returns from the test, and destroying a thread
    // that was not joined ends the process.
    writer.join();
    ASSERT_EQ(p.result, TQ_OK);
    const std::string q = Quote(target.string());
    if (replaces) {
      // The failed pass made the next one measure it again: the data is stored.
      EXPECT_TRUE(p.problems.empty());
      EXPECT_EQ(Out("7z e -so " + q + " e.txt"), "late data");
    } else {
      // The plain input stays in the archive with its measured, empty content, and the report
      // tells the user that it changed.
      ASSERT_EQ(p.problems.size(), 1u);
      EXPECT_EQ(p.problems[0].path, "e.txt");
      EXPECT_EQ(p.problems[0].detail, "file changed while compressing");
      EXPECT_EQ(Out("7z e -so " + q + " e.txt"), "");
    }
  }
}

}  // namespace
