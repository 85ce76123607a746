/*
 * Compresses a file into one gzip member with a pool of workers and a single writer, the calling
 * thread. Workers claim chunk numbers in rising order, read and deflate each chunk on their own
 * and leave the result in its slot. The writer takes the slots strictly in order, checks that each
 * chunk was primed with the bytes really preceding it, writes it and combines the checksums. One
 * mutex guards the slots, the two counters and the stop flags; advancing the written counter lets
 * workers claim more. The workers are joined before the input is closed and before the trailer is
 * written.
 */
#include "tq/api/gzip_writer.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tq/api/deflater.h"
#include "tq/api/handle.h"
#include "tq/api/input_scan.h"
#include "tq/api/op_env.h"
#include "tq/api/parallel.h"
#include "tq/api/output_report.h"
#include "tq/core/checksum.h"
#include "tq/core/settings.h"
#include "tq/core/volume_writer.h"

namespace tq {
namespace {

// The farthest distance Deflate can refer back, so a longer dictionary would gain nothing.
// kMinChunk is larger, which means each chunk but the last supplies a full dictionary for its
// successor.
constexpr uint64_t kDictSize = 32768;
constexpr uint64_t kMinChunk = 262144;
constexpr uint64_t kMaxChunk = 4194304;

std::function<void(uint64_t)> chunk_hook;

// What a worker hands to the writer for one chunk. crc and length describe the uncompressed input,
// dict_crc the preceding bytes used as dictionary, and tail the chunk's own last 32 KiB, left
// empty for the last chunk.
struct Slot {
  std::vector<uint8_t> out;
  uint32_t crc = 0;
  uint64_t length = 0;
  bool done = false;
  bool failed = false;
  uint32_t dict_crc = 0;
  std::vector<uint8_t> tail;
};

// Loops over short reads and retries interrupted ones; reaching the end of the file early is a
// failure. pread leaves the shared file offset alone, so all workers can use one descriptor.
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
  // Marks the descriptor as closed, so the destructor does not close it a second time.
  void close_now() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Low byte first, as gzip wants: 0x12345678 is stored as 78 56 34 12.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

void set_gzip_chunk_hook(std::function<void(uint64_t)> hook) { chunk_hook = std::move(hook); }

// Aims at eight chunks per thread within the size limits. 100 MiB on 4 threads gives 104857600 /
// 32 = 3276800 bytes per chunk, 32 chunks and a window of 16. An empty input still gets one chunk,
// because the Deflate stream needs a final block.
GzipChunking gzip_chunking(uint64_t size, int threads) {
  GzipChunking c;
  uint64_t t = static_cast<uint64_t>(std::clamp(threads, 1, 64));
  c.chunk = std::clamp<uint64_t>(size / (8 * t), kMinChunk, kMaxChunk);
  c.count = size == 0 ? 1 : (size + c.chunk - 1) / c.chunk;
  c.window = 4 * t;
  return c;
}

tq_result gzip_compress_file(const std::string& input, const OutputPlace& place, int level,
                             int threads, uint64_t volume_size, const std::string& header_name,
                             int64_t mtime, OpEnv& env, uint64_t progress_num,
                             uint64_t progress_den) {
  struct stat opened;
  const int fd = open_input(input, opened);
  if (fd < 0) return TQ_CANNOT_OPEN;
  FdCloser closer(fd);
  uint64_t size = 0;
  if (real_size(fd, opened, size) != 0) return TQ_CANNOT_READ;

  level = std::clamp(level, 0, 9);
  int t = threads >= 1 ? threads : default_threads();
  t = std::clamp(t, 1, 64);
  const GzipChunking plan = gzip_chunking(size, t);
  if (progress_den == 0) progress_den = 1;

  VolumeWriter out;
  if (tq_result rc = out.open(place, volume_size); rc != TQ_OK) return rc;

  // Magic bytes, method 8 (Deflate), flags, four bytes of time, extra flags, and 3 for Unix. Flag
  // 0x08 announces the zero-terminated name appended below.
  std::vector<uint8_t> header = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
  if (!header_name.empty()) header[3] = 0x08;
  // A time outside the range leaves the field 0, which in gzip means that no time is available.
  if (mtime >= 1 && mtime <= int64_t(0xFFFFFFFE)) put32(&header[4], static_cast<uint32_t>(mtime));
  header[8] = level == 9 ? 2 : level <= 1 ? 4 : 0;
  if (!header_name.empty()) {
    header.insert(header.end(), header_name.begin(), header_name.end());
    header.push_back(0);
  }
  if (!out.write(header.data(), header.size())) {
    out.discard();
    return TQ_CANNOT_WRITE;
  }

  // Indexed by chunk number; a null entry has not been delivered yet.
  std::vector<std::unique_ptr<Slot>> slots(plan.count);
  uint64_t next = 0, written = 0;
  bool stop = false;
  bool broken = false;  // a worker threw: its chunk never comes
  std::mutex lock;
  std::condition_variable work_ready, result_ready;
  FirstError errors;

  auto work = [&] {
    Deflater deflater(level);
    std::vector<uint8_t> buffer;
    for (;;) {
      uint64_t c;
      {
        std::unique_lock<std::mutex> guard(lock);
        // Limits how far workers run ahead, and with it the memory held in finished slots. With 3
        // chunks written and a window of 16, chunk 18 may be claimed but chunk 19 waits.
        work_ready.wait(guard, [&] { return stop || next >= plan.count || next < written + plan.window; });
        if (stop || next >= plan.count) return;
        c = next++;
      }
      if (chunk_hook) chunk_hook(c);
      auto slot = std::make_unique<Slot>();
      const uint64_t offset = c * plan.chunk;
      // Chunk 0 has nothing before it; later ones read their dictionary and data in a single call
      // that starts 32 KiB early.
      const uint64_t dict = std::min(offset, kDictSize);
      const uint64_t length = std::min(plan.chunk, size - offset);
      const bool last = c + 1 == plan.count;
      buffer.resize(dict + length);
      if (!read_exact(fd, buffer.data(), dict + length, offset - dict)) {
        slot->failed = true;
      } else {
        const uint8_t* data = buffer.data() + dict;
        slot->crc = crc32_update(0, data, length);
        slot->length = length;
        if (c > 0) slot->dict_crc = crc32_update(0, buffer.data(), dict);
        if (!last) slot->tail.assign(data + length - std::min(length, kDictSize), data + length);
        if (!deflater.run(data, length, c > 0 ? buffer.data() : nullptr, dict, last, slot->out))
          slot->failed = true;
      }
      slot->done = true;
      {
        std::lock_guard<std::mutex> guard(lock);
        // Only a finished slot is published, under the lock, so the writer never sees one half
        // filled.
        slots[c] = std::move(slot);
      }
      result_ready.notify_one();
    }
  };
  auto worker = [&] {
    // Reached past this line only when the work threw. Both conditions are signalled: the writer
    // would otherwise wait for a chunk that never comes, and the other workers have to stop.
    if (!errors.run(work)) return;
    {
      std::lock_guard<std::mutex> guard(lock);
      broken = stop = true;
    }
    work_ready.notify_all();
    result_ready.notify_all();
  };

  std::vector<std::thread> workers;
  // Can run twice: after the first call the list is empty, so the joiner's later call has nothing
  // left to join.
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
    decltype(join_all)& join;
    ~Joiner() { join(); }
  } joiner{join_all};
  // More threads than chunks would find nothing to claim.
  const uint64_t started = std::min<uint64_t>(plan.count, static_cast<uint64_t>(t));
  workers.reserve(started);  // a started thread never meets a push_back that throws
  for (uint64_t i = 0; i < started; ++i) workers.push_back(start_thread(worker));

