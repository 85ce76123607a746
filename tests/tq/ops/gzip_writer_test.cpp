// gzip files of one input, deflated in parallel chunks: what gzip itself makes of them,
// their headers, and inputs that change while they are compressed.
#include "tq/ops/gzip_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/RefusingNew.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ZipFixtures.h"
#include "tq/core/volume_writer.h"
#include "tq/ops/op_env.h"

namespace {

using testsupport::Quote;
using testsupport::ReadBytes;
using testsupport::Run;
using testsupport::TempDir;
namespace fs = std::filesystem;

// Text runs with stretches of noise, so chunks compress but not to nothing.
std::vector<uint8_t> Mixed(size_t n, uint32_t seed) {
  std::vector<uint8_t> out = tqtest::PseudoRandom(n, seed);
  static const char kText[] = "the quick brown fox jumps over the lazy dog; ";
  // Every 16 KiB block keeps noise in its last 4 KiB: i = 12288 gives 12288 / 4096 = 3, so that
  // byte stays random, while i = 16384 gives 4 % 4 = 0 and is text again. sizeof counts the
  // closing NUL, hence the - 1.
  for (size_t i = 0; i < n; ++i)
    if ((i / 4096) % 4 != 3) out[i] = static_cast<uint8_t>(kText[i % (sizeof kText - 1)]);
  return out;
}

// What one compression left behind, copied out so that it outlives the OpEnv. result stays -1 when
// the output place could not even be prepared.
struct GzipRun {
  tq_result result = -1;
  fs::path output;
  std::vector<tq_report::Entry> problems;
  uint64_t bytes_done = 0;
};

struct Call {
  int level = 6;
  int threads = 4;
  std::string name;
  int64_t mtime = 0;
  // Progress counts input bytes times num / den; 1 / 1 counts them as they are.
  uint64_t num = 1, den = 1;
  tq::OutputMode mode = tq::OutputMode::New;
};

// Runs one compression in an environment of its own. The report and progress are read through env
// even when null was passed for them, so this relies on OpEnv supplying its own.
GzipRun Compress(const fs::path& input, const fs::path& output, const Call& c,
                 tq_progress* progress = nullptr) {
  tq::OpEnv env(nullptr, progress, nullptr);
  // Declared after env and so destroyed before it: the address of error_number stays valid for the
  // watch's whole life.
  tq::FailureWatch watch(&env.report->error_number);
  GzipRun r;
  r.output = output;
  // Ends with this function, so by the time a test looks for leftover temporaries the place has
  // been destroyed.
  tq::OutputPlace place;
  int error = 0;
  if (place.prepare(output.string(), false, c.mode, error) != TQ_OK) return r;
  r.result = tq::gzip_compress_file(input.string(), place, c.level, c.threads, 0, c.name, c.mtime,
                                    env, c.num, c.den);
  r.problems = env.report->entries;
  r.bytes_done = env.progress->bytes_done;
  return r;
}

// What zcat makes of the file, after gzip -t passed.
std::vector<uint8_t> Gunzip(const fs::path& gz) {
  // Failures here are recorded with EXPECT, since ASSERT cannot be used in a function that returns
  // a value; the caller still gets whatever zcat printed and compares it.
  auto test = Run("gzip -t " + Quote(gz.string()));
  EXPECT_EQ(test.exitCode, 0) << test.output;
  auto unpacked = Run("zcat " + Quote(gz.string()));
  EXPECT_EQ(unpacked.exitCode, 0);
  return std::vector<uint8_t>(unpacked.output.begin(), unpacked.output.end());
}

// Looks at the direct entries of dir and not into its subfolders; the marker may stand anywhere in
// a name.
bool NoTemporaries(const TempDir& dir) {
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().find(".tqtmp-") != std::string::npos) return false;
  return true;
}

