// Archives written from scanned inputs by the compression pipeline: the same bytes whatever
// the thread count, pieces of big files joined into one stream, incompressible data stored,
// files that change or vanish while they are read, encryption, and cancellation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "tests/support/TestSupport.h"
#include "tests/support/ZipFixtures.h"
#include "tq/core/volume_writer.h"
#include "tq/ops/input_scan.h"
#include "tq/ops/op_env.h"
#include "tq/zip/zip_archive.h"
#include "tq/zip/zip_writer.h"

namespace {

using testsupport::Quote;
using testsupport::ReadBytes;
using testsupport::TempDir;
namespace fs = std::filesystem;

// The shift is done in int and fits; multiplied by small counts it gives byte sizes such as 20 *
// MiB + 123 = 20,971,643.
constexpr size_t MiB = 1 << 20;

// Lines of varied text: deflates well, but not to nothing.
std::vector<uint8_t> Text(size_t n, uint32_t seed) {
  static const char* kWords[] = {"archive ", "entry ", "deflate ", "stream ", "folder ",
                                 "window ", "piece ", "header ", "record ", "\n"};
  // The loop starts a word whenever at is below n, so the last one can run past the end: the
  // longest words have 8 bytes and can reach n + 7. The 16 spare bytes take that, and the resize
  // below cuts the text back to exactly n.
  std::vector<uint8_t> out(n + 16);
  // The xorshift steps below would stay at zero forever if they began there; the + 1 keeps seed 0
  // from doing so. The same seed gives the same text on each run.
  uint32_t x = seed * 2654435761u + 1;
  size_t at = 0;
  while (at < n) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    const char* w = kWords[(x >> 24) % 10];
    const size_t len = strlen(w);
    memcpy(out.data() + at, w, len);
    at += len;
  }
  out.resize(n);
  return out;
}

// Two files hold the same bytes (cmp, which is quicker than reading them here).
bool SameFile(const fs::path& a, const fs::path& b) {
  // cmp exits with 0 only for equal contents. A difference and a file it can't open both give
  // another code, so a missing archive also counts as not the same.
  return testsupport::Run("cmp -s " + Quote(a.string()) + " " + Quote(b.string())).exitCode == 0;
}

// What a test looks at after the writer, its volumes and its environment are gone. MakeZip copies
// each value out before it returns, whether the archive was committed or discarded.
struct Made {
  int result = -1;
  std::vector<uint64_t> skipped;
  std::vector<tq_report::Entry> problems;
  std::vector<tq::ZipWriter::CdRec> records;
  uint64_t files_added = 0, bytes_done = 0, bytes_total = 0, report_files = 0, report_dirs = 0;
  fs::path path;
};

// Scans the paths, settles empty sizes, writes the archive and places it.
Made MakeZip(const fs::path& out, const std::vector<std::string>& paths, tq::ZipWriteOptions options,
             const std::function<void(std::vector<tq::InputEntry>&)>& tweak = nullptr,
             tq_progress* progress = nullptr) {
  tq::OpEnv env(nullptr, progress, nullptr);
  tq::FailureWatch watch(&env.report->error_number);
  Made m;
  m.path = out;
  std::vector<tq::InputEntry> inputs;
  tq::ScanOptions scan;
  scan.keep_links = true;
  EXPECT_EQ(tq::scan_inputs(paths, scan, env, inputs), TQ_OK);
  tq::settle_sizes(inputs, env, true);
  // The change comes after the scan and before the writer sees the list. A test can thus delete a
  // file or alter an entry so that the writer meets something other than what the scan found.
  if (tweak) tweak(inputs);
  tq::OutputPlace place;
  int error = 0;
  // Replace lets a test write to the same path again, as VanishedAndGrowingFiles does with out.zip
  // on its second pass.
  EXPECT_EQ(place.prepare(out.string(), false, tq::OutputMode::Replace, error), TQ_OK);
  tq::VolumeWriter volumes;
  EXPECT_EQ(volumes.open(place, 0), TQ_OK);
  tq::ZipWriter zip(volumes, options, env);
  m.result = zip.add_inputs(inputs, &m.skipped);
  // The directory is written and the archive placed only when the inputs went in. Any other result
  // discards the volumes, which is why the cancelled run leaves nothing at its output path.
  if (m.result == TQ_OK) {
    EXPECT_TRUE(zip.finish());
    EXPECT_EQ(volumes.commit(), TQ_OK);
  } else {
    volumes.discard();
  }
  m.records = zip.records();
  m.files_added = zip.files_added();
  m.problems = env.report->entries;
  m.bytes_done = env.progress->bytes_done;
  m.bytes_total = env.progress->bytes_total;
  m.report_files = env.report->files;
  m.report_dirs = env.report->dirs;
  return m;
}

