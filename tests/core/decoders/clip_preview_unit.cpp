// CLIP Studio files shown by their stored preview: containers written here around databases
// made by the sqlite3 tool, PNGs made by ImageMagick.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <sqlite3.h>

#include "core/decoders/DecoderRoster.h"
#include "core/decoders/modules/clip/ClipPreview.h"
#include "tests/core/decoders/DecoderTestUtil.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The tag must have eight characters. The length is big-endian and written as claimed, not
// measured, so a test can make it disagree with the payload.
void PutChunk(Bytes& f, const char* tag, const Bytes& payload, uint64_t claimed) {
  f.insert(f.end(), tag, tag + 8);
  for (int i = 7; i >= 0; --i) f.push_back(uint8_t(claimed >> (8 * i)));
  f.insert(f.end(), payload.begin(), payload.end());
}

// "CSFCHUNK", the rest of the 24-byte header, a head chunk, `filler` bytes of another chunk
// (its length field set to fillerClaim when non-zero), the database chunk and a footer.
Bytes BuildClip(const Bytes& db, size_t filler = 64, uint64_t fillerClaim = 0) {
  // With the default filler the database starts at byte 176: 24 of header, 56 for the head chunk,
  // 80 for the filler chunk and 16 for its own tag and length.
  Bytes f = {'C', 'S', 'F', 'C', 'H', 'U', 'N', 'K'};
  f.resize(24, 0);
  PutChunk(f, "CHNKHead", Bytes(40, 7), 40);
  PutChunk(f, "CHNKExta", Bytes(filler, 0x5A), fillerClaim ? fillerClaim : filler);
  PutChunk(f, "CHNKSQLi", db, db.size());
  PutChunk(f, "CHNKFoot", {}, 0);
  return f;
}

constexpr char kSchema[] =
    "CREATE TABLE CanvasPreview(MainId INTEGER PRIMARY KEY, CanvasId INTEGER, ImageData BLOB, "
    "ImageWidth INTEGER, ImageHeight INTEGER);";

// The directory and the three-row database are made once and shared by the tests, which only read
// the database or copy it into a container.
class ClipPreviewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    // The images have to exist before the SQL runs, because the sqlite3 shell's readfile() gives
    // NULL for a file it cannot read.
    dectest::MustRunIn(*dir_,
                       "/usr/bin/convert -size 40x30 xc:red PNG24:a.png && "
                       "/usr/bin/convert -size 80x60 xc:lime PNG24:b.png && "
                       "/usr/bin/convert -size 20x10 xc:blue PNG24:c.png && "
                       "/usr/bin/convert -size 90x90 xc:white big.jpg");
    db_ = new Bytes(Database("three.db", std::string(kSchema) +
                                             "INSERT INTO CanvasPreview VALUES(1,1,readfile('a.png'),40,30),"
                                             "(2,1,readfile('b.png'),80,60),(3,1,readfile('c.png'),20,10);"));
  }
  static void TearDownTestSuite() {
    delete db_;
    delete dir_;
  }
  // Each call needs a name not used before in the suite: the statements create their tables, and
  // that fails in a database that already has them.
  static Bytes Database(const std::string& name, const std::string& sql) {
    return dectest::MakeFile(*dir_, "sqlite3 " + name + " " + testsupport::Quote(sql), name);
  }
  static testsupport::TempDir* dir_;
  static Bytes* db_;
};
testsupport::TempDir* ClipPreviewTest::dir_ = nullptr;
Bytes* ClipPreviewTest::db_ = nullptr;

