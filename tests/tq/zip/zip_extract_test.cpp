// ZIP extraction and item reading through the archive handle: trees as unzip makes them,
// scheduling, passwords, reads under a limit, and hostile archives.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <algorithm>
#include <functional>

#include <zlib.h>

#include "tests/support/TestSupport.h"
#include "tq/ops/report.h"
#include "tq/tq.h"
#include "zip_builder_testutil.h"

namespace {

namespace fs = std::filesystem;
using namespace ziptest;
using testsupport::Quote;

using testsupport::TempDir;

// Owns the archive that an open call writes into a, and closes it at the end of the scope, also
// when a failed ASSERT leaves the test early.
struct Handle {
  tq_archive* a = nullptr;
  ~Handle() { tq_archive_close(a); }
};

struct Report {
  tq_report* r = tq_report_new();
  ~Report() { tq_report_free(r); }
  // Copies each problem into its own string as "path: detail". The expected lists of the hostile
  // cases are written in exactly this form.
  std::vector<std::pair<int32_t, std::string>> entries() const {
    std::vector<std::pair<int32_t, std::string>> out;
    for (uint64_t i = 0; i < tq_report_count(r); ++i) {
      const char* path = nullptr;
      const char* detail = nullptr;
      int32_t kind = 0;
      tq_report_get(r, i, &path, &kind, &detail);
      out.emplace_back(kind, std::string(path) + ": " + detail);
    }
    return out;
  }
  // The text may match anywhere in the joined string, path or detail. An empty text matches any
  // problem of the given kind.
  bool has(int32_t kind, const std::string& text) const {
    for (const auto& [k, t] : entries())
      if (k == kind && t.find(text) != std::string::npos) return true;
    return false;
  }
};

// Opens, extracts and closes in one call. A failed open returns its own code before anything is
// extracted, so callers see open and extraction errors through the same result. Empty indices are
// passed as a null pointer with count 0, which stands for the whole archive.
tq_result Extract(const std::string& zip, const std::string& dest, uint32_t threads,
                  uint32_t order, tq_report* report, const char* password = nullptr,
                  const std::vector<uint32_t>& indices = {}) {
  Handle h;
  const tq_result r = tq_archive_open(zip.c_str(), nullptr, nullptr, &h.a);
  if (r != TQ_OK) return r;
  tq_extract_options o;
  tq_extract_options_default(&o);
  o.destination = dest.c_str();
  o.threads = threads;
  o.order = order;
  o.download_mark = 0;
  o.password = password;
  return tq_archive_extract(h.a, &o, indices.empty() ? nullptr : indices.data(), indices.size(),
                            nullptr, nullptr, report);
}

// Every path below the folder with its type, mode and (for files) modification time.
std::set<std::string> Listing(const fs::path& root) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat st;
    // lstat describes a link itself. With stat, a link to a file would be listed as a regular file
    // and a lost link would go unnoticed.
    lstat(it->path().c_str(), &st);
    std::string line = fs::relative(it->path(), root).string() + " " +
                       std::to_string(st.st_mode & 07777) + " " +
                       (S_ISLNK(st.st_mode) ? "l" : S_ISDIR(st.st_mode) ? "d" : "f");
    // Times of folders and links are left out, so a difference there does not fail the comparison.
    if (S_ISREG(st.st_mode)) line += " " + std::to_string(st.st_mtime);
    out.insert(line);
  }
  return out;
}

// The source tree, tree.zip and unzip's reference extraction are made once and shared by the whole
// suite. Tests must only read them and write into a TempDir of their own, or they would disturb
// the tests that run later.
class ZipTree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The DOS times in a ZIP carry no time zone. Setting the zone before zip, unzip and the
    // library run makes them all read those times alike; otherwise the modification times in
    // Listing could differ.
    setenv("TZ", "UTC", 1);
    tzset();
    dir = new TempDir;
    const std::string d = Quote(dir->path().string());
    // The tree mixes many tiny files, two large random ones that hardly compress, a long
    // repetitive text, an empty folder, unusual modes, an old date and a symlink. The -y switch
    // makes zip store the link as a link instead of the file it points to.
    auto r = testsupport::Run("cd " + d + " && mkdir -p src/a/b src/empty && "
                 "for i in $(seq 1 60); do echo small $i > src/a/s$i.txt; done && "
                 "head -c 6000000 /dev/urandom > src/big1 && head -c 5000000 /dev/urandom > src/a/big2 && "
                 "yes pellora | head -c 9000000 > src/a/b/text && chmod 600 src/a/s1.txt && "
                 "chmod 755 src/a/s2.txt && ln -s s3.txt src/a/link && "
                 "touch -d '2020-02-02 02:02:02' src/a/s4.txt && "
                 "cd src && zip -q -r -y ../tree.zip . && cd .. && "
                 "mkdir unzipped && unzip -q -d unzipped tree.zip");
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static TempDir* dir;
};
TempDir* ZipTree::dir = nullptr;

