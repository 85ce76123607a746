/*
 * Serves seekable bytes to the library from three kinds of source: volume files or a memory image
 * joined into one address space, a string held in memory, and one open source file of a creation.
 * The archive stream finds the volume that holds a position and reads it with pread, so peek and
 * Read never move a shared file offset. The source file stream does move its descriptor's offset,
 * and pos_ mirrors it. It also feeds the progress counter and notes errors and changes under its
 * item number in a log, which must outlive the stream because the destructor writes to it.
 */
#include "tq/sevenzip/in_streams.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/fs/RegularFile.h"
#include "tq/core/files.h"
#include "tq/ops/progress.h"

namespace tq::sz {

std::atomic<uint64_t> archive_read_fault_at{~uint64_t(0)};

namespace {

// Memory volumes keep fd at -1 and have nothing to close.
void close_all(std::vector<InFileStream::Vol>& vols) {
  for (InFileStream::Vol& v : vols)
    if (v.fd >= 0) close(v.fd);
  vols.clear();
}

// Retries a call interrupted by a signal, but can still return fewer than n bytes. peek loops for
// the rest, while InFileStream::Read passes the short count on.
ssize_t pread_full(int fd, void* buf, size_t n, uint64_t at) {
  for (;;) {
    ssize_t r = pread(fd, buf, n, static_cast<off_t>(at));
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace

InFileStream::~InFileStream() { close_all(vols_); }

InFileStream* InFileStream::open(const std::vector<std::string>& paths, int& err) {
  auto* s = new (std::nothrow) InFileStream;
  if (!s) {
    err = ENOMEM;
    return nullptr;
  }
  // Descriptors gather in a local vector, so that a failure on a later path can close them before
  // the stream is deleted. One bad volume fails the whole open.
  std::vector<Vol> vols;
  uint64_t offset = 0;
  for (const std::string& p : paths) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    int e = 0;
    if (fd < 0) {
      e = errno;
    } else if (tq::read_side_fstat(fd, p, st) != 0) {
      // e must not stay 0 after a failed fstat, or the volume would be accepted. It is taken
      // before close(), which may overwrite errno.
      e = errno ? errno : EIO;
    } else if (!S_ISREG(st.st_mode)) {
      e = EISDIR;
    }
    if (e) {
      if (fd >= 0) close(fd);
      close_all(vols);
      delete s;
      err = e;
      return nullptr;
    }
    Vol v;
    v.fd = fd;
    // The sum of the sizes before this volume: files of 100 and 50 bytes get offsets 0 and 100,
    // and size_ becomes 150.
    v.offset = offset;
    v.size = static_cast<uint64_t>(st.st_size);
    v.mtime_sec = st.st_mtim.tv_sec;
    v.mtime_nsec = st.st_mtim.tv_nsec;
    v.path = p;
    offset += v.size;
    vols.push_back(std::move(v));
  }
  s->vols_ = std::move(vols);
  s->size_ = offset;
  return s;
}

InFileStream* InFileStream::open_part(const std::string& path, int& err) {
  struct stat st;
  const int fd = plat::OpenRegularFile(path, st, O_NOFOLLOW, tq::read_side_fstat);
  if (fd < 0) {
    err = errno;
    return nullptr;
  }
  auto* s = new (std::nothrow) InFileStream;
  if (!s) {
    close(fd);
    err = ENOMEM;
    return nullptr;
  }
  Vol v;
  v.fd = fd;
  v.size = static_cast<uint64_t>(st.st_size);
  v.mtime_sec = st.st_mtim.tv_sec;
  v.mtime_nsec = st.st_mtim.tv_nsec;
  v.path = path;
  s->vols_.push_back(std::move(v));
  s->size_ = s->vols_[0].size;
  return s;
}

InFileStream* InFileStream::open_memory(const uint8_t* bytes, uint64_t size) {
  // A non-null Vol::data is what marks a memory volume, so a null image is refused here instead of
  // being read through fd -1.
  if (!bytes) return nullptr;
  auto* s = new (std::nothrow) InFileStream;
  if (!s) return nullptr;
  Vol v;
  v.size = size;
  v.data = bytes;
  s->vols_.push_back(v);
  s->size_ = size;
  return s;
}

// Opens the path again instead of asking the held descriptor, which would still show the old file
// after a replacement by rename. A file that cannot be opened or examined counts as rewritten.
// O_NONBLOCK keeps a FIFO now at that path from blocking the open.
bool InFileStream::rewritten() const {
  for (const Vol& v : vols_) {
    if (v.data) continue;
    int fd = ::open(v.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return true;
    struct stat st;
    int r = tq::read_side_fstat(fd, v.path, st);
    close(fd);
    if (r != 0 || static_cast<uint64_t>(st.st_size) != v.size || st.st_mtim.tv_sec != v.mtime_sec ||
        st.st_mtim.tv_nsec != v.mtime_nsec)
      return true;
  }
  return false;
}

// Moves the baseline of rewritten() when nothing but the nanoseconds differ: a recorded 5.1 s
// becomes 5.7 s, but a file now at 6.0 s, or of another size, keeps its old record and is still
// reported.
void InFileStream::accept_late_mtime() {
  for (Vol& v : vols_) {
    if (v.data) continue;
    int fd = ::open(v.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st;
    int r = tq::read_side_fstat(fd, v.path, st);
    close(fd);
    if (r == 0 && static_cast<uint64_t>(st.st_size) == v.size && st.st_mtim.tv_sec == v.mtime_sec)
      v.mtime_nsec = st.st_mtim.tv_nsec;
  }
}

// Binary search for the last volume starting at or before `position`. With sizes 100, 0 and 50,
// position 100 gives index 2, so an empty volume is passed over. Callers first check that the
// position is below size_, which also rules out an empty list.
size_t InFileStream::vol_at(uint64_t position) const {
  size_t lo = 0, hi = vols_.size();
  while (hi - lo > 1) {
    size_t mid = lo + (hi - lo) / 2;
    if (vols_[mid].offset <= position)
      lo = mid;
    else
      hi = mid;
  }
  return lo;
}

// Returns fewer bytes than asked at the archive's end without setting `shortRead`. The flag is
// never cleared here, so the caller must initialise it.
size_t InFileStream::peek(void* buffer, size_t length, uint64_t position, bool& shortRead) const {
  if (length == 0 || vols_.empty() || position >= size_) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  for (size_t i = vol_at(position); i < vols_.size() && done < length; ++i) {
    const Vol& v = vols_[i];
    // Becomes 0 on moving to the next volume: with sizes 100 and 50, 20 bytes at position 90 come
    // as 10 from offset 90, then 10 from 90 + 10 - 100 = 0.
    uint64_t in = position + done - v.offset;
    while (done < length && in < v.size) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(length - done, v.size - in));
      if (v.data) {
        std::memcpy(out + done, v.data + in, want);
        done += want;
        in += want;
        continue;
      }
      ssize_t r = pread_full(v.fd, out + done, want, in);
      if (r <= 0) {
        shortRead = true;
        return done;
      }
      done += static_cast<size_t>(r);
      in += static_cast<uint64_t>(r);
    }
  }
  return done;
}

HRESULT InFileStream::Read(void* data, uint32_t size, uint32_t* processed) {
  if (processed) *processed = 0;
  if (pos_ >= size_ || size == 0) return S_OK;
  const Vol& v = vols_[vol_at(pos_)];
  uint64_t in = pos_ - v.offset;
  // A read stops at the volume's end, so the caller may get less than `size` in mid-archive and
  // has to call again for the rest.
  size_t want = static_cast<size_t>(std::min<uint64_t>(size, v.size - in));
  size_t got = 0;
  if (v.data) {
    std::memcpy(data, v.data + in, want);
    got = want;
  } else {
    if (pos_ + want > archive_read_fault_at.load()) return hr_from_errno(EIO);
    ssize_t r = pread_full(v.fd, data, want, in);
    if (r < 0) return hr_from_errno(errno);
    got = static_cast<size_t>(r);
  }
  pos_ += got;
  if (processed) *processed = static_cast<uint32_t>(got);
  return S_OK;
}

HRESULT InFileStream::Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) {
  return seek_position(pos_, size_, offset, origin, newPosition);
}

HRESULT InFileStream::GetSize(uint64_t* size) {
  if (size) *size = size_;
  return S_OK;
}

MemInStream* MemInStream::make(std::string data) {
  auto* s = new (std::nothrow) MemInStream;
  if (s) s->data_ = std::move(data);
  return s;
}

HRESULT MemInStream::Read(void* data, uint32_t size, uint32_t* processed) {
  size_t n = 0;
  // The test comes before the subtraction, which would wrap if pos_ lay beyond the data.
  if (pos_ < data_.size()) n = static_cast<size_t>(std::min<uint64_t>(size, data_.size() - pos_));
  if (n) std::memcpy(data, data_.data() + pos_, n);
  pos_ += n;
  if (processed) *processed = static_cast<uint32_t>(n);
  return S_OK;
}

HRESULT MemInStream::Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) {
  return seek_position(pos_, data_.size(), offset, origin, newPosition);
}

SourceStream* SourceStream::make(int fd, const struct stat& status, const std::string& path,
                                 uint64_t expected, tq_progress* progress, uint64_t item,
                                 SourceLog* log) {
  auto* s = new (std::nothrow) SourceStream;
  if (!s) {
    close(fd);
    return nullptr;
  }
  s->fd_ = fd;
  s->path_ = path;
  s->expected_ = expected;
  // Device, inode, size and times are the baseline that the destructor compares with.
  s->dev_ = static_cast<uint64_t>(status.st_dev);
  s->ino_ = static_cast<uint64_t>(status.st_ino);
  s->st_size_ = status.st_size;
  s->mtime_sec_ = status.st_mtim.tv_sec;
  s->mtime_nsec_ = status.st_mtim.tv_nsec;
  s->progress_ = progress;
  s->item_ = item;
  s->log_ = log;
  return s;
}

void SourceStream::mark_changed() {
  if (!log_) return;
  std::lock_guard<std::mutex> guard(log_->lock);
  log_->changed.insert(item_);
}

SourceStream::~SourceStream() {
  if (fd_ < 0) return;
  struct stat st;
  // Checked at the end of the stream's life so that writes made during the reading are noticed
  // too. A failing fstat counts as a change.
  if (fstat(fd_, &st) != 0 || static_cast<uint64_t>(st.st_dev) != dev_ ||
      static_cast<uint64_t>(st.st_ino) != ino_ || st.st_size != st_size_ ||
      st.st_mtim.tv_sec != mtime_sec_ || st.st_mtim.tv_nsec != mtime_nsec_)
    mark_changed();
  close(fd_);
}

HRESULT SourceStream::Read(void* data, uint32_t size, uint32_t* processed) {
  if (processed) *processed = 0;
  if (progress_ && progress_->wait_if_paused()) return E_ABORT;
  if (size == 0) return S_OK;
  ssize_t r;
  do {
    r = read(fd_, data, size);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    // Saved before the lock and strerror, which may alter errno. emplace keeps the first error of
    // an item.
    int e = errno;
    if (log_) {
      std::lock_guard<std::mutex> guard(log_->lock);
      log_->read_errors.emplace(item_, std::strerror(e));
    }
    return hr_from_errno(e);
  }
  // The file ended before the size it had when opened, so it was cut short meanwhile.
  if (r == 0 && pos_ < static_cast<uint64_t>(st_size_)) mark_changed();
  pos_ += static_cast<uint64_t>(r);
  if (processed) *processed = static_cast<uint32_t>(r);
  // reported_ is a high-water mark: bytes read again after a seek back are not counted twice.
  if (pos_ > reported_) {
    // The remainder carries over so that rounding loses nothing. At scale 1/3, three reads of 10
    // bytes add 3, 3 and 4, with remainders 1, 2 and 0. The product needs 128 bits because both
    // factors have 64.
    unsigned __int128 units =
        static_cast<unsigned __int128>(pos_ - reported_) * scale_num_ + scale_rem_;
    if (progress_) progress_->bytes_done.fetch_add(static_cast<uint64_t>(units / scale_den_));
    scale_rem_ = static_cast<uint64_t>(units % scale_den_);
    reported_ = pos_;
  }
  return S_OK;
}

HRESULT SourceStream::Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) {
  // Origins 0, 1 and 2 equal SEEK_SET, SEEK_CUR and SEEK_END, so the value goes to lseek
  // unchanged.
  if (origin > 2) return STG_E_INVALIDFUNCTION;
  off_t r = lseek(fd_, static_cast<off_t>(offset), static_cast<int>(origin));
  if (r < 0) return errno == EINVAL ? E_NEGATIVE_SEEK : hr_from_errno(errno);
  pos_ = static_cast<uint64_t>(r);
  if (newPosition) *newPosition = pos_;
  return S_OK;
}

HRESULT SourceStream::GetSize(uint64_t* size) {
  // A file that has grown reports at least what was read: expected 100 with pos_ at 120 gives 120.
  if (size) *size = std::max(expected_, pos_);
  return S_OK;
}

}  // namespace tq::sz
