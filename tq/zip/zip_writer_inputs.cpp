// The compression pipeline of the ZIP writer: inputs are planned first, workers read,
// checksum, compress and encrypt small files and the 4 MiB pieces of big compressible
// files, and the calling thread writes every entry strictly in input order, so the archive
// does not depend on thread timing. Big files that do not compress are streamed.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "tq/ops/deflater.h"
#include "tq/ops/guarded.h"
#include "tq/ops/input_scan.h"
#include "tq/ops/op_env.h"
#include "tq/ops/parallel.h"
#include "tq/core/checksum.h"
#include "tq/core/settings.h"
#include "tq/core/volume_writer.h"
#include "tq/crypto/winzip_aes.h"
#include "tq/crypto/zip_crypto.h"
#include "tq/zip/zip_archive.h"
#include "tq/zip/zip_writer.h"

namespace tq {

// This is 16 MiB below 4 GiB, which leaves that much room for what compression and encryption add
// before a 32-bit size overflows. It is kStreamZip64Above plus one, so the expected size and the
// bytes really read meet the same limit.
std::atomic<uint64_t> zip64_restart_at{0xFF000000};

namespace {

std::function<void(const std::string&)> input_read_hook;

constexpr uint64_t MiB = 1048576;
constexpr uint64_t kWholeLimit = 16 * MiB;   // files up to this are one task
constexpr uint64_t kPiece = 4 * MiB;         // pieces of big compressible files
constexpr uint64_t kHoldLimit = 64 * MiB;    // a worker holds at most this of one file
constexpr uint64_t kDict = 32768;
// The four samples add up to 163,840 bytes, so at this size sampling already deflates about 62 %
// of the data once more; for smaller inputs the share would be higher still.
constexpr uint64_t kSampleAbove = 262144;

// Repeats pread until the length is filled, so a short count means end of file and not a partial
// read. Failures return -1 with the errno value in error, which later calls cannot overwrite.
ssize_t pread_full(int fd, uint8_t* buffer, uint64_t length, uint64_t offset, int& error) {
  uint64_t got = 0;
  while (got < length) {
    ssize_t n = pread(fd, buffer + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<uint64_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Tells whether a file stayed the same between two looks at it. Mode and ctime are left out, so a
// chmod alone does not count as a change.
bool same_status(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// A sample that deflates to more than 97 % of itself.
bool incompressible(Deflater& d, const uint8_t* data, size_t length, std::vector<uint8_t>& out) {
  // A deflater failure answers false, so the caller goes on to compress instead of storing on the
  // strength of a failed test.
  if (!d.run(data, length, nullptr, 0, true, out)) return false;
  // For a 32,768-byte sample the border lies at 31,784.96 bytes: 31,785 counts as incompressible,
  // 31,784 does not.
  return out.size() * 100 > length * 97;
}

struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

// Deflates up to four samples at level 1 and returns true at the first that shrinks to 97 % or
// less. Doubt also favours compression: a deflater that is not ready or fails gives true.
bool squeezes(int fd, uint64_t size) {
  Deflater d(1);
  if (!d.ready()) return true;
  std::vector<uint8_t> buffer(65536), out;
  const uint64_t third = size / 3;
  const struct {
    uint64_t offset, length;
  } samples[] = {{0, 65536}, {third, 32768}, {2 * third, 32768}, {size >= 32768 ? size - 32768 : 0, 32768}};
  bool deflated = false;
  for (const auto& s : samples) {
    int error = 0;
    ssize_t n = pread_full(fd, buffer.data(), std::min<uint64_t>(s.length, buffer.size()), s.offset, error);
    if (n <= 0) continue;
    if (!d.run(buffer.data(), static_cast<size_t>(n), nullptr, 0, true, out)) return true;
    deflated = true;
    if (out.size() * 100 <= static_cast<uint64_t>(n) * 97) return true;
  }
  // False needs at least one sample that was really deflated. If none could be read, the answer is
  // true and the later full read reports the error.
  return !deflated;
}

void set_input_read_hook(std::function<void(const std::string&)> hook) {
  input_read_hook = std::move(hook);
}

// Probes a single byte at the buffer's end first, so a file that ends there costs one small read
// and no allocation. The buffer must hold the file from offset 0, because its size serves as the
// file offset.
bool read_rest(int fd, std::vector<uint8_t>& buffer, bool& too_big, int& error) {
  const uint64_t n = buffer.size();
  uint8_t byte;
  ssize_t got;
  do {
    got = pread(fd, &byte, 1, static_cast<off_t>(n));
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    error = errno;
    return false;
  }
  if (got == 0) return true;
  // Data 16 MiB past the known end settles the matter without reading what lies between; the
  // caller then streams the file.
  if (data_at(fd, n + kWholeLimit)) {
    too_big = true;
    return true;
  }
  buffer.push_back(byte);
  uint64_t block = 65536;
  while (buffer.size() <= kHoldLimit) {
    const size_t before = buffer.size();
    buffer.resize(before + block);
    ssize_t r = pread_full(fd, buffer.data() + before, block, before, error);
    if (r < 0) {
      // Drops the zero-filled block that resize added, so after an error the buffer still holds
      // nothing but bytes from the file.
      buffer.resize(before);
      return false;
    }
    buffer.resize(before + static_cast<size_t>(r));
    if (static_cast<uint64_t>(r) < block) return true;
    block = std::min<uint64_t>(block * 2, kPiece);
  }
  too_big = true;
  return true;
}

// The plan and task lists are complete before the first worker starts and stay unchanged
// afterwards, so workers read them without the lock. Each task has one slot in results_, filled by
// a worker and emptied by the writing thread. Slots are taken in rising order, since take_result
// moves consumed_ to just past the one it took.
class ZipPipeline {
 public:
  ZipPipeline(ZipWriter& w, const std::vector<InputEntry>& inputs, std::vector<uint64_t>* skipped)
      : w_(w), inputs_(inputs), skipped_(skipped), progress_(*w.env_.progress) {
    level_ = std::clamp(w.level_, 0, 9);
    int t = w.threads_ > 0 ? w.threads_ : default_threads();
    threads_ = static_cast<uint64_t>(std::clamp(t, 1, 64));
    // Two limits keep workers from running far ahead of the writer: the window counts tasks, the
    // budget counts input bytes. With 16 threads they are 4,096 tasks and 128 MiB; with 8 threads
    // the budget is 64 MiB.
    window_ = std::max<uint64_t>(4096, 256 * threads_);
    budget_ = std::max<uint64_t>(64 * MiB, 8 * MiB * threads_);
  }

  int run();

 private:
  // Links and whole files have exactly one task and kPieces one per 4 MiB. Folders, kStored and
  // kUnopened have none, so the writing thread handles them without waiting for a worker.
  enum Kind { kFolder = 0, kLink = 1, kWhole = 2, kPieces = 3, kStored = 4, kUnopened = 5 };
  struct Plan {
    int kind = kWhole;
    uint64_t first_task = 0, task_count = 0;
    struct stat status = {};
    uint64_t real_size = 0;
    bool compressible = true;
    std::string error;
  };
  struct Task {
    uint64_t entry, offset, length;
    bool last;
  };
  struct Result {
    std::vector<uint8_t> data;
    uint32_t crc = 0;
    uint64_t length = 0;
    uint32_t dict_crc = 0;
    std::vector<uint8_t> tail;
    bool stored = false, failed = false, changed = false, too_big = false;
    bool crypt_failed = false;
    int64_t mtime = 0;
    uint32_t mode = 0;
    // Bytes read beyond the planned task length, when a file grew after the scan. They are added
    // to in_flight_ after the read and released together with the planned length.
    uint64_t overshoot = 0;
    std::string error;
    bool done = false;
  };
  struct CryptHeader {
    uint8_t header[18] = {};
    uint8_t code[10] = {};
    uint8_t header_length = 0, trailer_length = 0;
  };
  // run() keeps a kChanged entry unless the input has replaces set, drops a kReadError entry and
  // carries on, and ends the whole operation on kBroken.
  enum Outcome { kWritten = 0, kChanged = 1, kReadError = 2, kBroken = 3 };

  void plan();
  void worker();
  void work();
  void produce(const Task& task, Result& r, std::vector<uint8_t>& input, Deflater* deflater,
               std::unique_ptr<Deflater>& sampler, CryptHeader& crypt);
  std::vector<uint8_t> take_buffer(uint64_t want);
  void give_buffer(std::vector<uint8_t>&& b);
  Result take_result(uint64_t index);
  Outcome write_whole(size_t i, std::string& error);
  Outcome write_pieces(size_t i, std::string& error);
  Outcome stream_entry(size_t i, bool compress, bool sample, std::string& error);
  void count_bytes(uint64_t n);
  void take_back();
  bool cancelled_or_paused_cancel() { return progress_.wait_if_paused(); }

  ZipWriter& w_;
  const std::vector<InputEntry>& inputs_;
  std::vector<uint64_t>* skipped_;
  tq_progress& progress_;
  int level_;
  uint64_t threads_, window_, budget_;
  std::vector<Plan> plans_;
  std::vector<Task> tasks_;
  std::vector<Result> results_;
  std::vector<CryptHeader> crypt_;
  // Set by the writing thread once a big file's pieces cannot be joined, and read by workers
  // without the lock, hence atomic.
  std::unique_ptr<std::atomic<uint8_t>[]> bad_;

  std::mutex lock_;
  std::condition_variable work_ready_, result_ready_;
  uint64_t next_task_ = 0, consumed_ = 0, in_flight_ = 0;
  bool stop_ = false;
  FirstError worker_error_;  // a worker that threw: the task it held never comes
  std::vector<std::vector<uint8_t>> pool_;
  uint64_t pool_bytes_ = 0;

  // Progress accounting of the entry being written.
  uint64_t entry_done_ = 0, entry_expected_ = 0;
  int result_ = 0;
  std::unique_ptr<Deflater> stream_deflater_;
};

void ZipPipeline::plan() {
  plans_.resize(inputs_.size());
  for (size_t i = 0; i < inputs_.size(); ++i) {
    const InputEntry& in = inputs_[i];
    Plan& p = plans_[i];
    p.first_task = tasks_.size();
    if (in.is_dir) {
      p.kind = kFolder;
      continue;
    }
    if (!in.is_link && in.size > kWholeLimit) {
      int fd = open_input(in.disk_path, p.status);
      if (fd < 0 || real_size(fd, p.status, p.real_size) != 0) {
        p.kind = kUnopened;
        // The message is built before close, which may overwrite errno.
        p.error = strerror(errno);
        if (fd >= 0) close(fd);
        continue;
      }
      FdGuard guard{fd};
      p.compressible = level_ == 0 ? false : p.real_size <= kWholeLimit ? true : squeezes(fd, p.real_size);
      if (p.real_size > kWholeLimit) {
        p.kind = p.compressible ? kPieces : kStored;
        if (p.kind == kPieces) {
          // An 18 MiB file gives five tasks at offsets 0, 4, 8, 12 and 16 MiB; the fifth covers 2
          // MiB and is marked last, which makes the deflater finish the stream there.
          for (uint64_t o = 0; o < p.real_size; o += kPiece) {
            const uint64_t n = std::min(kPiece, p.real_size - o);
            tasks_.push_back({i, o, n, o + n >= p.real_size});
          }
        }
        p.task_count = tasks_.size() - p.first_task;
        continue;
      }
    }
    p.kind = in.is_link ? kLink : kWhole;
    // A big file that turned out to hold 16 MiB or less when opened also ends up here, so the
    // scanned size is capped to keep its budget share realistic.
    tasks_.push_back({i, 0, std::min(in.is_link ? in.link_target.size() : in.size, kWholeLimit), true});
    p.task_count = 1;
  }
}

// The caller must hold lock_. The returned buffer is empty but keeps its capacity; an empty pool
// gives a vector without storage, which grows on use.
std::vector<uint8_t> ZipPipeline::take_buffer(uint64_t want) {
  // Under the lock: the smallest buffer that fits, else the largest.
  if (pool_.empty()) return {};
  size_t best = pool_.size();
  for (size_t k = 0; k < pool_.size(); ++k) {
    const uint64_t cap = pool_[k].capacity();
    if (cap >= want && (best == pool_.size() || cap < pool_[best].capacity())) best = k;
  }
  if (best == pool_.size())
    best = static_cast<size_t>(std::max_element(pool_.begin(), pool_.end(), [](auto& a, auto& b) {
                                 return a.capacity() < b.capacity();
                               }) - pool_.begin());
  std::vector<uint8_t> b = std::move(pool_[best]);
  pool_.erase(pool_.begin() + static_cast<std::ptrdiff_t>(best));
  pool_bytes_ -= b.capacity();
  b.clear();
  return b;
}

void ZipPipeline::give_buffer(std::vector<uint8_t>&& b) {
  std::lock_guard<std::mutex> guard(lock_);
  // A refused buffer stays with the caller and is freed there. With 8 threads the pool holds at
  // most 10 buffers and 16 MiB. This function takes lock_ itself, so it must not be called with
  // the lock held.
  if (b.capacity() == 0 || pool_.size() >= threads_ + 2 || pool_bytes_ + b.capacity() > budget_ / 4)
    return;
  pool_bytes_ += b.capacity();
  pool_.push_back(std::move(b));
}

void ZipPipeline::produce(const Task& task, Result& r, std::vector<uint8_t>& input, Deflater* deflater,
                          std::unique_ptr<Deflater>& sampler, CryptHeader& crypt) {
  const InputEntry& in = inputs_[task.entry];
  const Plan& p = plans_[task.entry];
  size_t dict = 0;  // dictionary bytes at the start of input (pieces)
  input.clear();
  if (p.kind == kLink) {
    input.assign(in.link_target.begin(), in.link_target.begin() + static_cast<std::ptrdiff_t>(task.length));
    r.mtime = in.mtime;
    r.mode = in.mode;
  } else if (p.kind == kWhole) {
    struct stat fresh;
    // A file found empty by the scan whose stamp still matches is not opened at all; input stays
    // empty and the entry is written with no content.
    if (in.empty && stat(in.disk_path.c_str(), &fresh) == 0 && in.empty_stamp.matches(fresh)) {
      r.mtime = in.empty_stamp.mtime_sec;
      r.mode = fresh.st_mode;
    } else {
      // Reads the file until its status is the same before and after, at most three times with 20
      // ms between. If the third read is still unsteady, its bytes are kept and marked as changed,
      // so a file under constant writing cannot hold up the worker.
      for (int attempt = 1;; ++attempt) {
        struct stat st;
        int fd = open_input(in.disk_path, st);
        if (fd < 0) {
          r.failed = true;
          r.error = strerror(errno);
          break;
        }
        FdGuard guard{fd};
        r.mtime = st.st_mtim.tv_sec;
        r.mode = st.st_mode;
        input.clear();
        if (static_cast<uint64_t>(st.st_size) > kHoldLimit) {
          r.too_big = true;
          break;
        }
        input.resize(static_cast<size_t>(st.st_size));
        int error = 0;
        ssize_t n = pread_full(fd, input.data(), input.size(), 0, error);
        if (n < 0) {
          r.failed = true;
          r.error = strerror(error);
          break;
        }
        const bool whole = static_cast<size_t>(n) == input.size();
        input.resize(static_cast<size_t>(n));
        if (input_read_hook) input_read_hook(in.disk_path);
        // A status size that is a multiple of 4,096, zero included, is not taken as the true end:
        // the file is probed for more. Other sizes skip the extra read.
        if (whole && st.st_size % 4096 == 0 && !read_rest(fd, input, r.too_big, error)) {
          r.failed = true;
          r.error = strerror(error);
          break;
        }
        struct stat after;
        const bool unchanged = whole && fstat(fd, &after) == 0 && same_status(st, after);
        if (attempt == 3 && !unchanged && !r.too_big) {
          r.changed = true;
          if (!read_rest(fd, input, r.too_big, error)) {
            r.failed = true;
            r.error = strerror(error);
          }
        }
        if (input.size() > kHoldLimit) r.too_big = true;
        if (r.failed || r.changed || r.too_big || unchanged) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  } else {  // a piece of a big compressible file
    // The writer has already given up on joining this file, so reading and compressing further
    // pieces would be wasted. The result must still be delivered, because write_pieces waits for
    // it.
    if (bad_[task.entry].load()) {
      r.changed = true;
    } else {
      struct stat st;
      int fd = open_input(in.disk_path, st);
      if (fd < 0) {
        r.failed = true;
        r.error = strerror(errno);
      } else {
        FdGuard guard{fd};
        r.changed = !same_status(st, p.status);
        // Reads up to 32 KiB before the piece as deflate's dictionary, so matches can reach across
        // the border although the pieces are compressed apart. The piece at offset 0 has none.
        dict = static_cast<size_t>(std::min(task.offset, kDict));
        input.resize(dict + task.length);
        int error = 0;
        ssize_t n = pread_full(fd, input.data(), input.size(), task.offset - dict, error);
        if (n < 0) {
          r.failed = true;
          r.error = strerror(error);
        } else if (static_cast<size_t>(n) < input.size()) {
          r.changed = true;
        }
      }
    }
    if (r.changed || r.failed) input.clear();
  }
  if (r.too_big) {
    input.clear();
    input.shrink_to_fit();
  }
  r.length = input.size() - std::min(input.size(), dict);
  if (r.failed || r.too_big) return;

  const uint8_t* data = input.data() + dict;
  const size_t length = static_cast<size_t>(r.length);
  if (p.kind == kPieces) {
    if (r.changed) return;
    r.crc = crc32_update(0, data, length);
    // The dictionary's checksum is later compared with the tail the previous piece kept. Both
    // cover the same 32 KiB of the file, so a difference shows that it changed between the two
    // reads.
    r.dict_crc = dict ? crc32_update(0, input.data(), dict) : 0;
    if (!task.last) r.tail.assign(data + length - std::min<size_t>(length, kDict), data + length);
    std::vector<uint8_t> out = [&] {
      std::lock_guard<std::mutex> guard(lock_);
      return take_buffer(length + length / 1024 + 2048);
    }();
    // On failure r.data stays empty, which write_pieces takes as an internal error.
    if (deflater && deflater->ready() &&
        deflater->run(data, length, dict ? input.data() : nullptr, dict, task.last, out))
      r.data = std::move(out);
    return;
  }
  r.crc = crc32_update(0, data, length);
  bool deflate = p.kind == kWhole && level_ > 0 && length > 0 && deflater && deflater->ready();
  if (deflate && length > kSampleAbove) {
    if (!sampler) sampler = std::make_unique<Deflater>(1);
    // About a third of the length. For 300,000 bytes the samples start at 0, 100,000, 200,000 and
    // 267,232; since length exceeds 262,144 here, they all lie inside the data.
    const size_t h = (2 * length / 3) / 2;
    const struct {
      size_t offset, size;
    } samples[] = {{0, 65536}, {h, 32768}, {2 * h, 32768}, {length - 32768, 32768}};
    bool all_incompressible = sampler->ready();
    std::vector<uint8_t> scratch;
    for (const auto& s : samples) {
      if (!all_incompressible) break;
      const size_t n = std::min(s.size, length - std::min(s.offset, length));
      if (!incompressible(*sampler, data + s.offset, n, scratch)) all_incompressible = false;
    }
    if (all_incompressible) deflate = false;
  }
  if (deflate) {
    std::vector<uint8_t> out = [&] {
      std::lock_guard<std::mutex> guard(lock_);
      return take_buffer(length + length / 1024 + 2048);
    }();
    // Output of equal or greater size is thrown away and the input stored instead, so method
    // deflate is used just where it saves bytes.
    if (deflater->run(data, length, nullptr, 0, true, out) && out.size() < length) {
      r.data = std::move(out);
    } else {
      give_buffer(std::move(out));
      deflate = false;
    }
  }
  if (!deflate) {
    r.stored = true;
    r.data = std::move(input);  // the worker takes another buffer for its next task
    input = std::vector<uint8_t>();
  }
  if (w_.cipher_ == ZipCipher::None) return;
  if (w_.cipher_ == ZipCipher::Aes) {
    WinZipAes aes;
    // Strengths 1, 2 and 3 give salts of 8, 12 and 16 bytes. With the 2-byte password verifier
    // behind it the header is 10, 14 or 18 bytes, the last filling CryptHeader::header exactly.
    const size_t salt = 4 + 4 * static_cast<size_t>(w_.strength_);
    crypt.header_length = static_cast<uint8_t>(salt + 2);
    crypt.trailer_length = 10;
    r.crypt_failed = !aes.init_encrypt(w_.password_, w_.strength_, crypt.header, crypt.header + salt) ||
                     !aes.encrypt(r.data.data(), r.data.size()) || !aes.finish_mac(crypt.code);
  } else {
    ZipCrypto zc;
    zc.init(w_.password_);
    // The header carries the top byte of the plain data's CRC as its check byte, so the checksum
    // has to be complete before encryption starts.
    zc.make_header(crypt.header, static_cast<uint8_t>(r.crc >> 24));
    zc.encrypt(r.data.data(), r.data.size());
    crypt.header_length = 12;
  }
}

void ZipPipeline::worker() {
  // After an exception the task this worker held never becomes done. Setting stop_ and waking
  // everyone keeps take_result from waiting for it forever.
  if (!worker_error_.run([this] { work(); })) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
  }
  work_ready_.notify_all();
  result_ready_.notify_all();
}

void ZipPipeline::work() {
  std::unique_ptr<Deflater> deflater = level_ > 0 ? std::make_unique<Deflater>(level_) : nullptr;
  std::unique_ptr<Deflater> sampler;
  std::vector<uint8_t> input;
  for (;;) {
    uint64_t f;
    {
      std::unique_lock<std::mutex> guard(lock_);
      work_ready_.wait(guard, [&] {
        // The task the writer needs next is let through whatever the budget says; otherwise one
        // task larger than the remaining budget could leave both sides waiting for each other.
        if (stop_ || next_task_ >= tasks_.size() || next_task_ == consumed_) return true;
        return !(next_task_ >= consumed_ + window_ || in_flight_ + tasks_[next_task_].length > budget_);
      });
      if (stop_ || next_task_ >= tasks_.size()) break;
      f = next_task_++;
      in_flight_ += tasks_[f].length;
      if (input.capacity() == 0) input = take_buffer(tasks_[f].length + kDict);
    }
    const Task& task = tasks_[f];
    Result r;
    CryptHeader crypt;
    produce(task, r, input, deflater.get(), sampler, crypt);
    r.overshoot = r.length > task.length ? r.length - task.length : 0;
    {
      std::lock_guard<std::mutex> guard(lock_);
      in_flight_ += r.overshoot;
      r.done = true;
      // The result, its done flag and the encryption header are published under one lock, so
      // write_whole may read crypt_ without locking once take_result has returned a done result.
      results_[f] = std::move(r);
      if (!crypt_.empty()) crypt_[f] = crypt;
    }
    result_ready_.notify_all();
  }
}

ZipPipeline::Result ZipPipeline::take_result(uint64_t i) {
  std::unique_lock<std::mutex> guard(lock_);
  result_ready_.wait(guard, [&] { return results_[i].done || stop_; });
  if (!results_[i].done && result_ == 0) {
    // Only a worker that threw stops the pipeline while entries are written: the operation
    // fails as its guard would give that exception (no memory: 8).
    result_ = guarded([&]() -> tq_result {
      worker_error_.rethrow();
      return TQ_INTERNAL_ERROR;
    });
  }
  Result r = std::move(results_[i]);
  results_[i] = Result();
  consumed_ = i + 1;
  // Returns the planned length plus any overshoot. A task planned at 1 MiB that read 5 MiB gives
  // back 5 MiB, matching what work() added in two steps.
  const uint64_t release = r.overshoot + tasks_[i].length;
  in_flight_ -= std::min(in_flight_, release);
  guard.unlock();
  work_ready_.notify_all();
  return r;
}

void ZipPipeline::count_bytes(uint64_t n) {
  // A file that grew raises the overall total too, so bytes done do not run past it: with 10
  // expected and 10 done, 5 more bytes add 5 to the total.
  if (entry_done_ + n > entry_expected_) {
    progress_.bytes_total.fetch_add(entry_done_ + n - entry_expected_);
    entry_expected_ = entry_done_ + n;
  }
  progress_.bytes_done.fetch_add(n);
  entry_done_ += n;
}

void ZipPipeline::take_back() {
  progress_.bytes_done.fetch_sub(entry_done_);
  entry_done_ = 0;
}

ZipPipeline::Outcome ZipPipeline::write_whole(size_t i, std::string& error) {
  const InputEntry& in = inputs_[i];
  const Plan& p = plans_[i];
  Result r = take_result(p.first_task);
  if (!r.done) return kBroken;
  if (r.failed) {
    error = r.error;
    return kReadError;
  }
  if (r.too_big) return stream_entry(i, level_ > 0, true, error);
  if (r.crypt_failed) return kBroken;
  const CryptHeader c = crypt_.empty() ? CryptHeader() : crypt_[p.first_task];
  w_.fill_record(in, r.mtime, r.mode);
  const uint64_t packed = r.data.size() + c.header_length + c.trailer_length;
  bool ok = w_.write_local_header(r.stored ? kZipStore : kZipDeflate, r.crc, packed, r.length, true) &&
            w_.write_data(c.header, c.header_length) && w_.write_data(r.data.data(), r.data.size()) &&
            w_.write_data(c.code, c.trailer_length);
  count_bytes(r.length);
  give_buffer(std::move(r.data));
  if (!ok) return kBroken;
  return r.changed ? kChanged : kWritten;
}

ZipPipeline::Outcome ZipPipeline::write_pieces(size_t i, std::string& error) {
  const InputEntry& in = inputs_[i];
  const Plan& p = plans_[i];
  const uint64_t header_at = w_.writer_.position();
  if (!w_.begin_stream(in, p.status, p.real_size, kZipDeflate, false)) return kBroken;
  int reason = 0;
  std::vector<uint8_t> prev_tail;
  for (uint64_t k = 0; k < p.task_count; ++k) {
    if (progress_.cancelled() || cancelled_or_paused_cancel()) {
      result_ = TQ_CANCELLED;
      return kBroken;
    }
    Result r = take_result(p.first_task + k);
    if (!r.done) return kBroken;
    // After a failed piece the loop goes on taking results, because each one holds part of
    // in_flight_ that would otherwise never be released to the workers.
    if (reason != 0) continue;  // only taken and dropped
    if (r.failed) {
      reason = kReadError;
      error = r.error;
    } else if (r.changed ||
               (!prev_tail.empty() && crc32_update(0, prev_tail.data(), prev_tail.size()) != r.dict_crc)) {
      reason = kChanged;
    }
    if (reason != 0) {
      bad_[i].store(1);
      continue;
    }
    if (r.data.empty()) return kBroken;
    w_.stream_input_piece(r.crc, r.length);
    prev_tail = std::move(r.tail);
    if (!w_.stream_output(r.data.data(), r.data.size())) return kBroken;
    count_bytes(r.length);
    give_buffer(std::move(r.data));
  }
  if (reason == 0) {
    struct stat fresh;
    if (stat(in.disk_path.c_str(), &fresh) != 0 || !same_status(fresh, p.status)) {
      reason = kChanged;
    } else if (S_ISREG(fresh.st_mode) && fresh.st_size % 4096 == 0) {
      // The status can match although data lies past a block-aligned end, so the file is probed
      // once more at the planned size.
      struct stat st;
      int fd = open_input(in.disk_path, st);
      if (fd < 0 || data_at(fd, p.real_size)) reason = kChanged;
      if (fd >= 0) close(fd);
    }
  }
  if (reason == 0) return w_.end_stream() ? kWritten : kBroken;
  // The pieces do not join or could not be read: write the file again by streaming.
  take_back();
  if (!w_.writer_.rewind(header_at)) return kBroken;
  return stream_entry(i, p.compressible, false, error);
}

ZipPipeline::Outcome ZipPipeline::stream_entry(size_t i, bool compress, bool sample, std::string& error) {
  const InputEntry& in = inputs_[i];
  const uint64_t header_at = w_.writer_.position();
  for (bool force_zip64 = false;;) {
    struct stat st;
    int fd = open_input(in.disk_path, st);
    uint64_t expected = 0;
    if (fd < 0 || real_size(fd, st, expected) != 0) {
      error = strerror(errno);
      if (fd >= 0) close(fd);
      return kReadError;
    }
    FdGuard guard{fd};
    // Samples just when the caller asked for it. write_pieces passes false because plan() has
    // already judged the file.
    if (sample && compress && expected > kWholeLimit) compress = squeezes(fd, expected);
    if (compress && !stream_deflater_) stream_deflater_ = std::make_unique<Deflater>(level_);
    if (compress && !stream_deflater_->ready()) return kBroken;
    if (!w_.begin_stream(in, st, expected, compress ? kZipDeflate : kZipStore, force_zip64)) return kBroken;
    std::vector<uint8_t> cur(kPiece), next(kPiece), out, dict;
    int err = 0;
    ssize_t got = pread_full(fd, cur.data(), kPiece, 0, err);
    if (got < 0) {
      error = strerror(err);
      return kReadError;
    }
    cur.resize(static_cast<size_t>(got));
    uint64_t offset = cur.size(), total = 0;
    bool restart = false;
    for (;;) {
      next.resize(kPiece);
      ssize_t more = 0;
      // Reading one piece ahead tells whether the current one is the last, which the deflater must
      // know. A file of exactly 8 MiB finds this out from an empty third read; a short piece needs
      // no further read.
      if (cur.size() == kPiece) {
        more = pread_full(fd, next.data(), kPiece, offset, err);
        if (more < 0) {
          error = strerror(err);
          return kReadError;
        }
      }
      next.resize(static_cast<size_t>(more));
      const bool last = next.empty();
      if (progress_.cancelled() || cancelled_or_paused_cancel()) {
        result_ = TQ_CANCELLED;
        return kBroken;
      }
      // The checksum must come before stream_output, which for a stored entry encrypts this same
      // buffer in place.
      w_.stream_input(cur.data(), cur.size());
      count_bytes(cur.size());
      total += cur.size();
      uint8_t* data = cur.data();
      size_t length = cur.size();
      if (compress) {
        if (!stream_deflater_->run(cur.data(), cur.size(), dict.data(), dict.size(), last, out)) return kBroken;
        dict.assign(cur.end() - static_cast<std::ptrdiff_t>(std::min<size_t>(cur.size(), kDict)), cur.end());
        data = out.data();
        length = out.size();
      }
      if (!w_.stream_output(data, length)) return kBroken;
      if (last) break;
      // Reached by files that grew past their expected size. With full pieces it fires after 1,019
      // of them, when the next would bring the total to 1,020 times 4 MiB, exactly the default
      // limit.
      if (!w_.current_zip64() && total + next.size() >= zip64_restart_at.load()) {
        // Too close to 4 GiB for a header without ZIP64 room: start over in ZIP64 form.
        take_back();
        if (!w_.writer_.rewind(header_at)) return kBroken;
        restart = true;
        break;
      }
      std::swap(cur, next);
      offset += cur.size();
    }
    if (restart) {
      force_zip64 = true;
      continue;
    }
    struct stat after;
    // Shrinking below the expected size counts as a change even when the status matches. The entry
    // is still completed with the bytes that were read.
    const bool changed = fstat(fd, &after) != 0 || !same_status(after, st) || total < expected;
    if (!w_.end_stream()) return kBroken;
    return changed ? kChanged : kWritten;
  }
}

int ZipPipeline::run() {
  plan();
  results_.resize(tasks_.size());
  if (w_.cipher_ != ZipCipher::None) crypt_.resize(tasks_.size());
  bad_ = std::make_unique<std::atomic<uint8_t>[]>(inputs_.size());
  for (size_t i = 0; i < inputs_.size(); ++i) bad_[i].store(0);
  progress_.state.store(TQ_STATE_WORKING);

  std::vector<std::thread> workers;
  auto stop_all = [&] {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stop_ = true;
    }
    work_ready_.notify_all();
    result_ready_.notify_all();
    for (std::thread& t : workers) t.join();
    workers.clear();
  };
  // Whatever leaves this function, and what this thread throws too, finds the workers joined.
  struct Joiner {
    // Declared after the vector, so it runs before the threads are destroyed; destroying a
    // joinable std::thread would end the process. After the explicit stop_all at the end it finds
    // the vector empty and joins nothing.
    decltype(stop_all)& stop;
    ~Joiner() { stop(); }
  } joiner{stop_all};
  const uint64_t started = std::min<uint64_t>(threads_, tasks_.size());
  workers.reserve(started);  // a started thread never meets a push_back that throws
  for (uint64_t k = 0; k < started; ++k) workers.push_back(start_thread([this] { worker(); }));

  tq_report& report = *w_.env_.report;
  for (size_t i = 0; i < inputs_.size() && result_ == 0; ++i) {
    const InputEntry& in = inputs_[i];
    const Plan& p = plans_[i];
    if (progress_.cancelled() || cancelled_or_paused_cancel()) {
      result_ = TQ_CANCELLED;
      break;
    }
    if (i % 64 == 0 || p.kind != kWhole) progress_.set_current(in.archive_name);
    const uint64_t header_at = w_.writer_.position();
    entry_done_ = 0;
    entry_expected_ = in.is_dir || in.is_link ? 0 : in.size;
    std::string error;
    Outcome outcome;
    switch (p.kind) {
      case kFolder:
        w_.fill_record(in, in.mtime, in.mode);
        outcome = w_.write_folder_header() ? kWritten : kBroken;
        break;
      case kLink:
      case kWhole:
        outcome = write_whole(i, error);
        break;
      case kPieces:
        outcome = write_pieces(i, error);
        break;
      case kStored:
        outcome = stream_entry(i, false, false, error);
        break;
      default:
        error = p.error;
        outcome = kReadError;
        break;
    }
    bool drop = false;
    if (outcome == kChanged) {
      report.add(in.archive_name, TQ_PROBLEM_INPUT, "file changed while compressing", false, 0, 0);
      drop = in.replaces;
    } else if (outcome == kReadError) {
      report.add(in.archive_name, TQ_PROBLEM_INPUT, error, false, 0, 0);
      drop = true;
    } else if (outcome == kBroken) {
      // A reason already set, such as cancellation or a worker's exception, is kept; otherwise the
      // volume writer's error state decides between the two codes.
      if (result_ == 0) result_ = w_.writer_.error() != 0 ? TQ_CANNOT_WRITE : TQ_INTERNAL_ERROR;
    }
    if (drop) {
      if (skipped_) skipped_->push_back(i);
      // Removes the partial entry from the output and then counts its full expected size as done,
      // so progress still reaches its total although nothing was stored.
      take_back();
      if (!w_.writer_.rewind(header_at)) result_ = TQ_CANNOT_WRITE;
      progress_.bytes_done.fetch_add(entry_expected_);
    } else if (outcome == kWritten || outcome == kChanged) {
      if (in.is_dir) {
        report.dirs.fetch_add(1);
      } else {
        w_.count_file_added();
        report.files.fetch_add(1);
        report.bytes.fetch_add(w_.current().size);
        // Replaces the expected size in the total by the real one. For a file that shrank the
        // unsigned difference wraps around, and the addition lowers the total.
        progress_.bytes_total.fetch_add(w_.current().size - entry_expected_);
      }
      w_.append_record();
    }
    progress_.items_done.fetch_add(1);
    if (result_ == 0 && progress_.cancelled()) result_ = TQ_CANCELLED;
  }
  stop_all();
  return result_;
}

int ZipWriter::add_inputs(const std::vector<InputEntry>& inputs, std::vector<uint64_t>* skipped) {
  ZipPipeline pipeline(*this, inputs, skipped);
  return pipeline.run();
}

}  // namespace tq
