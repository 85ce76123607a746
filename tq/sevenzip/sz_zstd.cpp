#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <thread>
#include <vector>

#include <zstd.h>
#include <zstd_errors.h>

#include "tq/core/file_feed.h"
#include "tq/core/names.h"
#include "tq/core/settings.h"
#include "tq/core/volume_writer.h"
#include "tq/ops/input_scan.h"
#include "tq/ops/op_env.h"
#include "tq/ops/output_report.h"
#include "tq/sevenzip/sz_zstd.h"

namespace tq {

ZstdSettings zstd_settings(int level, int threads) {
  static const int kMap[10] = {1, 1, 2, 2, 3, 3, 3, 9, 15, 19};
  ZstdSettings s;
  s.level = kMap[std::clamp(level, 0, 9)];
  if (threads < 1) threads = default_threads();
  s.workers = threads < 2 ? 0 : std::min(threads, 64);
  return s;
}

namespace {

bool same_status(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// After the source was read: it changed since `seen`, or it looks the same but a regular
// file of whole 4096-byte blocks has data past what was measured (it grew in place).
bool changed_since(int fd, const struct stat& seen, uint64_t measured) {
  struct stat now;
  bool changed = ::fstat(fd, &now) != 0 || !same_status(now, seen);
  if (!changed && S_ISREG(seen.st_mode) && seen.st_size % 4096 == 0)
    changed = data_at(fd, measured);
  return changed;
}

ZSTD_CCtx* new_context(int level, int threads, uint64_t pledged) {
  const ZstdSettings settings = zstd_settings(level, threads);
  ZSTD_CCtx* cctx = ZSTD_createCStream();
  if (!cctx) return nullptr;
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, settings.level);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_nbWorkers, settings.workers);
  ZSTD_CCtx_setPledgedSrcSize(cctx, pledged);
  return cctx;
}

struct Buffers {
  std::vector<uint8_t> in, out;
  bool allocate() {
    try {
      in.resize(std::max<size_t>(ZSTD_CStreamInSize(), 4u << 20));
      out.resize(std::max<size_t>(ZSTD_CStreamOutSize(), 4u << 20));
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
};

// How one pass over a source ended.
struct Pass {
  bool good = true;
  bool read_failed = false;
  bool cancelled = false;
  bool gave_up = false;  // a followed source went away: compress the finished file instead
  uint64_t done = 0;     // bytes read and compressed
};

// The next piece of the source into `buf`, at most `max` bytes: its length, 0 at the end,
// -1 when reading failed, -2 when a followed source went away.
using NextPiece = std::function<ssize_t(uint8_t* buf, size_t max)>;

constexpr size_t kHeadBytes = 6;  // magic, frame descriptor, window descriptor

// Where the compressed bytes go. Without a length pledged, zstd writes the frame header
// without the content size; when following, the header is written with room for it (the
// field width the final length will need, guessed from the estimate) and filled in once the
// length is known, which gives the bytes zstd writes when the length is pledged up front.
class FrameOut {
 public:
  FrameOut(VolumeWriter& writer, int size_code) : writer_(writer), size_code_(size_code) {}

  bool put(const uint8_t* data, size_t n) {
    if (size_code_ == 0 || head_done_) return writer_.write(data, n);
    // Checksum flag only: no content size, no dictionary, not a single segment.
    static const uint8_t kMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};
    if (n < kHeadBytes || std::memcmp(data, kMagic, 4) != 0 || data[4] != 0x04) {
      gave_up = true;
      return false;
    }
    const uint8_t wd = data[5];
    const uint64_t base = uint64_t{1} << (10 + (wd >> 3));
    window_ = base + (base >> 3) * (wd & 7);
    uint8_t head[kHeadBytes + 8] = {};
    std::memcpy(head, data, kHeadBytes);
    head[4] = static_cast<uint8_t>(0x04 | (size_code_ << 6));
    head_done_ = true;
    return writer_.write(head, kHeadBytes + field_width()) &&
           writer_.write(data + kHeadBytes, n - kHeadBytes);
  }

  enum Settled { kSettled, kOtherHeader, kWriteFailed };
  // The content size of the finished frame goes into its header.
  Settled settle(uint64_t size) {
    if (size_code_ == 0) return kSettled;
    const int code = (size >= 256) + (size >= 65536 + 256) + (size >= 0xFFFFFFFFu);
    // zstd makes a frame no longer than its window a single segment, with another header.
    if (!head_done_ || code != size_code_ || size <= window_) return kOtherHeader;
    uint8_t field[8];
    for (size_t i = 0; i < 8; ++i) field[i] = static_cast<uint8_t>(size >> (8 * i));
    return writer_.pwrite(field, field_width(), kHeadBytes) ? kSettled : kWriteFailed;
  }

  bool gave_up = false;

 private:
  size_t field_width() const { return size_code_ == 3 ? 8 : 4; }

  VolumeWriter& writer_;
  const int size_code_;  // 0: written as zstd gives it; 2 or 3: the content size field's code
  bool head_done_ = false;
  uint64_t window_ = 0;
};

// Reads and compresses the source piece by piece until its end, honouring pause and cancel.
void compress_pass(ZSTD_CCtx* cctx, Buffers& b, tq_progress& progress, const NextPiece& next,
                   FrameOut& out, ScaledProgress& scale, Pass& pass) {
  // True when the operation is cancelled; waits while it is paused.
  auto held = [&] { return progress.cancelled() || progress.wait_if_paused(); };
  ZSTD_outBuffer ob{b.out.data(), b.out.size(), 0};
  for (;;) {
    if (held()) {
      pass.cancelled = true;
      return;
    }
    const ssize_t n = next(b.in.data(), b.in.size());
    if (n == -2) {
      pass.gave_up = true;
      return;
    }
    if (n < 0) {
      pass.read_failed = true;
      pass.good = false;
      return;
    }
    const ZSTD_EndDirective op = n == 0 ? ZSTD_e_end : ZSTD_e_continue;
    ZSTD_inBuffer ib{b.in.data(), static_cast<size_t>(n), 0};
    for (;;) {
      const size_t r = ZSTD_compressStream2(cctx, &ob, &ib, op);
      if (ZSTD_isError(r)) {
        pass.good = false;
        // The source holds fewer bytes than the frame was promised.
        if (ZSTD_getErrorCode(r) == ZSTD_error_srcSize_wrong) pass.read_failed = true;
        return;
      }
      // The workers hand over their blocks in pieces: written a full buffer at a time.
      if ((ob.pos == ob.size || (op == ZSTD_e_end && r == 0)) && ob.pos > 0) {
        if (!out.put(b.out.data(), ob.pos)) {
          if (out.gave_up)
            pass.gave_up = true;
          else
            pass.good = false;
          return;
        }
        ob.pos = 0;
      }
      if (op == ZSTD_e_end ? r == 0 : ib.pos == ib.size) break;
      if (held()) {
        pass.cancelled = true;
        return;
      }
    }
    pass.done += static_cast<uint64_t>(n);
    // Also at the end: the scale may have been settled since the last piece.
    scale.reached(pass.done, progress.bytes_done);
    if (n == 0) return;
  }
}

// Frees the context; after a cancel on a thread of its own, since freeing waits for the
// library's workers to stop and the caller does not wait for that.
void free_context(ZSTD_CCtx*& cctx, bool cancelled) {
  if (!cctx) return;
  ZSTD_CCtx* c = cctx;
  cctx = nullptr;
  if (cancelled) {
    try {
      start_thread([c] { ZSTD_freeCCtx(c); }).detach();
      return;
    } catch (...) {
    }
  }
  ZSTD_freeCCtx(c);
}

// The end of a pass over `measured` bytes of `source`: the output placed or dropped.
tq_result end_pass(ZSTD_CCtx*& cctx, VolumeWriter& writer, const Pass& pass, uint64_t measured,
                   bool changed, const std::string& source, OpEnv& env) {
  free_context(cctx, pass.cancelled);
  if (pass.cancelled) {
    writer.discard();
    return TQ_CANCELLED;
  }
  if (!pass.good) {
    writer.discard();
    return pass.read_failed ? TQ_CANNOT_READ : TQ_CANNOT_WRITE;
  }
  if (pass.done != measured) {
    writer.discard();
    return TQ_CANNOT_READ;
  }
  if (changed)
    env.report->add(base_name(source), TQ_PROBLEM_INPUT, "file changed while compressing", false,
                    0, 0);
  if (tq_result rc = writer.commit(); rc != TQ_OK) return rc;
  report_output(env, writer.place());
  return TQ_OK;
}

tq_result compress_file(const std::string& source, const OutputPlace& place, int level,
                        int threads, uint64_t volume_size, OpEnv& env, ScaledProgress& scale) {
  struct stat opened;
  const int fd = open_input(source, opened);
  if (fd < 0) return TQ_CANNOT_OPEN;
  uint64_t measured = 0;
  if (real_size(fd, opened, measured) != 0) {
    ::close(fd);
    return TQ_CANNOT_READ;
  }
  ZSTD_CCtx* cctx = new_context(level, threads, measured);
  if (!cctx) {
    ::close(fd);
    return TQ_NO_MEMORY;
  }
  VolumeWriter writer;
  if (tq_result rc = writer.open(place, volume_size); rc != TQ_OK) {
    ZSTD_freeCCtx(cctx);
    ::close(fd);
    return rc;
  }
  Buffers buffers;
  if (!buffers.allocate()) {
    writer.discard();
    ZSTD_freeCCtx(cctx);
    ::close(fd);
    return TQ_NO_MEMORY;
  }
  Pass pass;
  // Never past the measured size: the last read gives 0 bytes.
  const NextPiece next = [&](uint8_t* buf, size_t max) -> ssize_t {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(measured - pass.done, max));
    ssize_t n;
    do {
      n = ::read(fd, buf, want);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : n;
  };
  FrameOut out(writer, 0);
  compress_pass(cctx, buffers, *env.progress, next, out, scale, pass);
  const bool changed = changed_since(fd, opened, measured);
  ::close(fd);
  return end_pass(cctx, writer, pass, measured, changed, source, env);
}

}  // namespace

tq_result zstd_compress_file(const std::string& source, const OutputPlace& place, int level,
                             int threads, uint64_t volume_size, OpEnv& env, uint64_t progress_num,
                             uint64_t progress_den) {
  ScaledProgress scale(progress_num, progress_den);
  return compress_file(source, place, level, threads, volume_size, env, scale);
}

// ----- following a tar as it is written -----

struct ZstdFollower::Run {
  Run(OpEnv& env_, int size_code, ScaledProgress scale_)
      : env(env_), out(writer, size_code), scale(scale_) {}