// Tests each entry with up to three readers. Callers pass unzip_reads as false for entries of
// method 99, which leaves 7z as the one reader for them.
void ExpectReadersAccept(const fs::path& zip, const std::string& password = "", bool unzip_reads = true) {
  if (unzip_reads) {
    auto u = testsupport::Run("unzip -tq " + (password.empty() ? "" : "-P " + Quote(password) + " ") +
                              Quote(zip.string()));
    EXPECT_EQ(u.exitCode, 0) << u.output;
    // testzip returns the name of the first entry that fails its check, or None, so the exact
    // output "None" means that every entry was read back. A Python error would print something
    // else and fail too.
    auto py = testsupport::Run("/usr/bin/python3 -c " +
                               Quote("import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\n"
                                     "z.setpassword(sys.argv[2].encode())\nprint(z.testzip())") +
                               " " + Quote(zip.string()) + " " + Quote(password));
    EXPECT_EQ(py.output, "None\n");
  }
  auto s = testsupport::Run("7z t " + (password.empty() ? "" : "-p" + Quote(password) + " ") +
                            Quote(zip.string()));
  EXPECT_EQ(s.exitCode, 0) << s.output;
}

// The pointer leads into m.records and is good only while that Made lives unchanged. It is null
// when no entry has the name, so a caller that can't be sure must check it first.
const tq::ZipWriter::CdRec* Find(const Made& m, const std::string& name) {
  for (const auto& r : m.records)
    if (r.name == name) return &r;
  return nullptr;
}

// A tree with every kind of input the pipeline plans.
void MakeTree(const fs::path& top) {
  fs::create_directories(top / "empty dir");
  fs::create_directories(top / "sub");
  testsupport::WriteBytes(top / "big.txt", Text(20 * MiB + 123, 1));        // pieces
  testsupport::WriteBytes(top / "big.bin", tqtest::PseudoRandom(17 * MiB, 2));  // stored stream
  testsupport::WriteBytes(top / "noise.bin", tqtest::PseudoRandom(MiB, 3));     // sampled, stored
  testsupport::WriteBytes(top / "small.bin", tqtest::PseudoRandom(100000, 4));  // deflated, kept raw
  testsupport::WriteBytes(top / "sub" / "a.txt", Text(300000, 5));
  testsupport::WriteBytes(top / "sub" / "empty", nullptr, 0);
  // Sizes run from 1000 to 4663 bytes and seeds from 10 to 109, so no two of these files hold the
  // same text.
  for (int i = 0; i < 100; ++i)
    testsupport::WriteBytes(top / "sub" / ("f" + std::to_string(i)), Text(1000 + i * 37, 10 + i));
  // The target is relative to the link's folder and has 9 characters, the size expected of the
  // link's entry below.
  fs::create_symlink("sub/a.txt", top / "link");
}

