/*
 * Compresses a file, or a tar that is still growing, into one gzip stream on several threads.
 * deflate_chunks() is the shared core: workers take chunk numbers in order, deflate each chunk
 * against the bytes before it and leave the result in a Slot, while the thread that called it
 * writes the slots in order and combines their checksums. gzip_compress_file() runs it over a
 * finished file. GzipFollower runs it on a thread of its own behind a FileFeed, and falls back to
 * gzip_compress_file() when following could not start or gave up.
 */
#include "tq/ops/gzip_writer.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tq/ops/deflater.h"
#include "tq/ops/guarded.h"
#include "tq/ops/input_scan.h"
#include "tq/ops/op_env.h"
#include "tq/ops/parallel.h"
#include "tq/ops/scaled_progress.h"
#include "tq/ops/output_report.h"
#include "tq/core/checksum.h"
#include "tq/core/file_feed.h"
#include "tq/core/settings.h"
#include "tq/core/volume_writer.h"

namespace tq {
namespace {

// Deflate refers back at most this far, so a longer dictionary would gain nothing.
constexpr uint64_t kDictSize = 32768;
constexpr uint64_t kMinChunk = 262144;
constexpr uint64_t kMaxChunk = 4194304;
// The chunk of a followed tar: small, so that the workers start as soon as the tar does and
// end together, and the chunks in flight hold little memory.
constexpr uint64_t kFollowedChunk = 262144;

// Workers call this without a lock, perhaps several at once, so it has to be set while no
// compression runs.
std::function<void(uint64_t)> chunk_hook;

// One worker fills a slot without the lock; once it is in the map, only the writing thread touches
// it.
struct Slot {
  std::vector<uint8_t> out;
  uint32_t crc = 0;
  uint64_t length = 0;
  bool done = false;
  bool failed = false;
  bool last = false;
  // Checksum of the bytes this chunk was primed with. It is compared with that of the previous
  // chunk's tail, to show whether the input changed between the two reads.
  uint32_t dict_crc = 0;
  std::vector<uint8_t> tail;
};

// pread takes its offset with each call, so workers can share one descriptor. Reaching the end of
// the file before length bytes counts as failure.
bool read_exact(int fd, uint8_t* buffer, uint64_t length, uint64_t offset) {
  while (length > 0) {
    ssize_t n = pread(fd, buffer, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer += n;
    length -= static_cast<uint64_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { close_now(); }
  // Setting fd_ to -1 keeps the destructor from closing the same number again, which another open
  // may have been given by then.
  void close_now() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Lowest byte first, as gzip stores its numbers: 0x12345678 becomes 78 56 34 12.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

void set_gzip_chunk_hook(std::function<void(uint64_t)> hook) { chunk_hook = std::move(hook); }

// Aims at eight chunks per thread within the limits. For 104857600 bytes on 4 threads, the chunk
// is 104857600 / 32 = 3276800, count is 32 and window 16. An empty input still gets one chunk,
// since the stream needs a final block.
GzipChunking gzip_chunking(uint64_t size, int threads) {
  GzipChunking c;
  uint64_t t = static_cast<uint64_t>(std::clamp(threads, 1, 64));
  c.chunk = std::clamp<uint64_t>(size / (8 * t), kMinChunk, kMaxChunk);
  c.count = size == 0 ? 1 : (size + c.chunk - 1) / c.chunk;
  c.window = 4 * t;
  return c;
}

// The size is not known yet, so only chunk and window mean something here; count is just what an
// empty file would give.
GzipChunking followed_chunking(int threads) {
  GzipChunking c = gzip_chunking(0, threads);
  c.chunk = kFollowedChunk;
  return c;
}

namespace {

// Where the bytes to compress come from: a finished file of known size, or one still being
// written, whose bytes the feed hands on as they become final.
struct Input {
  int fd = -1;
  uint64_t size = 0;        // known from the start without a feed, else once it ended
  FileFeed* feed = nullptr;
};

// GaveUp differs from the other stops: GzipFollower::finish() answers it by compressing the
// finished tar instead of returning an error.
enum class Stop { None, Cancelled, ReadError, WriteError, Failed, GaveUp };

struct Deflated {
  Stop stopped = Stop::None;
  uint32_t crc = 0;
  uint64_t total = 0;
  // Makes gzip_compress_file() report a changed input even when the file's size and time look the
  // same.
  bool redone = false;
  FirstError errors;
};

// The gzip header for that level, name and time.
std::vector<uint8_t> gzip_header(int level, const std::string& name, int64_t mtime) {
  std::vector<uint8_t> header = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
  if (!name.empty()) header[3] = 0x08;
  // A time outside 1 to 4294967294 leaves the field at 0, which in gzip means that no time is
  // given.
  if (mtime >= 1 && mtime <= int64_t(0xFFFFFFFE)) put32(&header[4], static_cast<uint32_t>(mtime));
  header[8] = level == 9 ? 2 : level <= 1 ? 4 : 0;
  if (!name.empty()) {
    header.reserve(header.size() + name.size() + 1);
    for (const char ch : name) header.push_back(static_cast<uint8_t>(ch));
    header.push_back(0);
  }
  return header;
}

// Deflates the input in chunks of `chunk` bytes on `t` workers into `out` as one stream.
// Chunks of a followed file are taken once the bytes after them exist or the file ended, so
// each knows whether it is the last.
void deflate_chunks(Input& in, VolumeWriter& out, int level, int t, uint64_t chunk,
                    uint64_t window, tq_progress& progress, ScaledProgress& share, Deflated& d) {
  // With a feed the count is open until a worker sees the end of the file and lowers it, so it is
  // read under the lock from then on.
  uint64_t count = in.feed ? UINT64_MAX : (in.size == 0 ? 1 : (in.size + chunk - 1) / chunk);
  std::map<uint64_t, std::unique_ptr<Slot>> slots;
  uint64_t next = 0, written = 0;
  bool stop = false;
  bool broken = false;    // a worker threw: its chunk never comes
  bool gave_up = false;   // the followed file was rewritten: its bytes cannot be trusted
  // Guards slots, next, written, count and the three flags, and with a feed also in.fd and
  // in.size, which workers then update.
  std::mutex lock;
  std::condition_variable work_ready, result_ready;

  auto work = [&] {
    // Each worker needs its own, as a Deflater holds the state of one stream. One that could not
    // be set up shows itself by run() returning false.
    Deflater deflater(level, true);
    std::vector<uint8_t> buffer;
    for (;;) {
      uint64_t c;
      {
        std::unique_lock<std::mutex> guard(lock);
        // The window bounds the finished chunks held in memory when writing is slow. With a window
        // of 16 and nothing written, chunks 0 to 15 may be taken and chunk 16 waits until chunk 0
        // is written.
        work_ready.wait(guard, [&] { return stop || next >= count || next < written + window; });
        if (stop || next >= count) return;
        c = next++;
      }
      const uint64_t offset = c * chunk;
      uint64_t length = 0;
      bool last = false;
      int fd = -1;
      if (!in.feed) {
        fd = in.fd;
        length = std::min(chunk, in.size - offset);
        last = c + 1 == count;
      } else {
        const FileFeed::View v = in.feed->wait(offset + chunk);
        std::lock_guard<std::mutex> guard(lock);
        if (v.stopped) {
          gave_up = stop = true;
          work_ready.notify_all();
          result_ready.notify_all();
          return;
        }
        fd = in.fd = v.fd;
        if (v.ended) {
          in.size = v.ready;
          // This chunk starts at or past the end, so it does not exist. With 524288 bytes in
          // chunks of 262144, chunk 2 lands here and count becomes 2. Chunk 0 is let through even
          // for an empty file, to make the final block.
          if (offset >= in.size && c > 0) {
            count = std::min(count, c);
            work_ready.notify_all();
            result_ready.notify_all();
            return;
          }
          length = std::min(chunk, in.size - offset);
          last = offset + length == in.size;
          if (last) count = c + 1;
        } else {
          length = chunk;
        }
      }
      if (chunk_hook) chunk_hook(c);
      auto slot = std::make_unique<Slot>();
      // Chunk 0 has nothing before it. Later chunks are read together with the 32768 bytes ahead
      // of them in one go, so the dictionary and its checksum come from the same bytes.
      const uint64_t dict = std::min(offset, kDictSize);
      buffer.resize(dict + length);
      if (!read_exact(fd, buffer.data(), dict + length, offset - dict)) {
        // A followed tar can be cut under the read when its writer starts over: the finished
        // file is compressed then, and a file that really cannot be read fails there.
        if (in.feed) {
          {
            std::lock_guard<std::mutex> guard(lock);
            gave_up = stop = true;
          }
          work_ready.notify_all();
          result_ready.notify_all();
          return;
        }
        slot->failed = true;
      } else {
        const uint8_t* data = buffer.data() + dict;
        slot->crc = crc32_update(0, data, length);
        slot->length = length;
        if (c > 0) slot->dict_crc = crc32_update(0, buffer.data(), dict);
        // Every chunk but the last is longer than the dictionary, so this tail covers just the
        // range that the next chunk reads as its dictionary.
        if (!last) slot->tail.assign(data + length - std::min(length, kDictSize), data + length);
        slot->last = last;
        if (!deflater.run(data, length, c > 0 ? buffer.data() : nullptr, dict, last, slot->out))
          slot->failed = true;
      }
      slot->done = true;
      {
        std::lock_guard<std::mutex> guard(lock);
        // Chunks finish in any order; the key lets the writing thread wait for the one it needs
        // next.
        slots[c] = std::move(slot);
      }
      result_ready.notify_all();
    }
  };
  auto worker = [&] {
    // An exception must not leave the thread, so errors keeps it for stopped_result(). Without
    // broken, the writing thread would go on waiting for a chunk that never comes.
    if (!d.errors.run(work)) return;
    {
      std::lock_guard<std::mutex> guard(lock);
      broken = stop = true;
    }
    work_ready.notify_all();
    result_ready.notify_all();
  };

  std::vector<std::thread> workers;
  // Workers leave at their next look at stop, after the chunk in hand. Clearing the list makes a
  // second call harmless, which matters because Joiner calls this again after the normal end.
  auto join_all = [&] {
    {
      std::lock_guard<std::mutex> guard(lock);
      stop = true;
    }
    work_ready.notify_all();
    for (std::thread& w : workers) w.join();
    workers.clear();
  };
  // Whatever leaves this function, and what this thread throws too, finds the workers joined.
  struct Joiner {
    // Declared after everything the workers use, so it is destroyed first and joins them while
    // those variables still exist. It also covers start_thread throwing halfway through the loop.
    decltype(join_all)& join;
    ~Joiner() { join(); }
  } joiner{join_all};
  const uint64_t started = std::min<uint64_t>(count, static_cast<uint64_t>(t));
  workers.reserve(started);  // a started thread never meets a push_back that throws
  for (uint64_t i = 0; i < started; ++i) workers.push_back(start_thread(worker));

  Stop& stopped = d.stopped;
  std::unique_ptr<Deflater> own;  // for chunks redone on this thread
  std::vector<uint8_t> prev_tail;
  uint32_t prev_tail_crc = 0;
  for (uint64_t j = 0; stopped == Stop::None; ++j) {
    std::unique_ptr<Slot> s;
    {
      std::unique_lock<std::mutex> guard(lock);
      if (j >= count) break;
      // The cancel flag comes without a wake-up: look at it now and then.
      while (!slots.count(j) && !broken && !gave_up && j < count && !progress.cancelled())
        result_ready.wait_for(guard, std::chrono::milliseconds(20));
      // Looked at again because a worker may have lowered count during the wait, in which case
      // chunk j does not exist and the stream is complete.
      if (j >= count) break;
      // A finished chunk is used even when broken or gave_up is set; those matter only when chunk
      // j is absent.
      if (auto at = slots.find(j); at != slots.end()) {
        s = std::move(at->second);
        slots.erase(at);
      }
      if (!s && broken) stopped = Stop::Failed;
      else if (!s && gave_up) stopped = Stop::GaveUp;
    }
    if (stopped != Stop::None) break;
    // With no slot, no failure and j still below count, only a cancel can have ended the wait.
    if (!s) {
      stopped = Stop::Cancelled;
      break;
    }
    if (s->failed) {
      stopped = Stop::ReadError;
      break;
    }
    const bool last = s->last;
    if (j > 0 && s->dict_crc != prev_tail_crc) {
      // The bytes before this chunk changed after the worker read them: compress it
      // again against what the stream really holds before it.
      const uint64_t offset = j * chunk;
      const uint64_t length = s->length;
      int fd = -1;
      {
        // Workers following a feed store in.fd under this lock.
        std::lock_guard<std::mutex> guard(lock);
        fd = in.fd;
      }
      std::vector<uint8_t> data(length);
      if (!read_exact(fd, data.data(), length, offset)) {
        stopped = Stop::ReadError;
        break;
      }
      if (!own) own = std::make_unique<Deflater>(level, true);
      // The dictionary is the tail kept from the previous chunk, not a fresh read, because a
      // decompressor will have those very bytes before this chunk.
      if (!own->run(data.data(), length, prev_tail.data(), prev_tail.size(), last, s->out)) {
        stopped = Stop::WriteError;
        break;
      }
      s->crc = crc32_update(0, data.data(), length);
      // The tail is taken anew as well, so the next chunk is checked against the new bytes and may
      // have to be redone in turn.
      if (!last) s->tail.assign(data.end() - std::min(length, kDictSize), data.end());
      d.redone = true;
    }
    prev_tail = std::move(s->tail);
    prev_tail_crc = crc32_update(0, prev_tail.data(), prev_tail.size());
    const bool wrote = out.write(s->out.data(), s->out.size());
    // Combining needs only the two checksums and the length of the second part, so the data are
    // not read again. The order of the parts matters, which is why it happens here and not in the
    // workers.
    d.crc = j == 0 ? s->crc : crc32_combine(d.crc, s->crc, s->length);
    {
      std::lock_guard<std::mutex> guard(lock);
      d.total += s->length;
      // Moves the window on by one chunk; the workers waiting for it are woken below.
      written = j + 1;
      if (last && in.feed) share.known(in.size);
    }
    share.at_least(d.total);
    share.reached(d.total, progress.bytes_done);
    if (last && in.feed) share.all(progress.bytes_done);
    work_ready.notify_all();
    // A pause holds only this thread; the workers go on until the window is full, then wait as
    // well.
    if (!wrote) stopped = Stop::WriteError;
    else if (progress.cancelled() || progress.wait_if_paused()) stopped = Stop::Cancelled;
  }
  join_all();
}

// The trailer after the stream, and the output placed.
tq_result finish_output(VolumeWriter& out, const Deflated& d, OpEnv& env) {
  uint8_t trailer[8];
  put32(trailer, d.crc);
  // Gzip keeps the length modulo 2^32: 5368709120 bytes are stored as 1073741824.
  put32(trailer + 4, static_cast<uint32_t>(d.total));
  if (!out.write(trailer, sizeof trailer)) {
    out.discard();
    return TQ_CANNOT_WRITE;
  }
  if (tq_result rc = out.commit(); rc != TQ_OK) return rc;
  report_output(env, out.place());
  return TQ_OK;
}

// What a stop other than giving up answers, the output discarded.
tq_result stopped_result(VolumeWriter& out, Deflated& d) {
  out.discard();
  // Reached only after the workers are joined, so the stored exception can no longer change. The
  // return after rethrow() serves the case that nothing was thrown there.
  if (d.stopped == Stop::Failed) {
    // The worker's exception as the operation's guard would give it (no memory: 8).
    return guarded([&]() -> tq_result {
      d.errors.rethrow();
      return TQ_INTERNAL_ERROR;
    });
  }
  if (d.stopped == Stop::Cancelled) return TQ_CANCELLED;
  return d.stopped == Stop::ReadError ? TQ_CANNOT_READ : TQ_CANNOT_WRITE;
}

// Anything below 1 asks for the library default, which is held to the same 1 to 64.
int settled_threads(int threads) {
  const int t = threads >= 1 ? threads : default_threads();
  return std::clamp(t, 1, 64);
}

}  // namespace

tq_result gzip_compress_file(const std::string& input, const OutputPlace& place, int level,
                             int threads, uint64_t volume_size, const std::string& header_name,
                             int64_t mtime, OpEnv& env, uint64_t progress_num,
                             uint64_t progress_den) {
  struct stat opened;
  const int fd = open_input(input, opened);
  if (fd < 0) return TQ_CANNOT_OPEN;
  // Covers the early returns below; the normal path closes the file by hand before the output is
  // finished.
  FdCloser closer(fd);
  uint64_t size = 0;
  if (real_size(fd, opened, size) != 0) return TQ_CANNOT_READ;

  level = std::clamp(level, 0, 9);
  const int t = settled_threads(threads);
  const GzipChunking plan = gzip_chunking(size, t);

  VolumeWriter out;
  if (tq_result rc = out.open(place, volume_size); rc != TQ_OK) return rc;
  const std::vector<uint8_t> header = gzip_header(level, header_name, mtime);
  if (!out.write(header.data(), header.size())) {
    out.discard();
    return TQ_CANNOT_WRITE;
  }

  Input in;
  in.fd = fd;
  in.size = size;
  ScaledProgress share(progress_num, progress_den);
  Deflated d;
  deflate_chunks(in, out, level, t, plan.chunk, plan.window, *env.progress, share, d);

  struct stat now;
  // Has to run while fd is open. A change is only added to the report: the stream is consistent in
  // itself, so the output is still placed and the result can be TQ_OK.
  bool changed = fstat(fd, &now) != 0 || !same_file(now, opened) || d.redone ||
                 (S_ISREG(opened.st_mode) && opened.st_size >= 0 &&
                  opened.st_size % 4096 == 0 && data_at(fd, size));
  closer.close_now();
  if (d.stopped != Stop::None) return stopped_result(out, d);
  if (changed)
    env.report->add(header_name.empty() ? input : header_name, TQ_PROBLEM_INPUT,
                    "file changed while compressing", false, 0, 0);
  return finish_output(out, d, env);
}

// ----- following a tar as it is written -----

struct GzipFollower::Run {
  // The thread keeps a plain pointer to this object, which stays valid because moving the
  // unique_ptr into run_ does not move the object.
  Run(OpEnv& env_, uint64_t share_, uint64_t expected)
      : env(env_), share(ScaledProgress::share(share_, expected)) {}
  OpEnv& env;
  VolumeWriter writer;
  FileFeed feed;
  ScaledProgress share;
  Deflated d;
  Input in;
  std::thread thread;
};

GzipFollower::GzipFollower(const OutputPlace& place, int level, int threads,
                           uint64_t volume_size, std::string header_name, int64_t mtime,
                           OpEnv& env, uint64_t share, uint64_t expected)
    : place_(place),
      level_(std::clamp(level, 0, 9)),
      threads_(settled_threads(threads)),
      volume_size_(volume_size),
      header_name_(std::move(header_name)),
      mtime_(mtime),
      env_(env),
      share_(share) {
  // run_ is set only at the very end. Each earlier return leaves it null, which makes feed() give
  // null and finish() compress the finished tar instead, so a failed start is not an error yet.
  std::unique_ptr<Run> run;
  try {
    run = std::make_unique<Run>(env, share, std::max<uint64_t>(expected, 1));
  } catch (const std::bad_alloc&) {
    return;
  }
  const std::vector<uint8_t> header = gzip_header(level_, header_name_, mtime_);
  if (run->writer.open(place, volume_size) != TQ_OK) return;
  if (!run->writer.write(header.data(), header.size())) {
    run->writer.discard();
    return;
  }
  run->in.feed = &run->feed;
  const GzipChunking plan = followed_chunking(threads_);
  try {
    Run* r = run.get();
    const int level_now = level_, t = threads_;
    // Started only after the header is written, because from here on the thread is the one that
    // writes to the writer.
    run->thread = start_thread([r, level_now, t, plan] {
      deflate_chunks(r->in, r->writer, level_now, t, plan.chunk, plan.window, *r->env.progress,
                     r->share, r->d);
    });
  } catch (...) {
    run->writer.discard();
    return;
  }
  run_ = std::move(run);
}

GzipFollower::~GzipFollower() {
  if (!run_) return;
  // The feed is stopped first: a worker may be waiting in it for bytes that will not come, and the
  // join would then never end. After finish() the thread may already be joined, hence the check.
  run_->feed.stop();
  if (run_->thread.joinable()) run_->thread.join();
  run_->writer.discard();
}

FileFeed* GzipFollower::feed() { return run_ ? &run_->feed : nullptr; }

tq_result GzipFollower::finish(tq_result tar_result, const std::string& tar_path,
                               uint64_t tar_size) {
  if (!run_) {
    // Without a usable tar there is nothing to compress, so its own result is passed on.
    if (tar_result != TQ_OK) return tar_result;
    return gzip_compress_file(tar_path, place_, level_, threads_, volume_size_, header_name_,
                              mtime_, env_, share_, tar_size);
  }
  Run& r = *run_;
  if (!end_follower_run(r.feed, r.thread, r.writer, tar_result, tar_size)) return tar_result;
  // A stream that ended cleanly but holds another number of bytes than the tar does not match it,
  // and is treated like a rewritten file.
  if (r.d.stopped == Stop::None && r.d.total != tar_size) r.d.stopped = Stop::GaveUp;
  if (r.d.stopped == Stop::GaveUp) {
    // The finished tar, from its start; the progress goes on from what was added.
    r.writer.discard();
    // If 300 of a share of 1000 were already added, the second pass gets the remaining 700, so
    // progress neither goes back nor counts twice.
    const uint64_t left = share_ > r.share.added() ? share_ - r.share.added() : 0;
    return gzip_compress_file(tar_path, place_, level_, threads_, volume_size_, header_name_,
                              mtime_, env_, left, tar_size);
  }
  if (r.d.stopped != Stop::None) return stopped_result(r.writer, r.d);
  const tq_result result = finish_output(r.writer, r.d, env_);
  // Stays false when the output came from the fallback.
  followed_ = result == TQ_OK;
  return result;
}

}  // namespace tq