TEST_F(ZipTree, SameTreeAsUnzip) {
  struct Case {
    uint32_t threads, order;
  };
  // Neither the thread count nor the order value may change the resulting tree, so each
  // combination is held against the same reference in a fresh destination.
  for (const Case c : {Case{1, 0}, Case{8, 0}, Case{8, 1}, Case{3, 1}}) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, order " + std::to_string(c.order));
    TempDir out;
    Report report;
    ASSERT_EQ(Extract((dir->path() / "tree.zip").string(), out.path().string(), c.threads, c.order,
                      report.r),
              TQ_OK);
    EXPECT_EQ(tq_report_serious_count(report.r), 0u);
    // diff compares names, contents and link targets but not modes or times; the Listing
    // comparison below covers those.
    auto diff = testsupport::Run("diff -r --no-dereference " + Quote((dir->path() / "unzipped").string()) + " " +
                    Quote(out.path().string()));
    EXPECT_EQ(diff.exitCode, 0) << diff.output;
    EXPECT_EQ(Listing(dir->path() / "unzipped"), Listing(out.path()));
  }
}

TEST_F(ZipTree, FolderSelectionBringsWhatIsBelowIt) {
  // docs/ and docsx/ side by side: selecting docs must not bring docsx.
  TempDir src;
  const std::string q = Quote(src.path().string());
  ASSERT_EQ(testsupport::Run("cd " + q + " && mkdir -p docs/in docsx && echo 1 > docs/in/f && echo 2 > docsx/g && "
                "echo 3 > docs.txt && zip -q -r sel.zip docs docsx docs.txt")
                .exitCode,
            0);
  Handle h;
  ASSERT_EQ(tq_archive_open((src.path() / "sel.zip").c_str(), nullptr, nullptr, &h.a), TQ_OK);
  // Marks "not found". The assertion after the loop stops the test before this value could be used
  // as an index.
  uint32_t docs = UINT32_MAX;
  for (uint64_t i = 0; i < tq_archive_count(h.a); ++i) {
    tq_item_info info;
    tq_archive_item(h.a, i, &info);
    if (std::string(info.path) == "docs") docs = static_cast<uint32_t>(i);
  }
  ASSERT_NE(docs, UINT32_MAX);
  TempDir out;
  tq_extract_options o;
  tq_extract_options_default(&o);
  o.destination = out.path().c_str();
  // The one index given is the folder itself, and docs/in/f has to come with it. docsx and
  // docs.txt both begin with "docs", so matching by prefix without the separator would bring them
  // too.
  ASSERT_EQ(tq_archive_extract(h.a, &o, &docs, 1, nullptr, nullptr, nullptr), TQ_OK);
  EXPECT_TRUE(fs::exists(out / "docs/in/f"));
  EXPECT_FALSE(fs::exists(out / "docsx"));
  EXPECT_FALSE(fs::exists(out / "docs.txt"));
}

TEST_F(ZipTree, TestDecodesWithoutWriting) {
  Handle h;
  ASSERT_EQ(tq_archive_open((dir->path() / "tree.zip").c_str(), nullptr, nullptr, &h.a), TQ_OK);
  Report report;
  tq_progress* p = tq_progress_new();
  EXPECT_EQ(tq_archive_test(h.a, nullptr, nullptr, 0, nullptr, p, report.r), TQ_OK);
  tq_progress_info info;
  tq_progress_get(p, &info);
  EXPECT_EQ(info.bytes_done, info.bytes_total);
  // The three large files alone add up to 6,000,000 + 5,000,000 + 9,000,000 = 20,000,000 bytes,
  // and the small ones push the sum above that. The check holds only if progress counts unpacked
  // bytes, because the repetitive text packs to very little.
  EXPECT_GT(info.bytes_total, 20000000u);
  tq_progress_free(p);
}

