// Writing one file through the sink: clash answers, the output object, metadata, the
// checks before an existing entry is replaced, and memory delivery.
#include <errno.h>
#include <limits.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "tq/core/files.h"
#include "tq/core/platform.h"
#include "tq/core/unicode.h"
#include "tq/ops/extract_sink.h"

namespace tq {

// While nonzero, each nonempty write to a file fails with this errno before a byte is written.
// Memory and test outputs do not look at it.
std::atomic<int32_t> sink_write_fault{0};

namespace {

constexpr uint64_t kWritePiece = uint64_t(1) << 30;
// The smallest size a memory buffer grows to, and also the step in which skip() fills zeros
// between its checks for cancelling.
constexpr uint64_t kMemoryStep = 65536;
// The item size is only what the archive declares, so it may reserve at most 64 MiB ahead;
// anything beyond is allocated as data really arrives.
constexpr uint64_t kPreallocMax = uint64_t(64) << 20;
constexpr size_t kComparePiece = 256 * 1024;
const char kChangedWhileRead[] =
    "the archive was changed by another program while it was being read";

std::string message(int e) { return strerror(e); }

// Some volumes report a full disk only as EIO from write; fsync then tells the cause.
int precise(int fd, int e) {
  if (e != EIO || fd < 0) return e;
  if (fsync(fd) == 0) return EIO;
  int f = errno;
  // These answers say no more than EIO does, for instance EINVAL from a descriptor that cannot be
  // synced, so the first error is kept.
  if (f == EINVAL || f == EINTR || f == EIO || f == ENOTSUP || f == EOPNOTSUPP) return EIO;
  return f;
}

// Errors after which written data may be lost (others, such as EPERM, are only metadata).
bool lost_write(int e) {
  switch (e) {
    case EIO:
    case ENXIO:
    case EBADF:
    case ENODEV:
    case EFBIG:
    case ENOSPC:
    case EROFS:
    case ENETDOWN:
    case ENETUNREACH:
    case ENETRESET:
    case ECONNABORTED:
    case ECONNRESET:
    case ENOTCONN:
    case ETIMEDOUT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case EDQUOT:
    case ESTALE:
      return true;
    default:
      return false;
  }
}

bool read_all(int fd, uint8_t* buf, size_t n, uint64_t at) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = pread(fd, buf + done, n - done, static_cast<off_t>(at + done));
    if (r < 0 && errno == EINTR) continue;
    // Zero bytes before n is reached means the file is shorter than expected, which counts as
    // failure. pread takes its own position, so the descriptor's offset is left alone.
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// The status of a name inside a held folder, not followed, with the size probe of the
// read side when asked (and the entry is a regular file).
int stat_in(int dir, const std::string& leaf, struct stat& st, bool probe_size) {
  if (fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (!probe_size || !S_ISREG(st.st_mode)) return 0;
  // O_NONBLOCK keeps the open from hanging if the name has become a pipe since it was examined. If
  // the probe fails, the status already in st stands and the call still succeeds.
  int fd = openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat probed;
  if (read_side_fstat(fd, leaf, probed) == 0 && S_ISREG(probed.st_mode)) st = probed;
  close(fd);
  return 0;
}

// Both regular files of equal size and equal bytes.
bool same_content(int dir, const std::string& a, const std::string& b,
                  const tq_progress* progress) {
  // Any failure to open, stat or read counts as different, and so does cancelling. That is the
  // careful answer, because end_file deletes the new copy when the contents are equal.
  int fa = openat(dir, a.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fa < 0) return false;
  int fb = openat(dir, b.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fb < 0) {
    close(fa);
    return false;
  }
  struct stat sa, sb;
  if (read_side_fstat(fa, a, sa) != 0 || read_side_fstat(fb, b, sb) != 0 ||
      !S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) {
    close(fa);
    close(fb);
    return false;
  }
  std::vector<uint8_t> ba(kComparePiece), bb(kComparePiece);
  bool equal = true;
  const uint64_t total = static_cast<uint64_t>(sa.st_size);
  // Reads at most 256 KiB from each file at a time, with a shorter last piece. Two empty files are
  // equal without a single read.
  for (uint64_t at = 0; at < total && equal; at += kComparePiece) {
    if (progress->cancelled()) {
      equal = false;
      break;
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(kComparePiece, total - at));
    equal = read_all(fa, ba.data(), n, at) && read_all(fb, bb.data(), n, at) &&
            std::memcmp(ba.data(), bb.data(), n) == 0;
  }
  close(fa);
  close(fb);
  return equal;
}

}  // namespace

std::string too_large_detail(uint64_t limit) {
  return "not read into memory: larger than the limit of " + std::to_string(limit) + " bytes";
}

std::string dir_problem(int32_t r, int32_t e) {
  // The codes are those of ensure_dir: 6 has its own text and ignores the errno.
  if (r == 6) return "a link in the path points outside the folder";
  if (e != 0) return "cannot create folder (" + message(e) + ")";
  return "cannot create folder";
}

// ---- the output object ----

OutFile::~OutFile() {
  // Only releases the descriptor and the buffer. The file on disk stays; removing it is the job of
  // abort_file or end_file.
  if (fd >= 0) close(fd);
  free(buffer);
}

bool OutFile::grow(uint64_t needed) {
  if (needed <= capacity) return true;
  // Doubling keeps repeated appends cheap, and the limit caps it. From a capacity of 65536, a need
  // of 70000 asks for 131072, or for 100000 if that is the limit. If realloc fails, the old buffer
  // is still valid and still owned.
  uint64_t want = std::max<uint64_t>(2 * capacity, needed);
  want = std::max<uint64_t>(want, kMemoryStep);
  if (limit != 0) want = std::min(want, limit);
  if (want < needed || want > SIZE_MAX) {
    error = ENOMEM;
    return false;
  }
  void* p = realloc(buffer, static_cast<size_t>(want));
  if (!p) {
    error = ENOMEM;
    return false;
  }
  buffer = static_cast<uint8_t*>(p);
  capacity = want;
  return true;
}

// Appends to the memory buffer, or drops it once the item outgrows the limit.
bool OutFile::append_memory(const void* data, uint64_t n) {
  if (n == 0 || too_large) return true;
  uint64_t end = size + n;
  // The first test catches a sum that wrapped. Outgrowing the limit is no error: the call returns
  // true, decoding goes on and written keeps counting, while end_memory reports the item as too
  // large.
  if (end < size || (limit != 0 && end > limit)) {
    too_large = true;
    free(buffer);
    buffer = nullptr;
    size = capacity = 0;
    return true;
  }
  if (!grow(end)) return false;
  // A null pointer stands for n zero bytes, which is how skip() fills a hole in memory.
  if (data)
    std::memcpy(buffer + size, data, static_cast<size_t>(n));
  else
    std::memset(buffer + size, 0, static_cast<size_t>(n));
  size = end;
  return true;
}

bool OutFile::write(const void* data, size_t n) {
  // An error is final: once it is set, later writes, skips and restarts fail at once, and the
  // first cause is what gets reported.
  if (error) return false;
  // Without a descriptor this is a memory output or a test run; the latter only counts the bytes.
  if (fd < 0) {
    if (memory && !append_memory(data, n)) return false;
    written += n;
    return true;
  }
  if (n == 0) return true;
  if (const int32_t fault = sink_write_fault.load()) {
    error = fault;
    return false;
  }
  // Real bytes now follow any hole, so the file will reach its full length without help from
  // close_file.
  trailing_hole = false;
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    size_t piece = static_cast<size_t>(std::min<uint64_t>(n, kWritePiece));
    ssize_t w = ::write(fd, p, piece);
    if (w < 0) {
      if (errno == EINTR) continue;
      error = precise(fd, errno);
      return false;
    }
    // write may take fewer bytes than offered, so the loop moves on by what was accepted, and
    // written stays exact even when a later piece fails.
    p += w;
    n -= static_cast<size_t>(w);
    written += static_cast<uint64_t>(w);
  }
  return true;
}

bool OutFile::skip(uint64_t n) {
  if (error) return false;
  if (n == 0) return true;
  // Memory needs real zeros, while on disk a seek leaves a hole. The seek alone does not lengthen
  // the file: after writing 10 bytes and skipping 90 it still has 10, until later data or the
  // ftruncate in close_file makes it 100.
  if (memory) {
    for (uint64_t left = n; left > 0;) {
      // A huge hole could fill memory for a long time without returning to the caller, so the
      // cancel bit is checked at each step. end_memory does not report ECANCELED as a problem.
      if (cancel && (cancel->load() & 1)) {
        error = ECANCELED;
        return false;
      }
      uint64_t piece = std::min(left, kMemoryStep);
      if (!append_memory(nullptr, piece)) return false;
      left -= piece;
    }
  } else if (fd >= 0) {
    if (n > static_cast<uint64_t>(INT64_MAX) || lseek(fd, static_cast<off_t>(n), SEEK_CUR) < 0) {
      // The range test fails without a system call, so errno would be stale in that case.
      error = n > static_cast<uint64_t>(INT64_MAX) ? EFBIG : errno;
      return false;
    }
  }
  written += n;
  trailing_hole = true;
  return true;
}

bool OutFile::restart() {
  if (error) return false;
  // Starts the same item over in the same output. Memory keeps its buffer for reuse, and an item
  // that had outgrown the limit gets a new chance.
  written = 0;
  trailing_hole = false;
  if (memory) {
    size = 0;
    too_large = false;
  }
  // Truncating does not move the write position; without the seek the next write would leave a
  // hole at the front.
  if (fd >= 0 && (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) < 0)) {
    error = precise(fd, errno);
    return false;
  }
  return true;
}

