// Password discovery over real encrypted 7z archives: which password is chosen, whether it
// is proven, how many test-decodings it costs and when the user is asked.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/tq/sevenzip/archive_testutil.h"
#include "tq/ops/op_env.h"
#include "tq/sevenzip/sz_password.h"
#include "tq/tq.h"

namespace {

using testsz::ArchiveSuite;
using testsz::OpenFile;
using testsz::Sh;
using testsz::Sz;
using Limits = tq::SevenZipArchive::FindLimits;

// Answers password questions from a script; an exhausted script dismisses the question.
struct Typist {
  std::vector<std::string> answers;
  bool remember = true;
  int calls = 0;
  std::string last_item;

  static bool Answer(void* user, const char*, const char* item, int32_t, char* buffer,
                     uint64_t capacity, bool* remember) {
    auto* t = static_cast<Typist*>(user);
    t->last_item = item ? item : "";
    const size_t n = static_cast<size_t>(t->calls++);
    if (n >= t->answers.size()) return false;
    const std::string& a = t->answers[n];
    if (a.size() >= capacity) return false;
    std::memcpy(buffer, a.c_str(), a.size() + 1);
    *remember = t->remember;
    return true;
  }
  tq_callbacks Callbacks() {
    tq_callbacks c{};
    c.user = this;
    c.password = &Answer;
    return c;
  }
};

int64_t Handler(tq::SevenZipArchive& a, const std::string& path) {
  for (size_t i = 0; i < a.items.size(); ++i)
    if (a.items[i].path == path) return a.item_to_handler[i];
  return -1;
}

std::vector<uint32_t> AllHandlers(tq::SevenZipArchive& a) {
  std::vector<uint32_t> out;
  for (uint32_t h = 0; h < a.handler_count; ++h) out.push_back(h);
  return out;
}

class SzPassword : public ArchiveSuite {
 protected:
  static void SetUpTestSuite() {
    ArchiveSuite::SetUpTestSuite();
    // Five entries in five blocks (not solid), sizes 40, 10, 30, 20, 50.
    Sh("cd " + D() + " && mkdir -p five && cd five && "
       "head -c 40 /dev/urandom > a && head -c 10 /dev/urandom > b && "
       "head -c 30 /dev/urandom > c && head -c 20 /dev/urandom > d && "
       "head -c 50 /dev/urandom > e && 7z a -bd -ms=off -pright ../five.7z a b c d e >/dev/null");
    // One archive under two passwords: two updates.
    Sh("cd " + D() + " && mkdir -p two && cd two && printf 'first entry' > x && "
       "printf 'second entry' > y && 7z a -bd -pAAA ../two.7z x >/dev/null && "
       "7z a -bd -pBBB ../two.7z y >/dev/null");
    // A password outside ASCII, stored in its composed form.
    Sh("cd " + D() + " && mkdir -p acc && cd acc && printf 'accented' > z && "
       "LC_ALL=C.UTF-8 7z a -bd -p$(printf '\\303\\251t\\303\\251') ../acc.7z z >/dev/null");
  }
};

TEST_F(SzPassword, SamplesAreTheCheapestOfDistinctBlocks) {
  using tq::sz::SampleEntry;
  struct Case {
    std::vector<SampleEntry> in;
    std::vector<uint32_t> handlers;
  };
  const Case cases[] = {
      {{}, {}},
      {{{0, 1, 50}, {1, 2, 10}, {2, 3, 30}, {3, 4, 20}}, {1, 3, 2}},
      // One block: its cheapest entry only.
      {{{0, 7, 90}, {1, 7, 20}, {2, 7, 60}}, {1}},
      // Equal ends: the lower handler index first.
      {{{5, 1, 10}, {4, 2, 10}, {3, 1, 5}}, {3, 4}},
      {{{0, 1, 10}, {1, 1, 11}, {2, 2, 12}, {3, 2, 13}, {4, 3, 14}, {5, 4, 1}}, {5, 0, 2}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> got;
    for (const SampleEntry& e : tq::sz::choose_samples(c.in)) got.push_back(e.handler);
    EXPECT_EQ(got, c.handlers);
  }
}

TEST_F(SzPassword, KnownPasswordsAreJudgedByAtMostThreeSamples) {
  struct Case {
    const char* given;
    std::vector<std::string> more;
    int result;
    bool proven;
    uint32_t trials;
  };
  const Case cases[] = {
      {"right", {}, 0, true, 1},
      // A wrong given password costs all three samples, then stays as the fallback.
      {"wrong", {}, 1, false, 3},
      {"wrong", {"right"}, 0, true, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    std::unique_ptr<tq::Archive> a;
    ASSERT_EQ(OpenFile(P("five.7z").string(), a, c.given), TQ_OK);
    auto& sz = Sz(a);
    for (const std::string& m : c.more) sz.book->add(m, true, false);
    tq::OpEnv env(nullptr, nullptr, nullptr);
    tq::PwState state(*sz.book, nullptr, sz.path);
    EXPECT_EQ(sz.find_password(AllHandlers(sz), state, env, Limits{}), c.result);
    EXPECT_EQ(state.proven, c.proven);
    EXPECT_EQ(state.trials, c.trials);
    EXPECT_TRUE(state.has_password);
  }
}

TEST_F(SzPassword, ProvenShortcutAndCostLimit) {
  std::unique_ptr<tq::Archive> a;
  ASSERT_EQ(OpenFile(P("five.7z").string(), a, "right"), TQ_OK);
  auto& sz = Sz(a);
  tq::OpEnv env(nullptr, nullptr, nullptr);
  {
    // Every entry ends past the cost limit: no samples, the given password unproven.
    tq::PwState state(*sz.book, nullptr, sz.path);
    EXPECT_EQ(sz.find_password(AllHandlers(sz), state, env, Limits{5, true, false}), 1);
    EXPECT_FALSE(state.sampled);
    EXPECT_EQ(state.trials, 0u);
  }
  {
    tq::PwState state(*sz.book, nullptr, sz.path);
    ASSERT_EQ(sz.find_password(AllHandlers(sz), state, env, Limits{}), 0);
  }
  // Proven now: taken without decoding, unless the shortcut is refused.
  tq::PwState quick(*sz.book, nullptr, sz.path);
  EXPECT_EQ(sz.find_password(AllHandlers(sz), quick, env, Limits{}), 0);
  EXPECT_EQ(quick.trials, 0u);
  tq::PwState full(*sz.book, nullptr, sz.path);
  EXPECT_EQ(sz.find_password(AllHandlers(sz), full, env, Limits{~0ull, false, true}), 0);
  EXPECT_EQ(full.trials, 1u);
  EXPECT_EQ(sz.probe_item(0, "right", env), 0u);
  EXPECT_NE(sz.probe_item(0, "wrong", env), 0u);
}

TEST_F(SzPassword, AskingRules) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    int result;
    bool proven;
    int calls;
    const char* chosen;
  };
  const Case cases[] = {
      {"typed right", {"right"}, 0, true, 1, "right"},
      {"wrong then right", {"nope", "right"}, 0, true, 2, "right"},
      // The same wrong answer twice: the user insists, taken unproven.
      {"insists", {"nope", "nope"}, 1, false, 2, "nope"},
      {"dismissed", {}, 2, false, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<tq::Archive> a;
    ASSERT_EQ(OpenFile(P("five.7z").string(), a), TQ_OK);
    auto& sz = Sz(a);
    Typist t{c.answers};
    tq_callbacks cb = t.Callbacks();
    tq::OpEnv env(&cb, nullptr, nullptr);
    tq::PwState state(*sz.book, &cb, sz.path);
    EXPECT_EQ(sz.find_password(AllHandlers(sz), state, env, Limits{}), c.result);
    EXPECT_EQ(state.proven, c.proven);
    EXPECT_EQ(t.calls, static_cast<int>(c.answers.size()) + (c.result == 2 ? 1 : 0));
    EXPECT_EQ(state.password, c.chosen);
    // The question names the cheapest sample, b (10 bytes).
    EXPECT_EQ(t.last_item, "b");
  }
}

TEST_F(SzPassword, DismissedQuestionSilencesTheOperation) {
  std::unique_ptr<tq::Archive> a;
  ASSERT_EQ(OpenFile(P("five.7z").string(), a), TQ_OK);
  auto& sz = Sz(a);
  Typist t;
  tq_callbacks cb = t.Callbacks();
  tq::OpEnv env(&cb, nullptr, nullptr);
  sz.book->begin_operation();
  tq::PwState first(*sz.book, &cb, sz.path);
  EXPECT_EQ(sz.find_password(AllHandlers(sz), first, env, Limits{}), 2);
  tq::PwState second(*sz.book, &cb, sz.path);
  EXPECT_EQ(sz.find_password({3}, second, env, Limits{}), 2);
  EXPECT_EQ(t.calls, 1);
  // Reading an item starts a new operation: asked again.
  tq::ItemBytes out;
  bool cut = false;
  EXPECT_EQ(a->read_item(0, 100, env, out, cut), TQ_BAD_PASSWORD);
  EXPECT_EQ(t.calls, 2);
}

TEST_F(SzPassword, TypedDecomposedIsProvenComposed) {
  std::unique_ptr<tq::Archive> a;
  ASSERT_EQ(OpenFile(P("acc.7z").string(), a), TQ_OK);
  auto& sz = Sz(a);
  const std::string nfd = "e\xCC\x81t" "e\xCC\x81", nfc = "\xC3\xA9t\xC3\xA9";
  Typist t{{nfd}};
  tq_callbacks cb = t.Callbacks();
  tq::OpEnv env(&cb, nullptr, nullptr);
  tq::PwState state(*sz.book, &cb, sz.path);
  EXPECT_EQ(sz.find_password(AllHandlers(sz), state, env, Limits{}), 0);
  EXPECT_EQ(state.password, nfc);
  EXPECT_TRUE(sz.book->is_proven(nfc));
  EXPECT_FALSE(sz.book->is_proven(nfd));
  EXPECT_EQ(t.calls, 1);
}

TEST_F(SzPassword, ReadRetriesOnceWithAnotherKnownPassword) {
  std::unique_ptr<tq::Archive> a;
  ASSERT_EQ(OpenFile(P("two.7z").string(), a, "AAA"), TQ_OK);
  auto& sz = Sz(a);
  sz.book->add("BBB", true, false);
  tq::OpEnv env(nullptr, nullptr, nullptr);
  auto read = [&](const char* path, std::string& text) {
    int64_t item = -1;
    for (size_t i = 0; i < a->items.size(); ++i)
      if (a->items[i].path == path) item = static_cast<int64_t>(i);
    tq::ItemBytes out;
    bool cut = false;
    const tq_result r = a->read_item(static_cast<uint64_t>(item), 100, env, out, cut);
    text.assign(out.begin(), out.end());
    return r;
  };
  std::string text;
  ASSERT_EQ(read("x", text), TQ_OK);
  EXPECT_EQ(text, "first entry");
  EXPECT_TRUE(sz.book->is_proven("AAA"));
  // AAA is proven and taken first; y fails with it and is read again with BBB.
  ASSERT_EQ(read("y", text), TQ_OK);
  EXPECT_EQ(text, "second entry");
  EXPECT_TRUE(sz.book->is_proven("BBB"));
  // Two proven passwords: each read searches its entry's own.
  ASSERT_EQ(read("x", text), TQ_OK);
  EXPECT_EQ(text, "first entry");
  ASSERT_EQ(read("y", text), TQ_OK);
  EXPECT_EQ(text, "second entry");
  EXPECT_GE(Handler(sz, "y"), 0);
}

// The retry finds nothing proven on y: the library's damage report stands.
TEST_F(SzPassword, ReadWithoutTheOtherPasswordFails) {
  std::unique_ptr<tq::Archive> a;
  ASSERT_EQ(OpenFile(P("two.7z").string(), a, "AAA"), TQ_OK);
  auto& sz = Sz(a);
  sz.book->add("CCC", true, false);
  tq::OpEnv env(nullptr, nullptr, nullptr);
  int64_t y = -1;
  for (size_t i = 0; i < a->items.size(); ++i)
    if (a->items[i].path == "y") y = static_cast<int64_t>(i);
  tq::ItemBytes out;
  bool cut = false;
  EXPECT_EQ(a->read_item(static_cast<uint64_t>(y), 100, env, out, cut),
            TQ_FINISHED_WITH_ERRORS);
  EXPECT_TRUE(out.empty());
}


// Extraction of an archive under two passwords: the entry the first one fails on is
// retried once the other one is proven on it.
TEST_F(SzPassword, ExtractionTakesEachBlocksPassword) {
  struct Case {
    const char* extra;
    tq_result result;
    size_t problems;
  };
  // Without the other password y alone fails; the password in use is proven (on x), so the
  // failure after the retry reads as damage.
  for (Case c : {Case{"BBB", TQ_OK, 0}, Case{nullptr, TQ_FINISHED_WITH_ERRORS, 1}}) {
    SCOPED_TRACE(c.extra ? c.extra : "none");
    tq_archive* a = nullptr;
    ASSERT_EQ(tq_archive_open(P("two.7z").c_str(), nullptr, nullptr, &a), TQ_OK);
    if (c.extra) tq_archive_add_password(a, c.extra);
    const std::filesystem::path out = P(std::string("two_out_") + (c.extra ? c.extra : "none"));
    std::filesystem::create_directories(out);
    tq_extract_options o;
    tq_extract_options_default(&o);
    o.destination = out.c_str();
    o.download_mark = 0;
    o.password = "AAA";
    tq_report* report = tq_report_new();
    EXPECT_EQ(tq_archive_extract(a, &o, nullptr, 0, nullptr, nullptr, report), c.result);
    EXPECT_EQ(tq_report_count(report), c.problems);
    const char* path = nullptr;
    const char* detail = nullptr;
    int32_t kind = 0;
    if (c.problems && tq_report_get(report, 0, &path, &kind, &detail)) {
      EXPECT_STREQ(path, "y");
      EXPECT_EQ(kind, TQ_PROBLEM_NOT_EXTRACTED);
    }
    tq_report_free(report);
    tq_archive_close(a);
    std::ifstream x(out / "x"), y(out / "y");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(x), {}), "first entry");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(y), {}), c.extra ? "second entry" : "");
  }
}

}  // namespace

namespace {

class SzReopen : public testsz::ArchiveSuite {};

// After the file was rewritten in place, reopening lists what it holds now.
TEST_F(SzReopen, ListsTheRewrittenArchive) {
  Sh("cd " + D() + " && printf one > one && 7z a -bd r.7z one >/dev/null");
  std::unique_ptr<tq::Archive> a;
  ASSERT_EQ(OpenFile(P("r.7z").string(), a), TQ_OK);
  ASSERT_EQ(a->items.size(), 1u);
  Sh("cd " + D() + " && printf two > two && 7z a -bd r.7z two >/dev/null");
  ASSERT_EQ(Sz(a).reopen(), TQ_OK);
  ASSERT_EQ(a->items.size(), 2u);
  tq::OpEnv env(nullptr, nullptr, nullptr);
  tq::ItemBytes out;
  bool cut = false;
  for (uint64_t i = 0; i < 2; ++i) {
    ASSERT_EQ(a->read_item(i, 10, env, out, cut), TQ_OK);
    EXPECT_EQ(std::string(out.begin(), out.end()), a->items[i].path);
  }
}

}  // namespace