// ---- Reading into memory ----

TEST_F(ZipTree, ReadItemUnderALimit) {
  Handle h;
  ASSERT_EQ(tq_archive_open((dir->path() / "tree.zip").c_str(), nullptr, nullptr, &h.a), TQ_OK);
  // A name that is absent gives index 0, so ask only for names known to be in tree.zip.
  auto find = [&](const std::string& name) {
    for (uint64_t i = 0; i < tq_archive_count(h.a); ++i) {
      tq_item_info info;
      tq_archive_item(h.a, i, &info);
      if (info.path == name) return i;
    }
    return uint64_t(0);
  };
  const Bytes text = testsupport::ReadBytes(dir->path() / "src/a/b/text");
  struct Case {
    std::string name;
    uint64_t limit;
    uint64_t want;
    bool truncated;
  };
  // The size returned is the smaller of the limit and the item's size, and truncated tells whether
  // the limit cut it. The text of 9,000,000 bytes is cut at 1000 and at 5,000,000 but comes whole
  // under 1 GiB. a/s5.txt holds "small 5" and a newline, which makes 8 bytes.
  const std::vector<Case> cases = {
      {"a/b/text", 1000, 1000, true},
      {"a/b/text", 5000000, 5000000, true},
      {"a/b/text", 1ull << 30, text.size(), false},
      {"a/s5.txt", 1ull << 30, 8, false},
      {"big1", 100, 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.limit));
    uint8_t* data = nullptr;
    uint64_t size = 0;
    // Starts as the opposite of the expected value, so a call that never sets the flag fails the
    // check.
    bool truncated = !c.truncated;
    ASSERT_EQ(tq_archive_read_item(h.a, find(c.name), c.limit, nullptr, nullptr, &data, &size,
                                   &truncated),
              TQ_OK);
    EXPECT_EQ(size, c.want);
    EXPECT_EQ(truncated, c.truncated);
    // A cut read must give the beginning of the item, so only the first size bytes are compared.
    if (c.name == "a/b/text") { EXPECT_EQ(0, memcmp(data, text.data(), size)); }
    tq_free(data);
  }
}

struct Batch {
  std::vector<uint32_t> seen;
  int stop_after = -1;
};

// Receives one item of a batch read. The block is the callback's to free, and returning false asks
// the reader to stop. With stop_after at 1 the first call already returns false, since 1 < 1 does
// not hold; a negative value never stops. The vector is changed without a lock, so calls must not
// overlap.
bool Collect(void* user, uint32_t index, uint8_t* data, uint64_t size) {
  auto* b = static_cast<Batch*>(user);
  b->seen.push_back(index);
  tq_free(data);
  return b->stop_after < 0 || static_cast<int>(b->seen.size()) < b->stop_after;
}

TEST_F(ZipTree, BatchReads) {
  Handle h;
  ASSERT_EQ(tq_archive_open((dir->path() / "tree.zip").c_str(), nullptr, nullptr, &h.a), TQ_OK);
  std::vector<uint32_t> files, folders;
  for (uint32_t i = 0; i < tq_archive_count(h.a); ++i) {
    tq_item_info info;
    tq_archive_item(h.a, i, &info);
    // Symlinks go into neither list: a batch over the whole archive is expected to deliver as many
    // items as there are regular files.
    if (info.flags & TQ_ITEM_FOLDER) folders.push_back(i);
    else if (!(info.flags & TQ_ITEM_SYMLINK)) files.push_back(i);
  }
  {
    Batch b;
    // A repeated index is delivered once, and one far beyond the last item is passed over; neither
    // makes the call fail.
    const std::vector<uint32_t> twice = {files[0], files[1], files[0], 999999};
    EXPECT_EQ(tq_archive_read_items(h.a, twice.data(), twice.size(), nullptr, Collect, &b, nullptr,
                                    nullptr, nullptr),
              TQ_OK);
    // Items may arrive in any order. The list of files was filled by rising index, so files[0]
    // comes before files[1] once sorted.
    std::sort(b.seen.begin(), b.seen.end());
    EXPECT_EQ(b.seen, (std::vector<uint32_t>{files[0], files[1]}));
  }
  {
    Batch b;
    EXPECT_EQ(tq_archive_read_items(h.a, nullptr, 0, nullptr, Collect, &b, nullptr, nullptr, nullptr),
              TQ_OK);
    EXPECT_EQ(b.seen.size(), files.size());
  }
  {
    Batch b;
    tq_progress* p = tq_progress_new();
    // Folders have no data to deliver, yet the progress must still reach its done state, or
    // someone watching it would wait forever.
    EXPECT_EQ(tq_archive_read_items(h.a, folders.data(), folders.size(), nullptr, Collect, &b,
                                    nullptr, p, nullptr),
              TQ_OK);
    tq_progress_info info;
    tq_progress_get(p, &info);
    EXPECT_EQ(info.state, TQ_STATE_DONE);
    EXPECT_TRUE(b.seen.empty());
    tq_progress_free(p);
  }
  {
    Batch b;
    // Collect refuses to go on at its first call. The batch must then end as cancelled, with
    // exactly that one delivery.
    b.stop_after = 1;
    tq_read_options o;
    tq_read_options_default(&o);
    o.threads = 1;
    EXPECT_EQ(tq_archive_read_items(h.a, nullptr, 0, &o, Collect, &b, nullptr, nullptr, nullptr),
              TQ_CANCELLED);
    EXPECT_EQ(b.seen.size(), 1u);
  }
}

