// zstd files of one source: the level and worker settings, what the zstd tool makes of the
// output, sources that change while they are compressed, cancellation and scaled progress.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "tests/support/TestSupport.h"
#include "tests/support/ZipFixtures.h"
#include "tq/api/op_env.h"
#include "tq/core/output_place.h"
#include "tq/core/settings.h"
#include "tq/sevenzip/sz_zstd.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Quote;
using testsupport::Run;
using testsupport::TempDir;

struct ZstdRun {
  tq_result result = -1;
  std::vector<tq_report::Entry> problems;
  uint64_t bytes_done = 0;
  std::string output;  // the report's
};

struct Call {
  int level = 6;
  int threads = 4;
  uint64_t volume_size = 0;
  uint64_t num = 1, den = 1;
};

ZstdRun Compress(const fs::path& input, const fs::path& output, const Call& c,
                 tq_progress* progress = nullptr) {
  tq::OpEnv env(nullptr, progress, nullptr);
  tq::FailureWatch watch(&env.report->error_number);
  ZstdRun r;
  tq::OutputPlace place;
  int error = 0;
  if (place.prepare(output.string(), c.volume_size != 0, tq::OutputMode::New, error) != TQ_OK)
    return r;
  r.result = tq::zstd_compress_file(input.string(), place, c.level, c.threads, c.volume_size,
                                    env, c.num, c.den);
  r.problems = env.report->entries;
  r.bytes_done = env.progress->bytes_done;
  r.output = env.report->output;
  return r;
}

bool NoTemporaries(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".tqtmp-") != std::string::npos) return false;
  return true;
}

bool HasTemporary(const fs::path& dir) { return !NoTemporaries(dir); }

// The zstd tool accepts the stream and gives back exactly `original`.
void ExpectZstdOf(const std::string& stream_command, const fs::path& original) {
  auto test = Run(stream_command + " | zstd -t -");
  EXPECT_EQ(test.exitCode, 0) << test.output;
  auto same = Run(stream_command + " | zstd -dc - | cmp - " + Quote(original.string()));
  EXPECT_EQ(same.exitCode, 0) << same.output;
}

TEST(ZstdSettings, LevelMapAndWorkers) {
  struct Case {
    int level, threads;
    int zstd_level, workers;
  };
  const Case cases[] = {
      {-1, 1, 1, 0},  {0, 1, 1, 0},   {1, 2, 1, 2},  {2, 3, 2, 3},     {3, 1, 2, 0},
      {4, 1, 3, 0},   {5, 1, 3, 0},   {6, 8, 3, 8},  {7, 1, 9, 0},     {8, 1, 15, 0},
      {9, 64, 19, 64}, {12, 65, 19, 64}, {6, 200, 3, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << ", threads " << c.threads);
    const tq::ZstdSettings s = tq::zstd_settings(c.level, c.threads);
    EXPECT_EQ(s.level, c.zstd_level);
    EXPECT_EQ(s.workers, c.workers);
  }
  const int d = tq::default_threads();
  EXPECT_EQ(tq::zstd_settings(6, 0).workers, d < 2 ? 0 : std::min(d, 64)) << "the default";
}

TEST(ZstdCompressFile, WhatTheToolReadsBack) {
  TempDir dir;
  testsupport::WriteBytes(dir / "empty", std::vector<uint8_t>{});
  testsupport::WriteText(dir / "five", "hello");
  std::vector<uint8_t> big = tqtest::PseudoRandom(9 << 20, 3);
  for (size_t i = 0; i < big.size(); ++i)
    if ((i >> 14) % 3) big[i] = static_cast<uint8_t>('a' + i % 7);
  testsupport::WriteBytes(dir / "big", big);
  struct Case {
    const char* input;
    Call call;
  };
  const Case cases[] = {
      {"empty", {}},
      {"five", {1, 1}},
      {"big", {6, 1}},
      {"big", {9, 4}},
      {"big", {3, 4, 1 << 20}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.input << ", level " << c.call.level << ", threads "
                                    << c.call.threads << ", volume " << c.call.volume_size);
    const fs::path out = dir / ("out" + std::to_string(n++) + ".zst");
    const ZstdRun r = Compress(dir / c.input, out, c.call);
    ASSERT_EQ(r.result, TQ_OK);
    EXPECT_TRUE(r.problems.empty());
    EXPECT_EQ(r.bytes_done, fs::file_size(dir / c.input));
    if (c.call.volume_size) {
      const std::string first = tq::OutputPlace::part_name(out.string(), 0);
      EXPECT_EQ(r.output, first);
      EXPECT_EQ(fs::file_size(first), c.call.volume_size);
      ExpectZstdOf("cat " + Quote(out.string()) + ".0*", dir / c.input);
      continue;
    }
    EXPECT_EQ(r.output, out.string());
    ExpectZstdOf("cat " + Quote(out.string()), dir / c.input);
    // The measured size is pledged: the frame header carries the content size.
    auto list = testsupport::Run("zstd -lv " + Quote(out.string()));
    EXPECT_NE(list.output.find("Decompressed Size: "), std::string::npos) << list.output;
    EXPECT_NE(list.output.find("Check: XXH64"), std::string::npos) << list.output;
  }
  EXPECT_TRUE(NoTemporaries(dir.path()));
}

