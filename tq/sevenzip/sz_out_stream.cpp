/*
 * Maps one logical byte stream onto a single file or a row of equal volumes. Write gathers
 * adjoining bytes in buf_, and pass_buffer hands them to raw_pwrite, which cuts them at volume
 * borders and creates or reopens the volume each piece needs. open has to come first, since it
 * stores the place and creates volume 0; commit then flushes, closes and places the files, while
 * discard, which the destructor also runs, drops what is left. The first error stays in error_ and
 * makes later writes fail.
 */
#include "tq/sevenzip/sz_out_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "tq/core/file_feed.h"
#include "tq/core/files.h"
#include "tq/core/names.h"

namespace tq::sz {

OutArcStream* OutArcStream::make() { return new (std::nothrow) OutArcStream; }

OutArcStream::~OutArcStream() { discard(); }

void OutArcStream::fail(int error_number) {
  // Only the first error is kept: ENOSPC followed by EIO stays ENOSPC. Zero and negative numbers
  // become EIO, so error_ is nonzero after every call.
  if (error_ == 0) error_ = error_number > 0 ? error_number : EIO;
}

HRESULT OutArcStream::failed() const { return hr_from_errno(error_); }

tq_result OutArcStream::open(const OutputPlace& place, uint64_t volume_size) {
  place_ = place;
  // A volume size of 0 stands for one unsplit file in all the arithmetic below.
  vol_size_ = place.split ? volume_size : 0;
  try {
    // Write never lets the buffer outgrow this size, so once the reserve succeeds, filling it
    // needs no further memory.
    buf_.reserve(kBufferSize);
  } catch (const std::bad_alloc&) {
    fail(ENOMEM);
    return TQ_CANNOT_WRITE;
  }
  if (!ensure_volume(0)) {
    if (place_.feed) place_.feed->stop();
    return TQ_CANNOT_WRITE;
  }
  if (place_.feed) {
    // Only one plain file can be followed; the reader gets a descriptor of its own.
    if (vol_size_ == 0)
      place_.feed->start(::fcntl(vols_[0].fd, F_DUPFD_CLOEXEC, 0));
    else
      place_.feed->stop();
  }
  return TQ_OK;
}

bool OutArcStream::ensure_volume(uint64_t index) {
  // Missing volumes are created in order even when a write skips ahead, so vols_[n] is always
  // volume n.
  while (vols_.size() <= index) {
    const size_t n = vols_.size();
    const std::string final_name =
        vol_size_ ? OutputPlace::part_name(place_.requested, n) : place_.requested;
    int fd = -1;
    std::string name;
    for (int attempt = 1; fd < 0; ++attempt) {
      name = namer ? namer(final_name) : temp_name(final_name, ".tqtmp-");
      // O_EXCL refuses a name that already exists instead of opening that file. Only EEXIST leads
      // to another name, up to 20 tries; other errors end the search at once.
      fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC | O_CREAT | O_EXCL, 0644);
      if (fd >= 0) break;
      if (errno != EEXIST || attempt >= kNameTries) {
        fail(errno);
        return false;
      }
    }
    unfinished_add(name);
    vols_.push_back({fd, std::move(name)});
    // With kRecentOpen at 16, adding the 18th volume closes volume 1, which leaves volume 0 and
    // the newest 16 open and so bounds the descriptors in use.
    if (vols_.size() >= kRecentOpen + 2 && !close_volume(vols_.size() - (kRecentOpen + 1)))
      return false;
  }
  return true;
}

bool OutArcStream::close_volume(size_t index) {
  Vol& v = vols_[index];
  if (v.fd < 0) return true;
  int e = 0;
  // ENOTSUP and EINVAL mean the file system cannot sync this file, which is not counted as a
  // failed write.
  if (!place_.scratch && ::fsync(v.fd) != 0 && errno != ENOTSUP && errno != EINVAL)
    e = errno ? errno : EIO;
  if (::close(v.fd) != 0 && !e) e = errno ? errno : EIO;
  v.fd = -1;
  if (e) {
    fail(e);
    return false;
  }
  return true;
}

bool OutArcStream::reopen_volume(size_t index) {
  Vol& v = vols_[index];
  if (v.fd >= 0) return true;
  // Neither O_CREAT nor O_TRUNC is given: the bytes already written stay, and a vanished file is
  // an error.
  v.fd = ::open(v.path.c_str(), O_RDWR | O_CLOEXEC);
  if (v.fd < 0) {
    fail(errno);
    return false;
  }
  return true;
}

bool OutArcStream::raw_pwrite(const uint8_t* data, uint64_t count, uint64_t position) {
  while (count > 0) {
    // With volumes of 100 bytes, 100 bytes at position 250 become 50 bytes at offset 50 of volume
    // 2, then 50 bytes at the start of volume 3.
    const uint64_t k = vol_size_ ? position / vol_size_ : 0;
    const uint64_t in = vol_size_ ? position % vol_size_ : position;
    if (!ensure_volume(k)) return false;
    // A volume that was closed is opened for this piece alone and closed again below, so patching
    // old volumes does not add to the open descriptors.
    const bool opened_here = vols_[k].fd < 0;
    if (opened_here && !reopen_volume(k)) return false;
    const uint64_t chunk = vol_size_ ? std::min(count, vol_size_ - in) : count;
    for (uint64_t done = 0; done < chunk;) {
      const size_t piece = static_cast<size_t>(std::min(chunk - done, kMaxPwrite));
      const ssize_t w = ::pwrite(vols_[k].fd, data + done, piece, static_cast<off_t>(in + done));
      if (w < 0 && errno == EINTR) continue;
      // A short write goes on from done; a write of 0 bytes counts as EIO, since repeating it
      // could loop forever.
      if (w <= 0) {
        fail(w < 0 ? errno : EIO);
        if (opened_here) {
          ::close(vols_[k].fd);
          vols_[k].fd = -1;
        }
        return false;
      }
      done += static_cast<uint64_t>(w);
    }
    if (opened_here && !close_volume(k)) return false;
    if (place_.feed) place_.feed->wrote(position, chunk);
    data += chunk;
    position += chunk;
    count -= chunk;
  }
  return true;
}

