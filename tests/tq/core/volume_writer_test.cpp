// Outputs written through temporary files and put in place: volumes, rewrites, cutting
// back, and placement beside files that others create, change or that must be replaced.
#include "tq/core/volume_writer.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "platform/fs/Rename.h"
#include "tests/support/TestSupport.h"
#include "tests/tq/core/pattern_testutil.h"
#include "tq/core/files.h"
#include "tq/core/names.h"

namespace {

using testsupport::TempDir;
using voltest::Pattern;
namespace fs = std::filesystem;

// Comparing the whole listing with the expected names also catches leftovers, since one forgotten
// temporary file makes the sets differ.
std::set<std::string> Listing(const TempDir& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir.path())) out.insert(e.path().filename());
  return out;
}

// The marker may stand anywhere in the name. ".tqtmp-" finds new volumes not yet placed, ".tqold-"
// old files set aside during placement, and ".tq" finds both.
bool HasTemporary(const TempDir& dir, const char* marker) {
  for (const std::string& n : Listing(dir))
    if (n.find(marker) != std::string::npos) return true;
  return false;
}

std::string Str(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// A prepared place and a writer with some bytes in it.
struct Output {
  tq::OutputPlace place;
  tq::VolumeWriter writer;
  // A constructor cannot use ASSERT, so the result of preparing is kept for the test to check. The
  // writer is opened only after TQ_OK.
  tq_result prepared = -1;
  int error = -1;

  Output(const fs::path& target, bool split, tq::OutputMode mode, uint64_t volume = 0) {
    prepared = place.prepare(target.string(), split, mode, error);
    if (prepared == TQ_OK) {
      EXPECT_EQ(writer.open(place, volume), TQ_OK);
    }
  }
  bool Put(const std::string& text) { return writer.write(text.data(), text.size()); }
};

TEST(VolumeWriter, VolumesOfAFixedSize) {
  struct Case {
    const char* what;
    size_t total;
    bool split;
    uint64_t volume;
    std::vector<std::pair<std::string, size_t>> files;
    // True only where splitting was asked for and everything fitted into one volume, which then
    // gets the plain name. An output that was never split reports false.
    bool single_volume;
  };
  const Case cases[] = {
      {"2.5 MB at 1 MB", 2500000, true, 1000000,
       {{"name.001", 1000000}, {"name.002", 1000000}, {"name.003", 500000}}, false},
      {"exactly two volumes", 2000000, true, 1000000,
       {{"name.001", 1000000}, {"name.002", 1000000}}, false},
      {"600 KB at 1 MB", 600000, true, 1000000, {{"name", 600000}}, true},
      {"not split", 2500000, false, 1000000, {{"name", 2500000}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::vector<uint8_t> data = Pattern(c.total, 5);
    {
      // The inner scope destroys the writer before the directory is examined, which shows that its
      // cleanup leaves placed files alone.
      Output out(dir / "name", c.split, tq::OutputMode::New, c.volume);
      ASSERT_EQ(out.prepared, TQ_OK);
      // Small pieces through the buffer and one piece large enough to bypass it.
      size_t at = 0;
      // The pieces end at 1, 70001 and 1570001, so the large one crosses the boundary at 1000000.
      // With 600000 bytes it does not fit and is left out; the loop below writes the rest.
      for (size_t piece : {size_t(1), size_t(70000), size_t(1500000)})
        if (at + piece <= data.size()) {
          ASSERT_TRUE(out.writer.write(data.data() + at, piece));
          at += piece;
        }
      while (at < data.size()) {
        size_t piece = std::min<size_t>(65536, data.size() - at);
        ASSERT_TRUE(out.writer.write(data.data() + at, piece));
        at += piece;
      }
      EXPECT_EQ(out.writer.position(), c.total);
      ASSERT_EQ(out.writer.commit(), TQ_OK);
      EXPECT_EQ(out.writer.place().single_volume, c.single_volume);
      EXPECT_EQ(out.writer.place().path, (dir / "name").string());
    }
    std::set<std::string> expected;
    std::vector<uint8_t> joint;
    for (const auto& [name, size] : c.files) {
      expected.insert(name);
      EXPECT_EQ(fs::file_size(dir / name), size) << name;
      std::vector<uint8_t> b = testsupport::ReadBytes(dir / name);
      joint.insert(joint.end(), b.begin(), b.end());
    }
    EXPECT_EQ(Listing(dir), expected);
    EXPECT_EQ(joint, data);
    EXPECT_EQ(tq::unfinished_remove_all(), 0u) << "placed files are no longer unfinished";
  }
}

TEST(VolumeWriter, ADestroyedWriterLeavesNoTemporaryFile) {
  TempDir dir;
  {
    // 350 bytes in volumes of 100 make three full ones and one of 50.
    Output out(dir / "out.zip", true, tq::OutputMode::New, 100);
    ASSERT_TRUE(out.Put(std::string(350, 'x')));
    // Without the flush the bytes could still sit in the buffer, and there would be no four
    // volumes to clean up.
    ASSERT_TRUE(out.writer.flush());
    EXPECT_EQ(out.writer.volumes().size(), 4u);
    EXPECT_TRUE(HasTemporary(dir, ".tqtmp-"));
  }
  EXPECT_TRUE(Listing(dir).empty());
  // Nothing is left to remove, so the destructor has also taken its files off the list of
  // unfinished ones.
  EXPECT_EQ(tq::unfinished_remove_all(), 0u);
}

TEST(VolumeWriter, RewindingIntoTheSecondOfThreeVolumes) {
  TempDir dir;
  Output out(dir / "r.bin", true, tq::OutputMode::New, 100);
  ASSERT_TRUE(out.Put(std::string(100, 'a') + std::string(100, 'b') + std::string(50, 'c')));
  ASSERT_TRUE(out.writer.flush());
  ASSERT_EQ(out.writer.volumes().size(), 3u);
  // Copied before the rewind, which drops this entry from volumes().
  const std::string third = out.writer.volumes()[2].path;
  // 150 lies 50 bytes into the second volume, so that file is cut to 50 and becomes the last one.
  ASSERT_TRUE(out.writer.rewind(150));
  EXPECT_EQ(out.writer.volumes().size(), 2u);
  EXPECT_FALSE(fs::exists(third)) << "the third volume is deleted";
  EXPECT_EQ(fs::file_size(out.writer.volumes()[1].path), 50u);
  EXPECT_EQ(out.writer.position(), 150u);
  EXPECT_FALSE(out.writer.rewind(151)) << "never forward";
  // 50 of the bytes complete the second volume and 10 begin the third, which brings the position
  // to 210.
  ASSERT_TRUE(out.Put(std::string(60, 'd')));  // fills the second, starts a third
  ASSERT_TRUE(out.Put("tail"));
  // "tail" had moved the position to 214. Going back to 208 drops it and two of the d's, which
  // leaves eight in the third volume.
  ASSERT_TRUE(out.writer.rewind(208));  // only the buffer shrinks
  ASSERT_EQ(out.writer.commit(), TQ_OK);
  EXPECT_EQ(Str(testsupport::ReadBytes(dir / "r.bin.002")),
            std::string(50, 'b') + std::string(50, 'd'));
  EXPECT_EQ(Str(testsupport::ReadBytes(dir / "r.bin.003")), std::string(8, 'd'));
}

TEST(VolumeWriter, RewindToTheStart) {
  TempDir dir;
  Output out(dir / "r.bin", true, tq::OutputMode::New, 10);
  // 35 bytes at 10 per volume spread over four files, three of which the rewind must delete.
  ASSERT_TRUE(out.Put(std::string(35, 'a')));
  ASSERT_TRUE(out.writer.flush());
  ASSERT_TRUE(out.writer.rewind(0));
  // One volume stays even at position 0, ready to take the next bytes.
  EXPECT_EQ(out.writer.volumes().size(), 1u);
  ASSERT_TRUE(out.Put("fresh"));
  ASSERT_EQ(out.writer.commit(), TQ_OK);
  // The five new bytes fit into one volume, so the output gets the plain name and no .001,
  // although it once had four volumes.
  EXPECT_EQ(Listing(dir), std::set<std::string>{"r.bin"});
  EXPECT_EQ(Str(testsupport::ReadBytes(dir / "r.bin")), "fresh");
}

TEST(VolumeWriter, RewritesOfEarlierBytes) {
  TempDir dir;
  Output out(dir / "p.bin", true, tq::OutputMode::New, 100);
  // A model of the output: each rewrite is applied to it and to the writer, and the placed files
  // must match it at the end.
  std::string expect(250, '.');
  ASSERT_TRUE(out.Put(expect.substr(0, 230)));
  ASSERT_TRUE(out.writer.flush());  // 230 bytes on disk, in three volumes
  ASSERT_TRUE(out.Put(expect.substr(230)));  // 20 in the buffer
  struct Rewrite {
    uint64_t at;
    std::string text;
  };
  const Rewrite rewrites[] = {
      {0, "HEAD"},                // first volume
      {95, "ACROSS-ONE"},         // across the first boundary
      {240, "BUF"},               // in the buffer
      {226, "DISK+BUF"},          // on disk and in the buffer
  };
  for (const Rewrite& r : rewrites) {
    // "ACROSS-ONE" at 95 puts five bytes into each of the first two volumes. "DISK+BUF" at 226 has
    // its first four bytes before 230, in the flushed part, and the other four after it.
    ASSERT_TRUE(out.writer.pwrite(r.text.data(), r.text.size(), r.at)) << r.at;
    expect.replace(r.at, r.text.size(), r.text);
  }
  // 249 + 2 = 251 is one more than was written. A rewrite may change existing bytes but not
  // lengthen the output.
  EXPECT_FALSE(out.writer.pwrite("xy", 2, 249)) << "past the end";
  // Rewrites leave the position alone, so later writes would still append at the end.
  EXPECT_EQ(out.writer.position(), 250u);
  ASSERT_EQ(out.writer.commit(), TQ_OK);
  std::string joint;
  for (const char* n : {"p.bin.001", "p.bin.002", "p.bin.003"})
    joint += Str(testsupport::ReadBytes(dir / n));
  EXPECT_EQ(joint, expect);
}

TEST(VolumeWriter, AtMostSixteenVolumesStayOpen) {
  TempDir dir;
  Output out(dir / "many", true, tq::OutputMode::New, 10);
  std::string data;
  // Volume i is filled with the letter 'a' + i, up to 't', so a volume that is mixed up or
  // reopened wrongly shows in the joined text.
  for (int i = 0; i < 20; ++i) data += std::string(10, static_cast<char>('a' + i));
  ASSERT_TRUE(out.Put(data));
  ASSERT_TRUE(out.writer.flush());
  ASSERT_EQ(out.writer.volumes().size(), 20u);
  size_t open = 0;
  for (const auto& v : out.writer.volumes()) open += v.fd >= 0;
  // With 20 volumes at least four must be closed by now, yet every one can still be rewritten and
  // placed.
  EXPECT_LE(open, 16u);
  ASSERT_TRUE(out.writer.pwrite("Z", 1, 0)) << "a closed volume is reopened for a rewrite";
  data[0] = 'Z';
  ASSERT_EQ(out.writer.commit(), TQ_OK);
  std::string joint;
  // part_name counts from 0, so these are many.001 to many.020.
  for (uint64_t i = 0; i < 20; ++i)
    joint += Str(testsupport::ReadBytes(tq::OutputPlace::part_name((dir / "many").string(), i)));
  EXPECT_EQ(joint, data);
}

TEST(VolumeWriter, AWriteFailureStopsEverything) {
  TempDir dir;
  // By default SIGXFSZ ends the process when a write passes the size limit. Ignored, it lets the
  // write fail with EFBIG, which is what the test needs.
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit before;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  // The destructor puts the limit back even when an ASSERT leaves the test early; otherwise later
  // tests would fail on larger files.
  struct Restore {
    const struct rlimit& limit;
    ~Restore() { setrlimit(RLIMIT_FSIZE, &limit); }
  } restore{before};
  // Only the soft limit is lowered. Keeping the hard one is what allows an ordinary process to
  // raise the limit again.
  struct rlimit small{100000, before.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  tq::ErrorSlot report{0};
  {
    // The watch has to exist before Output is built, because prepare takes the current thread's
    // slot into the place.
    tq::FailureWatch watch(&report);
    Output out(dir / "big.bin", false, tq::OutputMode::New);
    const std::vector<uint8_t> data = Pattern(1200000, 1);  // past the buffer: written at once
    EXPECT_FALSE(out.writer.write(data.data(), data.size()));
    EXPECT_EQ(out.writer.error(), EFBIG);
    // The first error sticks: even four bytes that would fit into the buffer are refused, and
    // commit does not place what was written before.
    EXPECT_FALSE(out.Put("more"));
    EXPECT_FALSE(out.writer.flush());
    EXPECT_EQ(out.writer.commit(), TQ_CANNOT_WRITE);
  }
  // Read after the inner scope, when the writer is gone without having been placed.
  EXPECT_EQ(report.load(), EFBIG) << "the discarded writer tells its error";
  EXPECT_TRUE(Listing(dir).empty());
}

// Outputs long enough to be flushed while written: volumes closed, cut back and rewritten
// meanwhile keep their bytes, and a failed flush fails the output even though the flush at
// closing would no longer see that error.
TEST(VolumeWriter, OutputsFlushedWhileWritten) {
  constexpr uint64_t kMiB = 1 << 20;
  struct Case {
    const char* what;
    bool split;
    int flush_error;
  };
  const Case cases[] = {
      {"one file", false, 0},
      {"volumes of 10 MiB", true, 0},
      {"a flush fails", false, EIO},
      {"a flush fails in volumes", true, EIO},
  };
  const std::vector<uint8_t> pattern = Pattern(45 * kMiB, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    tq::ErrorSlot report{0};
    // A fresh copy for each case, because byte 5 is changed below.
    std::vector<uint8_t> data = pattern;
    tq::fail_volume_flushes_for_test(c.flush_error);
    // Declared outside the scope so that it can be checked after the writer is destroyed and the
    // flush fault is switched off.
    tq_result committed;
    {
      tq::FailureWatch watch(&report);
      // The volume size is passed in every case, but without split the output remains one file.
      Output out(dir / "long.bin", c.split, tq::OutputMode::New, 10 * kMiB);
      bool ok = true;
      // Steps of 1.5 MiB do not line up with the 10 MiB volumes. The 27th starts at 39 MiB and is
      // shortened to 1 MiB. After a first failure ok stays false and nothing more is written.
      for (uint64_t at = 0; at < 40 * kMiB; at += 3 * kMiB / 2)
        ok = ok && out.writer.write(data.data() + at, std::min(3 * kMiB / 2, 40 * kMiB - at));
      // Back to 25 MiB (into the third volume), then on to the end; and the head rewritten.
      ok = ok && out.writer.rewind(25 * kMiB);
      // Starts again with the bytes that belong at 25 MiB and ends at 45 MiB, so the output equals
      // the whole pattern: four full volumes and one of 5 MiB.
      ok = ok && out.writer.write(data.data() + 25 * kMiB, 20 * kMiB);
      // Changed in the expected data and in the output alike. With volumes, this byte lies in the
      // first one, long since passed.
      data[5] = 'R';
      ok = ok && out.writer.pwrite("R", 1, 5);
      // An injected flush error may show in one of the writes or only at commit, so ok must hold
      // only where no error was injected.
      EXPECT_TRUE(ok || c.flush_error);
      committed = out.writer.commit();
    }
    // Switched off before the first ASSERT, so the fault cannot leak into other tests.
    tq::fail_volume_flushes_for_test(0);
    if (c.flush_error) {
      EXPECT_EQ(committed, TQ_CANNOT_WRITE);
      EXPECT_EQ(report.load(), c.flush_error);
      EXPECT_TRUE(Listing(dir).empty());
      continue;
    }
    ASSERT_EQ(committed, TQ_OK);
    // Read in one go: byte-wise reading is slow at this size without optimisation.
    std::vector<uint8_t> joint;
    auto append = [&](const fs::path& p) {
      const size_t at = joint.size();
      joint.resize(at + fs::file_size(p));
      std::ifstream(p, std::ios::binary).read(reinterpret_cast<char*>(joint.data() + at),
                                              static_cast<std::streamsize>(joint.size() - at));
    };
    if (!c.split) append(dir / "long.bin");
    for (uint64_t i = 0; c.split && i < 5; ++i)
      append(tq::OutputPlace::part_name((dir / "long.bin").string(), i));
    EXPECT_TRUE(joint == data);
    EXPECT_EQ(Listing(dir).size(), c.split ? 5u : 1u);
  }
}

TEST(VolumeWriter, NoFolderForTheOutput) {
  TempDir dir;
  tq::OutputPlace place;
  int error;
  // Preparing accepts a folder that does not exist. The error appears when the writer tries to
  // create its file there.
  ASSERT_EQ(place.prepare((dir / "missing" / "out.zip").string(), false, tq::OutputMode::New,
                          error),
            TQ_OK);
  tq::VolumeWriter writer;
  EXPECT_EQ(writer.open(place, 0), TQ_CANNOT_WRITE);
  EXPECT_EQ(writer.error(), ENOENT);
  // A writer that failed to open refuses writes and commit just as one that failed later does.
  EXPECT_FALSE(writer.write("x", 1));
  EXPECT_EQ(writer.commit(), TQ_CANNOT_WRITE);
}

TEST(OutputPlace, PartNames) {
  // The index counts from 0 while the names count from 1. Three digits are the least: index 999
  // gives .1000.
  EXPECT_EQ(tq::OutputPlace::part_name("a/b.zip", 0), "a/b.zip.001");
  EXPECT_EQ(tq::OutputPlace::part_name("b", 998), "b.999");
  EXPECT_EQ(tq::OutputPlace::part_name("b", 999), "b.1000");
}

TEST(OutputPlace, ExistingOutputs) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    bool split;
    // Expected in this order: the plain name first, then the parts by number. A part counts only
    // if its number is spelled as part_name would spell it, so 1000 is found, but 0004, 04 and 000
    // are not.
    std::vector<std::string> found;
  };
  const Case cases[] = {
      {"nothing", {"other.zip"}, true, {}},
      {"the plain name", {"out.zip"}, false, {"out.zip"}},
      {"parts are not looked at unless split", {"out.zip.001"}, false, {}},
      {"parts in a row", {"out.zip", "out.zip.001", "out.zip.002"}, true,
       {"out.zip", "out.zip.001", "out.zip.002"}},
      {"a part after a gap", {"out.zip.001", "out.zip.007"}, true, {"out.zip.001", "out.zip.007"}},
      {"a part in another case, spelled as ours", {"OUT.ZIP.003"}, true, {"out.zip.003"}},
      {"wide numbers", {"out.zip.1000"}, true, {"out.zip.1000"}},
      {"not as we write them", {"out.zip.0004", "out.zip.04", "out.zip.000", "out.zip.00a"}, true,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const std::string& f : c.files) testsupport::WriteText(dir / f, f);
    std::vector<std::string> expected;
    for (const std::string& f : c.found) expected.push_back((dir / f).string());
    // Vectors are compared, so the order counts, and so does the spelling: OUT.ZIP.003 on disk is
    // reported as out.zip.003.
    EXPECT_EQ(tq::existing_outputs((dir / "out.zip").string(), c.split), expected);
  }
}

TEST(OutputPlace, Preparing) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::vector<std::string> folders;
    std::string target;
    bool split;
    tq::OutputMode mode;
    tq_result result;
    // The system error that goes with the result. It is 0 for TQ_OUTPUT_EXISTS too, since a name
    // already taken is not a failed system call.
    int error;
    size_t replaced;
  };
  // Longer than the 255 bytes that common file systems allow for one name.
  const std::string too_long(300, 'n');
  const Case cases[] = {
      {"new, free", {}, {}, "out.zip", false, tq::OutputMode::New, TQ_OK, 0, 0},
      {"new, taken", {"out.zip"}, {}, "out.zip", false, tq::OutputMode::New, TQ_OUTPUT_EXISTS, 0, 0},
      {"new split, a part taken", {"out.zip.002"}, {}, "out.zip", true, tq::OutputMode::New,
       TQ_OUTPUT_EXISTS, 0, 0},
      {"replace, two parts", {"out.zip.001", "out.zip.002"}, {}, "out.zip", true,
       tq::OutputMode::Replace, TQ_OK, 0, 2},
      {"a folder in the way", {}, {"out.zip"}, "out.zip", false, tq::OutputMode::Replace,
       TQ_CANNOT_WRITE, EISDIR, 0},
      {"a folder at the first part", {}, {"out.zip.001"}, "out.zip", true, tq::OutputMode::New,
       TQ_CANNOT_WRITE, EISDIR, 0},
      {"a folder at the plain name of a split output", {}, {"out.zip"}, "out.zip", true,
       tq::OutputMode::New, TQ_CANNOT_WRITE, EISDIR, 0},
      {"name too long", {}, {}, too_long, false, tq::OutputMode::New, TQ_CANNOT_WRITE,
       ENAMETOOLONG, 0},
      {"update in place", {"out.zip"}, {}, "out.zip", false, tq::OutputMode::Update, TQ_OK, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const std::string& f : c.files) testsupport::WriteText(dir / f, f);
    for (const std::string& f : c.folders) fs::create_directory(dir / f);
    tq::ErrorSlot report{0};
    tq::FailureWatch watch(&report);
    tq::OutputPlace place;
    // Starts at -1 so that the cases expecting 0 prove that prepare sets the value on success as
    // well.
    int error = -1;
    EXPECT_EQ(place.prepare((dir / c.target).string(), c.split, c.mode, error), c.result);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(report.load(), c.error);
    // The place remembers the slot of the watch in force even when preparing fails, and the same
    // error has already been stored there.
    EXPECT_EQ(place.failure, &report);
    if (c.result == TQ_OK) {
      EXPECT_EQ(place.replaced().size(), c.replaced);
    }
  }
}