// ---- Passwords ----

class ZipPasswordExtraction : public ::testing::Test {
 protected:
  // Runs before each test, so every test has its own enc.zip. Both files are encrypted with the
  // password "right".
  void SetUp() override {
    const std::string q = Quote(dir.path().string());
    ASSERT_EQ(testsupport::Run("cd " + q + " && yes secret | head -c 50000 > s.txt && echo tiny > t.txt && "
                  "zip -q -P right enc.zip s.txt t.txt")
                  .exitCode,
              0);
  }
  TempDir dir;
};

struct Answers {
  std::vector<std::string> list;
  size_t next = 0;
  int calls = 0;
};

// Hands out the listed passwords in turn and returns false, giving no answer, once they are used
// up. snprintf keeps the text within capacity and ends it with a null.
bool Answer(void* user, const char*, const char*, int32_t, char* buffer, uint64_t capacity,
            bool*) {
  auto* a = static_cast<Answers*>(user);
  ++a->calls;
  if (a->next >= a->list.size()) return false;
  snprintf(buffer, capacity, "%s", a->list[a->next++].c_str());
  return true;
}

TEST_F(ZipPasswordExtraction, WrongFirstRightSecond) {
  Handle h;
  ASSERT_EQ(tq_archive_open((dir.path() / "enc.zip").c_str(), nullptr, nullptr, &h.a), TQ_OK);
  Answers answers{{"wrong", "right"}};
  tq_callbacks cb{};
  cb.user = &answers;
  cb.password = Answer;
  TempDir out;
  tq_extract_options o;
  tq_extract_options_default(&o);
  o.destination = out.path().c_str();
  Report report;
  EXPECT_EQ(tq_archive_extract(h.a, &o, nullptr, 0, &cb, nullptr, report.r), TQ_OK);
  // Both answers must have been used, and there is no third one to give, so the accepted password
  // has to serve both files without another successful question.
  EXPECT_EQ(answers.next, 2u);
  EXPECT_EQ(testsupport::ReadBytes(out / "s.txt"), testsupport::ReadBytes(dir.path() / "s.txt"));
  EXPECT_EQ(testsupport::ReadBytes(out / "t.txt"), testsupport::ReadBytes(dir.path() / "t.txt"));
}

TEST_F(ZipPasswordExtraction, OnlyWrongPasswordsGiveFour) {
  Handle h;
  ASSERT_EQ(tq_archive_open((dir.path() / "enc.zip").c_str(), nullptr, nullptr, &h.a), TQ_OK);
  TempDir out;
  tq_extract_options o;
  tq_extract_options_default(&o);
  o.destination = out.path().c_str();
  o.password = "wrong";
  Report report;
  // No callbacks are passed, so nobody can be asked for a better password and the wrong one
  // decides the result.
  EXPECT_EQ(tq_archive_extract(h.a, &o, nullptr, 0, nullptr, nullptr, report.r), TQ_BAD_PASSWORD);
  EXPECT_FALSE(fs::exists(out / "s.txt"));
  Report test_report;
  // This call names no password at all and must end with the same code as the wrong one above.
  EXPECT_EQ(tq_archive_test(h.a, nullptr, nullptr, 0, nullptr, nullptr, test_report.r),
            TQ_BAD_PASSWORD);
  // The right one reads an item; a batch without one gives 4.
  tq_archive_add_password(h.a, "right");
  uint8_t* data = nullptr;
  uint64_t size = 0;
  // Item 0 is s.txt, the first name given to zip, which was made 50,000 bytes long.
  EXPECT_EQ(tq_archive_read_item(h.a, 0, 1 << 20, nullptr, nullptr, &data, &size, nullptr), TQ_OK);
  EXPECT_EQ(size, 50000u);
  tq_free(data);
}

