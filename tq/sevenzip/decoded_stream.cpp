/*
 * Turns one archive item, or a gzip source, into a stream that can be read and sought although its
 * decoder only runs forward. A worker thread pushes decoded chunks into a bounded Pipe, and pull
 * takes them out on the reader's side, filling the head and then the spool on the way. Read tries
 * the head, then the spool, then the running pass, and move_to restarts decoding when the wanted
 * offset lies behind it. The Pipe's lock guards its queue and end state, while the position, head,
 * tail and spool belong to the reading side and have no lock. A pass has to be stopped and joined
 * before the next one starts.
 */
#include "tq/sevenzip/decoded_stream.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

#include "tq/core/settings.h"

namespace tq::sz {

std::atomic<bool> spool_unnamed_refused{false};

namespace {

constexpr size_t kBlock = 1u << 20;
constexpr uint64_t kSpoolShare = 4;  // the spool takes at most free space / kSpoolShare

int temporary_file(const std::string& dir) {
  int fd = -1;
  // The seam sets the errno a real refusal would give, so the same test below leads to the named
  // file.
  if (spool_unnamed_refused.load())
    errno = EOPNOTSUPP;
  else
    fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Only errors that mean unnamed files are unsupported go on to the named file; others, such as a
  // missing directory or no permission, return -1 at once.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  // A file system without unnamed files: a named one, unlinked at once.
  std::string name = dir + "/.tq-decoded-XXXXXX";
  fd = mkostemp(name.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return -1;
  if (::unlink(name.c_str()) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::atomic<uint64_t> spool_cap{4ULL << 30};
std::atomic<uint64_t> spool_write_fault_at{~uint64_t(0)};

std::unique_ptr<Spool> Spool::make() {
  // An unusable $TMPDIR means no spool, never a file elsewhere.
  const char* env = std::getenv("TMPDIR");
  int fd = -1;
  try {
    fd = temporary_file(env && *env ? env : P_tmpdir);
  } catch (const std::bad_alloc&) {  // the name could not be made: no spool, as without room
  }
  if (fd < 0) return nullptr;
  struct statvfs fs;
  uint64_t room = 0;
  // If the call fails, room stays 0 and no spool is made; if the product overflows, room becomes
  // the largest value and the cap decides. With 8 GiB free the limit is 2 GiB; with 40 GiB free
  // the quarter is 10 GiB and the default cap of 4 GiB wins.
  if (::fstatvfs(fd, &fs) == 0 &&
      __builtin_mul_overflow(static_cast<uint64_t>(fs.f_bavail), static_cast<uint64_t>(fs.f_frsize),
                             &room))
    room = ~uint64_t(0);
  const uint64_t limit = std::min(spool_cap.load(), room / kSpoolShare);
  if (limit == 0) {
    ::close(fd);
    return nullptr;
  }
  // The Spool owns the descriptor from here on and closes it in its destructor; when the
  // allocation fails nobody does, hence the close below.
  std::unique_ptr<Spool> s(new (std::nothrow) Spool(fd, limit));
  if (!s) ::close(fd);
  return s;
}

Spool::~Spool() { ::close(fd_); }

bool Spool::append(const uint8_t* bytes, size_t count) {
  // size_ never exceeds limit_, so the subtraction cannot wrap, as adding count to size_ first
  // might.
  if (count > limit_ - size_) return false;
  if (size_ + count > spool_write_fault_at.load()) return false;
  size_t done = 0;
  while (done < count) {
    const ssize_t w = ::pwrite(fd_, bytes + done, count - done, static_cast<off_t>(size_ + done));
    if (w < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, or the loop might never finish.
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  // The size moves only after the whole block is written, so a failed append never exposes a
  // partial one to read.
  size_ += count;
  return true;
}

bool Spool::read(uint64_t offset, uint8_t* destination, size_t count) const {
  if (offset > size_ || count > size_ - offset) return false;
  size_t done = 0;
  while (done < count) {
    const ssize_t r =
        ::pread(fd_, destination + done, count - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// Input is cut into pieces of at most 1 MiB, so 2.5 MiB queues as 1, 1 and 0.5 MiB and the reader
// can start on the first while the producer waits for room. On failure the pieces already queued
// stay there.
HRESULT DecodedStream::Pipe::push(const uint8_t* bytes, size_t count) {
  std::unique_lock<std::mutex> guard(lock);
  size_t done = 0;
  while (done < count) {
    size_t piece = std::min(count - done, kBlock);
    for (;;) {
      if (stop) return E_ABORT;
      // Cancel is tested before room: a cancelled operation fails its next write even when
      // the pipe has room.
      if (cancelled()) return E_ABORT;
      if (buffered + piece <= kPipeLimit) break;
      // The wait is timed because setting the cancel flag notifies nobody; a producer facing a
      // full pipe sees it within about 100 ms.
      space.wait_for(guard, std::chrono::milliseconds(100));
    }
    try {
      chunks.emplace_back(bytes + done, bytes + done + piece);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    buffered += piece;
    done += piece;
    data.notify_one();
  }
  return S_OK;
}

HRESULT PipeOut::Write(const void* data, uint32_t size, uint32_t* processed) {
  if (processed) *processed = 0;
  if (size == 0) return S_OK;
  HRESULT hr = pipe_->push(static_cast<const uint8_t*>(data), size);
  // Reported all or nothing: after a failure processed stays 0 even if some pieces were queued.
  if (hr == S_OK && processed) *processed = size;
  return hr;
}

// Gives the library a point at which to stop even while it writes nothing for this item.
HRESULT PipeCallback::SetCompleted(const uint64_t*) {
  std::lock_guard<std::mutex> guard(pipe_->lock);
  return pipe_->stop || pipe_->cancelled() ? E_ABORT : S_OK;
}

HRESULT PipeCallback::GetStream(uint32_t index, ISequentialOutStream** out, int32_t askMode) {
  if (!out) return S_OK;
  *out = nullptr;
  // Other items, and modes other than extraction, get a null stream with S_OK, so nothing of
  // theirs enters the pipe.
  if (index != item_ || askMode != kAskExtract) return S_OK;
  auto* stream = new (std::nothrow) PipeOut(pipe_);
  if (!stream) return E_OUTOFMEMORY;
  stream->AddRef();
  *out = stream;
  return S_OK;
}

HRESULT PipeCallback::SetOperationResult(int32_t result) {
  std::lock_guard<std::mutex> guard(pipe_->lock);
  pipe_->result = result;
  return S_OK;
}

// No password is offered: an encrypted item cannot be decoded this way.
HRESULT PipeCallback::CryptoGetTextPassword(BSTR* password) {
  if (password) *password = nullptr;
  return E_ABORT;
}

void inflate_gzip_members(InFileStream* source, DecodedStream::Pipe& pipe) {
  int result = 0;
  HRESULT hr = S_OK;
  z_stream z;
  std::memset(&z, 0, sizeof z);
  std::vector<uint8_t> in, out;
  bool ready = false;
  try {
    in.resize(kBlock);
    out.resize(kBlock);
    // 31 is the largest window, 15 bits, plus 16, which makes zlib expect a gzip header and
    // trailer and check the latter.
    ready = inflateInit2(&z, 31) == Z_OK;
  } catch (const std::bad_alloc&) {
  }
  if (!ready) {
    result = kOpDataError;
    hr = E_OUTOFMEMORY;
  } else {
    uint64_t inputAt = 0;  // offset of the next byte to peek
    bool inputEnded = false;
    bool memberEnded = false;
    size_t have = 0;  // valid bytes in `in` from z.next_in
    auto refill = [&](size_t keep) -> bool {
      // `keep` bytes at z.next_in move to the front; the rest of the block is peeked.
      if (keep) std::memmove(in.data(), z.next_in, keep);
      bool shortRead = false;
      size_t got = source->peek(in.data() + keep, kBlock - keep, inputAt, shortRead);
      if (shortRead) return false;
      if (got == 0) inputEnded = true;
      inputAt += got;
      have = keep + got;
      z.next_in = in.data();
      z.avail_in = static_cast<uInt>(have);
      return true;
    };
    for (;;) {
      if (z.avail_in == 0 && !inputEnded && !refill(0)) {
        result = kOpDataError;
        break;
      }
      // This test precedes the one for exhausted input, so a source that ends right after a member
      // finishes with result 0 and not as truncated.
      if (memberEnded) {
        // Two bytes are needed to recognise another member. If a block ends just after 0x1F,
        // refill(1) moves that byte to the front and reads on behind it.
        if (z.avail_in == 1) {
          if (inputEnded || z.next_in[0] != 0x1F) break;
          if (!refill(1)) {
            result = kOpDataError;
            break;
          }
        }
        // Anything after the last member that is not another member is ignored.
        if (z.avail_in < 2 || z.next_in[0] != 0x1F || z.next_in[1] != 0x8B) break;
        // The reset leaves next_in and avail_in alone, so decoding goes on at the new member's
        // first byte.
        inflateReset(&z);
        memberEnded = false;
      }
      if (z.avail_in == 0 && inputEnded) {
        result = kOpUnexpectedEnd;
        break;
      }
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      int zr = inflate(&z, Z_NO_FLUSH);
      size_t produced = out.size() - z.avail_out;
      // Output is pushed before the return code is judged, so the bytes decoded ahead of an error
      // still reach the reader.
      if (produced) {
        HRESULT pushed = pipe.push(out.data(), produced);
        if (pushed != S_OK) {
          hr = pushed;
          result = 0;
          break;
        }
      }
      if (zr == Z_STREAM_END) {
        memberEnded = true;
      } else if (zr == Z_BUF_ERROR && z.avail_in == 0) {
        // more input needed
      } else if (zr != Z_OK) {
        const char* msg = z.msg ? z.msg : "";
        result = std::strstr(msg, "incorrect data check") || std::strstr(msg, "incorrect length check")
                     ? kOpCRCError
                     : kOpDataError;
        break;
      }
    }
    inflateEnd(&z);
  }
  // Result, hr and done are set under one lock, so a reader that sees done also sees the final
  // values of the other two.
  std::lock_guard<std::mutex> guard(pipe.lock);
  pipe.result = result;
  pipe.hr = hr;
  pipe.done = true;
  pipe.data.notify_all();
}

DecodedStream* DecodedStream::make(IInArchive* archive, uint32_t item) {
  auto* s = new (std::nothrow) DecodedStream;
  if (!s) return nullptr;
  s->archive_ = Ref<IInArchive>(archive);
  s->item_ = item;
  return s;
}

// Joins the worker first; destroying a joinable std::thread would terminate the process.
DecodedStream::~DecodedStream() { stop(); }

// Needs the previous pass stopped, since assigning to a joinable thread terminates. Each pass gets
// a new Pipe, so old stop and done flags cannot leak into it. The head, spool, ended and total
// survive, as they describe the item and not the pass.
void DecodedStream::start() {
  auto p = std::make_shared<Pipe>();
  p->cancel = cancel;
  chunk_.clear();
  chunk_pos_ = 0;
  decoded = 0;
  InFileStream* gz = gzip_source.get();
  IInArchive* arc = archive_.get();
  uint32_t item = item_;
  // The worker holds its own references: the pass outlives nothing it uses.
  Ref<InFileStream> gzRef(gz);
  Ref<IInArchive> arcRef(arc);
  worker_ = tq::start_thread([p, gzRef, arcRef, item] {
    if (gzRef) {
      inflate_gzip_members(gzRef.get(), *p);
      return;
    }
    HRESULT hr = E_FAIL;
    auto* cb = new (std::nothrow) PipeCallback(p, item);
    if (cb) {
      cb->AddRef();
      hr = arcRef ? arcRef->Extract(&item, 1, 0, cb) : E_FAIL;
    } else {
      hr = E_OUTOFMEMORY;
    }
    {
      std::lock_guard<std::mutex> guard(p->lock);
      p->done = true;
      p->hr = hr;
      p->data.notify_all();
    }
    if (cb) cb->Release();
  });
  // Set only once the thread exists: if starting it throws, pipe stays null and move_to can clean
  // up.
  pipe = std::move(p);
  ++passes;
}

void DecodedStream::stop() {
  if (pipe) {
    {
      std::lock_guard<std::mutex> guard(pipe->lock);
      // Stop is set and announced before the join, because the worker may be waiting for room in
      // push. The lock is released first, as the worker needs it to wake and to finish.
      pipe->stop = true;
      pipe->space.notify_all();
    }
    if (worker_.joinable()) worker_.join();
    pipe.reset();
  }
  chunk_.clear();
  chunk_pos_ = 0;
}

// Returns at most what is left of one chunk, so callers loop for more. A null destination discards
// the bytes, yet they still feed the head and the spool.
size_t DecodedStream::pull(uint8_t* destination, size_t count) {
  if (!pipe || count == 0) return 0;
  if (chunk_pos_ >= chunk_.size()) {
    std::unique_lock<std::mutex> guard(pipe->lock);
    // Only a chunk or done ends this wait, so a producer must set done on each way out.
    pipe->data.wait(guard, [this] { return !pipe->chunks.empty() || pipe->done; });
    if (pipe->chunks.empty()) {
      // An aborted pass says nothing about the item's length, so ended and total stay as they
      // were. A result still at -1 means none was reported, and counts as a data error.
      if (pipe->hr != E_ABORT) {
        ended = true;
        total = decoded;
        result = pipe->result == -1 ? kOpDataError : pipe->result;
      }
      return 0;
    }
    chunk_ = std::move(pipe->chunks.front());
    pipe->chunks.pop_front();
    pipe->buffered -= chunk_.size();
    chunk_pos_ = 0;
    pipe->space.notify_one();
  }
  size_t n = std::min(count, chunk_.size() - chunk_pos_);
  if (destination) std::memcpy(destination, chunk_.data() + chunk_pos_, n);
  // The head grows only when these bytes start exactly at its end; a repeated pass over bytes it
  // already holds adds nothing.
  if (decoded == head.size() && head.size() < kHeadLimit)
    head.append(reinterpret_cast<const char*>(chunk_.data() + chunk_pos_),
                std::min(n, kHeadLimit - head.size()));
  // Must run before decoded advances, because keep takes decoded as the offset of these bytes.
  keep(chunk_.data() + chunk_pos_, n);
  chunk_pos_ += n;
  decoded += n;
  return n;
}

HRESULT DecodedStream::move_to(uint64_t offset) {
  if (ended && offset >= total) return S_OK;
  if (!pipe || offset < decoded) {
    stop();
    try {
      start();
    } catch (const std::exception&) {
      stop();
      return E_OUTOFMEMORY;
    }
  }
  while (decoded < offset) {
    if (cancelled()) return E_ABORT;
    // Pulling nothing ends the loop with S_OK short of the offset; Read then looks at ended and
    // total.
    if (pull(nullptr, static_cast<size_t>(std::min<uint64_t>(offset - decoded, kBlock))) == 0) break;
  }
  return cancelled() ? E_ABORT : S_OK;
}

HRESULT DecodedStream::drain() {
  if (ended) return S_OK;
  if (!pipe) {
    // A position inside the head is raised to the head's end, so that pull lands exactly there and
    // the head can go on growing.
    HRESULT hr = move_to(std::max<uint64_t>(pos, head.size()));
    if (hr != S_OK) return hr;
  }
  while (!ended) {
    if (cancelled()) return E_ABORT;
    if (pull(nullptr, kBlock) == 0) break;
  }
  return S_OK;
}

void DecodedStream::keep(const uint8_t* bytes, size_t n) {
  if (spool_off_) return;
  // Every pass starts at 0, so the spool grows only at its own end, right after the head.
  const uint64_t have = kHeadLimit + (spool_ ? spool_->size() : 0);
  const uint64_t end = decoded + n;
  // Bytes that would leave a gap, or are already held, are skipped. Example: with 1048000 bytes
  // decoded and in the head, a piece of 2000 first fills the head with 576; have is then 1048576,
  // end is 1050000, and the last 1424 bytes go to the spool.
  if (have < decoded || have >= end || head.size() < kHeadLimit) return;
  if (!spool_) spool_ = Spool::make();
  if (!spool_ || !spool_->append(bytes + (have - decoded), static_cast<size_t>(end - have))) {
    spool_.reset();
    spool_off_ = true;
  }
}

bool DecodedStream::read_spool(uint8_t* destination, uint32_t size, size_t& n) {
  const uint64_t end = spool_end();
  if (pos < kHeadLimit || pos >= end) return false;
  // A read crossing the spool's end is cut short there, and the next one continues from the
  // decoder.
  n = static_cast<size_t>(std::min<uint64_t>(size, end - pos));
  if (spool_->read(pos - kHeadLimit, destination, n)) return true;
  spool_.reset();
  spool_off_ = true;
  n = 0;
  return false;
}

// Keeps the last 512 bytes handed out by Read, in the order they were read, whatever seeks came
// between.
void DecodedStream::note_read(const uint8_t* bytes, size_t n) {
  constexpr size_t kTail = 512;
  if (n >= kTail) {
    tail.assign(reinterpret_cast<const char*>(bytes + n - kTail), kTail);
    return;
  }
  tail.append(reinterpret_cast<const char*>(bytes), n);
  if (tail.size() > kTail) tail.erase(0, tail.size() - kTail);
}

HRESULT DecodedStream::Read(void* data, uint32_t size, uint32_t* processed) {
  if (processed) *processed = 0;
  if (size == 0) return S_OK;
  if (cancelled()) return E_ABORT;
  auto* out = static_cast<uint8_t*>(data);
  size_t n = 0;
  if (pos < head.size()) {
    n = static_cast<size_t>(std::min<uint64_t>(size, head.size() - pos));
    std::memcpy(out, head.data() + pos, n);
  } else {
    if (ended && pos >= total) return S_OK;
    if (!read_spool(out, size, n)) {
      // A pass already standing at pos is simply continued; otherwise move_to skips forward or
      // starts again.
      if (!pipe || pos != decoded) {
        HRESULT hr = move_to(pos);
        if (hr != S_OK) return hr;
        if (ended && pos >= total) return S_OK;
      }
      n = pull(out, size);
    }
  }
  note_read(out, n);
  pos += n;
  if (processed) *processed = static_cast<uint32_t>(n);
  return S_OK;
}

HRESULT DecodedStream::Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) {
  // Nothing is decoded for a seek: until the end has been found, kUnknownEnd stands in for the
  // size.
  return seek_position(pos, ended ? total : kUnknownEnd, offset, origin, newPosition);
}

bool looks_like_tar(const std::string& bytes) {
  if (bytes.size() < 512) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  if (std::memcmp(b + 257, "ustar", 5) == 0) return true;
  // Without the magic only the checksum can decide, and a block with an empty name, such as one of
  // zeros, is turned down first.
  if (b[0] == 0) return false;
  uint64_t sumUnsigned = 0;
  int64_t sumSigned = 0;
  for (size_t i = 0; i < 512; ++i) {
    // The checksum field itself counts as eight spaces, as tar defines it. Both sums are kept
    // because some old writers added the bytes as signed values.
    unsigned char c = (i >= 148 && i < 156) ? 0x20 : b[i];
    sumUnsigned += c;
    sumSigned += static_cast<signed char>(c);
  }
  size_t i = 148;
  while (i < 156 && (b[i] == ' ' || b[i] == 0)) ++i;
  uint64_t value = 0;
  bool digit = false;
  // Reads octal digits up to a space or NUL: 001750 gives 1000. Any other character, or a field
  // without digits, means no tar header.
  for (; i < 156; ++i) {
    if (b[i] >= '0' && b[i] <= '7') {
      value = value * 8 + (b[i] - '0');
      digit = true;
    } else if (digit && (b[i] == ' ' || b[i] == 0)) {
      break;
    } else {
      return false;
    }
  }
  if (!digit) return false;
  return static_cast<int64_t>(value) == sumSigned || value == sumUnsigned;
}

}  // namespace tq::sz