TEST(OutputPlace, TheLastComponentIsPutInNfc) {
  TempDir dir;
  tq::OutputPlace place;
  int error;
  // The name has a plain e followed by the combining accent U+0301, bytes cc 81. In composed form
  // the two become U+00E9, bytes c3 a9, as expected below.
  ASSERT_EQ(place.prepare((dir / "caf" "e\xcc\x81.zip").string(), false, tq::OutputMode::New,
                          error),
            TQ_OK);
  EXPECT_EQ(place.requested, (dir / "caf\xc3\xa9.zip").string());
}

TEST(OutputPlace, ANameTakenAfterPreparingGetsAFreeName) {
  for (bool split : {false, true}) {
    SCOPED_TRACE(split);
    TempDir dir;
    // The four bytes per volume matter only in the split round, where the 26 bytes of text make
    // seven volumes.
    Output out(dir / "out.zip", split, tq::OutputMode::New, 4);
    ASSERT_EQ(out.prepared, TQ_OK);
    ASSERT_TRUE(out.Put("mine, more than four bytes"));
    // Another writer finishes first.
    testsupport::WriteText(dir / (split ? "out.zip.001" : "out.zip"), "theirs");
    ASSERT_EQ(out.writer.commit(), TQ_OK);
    // The number goes before the extension. In the split round one taken part moves the whole set
    // to the new name, so pieces of two outputs never share a base name.
    EXPECT_EQ(out.writer.place().path, (dir / "out (2).zip").string());
    EXPECT_EQ(Str(testsupport::ReadBytes(dir / (split ? "out.zip.001" : "out.zip"))), "theirs");
    EXPECT_TRUE(fs::exists(dir / (split ? "out (2).zip.001" : "out (2).zip")));
  }
}