TEST_F(ZipPasswordExtraction, BatchWithoutPasswordGivesFour) {
  Handle h;
  ASSERT_EQ(tq_archive_open((dir.path() / "enc.zip").c_str(), nullptr, nullptr, &h.a), TQ_OK);
  Batch b;
  EXPECT_EQ(tq_archive_read_items(h.a, nullptr, 0, nullptr, Collect, &b, nullptr, nullptr, nullptr),
            TQ_BAD_PASSWORD);
  // The callback must not be called for an item that could not be decrypted.
  EXPECT_TRUE(b.seen.empty());
}

// ---- Hostile archives ----

Entry StoredEntry(const std::string& name, const std::string& text, uint32_t mode = 0100644) {
  // The method stays 0, so the data are the text itself, and the CRC is correct. Any refusal then
  // comes from the name, the mode or whatever the test changes afterwards.
  Entry e;
  e.name = name;
  e.data = FromString(text);
  e.crc = Crc(e.data);
  // The Unix mode sits in the upper 16 bits of the external attributes. A mode of 0120777 makes
  // the entry a symlink, whose text is the link's target.
  e.external = mode << 16;
  return e;
}

struct Hostile {
  const char* what;
  std::vector<Entry> entries;
  std::vector<std::string> inside;  // paths that must exist under the destination
  tq_result result;
  std::vector<std::pair<int32_t, std::string>> reported;  // each refusal, sorted
};

TEST(ZipHostileExtraction, NothingLandsOutside) {
  const Bytes inflated = Deflate(Bytes(10000000, 'z'));
  Entry liar;  // declares 100 bytes, inflates to 10 MB
  liar.name = "liar.bin";
  liar.method = 8;
  liar.data = inflated;
  liar.size = 100;
  liar.crc = 0;
  Entry small_liar = liar;  // small packed size: decoded in memory
  small_liar.name = "small_liar.bin";
  // A refused entry must not keep the others from arriving: abs.txt is written although its
  // neighbours are rejected. In the case with a link to /tmp, the link is refused, so dir becomes
  // a real folder and planted.txt lands inside the destination. A repeated name is merely skipped,
  // which leaves the result at TQ_OK.
  const std::vector<Hostile> cases = {
      // An absolute name is made relative without a word.
      {"climbing and absolute names",
       {StoredEntry("../up.txt", "x"), StoredEntry("/abs.txt", "y"), StoredEntry("a/../../z.txt", "z")},
       {"abs.txt"},
       TQ_FINISHED_WITH_ERRORS,
       {{TQ_PROBLEM_UNSAFE_LINK, "../up.txt: unsafe path"}, {TQ_PROBLEM_UNSAFE_LINK, "a/../../z.txt: unsafe path"}}},
      // A Unix entry's backslash is a character of its name, not a separator.
      {"backslash names", {StoredEntry("..\\back.txt", "b")}, {"..\\back.txt"}, TQ_OK, {}},
      {"a link that climbs", {StoredEntry("up", "../../outside", 0120777)}, {}, TQ_FINISHED_WITH_ERRORS,
       {{TQ_PROBLEM_UNSAFE_LINK, "up: unsafe link: points outside the folder: ../../outside"}}},
      {"a link followed by a file through it",
       {StoredEntry("dir", "/tmp", 0120777), StoredEntry("dir/planted.txt", "p")},
       {"dir/planted.txt"},
       TQ_FINISHED_WITH_ERRORS,
       {{TQ_PROBLEM_UNSAFE_LINK, "dir: unsafe link: absolute target: /tmp"}}},
      {"the same name twice", {StoredEntry("same.txt", "one"), StoredEntry("same.txt", "two")},
       {"same.txt"}, TQ_OK, {{TQ_PROBLEM_SKIPPED, "same.txt: exists"}}},
      {"an entry that inflates far beyond its size", {liar}, {}, TQ_FINISHED_WITH_ERRORS,
       {{TQ_PROBLEM_NOT_EXTRACTED, "liar.bin: size mismatch"}}},
  };
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    // The destination lies one level below the scratch folder, so an entry that climbs out by one
    // step, such as ../up.txt, would show up beside h.zip.
    fs::create_directories(root / "dest");
    Layout l;
    l.entries = c.entries;
    const std::string zip = (root / "h.zip").string();
    testsupport::WriteBytes(zip, Build(l));
    Report report;
    EXPECT_EQ(Extract(zip, (root / "dest").string(), 4, 0, report.r), c.result);
    auto reported = report.entries();
    // Four threads may report problems in any order, so the actual list is sorted before the
    // comparison. The expected lists must be written in sorted order, by kind and then text.
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, c.reported);
    // Only the archive and the destination are in the scratch folder.
    std::set<std::string> top;
    for (const auto& e : fs::directory_iterator(root.path())) top.insert(e.path().filename());
    EXPECT_EQ(top, (std::set<std::string>{"dest", "h.zip"}));
    // Where planted.txt would have gone had the link to /tmp been created and followed.
    EXPECT_FALSE(fs::exists("/tmp/planted.txt"));
    for (const auto& e : fs::recursive_directory_iterator(root / "dest")) {
      // symlink_status looks at the link itself. Any link that was written must have a relative
      // target without ".." in it.
      if (fs::is_symlink(e.symlink_status())) {
        const std::string t = fs::read_symlink(e.path()).string();
        EXPECT_TRUE(t.find("..") == std::string::npos && t[0] != '/') << t;
      }
      // No entry here declares more than 100 bytes, so a larger file would mean that the 10 MB
      // stream was written past its declared size.
      if (fs::is_regular_file(e.symlink_status())) { EXPECT_LE(fs::file_size(e.path()), 100u); }
    }
    for (const std::string& p : c.inside) EXPECT_TRUE(fs::exists(root / "dest" / p)) << p;
  }
}

