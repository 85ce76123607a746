// The extraction run through the C interface with the real plug-in: which entries the
// writer pool takes, a full disk, hard links copied or extracted again, huge sparse members.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/RefusingNew.h"
#include "tests/support/TestSupport.h"
#include "tests/tq/sevenzip/archive_testutil.h"
#include "tq/ops/extract_sink.h"
#include "tq/sevenzip/in_streams.h"
#include "tq/sevenzip/sz_extract.h"
#include "tq/sevenzip/sz_pool.h"
#include "tq/tq.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Quote;
using testsz::Sh;

using testsz::Problem;

// Answers every clash with replace and notes on which thread the sink asked.
struct Clashes {
  std::mutex lock;
  std::map<std::string, std::thread::id> threads;
  std::function<void(const std::string&)> on_clash;

  static tq_conflict_action Answer(void* user, const tq_conflict_info* info, bool*) {
    auto* c = static_cast<Clashes*>(user);
    const std::string name = info->item_name;
    if (c->on_clash) c->on_clash(name);
    std::lock_guard<std::mutex> guard(c->lock);
    c->threads[name] = std::this_thread::get_id();
    return TQ_CONFLICT_REPLACE;
  }
};

tq_result Extract(const std::string& archive, const std::string& dest, uint32_t threads,
                  std::vector<Problem>* problems = nullptr, Clashes* clashes = nullptr) {
  tq_callbacks cb{};
  cb.user = clashes;
  cb.conflict = &Clashes::Answer;
  return testsz::ExtractC(archive, dest, {threads, nullptr, clashes ? &cb : nullptr, problems});
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SzRun : public testsz::ArchiveSuite {
 protected:
  static void SetUpTestSuite() {
    ArchiveSuite::SetUpTestSuite();
    Sh("cd " + D() + " && mkdir -p pool && cd pool && head -c 1048576 /dev/urandom > at && "
       "head -c 1048577 /dev/urandom > over && printf small > small && "
       "tar cf ../pool.tar at over small");
    Sh("cd " + D() + " && mkdir -p hl && cd hl && head -c 5000 /dev/urandom > src && "
       "printf other > zz && ln src link && tar cf ../hl.tar src zz link && "
       "tar cf ../bad_link.tar -P --transform 's,^link$,../x,' src link");
  }

  static std::string Dest(const std::string& name) {
    const fs::path p = P(name);
    fs::remove_all(p);
    fs::create_directories(p);
    return p.string();
  }
};

TEST_F(SzRun, EntriesUpToOneMebibyteGoThroughThePool) {
  struct Case {
    uint32_t threads;
    uint64_t move_at;  // where a buffered entry moves to a file; 0 for the 2 MiB
    bool pooled_at, pooled_over, pooled_small;
  };
  // A buffer that outgrows its bound (here 300000 bytes, past two of the library's 128 KiB
  // writes) moves to a file the decoding thread writes, with what it held first.
  for (Case c : {Case{4, 0, true, false, true}, Case{1, 0, false, false, false},
                 Case{4, 300000, false, false, true}}) {
    SCOPED_TRACE(std::to_string(c.threads) + " " + std::to_string(c.move_at));
    const std::string out = Dest("pool_out");
    for (const char* n : {"at", "over", "small"}) std::ofstream(fs::path(out) / n) << "old";
    Clashes clashes;
    tq::sz::buffer_move_at.store(c.move_at);
    const tq_result r = Extract(P("pool.tar").string(), out, c.threads, nullptr, &clashes);
    tq::sz::buffer_move_at.store(0);
    ASSERT_EQ(r, TQ_OK);
    const auto me = std::this_thread::get_id();
    ASSERT_EQ(clashes.threads.size(), 3u);
    EXPECT_EQ(clashes.threads["at"] != me, c.pooled_at);
    EXPECT_EQ(clashes.threads["over"] != me, c.pooled_over);
    EXPECT_EQ(clashes.threads["small"] != me, c.pooled_small);
    for (const char* n : {"at", "over", "small"})
      EXPECT_TRUE(Slurp(fs::path(out) / n) == Slurp(P("pool") / n)) << n;
  }
}

TEST_F(SzRun, FullDiskEndsTheRunWithSix) {
  struct Case {
    int32_t error;
    uint32_t threads;
  };
  for (Case c : {Case{ENOSPC, 1}, Case{ENOSPC, 4}, Case{EDQUOT, 4}}) {
    SCOPED_TRACE(std::to_string(c.error) + " " + std::to_string(c.threads));
    const std::string out = Dest("full_out");
    tq::sink_write_fault.store(c.error);
    std::vector<Problem> problems;
    const tq_result r = Extract(P("pool.tar").string(), out, c.threads, &problems);
    tq::sink_write_fault.store(0);
    EXPECT_EQ(r, TQ_CANNOT_WRITE);
    EXPECT_TRUE(std::any_of(problems.begin(), problems.end(),
                            [](const Problem& p) { return p.kind == TQ_PROBLEM_WRITE; }));
  }
}

// A pool worker that runs out of memory on an entry (the first it takes, or a later one; at
// its first allocation for it or further on) ends the run with no memory: the process goes
// on, the run does not wait for the entry for ever, and the entry is on disk whole, as it was
// before, or not at all, never cut short nor left in a part file.
TEST_F(SzRun, APoolWorkerOutOfMemoryEndsTheRunWithEight) {
  struct Case {
    const char* entry;
    int passes;  // the worker's allocations for the entry given before the refusal
    bool existing;
  };
  // Past 4 passes the refusal falls after the file is made (new) or the part file is (replacing).
  const Case cases[] = {{"at", 0, false},   {"small", 0, false}, {"at", 1, false},
                        {"at", 3, false},   {"at", 5, false},    {"at", 6, false},
                        {"at", 7, false},   {"at", 8, false},    {"at", 0, true},
                        {"at", 5, true},    {"at", 8, true},     {"at", 12, true},
                        {"small", 2, true}};
  const std::thread::id caller = std::this_thread::get_id();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " after " + std::to_string(c.passes) +
                 (c.existing ? ", replacing" : ", new"));
    const std::string out = Dest("oom_out");
    if (c.existing)
      for (const char* n : {"at", "over", "small"}) std::ofstream(fs::path(out) / n) << "old";
    std::atomic<bool> refused{false}, onCaller{false};
    tq::sz::set_write_pool_task_hook([&](const std::string& name) {
      if (std::this_thread::get_id() == caller) onCaller = true;
      if (name == c.entry && !refused.exchange(true)) testsupport::RefuseNewAfter(c.passes, 1);
    });
    Clashes clashes;
    alarm(60);  // a lost entry would hang the run: end the test instead
    const tq_result r = Extract(P("pool.tar").string(), out, 4, nullptr, &clashes);
    alarm(0);
    tq::sz::set_write_pool_task_hook(nullptr);
    EXPECT_TRUE(refused);
    EXPECT_FALSE(onCaller);
    EXPECT_EQ(r, TQ_NO_MEMORY);
    const fs::path at = fs::path(out) / c.entry;
    if (fs::exists(at)) {
      const std::string now = Slurp(at);
      EXPECT_TRUE(now == Slurp(P("pool") / c.entry) || (c.existing && now == "old"))
          << "cut short: " << now.size() << " bytes";
    }
    for (const auto& e : fs::directory_iterator(out))
      EXPECT_EQ(e.path().filename().string().find(".tqpart-"), std::string::npos) << e.path();
  }
}

