// Reading one item into memory through the real plug-in: limits, folders, hard links,
// sparse members, a rewritten input and encrypted entries.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/TestSupport.h"
#include "tests/tq/sevenzip/archive_testutil.h"
#include "tq/ops/op_env.h"
#include "tq/sevenzip/sz_archive.h"

namespace {

using testsz::OpenFile;
using testsz::Sh;
using testsz::Sz;

// Linear search by exact path. The first match wins and -1 means no such item, so callers assert
// the result is not negative before reading where a missing fixture entry would otherwise go
// unnoticed.
int64_t Index(const tq::Archive& a, const std::string& path) {
  for (size_t i = 0; i < a.items.size(); ++i)
    if (a.items[i].path == path) return static_cast<int64_t>(i);
  return -1;
}

class SzRead : public testsz::ArchiveSuite {
 protected:
  static void SetUpTestSuite() {
    ArchiveSuite::SetUpTestSuite();
    // The order of names given to tar matters: ten is stored before hard, so hard becomes the link
    // entry and ten its source. The file holes is 3 MiB of hole with "tail" appended, and
    // conv=notrunc lets "head" overwrite the first four bytes without shortening it.
    Sh("cd " + D() + " && mkdir -p t/dir && cd t && printf 0123456789 > ten && : > empty && "
       "ln ten hard && tar cf ../r.tar ten empty hard dir && "
       "truncate -s 3M holes && printf tail >> holes && printf head | dd of=holes conv=notrunc "
       "status=none && tar --format=pax --sparse -cf ../s.tar holes");
  }
};

TEST_F(SzRead, ItemsOfATar) {
  std::unique_ptr<tq::Archive> a;
  ASSERT_EQ(OpenFile(P("r.tar").string(), a), TQ_OK);
  struct Case {
    const char* path;
    uint64_t limit;
    tq_result result;
    const char* bytes;
    bool truncated;
  };
  // A limit equal to the size is not a cut: ten holds 10 bytes, so limit 10 gives all of them and
  // limit 9 drops one. Limit 0 truncates ten but not empty, which has nothing to lose. A cut read
  // still returns TQ_OK.
  const Case cases[] = {
      {"ten", 10, TQ_OK, "0123456789", false},
      {"ten", 9, TQ_OK, "012345678", true},
      {"ten", 0, TQ_OK, "", true},
      {"empty", 0, TQ_OK, "", false},
      {"empty", 5, TQ_OK, "", false},
      {"hard", 100, TQ_OK, "0123456789", false},
      {"dir", 100, TQ_INVALID_ARGUMENT, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.limit));
    const int64_t i = Index(*a, c.path);
    ASSERT_GE(i, 0);
    tq::OpEnv env(nullptr, nullptr, nullptr);
    tq::ItemBytes out;
    out.push_back('x');  // a read starts over
    // Starts as the opposite of the expected value, so the read has to set the flag itself in each
    // row, even when it refuses the folder.
    bool cut = !c.truncated;
    EXPECT_EQ(a->read_item(i, c.limit, env, out, cut), c.result);
    EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes);
    EXPECT_EQ(cut, c.truncated);
  }
  tq::OpEnv env(nullptr, nullptr, nullptr);
  tq::ItemBytes out;
  bool cut = false;
  // The item count is the first index past the end.
  EXPECT_EQ(a->read_item(a->items.size(), 10, env, out, cut), TQ_INVALID_ARGUMENT);
}

TEST_F(SzRead, TablesOfTheListingDecide) {
  std::unique_ptr<tq::Archive> a;
  ASSERT_EQ(OpenFile(P("r.tar").string(), a), TQ_OK);
  tq::SevenZipArchive& s = Sz(a);
  const int64_t ten = Index(*a, "ten");
  // The tables edited below are keyed by the handler's index, while read_item takes the index in
  // items, so the two must not be mixed.
  const uint32_t h = s.item_to_handler[ten];
  auto read = [&](int64_t i) {
    tq::OpEnv env(nullptr, nullptr, nullptr);
    tq::ItemBytes out;
    bool cut = false;
    return a->read_item(i, 100, env, out, cut);
  };
  s.overlaps.insert(h);
  EXPECT_EQ(read(ten), TQ_FINISHED_WITH_ERRORS);
  // Each mark is removed before the next is set, so that every result comes from one table alone.
  s.overlaps.clear();
  s.refusals[h] = "sparse kind";
  EXPECT_EQ(read(ten), TQ_UNSUPPORTED);
  s.refusals.clear();
  // A hard link whose target the archive lacks.
  const int64_t hard = Index(*a, "hard");
  s.hard_links[s.item_to_handler[hard]].source = -1;
  EXPECT_EQ(read(hard), TQ_FINISHED_WITH_ERRORS);
  // Decoded whole, but the entry goes on in a volume that is not there.
  s.split_items.insert(h);
  EXPECT_EQ(read(ten), TQ_FINISHED_WITH_ERRORS);
}

