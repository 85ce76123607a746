// The semantic index on real files and a real SQLite database, checked with the sqlite3
// tool: queuing, skipping, cancellation by a newer list, the wait for an idle user, search
// rules, trimming, and a database that is missing, foreign, of another shape or cannot
// commit. The model is a toy: channel means of a 4 x 4 grid.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <new>
#include <thread>

#include "core/loader/ImageLoader.h"
#include "core/browse/ThumbDiskCache.h"
#include "core/browse/ThumbWorkerPool.h"
#include "core/browse/semantic/EmbedIndex.h"
#include "tests/core/engine/host_testutil.h"

namespace {

using namespace enginetest;
using pellcore::EmbedIndex;
using pellcore::embedindex::Provider;
using pellcore::embedindex::SearchHit;
using testsupport::Quote;
namespace fs = std::filesystem;

constexpr int kDim = 48;

std::wstring W(const fs::path& p) { return pellcore::PathToWide(p.string()); }

std::vector<float> GridMeans(const uint8_t* px, uint32_t w, uint32_t h, uint32_t stride) {
  std::vector<float> v(kDim, 0.0f);
  std::vector<int> n(16, 0);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const int cell = int(y * 4 / h) * 4 + int(x * 4 / w);
      for (int c = 0; c < 3; ++c) v[size_t(cell * 3 + c)] += px[size_t(y) * stride + x * 4 + size_t(c)];
      ++n[size_t(cell)];
    }
  for (int cell = 0; cell < 16; ++cell)
    for (int c = 0; c < 3; ++c) v[size_t(cell * 3 + c)] /= float(std::max(1, n[size_t(cell)]));
  return v;
}

// The toy model and what it was asked; hooks let a test hold or steer single calls.
struct Toy {
  static bool Embed(void* user, const uint8_t* px, uint32_t w, uint32_t h, uint32_t stride, std::vector<float>& vec) {
    auto* self = static_cast<Toy*>(user);
    const int call = ++self->calls;
    if (self->onCall) self->onCall(call);
    vec = GridMeans(px, w, h, stride);
    vec.resize(size_t(kDim + self->extra), 1.0f);
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->last = GridMeans(px, w, h, stride);
    }
    return true;
  }
  Provider provider() { return Provider{&Toy::Embed, this}; }
  std::atomic<int> calls{0};
  int extra = 0;  // floats beyond the dimension
  std::function<void(int)> onCall;
  std::mutex mutex;
  std::vector<float> last;
};

// Events of the index, as the engine's sink would see them.
struct Sink {
  static void Take(void* user, const pellcore::Event& e) {
    auto* self = static_cast<Sink*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->events.push_back(e);
  }
  std::vector<pellcore::Event> Done() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<pellcore::Event> out;
    for (const auto& e : events)
      if (e.kind == EventKind::SemanticDone) out.push_back(e);
    return out;
  }
  std::mutex mutex;
  std::vector<pellcore::Event> events;
};

std::string Sql(const fs::path& db, const std::string& sql) {
  const auto r = testsupport::Run("sqlite3 " + Quote(db.string()) + " " + Quote(sql) + " 2>&1");
  std::string out = r.output;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return r.exitCode == 0 ? out : "error: " + out;
}

class SemanticIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("SEMANTIC_CHILD")) return;  // a child keeps the folders its parent chose
    setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
    db = data / "Pellora" / "embed.db";
  }
  void TearDown() override {
    if (!std::getenv("SEMANTIC_CHILD")) unsetenv("XDG_DATA_HOME");
  }
  // Real pictures of each kind plus an archive entry; colours keep their vectors apart.
  std::vector<std::wstring> Pictures() {
    MakeImage(dir.path(), "a.jpg", 320, 240, "red");
    Run("/usr/bin/convert -size 300x200 xc:'rgba(0,0,255,0.5)' " + Quote((dir / "b.png").string()));
    MakeImage(dir.path(), "c.webp", 160, 120, "green");
    MakeImage(dir.path(), "e.png", 40, 30, "yellow");
    Run("cd " + Quote(dir.path().string()) + " && zip -q d.zip e.png");
    return {W(dir / "a.jpg"), W(dir / "b.png"), W(dir / "c.webp"), W(dir / "d.zip") + L"::e.png"};
  }
  // n hard links of one small picture, named p000.png ... (the picture itself lies below)
  std::vector<std::wstring> Links(const std::string& prefix, int n) {
    fs::create_directories(dir / "src");
    const fs::path src = MakeImage(dir / "src", prefix + ".png", 16, 16, "orange");
    std::vector<std::wstring> out;
    for (int i = 0; i < n; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "%s%03d.png", prefix.c_str(), i);
      fs::create_hard_link(src, dir / name);
      out.push_back(W(dir / name));
    }
    return out;
  }
  static void Run(const std::string& cmd) {
    const auto r = testsupport::Run(cmd);
    ASSERT_EQ(r.exitCode, 0) << cmd << "\n" << r.output;
  }
  static void List(pellcore::FileList& list, const std::vector<std::wstring>& paths) {
    list.SetExplicitList(paths, paths.front(), pellcore::ExplicitKind::None, {});
    Enumerate(list);
  }
  static void Configure(EmbedIndex& index, Toy& toy, Sink& sink) {
    index.SetEventSink(&Sink::Take, &sink);
    index.Configure(toy.provider(), "toy", kDim);
  }
  // A list of the paths and an index over it with its own toy and sink, indexing from the
  // start; the index stands last, so it ends before what it uses.
  struct Indexing {
    explicit Indexing(const std::vector<std::wstring>& paths) {
      List(list, paths);
      Configure(index, toy, sink);
      index.EnsureIndexList(list);
    }
    pellcore::FileList list;
    Toy toy;
    Sink sink;
    EmbedIndex index;
  };
  // One index over the pictures, run to its end and destroyed: the database then exists.
  void IndexOnce(const std::vector<std::wstring>& paths) {
    Indexing run(paths);
    ASSERT_TRUE(WaitUntil([&] { return !run.sink.Done().empty(); }));
  }
  // The toy's vector of the picture's own thumbnail.
  static std::vector<float> QueryOf(const fs::path& p) {
    pellcore::ImageData img;
    EXPECT_TRUE(pellcore::LoadImageFile(W(p), 256, 256, pellcore::ScaleMode::Thumbnail, img, nullptr, nullptr, -1,
                                        nullptr));
    return GridMeans(img.pixels.get(), img.width, img.height, img.stride);
  }

  testsupport::TempDir data, cache, dir;
  fs::path db;
  LogCapture log;
};

TEST_F(SemanticIndexTest, NothingIsQueuedBeforeConfigureOrWithDimensionZero) {
  pellcore::FileList list;
  List(list, Pictures());
  Toy toy;
  Sink sink;
  EmbedIndex index;
  index.SetEventSink(&Sink::Take, &sink);
  index.EnsureIndexList(list);
  index.Configure(toy.provider(), "toy", 0);
  EXPECT_FALSE(index.Configured());
  index.EnsureIndexList(list);
  index.IndexRoots();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(toy.calls.load(), 0);
  EXPECT_TRUE(sink.Done().empty());
  EXPECT_FALSE(fs::exists(db));
  std::vector<SearchHit> hits;
  EXPECT_FALSE(index.Search(std::vector<float>(kDim, 1.0f), true, 5, -1.0f, hits));
}