TEST_F(ClipPreviewTest, DatabaseFoundByChunkWalkOrSignatureSearch) {
  const Bytes db = *db_;
  // One byte less than 512, the smallest page size SQLite allows.
  Bytes cut511(db.begin(), db.begin() + 511);
  struct Case {
    const char* name;
    Bytes file;
    bool found;
  };
  // Put together by hand so that the file ends with the cut database. BuildClip would add a
  // 16-byte footer, leaving more than 511 bytes after the start of the database.
  Bytes file511 = {'C', 'S', 'F', 'C', 'H', 'U', 'N', 'K'};
  file511.resize(24, 0);
  PutChunk(file511, "CHNKHead", Bytes(40, 7), 40);
  PutChunk(file511, "CHNKSQLi", cut511, 511);
  const Bytes whole = BuildClip(db);
  Bytes notClip = whole;
  std::memcpy(notClip.data(), "CSFCHUNX", 8);
  // A claim of all ones would overflow when added to an offset, and a claim of 10 leads a chunk
  // walk into the filler, where no tag stands. The 551-byte file holds only 375 bytes of database,
  // as that starts at byte 176.
  const Case cases[] = {
      {"small chunks first", BuildClip(db), true},
      {"a large chunk first", BuildClip(db, 300000), true},
      {"a length past the end", BuildClip(db, 64, ~uint64_t(0)), true},
      {"a length short of the payload", BuildClip(db, 64, 10), true},
      {"a database of 511 bytes", file511, false},
      {"another signature", notClip, false},
      {"551 bytes", Bytes(whole.begin(), whole.begin() + 551), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t offset = 0, length = 0;
    ASSERT_EQ(pellcore::clip::LocateDatabase(c.file.data(), c.file.size(), offset, length), c.found);
    // The offset and length mean nothing for a refused file, so the rest applies to found
    // databases only.
    if (!c.found) continue;
    ASSERT_LE(offset + length, c.file.size());
    EXPECT_EQ(std::memcmp(c.file.data() + offset, db.data(), db.size()), 0);
    pellcore::ImageData out;
    ASSERT_TRUE(pellcore::DecodeClipPreview(c.file.data(), c.file.size(), 0, 0, pellcore::ScaleMode::FullQuality,
                                            out, nullptr));
    EXPECT_EQ(out.width, 80u);  // the largest of the three
    EXPECT_EQ(out.height, 60u);
    // Lime belongs to the 80x60 row alone; the other two rows are red and blue, so the colour
    // confirms which blob was decoded.
    const auto px = dectest::PixelAt(out, 10, 10);
    EXPECT_EQ(px.g, 255);
    EXPECT_EQ(px.r, 0);
  }
}

TEST_F(ClipPreviewTest, PreviewsThatAreNotUsable) {
  struct Case {
    const char* name;
    std::string sql;
  };
  // The seven-byte blob lacks the last byte of the PNG signature, while the generated column and
  // the view supply all eight, so a signature check alone would not refuse them. The stored
  // generated column sits beside a good PNG, which leaves the extra column as the only ground for
  // refusal.
  const Case cases[] = {
      // Only the largest row counts: a JPEG there is refused even with a PNG below it.
      {"largest is a JPEG",
       std::string(kSchema) + "INSERT INTO CanvasPreview VALUES(1,1,readfile('big.jpg'),90,90),"
                              "(2,1,readfile('a.png'),40,30);"},
      {"null blob", std::string(kSchema) + "INSERT INTO CanvasPreview VALUES(1,1,NULL,40,30);"},
      {"seven bytes of PNG", std::string(kSchema) + "INSERT INTO CanvasPreview VALUES(1,1,X'89504E470D0A1A',1,1);"},
      {"no rows", kSchema},
      {"no table", "CREATE TABLE Other(x);"},
      // A generated column is computed at the query whatever the schema trust setting: here
      // a 250 MB value from a few bytes of schema.
      {"a generated preview column",
       "CREATE TABLE CanvasPreview(MainId INTEGER PRIMARY KEY, ImageWidth INTEGER, ImageHeight INTEGER, "
       "ImageData BLOB AS (X'89504E470D0A1A0A' || zeroblob(250000000)));"
       "INSERT INTO CanvasPreview(MainId, ImageWidth, ImageHeight) VALUES(1,40,30);"},
      {"a stored generated column beside the preview",
       std::string("CREATE TABLE CanvasPreview(MainId INTEGER PRIMARY KEY, CanvasId INTEGER, ImageData BLOB, "
                   "ImageWidth INTEGER, ImageHeight INTEGER, Extra BLOB AS (ImageData) STORED);") +
           "INSERT INTO CanvasPreview(MainId, CanvasId, ImageData, ImageWidth, ImageHeight) "
           "VALUES(1,1,readfile('a.png'),40,30);"},
      // Views (here one that never ends) and virtual tables are refused before any query runs.
      {"an endless view",
       "CREATE VIEW CanvasPreview AS WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r) "
       "SELECT X'89504E470D0A1A0A' AS ImageData, i AS ImageWidth, i AS ImageHeight FROM r;"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each case its own database file.
    const Bytes file = BuildClip(Database("bad" + std::to_string(n++) + ".db", c.sql));
    pellcore::ImageData out;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(pellcore::DecodeClipPreview(file.data(), file.size(), 64, 64, pellcore::ScaleMode::Thumbnail, out,
                                             nullptr));
    // Checked after the call returns, so it catches a slow refusal; a query that never ended would
    // hang the test instead.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  }
}

// A table of hundreds of thousands of rows ends at the step budget instead of being sorted
// to the end; its largest row would otherwise decode.
TEST_F(ClipPreviewTest, LongQueryStopsAtTheStepBudget) {
  // The 300000 filler rows have NULL images and sizes of at most 976 x 990, so the last row,
  // declared as 5000 x 5000, ranks first. Its blob is the same PNG that decodes in the heap-limit
  // test, so a refusal here does not come from the image.
  const Bytes file = BuildClip(Database(
      "rows.db", std::string(kSchema) +
                     "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r LIMIT 300000) "
                     "INSERT INTO CanvasPreview SELECT i, 1, NULL, i % 977, i % 991 FROM r;"
                     "INSERT INTO CanvasPreview VALUES(300001,1,readfile('a.png'),5000,5000);"));
  pellcore::ImageData out;
  EXPECT_FALSE(
      pellcore::DecodeClipPreview(file.data(), file.size(), 64, 64, pellcore::ScaleMode::Thumbnail, out, nullptr));
}

// SQLite's heap limit is process-wide: decodes that overlap on several threads, ending in any
// order, leave the process without the limit once the last is done (the semantic index and
// any later query of the engine share it).
TEST_F(ClipPreviewTest, OverlappingDecodesLeaveNoHeapLimitBehind) {
  // The random blob makes this container about 8 MB, far larger than the other one, so decodes on
  // the three threads take different times and overlap in varying order.
  const Bytes big = BuildClip(Database("big.db", std::string(kSchema) +
                                                     "INSERT INTO CanvasPreview VALUES(1,1,readfile('a.png'),40,30);"
                                                     "CREATE TABLE Filler(x BLOB);"
                                                     "INSERT INTO Filler VALUES(randomblob(8000000));"));
  const Bytes small = BuildClip(*db_);
  // A negative argument reads the limit without changing it, and 0 means none. Checking first
  // makes sure that a limit found at the end was left by the decodes below.
  ASSERT_EQ(sqlite3_hard_heap_limit64(-1), 0);
  auto run = [](const Bytes* file, int times) {
    for (int i = 0; i < times; ++i) {
      pellcore::ImageData out;
      EXPECT_TRUE(pellcore::DecodeClipPreview(file->data(), file->size(), 64, 64, pellcore::ScaleMode::Thumbnail, out,
                                              nullptr));
    }
  };
  // The threads receive pointers to the two containers, which stay alive until the joins: 440
  // decodes in all.
  std::thread a(run, &big, 40), b(run, &small, 200), c(run, &small, 200);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(sqlite3_hard_heap_limit64(-1), 0);
}

TEST_F(ClipPreviewTest, TemporaryFileRouteRemovesItsFile) {
  dectest::LogCapture log;
  testsupport::TempDir tmp;
  // Temporary files are directed to a directory of the test's own, so finding it empty shows that
  // the decoder left nothing there.
  testsupport::ScopedEnv env("TMPDIR", tmp.path().string());
  // This switch outlasts the test unless it is reset at the end. The checks in between are EXPECT
  // rather than ASSERT for that reason: a failed ASSERT would return before the reset and change
  // the tests that follow.
  pellcore::clip::SetDeserializeFailsForTesting(true);
  const Bytes good = BuildClip(*db_);
  // The only row is a JPEG, so the decode fails after the database has been opened, which tests
  // the cleanup on the failing path as well.
  const Bytes bad = BuildClip(Database("jpeg.db", std::string(kSchema) +
                                                      "INSERT INTO CanvasPreview VALUES(1,1,readfile('big.jpg'),9,9);"));
  pellcore::ImageData out;
  EXPECT_TRUE(pellcore::DecodeClipPreview(good.data(), good.size(), 0, 0, pellcore::ScaleMode::FullQuality, out,
                                          nullptr));
  EXPECT_EQ(out.width, 80u);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  pellcore::ImageData none;
  EXPECT_FALSE(pellcore::DecodeClipPreview(bad.data(), bad.size(), 0, 0, pellcore::ScaleMode::FullQuality, none,
                                           nullptr));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  pellcore::clip::SetDeserializeFailsForTesting(false);
  // Shows that the good decode really went through the temporary file; without it the empty
  // directory would prove nothing.
  EXPECT_EQ(log.Find("via=tempfile -> 80x60").size(), 1u);
}

TEST_F(ClipPreviewTest, TruncatedFilesAreRefused) {
  const Bytes file = BuildClip(*db_);
  size_t offset = 0, length = 0;
  ASSERT_TRUE(pellcore::clip::LocateDatabase(file.data(), file.size(), offset, length));
  // A page the query needs is missing.
  for (size_t keep : {offset + 600, offset + length / 2}) {
    SCOPED_TRACE(keep);
    pellcore::ImageData out;
    // The buffer stays whole and only the size passed is smaller, so the decoder has to respect
    // that size.
    EXPECT_FALSE(pellcore::DecodeClipPreview(file.data(), keep, 64, 64, pellcore::ScaleMode::Thumbnail, out, nullptr));
  }
}

TEST_F(ClipPreviewTest, StaleRequestStopsBeforeTheQuery) {
  std::atomic<uint64_t> generation{1};
  pellcore::CancelToken token;
  token.generationNow = &generation;
  // The request carries generation 0 while the current one is 1, so the token is stale before the
  // call. The same container decodes without a token in other tests.
  token.generationAtRequest = 0;
  const Bytes file = BuildClip(*db_);
  pellcore::ImageData out;
  EXPECT_FALSE(pellcore::DecodeClipPreview(file.data(), file.size(), 64, 64, pellcore::ScaleMode::Thumbnail, out, &token));
}

// The roster reaches the same reader through pellcore-clip.so.
TEST_F(ClipPreviewTest, RosterOpensTheModule) {
  const Bytes file = BuildClip(*db_);
  pellcore::ImageData out;
  ASSERT_TRUE(pellcore::DecodeClipStudioPreview(file.data(), file.size(), 40, 40, pellcore::ScaleMode::Thumbnail, out,
                                                nullptr));
  // A thumbnail may already be scaled towards 40 pixels; the original width is then the one to
  // compare, and the plain width serves when it is zero.
  EXPECT_EQ(out.originalWidth ? out.originalWidth : out.width, 80u);
}

}  // namespace