TEST(OutputPlace, TwoWritersPlacingOneNameAtOnce) {
  TempDir dir;
  constexpr int kWriters = 4;
  // Held by pointer so that the vector can grow without moving a writer that already has an open
  // output.
  std::vector<std::unique_ptr<Output>> outs;
  // All outputs are prepared before the first commit, so each one counts on out.zip being free and
  // the clash is settled only at placement.
  for (int i = 0; i < kWriters; ++i) {
    outs.push_back(std::make_unique<Output>(dir / "out.zip", false, tq::OutputMode::New));
    ASSERT_EQ(outs.back()->prepared, TQ_OK) << "all of them see a free name";
    ASSERT_TRUE(outs.back()->Put("writer " + std::to_string(i)));
  }
  std::vector<tq_result> results(kWriters, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i)
    threads.emplace_back([&, i] { results[i] = outs[i]->writer.commit(); });
  for (auto& t : threads) t.join();
  // Each writer stored its own text, so four different contents at the four reported paths mean
  // that no file was lost.
  std::set<std::string> contents;
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_EQ(results[i], TQ_OK);
    contents.insert(Str(testsupport::ReadBytes(outs[i]->writer.place().path)));
  }
  EXPECT_EQ(contents.size(), size_t(kWriters)) << "nobody overwrote anybody";
  EXPECT_EQ(Listing(dir), (std::set<std::string>{"out.zip", "out (2).zip", "out (3).zip",
                                                 "out (4).zip"}));
}