// ---- the sink's bookkeeping ----

void ExtractSink::note(const std::string& item_name, int32_t problem, const std::string& detail,
                       bool flag, uint32_t flags, int32_t error) {
  // Keeps the first disk-full error only; later ones leave it as it is.
  if (error == ENOSPC || error == EDQUOT) {
    int32_t none = 0;
    full_errno.compare_exchange_strong(none, error);
  }
  env.report->add(item_name, static_cast<tq_problem>(problem), detail, flag, flags, error);
}

void ExtractSink::cannot_create(const std::string& item_name, int error) {
  // Unlike note(), this also counts the item as done, so the caller must not count it again.
  // report() works the same way.
  note(item_name, TQ_PROBLEM_WRITE, "cannot create: " + message(error), false, 0, error);
  count_done();
}

void ExtractSink::count_done() { env.progress->items_done.fetch_add(1); }

bool ExtractSink::cancelled() const { return env.progress->cancelled(); }

// Sets one bit and leaves the others in the word untouched; OutFile::skip tests this same bit.
void ExtractSink::set_cancel() { env.progress->cancel.fetch_or(1); }

void ExtractSink::report(const std::string& item_name, int32_t problem, const std::string& detail,
                         bool flag, uint32_t flags) {
  note(item_name, problem, detail, flag, flags, 0);
  count_done();
}