  OpEnv& env;
  VolumeWriter writer;
  ZSTD_CCtx* cctx = nullptr;
  Buffers buffers;
  FrameOut out;
  ScaledProgress scale;
  FileFeed feed;
  Pass pass;
  bool ended = false;   // the feed told the tar's size
  struct stat seen {};  // the tar's status then
  int fd = -1;
  std::thread thread;

  void body() {
    const NextPiece next = [&](uint8_t* buf, size_t max) -> ssize_t {
      const FileFeed::View v = feed.wait(pass.done);
      if (v.stopped) return -2;
      if (v.ended && !ended) {
        ended = true;
        fd = v.fd;
        if (::fstat(fd, &seen) != 0) return -1;
        scale.set_den(v.ready);
      } else if (!v.ended) {
        scale.at_least(v.ready);
      }
      if (pass.done >= v.ready) return 0;
      const size_t want = static_cast<size_t>(std::min<uint64_t>(v.ready - pass.done, max));
      ssize_t n;
      do {
        n = ::pread(v.fd, buf, want, static_cast<off_t>(pass.done));
      } while (n < 0 && errno == EINTR);
      if (n > 0) return n;
      // Bytes said to be there and missing: the writer went back on them (and stopped the
      // feed first), else the file was cut behind its back.
      return feed.now().stopped ? -2 : -1;
    };
    compress_pass(cctx, buffers, *env.progress, next, out, scale, pass);
  }