// One worker and sixteen finish their work in different orders, so equal bytes show that the order
// of completion doesn't reach the archive.
TEST(ZipAddInputs, SameBytesWhateverTheThreadCount) {
  TempDir dir;
  MakeTree(dir / "tree");
  tq::ZipWriteOptions one, many;
  one.threads = 1;
  many.threads = 16;
  Made a = MakeZip(dir / "one.zip", {(dir / "tree").string()}, one);
  Made b = MakeZip(dir / "many.zip", {(dir / "tree").string()}, many);
  ASSERT_EQ(a.result, TQ_OK);
  ASSERT_EQ(b.result, TQ_OK);
  EXPECT_TRUE(SameFile(a.path, b.path)) << "byte-identical archives";
  ExpectReadersAccept(b.path);
  // Six named files, the hundred f files and the link make 107. The folders are counted apart:
  // tree, "empty dir" and sub make 3.
  EXPECT_EQ(b.files_added, 107u);
  EXPECT_EQ(b.report_files, 107u);
  EXPECT_EQ(b.report_dirs, 3u);
  // The total comes from the sizes settled beforehand and the done count from the work itself, so
  // a piece counted twice or left out would show here.
  EXPECT_EQ(b.bytes_done, b.bytes_total);
  struct Case {
    const char* name;
    uint16_t method;
  };
  // Method 8 is deflate and 0 is stored. Random data, the empty file, the link and the folder must
  // be stored; the two texts must be deflated.
  for (const Case& c : {Case{"tree/big.txt", 8}, Case{"tree/big.bin", 0}, Case{"tree/noise.bin", 0},
                        Case{"tree/small.bin", 0}, Case{"tree/sub/a.txt", 8}, Case{"tree/sub/empty", 0},
                        Case{"tree/link", 0}, Case{"tree/empty dir/", 0}}) {
    SCOPED_TRACE(c.name);
    const tq::ZipWriter::CdRec* r = Find(b, c.name);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->method, c.method);
  }
  EXPECT_EQ(Find(b, "tree/link")->size, 9u) << "the link's target text";
  // The upper 16 bits of the attributes hold the Unix mode. The shift binds tighter than the mask,
  // so this takes the file type out of the mode.
  EXPECT_EQ(Find(b, "tree/link")->external_attrs >> 16 & S_IFMT, static_cast<uint32_t>(S_IFLNK));
  // unzip restores the link as a link.
  ASSERT_EQ(testsupport::Run("cd " + Quote(dir.path().string()) + " && mkdir x && cd x && unzip -q ../many.zip").exitCode, 0);
  EXPECT_TRUE(fs::is_symlink(dir / "x" / "tree" / "link"));
  EXPECT_TRUE(SameFile(dir / "x" / "tree" / "big.txt", dir / "tree" / "big.txt"));
}

TEST(ZipAddInputs, HundredMiBTextIsDeflatedInPiecesOfOneStream) {
  TempDir dir;
  const std::vector<uint8_t> text = Text(100 * MiB, 7);
  testsupport::WriteBytes(dir / "text.txt", text);
  tq::ZipWriteOptions options;
  options.threads = 8;
  Made m = MakeZip(dir / "text.zip", {(dir / "text.txt").string()}, options);
  ASSERT_EQ(m.result, TQ_OK);
  ASSERT_EQ(m.records.size(), 1u);
  EXPECT_EQ(m.records[0].method, 8);
  // One CRC must cover the whole text although its pieces are deflated apart, so their checksums
  // have to end up combined in file order.
  EXPECT_EQ(m.records[0].crc, tqtest::Crc32(text));
  EXPECT_LT(m.records[0].packed_size, 50 * MiB);
  ExpectReadersAccept(m.path);
}

TEST(ZipAddInputs, LevelZeroStoresAndFoldersAloneStartNoWorker) {
  TempDir dir;
  MakeTree(dir / "tree");
  tq::ZipWriteOptions store;
  store.level = 0;
  Made m = MakeZip(dir / "stored.zip", {(dir / "tree").string()}, store);
  ASSERT_EQ(m.result, TQ_OK);
  // Level 0 overrides the choice by content: the text files that are deflated in the thread test
  // are stored here.
  for (const auto& r : m.records) EXPECT_EQ(r.method, 0) << r.name;
  ExpectReadersAccept(m.path);

  fs::create_directories(dir / "only" / "a" / "b");
  Made f = MakeZip(dir / "folders.zip", {(dir / "only").string()}, {});
  ASSERT_EQ(f.result, TQ_OK);
  // Three records: only, only/a and only/a/b. The scanned folder itself gets an entry as well as
  // those below it.
  ASSERT_EQ(f.records.size(), 3u);
  for (const auto& r : f.records) {
    EXPECT_EQ(r.method, 0);
    EXPECT_EQ(r.needed, 20);
  }
  EXPECT_EQ(f.files_added, 0u);
  ExpectReadersAccept(f.path);
}