TEST(OutputPlace, ReplacingWhatWasSeen) {
  TempDir dir;
  testsupport::WriteText(dir / "out.zip", "old");
  // Preparing notes the old file. It is still the same at commit, so it may be replaced, and no
  // second name or set-aside copy remains.
  Output out(dir / "out.zip", false, tq::OutputMode::Replace);
  ASSERT_TRUE(out.Put("new"));
  ASSERT_EQ(out.writer.commit(), TQ_OK);
  EXPECT_EQ(Listing(dir), std::set<std::string>{"out.zip"});
  EXPECT_EQ(Str(testsupport::ReadBytes(dir / "out.zip")), "new");
}

TEST(OutputPlace, AForeignRewriteIsNotReplaced) {
  // Also where the file system can neither exchange nor rename exclusively.
  for (int fault : {0, EINVAL})
  for (bool split : {false, true}) {
    SCOPED_TRACE(testing::Message() << "split " << split << ", rename fault " << fault);
    // Each round sets its own fault, and Restore clears it at the end of the round, also when an
    // ASSERT leaves the test.
    plat::SetRenameFailureForTest(fault);
    struct Restore {
      ~Restore() { plat::SetRenameFailureForTest(0); }
    } restore;
    TempDir dir;
    const std::string seen = split ? "out.zip.001" : "out.zip";
    testsupport::WriteText(dir / seen, "old");
    // Three bytes fit into one volume of 1000, so even the split output is placed under a plain
    // name; that is why out (2).zip is read below without a part number.
    Output out(dir / "out.zip", split, tq::OutputMode::Replace, 1000);
    ASSERT_TRUE(out.Put("new"));
    // Written after prepare looked at the file, so it no longer matches what the caller agreed to
    // replace.
    testsupport::WriteText(dir / seen, "another program's");
    ASSERT_EQ(out.writer.commit(), TQ_OK);
    EXPECT_EQ(out.writer.place().path, (dir / "out (2).zip").string());
    EXPECT_EQ(Str(testsupport::ReadBytes(dir / seen)), "another program's");
    EXPECT_EQ(Str(testsupport::ReadBytes(dir / "out (2).zip")), "new");
    // Covers both the new temporary file and an old one set aside, whichever way the renaming had
    // to be done.
    EXPECT_FALSE(HasTemporary(dir, ".tq"));
  }
}