TEST_F(SzRead, RewrittenInputIsRefused) {
  // A private copy, because r.tar is shared with the other tests of the suite.
  Sh("cd " + D() + " && cp r.tar w.tar");
  std::unique_ptr<tq::Archive> a;
  ASSERT_EQ(OpenFile(P("w.tar").string(), a), TQ_OK);
  // Copying onto an existing file rewrites it in place: the path stays, while the size and content
  // change. The pause puts the rewrite at least 10 ms after the open.
  Sh("cd " + D() + " && sleep 0.01 && cp t/holes w.tar");
  tq::OpEnv env(nullptr, nullptr, nullptr);
  tq::ItemBytes out;
  bool cut = false;
  // The index still resolves, since it is looked up in the listing made at open and not in the
  // rewritten file.
  EXPECT_EQ(a->read_item(Index(*a, "ten"), 100, env, out, cut), TQ_ARCHIVE_CHANGED);
  EXPECT_TRUE(out.empty());
}

TEST_F(SzRead, SparseMemberExpands) {
  std::unique_ptr<tq::Archive> a;
  ASSERT_EQ(OpenFile(P("s.tar").string(), a), TQ_OK);
  const int64_t i = Index(*a, "holes");
  ASSERT_GE(i, 0);
  const uint64_t size = 3 * 1024 * 1024 + 4;
  struct Case {
    uint64_t limit;
    uint64_t length;
    bool truncated;
  };
  // The three limits give the whole member, a cut inside the hole, and a cut inside "tail" that
  // leaves only "ta".
  for (Case c : {Case{size, size, false}, Case{100, 100, true}, Case{size - 2, size - 2, true}}) {
    SCOPED_TRACE(c.limit);
    tq::OpEnv env(nullptr, nullptr, nullptr);
    tq::ItemBytes out;
    bool cut = false;
    ASSERT_EQ(a->read_item(i, c.limit, env, out, cut), TQ_OK);
    ASSERT_EQ(out.size(), c.length);
    EXPECT_EQ(cut, c.truncated);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 4), "head");
    // Counts zeros between "head" and whichever comes first, the cut or "tail". With limit 100
    // that is 100 - 4 = 96; with the other two it is 3145728 - 4 = 3145724.
    EXPECT_EQ(std::count(out.begin() + 4, out.begin() + std::min<uint64_t>(c.length, size - 4), 0),
              static_cast<long>(std::min<uint64_t>(c.length, size - 4) - 4));
    if (!c.truncated) { EXPECT_EQ(std::string(out.end() - 4, out.end()), "tail"); }
  }
}

TEST_F(SzRead, EncryptedEntries) {
  // Every entry under 3 bytes: no sample could prove the password before the read.
  Sh("cd " + D() + " && mkdir -p p && printf ab > p/two && printf 0123456789 > p/ten && "
     "cd p && 7z a -bd -pright ../p.7z two ten > /dev/null && "
     "7z a -bd -pright ../small.7z two > /dev/null");
  struct Case {
    const char* archive;
    const char* password;
    const char* path;
    tq_result result;
    const char* bytes;
  };
  const Case cases[] = {
      {"p.7z", "right", "two", TQ_OK, "ab"},
      {"p.7z", "right", "ten", TQ_OK, "0123456789"},
      {"p.7z", "wrong", "two", TQ_BAD_PASSWORD, ""},
      {"p.7z", "", "ten", TQ_BAD_PASSWORD, ""},
      // Nothing here can judge a password before the read: the read's result does.
      {"small.7z", "right", "two", TQ_OK, "ab"},
      {"small.7z", "wrong", "two", TQ_BAD_PASSWORD, ""},
      {"small.7z", "", "two", TQ_BAD_PASSWORD, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.archive) + " " + c.password + " " + c.path);
    std::unique_ptr<tq::Archive> a;
    // Opening succeeds even with a wrong or empty password, because 7z encrypts the names only
    // when asked to; the refusal is expected from read_item. The password is given at open, so
    // each row opens the archive anew.
    ASSERT_EQ(OpenFile(P(c.archive).string(), a, c.password), TQ_OK);
    const int64_t i = Index(*a, c.path);
    ASSERT_GE(i, 0);
    tq::OpEnv env(nullptr, nullptr, nullptr);
    tq::ItemBytes out;
    bool cut = false;
    EXPECT_EQ(a->read_item(i, 100, env, out, cut), c.result);
    EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes);
  }
}

}  // namespace