TEST_F(SemanticIndexTest, ListIsIndexedStoredAndFound) {
  const auto paths = Pictures();
  pellcore::FileList list;
  List(list, paths);
  Toy toy;
  Sink sink;
  const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
  {
    EmbedIndex index;
    Configure(index, toy, sink);
    ASSERT_TRUE(index.Configured());
    index.EnsureIndexList(list);
    ASSERT_TRUE(WaitUntil([&] { return !sink.Done().empty(); })) << log.All();
    const auto done = sink.Done();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].index, 3);  // the archive entry is not part of the job
    EXPECT_EQ(done[0].value, 3);
    uint32_t d = 0, t = 0;
    index.Status(d, t);
    EXPECT_EQ(d, 3u);
    EXPECT_EQ(t, 3u);
    EXPECT_EQ(toy.calls.load(), 3);

    // The red picture's own thumbnail finds it first, with a cosine close to 1.
    std::vector<SearchHit> hits;
    ASSERT_TRUE(index.Search(QueryOf(dir / "a.jpg"), true, -1, -1.0f, hits));
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[0].listIndex, list.IndexOfPath(paths[0]));
    EXPECT_TRUE(hits[0].path.empty());
    EXPECT_GT(hits[0].score, 0.99f);
    EXPECT_GE(hits[0].score, hits[1].score);
    EXPECT_GE(hits[1].score, hits[2].score);
    ASSERT_TRUE(index.Search(QueryOf(dir / "a.jpg"), false, 1, -1.0f, hits));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].path, paths[0]);
    EXPECT_EQ(hits[0].listIndex, -1);
  }
  const int64_t after = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string schema = Sql(db, ".schema embed");
  EXPECT_NE(schema.find("caption TEXT"), std::string::npos) << schema;
  EXPECT_NE(schema.find("CREATE INDEX embed_path"), std::string::npos) << schema;
  EXPECT_EQ(Sql(db, "SELECT COUNT(*), MIN(dim), MAX(length(vec)), COUNT(nsfw_score), COUNT(caption) FROM embed"),
            "3|48|48|0|0");
  EXPECT_EQ(Sql(db, "PRAGMA journal_mode"), "wal");
  // Wall-clock milliseconds of the flush.
  const std::string stamps = Sql(db, "SELECT MIN(indexed_at) >= " + std::to_string(before) +
                                         " AND MAX(indexed_at) <= " + std::to_string(after) + " FROM embed");
  EXPECT_EQ(stamps, "1");
  EXPECT_EQ(Sql(db, "SELECT path FROM embed ORDER BY path LIMIT 1"), (dir / "a.jpg").string());

  // A second index finds every picture in the database and asks the model nothing.
  Toy again;
  Sink sink2;
  EmbedIndex index;
  Configure(index, again, sink2);
  index.EnsureIndexList(list);
  ASSERT_TRUE(WaitUntil([&] { return !sink2.Done().empty(); }));
  EXPECT_EQ(again.calls.load(), 0);
  std::vector<SearchHit> hits;
  ASSERT_TRUE(index.Search(QueryOf(dir / "a.jpg"), true, 1, -1.0f, hits));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].listIndex, list.IndexOfPath(paths[0]));
}

// A picture whose model call throws (no memory) is passed over as an unreadable one; the
// job goes on to its end and the others are stored and found.
TEST_F(SemanticIndexTest, PictureWhoseModelThrowsIsPassedOver) {
  const auto paths = Pictures();
  pellcore::FileList list;
  List(list, paths);
  Toy toy;
  toy.onCall = [](int call) {
    if (call == 2) throw std::bad_alloc();
  };
  Sink sink;
  EmbedIndex index;
  Configure(index, toy, sink);
  index.EnsureIndexList(list);
  ASSERT_TRUE(WaitUntil([&] { return !sink.Done().empty(); })) << log.All();
  EXPECT_EQ(toy.calls.load(), 3);
  std::vector<SearchHit> hits;
  ASSERT_TRUE(index.Search(QueryOf(dir / "a.jpg"), true, -1, -1.0f, hits));
  EXPECT_EQ(hits.size(), 2u);
  index.Shutdown();
  EXPECT_EQ(Sql(db, "SELECT COUNT(*) FROM embed"), "2");
}