TEST(OutputPlace, ReplacingAVolumeSetWithAShorterOne) {
  TempDir dir;
  for (const char* n : {"set.001", "set.002", "set.003"}) testsupport::WriteText(dir / n, n);
  // Ten bytes at five per volume give two parts where there were three.
  Output out(dir / "set", true, tq::OutputMode::Replace, 5);
  ASSERT_EQ(out.place.replaced().size(), 3u);
  ASSERT_TRUE(out.Put("0123456789"));
  ASSERT_EQ(out.writer.commit(), TQ_OK);
  // The old set.003 has to go as well; left behind, it would be read as a continuation of the new
  // set.
  EXPECT_EQ(Listing(dir), (std::set<std::string>{"set.001", "set.002"}));
  EXPECT_EQ(Str(testsupport::ReadBytes(dir / "set.002")), "56789");
}

TEST(OutputPlace, AFailedVolumePlacementUndoesEveryRename) {
  TempDir dir;
  for (const char* n : {"set.001", "set.002", "set.003"})
    testsupport::WriteText(dir / n, std::string("old ") + n);
  tq::ErrorSlot report{0};
  tq::FailureWatch watch(&report);
  {
    Output out(dir / "set", true, tq::OutputMode::Replace, 4);
    ASSERT_TRUE(out.Put("aaaabbbbcc"));
    // Flushed so that all three volumes (aaaa, bbbb, cc) exist as files and the last can be taken
    // away below.
    ASSERT_TRUE(out.writer.flush());
    ASSERT_EQ(out.writer.volumes().size(), 3u);
    // The third volume vanishes before placement: its rename fails after two succeeded.
    ASSERT_EQ(unlink(out.writer.volumes()[2].path.c_str()), 0);
    EXPECT_EQ(out.writer.commit(), TQ_CANNOT_WRITE);
    EXPECT_EQ(out.writer.error(), ENOENT);
    // The old parts are back with their old contents, including those whose names the new volumes
    // had already taken.
    for (const char* n : {"set.001", "set.002", "set.003"})
      EXPECT_EQ(Str(testsupport::ReadBytes(dir / n)), std::string("old ") + n);
    EXPECT_FALSE(HasTemporary(dir, ".tqold-"));
    // Looked at while the writer is still alive. Its destructor then removes these files, and the
    // listing below holds only the old set.
    EXPECT_TRUE(HasTemporary(dir, ".tqtmp-")) << "the new volumes are back under their names";
  }
  EXPECT_EQ(Listing(dir), (std::set<std::string>{"set.001", "set.002", "set.003"}));
  EXPECT_EQ(report.load(), ENOENT);
}