void ExtractSink::drop_link(const std::string& path) {
  // Entries are matched by folded hash, so a differently spelled name with an equal hash is
  // dropped too.
  const uint64_t h = fold_name_hash(path);
  std::lock_guard<std::mutex> guard(lists_lock);
  link_metas.erase(std::remove_if(link_metas.begin(), link_metas.end(),
                                  [h](const LinkMeta& l) { return l.hash == h; }),
                   link_metas.end());
}

bool ExtractSink::placed_by_us(int dir, const std::string& leaf) {
  struct stat st;
  if (fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  std::lock_guard<std::mutex> guard(placed_lock);
  // Goes by device and inode, not by name, so a file another program put under the same name is
  // not taken for ours.
  return placed_ids.count(FileId(st.st_dev, st.st_ino)) != 0;
}

// A replaced output is gone; its inode may soon belong to a file that is not ours.
void ExtractSink::forget_placed(const struct stat& gone) {
  std::lock_guard<std::mutex> guard(placed_lock);
  placed_ids.erase(FileId(gone.st_dev, gone.st_ino));
}

// ---- beginning a file ----

int32_t ExtractSink::begin_file(const SinkItem& item, std::unique_ptr<OutFile>& out) {
  // Returns 0 with an output, 1 when this item is finished with, or 2 when the whole run should
  // stop. Each return of 1 has already counted the item, except the one for a full disk.
  if (cancelled()) return 2;
  if (disk_full() && !config.memory_sink) return 1;  // not reached: counted at the end

  if (config.memory_sink) {
    if (item.index < 0) {
      report(item.name, TQ_PROBLEM_NOT_EXTRACTED, "internal error: no item index");
      return 1;
    }
    // Turns away an item whose declared size is too big before anything is decoded. One that
    // declares less than it holds is caught by append_memory.
    if (config.memory_limit != 0 && item.size > config.memory_limit) {
      report(item.name, TQ_PROBLEM_TOO_LARGE, too_large_detail(config.memory_limit));
      return 1;
    }
    auto o = std::make_unique<OutFile>();
    o->memory = true;
    o->limit = config.memory_limit;
    o->index = item.index;
    o->cancel = &env.progress->cancel;
    o->shown_name = item.name;
    if (item.size != 0) {
      // A failed allocation is not an error here, since grow() allocates when data arrives. An
      // item of 100 MiB starts with 64 MiB and, with no limit in the way, doubles to 128 MiB.
      uint64_t want = std::min(item.size, kPreallocMax);
      o->buffer = static_cast<uint8_t*>(malloc(static_cast<size_t>(want)));
      if (o->buffer) o->capacity = want;
    }
    out = std::move(o);
    return 0;
  }

  if (config.skips_file(item.name)) {
    count_done();
    return 1;
  }
  if (refused_for_destination(item.name)) {
    count_done();
    return 1;
  }
  std::string mapped;
  bool changed = false;
  if (!map_or_note(item.name, false, mapped, changed)) {
    count_done();
    return 1;
  }
  if (changed) note(item.name, TQ_PROBLEM_NOTE, mapped, false, 0, 0);

  auto o = std::make_unique<OutFile>();
  o->shown_name = mapped;
  // A test output has neither descriptor nor memory flag, so its writes are only counted and no
  // folder is made.
  if (config.test_only) {
    out = std::move(o);
    return 0;
  }
  if (mapped.size() >= PATH_MAX) {  // the path below the held destination, as ensure_dir
    cannot_create(item.name, ENAMETOOLONG);
    return 1;
  }
  if (item.shared_name && config.conflict == TQ_CONFLICT_REPLACE) drop_link(mapped);

  const std::string folder = dir_name(mapped);
  DirRef held;
  int32_t r = ensure_dir(folder, held);
  if (r != 0) {
    // Read at once, before other calls can change errno, and only for code 5, where ensure_dir
    // sets it.
    int32_t e = r == 5 ? errno : 0;
    note(item.name, r, dir_problem(r, e) + ": " + folder, false, 0, e);
    count_done();
    return 1;
  }

  uint16_t m = static_cast<uint16_t>(item.mode & 0777);
  if (m == 0) m = 0644;
  // The mask drops the owner and execute bits, and the owner's read and write come back below:
  // 0755 becomes 044 and then 0644. With times kept, 0755 stays 0755. apply_meta_fd sets the final
  // bits at closing.
  if (!config.keep_times || item.mtime == kNoTime) m &= 066;
  const uint16_t creation = static_cast<uint16_t>(m | 0600);

  const int dir = held->fd;
  const std::string path = full(mapped);
  const std::string leaf = base_name(mapped);
  std::string final_path = path;
  std::string final_leaf = leaf;
  // O_EXCL makes creation itself the test for a clash, so no entry can slip in between a check and
  // the open. Together with O_NOFOLLOW it also keeps the output from being written through a link.
  constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(dir, leaf.c_str(), kCreate, creation);
  if (fd < 0 && errno != EEXIST) {
    cannot_create(item.name, errno);
    return 1;
  }
  if (fd < 0) {
    tq_conflict_action settled;
    // A settled answer needs no question, so the more exact size probe, which opens the file, is
    // left out.
    const bool has_settled = asker.settled(settled);
    struct stat st;
    // The entry can vanish after the failed create. Zeros then stand in for its status, which
    // reads as neither a source nor a folder.
    if (stat_in(dir, leaf, st, !has_settled) != 0) std::memset(&st, 0, sizeof st);
    const bool own = is_source(st);
    const bool folder_there = S_ISDIR(st.st_mode);
    tq_conflict_info info{};
    info.existing_path = path.c_str();
    info.item_name = item.name.c_str();
    info.item_size = item.size;
    info.item_mtime = item.mtime;
    info.existing_size = static_cast<uint64_t>(st.st_size);
    info.existing_mtime = st.st_mtime;
    info.existing_is_folder = folder_there;
    const tq_conflict_action answer = own ? source_conflict() : asker.ask(info, item.reuse_answer);
    o->source_kept = own && answer == TQ_CONFLICT_KEEP_BOTH;

    if (answer == TQ_CONFLICT_REPLACE || answer == TQ_CONFLICT_MOVE_ASIDE) {
      if (folder_there) {
        report(item.name, TQ_PROBLEM_WRITE, "a folder with the same name exists");
        return 1;
      }
      o->keep_old = answer == TQ_CONFLICT_MOVE_ASIDE;
      // The new data goes to a temporary name in the same folder, so the old file stays whole
      // until end_file has checked the result, and a rename can place it without copying.
      for (int attempt = 0; attempt < 20 && fd < 0; ++attempt) {
        o->temp_path = temp_name(path, ".tqpart-");
        o->temp_leaf = base_name(o->temp_path);
        fd = openat(dir, o->temp_leaf.c_str(), kCreate, creation);
      }
      if (fd < 0) {
        // An empty temp_path means the output is written under its final name; close_file,
        // end_file and abort_file all decide by it.
        o->temp_path.clear();
        o->temp_leaf.clear();
      }
    } else if (answer == TQ_CONFLICT_KEEP_BOTH) {
      for (int attempt = 0; attempt < 20; ++attempt) {
        int32_t n = 0;
        std::string candidate = free_name(dir, path, n);
        fd = openat(dir, base_name(candidate).c_str(), kCreate, creation);
        // The number is used up whether this open won or another program was first, so the next
        // attempt moves on. errno is kept across the call because the code below still tests it.
        if (fd >= 0 || errno == EEXIST) {
          int saved = errno;
          took_name(path, n);
          errno = saved;
        }
        if (fd >= 0) {
          // Remembered so that abort_file can give the number back if the file is removed.
          o->wanted_path = path;
          o->number = n;
          final_path = candidate;
          final_leaf = base_name(candidate);
          break;
        }
        if (errno != EEXIST) break;
      }
    } else if (answer == TQ_CONFLICT_STOP) {
      set_cancel();
      return 2;
    } else {
      report(item.name, TQ_PROBLEM_SKIPPED, "exists");
      return 1;
    }
    if (fd < 0) {
      cannot_create(item.name, errno);
      return 1;
    }
  }

  // Nothing below allocates but the listing: a file made here never outlives a throw.
  o->fd = fd;
  o->dir = std::move(held);
  o->final_path = std::move(final_path);
  o->final_leaf = std::move(final_leaf);
  o->mode = creation;
  try {
    // Listed under the name the data really has for now. The entry goes in close_file for a final
    // name, and in end_file for a temporary one once it has been moved or removed; abort_file
    // clears either.
    unfinished_add(o->temp_path.empty() ? o->final_path : o->temp_path);
  } catch (...) {
    abort_file(std::move(o));
    throw;
  }
  int32_t e = size_check(*o, item);
  if (e != 0) {
    abort_file(std::move(o));
    note(item.name, TQ_PROBLEM_WRITE, message(e), false, 0, e);
    count_done();
    return 1;
  }
  out = std::move(o);
  return 0;
}

int32_t ExtractSink::size_check(OutFile& output, const SinkItem& item) {
  // Only declared sizes from 4 GiB up are checked, exactly 4 GiB included. Test outputs have no
  // descriptor and pass.
  if (output.fd < 0 || item.size < (uint64_t(1) << 32)) return 0;
  if (!platform::size_fits_volume(output.fd, item.size)) return EFBIG;
  struct stat st;
  // Writing must begin with an empty file, so any length it has after the volume check is cut off.
  if (fstat(output.fd, &st) != 0 || st.st_size != 0) {
    if (ftruncate(output.fd, 0) != 0) return errno != 0 ? errno : EIO;
  }
  return 0;
}

// ---- closing and metadata ----

void ExtractSink::apply_meta_fd(OutFile& output, const SinkItem& item) {
  bool times_set = false;
  // Done after the last write, since writing would change the modification time again.
  if (config.keep_times && item.mtime != kNoTime) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(item.mtime);
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    int rc;
    do rc = futimens(output.fd, ts);
    while (rc != 0 && errno == EINTR);
    // Only errors that hint at lost data fail the file. A volume that merely refuses to set times,
    // as with EPERM, leaves it counted as good.
    if (rc != 0 && lost_write(errno)) {
      if (!output.error) output.error = precise(output.fd, errno);
      return;
    }
    times_set = rc == 0;
  }
  uint16_t p = static_cast<uint16_t>(item.mode & 0777);
  if (!config.keep_mode || p == 0) p = 0644;
  p &= static_cast<uint16_t>(~umask_bits & 0777);
  // The left side is what the file received when it was created, so fchmod is called only for a
  // real difference. Archive mode 0777 under a umask of 022 ends as 0755.
  if ((output.mode & ~umask_bits & 0777) != p) {
    int rc;
    do rc = fchmod(output.fd, p);
    while (rc != 0 && errno == EINTR);
    if (rc != 0 && lost_write(errno)) {
      if (!output.error) output.error = precise(output.fd, errno);
      // Puts the current time back, so a file that failed here does not carry the archive's date.
      if (times_set) futimens(output.fd, nullptr);
      return;
    }
  }
  if (!mark.empty()) platform::put_download_mark(output.fd, mark);
}