TEST_F(SemanticIndexTest, ArchiveOnlyListIsDoneAtOnceAndWrongLengthVectorsStoreNothing) {
  struct Case {
    const char* name;
    bool archiveOnly;
    int extra;
    int done;
    int total;
  };
  Pictures();
  for (const Case& c : {Case{"all archive entries", true, 0, 0, 0}, Case{"dim + 1 floats", false, 1, 3, 3}}) {
    SCOPED_TRACE(c.name);
    pellcore::FileList list;
    if (c.archiveOnly)
      List(list, {W(dir / "d.zip") + L"::e.png"});
    else
      List(list, {W(dir / "a.jpg"), W(dir / "b.png"), W(dir / "c.webp")});
    Toy toy;
    toy.extra = c.extra;
    Sink sink;
    EmbedIndex index;
    Configure(index, toy, sink);
    index.EnsureIndexList(list);
    ASSERT_TRUE(WaitUntil([&] { return !sink.Done().empty(); }));
    EXPECT_EQ(sink.Done()[0].index, c.done);
    EXPECT_EQ(sink.Done()[0].value, c.total);
    std::vector<SearchHit> hits;
    EXPECT_TRUE(index.Search(std::vector<float>(kDim, 1.0f), true, -1, -2.0f, hits));
    EXPECT_TRUE(hits.empty());
  }
  EXPECT_EQ(Sql(db, "SELECT COUNT(*) FROM embed"), "0");
}