TEST_F(SzRun, HardLinksCopyTheWrittenSource) {
  const std::string out = Dest("hl_out");
  std::vector<Problem> problems;
  ASSERT_EQ(Extract(P("hl.tar").string(), out, 1, &problems), TQ_OK);
  EXPECT_TRUE(problems.empty());
  const std::string want = Slurp(P("hl/src"));
  EXPECT_TRUE(Slurp(fs::path(out) / "link") == want);
  // An independent file, never a hard link.
  EXPECT_EQ(fs::hard_link_count(fs::path(out) / "src"), 1u);
  EXPECT_EQ(fs::hard_link_count(fs::path(out) / "link"), 1u);
}

TEST_F(SzRun, AReplacedSourceIsExtractedAgain) {
  const std::string out = Dest("hl_replaced");
  std::ofstream(fs::path(out) / "zz") << "clash";
  Clashes clashes;
  // While the entry after the source is placed, someone swaps the source's file.
  clashes.on_clash = [&](const std::string& name) {
    if (name != "zz") return;
    // Made beside it first, so that the new file cannot reuse the old inode.
    std::ofstream(fs::path(out) / "src.new") << "REPLACED";
    fs::rename(fs::path(out) / "src.new", fs::path(out) / "src");
  };
  ASSERT_EQ(Extract(P("hl.tar").string(), out, 1, nullptr, &clashes), TQ_OK);
  EXPECT_TRUE(Slurp(fs::path(out) / "link") == Slurp(P("hl/src")));
  EXPECT_EQ(Slurp(fs::path(out) / "src"), "REPLACED");
}