TEST(ZstdCompressFile, SourcesThatCannotBeRead) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  EXPECT_EQ(Compress(dir / "missing", dir / "a.zst", {}).result, TQ_CANNOT_OPEN);
  EXPECT_EQ(Compress(dir / "folder", dir / "b.zst", {}).result, TQ_CANNOT_OPEN);
  EXPECT_FALSE(fs::exists(dir / "a.zst"));
  EXPECT_FALSE(fs::exists(dir / "b.zst"));
  EXPECT_TRUE(NoTemporaries(dir.path()));
}

// Starts a compression with the progress paused: the source is measured and the output
// opened before the first read. Once the temporary output exists, `change` acts on the
// source; then the run resumes (or is cancelled).
ZstdRun RunPaused(const fs::path& dir, const fs::path& input, const Call& call,
                  const std::function<void()>& change, bool cancel = false) {
  tq_progress progress;
  progress.paused = 1;
  ZstdRun r;
  std::thread worker([&] { r = Compress(input, dir / "out.zst", call, &progress); });
  while (!HasTemporary(dir)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  change();
  {
    std::lock_guard<std::mutex> guard(progress.lock);
    progress.paused = 0;
    if (cancel) progress.cancel = 1;
  }
  progress.wake.notify_all();
  worker.join();
  return r;
}

TEST(ZstdCompressFile, SourceAppendedToWhileCompressed) {
  TempDir dir;
  std::vector<uint8_t> data(8192, 'x');  // a whole number of 4096-byte blocks
  testsupport::WriteBytes(dir / "grows.txt", data);
  testsupport::WriteBytes(dir / "original", data);
  const ZstdRun r = RunPaused(dir.path(), dir / "grows.txt", {}, [&] {
    FILE* f = fopen((dir / "grows.txt").c_str(), "ab");
    fputs("appended later", f);
    fclose(f);
  });
  ASSERT_EQ(r.result, TQ_OK);
  ExpectZstdOf("cat " + Quote((dir / "out.zst").string()), dir / "original");
  ASSERT_EQ(r.problems.size(), 1u);
  EXPECT_EQ(r.problems[0].path, "grows.txt");
  EXPECT_EQ(r.problems[0].kind, static_cast<uint32_t>(TQ_PROBLEM_INPUT));
  EXPECT_EQ(r.problems[0].detail, "file changed while compressing");
}

TEST(ZstdCompressFile, SourceThatShrinksPlacesNothing) {
  TempDir dir;
  testsupport::WriteText(dir / "shrinks.txt", std::string(100000, 'y'));
  const ZstdRun r = RunPaused(dir.path(), dir / "shrinks.txt", {6, 2},
                              [&] { fs::resize_file(dir / "shrinks.txt", 1000); });
  EXPECT_EQ(r.result, TQ_CANNOT_READ);
  EXPECT_FALSE(fs::exists(dir / "out.zst"));
  EXPECT_TRUE(NoTemporaries(dir.path()));
}

TEST(ZstdCompressFile, CancelledLeavesNoOutput) {
  TempDir dir;
  testsupport::WriteBytes(dir / "in", tqtest::PseudoRandom(6 << 20, 9));
  const ZstdRun r = RunPaused(dir.path(), dir / "in", {19, 4}, [] {}, true);
  EXPECT_EQ(r.result, TQ_CANCELLED);
  EXPECT_FALSE(fs::exists(dir / "out.zst"));
  EXPECT_TRUE(NoTemporaries(dir.path()));
}

TEST(ZstdCompressFile, ScaledProgressKeepsTheRemainder) {
  TempDir dir;
  testsupport::WriteText(dir / "five", "12345");
  Call c;
  c.num = 3;
  c.den = 2;
  EXPECT_EQ(Compress(dir / "five", dir / "a.zst", c).bytes_done, 7u) << "5 x 3 / 2, 1 kept";
  c.den = 0;
  EXPECT_EQ(Compress(dir / "five", dir / "b.zst", c).bytes_done, 15u) << "a denominator of 0 is 1";
}

}  // namespace