TEST_F(SemanticIndexTest, NewerListStopsTheRunningJobWhichStillFlushesItsRows) {
  const auto first = Links("f", 20);
  const auto second = Links("s", 2);
  pellcore::FileList list1, list2;
  List(list1, first);
  List(list2, second);
  Toy toy;
  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false;
  toy.onCall = [&](int call) {
    if (call != 3) return;
    std::unique_lock<std::mutex> lock(m);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  Sink sink;
  EmbedIndex index;
  Configure(index, toy, sink);
  index.EnsureIndexList(list1);
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return held; }));
  }
  index.EnsureIndexList(list2);  // while the third picture of the first list is embedded
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(WaitUntil([&] { return !sink.Done().empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto done = sink.Done();
  ASSERT_EQ(done.size(), 1u);  // none for the stopped job
  EXPECT_EQ(done[0].value, 2);
  EXPECT_EQ(toy.calls.load(), 5);
  EXPECT_EQ(Sql(db, "SELECT COUNT(*) FROM embed WHERE path LIKE '%/f0%'"), "3");
  EXPECT_EQ(Sql(db, "SELECT COUNT(*) FROM embed WHERE path LIKE '%/s0%'"), "2");
  // The list store belongs to the new list only.
  std::vector<SearchHit> hits;
  ASSERT_TRUE(index.Search(std::vector<float>(kDim, 1.0f), true, -1, -2.0f, hits));
  ASSERT_EQ(hits.size(), 2u);
  for (const auto& h : hits) EXPECT_LT(h.listIndex, 2);
}

TEST_F(SemanticIndexTest, RecentActivityHoldsTheWorkerAndCancelEndsTheWait) {
  const auto paths = Links("t", 2);
  pellcore::FileList list;
  List(list, paths);
  FakeClock clock(500000.0);
  Toy toy;
  Sink sink;
  EmbedIndex index;
  Configure(index, toy, sink);
  index.TouchActivity();
  index.EnsureIndexList(list);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(toy.calls.load(), 0);
  clock.Advance(1000.0);
  index.TouchActivity();  // a second later the user is still busy
  clock.Advance(1000.0);  // 1000 ms since the last activity
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(toy.calls.load(), 0);
  clock.Advance(600.0);  // 1600 ms since
  ASSERT_TRUE(WaitUntil([&] { return !sink.Done().empty(); }, 5000));
  EXPECT_EQ(toy.calls.load(), 2);

  // A wait in progress ends at once on cancel and on shutdown.
  index.TouchActivity();
  index.EnsureIndexList(list);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  const auto t0 = std::chrono::steady_clock::now();
  index.Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  EXPECT_EQ(sink.Done().size(), 1u);
}

TEST_F(SemanticIndexTest, SearchArgumentsAndLibraryRoots) {
  // The database is made by a first index, then rows are written beside it.
  IndexOnce(Links("r", 2));
  Toy toy;
  Sink sink;
  ASSERT_EQ(Sql(db, "DELETE FROM embed; "
                    "INSERT INTO embed VALUES(1,1,'toy',48,0.0078,randomblob(48),'/A/B/c/x.jpg',1,NULL,NULL);"
                    "INSERT INTO embed VALUES(2,2,'toy',48,0.0078,randomblob(48),'/a/bc/y.jpg',2,NULL,NULL);"
                    "INSERT INTO embed VALUES(3,3,'toy',48,0.0078,randomblob(48),'/a/b/w.jpg',3,NULL,NULL);"
                    "INSERT INTO embed VALUES(4,4,'toy',48,0.0078,randomblob(48),'/c/z.jpg',4,NULL,NULL);"
                    "INSERT INTO embed VALUES(5,5,'toy',48,0.0078,randomblob(47),'/a/b/short.jpg',5,NULL,NULL);"
                    "INSERT INTO embed VALUES(6,6,'other',48,0.0078,randomblob(48),'/a/b/other.jpg',6,NULL,NULL);"),
            "");
  struct Case {
    const char* name;
    std::vector<std::wstring> roots;
    std::vector<std::wstring> found;  // sorted
  };
  for (const Case& c : {Case{"root /a/b", {L"/a/b"}, {L"/A/B/c/x.jpg", L"/a/b/w.jpg", L"/a/bc/y.jpg"}},
                        Case{"no roots", {}, {L"/A/B/c/x.jpg", L"/a/b/w.jpg", L"/a/bc/y.jpg", L"/c/z.jpg"}}}) {
    SCOPED_TRACE(c.name);
    EmbedIndex index;
    Configure(index, toy, sink);
    index.SetRoots(c.roots);
    std::vector<SearchHit> hits;
    ASSERT_TRUE(index.Search(std::vector<float>(kDim, 1.0f), false, -1, -1e9f, hits));
    std::vector<std::wstring> found;
    for (const auto& h : hits) {
      found.push_back(h.path);
      EXPECT_EQ(h.listIndex, -1);
    }
    for (size_t i = 1; i < hits.size(); ++i) EXPECT_GE(hits[i - 1].score, hits[i].score);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.found);
    // Loaded once: later roots change nothing.
    index.SetRoots({L"/nowhere"});
    ASSERT_TRUE(index.Search(std::vector<float>(kDim, 1.0f), false, -1, -1e9f, hits));
    EXPECT_EQ(hits.size(), c.found.size());

    EXPECT_FALSE(index.Search(std::vector<float>(kDim - 1, 1.0f), false, -1, -1e9f, hits));
    EXPECT_TRUE(hits.empty());
    EXPECT_TRUE(index.Search(std::vector<float>(kDim, 1.0f), false, 0, -1e9f, hits));
    EXPECT_TRUE(hits.empty());
    EXPECT_TRUE(index.Search(std::vector<float>(kDim, 1.0f), false, 2, -1e9f, hits));
    EXPECT_EQ(hits.size(), 2u);
    EXPECT_TRUE(index.Search(std::vector<float>(kDim, 1.0f), false, -1, 1e9f, hits));
    EXPECT_TRUE(hits.empty());
  }
}

// Every list job that sees a file it already knows leaves the library as it was: two files,
// three lists, two hits.
TEST_F(SemanticIndexTest, LibrarySearchFindsEachFileOnceHoweverManyListsSawIt) {
  MakeImage(dir.path(), "a.jpg", 64, 48, "red");
  MakeImage(dir.path(), "b.jpg", 64, 48, "blue");
  pellcore::FileList list;
  List(list, {W(dir / "a.jpg"), W(dir / "b.jpg")});
  Toy toy;
  Sink sink;
  EmbedIndex index;
  Configure(index, toy, sink);
  std::vector<SearchHit> hits;
  for (size_t job = 1; job <= 3; ++job) {
    index.EnsureIndexList(list);
    ASSERT_TRUE(WaitUntil([&] { return sink.Done().size() == job; })) << log.All();
    // The first search loads the library; the later jobs find both files known.
    ASSERT_TRUE(index.Search(QueryOf(dir / "a.jpg"), false, -1, -2.0f, hits));
    ASSERT_EQ(hits.size(), 2u) << "after list job " << job;
    EXPECT_EQ(hits[0].path, W(dir / "a.jpg"));
    EXPECT_EQ(hits[1].path, W(dir / "b.jpg"));
  }
  EXPECT_EQ(toy.calls.load(), 2);
}

// Two files whose names differ only in case, of one size and time, are two pictures here:
// the red one is found by a red query, not given the blue one's vector.
TEST_F(SemanticIndexTest, NamesDifferingOnlyInCaseAreTwoPictures) {
  Run("cd " + Quote(dir.path().string()) + " && /usr/bin/convert -size 32x32 xc:red P.ppm && "
      "/usr/bin/convert -size 32x32 xc:blue p.ppm && touch -d '2024-01-02 03:04:05' P.ppm p.ppm");
  ASSERT_EQ(fs::file_size(dir / "P.ppm"), fs::file_size(dir / "p.ppm"));
  Indexing run({W(dir / "p.ppm"), W(dir / "P.ppm")});
  ASSERT_TRUE(WaitUntil([&] { return !run.sink.Done().empty(); })) << log.All();
  EXPECT_EQ(run.toy.calls.load(), 2);
  std::vector<SearchHit> hits;
  ASSERT_TRUE(run.index.Search(QueryOf(dir / "P.ppm"), true, 1, -2.0f, hits));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].listIndex, run.list.IndexOfPath(W(dir / "P.ppm")));
  EXPECT_GT(hits[0].score, 0.99f);
  EXPECT_EQ(Sql(db, "SELECT COUNT(*) FROM embed"), "2");
}