TEST_F(SzRun, AHardLinkNamedOutsideStaysInside) {
  const std::string out = Dest("bad_link_out");
  std::vector<Problem> problems;
  const tq_result r = Extract(P("bad_link.tar").string(), out, 1, &problems);
  EXPECT_TRUE(r == TQ_OK || r == TQ_FINISHED_WITH_ERRORS) << r;
  EXPECT_FALSE(fs::exists(fs::path(out).parent_path() / "x"));
  EXPECT_EQ(problems.size(), 1u);
  for (const auto& e : fs::recursive_directory_iterator(out))
    EXPECT_EQ(fs::canonical(e.path()).string().rfind(fs::canonical(out).string(), 0), 0u);
}

TEST_F(SzRun, JobNamesAndWrittenFiles) {
  std::unique_ptr<tq::Archive> a;
  ASSERT_EQ(testsz::OpenFile(P("hl.tar").string(), a), TQ_OK);
  auto& sz = testsz::Sz(a);
  ASSERT_EQ(sz.handler_count, 3u);  // src, zz, link
  tq::OpEnv env(nullptr, nullptr, nullptr);
  tq::SinkConfig config;
  config.destination = Dest("job_out");
  tq::ExtractSink sink(config, env);
  const std::vector<std::string> names{"given"};
  tq::sz::ExtractJob job(sz, sink, env, *sz.book, &names);
  EXPECT_EQ(job.path(0), "given");
  EXPECT_EQ(job.path(1), "zz");  // past the caller's list: the archive's own name
  EXPECT_EQ(job.path(99), "");

  const std::string one = P("hl/src").string(), two = P("hl/zz").string();
  job.wrote(1, one);  // no hard link copies zz
  EXPECT_TRUE(job.written.empty());
  job.link_sources = {0, 1};
  job.wrote(0, one);
  job.wrote(0, two);  // the later file replaces the record
  ASSERT_EQ(job.written.count(0), 1u);
  EXPECT_EQ(job.written[0].path, two);
  struct stat st;
  ASSERT_EQ(lstat(two.c_str(), &st), 0);
  EXPECT_EQ(job.written[0].inode, static_cast<uint64_t>(st.st_ino));
  job.redirections[1] = 2;  // zz written under a link's name belongs to the link
  job.wrote(1, one);
  EXPECT_EQ(job.written.count(1), 0u);
  job.wrote(0, P("hl/missing").string());
  EXPECT_EQ(job.written[0].path, two);
}

// A hard link shares its name with a later entry: the entries of that name run in archive
// order, so the later entry's data is what stays.
TEST_F(SzRun, EntriesSharingANameWithAHardLinkRunInOrder) {
  Sh("cd " + D() + " && mkdir -p sn && cd sn && printf AAAA > a && ln a l && printf BBBB > bfile && "
     "tar cf ../sn.tar --transform 's,^l$,b,' a l && "
     "tar rf ../sn.tar --transform 's,^bfile$,b,' bfile");
  for (uint32_t threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    const std::string out = Dest("sn_out");
    Clashes clashes;
    std::vector<Problem> problems;
    ASSERT_EQ(Extract(P("sn.tar").string(), out, threads, &problems, &clashes), TQ_OK);
    EXPECT_EQ(Slurp(fs::path(out) / "a"), "AAAA");
    EXPECT_EQ(Slurp(fs::path(out) / "b"), "BBBB");
  }
}

