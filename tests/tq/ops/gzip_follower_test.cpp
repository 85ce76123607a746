// The gzip stage of a tar.gz run beside the writer of the tar: what gzip reads back from it
// whether the tar was followed or compressed once finished, and stages that stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/TestSupport.h"
#include "tests/support/ZipFixtures.h"
#include "tq/core/file_feed.h"
#include "tq/core/output_place.h"
#include "tq/ops/gzip_writer.h"
#include "tq/ops/op_env.h"

namespace {

using testsupport::Quote;
using testsupport::TempDir;
namespace fs = std::filesystem;

// The progress the gzip stage may add in all, whatever the size of the tar; a finished stage has
// to reach exactly this number.
constexpr uint64_t kShare = 1000;
constexpr uint64_t kKiB = 1024, kMiB = 1024 * 1024;

// Appends lets the follower keep its work; the other two change bytes it has already taken, and
// the tests then expect followed() to be false.
enum class Writer { Appends, RewritesItsHead, StartsOver };

// Writes `data` as the tar in 1 MiB pieces, telling the feed as the tar's stream does. A
// writer that rewrites its head puts other bytes there after 4 MiB; one that starts over
// wrote other bytes for the first 2 MiB. Either waits until the follower took some bytes.
void WriteTar(const fs::path& path, const std::vector<uint8_t>& data, tq::FileFeed* feed,
              Writer how, const std::atomic<uint64_t>* taken) {
  // Progress above zero is the sign that bytes were taken. Without a feed nobody would raise it,
  // so the wait is skipped.
  auto until_taken = [&] {
    while (feed && taken->load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  // Opened for reading too, because the duplicates handed to the feed share this access mode.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::vector<uint8_t> other(kMiB, 'X');
  auto put = [&](const uint8_t* bytes, uint64_t at, uint64_t n) {
    ASSERT_EQ(::pwrite(fd, bytes, n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
    // Told only after the write, so the feed never hears of a range that is not in the file yet.
    if (feed) feed->wrote(at, n);
  };
  // The feed gets a descriptor of its own, so closing fd at the end does not take the file away
  // from it.
  if (feed) feed->start(::dup(fd));
  if (how == Writer::StartsOver) {
    for (uint64_t at = 0; at < 2 * kMiB; at += kMiB) put(other.data(), at, kMiB);
    until_taken();
    // The new start is announced before the old bytes are cut off; the other way round, a follower
    // could still be reading the first attempt while the file shrinks under it.
    if (feed) feed->start(::dup(fd));
    ASSERT_EQ(::ftruncate(fd, 0), 0);
  }
  for (uint64_t at = 0; at < data.size(); at += kMiB) {
    put(data.data() + at, at, std::min<uint64_t>(kMiB, data.size() - at));
    // The piece that begins at 4 MiB is already written here, so the tar must be longer than 4 MiB
    // for the rewrite to happen at all.
    if (at == 4 * kMiB && how == Writer::RewritesItsHead) {
      until_taken();
      // This goes through put, so the feed learns that a range at the very start, already taken,
      // has changed.
      put(other.data(), 0, 512);
    }
  }
  // The bytes the tar holds in the end.
  if (how == Writer::RewritesItsHead) {
    // Written without telling the feed: the file now equals data again, and only compressing it
    // afresh from disk can match it.
    ASSERT_EQ(::pwrite(fd, data.data(), 512, 0), 512);
  }
  ::close(fd);
}

// Text with stretches of noise: the workers have real work.
std::vector<uint8_t> TarLike(size_t n) {
  std::vector<uint8_t> data = tqtest::PseudoRandom(n, 7);
  // Blocks of 16 KiB alternate in threes: block 0 stays noise, blocks 1 and 2 become text, block 3
  // is noise again. The text has 22 characters, so the index never reaches its terminating NUL.
  for (size_t i = 0; i < n; ++i)
    if ((i >> 14) % 3) data[i] = static_cast<uint8_t>("ustar header and text "[i % 22]);
  return data;
}

bool NoTemporaries(const fs::path& dir) {
  // Looks only at the folder itself, not below it, and finds the marker anywhere in a name.
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".tqtmp-") != std::string::npos) return false;
  return true;
}

// Each case prepares the output, lets the follower run while the tar is written on this thread,
// and then finishes. The result is judged by the gzip tools and by comparison with the tar on
// disk, not by the library's own reader.
TEST(GzipFollower, GzipReadsBackTheTar) {
  TempDir dir;
  struct Case {
    const char* what;
    uint64_t size;
    int level, threads;
    uint64_t expected;  // 0: the real size
    Writer writer;
    bool followed;
  };
  // The chunks of a followed tar are 256 KiB.
  const Case cases[] = {
      {"many chunks on 4 threads", 6 * kMiB + 123, 6, 4, 0, Writer::Appends, true},
      {"ends where a chunk ends", 20 * 256 * kKiB, 6, 4, 0, Writer::Appends, true},
      {"one chunk", 1000, 9, 4, 0, Writer::Appends, true},
      {"empty", 0, 6, 4, 0, Writer::Appends, true},
      {"one thread, level 1", 3 * kMiB + 5, 1, 1, 0, Writer::Appends, true},
      {"level 2", 2 * kMiB + 1, 2, 4, 0, Writer::Appends, true},
      {"level 3", 2 * kMiB + 9, 3, 4, 0, Writer::Appends, true},
      {"stored", 2 * kMiB, 0, 3, 0, Writer::Appends, true},
      {"estimated four times as long", 5 * kMiB, 6, 4, 20 * kMiB, Writer::Appends, true},
      {"estimated shorter", 5 * kMiB, 6, 4, kMiB, Writer::Appends, true},
      {"earlier bytes rewritten", 6 * kMiB, 6, 4, 0, Writer::RewritesItsHead, false},
      {"the writer starts over", 3 * kMiB, 6, 4, 0, Writer::StartsOver, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> data = TarLike(c.size);
    // A folder for each case keeps the check for leftover temporaries from seeing another case's
    // files.
    const fs::path sub = dir.path() / std::to_string(n++);
    fs::create_directory(sub);
    const fs::path tar_path = sub / "t.tar", out = sub / "t.tar.gz";
    tq::OpEnv env(nullptr, nullptr, nullptr);
    tq::OutputPlace place;
    int error = 0;
    ASSERT_EQ(place.prepare(out.string(), false, tq::OutputMode::New, error), TQ_OK);
    // The last argument is only an estimate of the tar's length: a tar of 5 MiB announced as 20
    // MiB, or as 1 MiB, must still come out whole.
    tq::GzipFollower follower(place, c.level, c.threads, 0, "t.tar", 1700000000, env, kShare,
                              c.expected ? c.expected : c.size);
    ASSERT_TRUE(follower.feed());
    WriteTar(tar_path, data, follower.feed(), c.writer, &env.progress->bytes_done);
    // The real path and size are given only now, which lets the stage compress the finished tar
    // from disk when following it was given up.
    ASSERT_EQ(follower.finish(TQ_OK, tar_path.string(), data.size()), TQ_OK);
    EXPECT_EQ(follower.followed(), c.followed);
    // Exact even with a wrong estimate or a second pass over the tar, so progress is neither lost
    // nor counted twice.
    EXPECT_EQ(env.progress->bytes_done.load(), kShare);
    EXPECT_EQ(env.report->output, out.string());
    EXPECT_TRUE(env.report->entries.empty());
    auto test = testsupport::Run("gzip -t " + Quote(out.string()));
    EXPECT_EQ(test.exitCode, 0) << test.output;
    // The exit code of the pipe is that of cmp, so an error from zcat could go unnoticed here;
    // gzip -t above checks the file's integrity by itself.
    auto same = testsupport::Run("zcat " + Quote(out.string()) + " | cmp - " + Quote(tar_path.string()));
    EXPECT_EQ(same.exitCode, 0) << same.output;
    auto listing = testsupport::Run("gzip -lN " + Quote(out.string()));
    EXPECT_NE(listing.output.find("t.tar"), std::string::npos) << listing.output;
    EXPECT_TRUE(NoTemporaries(sub));
  }
}

TEST(GzipFollower, StoppedStagesLeaveNothing) {
  TempDir dir;
  const std::vector<uint8_t> tar = TarLike(8 * kMiB);
  enum Stop { TarFails, Cancelled, CancelledAfterTheTar };
  struct Case {
    const char* what;
    Stop stop;
    // The first is what finish is told about the tar, the second what it must answer; they differ
    // where the tar succeeded but the operation was cancelled.
    tq_result tar_result, expected;
  };
  const Case cases[] = {
      {"the tar fails half way", TarFails, TQ_CANNOT_READ, TQ_CANNOT_READ},
      {"cancelled half way", Cancelled, TQ_CANCELLED, TQ_CANCELLED},
      {"cancelled, the tar finished anyway", CancelledAfterTheTar, TQ_OK, TQ_CANCELLED},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path sub = dir.path() / std::to_string(n++);
    fs::create_directory(sub);
    const fs::path tar_path = sub / "t.tar", out = sub / "t.tar.gz";
    tq_progress progress;
    tq::OpEnv env(nullptr, &progress, nullptr);
    tq::OutputPlace place;
    int error = 0;
    ASSERT_EQ(place.prepare(out.string(), false, tq::OutputMode::New, error), TQ_OK);
    // Pausing before the follower exists lets the whole tar be written while compression is held
    // back, so the cancel arrives with work still to do.
    if (c.stop == CancelledAfterTheTar) progress.paused = 1;
    tq_result result;
    {
      // The inner scope destroys the follower before the folder is checked, so its cleanup is part
      // of what is tested.
      tq::GzipFollower follower(place, 6, 4, 0, "t.tar", 0, env, kShare, tar.size());
      ASSERT_TRUE(follower.feed());
      if (c.stop == CancelledAfterTheTar) {
        // An appending writer never waits for the follower, which matters here: a paused one might
        // never take a byte.
        WriteTar(tar_path, tar, follower.feed(), Writer::Appends, &progress.bytes_done);
      } else {
        // Half the tar, and the follower has written some of it.
        WriteTar(tar_path, std::vector<uint8_t>(tar.begin(), tar.begin() + tar.size() / 2),
                 follower.feed(), Writer::Appends, &progress.bytes_done);
        // Waits for the first reported bytes, so that the stop meets a stage that has already
        // begun its output.
        while (progress.bytes_done.load() == 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (c.stop != TarFails) {
        // Both fields change under one lock, so a thread that wakes from the pause under that lock
        // also sees the cancel and does not start compressing again.
        std::lock_guard<std::mutex> guard(progress.lock);
        progress.paused = 0;
        progress.cancel = 1;
      }
      progress.wake.notify_all();
      // A failing tar sets no cancel; its result code given here is what stops the stage, and it
      // must come back unchanged.
      result = follower.finish(c.tar_result, tar_path.string(), tar.size());
    }
    EXPECT_EQ(result, c.expected);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(NoTemporaries(sub));
    // A stopped stage may have reported part of its share, but never more than all of it.
    EXPECT_LE(progress.bytes_done.load(), kShare);
  }
}

}  // namespace