// A streamed entry whose local header has no ZIP64 room starts over in ZIP64 form before
// its sizes would outgrow it; the point is lowered from 0xFF000000 to 8 MiB here. The data
// is written once, counted once, and the entry after it lands where the directory says.
TEST(ZipAddInputs, AStreamNearingFourGiBStartsOverInZip64) {
  TempDir dir;
  fs::create_directories(dir / "in");
  const std::vector<uint8_t> big = tqtest::PseudoRandom(17 * MiB, 21);  // stored by streaming
  testsupport::WriteBytes(dir / "in" / "big.bin", big);
  testsupport::WriteText(dir / "in" / "z.txt", "after it");
  tq::zip64_restart_at.store(8 * MiB);
  Made m = MakeZip(dir / "restart.zip", {(dir / "in").string()}, {});
  // The limit is shared by the whole process, so it is put back before the first ASSERT, which
  // would leave the test early and let later tests run with 8 MiB.
  tq::zip64_restart_at.store(0xFF000000);
  ASSERT_EQ(m.result, TQ_OK);
  // The 8 is the length of "after it". If the part written before the restart were counted as
  // well, the sum would be about 8 MiB higher.
  EXPECT_EQ(m.bytes_done, big.size() + 8);
  // 4096 bytes are ample for two files' headers, the folder and the directory, but not for the
  // remains of an abandoned first attempt.
  EXPECT_LT(fs::file_size(m.path), big.size() + 4096);
  const std::vector<uint8_t> bytes = ReadBytes(m.path);
  auto u16 = [&](uint64_t at) { return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8); };
  // Whether the local header at this offset carries a ZIP64 extra field.
  auto local_zip64 = [&](uint64_t at) {
    EXPECT_EQ(bytes[at], 'P');
    // A local header has 30 fixed bytes, with the name length at offset 26 and the extra length at
    // 28; the name and then the extra area follow.
    const uint64_t extra = at + 30 + u16(at + 26), end = extra + u16(at + 28);
    // Each extra field is a 2-byte id, a 2-byte length and that many bytes, so the step is 4 plus
    // the length. Id 1 is ZIP64.
    for (uint64_t e = extra; e + 4 <= end; e += 4 + u16(e + 2))
      if (u16(e) == 1) return true;
    return false;
  };
  // Counts the two files so that the test can't pass when one of them is missing from the records
  // and its checks never ran.
  int seen = 0;
  for (const auto& r : m.records) {
    SCOPED_TRACE(r.name);
    if (r.name == "in/big.bin") {
      ++seen;
      EXPECT_EQ(r.method, 0);
      EXPECT_EQ(r.size, big.size());
      EXPECT_EQ(r.crc, tqtest::Crc32(big));
      EXPECT_TRUE(local_zip64(r.header_offset));
    } else if (r.name == "in/z.txt") {
      ++seen;
      EXPECT_FALSE(local_zip64(r.header_offset));
    }
  }
  EXPECT_EQ(seen, 2);
  ExpectReadersAccept(m.path);
}