TEST(ZipHostileExtraction, OverflowingEntryStopsAtItsSize) {
  // Small enough in packed size for the in-memory road, far too big once inflated.
  TempDir root;
  Layout l;
  Entry e;
  e.name = "bomb.bin";
  e.method = 8;
  e.data = Deflate(Bytes(50000000, 0));
  e.size = 1000;
  l.entries = {e};
  const std::string zip = (root / "b.zip").string();
  testsupport::WriteBytes(zip, Build(l));
  Report report;
  EXPECT_EQ(Extract(zip, (root / "out").string(), 1, 0, report.r), TQ_FINISHED_WITH_ERRORS);
  // Either report is accepted, since the excess may be noticed by the size check or by the
  // decoder.
  EXPECT_TRUE(report.has(TQ_PROBLEM_NOT_EXTRACTED, "size mismatch") ||
              report.has(TQ_PROBLEM_NOT_EXTRACTED, "deflate"))
      << report.entries().size();
  // No file at all is fine, and so is a partial one of up to the declared 1000 bytes.
  EXPECT_FALSE(fs::exists(root / "out/bomb.bin") && fs::file_size(root / "out/bomb.bin") > 1000);
}

TEST(ZipHostileExtraction, DamagedDataNeverReplacesAFile) {
  TempDir root;
  fs::create_directories(root / "out");
  testsupport::WriteText(root / "out/keep.txt", "precious");
  Layout l;
  Entry e = StoredEntry("keep.txt", "replacement");
  // One flipped bit makes intact data look damaged. Both headers take their CRC from this field,
  // so they agree with each other and only the check against the data can fail.
  e.crc ^= 1;
  l.entries = {e};
  const std::string zip = (root / "d.zip").string();
  testsupport::WriteBytes(zip, Build(l));
  Handle h;
  ASSERT_EQ(tq_archive_open(zip.c_str(), nullptr, nullptr, &h.a), TQ_OK);
  tq_extract_options o;
  tq_extract_options_default(&o);
  // The options hold just a pointer to these characters, so the string needs a name and must live
  // until the extraction is done.
  const std::string dest = (root / "out").string();
  o.destination = dest.c_str();
  // Replacing is allowed here, so the old file survives only if the new data are checked before
  // they take its place.
  o.conflict = TQ_CONFLICT_REPLACE;
  Report report;
  EXPECT_EQ(tq_archive_extract(h.a, &o, nullptr, 0, nullptr, nullptr, report.r),
            TQ_FINISHED_WITH_ERRORS);
  EXPECT_TRUE(report.has(TQ_PROBLEM_CRC, "CRC mismatch"));
  EXPECT_EQ(testsupport::ReadBytes(root / "out/keep.txt"), FromString("precious"));
}