TEST_F(SemanticIndexTest, TrimKeepsTheNewestRowsByWallClock) {
  IndexOnce(Links("w", 1));
  // 250,010 older rows stamped above today's monotonic clock, as rows written before a
  // reboot would be; the two new pictures must not be the ones trimmed.
  const long long steadyMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch()).count();
  const std::string base = std::to_string(steadyMs + 10000000);
  ASSERT_EQ(Sql(db, "DELETE FROM embed; WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<250010) "
                    "INSERT INTO embed SELECT -x, x, 'toy', 48, 0.0078, zeroblob(48), '/old/'||x, " + base +
                    "+x, NULL, NULL FROM c;"),
            "");
  Indexing run(Links("n", 2));
  ASSERT_TRUE(WaitUntil([&] { return !run.sink.Done().empty(); }, 60000));
  EXPECT_TRUE(log.Has("embed.db gc: trimmed 12 rows")) << log.All();
  EXPECT_EQ(Sql(db, "SELECT COUNT(*) FROM embed"), "250000");
  EXPECT_EQ(Sql(db, "SELECT COUNT(*) FROM embed WHERE path LIKE '%/n0%'"), "2");
  EXPECT_EQ(Sql(db, "SELECT MIN(key2) FROM embed WHERE path LIKE '/old/%'"), "13");
}

TEST_F(SemanticIndexTest, ForeignOrMisshapenDatabaseLeavesListSearchWorking) {
  struct Case {
    const char* name;
    std::string plant;  // sqlite3 statements, or text written as the file
    bool sqlite;
    const char* logLine;
  };
  const auto paths = Links("m", 3);
  pellcore::FileList list;
  List(list, paths);
  for (const Case& c :
       {Case{"not SQLite", "this is no database, only text", false, "embed.db schema failed — disabled"},
        Case{"table without caption",
             "CREATE TABLE embed(key1 INTEGER NOT NULL, key2 INTEGER NOT NULL, model_id TEXT NOT NULL, dim INTEGER "
             "NOT NULL, scale REAL NOT NULL, vec BLOB NOT NULL, path TEXT NOT NULL, indexed_at INTEGER NOT NULL, "
             "nsfw_score REAL, PRIMARY KEY(key1, key2, model_id));",
             true, "embed.db insert not prepared — 3 rows dropped"}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data / "Pellora");
    fs::create_directories(data / "Pellora");
    if (c.sqlite)
      ASSERT_EQ(Sql(db, c.plant), "");
    else
      testsupport::WriteText(db, c.plant);
    Toy toy;
    Sink sink;
    EmbedIndex index;
    Configure(index, toy, sink);
    index.EnsureIndexList(list);
    ASSERT_TRUE(WaitUntil([&] { return !sink.Done().empty(); }));
    EXPECT_TRUE(log.Has(c.logLine)) << log.All();
    std::vector<SearchHit> hits;
    ASSERT_TRUE(index.Search(std::vector<float>(kDim, 1.0f), true, -1, -2.0f, hits));
    EXPECT_EQ(hits.size(), 3u);
    ASSERT_TRUE(index.Search(std::vector<float>(kDim, 1.0f), false, -1, -2.0f, hits));
    if (!c.sqlite) {
      EXPECT_TRUE(hits.empty());
      EXPECT_EQ(testsupport::ReadBytes(db).size(), c.plant.size());
    } else {
      // No transaction was left open: another writer gets the database at once.
      EXPECT_EQ(Sql(db, "INSERT INTO embed VALUES(1,1,'x',1,1.0,x'01','/p',1,NULL); SELECT COUNT(*) FROM embed"), "1");
    }
  }
}