void ExtractSink::close_file(OutFile& output, const SinkItem& item) {
  if (output.fd < 0) return;
  // A file that ends in a hole is shorter than its content until it is extended to the written
  // length.
  if (output.trailing_hole && !output.error &&
      ftruncate(output.fd, static_cast<off_t>(output.written)) != 0)
    output.error = precise(output.fd, errno);
  if (!output.error) apply_meta_fd(output, item);
  if (output.error && output.temp_path.empty()) {
    // Left under its name: it must not look runnable or like a finished download.
    const uint16_t effective = static_cast<uint16_t>(output.mode & ~umask_bits & 0777);
    // Removes execute bits only, for example 0755 to 0644. A failed temporary file needs none of
    // this, because end_file deletes it.
    if (effective & 0111) fchmod(output.fd, effective & 0666);
    if (!mark.empty()) platform::put_download_mark(output.fd, mark);
  }
  // Some volumes report a failed write only at close, so its result counts as a write error unless
  // an earlier one is already recorded.
  if (close(output.fd) != 0 && !output.error) output.error = errno != 0 ? errno : EIO;
  output.fd = -1;
  if (output.temp_path.empty()) unfinished_done(output.final_path);
}

// ---- ending a file ----

std::string ExtractSink::end_file(std::unique_ptr<OutFile> output, const SinkItem& item,
                                  int32_t problem, const std::string& detail, int32_t* error_out) {
  if (error_out) *error_out = 0;
  if (!output) return {};
  if (output->memory) return end_memory(std::move(output), item, problem, detail, error_out);
  if (problem == TQ_PROBLEM_NOT_EXTRACTED && !output->error && output->written == 0) {
    // Not extracted means nothing at its place: an empty file begun for it goes again. Bytes
    // decoded before damaged data stopped the item stay, reported, as 7z x and tar keep them.
    abort_file(std::move(output));
    report(item.name, problem, detail, item.report_flag, item.report_flags);
    return {};
  }

  OutFile& o = *output;
  bool keep_id = false;
  FileId id;
  // The identity must be read while the descriptor is open. It is recorded only once the stream
  // has a problem, the case in which placed_by_us is asked.
  if (stream_problem != 0 && o.fd >= 0) {
    struct stat st;
    if (fstat(o.fd, &st) == 0) {
      id = FileId(st.st_dev, st.st_ino);
      keep_id = true;
    }
  }
  close_file(o, item);
  std::string result = o.final_path;

  int32_t p = problem;
  std::string d = detail;
  bool own = false;
  // The last check before an existing entry is replaced. While the stream is sound, source_intact
  // decides, if one is set. After a stream problem, only an entry this sink placed itself may be
  // replaced. The own flag marks a problem raised here rather than passed in for the item.
  if (problem == 0 && !o.temp_path.empty() && !o.error) {
    if (stream_problem == 0) {
      if (source_intact && !source_intact()) {
        p = TQ_PROBLEM_ARCHIVE;
        d = kChangedWhileRead;
        own = true;
      }
    } else if (!placed_by_us(o.dir->fd, o.final_leaf)) {
      p = stream_problem;
      d = stream_problem_detail;
      own = true;
    }
  }
  if (keep_id) {
    std::lock_guard<std::mutex> guard(placed_lock);
    placed_ids.insert(id);
  }

  const int dir = o.dir ? o.dir->fd : -1;
  if (!o.temp_path.empty()) {
    if (o.error) {
      unlinkat(dir, o.temp_leaf.c_str(), 0);
    } else if (p != 0) {
      // Data with a problem never replaces what is there; equal bytes need no copy.
      if (same_content(dir, o.temp_leaf, o.final_leaf, env.progress)) {
        unlinkat(dir, o.temp_leaf.c_str(), 0);
        // The existing file already holds the same bytes, so a doubt raised only by the check
        // above no longer matters. A problem that came with the item is still reported.
        if (own) p = 0;
      } else {
        std::string beside = move_to_free_name(dir, o.temp_leaf, o.final_path, nullptr);
        if (!beside.empty()) {
          result = beside;
          note(item.name, TQ_PROBLEM_NOTE, base_name(result), false, 0, 0);
        } else {
          unlinkat(dir, o.temp_leaf.c_str(), 0);
          result.clear();
        }
      }
    } else {
      struct stat old_st;
      // Taken before the move, as a replaced entry cannot be examined afterwards. With keep_old it
      // lives on under another name, so its identity stays recorded.
      const bool had_old = fstatat(dir, o.final_leaf.c_str(), &old_st, AT_SYMLINK_NOFOLLOW) == 0;
      o.error = put_in_place(dir, o.temp_leaf, o.final_path, o.keep_old);
      if (o.error) unlinkat(dir, o.temp_leaf.c_str(), 0);
      if (!o.error && had_old && !o.keep_old) forget_placed(old_st);
    }
    unfinished_done(o.temp_path);
  }

  if (o.error) {
    std::string text = message(o.error);
    struct stat left;
    // Only an output written under its own name can be left behind; a temporary one has been
    // removed by now.
    if (o.temp_path.empty() && !result.empty() && dir >= 0 &&
        fstatat(dir, base_name(result).c_str(), &left, AT_SYMLINK_NOFOLLOW) == 0)
      text += "; incomplete file left: " + base_name(result);
    note(item.name, TQ_PROBLEM_WRITE, text, false, 0, o.error);
  } else if (p != 0) {
    note(item.name, p, d, own ? false : item.report_flag, own ? 0 : item.report_flags, 0);
  }
  if (o.source_kept && !o.error)
    note(item.name, TQ_PROBLEM_NOTE, base_name(result), false, TQ_ENTRY_RENAMED, 0);
  // An item with a problem still counts as a file with its bytes, as long as writing itself did
  // not fail.
  if (!o.error) {
    env.report->files.fetch_add(1);
    env.report->bytes.fetch_add(o.written);
  }
  count_done();
  if (error_out) *error_out = o.error;
  return o.error ? std::string() : result;
}

