// zstd files of one source: the level and worker settings, what the zstd tool makes of the
// output, sources that change while they are compressed, cancellation and scaled progress.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "tests/support/TestSupport.h"
#include "tests/support/ZipFixtures.h"
#include "tq/ops/op_env.h"
#include "tq/core/file_feed.h"
#include "tq/core/output_place.h"
#include "tq/core/volume_writer.h"
#include "tq/core/settings.h"
#include "tq/sevenzip/sz_zstd.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Quote;
using testsupport::Run;
using testsupport::TempDir;

// What one compression leaves behind, copied out of the OpEnv before that goes out of scope.
// result keeps its -1 when the output place could not be prepared, as nothing was compressed then.
struct ZstdRun {
  tq_result result = -1;
  std::vector<tq_report::Entry> problems;
  uint64_t bytes_done = 0;
  std::string output;  // the report's
};

// The cases fill this by position, so the order of the fields matters: {3, 4, 1 << 20} is level 3,
// four threads and 1 MiB volumes. A volume_size of 0 writes one unsplit file.
struct Call {
  int level = 6;
  int threads = 4;
  uint64_t volume_size = 0;
  // The scale of the progress count: bytes_done grows by the source bytes times num / den.
  uint64_t num = 1, den = 1;
};

// Runs one whole compression in an OpEnv of its own. The progress is read back through env, as the
// parameter is null unless a test wants to pause or cancel the run.
ZstdRun Compress(const fs::path& input, const fs::path& output, const Call& c,
                 tq_progress* progress = nullptr) {
  tq::OpEnv env(nullptr, progress, nullptr);
  tq::FailureWatch watch(&env.report->error_number);
  ZstdRun r;
  tq::OutputPlace place;
  int error = 0;
  // Whether the output is split is told here and again through the volume size below; both come
  // from c.volume_size so that they agree.
  if (place.prepare(output.string(), c.volume_size != 0, tq::OutputMode::New, error) != TQ_OK)
    return r;
  r.result = tq::zstd_compress_file(input.string(), place, c.level, c.threads, c.volume_size,
                                    env, c.num, c.den);
  r.problems = env.report->entries;
  r.bytes_done = env.progress->bytes_done;
  r.output = env.report->output;
  return r;
}

// Looks at the direct entries of dir only, so a test with subfolders has to ask for each folder it
// writes into.
bool NoTemporaries(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".tqtmp-") != std::string::npos) return false;
  return true;
}

// Polled by RunPaused as the sign that the output has been opened, and so that the source has been
// measured.
bool HasTemporary(const fs::path& dir) { return !NoTemporaries(dir); }

// The zstd tool accepts the stream and gives back exactly `original`.
void ExpectZstdOf(const std::string& stream_command, const fs::path& original) {
  auto test = Run(stream_command + " | zstd -t -");
  EXPECT_EQ(test.exitCode, 0) << test.output;
  // A pipeline's exit status is that of its last command, here cmp. It also fails when one side is
  // merely a shorter beginning of the other, so lost or extra bytes at the end are noticed.
  auto same = Run(stream_command + " | zstd -dc - | cmp - " + Quote(original.string()));
  EXPECT_EQ(same.exitCode, 0) << same.output;
}

TEST(ZstdSettings, LevelMapAndWorkers) {
  struct Case {
    int level, threads;
    int zstd_level, workers;
  };
  // Input level and threads, then the expected zstd level and workers. Levels outside 0 to 9 act
  // as the nearest end (-1 as 0, 12 as 9), one thread means no workers, and 65 or 200 threads are
  // capped at 64.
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
  // 0 threads stands for default_threads(): a default of 8 gives 8 workers, 128 gives 64, and 1
  // gives none.
  const int d = tq::default_threads();
  EXPECT_EQ(tq::zstd_settings(6, 0).workers, d < 2 ? 0 : std::min(d, 64)) << "the default";
}