TEST(ZipHostileExtraction, OverlappingEntriesAreNotExtracted) {
  Layout l;
  l.entries = {StoredEntry("a.txt", "alpha")};
  Entry dup = l.entries[0];
  dup.name = "b.txt";
  dup.central_name = "b.txt";
  // Nothing is written for b.txt except a central record pointing at offset 0, where the local
  // header of a.txt begins. Both entries thus claim the same 5 bytes, "alpha".
  dup.write_local = false;
  dup.offset = 0;
  l.entries.push_back(dup);
  TempDir root;
  const std::string zip = (root / "o.zip").string();
  testsupport::WriteBytes(zip, Build(l));
  Report report;
  EXPECT_EQ(Extract(zip, (root / "out").string(), 2, 0, report.r), TQ_FINISHED_WITH_ERRORS);
  // The test never creates the out folder, so this also shows that extraction makes the
  // destination. The first entry to claim the data is still extracted.
  EXPECT_TRUE(fs::exists(root / "out/a.txt"));
  EXPECT_FALSE(fs::exists(root / "out/b.txt"));
  EXPECT_TRUE(report.has(TQ_PROBLEM_NOT_EXTRACTED, "zip bomb"));
  // The damage entry comes only with a whole extraction.
  EXPECT_TRUE(report.has(TQ_PROBLEM_ARCHIVE, "share their data"));
  Report selected;
  Extract(zip, (root / "out2").string(), 2, 0, selected.r, nullptr, {0});
  // The empty text matches any archive problem, so selecting item 0 alone must report none of that
  // kind.
  EXPECT_FALSE(selected.has(TQ_PROBLEM_ARCHIVE, ""));
}

TEST(ZipReadItem, ShortDataIsDamageNotACut) {
  // The stored size says 100 but the data stop after 40 (the directory follows at once).
  Layout l;
  Entry e = StoredEntry("short.bin", std::string(40, 's'));
  e.size = 100;
  e.packed_size = 40;
  Entry d = e;
  // This stream ends properly after 40 bytes, so the shortage against the declared 100 shows only
  // after inflating. The copied CRC still fits, as it was computed over the same 40 bytes.
  d.name = "deflated.bin";
  d.method = 8;
  d.data = Deflate(Bytes(40, 's'));
  d.packed_size = d.data.size();
  l.entries = {e, d};
  const Bytes b = Build(l);
  Handle h;
  // The buffer is declared before the handle and so destroyed after it, which keeps the bytes
  // valid until the archive is closed.
  ASSERT_EQ(tq_archive_open_memory(b.data(), b.size(), "s.zip", nullptr, nullptr, &h.a), TQ_OK);
  for (uint64_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    uint8_t* data = nullptr;
    uint64_t size = 0;
    bool truncated = false;
    // The limit of 1000 is above the declared 100, so the limit is not what cuts the item. The
    // error code tells damage from an ordinary cut, while the 40 bytes that exist are still handed
    // over.
    EXPECT_EQ(tq_archive_read_item(h.a, i, 1000, nullptr, nullptr, &data, &size, &truncated),
              TQ_FINISHED_WITH_ERRORS);
    EXPECT_EQ(size, 40u);
    EXPECT_TRUE(truncated);
    tq_free(data);
  }
  // A size-0 item gives a block of one byte and size 0.
  Layout z;
  z.entries = {StoredEntry("empty", "")};
  const Bytes zb = Build(z);
  Handle hz;
  ASSERT_EQ(tq_archive_open_memory(zb.data(), zb.size(), nullptr, nullptr, nullptr, &hz.a), TQ_OK);
  uint8_t* data = nullptr;
  // A value the call has to overwrite with 0. The block must be non-null even for an empty item,
  // and is freed like any other.
  uint64_t size = 7;
  EXPECT_EQ(tq_archive_read_item(hz.a, 0, 1000, nullptr, nullptr, &data, &size, nullptr), TQ_OK);
  EXPECT_NE(data, nullptr);
  EXPECT_EQ(size, 0u);
  tq_free(data);
}

}  // namespace