TEST(ZipAddInputs, EncryptedEntries) {
  TempDir dir;
  fs::create_directories(dir / "in" / "folder");
  testsupport::WriteBytes(dir / "in" / "big.txt", Text(18 * MiB, 8));
  testsupport::WriteBytes(dir / "in" / "small.txt", Text(5000, 9));
  testsupport::WriteBytes(dir / "in" / "noise.bin", tqtest::PseudoRandom(400000, 9));
  struct Case {
    uint32_t encryption;
    uint16_t method;
    bool unzip_reads;
  };
  // Encryption 2 keeps the real method in the record and unzip can read it. With 1 and 3 the
  // record shows 99, the mark of WinZip AES, and the real method moves to an extra field.
  for (const Case& c : {Case{2, 8, true}, Case{1, 99, false}, Case{3, 99, false}}) {
    SCOPED_TRACE(c.encryption);
    tq::ZipWriteOptions options;
    options.password = "pw";
    options.encryption = c.encryption;
    Made m = MakeZip(dir / ("e" + std::to_string(c.encryption) + ".zip"), {(dir / "in").string()}, options);
    ASSERT_EQ(m.result, TQ_OK);
    ExpectReadersAccept(m.path, "pw", c.unzip_reads);
    for (const auto& r : m.records) {
      SCOPED_TRACE(r.name);
      const bool folder = r.name.back() == '/';
      EXPECT_EQ(r.flags & 1, folder ? 0 : 1);
      // Random data may be stored instead of deflated, so its method isn't fixed to 8 under
      // encryption 2 and this file is left out.
      if (!folder && r.name != "in/noise.bin") {
        EXPECT_EQ(r.method, c.method);
      }
    }
    auto wrong = testsupport::Run("7z t -pwrong " + Quote(m.path.string()));
    EXPECT_NE(wrong.exitCode, 0);
  }
}

TEST(ZipAddInputs, VanishedAndGrowingFiles) {
  TempDir dir;
  fs::create_directories(dir / "in");
  testsupport::WriteText(dir / "in" / "a.txt", "alpha");
  testsupport::WriteText(dir / "in" / "gone.txt", "soon gone");
  testsupport::WriteText(dir / "in" / "z.txt", "zulu");
  for (bool replaces : {false, true}) {
    SCOPED_TRACE(replaces ? "replacing" : "new");
    // Written anew on each pass because the one before deleted it; grows.txt is rewritten for the
    // same reason, having been appended to.
    testsupport::WriteText(dir / "in" / "gone.txt", "soon gone");
    testsupport::WriteBytes(dir / "in" / "grows.txt", Text(8 * MiB, 6));  // a whole-file task
    // The file grows after every read of it, so each of the three attempts sees it change.
    const std::string grows = (dir / "in" / "grows.txt").string();
    // The hook holds references to locals of this pass, so it is cleared right after MakeZip and
    // before any ASSERT can leave the loop.
    tq::set_input_read_hook([&](const std::string& path) {
      if (path != grows) return;
      const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
      EXPECT_EQ(write(fd, "more\n", 5), 5);
      close(fd);
    });
    // Removed after the scan listed it, so the writer has an entry for a file that it can no
    // longer open.
    Made m = MakeZip(dir / "out.zip", {(dir / "in").string()}, {}, [&](std::vector<tq::InputEntry>& in) {
      fs::remove(dir / "in" / "gone.txt");
      for (auto& e : in) e.replaces = replaces;
    });
    tq::set_input_read_hook(nullptr);
    ASSERT_EQ(m.result, TQ_OK);
    std::vector<std::string> names;
    for (const auto& r : m.records) names.push_back(r.name);
    // A new entry that kept changing still goes in, while one that replaces another is left out.
    // Both cases report the problem.
    std::vector<std::string> expected = {"in/", "in/a.txt", "in/grows.txt", "in/z.txt"};
    if (replaces) expected = {"in/", "in/a.txt", "in/z.txt"};
    EXPECT_EQ(names, expected);
    ASSERT_EQ(m.problems.size(), 2u);
    EXPECT_EQ(m.problems[0].path, "in/gone.txt");
    EXPECT_EQ(m.problems[0].kind, static_cast<uint32_t>(TQ_PROBLEM_INPUT));
    EXPECT_EQ(m.problems[0].detail, "No such file or directory");
    EXPECT_EQ(m.problems[1].path, "in/grows.txt");
    EXPECT_EQ(m.problems[1].detail, "file changed while compressing");
    // Skipped entries are given as positions in the scanned list: in/ is 0, a.txt 1, gone.txt 2,
    // grows.txt 3 and z.txt 4.
    const std::vector<uint64_t> skipped = replaces ? std::vector<uint64_t>{2, 3} : std::vector<uint64_t>{2};
    EXPECT_EQ(m.skipped, skipped);
    ExpectReadersAccept(m.path);
  }
}