TEST(OutputPlace, UpdatingThroughASymbolicLink) {
  TempDir dir;
  const fs::path target = dir / "real.zip", link = dir / "link.zip";
  testsupport::WriteText(target, "old archive");
  // A mode that a newly created file would not usually have, so it can only survive if it is
  // carried over from the old file.
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  // Not every file system takes user attributes, so they are checked later only if this one was
  // stored.
  const bool xattrs = setxattr(target.c_str(), "user.tag", "kept", 4, 0) == 0;
  fs::create_symlink("real.zip", link);
  Output out(link, false, tq::OutputMode::Update);
  // The link is resolved while preparing, so the new file takes the place of real.zip and the link
  // itself is not touched.
  EXPECT_EQ(out.place.requested, target.string());
  EXPECT_EQ(out.place.replaced(), std::vector<std::string>{target.string()});
  ASSERT_TRUE(out.Put("new archive"));
  ASSERT_EQ(out.writer.commit(), TQ_OK);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Str(testsupport::ReadBytes(link)), "new archive");
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (xattrs) {
    char value[8] = {};
    // The attribute was stored without a terminator, hence the length 4. The zeroed buffer ends
    // the string for the comparison below.
    EXPECT_EQ(getxattr(target.c_str(), "user.tag", value, sizeof value), 4);
    EXPECT_STREQ(value, "kept");
  }
  EXPECT_EQ(Listing(dir), (std::set<std::string>{"link.zip", "real.zip"}));
}