  enum class Stop { None, Cancelled, ReadError, WriteError, Failed } stopped = Stop::None;
  tq_progress& progress = *env.progress;
  std::unique_ptr<Deflater> own;  // for chunks redone on this thread
  std::vector<uint8_t> prev_tail;
  uint32_t prev_tail_crc = 0, crc = 0;
  uint64_t total = 0, carry = 0;
  bool redone = false;
  for (uint64_t j = 0; j < plan.count && stopped == Stop::None; ++j) {
    std::unique_ptr<Slot> s;
    {
      std::unique_lock<std::mutex> guard(lock);
      // The cancel flag comes without a wake-up: look at it now and then.
      while (!slots[j] && !broken && !progress.cancelled())
        result_ready.wait_for(guard, std::chrono::milliseconds(20));
      s = std::move(slots[j]);
      // A chunk delivered before another worker broke is still used; the failure counts only when
      // the awaited slot is missing.
      if (!s && broken) stopped = Stop::Failed;
    }
    if (stopped == Stop::Failed) break;
    if (!s) {
      stopped = Stop::Cancelled;
      break;
    }
    if (s->failed) {
      stopped = Stop::ReadError;
      break;
    }
    const bool last = j + 1 == plan.count;
    // Back-references in a chunk are valid only against the dictionary it was compressed with. A
    // mismatch with the tail of the previous chunk as written would make it decompress wrongly.
    if (j > 0 && s->dict_crc != prev_tail_crc) {
      // The bytes before this chunk changed after the worker read them: compress it
      // again against what the stream really holds before it.
      const uint64_t offset = j * plan.chunk;
      const uint64_t length = std::min(plan.chunk, size - offset);
      std::vector<uint8_t> data(length);
      if (!read_exact(fd, data.data(), length, offset)) {
        stopped = Stop::ReadError;
        break;
      }
      if (!own) own = std::make_unique<Deflater>(level);
      if (!own->run(data.data(), length, prev_tail.data(), prev_tail.size(), last, s->out)) {
        stopped = Stop::WriteError;
        break;
      }
      s->crc = crc32_update(0, data.data(), length);
      s->length = length;
      if (!last) s->tail.assign(data.end() - std::min(length, kDictSize), data.end());
      redone = true;
    }
    // After a redo this is the tail of the newly read data, so the next chunk is checked against
    // what went into the stream.
    prev_tail = std::move(s->tail);
    prev_tail_crc = crc32_update(0, prev_tail.data(), prev_tail.size());
    const bool wrote = out.write(s->out.data(), s->out.size());
    // Joins the two checksums using the second length, without going over the data again.
    crc = j == 0 ? s->crc : crc32_combine(crc, s->crc, s->length);
    // The remainder is carried over so rounding never accumulates. At 1/3, three chunks of 10
    // bytes add 3, 3 and 4. The 128-bit product cannot overflow.
    unsigned __int128 scaled = static_cast<unsigned __int128>(s->length) * progress_num + carry;
    progress.bytes_done.fetch_add(static_cast<uint64_t>(scaled / progress_den));
    carry = static_cast<uint64_t>(scaled % progress_den);
    {
      std::lock_guard<std::mutex> guard(lock);
      total += s->length;
      written = j + 1;
    }
    work_ready.notify_all();
    if (!wrote) stopped = Stop::WriteError;
    else if (progress.cancelled() || progress.wait_if_paused()) stopped = Stop::Cancelled;
  }
  // Must precede closing the descriptor, which the workers read from.
  join_all();