TEST(ZstdCompressFile, WhatTheToolReadsBack) {
  TempDir dir;
  testsupport::WriteBytes(dir / "empty", std::vector<uint8_t>{});
  testsupport::WriteText(dir / "five", "hello");
  std::vector<uint8_t> big = tqtest::PseudoRandom(9 << 20, 3);
  // In each run of three 16 KiB stretches the first stays pseudo-random and the other two become
  // repeating letters. About 3 MiB thus hardly compress, which gives the 1 MiB volume case enough
  // output to fill its first volume.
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
    // "big" is compressed three times, so each case gets an output name of its own.
    const fs::path out = dir / ("out" + std::to_string(n++) + ".zst");
    const ZstdRun r = Compress(dir / c.input, out, c.call);
    ASSERT_EQ(r.result, TQ_OK);
    EXPECT_TRUE(r.problems.empty());
    // With the scale at 1 / 1 the progress ends at exactly the source's size, which is 0 for the
    // empty file.
    EXPECT_EQ(r.bytes_done, fs::file_size(dir / c.input));
    if (c.call.volume_size) {
      const std::string first = tq::OutputPlace::part_name(out.string(), 0);
      EXPECT_EQ(r.output, first);
      EXPECT_EQ(fs::file_size(first), c.call.volume_size);
      // The pattern stays outside the quotes so that the shell expands it; its sorted order joins
      // the volumes in sequence.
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
  // A directory can be opened for reading on POSIX systems, so a failing open alone would not
  // account for the TQ_CANNOT_OPEN expected of it below.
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
  // Set before the thread starts, so the worker cannot read any of the source before `change` has
  // run.
  progress.paused = 1;
  ZstdRun r;
  // The worker writes r and uses progress, both locals of this function; r is not touched here
  // until after the join.
  std::thread worker([&] { r = Compress(input, dir / "out.zst", call, &progress); });
  while (!HasTemporary(dir)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  change();
  {
    // Both flags change under the lock, so the worker can neither miss the wake-up between testing
    // them and waiting, nor see the pause lifted without the cancellation that belongs to it.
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
  // The bytes as they were measured. The output has to match these 8192, not the 8206 the source
  // holds after the append.
  testsupport::WriteBytes(dir / "original", data);
  const ZstdRun r = RunPaused(dir.path(), dir / "grows.txt", {}, [&] {
    FILE* f = fopen((dir / "grows.txt").c_str(), "ab");
    fputs("appended later", f);
    fclose(f);
  });
  ASSERT_EQ(r.result, TQ_OK);
  ExpectZstdOf("cat " + Quote((dir / "out.zst").string()), dir / "original");
  // Growth is only reported: the run succeeds with what was measured, and the one problem names
  // the file without its folder.
  ASSERT_EQ(r.problems.size(), 1u);
  EXPECT_EQ(r.problems[0].path, "grows.txt");
  EXPECT_EQ(r.problems[0].kind, static_cast<uint32_t>(TQ_PROBLEM_INPUT));
  EXPECT_EQ(r.problems[0].detail, "file changed while compressing");
}

TEST(ZstdCompressFile, SourceThatShrinksPlacesNothing) {
  TempDir dir;
  testsupport::WriteText(dir / "shrinks.txt", std::string(100000, 'y'));
  // 100000 bytes were measured and 1000 are left, so the promised content size cannot be met.
  // Unlike growth, this fails the run.
  const ZstdRun r = RunPaused(dir.path(), dir / "shrinks.txt", {6, 2},
                              [&] { fs::resize_file(dir / "shrinks.txt", 1000); });
  EXPECT_EQ(r.result, TQ_CANNOT_READ);
  EXPECT_FALSE(fs::exists(dir / "out.zst"));
  EXPECT_TRUE(NoTemporaries(dir.path()));
}

TEST(ZstdCompressFile, CancelledLeavesNoOutput) {
  TempDir dir;
  testsupport::WriteBytes(dir / "in", tqtest::PseudoRandom(6 << 20, 9));
  // The cancellation is set while the worker is still paused, so the outcome does not depend on
  // how fast it compresses.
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
  // num is still 3 from the run before, so this one counts 5 x 3 / 1 = 15.
  c.den = 0;
  EXPECT_EQ(Compress(dir / "five", dir / "b.zst", c).bytes_done, 15u) << "a denominator of 0 is 1";
}

// The zstd stage run beside a writer of the tar: this test writes the file and tells the
// follower's feed, as the tar writer's stream does.
struct Following {
  int level = 6;
  int threads = 4;
  uint64_t volume_size = 0;
  uint64_t expected = 0;  // the tar's estimated length; 0: its real one
  enum Writer { Appends, RewritesItsHead, StartsOver } writer = Appends;
};

// The progress the follower's stage adds up to in the end, whatever the length of the tar.
constexpr uint64_t kShare = 1000;

// Writes `data` as the tar, in 1 MiB pieces, telling `feed` (when following). A writer
// that rewrites its head puts other bytes there after 4 MiB; one that starts over wrote
// other bytes for the first 4 MiB. Either does so once the follower has taken some bytes
// (`taken` moved), so that it has read what is rewritten.
void WriteTar(const fs::path& path, const std::vector<uint8_t>& data, tq::FileFeed* feed,
              Following::Writer how, const std::atomic<uint64_t>* taken = nullptr) {
  // Without a feed nobody reads along and the count would never move, so this returns at once.
  auto until_taken = [&] {
    while (feed && taken && taken->load() == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  // Opened for reading too, because the duplicates given to the feed share this access mode.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::vector<uint8_t> other(1 << 20, 'X');
  auto put = [&](const uint8_t* bytes, uint64_t at, uint64_t n) {
    // The feed hears of a piece only once it is in the file. pwrite takes its own offset, so the
    // file position shared with the duplicates plays no part.
    ASSERT_EQ(::pwrite(fd, bytes, n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
    if (feed) feed->wrote(at, n);
  };
  // The feed gets a descriptor of its own, so closing fd at the end does not cut off a follower
  // that is still reading.
  if (feed) feed->start(::dup(fd));
  if (how == Following::StartsOver) {
    for (uint64_t at = 0; at < 4u << 20; at += 1 << 20) put(other.data(), at, 1 << 20);
    until_taken();
    // Told first, as the tar's stream does.
    if (feed) feed->start(::dup(fd));
    ASSERT_EQ(::ftruncate(fd, 0), 0);
  }
  for (uint64_t at = 0; at < data.size(); at += 1 << 20) {
    put(data.data() + at, at, std::min<uint64_t>(1 << 20, data.size() - at));
    // Five pieces are written by now. The 512 other bytes stay in the finished file, so the
    // reference compression sees them as well.
    if (at == 4u << 20 && how == Following::RewritesItsHead) {
      until_taken();
      put(other.data(), 0, 512);
    }
  }
  ::close(fd);
}

// Mostly compressible, with stretches that are not: the workers have real work.
std::vector<uint8_t> TarLike(size_t n) {
  std::vector<uint8_t> data = tqtest::PseudoRandom(n, 11);
  // Of every four 64 KiB stretches the first stays pseudo-random. The 20 is the length of the
  // text, so it repeats without a gap.
  for (size_t i = 0; i < n; ++i)
    if ((i >> 16) % 4) data[i] = static_cast<uint8_t>("tar header and text "[i % 20]);
  return data;
}

// The same bytes in the same volumes (cmp: the files are large).
bool SameOutput(const fs::path& a, const fs::path& b, uint64_t volume_size) {
  if (!volume_size) return Run("cmp " + Quote(a.string()) + " " + Quote(b.string())).exitCode == 0;
  uint64_t i = 0;
  for (; fs::exists(tq::OutputPlace::part_name(a.string(), i)); ++i) {
    if (Run("cmp " + Quote(tq::OutputPlace::part_name(a.string(), i)) + " " +
            Quote(tq::OutputPlace::part_name(b.string(), i)))
            .exitCode != 0)
      return false;
  }
  // At least two volumes are required, so a case that never split fails, and b must not have more
  // volumes than a.
  return i > 1 && !fs::exists(tq::OutputPlace::part_name(b.string(), i));
}

TEST(ZstdFollower, GivesTheFileOfTheFinishedTar) {
  TempDir dir;
  const std::vector<uint8_t> tar = TarLike(20 << 20);
  const std::vector<uint8_t> small_tar = TarLike(3 << 19);  // 1.5 MiB, less than zstd's window
  struct Case {
    const char* what;
    Following f;
    bool small;
    bool followed;
  };
  // `followed` tells whether the output made beside the writer was kept. Where it is false, finish
  // still has to deliver the same file from the finished tar.
  const Case cases[] = {
      {"level 6 on 4 threads", {}, false, true},
      {"one thread", {1, 1}, false, true},
      {"level 7 on 2 threads", {7, 2}, false, true},
      {"split into 1 MiB volumes", {6, 4, 1 << 20}, false, true},
      {"earlier bytes rewritten", {6, 4, 0, 0, Following::RewritesItsHead}, false, false},
      {"the writer starts over", {6, 4, 0, 0, Following::StartsOver}, false, false},
      {"no longer than zstd's window", {6, 4, 0, 16u << 20}, true, false},
      {"estimated twice as long", {6, 4, 0, 40u << 20}, false, true},
      {"estimated shorter", {6, 4, 0, 17u << 20}, false, true},
      {"estimated past 4 GiB", {6, 4, 0, uint64_t{5} << 30}, false, false},
      {"estimated too small to follow", {6, 4, 0, 1 << 20}, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t>& data = c.small ? small_tar : tar;
    const fs::path sub = dir / std::to_string(n++);
    fs::create_directory(sub);
    const fs::path tar_path = sub / "t.tar", out = sub / "t.tar.zst", ref = sub / "ref.zst";
    tq::OpEnv env(nullptr, nullptr, nullptr);
    tq::OutputPlace place;
    int error = 0;
    ASSERT_EQ(place.prepare(out.string(), c.f.volume_size != 0, tq::OutputMode::New, error), TQ_OK);
    tq::ZstdFollower follower(place, c.f.level, c.f.threads, c.f.volume_size, env, kShare,
                              c.f.expected ? c.f.expected : data.size());
    // Estimates below 16 MiB get no feed, and WriteTar then just writes the file. The window case
    // estimates exactly 16 MiB and does get one.
    EXPECT_EQ(follower.feed() != nullptr, c.f.expected == 0 || c.f.expected >= (16u << 20));
    WriteTar(tar_path, data, follower.feed(), c.f.writer, &env.progress->bytes_done);
    // For the 40 MiB estimate the wait ends at 1000 x 20 / 40 = 500. Cases not followed are left
    // out, as their count may never get there.
    if (c.f.expected > data.size() && c.followed) {
      // The follower has read the whole tar by the estimate before it learns the length.
      const uint64_t by_estimate = kShare * data.size() / c.f.expected;
      while (env.progress->bytes_done.load() < by_estimate)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(follower.finish(TQ_OK, tar_path.string(), data.size()), TQ_OK);
    EXPECT_EQ(follower.followed(), c.followed);
    // The real length given to finish settles the count at the full share, however far off the
    // estimate was.
    EXPECT_EQ(env.progress->bytes_done.load(), kShare);
    EXPECT_EQ(env.report->output, c.f.volume_size ? tq::OutputPlace::part_name(out.string(), 0)
                                                  : out.string());
    EXPECT_TRUE(env.report->entries.empty());
    // What compressing the finished tar makes: byte for byte.
    const ZstdRun r = Compress(tar_path, ref, {c.f.level, c.f.threads, c.f.volume_size});
    ASSERT_EQ(r.result, TQ_OK);
    EXPECT_TRUE(SameOutput(out, ref, c.f.volume_size));
    if (!c.f.volume_size) {
      ExpectZstdOf("cat " + Quote(out.string()), tar_path);
      auto list = testsupport::Run("zstd -lv " + Quote(out.string()));
      // The frame header must carry the real length, 20971520 for the large tar, even where the
      // follower began with an estimate of 40 MiB.
      EXPECT_NE(list.output.find("(" + std::to_string(data.size()) + " B)"), std::string::npos)
          << list.output;
    }
    EXPECT_TRUE(NoTemporaries(sub));
  }
}

TEST(ZstdFollower, StoppedStagesLeaveNothing) {
  TempDir dir;
  const std::vector<uint8_t> tar = TarLike(20 << 20);
  enum Stop { TarFails, Cancelled, CancelledAfterTheTar, OutputFails };
  struct Case {
    const char* what;
    Stop stop;
    tq_result tar_result, expected;
  };
  const Case cases[] = {
      {"the tar fails half way", TarFails, TQ_CANNOT_READ, TQ_CANNOT_READ},
      {"cancelled half way", Cancelled, TQ_CANCELLED, TQ_CANCELLED},
      {"cancelled, the tar finished anyway", CancelledAfterTheTar, TQ_OK, TQ_CANCELLED},
      {"the output cannot be written", OutputFails, TQ_OK, TQ_CANNOT_WRITE},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path sub = dir / std::to_string(n++);
    fs::create_directory(sub);
    const fs::path tar_path = sub / "t.tar", out = sub / "t.tar.zst";
    tq_progress progress;
    tq::OpEnv env(nullptr, &progress, nullptr);
    tq::OutputPlace place;
    int error = 0;
    ASSERT_EQ(place.prepare(out.string(), false, tq::OutputMode::New, error), TQ_OK);
    if (c.stop == OutputFails) tq::fail_volume_writes_for_test(1 << 20);
    // Paused before the follower exists, so it cannot finish its work before the cancellation is
    // set.
    if (c.stop == CancelledAfterTheTar) progress.paused = 1;
    // Declared outside the block so that the follower is destroyed before the folder is searched
    // for leftovers.
    tq_result result;
    {
      tq::ZstdFollower follower(place, 6, 4, 0, env, kShare, tar.size());
      ASSERT_TRUE(follower.feed());
      EXPECT_TRUE(HasTemporary(sub)) << "the output is opened before the tar is written";
      if (c.stop == TarFails || c.stop == Cancelled) {
        // Half the tar, and the follower has taken some of it.
        WriteTar(tar_path, std::vector<uint8_t>(tar.begin(), tar.begin() + tar.size() / 2),
                 follower.feed(), Following::Appends);
        // Waits for some progress, so the stop meets a follower in the middle of its work, not an
        // idle one.
        while (progress.bytes_done.load() == 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } else {
        WriteTar(tar_path, tar, follower.feed(), Following::Appends);
      }
      if (c.stop == Cancelled || c.stop == CancelledAfterTheTar) {
        std::lock_guard<std::mutex> guard(progress.lock);
        progress.paused = 0;
        progress.cancel = 1;
      }
      progress.wake.notify_all();
      result = follower.finish(c.tar_result, tar_path.string(), tar.size());
    }
    // Lifts the write limit once the follower is gone. Left in place it would reach into the tests
    // that run after this one in the same process.
    tq::fail_volume_writes_for_test(UINT64_MAX);
    EXPECT_EQ(result, c.expected);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(NoTemporaries(sub));
    EXPECT_LE(progress.bytes_done.load(), kShare);
  }
}

}  // namespace