std::string ExtractSink::end_memory(std::unique_ptr<OutFile> output, const SinkItem& item,
                                    int32_t problem, const std::string& detail,
                                    int32_t* error_out) {
  OutFile& o = *output;
  if (error_out) *error_out = o.error;
  if (!o.error) {
    // At most one reason is noted, in this order: the item's own problem, the size limit, a
    // damaged stream, then a changed source. The block is delivered only if none applies.
    if (problem != 0) {
      note(item.name, problem, detail, item.report_flag, item.report_flags, 0);
    } else if (o.too_large) {
      note(item.name, TQ_PROBLEM_TOO_LARGE, too_large_detail(o.limit), false, 0, 0);
    } else if (stream_problem != 0) {
      note(item.name, stream_problem, stream_problem_detail, false, 0, 0);
    } else if (source_intact && !source_intact()) {
      note(item.name, TQ_PROBLEM_ARCHIVE, kChangedWhileRead, false, 0, 0);
    } else {
      uint8_t* block = o.buffer;
      const uint64_t size = o.size;
      // Taken out of the output first, so its destructor cannot free a block that is handed to
      // memory_sink. From here each path that does not deliver the block frees it.
      o.buffer = nullptr;
      o.size = o.capacity = 0;
      // An empty item is delivered as a null pointer with size 0, even if a buffer had been
      // reserved.
      if (size == 0) {
        free(block);
        block = nullptr;
      }
      // written counts every byte, including those that were not stored, so a difference means the
      // block does not hold the whole item.
      if (size != o.written) {
        free(block);
        note(item.name, TQ_PROBLEM_NOT_EXTRACTED, "internal error: memory copy is incomplete",
             false, 0, 0);
      } else {
        // Deliveries take turns, and cancelling is tested again under the lock. Once a memory_sink
        // call has returned false, no thread still waiting here delivers another block.
        std::lock_guard<std::mutex> guard(lock);
        if (cancelled()) {
          free(block);
        } else {
          env.report->files.fetch_add(1);
          env.report->bytes.fetch_add(size);
          if (!config.memory_sink(static_cast<uint32_t>(o.index), block, size)) {
            set_cancel();
            // Notifying under the progress lock makes sure a thread that has just tested the flag
            // and is about to wait does not miss the wake-up.
            std::lock_guard<std::mutex> wake(env.progress->lock);
            env.progress->wake.notify_all();
          }
        }
      }
    }
  } else if (o.error != ECANCELED) {
    note(item.name, TQ_PROBLEM_WRITE, "not read into memory: " + message(o.error), false, 0,
         o.error);
  }
  count_done();
  return {};
}

void ExtractSink::abort_file(std::unique_ptr<OutFile> output) {
  if (!output || output->memory) return;
  OutFile& o = *output;
  // An open descriptor means the file is still being written and may be removed. A closed one
  // without a temporary name is a finished file, or a test output that made none, and is left
  // alone.
  if (o.fd >= 0) {
    close(o.fd);
    o.fd = -1;
  } else if (o.temp_path.empty()) {
    return;
  }
  const std::string& removed = o.temp_path.empty() ? o.final_path : o.temp_path;
  const std::string& leaf = o.temp_path.empty() ? o.final_leaf : o.temp_leaf;
  // The number is given back only if the file is really gone and had been given a number by the
  // keep-both branch.
  if (o.dir && unlinkat(o.dir->fd, leaf.c_str(), 0) == 0 && o.temp_path.empty() &&
      !o.wanted_path.empty())
    freed_name(o.wanted_path, o.number);
  unfinished_done(removed);
}

}  // namespace tq
