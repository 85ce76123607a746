#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <vector>

#include <zstd.h>
#include <zstd_errors.h>

#include "tq/api/input_scan.h"
#include "tq/api/op_env.h"
#include "tq/api/output_report.h"
#include "tq/core/names.h"
#include "tq/core/settings.h"
#include "tq/core/volume_writer.h"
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

}  // namespace

tq_result zstd_compress_file(const std::string& source, const OutputPlace& place, int level,
                             int threads, uint64_t volume_size, OpEnv& env, uint64_t progress_num,
                             uint64_t progress_den) {
  struct stat opened;
  const int fd = open_input(source, opened);
  if (fd < 0) return TQ_CANNOT_OPEN;
  uint64_t measured = 0;
  if (real_size(fd, opened, measured) != 0) {
    ::close(fd);
    return TQ_CANNOT_READ;
  }
  const ZstdSettings settings = zstd_settings(level, threads);
  ZSTD_CCtx* cctx = ZSTD_createCStream();
  if (!cctx) {
    ::close(fd);
    return TQ_NO_MEMORY;
  }
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, settings.level);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_nbWorkers, settings.workers);
  ZSTD_CCtx_setPledgedSrcSize(cctx, measured);

  VolumeWriter writer;
  if (tq_result rc = writer.open(place, volume_size); rc != TQ_OK) {
    ZSTD_freeCCtx(cctx);
    ::close(fd);
    return rc;
  }
  std::vector<uint8_t> in, out;
  try {
    in.resize(std::max<size_t>(ZSTD_CStreamInSize(), 4u << 20));
    out.resize(std::max<size_t>(ZSTD_CStreamOutSize(), 4u << 20));
  } catch (const std::bad_alloc&) {
    writer.discard();
    ZSTD_freeCCtx(cctx);
    ::close(fd);
    return TQ_NO_MEMORY;
  }
  if (progress_den == 0) progress_den = 1;

  tq_progress& progress = *env.progress;
  // True when the operation is cancelled; waits while it is paused.
  auto held = [&] { return progress.cancelled() || progress.wait_if_paused(); };
  bool good = true, read_failed = false, cancelled = false;
  uint64_t done = 0, carry = 0;
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  for (;;) {
    if (held()) {
      cancelled = true;
      break;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(measured - done, in.size()));
    ssize_t n;
    do {
      n = ::read(fd, in.data(), want);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      read_failed = true;
      good = false;
      break;
    }
    const ZSTD_EndDirective op = n == 0 ? ZSTD_e_end : ZSTD_e_continue;
    ZSTD_inBuffer ib{in.data(), static_cast<size_t>(n), 0};
    for (;;) {
      const size_t r = ZSTD_compressStream2(cctx, &ob, &ib, op);
      if (ZSTD_isError(r)) {
        good = false;
        // The source holds fewer bytes than the frame was promised.
        if (ZSTD_getErrorCode(r) == ZSTD_error_srcSize_wrong) read_failed = true;
        break;
      }
      // The workers hand over their blocks in pieces: written a full buffer at a time.
      if ((ob.pos == ob.size || (op == ZSTD_e_end && r == 0)) && ob.pos > 0) {
        if (!writer.write(out.data(), ob.pos)) {
          good = false;
          break;
        }
        ob.pos = 0;
      }
      if (op == ZSTD_e_end ? r == 0 : ib.pos == ib.size) break;
      if (held()) {
        cancelled = true;
        break;
      }
    }
    if (!good || cancelled || n == 0) break;
    done += static_cast<uint64_t>(n);
    const unsigned __int128 scaled =
        static_cast<unsigned __int128>(n) * progress_num + carry;
    progress.bytes_done.fetch_add(static_cast<uint64_t>(scaled / progress_den));
    carry = static_cast<uint64_t>(scaled % progress_den);
  }

  struct stat now;
  bool changed = ::fstat(fd, &now) != 0 || !same_status(now, opened);
  if (!changed && S_ISREG(opened.st_mode) && opened.st_size % 4096 == 0)
    changed = data_at(fd, measured);
  ::close(fd);

  if (cancelled) {
    // Freeing waits for the library's workers to stop; the caller does not wait for that.
    try {
      start_thread([cctx] { ZSTD_freeCCtx(cctx); }).detach();
    } catch (...) {
      ZSTD_freeCCtx(cctx);
    }
    writer.discard();
    return TQ_CANCELLED;
  }
  ZSTD_freeCCtx(cctx);
  if (!good) {
    writer.discard();
    return read_failed ? TQ_CANNOT_READ : TQ_CANNOT_WRITE;
  }
  if (done != measured) {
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

}  // namespace tq