  // Stops following and waits for the thread.
  void stop() {
    feed.stop();
    if (thread.joinable()) thread.join();
  }
};

ZstdFollower::ZstdFollower(const OutputPlace& place, int level, int threads,
                           uint64_t volume_size, OpEnv& env, uint64_t share, uint64_t expected)
    : place_(place),
      level_(level),
      threads_(threads),
      volume_size_(volume_size),
      env_(env),
      share_(share) {
  if (expected < kFollowFrom) return;
  // The width of the content size field the tar will need; if it needs another, the
  // finished tar is compressed after all.
  const int size_code = expected >= uint64_t{0xFFFFFFFF} / 8 * 7 ? 3 : 2;
  std::unique_ptr<Run> run;
  try {
    run = std::make_unique<Run>(env, size_code, ScaledProgress::share(share, expected));
  } catch (const std::bad_alloc&) {
    return;
  }
  run->cctx = new_context(level, threads, ZSTD_CONTENTSIZE_UNKNOWN);
  if (!run->cctx || !run->buffers.allocate() ||
      run->writer.open(place, volume_size) != TQ_OK) {
    free_context(run->cctx, false);
    run->writer.discard();
    return;
  }
  try {
    Run* r = run.get();
    run->thread = start_thread([r] { r->body(); });
  } catch (...) {
    free_context(run->cctx, false);
    run->writer.discard();
    return;
  }
  run_ = std::move(run);
}

ZstdFollower::~ZstdFollower() {
  if (!run_) return;
  run_->stop();
  free_context(run_->cctx, run_->pass.cancelled);
}

FileFeed* ZstdFollower::feed() { return run_ ? &run_->feed : nullptr; }

tq_result ZstdFollower::finish(tq_result tar_result, const std::string& tar_path,
                               uint64_t tar_size) {
  if (!run_) {
    if (tar_result != TQ_OK) return tar_result;
    ScaledProgress scale(share_, tar_size);
    return compress_file(tar_path, place_, level_, threads_, volume_size_, env_, scale);
  }
  Run& r = *run_;
  if (!end_follower_run(r.feed, r.thread, r.writer, tar_result, tar_size)) {
    free_context(r.cctx, r.pass.cancelled);
    return tar_result;
  }
  Pass& pass = r.pass;
  if (!pass.cancelled && !pass.gave_up && pass.good && pass.done == tar_size) {
    const FrameOut::Settled s = r.out.settle(tar_size);
    if (s == FrameOut::kOtherHeader) pass.gave_up = true;
    if (s == FrameOut::kWriteFailed) pass.good = false;
  }
  if (pass.gave_up && !pass.cancelled) {
    // The finished tar, from its start; the progress goes on from what was added.
    free_context(r.cctx, false);
    r.writer.discard();
    r.scale.set_den(tar_size);
    return compress_file(tar_path, place_, level_, threads_, volume_size_, env_, r.scale);
  }
  const bool changed = r.ended && changed_since(r.fd, r.seen, tar_size);
  const tq_result result = end_pass(r.cctx, r.writer, pass, tar_size, changed, tar_path, env_);
  followed_ = result == TQ_OK;
  return result;
}

}  // namespace tq