  struct stat now;
  bool changed = fstat(fd, &now) != 0 || !same_file(now, opened) || redone ||
                 (S_ISREG(opened.st_mode) && opened.st_size >= 0 &&
                  opened.st_size % 4096 == 0 && data_at(fd, size));
  closer.close_now();

  if (stopped == Stop::Failed) {
    out.discard();
    // The worker's exception as the operation's guard would give it (no memory: 8).
    return guarded([&]() -> tq_result {
      errors.rethrow();
      return TQ_INTERNAL_ERROR;
    });
  }
  if (stopped == Stop::Cancelled) {
    out.discard();
    return TQ_CANCELLED;
  }
  if (stopped != Stop::None) {
    out.discard();
    return stopped == Stop::ReadError ? TQ_CANNOT_READ : TQ_CANNOT_WRITE;
  }
  // A changed input is reported but does not fail the run: checksum and length come from the bytes
  // actually compressed, so the member is consistent in itself.
  if (changed)
    env.report->add(header_name.empty() ? input : header_name, TQ_PROBLEM_INPUT,
                    "file changed while compressing", false, 0, 0);
  uint8_t trailer[8];
  put32(trailer, crc);
  // gzip keeps the length modulo 2^32; 5 GiB is stored as 1073741824.
  put32(trailer + 4, static_cast<uint32_t>(total));
  if (!out.write(trailer, sizeof trailer)) {
    out.discard();
    return TQ_CANNOT_WRITE;
  }
  if (tq_result rc = out.commit(); rc != TQ_OK) return rc;
  report_output(env, out.place());
  return TQ_OK;
}

}  // namespace tq