TEST(ZipAddInputs, StatusSizeZeroWithData) {
  TempDir dir;
  // The status of a file in /proc gives size 0 although reading it yields text, so the recorded
  // size must come from the bytes read.
  Made m = MakeZip(dir / "proc.zip", {"/proc/version"}, {}, [](std::vector<tq::InputEntry>& in) {
    for (auto& e : in) e.empty = false;  // read as a worker finds it
  });
  ASSERT_EQ(m.result, TQ_OK);
  ASSERT_EQ(m.records.size(), 1u);
  EXPECT_EQ(m.records[0].size, ReadBytes("/proc/version").size());
  ExpectReadersAccept(m.path);
}

TEST(ZipAddInputs, CancelledWhilePaused) {
  TempDir dir;
  MakeTree(dir / "tree");
  tq_progress progress;
  progress.paused = 1;
  Made m;
  // MakeZip blocks while paused, so it needs its own thread. Progress is paused before that thread
  // starts, and m is read only after the join.
  std::thread t([&] { m = MakeZip(dir / "c.zip", {(dir / "tree").string()}, {}, nullptr, &progress); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    // The flag changes under the lock that goes with the condition variable. Without it, the
    // change and the wake could fall between a waiter's check and its sleep, and the join would
    // hang.
    std::lock_guard<std::mutex> guard(progress.lock);
    progress.cancel = 1;
  }
  progress.wake.notify_all();
  t.join();
  EXPECT_EQ(m.result, TQ_CANCELLED);
  EXPECT_TRUE(m.records.empty());
  EXPECT_FALSE(fs::exists(dir / "c.zip"));
}

TEST(ZipAddInputs, SqueezesAndReadRest) {
  TempDir dir;
  testsupport::WriteBytes(dir / "text", Text(20 * MiB, 1));
  testsupport::WriteBytes(dir / "noise", tqtest::PseudoRandom(20 * MiB, 2));
  std::vector<uint8_t> mostly = tqtest::PseudoRandom(20 * MiB, 3);
  // Only the last 32 KiB compress, so a check that looked just at the start would answer false.
  // One good sample is enough for true.
  std::fill(mostly.end() - 32768, mostly.end(), 'x');  // the last sample compresses
  testsupport::WriteBytes(dir / "mostly", mostly);
  struct Case {
    const char* file;
    bool squeezes;
  };
  for (const Case& c : {Case{"text", true}, Case{"noise", false}, Case{"mostly", true}}) {
    int fd = open((dir / c.file).c_str(), O_RDONLY);
    EXPECT_EQ(tq::squeezes(fd, 20 * MiB), c.squeezes) << c.file;
    close(fd);
  }
  // What follows a buffer's bytes: nothing, a few bytes, or too much to hold.
  testsupport::WriteBytes(dir / "short", Text(5000, 4));
  int fd = open((dir / "short").c_str(), O_RDONLY);
  std::vector<uint8_t> buffer(4096, 0);
  bool too_big = false;
  int error = 0;
  // The buffer stands for the first 4096 bytes of a 5000-byte file, so 904 are added. Reading from
  // the start again would give 9096.
  ASSERT_TRUE(tq::read_rest(fd, buffer, too_big, error));
  EXPECT_EQ(buffer.size(), 5000u);
  EXPECT_FALSE(too_big);
  ASSERT_TRUE(tq::read_rest(fd, buffer, too_big, error));
  EXPECT_EQ(buffer.size(), 5000u) << "at the end nothing is added";
  close(fd);
  fd = open((dir / "noise").c_str(), O_RDONLY);
  buffer.assign(4096, 0);
  // Nearly 20 MiB follow the 4096 bytes, more than it will hold. That isn't a read error: the call
  // still succeeds and tells of it through too_big.
  ASSERT_TRUE(tq::read_rest(fd, buffer, too_big, error));
  EXPECT_TRUE(too_big) << "more than 16 MiB follow";
  close(fd);
}

}  // namespace