bool OutArcStream::pass_buffer() {
  const bool ok = raw_pwrite(buf_.data(), buf_.size(), buf_at_);
  // The buffer is emptied even after a failure; error_ then keeps a later flush of the empty
  // buffer from reporting success.
  buf_.clear();
  return ok;
}

bool OutArcStream::flush() {
  if (buf_.empty()) return error_ == 0;
  return pass_buffer();
}

HRESULT OutArcStream::Write(const void* data, uint32_t count, uint32_t* processed) {
  if (processed) *processed = 0;
  if (error_) return failed();
  if (count == 0) return S_OK;
  const auto* bytes = static_cast<const uint8_t*>(data);
  bool appended = false;
  if (!buf_.empty()) {
    // Bytes join the buffer only if they start exactly where it ends and still fit. After a Seek
    // elsewhere, the old contents are written out first.
    if (buf_at_ + buf_.size() == pos_ && buf_.size() + count <= kBufferSize) {
      buf_.insert(buf_.end(), bytes, bytes + count);
      appended = true;
    } else if (!pass_buffer()) {
      return failed();
    }
  }
  if (!appended) {
    if (count >= kBufferSize) {
      if (!raw_pwrite(bytes, count, pos_)) return failed();
    } else {
      buf_at_ = pos_;
      buf_.assign(bytes, bytes + count);
    }
  }
  pos_ += count;
  // Overwriting earlier bytes after a Seek back must not shrink the size.
  size_ = std::max(size_, pos_);
  if (processed) *processed = count;
  return S_OK;
}

HRESULT OutArcStream::Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) {
  return seek_position(pos_, size_, offset, origin, newPosition);
}

bool OutArcStream::set_length(size_t index, uint64_t length) {
  if (!reopen_volume(index)) return false;
  if (::ftruncate(vols_[index].fd, static_cast<off_t>(length)) != 0) {
    fail(errno);
    return false;
  }
  return true;
}

HRESULT OutArcStream::SetSize(uint64_t new_size) {
  // Buffered bytes go out first; written after the cut, they could make the file longer again.
  if (!buf_.empty()) {
    if (!pass_buffer()) return failed();
  } else if (error_) {
    return failed();
  }
  // Told before the cut, so that a follower never takes bytes going away for a read error.
  if (place_.feed) place_.feed->resized(new_size);
  if (vol_size_ == 0) {
    if (!set_length(0, new_size)) return failed();
  } else {
    // The index of the last volume needed: with volumes of 100 bytes, a size of 250 gives volume 2
    // holding 50 bytes, and 200 gives volume 1 holding 100. Size 0 keeps volume 0, empty.
    const uint64_t k = new_size == 0 ? 0 : (new_size - 1) / vol_size_;
    while (vols_.size() > k + 1) {
      abandon_temporary(vols_.back().fd, vols_.back().path);
      vols_.pop_back();
    }
    const size_t before = vols_.size();
    if (!ensure_volume(k)) return failed();
    // Volumes passed over on the way to a larger size are whole volumes of zeros.
    for (size_t i = before ? before - 1 : 0; i < k; ++i) {
      const Vol& v = vols_[i];
      const int r = v.fd >= 0 ? ::ftruncate(v.fd, static_cast<off_t>(vol_size_))
                              : ::truncate(v.path.c_str(), static_cast<off_t>(vol_size_));
      if (r != 0) {
        fail(errno);
        return failed();
      }
    }
    if (!set_length(k, new_size - k * vol_size_)) return failed();
  }
  size_ = new_size;
  return S_OK;
}

tq_result OutArcStream::commit() {
  if (!flush()) return TQ_CANNOT_WRITE;
  // Volumes are closed before placing, so that a late sync or close error still prevents it.
  for (size_t i = 0; i < vols_.size(); ++i)
    if (!close_volume(i)) return TQ_CANNOT_WRITE;
  if (vols_.empty()) return TQ_CANNOT_WRITE;
  if (place_.mode == OutputMode::Update) keep_file_metadata(place_.requested, vols_[0].path);
  std::vector<std::string*> temporaries;
  for (Vol& v : vols_) temporaries.push_back(&v.path);
  int placing_error = 0;
  const tq_result r = place_.place(temporaries, placing_error);
  if (placing_error) fail(placing_error);
  return r;
}

void OutArcStream::discard() {
  if (error_ && place_.failure) place_.failure->exchange(error_);
  bool dropped = false;
  for (Vol& v : vols_) {
    // A volume already placed has an empty path, so after a complete commit the destructor does
    // not stop the feed.
    dropped = dropped || !v.path.empty();
    abandon_temporary(v.fd, v.path);
  }
  if (dropped && place_.feed) place_.feed->stop();
}

}  // namespace tq::sz