namespace {

// What zlib says of a raw Deflate stream: true when it ends cleanly with `size` bytes.
bool ZlibAccepts(const Bytes& packed, size_t size) {
  z_stream z{};
  inflateInit2(&z, -15);
  // The spare byte lets a stream that yields too much show itself: one byte extra makes total_out
  // differ from size, and more than that keeps inflate from reaching the end.
  Bytes out(size + 1);
  z.next_in = const_cast<uint8_t*>(packed.data());
  z.avail_in = static_cast<uInt>(packed.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int ret = inflate(&z, Z_FINISH);
  const bool ok = ret == Z_STREAM_END && z.total_out == size;
  inflateEnd(&z);
  return ok;
}

TEST(ZipInflateVerdicts, DamagedStreamsAreRefusedAsZlibRefusesThem) {
  Bytes plain_small(3000);
  // A repeating pattern that shifts by one every 97 bytes: index 97 picks 'i' and adds 1, giving
  // 'j'. It packs well without being a single run.
  for (size_t i = 0; i < plain_small.size(); ++i) plain_small[i] = static_cast<uint8_t>("zip"[i % 3] + i / 97);
  Bytes plain_big(6 << 20);
  uint32_t x = 1;
  // A fixed seed gives the same bytes on every run. The shift binds before the mask, so bits 24 to
  // 29 are taken: the first x is 0x41C67EA6, which gives 0x41 and then 1. With 64 possible values
  // the data stay large when packed.
  for (auto& b : plain_big) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24 & 0x3F);
  struct Case {
    const char* what;
    Bytes plain;
    std::function<Bytes(Bytes)> damage;
    const char* detail;  // expected report text, null for a clean item
  };
  // The same cut is reported differently for the small and the big item, so the texts are tied to
  // the sizes above. A first byte of 0x07 sets the final-block bit and block type 3, which Deflate
  // reserves. The bytes 03 02 00 open a fixed block with a match of length 3 at distance 1, before
  // any output exists.
  const std::vector<Case> cases = {
      {"small, clean", plain_small, [](Bytes b) { return b; }, nullptr},
      {"big, clean", plain_big, [](Bytes b) { return b; }, nullptr},
      {"small, cut in half", plain_small, [](Bytes b) { b.resize(b.size() / 2); return b; },
       "deflate data error"},
      {"big, cut in half", plain_big, [](Bytes b) { b.resize(b.size() / 2); return b; },
       "deflate stream is truncated"},
      {"small, reserved block type", plain_small, [](Bytes b) { b[0] = 0x07; return b; },
       "deflate data error"},
      {"big, reserved block type", plain_big, [](Bytes b) { b[0] = 0x07; return b; },
       "deflate data error"},
      {"distance before the start", plain_small,
       [](Bytes) { return Bytes{0x03, 0x02, 0x00}; },  // fixed block: a match at once
       "deflate data error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes packed = c.damage(Deflate(c.plain));
    // Checks the case itself first: zlib must accept the stream exactly when no error text is
    // expected. A damage function that happened to leave a valid stream would be caught here.
    ASSERT_EQ(ZlibAccepts(packed, c.plain.size()), c.detail == nullptr);
    Layout l;
    Entry e;
    e.name = "x.bin";
    e.method = 8;
    e.data = packed;
    e.size = c.plain.size();
    // Size and CRC describe the undamaged data, so the packed stream is the only thing wrong with
    // the entry.
    e.crc = Crc(c.plain);
    l.entries = {e};
    TempDir root;
    const std::string zip = (root / "v.zip").string();
    testsupport::WriteBytes(zip, Build(l));
    Report report;
    const tq_result r = Extract(zip, (root / "out").string(), 1, 0, report.r);
    if (!c.detail) {
      EXPECT_EQ(r, TQ_OK);
      EXPECT_EQ(testsupport::ReadBytes(root / "out/x.bin"), c.plain);
    } else {
      EXPECT_EQ(r, TQ_FINISHED_WITH_ERRORS);
      EXPECT_TRUE(report.has(TQ_PROBLEM_NOT_EXTRACTED, c.detail))
          << report.entries().size() << " " << (report.entries().empty() ? "" : report.entries()[0].second);
    }
  }
}

}  // namespace