// Steps that need a fresh process or a changed one, run by the test binary re-run as a
// child with SEMANTIC_CHILD naming the step.
TEST_F(SemanticIndexTest, ChildStep) {
  const char* step = std::getenv("SEMANTIC_CHILD");
  if (!step) GTEST_SKIP() << "runs only as a child";
  const fs::path folder = std::getenv("SEMANTIC_FOLDER");
  std::vector<std::wstring> paths;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().extension() == ".png") paths.push_back(W(e.path()));
  std::sort(paths.begin(), paths.end());
  pellcore::FileList list;
  List(list, paths);
  Toy toy;
  const std::string mode = step;
  fs::path wal;
  if (mode == "fsize") {
    // The second batch (pictures 65 to 128) is written under a file size limit that the
    // database cannot grow past; the limit goes before the third batch.
    std::signal(SIGXFSZ, SIG_IGN);
    wal = fs::path(std::getenv("XDG_DATA_HOME")) / "Pellora" / "embed.db-wal";
    toy.onCall = [&](int call) {
      rlimit lim{};
      getrlimit(RLIMIT_FSIZE, &lim);
      if (call == 65) {
        std::error_code ec;
        lim.rlim_cur = rlim_t(fs::file_size(wal, ec));
        setrlimit(RLIMIT_FSIZE, &lim);
      } else if (call == 129) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_FSIZE, &lim);
      }
    };
  }
  Sink sink;
  EmbedIndex index;
  Configure(index, toy, sink);
  index.EnsureIndexList(list);
  if (!WaitUntil([&] { return !sink.Done().empty(); })) {
    std::printf("[no done]\n");
    return;
  }
  std::vector<SearchHit> hits;
  index.Search(std::vector<float>(kDim, 1.0f), true, -1, -2.0f, hits);
  std::lock_guard<std::mutex> lock(toy.mutex);
  // The red channel mean of the first cell the model saw, and the list hits.
  std::printf("[calls=%d hits=%zu red=%.0f]\n", toy.calls.load(), hits.size(), toy.last.empty() ? -1.0 : toy.last[2]);
  std::printf("%s\n", log.All().c_str());
}

std::string SelfRun(const std::string& env, const std::string& exe = "") {
  const std::string self = exe.empty() ? fs::read_symlink("/proc/self/exe").string() : exe;
  return testsupport::Run(env + " " + Quote(self) + " --gtest_filter=SemanticIndexTest.ChildStep 2>&1").output;
}

TEST_F(SemanticIndexTest, FreshProcessStoresAndReusesTheDiskThumbnail) {
  // Each run is a process in which nothing else has used the disk cache.
  MakeImage(dir.path(), "red.png", 64, 48, "red");
  const std::string env = "env XDG_CACHE_HOME=" + Quote(cache.path().string()) + " XDG_DATA_HOME=" +
                          Quote(data.path().string()) + " SEMANTIC_FOLDER=" + Quote(dir.path().string());
  const std::string out1 = SelfRun(env + " SEMANTIC_CHILD=plain");
  ASSERT_NE(out1.find("[calls=1 hits=1 red=25"), std::string::npos) << out1;
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(cache.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u) << "the thumbnail was not stored";
  // Without the database the picture is embedded again, from the stored thumbnail.
  fs::remove_all(data / "Pellora");
  const std::string out2 = SelfRun(env + " SEMANTIC_CHILD=plain");
  EXPECT_NE(out2.find("[calls=1 hits=1 red=25"), std::string::npos) << out2;
  EXPECT_EQ(out2.find("[read]"), std::string::npos) << "decoded again:\n" << out2;
}

