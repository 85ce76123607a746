/*
 * Collects output in a buffer and spills it into temporary files, starting another volume when the
 * current one is full, until commit places them or discard drops them. Of the bytes accepted,
 * those below flushed_ are in files and the rest, up to written_, are in the buffer; rewrites and
 * rewinds choose their path by that border. The first error is kept and makes later writing fail,
 * since the buffer and the counters may no longer agree after a failed spill. A helper thread may
 * be flushing a descriptor, so it has to be settled before that descriptor is closed.
 */
#include "tq/core/volume_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "tq/core/files.h"
#include "tq/core/names.h"
#include "tq/core/settings.h"

namespace tq {
namespace {

// Linux moves at most about 2 GiB in one write call, so longer writes are cut into pieces of 1
// GiB.
constexpr size_t kMaxWrite = size_t(1) << 30;
constexpr int kNameTries = 20;
std::atomic<uint64_t> g_fault_after{UINT64_MAX};
// Atomic because the flusher thread reads it while another thread may set it.
std::atomic<int> g_flush_fault{0};

bool pwrite_fully(int fd, const uint8_t* data, uint64_t length, uint64_t offset) {
  while (length > 0) {
    size_t piece = static_cast<size_t>(std::min<uint64_t>(length, kMaxWrite));
    ssize_t n = ::pwrite(fd, data, piece, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno. Clearing it keeps a stale code from being reported,
      // and fail turns the 0 into EIO.
      if (n == 0) errno = 0;
      return false;
    }
    data += n;
    offset += static_cast<uint64_t>(n);
    length -= static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

void fail_volume_writes_for_test(uint64_t after_bytes) { g_fault_after.store(after_bytes); }
void fail_volume_flushes_for_test(int error_number) { g_flush_fault.store(error_number); }

// Flushes a descriptor to the disk now and then while the writer goes on writing. An error it
// meets is kept: the flush at closing no longer reports it on Linux, so the writer takes it.
class VolumeWriter::Flusher {
 public:
  Flusher() : thread_(start_thread([this] { loop(); })) {}
  ~Flusher() {
    {
      // Setting the flag under the lock keeps the thread from missing it between testing its
      // condition and going to sleep.
      std::lock_guard<std::mutex> guard(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  // Starts a flush of fd unless one is running (a later step asks again).
  void ask(int fd) {
    std::lock_guard<std::mutex> guard(lock_);
    // Skipping is enough because fdatasync covers the whole file: the next request for it also
    // flushes what this one would have.
    if (busy_ || fd_ >= 0) return;
    fd_ = fd;
    wake_.notify_all();
  }
  // Once no flush runs: the first error met, 0 without one.
  int settle() {
    // After this returns, the thread no longer uses the descriptor, so the caller may close it.
    // The error is not cleared, and later calls return it again.
    std::unique_lock<std::mutex> guard(lock_);
    wake_.wait(guard, [&] { return !busy_ && fd_ < 0; });
    return error_;
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      wake_.wait(guard, [&] { return stop_ || fd_ >= 0; });
      // Leaves only when nothing is pending: a request made before the stop is flushed first, and
      // the next turn ends the loop.
      if (fd_ < 0) return;
      const int fd = fd_;
      busy_ = true;
      // The flush runs without the lock, so ask returns at once and the writer is not held up by
      // the disk.
      guard.unlock();
      int e = g_flush_fault.load();
      // EINVAL and ENOTSUP mean that this kind of file cannot be flushed, which does not count as
      // a failed write.
      if (!e && ::fdatasync(fd) != 0 && errno != EINVAL && errno != ENOTSUP)
        e = errno ? errno : EIO;
      guard.lock();
      if (e && !error_) error_ = e;
      busy_ = false;
      fd_ = -1;
      wake_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  int fd_ = -1;
  bool busy_ = false, stop_ = false;
  int error_ = 0;
  std::thread thread_;  // last: started once the rest is set
};

// Defined here because the unique_ptr member needs the complete Flusher type.
VolumeWriter::VolumeWriter() = default;

VolumeWriter::~VolumeWriter() {
  discard();
  flusher_.reset();
}

void VolumeWriter::settle_flusher() {
  if (!flusher_) return;
  if (const int e = flusher_->settle()) fail(e);
}

void VolumeWriter::fail(int error_number) {
  // Later errors are often consequences of the first, so that one stays. Zero becomes EIO because
  // error_ == 0 means no failure.
  if (error_ == 0) error_ = error_number ? error_number : EIO;
}

uint64_t VolumeWriter::start_of(size_t index) const {
  uint64_t start = 0;
  for (size_t i = 0; i < index; ++i) start += volumes_[i].bytes;
  return start;
}

tq_result VolumeWriter::open(const OutputPlace& output, uint64_t volume_size) {
  place_ = output;
  // From here on a volume size of 0 means one unsplit file.
  volume_size_ = output.split ? volume_size : 0;
  buffer_.reserve(kBufferSize);
  return open_volume() ? TQ_OK : TQ_CANNOT_WRITE;
}

bool VolumeWriter::open_volume() {
  const size_t index = volumes_.size();
  const std::string base =
      volume_size_ ? OutputPlace::part_name(place_.requested, index) : place_.requested;
  for (int attempt = 1; attempt <= kNameTries; ++attempt) {
    std::string name = temp_name(base, ".tqtmp-");
    // O_EXCL refuses a name that already exists, so another file is never overwritten; the loop
    // then asks for a new name.
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST && attempt < kNameTries) continue;
      fail(errno);
      return false;
    }
    unfinished_add(name);
    volumes_.push_back({fd, std::move(name), 0});
    // Keeps at most 16 descriptors open as volumes are added: creating index 16 closes index 0.
    if (index >= kOpenVolumes) return close_volume(index - kOpenVolumes);
    return true;
  }
  return false;
}

bool VolumeWriter::close_volume(size_t index) {
  Volume& v = volumes_[index];
  if (v.fd < 0) return true;
  bool ok = true;
  // Settled first, because closing under a running flush could let the number be reused for
  // another file. Its error also makes this close fail, since fsync may not report it again.
  if (const int e = flusher_ ? flusher_->settle() : 0) {
    fail(e);
    ok = false;
  }
  // The data has to be on the disk before commit gives the file its final name.
  if (::fsync(v.fd) != 0 && errno != ENOTSUP && errno != EINVAL) {
    fail(errno);
    ok = false;
  }
  if (::close(v.fd) != 0 && ok) {
    fail(errno);
    ok = false;
  }
  // Cleared even after a failed close, as the descriptor must not be closed a second time.
  v.fd = -1;
  return ok;
}

bool VolumeWriter::write_out(const uint8_t* data, size_t length) {
  while (length > 0) {
    if (error_) return false;
    if (volumes_.empty()) {
      fail(EBADF);
      return false;
    }
    size_t piece = std::min(length, kMaxWrite);
    if (volume_size_) {
      const Volume& current = volumes_.back();
      // The next volume is opened only when more bytes are waiting, so output that exactly fills a
      // volume leaves no empty one behind. With a volume size of 100 and 70 bytes present, 250
      // more go out as 30, 100, 100 and 20.
      if (current.bytes >= volume_size_) {
        if (!open_volume()) return false;
        continue;
      }
      piece = static_cast<size_t>(std::min<uint64_t>(piece, volume_size_ - current.bytes));
    }
    if (flushed_ >= g_fault_after.load(std::memory_order_relaxed)) {
      fail(ENOSPC);
      return false;
    }
    Volume& v = volumes_.back();
    ssize_t n = ::write(v.fd, data, piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fail(n < 0 ? errno : EIO);
      return false;
    }
    v.bytes += static_cast<uint64_t>(n);
    flushed_ += static_cast<uint64_t>(n);
    data += n;
    length -= static_cast<size_t>(n);
    if (v.bytes - v.handed >= kWriteBackStep) start_write_back(v);
  }
  return true;
}

void VolumeWriter::start_write_back(Volume& v) {
  const uint64_t from = v.handed;
  // Advanced even for scratch output, so that the step is counted afresh and this is not called
  // after each write.
  v.handed = v.bytes;
  if (place_.scratch) return;
  // Only starts the writing; a failure shows in a flush.
  ::sync_file_range(v.fd, static_cast<off_t>(from), static_cast<off_t>(v.bytes - from),
                    SYNC_FILE_RANGE_WRITE);
  // Created at the first full step, so small outputs start no thread.
  if (!flusher_) {
    try {
      flusher_ = std::make_unique<Flusher>();
    } catch (...) {
      return;  // no thread: the flush at closing does it all
    }
  }
  flusher_->ask(v.fd);
}

bool VolumeWriter::write(const void* data, size_t length) {
  if (error_) return false;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  written_ += length;
  // Waiting bytes go out first to keep the order. With 600000 buffered, a write of 500000 would
  // pass 1048576, so the 600000 are spilled and the new bytes buffered. A block of 1 MiB or more
  // then skips the buffer.
  if (buffer_.size() + length > kBufferSize) {
    if (!write_out(buffer_.data(), buffer_.size())) return false;
    buffer_.clear();
  }
  if (length >= kBufferSize) return write_out(bytes, length);
  buffer_.insert(buffer_.end(), bytes, bytes + length);
  return true;
}

bool VolumeWriter::flush() {
  if (buffer_.empty()) return error_ == 0;
  if (!write_out(buffer_.data(), buffer_.size())) return false;
  buffer_.clear();
  return true;
}

bool VolumeWriter::pwrite(const void* data, size_t length, uint64_t offset) {
  if (error_) return false;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  // Only bytes already accepted can be rewritten. A range outside them is refused without
  // recording an error, so the writer stays usable.
  if (offset > written_ || written_ - offset < length) return false;
  if (offset >= flushed_) {
    if (length) std::memcpy(buffer_.data() + (offset - flushed_), bytes, length);
    return true;
  }
  // A range that straddles the border is brought wholly into the files first, so the loop below
  // needs no buffer case.
  if (offset + length > flushed_ && !flush()) return false;

  uint64_t pos = offset, left = length, start = 0;
  // start is the joint offset of volume i. With volumes of 100 bytes, 30 bytes at 190 become 10 at
  // offset 90 of the second and 20 at offset 0 of the third.
  for (size_t i = 0; i < volumes_.size() && left > 0; start += volumes_[i].bytes, ++i) {
    Volume& v = volumes_[i];
    if (pos >= start + v.bytes) continue;
    const uint64_t piece = std::min(left, start + v.bytes - pos);
    const bool reopened = v.fd < 0;
    if (reopened && (v.fd = ::open(v.path.c_str(), O_RDWR | O_CLOEXEC)) < 0) {
      v.fd = -1;
      fail(errno);
      return false;
    }
    if (!pwrite_fully(v.fd, bytes, piece, pos - start)) {
      fail(errno);
      if (reopened) close_volume(i);
      return false;
    }
    // Closed again to keep the number of open descriptors down; this also flushes the rewritten
    // bytes.
    if (reopened && !close_volume(i)) return false;
    bytes += piece;
    pos += piece;
    left -= piece;
  }
  return left == 0;
}

bool VolumeWriter::rewind(uint64_t offset) {
  if (error_ || offset > written_) return false;
  if (offset >= flushed_) {
    buffer_.resize(static_cast<size_t>(offset - flushed_));
    written_ = offset;
    return true;
  }
  // The cut lies below flushed_, so everything in the buffer is past it.
  buffer_.clear();
  settle_flusher();
  if (error_) return false;
  // A volume starting exactly at the cut goes too, but the first one always stays. With volumes of
  // 100 bytes, a cut at 100 leaves one full volume, and the next write opens another.
  while (volumes_.size() > 1 && start_of(volumes_.size() - 1) >= offset) {
    Volume& last = volumes_.back();
    if (last.fd >= 0) ::close(last.fd);
    ::unlink(last.path.c_str());
    unfinished_done(last.path);
    volumes_.pop_back();
  }
  Volume& v = volumes_.back();
  const uint64_t length = offset - start_of(volumes_.size() - 1);
  if (v.fd < 0 && (v.fd = ::open(v.path.c_str(), O_RDWR | O_CLOEXEC)) < 0) {
    v.fd = -1;
    fail(errno);
    return false;
  }
  // write_out appends at the file position, which ftruncate does not move, hence the seek.
  if (::ftruncate(v.fd, static_cast<off_t>(length)) != 0 ||
      ::lseek(v.fd, static_cast<off_t>(length), SEEK_SET) < 0) {
    fail(errno);
    return false;
  }
  v.bytes = length;
  // Must not exceed bytes, or the unsigned difference in write_out would wrap.
  v.handed = std::min(v.handed, length);
  written_ = flushed_ = offset;
  return true;
}

tq_result VolumeWriter::commit() {
  if (volumes_.empty() || !flush()) return TQ_CANNOT_WRITE;
  bool closed = true;
  // close_volume stands first in the condition so that the remaining volumes are closed even after
  // one has failed.
  for (size_t i = 0; i < volumes_.size(); ++i) closed = close_volume(i) && closed;
  if (!closed) return TQ_CANNOT_WRITE;
  if (place_.mode == OutputMode::Update) keep_file_metadata(place_.requested, volumes_[0].path);
  std::vector<std::string*> temporaries;
  for (Volume& v : volumes_) temporaries.push_back(&v.path);
  int placing_error = 0;
  tq_result result = place_.place(temporaries, placing_error);
  if (placing_error) error_ = placing_error;
  return result;
}

void VolumeWriter::discard() {
  // The result is ignored because the files are being dropped; the wait only frees the descriptors
  // for closing.
  if (flusher_) flusher_->settle();
  if (error_ && place_.failure) place_.failure->store(error_);
  for (Volume& v : volumes_) abandon_temporary(v.fd, v.path);
  volumes_.clear();
}

}  // namespace tq