TEST(OutputPlace, UpdatingAnArchiveThatChanged) {
  struct Case {
    const char* what;
    // Both cases set known_stamp before the writer opens. When true, the file is rewritten after
    // its stamp was taken; when false, the file stays as it is and the stamp is altered.
    bool use_known_stamp;
  };
  for (Case c : {Case{"stamp taken when placing", false}, Case{"stamp the caller knew", true}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path target = dir / "a.zip";
    testsupport::WriteText(target, "opened");
    {
      tq::OutputPlace place;
      int error;
      ASSERT_EQ(place.prepare(target.string(), false, tq::OutputMode::Update, error), TQ_OK);
      if (c.use_known_stamp) {
        place.known_stamp = tq::entry_stamp(target.string());
        testsupport::WriteText(target, "changed by someone");
      } else {
        place.known_stamp = tq::entry_stamp(target.string());
        // One byte more than the real size is enough for the stamp not to match.
        place.known_stamp.size += 1;  // what the opener saw was another file
      }
      tq::VolumeWriter writer;
      ASSERT_EQ(writer.open(place, 0), TQ_OK);
      ASSERT_TRUE(writer.write("rewritten", 9));
      EXPECT_EQ(writer.commit(), TQ_ARCHIVE_CHANGED);
    }
    EXPECT_NE(Str(testsupport::ReadBytes(target)), "rewritten");
    // A changed archive makes an update fail. Unlike a replacement, it is not placed beside the
    // old file as "a (2).zip", and its temporary file is gone too.
    EXPECT_EQ(Listing(dir), std::set<std::string>{"a.zip"});
  }
}

TEST(OutputPlace, UpdatingAVanishedArchive) {
  TempDir dir;
  tq::OutputPlace place;
  int error;
  // Preparing an update succeeds even though there is no file to update; the absence is reported
  // only by commit.
  ASSERT_EQ(place.prepare((dir / "gone.zip").string(), false, tq::OutputMode::Update, error), TQ_OK);
  tq::VolumeWriter writer;
  ASSERT_EQ(writer.open(place, 0), TQ_OK);
  EXPECT_EQ(writer.commit(), TQ_ARCHIVE_CHANGED);
}

TEST(OutputPlace, NothingToPlace) {
  tq::OutputPlace place;
  int error = 0;
  // Placement needs at least one volume. An empty list is treated as an internal error, not as an
  // empty output.
  EXPECT_EQ(place.place({}, error), TQ_INTERNAL_ERROR);
}

TEST(OutputPlace, MoveNewNeverReplaces) {
  TempDir dir;
  testsupport::WriteText(dir / "a", "a");
  testsupport::WriteText(dir / "b", "b");
  // Cleared so that EEXIST below must come from the refused move.
  errno = 0;
  EXPECT_FALSE(tq::move_new((dir / "a").string(), (dir / "b").string()));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(Str(testsupport::ReadBytes(dir / "b")), "b");
  // The refused move left "a" where it was, so it can still be moved to a free name.
  EXPECT_TRUE(tq::move_new((dir / "a").string(), (dir / "c").string()));
  EXPECT_EQ(Listing(dir), (std::set<std::string>{"b", "c"}));
}

TEST(OutputPlace, FailureWatchNests) {
  tq::ErrorSlot a{0}, b{0};
  // The slot is empty outside any watch. Each watch puts back the slot it found, so they must end
  // in reverse order, as nested scopes do.
  EXPECT_EQ(tq::t_failure_slot, nullptr);
  {
    tq::FailureWatch outer(&a);
    {
      tq::FailureWatch inner(&b);
      EXPECT_EQ(tq::t_failure_slot, &b);
    }
    EXPECT_EQ(tq::t_failure_slot, &a);
    // Starts as &b so that the null pointer below can only have been read inside the new thread.
    tq::ErrorSlot* seen = &b;
    std::thread([&] { seen = tq::t_failure_slot; }).join();
    EXPECT_EQ(seen, nullptr) << "one slot per thread";
  }
  EXPECT_EQ(tq::t_failure_slot, nullptr);
}

}  // namespace