// Reads four bytes, lowest first: FE FF FF FF gives 0xFFFFFFFE. The top byte is widened before its
// shift because 0x80 << 24 does not fit an int. There is no bounds check, so at + 3 must lie
// inside b.
uint32_t U32At(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

TEST(GzipChunking, ChunkSizesFollowTheThreadCount) {
  struct Case {
    uint64_t size;
    int threads;
    uint64_t chunk, count, window;
  };
  const uint64_t MiB = 1 << 20;
  // The rows fit size / (8 * threads), held between 256 KiB and 4 MiB, with a window of 4 chunks
  // per thread. 100 MiB on 4 threads is 104857600 / 32 = 3276800; 10 MiB on 8 threads would be
  // 163840 and is raised to 256 KiB, which makes 40 chunks. An empty input still counts as one
  // chunk.
  const Case cases[] = {
      {1024 * MiB, 4, 4 * MiB, 256, 16},
      {1024 * MiB, 64, 2 * MiB, 512, 256},
      {100 * MiB, 4, 3276800, 32, 16},
      {10 * MiB, 8, 256 * 1024, 40, 32},
      {0, 4, 256 * 1024, 1, 16},
      {1, 1, 256 * 1024, 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, " + std::to_string(c.threads) + " threads");
    tq::GzipChunking g = tq::gzip_chunking(c.size, c.threads);
    EXPECT_EQ(g.chunk, c.chunk);
    EXPECT_EQ(g.count, c.count);
    EXPECT_EQ(g.window, c.window);
  }
}

TEST(GzipCompressFile, GzipReadsBackTheInput) {
  TempDir dir;
  // Five full chunks of 256 KiB and a last one of 777 bytes, so the short final chunk is covered
  // as well.
  const std::vector<uint8_t> mixed = Mixed(1280 * 1024 + 777, 1);  // 6 chunks
  const std::vector<uint8_t> noise = tqtest::PseudoRandom(600 * 1024, 2);
  testsupport::WriteBytes(dir / "mixed", mixed);
  testsupport::WriteBytes(dir / "noise", noise);
  testsupport::WriteBytes(dir / "empty", nullptr, 0);
  struct Case {
    const char* input;
    int level, threads;
    uint8_t extra_flags;
  };
  // Levels outside 0 to 9 are accepted: 42 is expected to carry the flag of level 9 and -3 that of
  // level 1. The cases also cover a single thread, more threads than chunks, data that hardly
  // compresses and an empty input.
  const Case cases[] = {
      {"mixed", 9, 4, 2}, {"mixed", 6, 4, 0}, {"mixed", 1, 3, 4}, {"mixed", 0, 2, 4},
      {"mixed", 6, 1, 0}, {"mixed", 42, 4, 2}, {"mixed", -3, 4, 4}, {"noise", 6, 8, 0},
      {"empty", 6, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " at level " + std::to_string(c.level) + ", " +
                 std::to_string(c.threads) + " threads");
    Call call;
    call.level = c.level;
    call.threads = c.threads;
    // Level and thread count are part of the name, so no case meets the output of an earlier one.
    const fs::path out = dir / (std::string(c.input) + std::to_string(c.level) + "-" +
                                std::to_string(c.threads) + ".gz");
    GzipRun r = Compress(dir / c.input, out, call);
    ASSERT_EQ(r.result, TQ_OK);
    EXPECT_TRUE(r.problems.empty());
    const std::vector<uint8_t> input = ReadBytes(dir / c.input);
    EXPECT_TRUE(Gunzip(out) == input);
    EXPECT_EQ(r.bytes_done, input.size());
    const std::vector<uint8_t> gz = ReadBytes(out);
    // 18 bytes are the 10-byte header plus the 8-byte trailer, the least a gzip file can have.
    // Stopping here keeps the indexing below inside the vector.
    ASSERT_GE(gz.size(), 18u);
    EXPECT_EQ(gz[0], 0x1F);
    EXPECT_EQ(gz[1], 0x8B);
    EXPECT_EQ(gz[2], 8);
    EXPECT_EQ(gz[3], 0) << "no name";
    EXPECT_EQ(gz[8], c.extra_flags);
    EXPECT_EQ(gz[9], 3) << "Unix";
    // The trailer ends with the input's length modulo 2^32, preceded by the CRC of the
    // uncompressed bytes. Both must cover the whole input although the chunks were deflated
    // separately.
    EXPECT_EQ(U32At(gz, gz.size() - 4), static_cast<uint32_t>(input.size()));
    EXPECT_EQ(U32At(gz, gz.size() - 8), tqtest::Crc32(input));
  }
  EXPECT_TRUE(NoTemporaries(dir));
}

TEST(GzipCompressFile, HeaderNameAndTime) {
  TempDir dir;
  testsupport::WriteText(dir / "in", "some text\n");
  struct Case {
    int64_t mtime;
    uint32_t stored;
  };
  // Only 1 to 0xFFFFFFFE is stored as given. Negative times become 0, and so does 0xFFFFFFFF,
  // although it would fit the 32-bit field.
  const Case cases[] = {
      {0, 0}, {-1, 0}, {INT64_MIN, 0}, {0xFFFFFFFFLL, 0}, {1, 1}, {0xFFFFFFFELL, 0xFFFFFFFE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mtime);
    Call call;
    call.mtime = c.mtime;
    // UTF-8 bytes spelled as escapes. A hex escape swallows every hex digit after it, which works
    // here because 's' and '.' are none; a letter from a to f in their place would need a split
    // literal.
    call.name = "r\xc3\xa9sum\xc3\xa9.txt";
    const fs::path out = dir / ("t" + std::to_string(c.mtime) + ".gz");
    ASSERT_EQ(Compress(dir / "in", out, call).result, TQ_OK);
    const std::vector<uint8_t> gz = ReadBytes(out);
    EXPECT_EQ(gz[3], 0x08) << "a name is stored";
    EXPECT_EQ(U32At(gz, 4), c.stored);
    // The name follows the fixed 10 bytes directly: its 12 bytes fill offsets 10 to 21 and the
    // closing NUL is at 22, which the + 1 includes in the comparison.
    EXPECT_EQ(std::string(gz.begin() + 10, gz.begin() + 10 + call.name.size() + 1),
              call.name + std::string(1, '\0'));
    EXPECT_TRUE(Gunzip(out) == ReadBytes(dir / "in"));
  }
  // gzip itself lists the stored name.
  auto listing = testsupport::Run("gzip -lN " + Quote((dir / "t1.gz").string()));
  // Without a stored name gzip would list the file as t1, its own name less the suffix. The file
  // comes from the case with mtime 1.
  EXPECT_NE(listing.output.find("r\xc3\xa9sum\xc3\xa9.txt"), std::string::npos) << listing.output;
}

TEST(GzipCompressFile, ProgressIsScaled) {
  TempDir dir;
  testsupport::WriteBytes(dir / "in", Mixed(1000001, 3));
  Call call;
  call.threads = 2;
  call.num = 2;
  call.den = 3;  // as a tar.gz counts the tar's bytes against its inputs
  GzipRun r = Compress(dir / "in", dir / "in.gz", call);
  ASSERT_EQ(r.result, TQ_OK);
  // 2000002 / 3 is 666667. The input makes four chunks, three of 262144 bytes and one of 213569;
  // rounding each down on its own would give 3 * 174762 + 142379 = 666665, two short.
  EXPECT_EQ(r.bytes_done, 1000001u * 2 / 3) << "the remainder carries over";
  call.den = 0;
  call.num = 1;
  r = Compress(dir / "in", dir / "in2.gz", call);
  EXPECT_EQ(r.bytes_done, 1000001u) << "0 counts as 1";
}

TEST(GzipCompressFile, InputsThatCannotBeCompressed) {
  TempDir dir;
  Call call;
  GzipRun missing = Compress(dir / "none", dir / "none.gz", call);
  EXPECT_EQ(missing.result, TQ_CANNOT_OPEN);
  fs::create_directory(dir / "folder");
  EXPECT_EQ(Compress(dir / "folder", dir / "folder.gz", call).result, TQ_CANNOT_OPEN);
  EXPECT_FALSE(fs::exists(dir / "none.gz"));
  EXPECT_TRUE(NoTemporaries(dir));
}

// Waits for the first chunk to be written while the progress is paused, lets `change`
// act on the input, then resumes.
GzipRun CompressChangedMidway(const fs::path& input, const fs::path& output, const Call& call,
                              const std::function<void()>& change) {
  tq_progress progress;
  // Set before the thread exists, so the compression finds itself paused from the start.
  progress.paused = 1;
  GzipRun r;
  std::thread worker([&] { r = Compress(input, output, call, &progress); });
  while (progress.bytes_done.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The worker runs up to its window ahead; give it time to get there.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  change();
  {
    // Clearing the flag under the lock keeps a waiter that tests it under the same lock from
    // missing the wake-up between its test and its wait.
    std::lock_guard<std::mutex> guard(progress.lock);
    progress.paused = 0;
  }
  progress.wake.notify_all();
  // r is written by the worker thread, so it may be read only after the join.
  worker.join();
  return r;
}

TEST(GzipCompressFile, InputAppendedWhileCompressing) {
  TempDir dir;
  const std::vector<uint8_t> data = Mixed(4 * 1024 * 1024, 4);  // 8 chunks of 512 KiB
  testsupport::WriteBytes(dir / "in", data);
  for (const char* name : {"named.txt", ""}) {
    SCOPED_TRACE(name);
    // Each round appends to the file, so the next one has to start from the original bytes again.
    testsupport::WriteBytes(dir / "in", data);
    Call call;
    // One thread has a window of 4 chunks, so part of the 8 is still unread when the change lands.
    call.threads = 1;
    call.name = name;
    const fs::path out = dir / (std::string("out") + name + ".gz");
    GzipRun r = CompressChangedMidway(dir / "in", out, call, [&] {
      FILE* f = fopen((dir / "in").c_str(), "ab");
      fputs("appended later", f);
      fclose(f);
    });
    ASSERT_EQ(r.result, TQ_OK);
    EXPECT_TRUE(Gunzip(out) == data) << "what was read when compression began";
    ASSERT_EQ(r.problems.size(), 1u);
    // A report names the input by the name to be stored, or by its disk path when that name is
    // empty.
    EXPECT_EQ(r.problems[0].path, *name ? std::string(name) : (dir / "in").string());
    EXPECT_EQ(r.problems[0].kind, static_cast<uint32_t>(TQ_PROBLEM_INPUT));
    EXPECT_EQ(r.problems[0].detail, "file changed while compressing");
  }
}

TEST(GzipCompressFile, BytesChangedBeforeAChunkAlreadyCompressed) {
  TempDir dir;
  std::vector<uint8_t> data = Mixed(4 * 1024 * 1024, 5);  // 8 chunks of 512 KiB
  // Chunk 5 starts with noise that the new version also puts at the end of chunk 4, in
  // the dictionary chunk 5 is compressed with: its matches then point there.
  const size_t chunk5 = 5 * tq::gzip_chunking(data.size(), 1).chunk, at = chunk5 - 20000;
  const std::vector<uint8_t> noise = tqtest::PseudoRandom(10000, 77);
  std::copy(noise.begin(), noise.end(), data.begin() + chunk5);
  testsupport::WriteBytes(dir / "in", data);
  std::vector<uint8_t> changed = data;
  // at is 2621440 - 20000 = 2601440. The copy lies exactly 20000 bytes before its twin in chunk 5,
  // within deflate's 32 KiB reach, so a dictionary read after the change would offer matches that
  // the old chunk 4 cannot satisfy.
  std::copy(noise.begin(), noise.end(), changed.begin() + at);
  Call call;
  call.threads = 1;
  GzipRun r = CompressChangedMidway(dir / "in", dir / "out.gz", call, [&] {
    // Opened for update, not truncated: the bytes change in place and the length stays the same,
    // so the size alone cannot give the change away.
    FILE* f = fopen((dir / "in").c_str(), "r+b");
    fseek(f, static_cast<long>(at), SEEK_SET);
    fwrite(changed.data() + at, 1, 10000, f);
    fclose(f);
  });
  ASSERT_EQ(r.result, TQ_OK);
  // Either version of chunk 4, but the stream must hold together (gzip -t checks the CRC).
  const std::vector<uint8_t> back = Gunzip(dir / "out.gz");
  EXPECT_TRUE(back == data || back == changed);
  ASSERT_EQ(r.problems.size(), 1u);
  EXPECT_EQ(r.problems[0].detail, "file changed while compressing");
}

TEST(GzipCompressFile, CancelledWhilePausedLeavesNothing) {
  TempDir dir;
  testsupport::WriteBytes(dir / "in", Mixed(2 * 1024 * 1024, 6));
  tq_progress progress;
  progress.paused = 1;
  GzipRun r;
  Call call;
  call.threads = 2;
  std::thread worker([&] { r = Compress(dir / "in", dir / "out.gz", call, &progress); });
  while (progress.bytes_done.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  {
    std::lock_guard<std::mutex> guard(progress.lock);
    // paused stays 1, so the waiting thread has to leave its wait because of the cancel itself;
    // otherwise the join below would never return.
    progress.cancel = 1;
  }
  progress.wake.notify_all();
  worker.join();
  EXPECT_EQ(r.result, TQ_CANCELLED);
  EXPECT_FALSE(fs::exists(dir / "out.gz"));
  EXPECT_TRUE(NoTemporaries(dir));
}

TEST(GzipCompressFile, PseudoFileWithoutASize) {
  TempDir dir;
  Call call;
  // The premise of the test: the status says 0 bytes although reading yields some.
  ASSERT_EQ(fs::file_size("/proc/version"), 0u);
  GzipRun r = Compress("/proc/version", dir / "version.gz", call);
  ASSERT_EQ(r.result, TQ_OK);
  const std::vector<uint8_t> back = Gunzip(dir / "version.gz");
  // Rules out that two empty results pass the comparison below.
  EXPECT_GT(back.size(), 0u);
  EXPECT_TRUE(back == ReadBytes("/proc/version"));
  EXPECT_TRUE(r.problems.empty());
}

// A worker that runs out of memory for a chunk (the first, one in the middle, the last)
// ends the compression with no memory: the process goes on, the calling thread does not
// wait for that chunk for ever, and a new output is not made nor an old one replaced.
TEST(GzipCompressFile, WorkerOutOfMemoryLeavesNothing) {
  struct Case {
    uint64_t chunk;
    int passes;  // the chunk's allocations given before the refusal: 0 is its slot
    bool replace;
  };
  // Chunks count from 0, so 5 is the last of the six. Larger passes let the chunk get further
  // before an allocation fails.
  const Case cases[] = {{0, 0, false}, {3, 0, false}, {3, 1, false}, {3, 2, false},
                        {5, 0, false}, {5, 1, false}, {3, 0, true}};
  TempDir dir;
  testsupport::WriteBytes(dir / "in", Mixed(1280 * 1024 + 777, 8));  // 6 chunks
  const std::thread::id caller = std::this_thread::get_id();
  for (const Case& c : cases) {
    SCOPED_TRACE("chunk " + std::to_string(c.chunk) + " after " + std::to_string(c.passes) +
                 (c.replace ? ", replacing" : ", new"));
    const fs::path out = dir / "out.gz";
    fs::remove(out);
    if (c.replace) testsupport::WriteText(out, "old archive");
    // Atomic because the hook sets them from worker threads while several chunks are in progress.
    std::atomic<bool> refused{false}, onCaller{false};
    tq::set_gzip_chunk_hook([&](uint64_t chunk) {
      if (std::this_thread::get_id() == caller) onCaller = true;
      // The exchange is reached only for the chosen chunk and arms the refusal once, even if the
      // hook were called for that chunk again.
      if (chunk == c.chunk && !refused.exchange(true)) testsupport::RefuseNewAfter(c.passes, 1);
    });
    Call call;
    call.threads = 4;
    call.mode = c.replace ? tq::OutputMode::Replace : tq::OutputMode::New;
    alarm(60);  // a lost chunk would hang the test: end it instead
    const GzipRun r = Compress(dir / "in", out, call);
    alarm(0);
    // The hook refers to refused, onCaller and c, which end with this round of the loop, so it has
    // to be taken out before then.
    tq::set_gzip_chunk_hook(nullptr);
    EXPECT_TRUE(refused);
    EXPECT_FALSE(onCaller);
    EXPECT_EQ(r.result, TQ_NO_MEMORY);
    if (c.replace) {
      const std::vector<uint8_t> kept = ReadBytes(out);
      EXPECT_EQ(std::string(kept.begin(), kept.end()), "old archive");
    } else {
      EXPECT_FALSE(fs::exists(out));
    }
    EXPECT_TRUE(NoTemporaries(dir));
  }
  // The same call with memory to spare still makes the file.
  fs::remove(dir / "out.gz");
  // The last case left the old archive in place, which is why it was removed first: default
  // options ask for a new output.
  const GzipRun r = Compress(dir / "in", dir / "out.gz", Call());
  ASSERT_EQ(r.result, TQ_OK);
  EXPECT_TRUE(Gunzip(dir / "out.gz") == Mixed(1280 * 1024 + 777, 8));
}

}  // namespace