TEST_F(SemanticIndexTest, WithoutAHomeThereIsNoDatabaseAndListSearchWorks) {
  if (getuid() != 0 || !testsupport::HaveTool("setpriv")) GTEST_SKIP() << "needs root and setpriv";
  Links("h", 2);
  fs::permissions(dir.path(), fs::perms::all, fs::perm_options::add);
  testsupport::TempDir exeDir;
  const fs::path exe = testsupport::ReachableCopyOfSelf(exeDir);
  const std::string out =
      SelfRun("setpriv --reuid=54321 --regid=54321 --clear-groups env -u HOME -u XDG_DATA_HOME XDG_CACHE_HOME=" +
                  Quote((dir / "cache").string()) + " SEMANTIC_CHILD=plain SEMANTIC_FOLDER=" + Quote(dir.path().string()),
              exe.string());
  EXPECT_NE(out.find("[calls=2 hits=2"), std::string::npos) << out;
  EXPECT_EQ(out.find("embed.db"), std::string::npos) << out;  // silent, and nothing opened
  EXPECT_FALSE(fs::exists(data / "Pellora"));
}

TEST_F(SemanticIndexTest, FailedCommitLosesOnlyThatBatch) {
  Links("c", 150);
  const std::string out = SelfRun("env XDG_CACHE_HOME=" + Quote(cache.path().string()) + " XDG_DATA_HOME=" +
                                  Quote(data.path().string()) + " SEMANTIC_CHILD=fsize SEMANTIC_FOLDER=" +
                                  Quote(dir.path().string()));
  ASSERT_NE(out.find("[calls=150 hits=150"), std::string::npos) << out;
  EXPECT_NE(out.find("embed.db commit failed — 64 rows dropped"), std::string::npos) << out;
  EXPECT_EQ(Sql(db, "SELECT COUNT(*) FROM embed"), "86");
  EXPECT_EQ(Sql(db, "SELECT COUNT(*) FROM embed WHERE path LIKE '%/c000.png' OR path LIKE '%/c149.png'"), "2");
  EXPECT_EQ(Sql(db, "SELECT COUNT(*) FROM embed WHERE path LIKE '%/c064.png' OR path LIKE '%/c127.png'"), "0");
}

// Through the engine: events in the ring, status, and a restarted engine indexing again.
TEST_F(SemanticIndexTest, EngineForwardsAndServesAgainAfterARestart) {
  TestHost host;
  List(host.list, Links("g", 3));
  EXPECT_FALSE(host.engine.SemanticConfigured());
  uint32_t d = 9, t = 9;
  host.engine.SemanticStatus(d, t);
  EXPECT_EQ(d + t, 0u);
  host.engine.Start(&host.list);
  Toy toy;
  host.engine.SemanticConfigure(toy.provider(), "toy", kDim);
  EXPECT_TRUE(host.engine.SemanticConfigured());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    host.engine.SemanticEnsureIndexCurrent();
    Event done;
    ASSERT_TRUE(host.WaitFor([](const Event& e) { return e.kind == EventKind::SemanticDone; }, 20000, &done));
    EXPECT_EQ(done.value, 3);
    std::vector<SearchHit> hits;
    ASSERT_TRUE(host.engine.SemanticSearch(std::vector<float>(kDim, 1.0f), true, -1, -2.0f, hits));
    EXPECT_EQ(hits.size(), 3u);
    host.engine.SemanticStatus(d, t);
    EXPECT_EQ(d, 3u);
    host.engine.Shutdown();
    host.engine.Start(&host.list);
  }
}

}  // namespace