// The pool's queue holds at most 8192 tasks and 64 MiB, but an empty queue takes a task of
// any size. Its one worker is held in the clash question of a file that already exists.
TEST_F(SzRun, ThePoolQueueBlocksWhenFull) {
  using Task = tq::sz::WritePool::Task;
  auto task = [](const std::string& name, size_t size) {
    Task t;
    t.item.name = name;
    t.item.size = size;
    t.data.assign(size, 'x');
    return t;
  };
  struct Case {
    const char* what;
    std::vector<size_t> queued;  // sizes put while the worker is held; they fit
    size_t blocked;              // the size of the put that must wait
  };
  const Case cases[] = {
      {"bytes: an empty queue takes 80 MiB", {80u << 20}, 1},
      {"bytes: 40 MiB and 30 MiB", {40u << 20}, 30u << 20},
      {"tasks", std::vector<size_t>(tq::sz::WritePool::kMaxTasks, 1), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dest = Dest("queue");
    testsupport::WriteText(fs::path(dest) / "held", "old");
    std::mutex lock;
    std::condition_variable changed;
    bool asked = false, released = false;
    Clashes clashes;
    clashes.on_clash = [&](const std::string&) {
      std::unique_lock<std::mutex> guard(lock);
      asked = true;
      changed.notify_all();
      changed.wait(guard, [&] { return released; });
    };
    tq_callbacks cb{};
    cb.user = &clashes;
    cb.conflict = &Clashes::Answer;
    tq::OpEnv env(&cb, nullptr, nullptr);
    tq::SinkConfig config;
    config.destination = dest;
    config.download_mark = false;
    tq::ExtractSink sink(config, env);
    {
      tq::sz::WritePool pool(sink, env, 1, nullptr);
      pool.put(task("held", 3));
      {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return asked; });
      }
      for (size_t i = 0; i < c.queued.size(); ++i) pool.put(task("q" + std::to_string(i), c.queued[i]));
      std::atomic<bool> put{false};
      std::thread waiting([&] {
        pool.put(task("last", c.blocked));
        put = true;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_FALSE(put.load()) << "the full queue took one more task";
      {
        std::lock_guard<std::mutex> guard(lock);
        released = true;
      }
      changed.notify_all();
      waiting.join();
      pool.flush();
      EXPECT_FALSE(pool.failed.load());
    }
    EXPECT_EQ(fs::file_size(fs::path(dest) / "last"), c.blocked);
    EXPECT_EQ(fs::file_size(fs::path(dest) / "q0"), c.queued[0]);
    EXPECT_EQ(Slurp(fs::path(dest) / "held"), "xxx");
  }
}

// The archive fails to read in the first entry of a solid block while the library skips
// it on its way to the one asked for: that entry was never reached.
TEST_F(SzRun, AnEntryTheLibraryNeverReachesIsReported) {
  Sh("cd " + D() + " && mkdir -p unreached && cd unreached && head -c 1000000 /dev/urandom > first && "
     "printf wanted > second && 7z a -bd -ms=on ../unreached.7z first second > /dev/null");
  tq_archive* a = nullptr;
  ASSERT_EQ(tq_archive_open(P("unreached.7z").c_str(), nullptr, nullptr, &a), TQ_OK);
  std::vector<uint32_t> wanted;
  for (uint64_t i = 0; i < tq_archive_count(a); ++i) {
    tq_item_info info;
    ASSERT_TRUE(tq_archive_item(a, i, &info));
    if (std::string(info.path) == "second") wanted.push_back(static_cast<uint32_t>(i));
  }
  ASSERT_EQ(wanted.size(), 1u);
  const std::string out = Dest("unreached_out");
  tq_extract_options o;
  tq_extract_options_default(&o);
  o.destination = out.c_str();
  o.download_mark = 0;
  tq_report* report = tq_report_new();
  tq::sz::archive_read_fault_at.store(1000);
  const tq_result r = tq_archive_extract(a, &o, wanted.data(), wanted.size(), nullptr, nullptr, report);
  tq::sz::archive_read_fault_at.store(~uint64_t(0));
  EXPECT_EQ(r, TQ_FINISHED_WITH_ERRORS);
  ASSERT_EQ(tq_report_count(report), 1u);
  const char *path, *detail;
  int32_t kind;
  ASSERT_TRUE(tq_report_get(report, 0, &path, &kind, &detail));
  EXPECT_STREQ(path, "second");
  EXPECT_EQ(kind, TQ_PROBLEM_UNSUPPORTED);
  EXPECT_STREQ(detail, "not extracted (0x88000005)");  // EIO as the library's code
  EXPECT_FALSE(fs::exists(fs::path(out) / "second"));
  tq_report_free(report);
  tq_archive_close(a);
}

TEST_F(SzRun, LinkBudgetFollowsTheArchiveSize) {
  struct Case {
    uint64_t size, budget;
  };
  const Case cases[] = {
      {0, 0x40000000},
      {0x1000000, 0x40000000},
      {0x1000001, 0x1000001ull * 64},
      {10ull << 30, 640ull << 30},
      {1ull << 58, ~0ull},  // 64 times it does not fit
      {~0ull, ~0ull},
  };
  for (const Case& c : cases) EXPECT_EQ(tq::sz::link_budget(c.size), c.budget) << c.size;
}

// Five hard links to a 300 MiB member of a 20 KiB tar: the member is sparse, so every link
// is extracted again from the archive and counts its listed size; the 1 GiB budget takes
// three and refuses the rest, and the copies are holes, not 900 MiB of written zeros.
TEST_F(SzRun, LinksToALargeSourceStopAtTheBudget) {
  Sh("cd " + D() + " && mkdir -p bomb && cd bomb && truncate -s 300M src && printf tail >> src && "
     "for i in 1 2 3 4 5; do ln -f src l$i; done && "
     "tar --format=pax --sparse --sparse-version=1.0 -cf ../bomb.tar src l1 l2 l3 l4 l5 && "
     "rm -f src l1 l2 l3 l4 l5");
  const uint64_t real = 300ull * 1048576 + 4;
  for (uint32_t threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    const std::string out = Dest("bomb_out");
    std::vector<Problem> problems;
    EXPECT_EQ(Extract(P("bomb.tar").string(), out, threads, &problems), TQ_FINISHED_WITH_ERRORS);
    std::sort(problems.begin(), problems.end(),
              [](const Problem& a, const Problem& b) { return a.path < b.path; });
    ASSERT_EQ(problems.size(), 2u);
    for (size_t i = 0; i < problems.size(); ++i) {
      EXPECT_EQ(problems[i].path, "l" + std::to_string(4 + i));
      EXPECT_EQ(problems[i].kind, TQ_PROBLEM_UNSUPPORTED);
      EXPECT_EQ(problems[i].detail,
                "not extracted: the hard links in this archive copy more than 1024 MB (a link "
                "bomb?)");
    }
    for (const char* name : {"src", "l1", "l2", "l3"}) {
      SCOPED_TRACE(name);
      const fs::path f = fs::path(out) / name;
      struct stat st;
      ASSERT_EQ(stat(f.c_str(), &st), 0);
      EXPECT_EQ(static_cast<uint64_t>(st.st_size), real);
      EXPECT_EQ(st.st_nlink, 1u);  // an independent file, not a link
      EXPECT_LT(st.st_blocks, 2048);  // at most 1 MiB really written
      std::ifstream in(f, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(real - 4));
      char end[4] = {};
      in.read(end, 4);
      EXPECT_EQ(std::string(end, 4), "tail");
    }
    EXPECT_FALSE(fs::exists(fs::path(out) / "l4"));
    EXPECT_FALSE(fs::exists(fs::path(out) / "l5"));
  }
}

// A pax sparse member of 2^61 bytes holding five: a hole, never written zeros, and a size the
// file system refuses is a reported failure.
TEST_F(SzRun, HugeSparseMemberIsAHole) {
  std::ofstream(P("huge.py")) << "import io, tarfile\n"
      "data = b'1\\n0\\n5\\n'.ljust(512, b'\\0') + b'hello'\n"
      "t = tarfile.TarInfo('GNUSparseFile.0/huge')\n"
      "t.size = len(data)\n"
      "t.pax_headers = {'GNU.sparse.major': '1', 'GNU.sparse.minor': '0',\n"
      "                 'GNU.sparse.name': 'huge', 'GNU.sparse.realsize': str(2**61)}\n"
      "with tarfile.open('huge.tar', 'w', format=tarfile.PAX_FORMAT) as f:\n"
      "    f.addfile(t, io.BytesIO(data))\n";
  Sh("cd " + D() + " && python3 huge.py");
  const std::string out = Dest("huge_out");
  std::vector<Problem> problems;
  const tq_result r = Extract(P("huge.tar").string(), out, 1, &problems);
  EXPECT_EQ(r, TQ_FINISHED_WITH_ERRORS);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].path, "huge");
  EXPECT_EQ(problems[0].kind, TQ_PROBLEM_WRITE);
  struct stat st;
  if (stat((fs::path(out) / "huge").c_str(), &st) == 0) { EXPECT_LT(st.st_blocks, 64); }
}

}  // namespace
