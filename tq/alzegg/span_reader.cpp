/*
 * Presents pieces of several files or memory blocks as one continuous run of bytes. Sources are
 * opened first, then add_span() appends their pieces in stream order, and pread() maps a stream
 * position back to source and offset. HeaderCursor reads small fields on top of this through a
 * buffered window.
 */
#include "tq/alzegg/span_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/fs/RegularFile.h"
#include "tq/core/files.h"

namespace tq {
namespace {

constexpr uint64_t kMaxReadPerCall = 1073741824;  // 1 GiB per system read

}  // namespace

SpanReader::~SpanReader() {
  for (const File& f : files_)
    if (f.fd >= 0) ::close(f.fd);
}

int SpanReader::open_file(const std::string& path) {
  struct stat st;
  const int fd = plat::OpenRegularFile(path, st, 0, read_side_fstat);
  if (fd < 0) return -1;
  File f;
  f.fd = fd;
  f.size = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
  f.path = path;
  files_.push_back(std::move(f));
  return static_cast<int>(files_.size() - 1);
}

// The bytes are not copied: data must outlive the reader.
int SpanReader::open_memory(const uint8_t* data, uint64_t size) {
  if (!data) return -1;
  File f;
  f.size = size;
  f.data = data;
  files_.push_back(std::move(f));
  return static_cast<int>(files_.size() - 1);
}

void SpanReader::add_span(int file, uint64_t offset, uint64_t length) {
  // Empty spans are dropped so that starts strictly increase, which find() relies on.
  if (length == 0) return;
  spans_.push_back(Span{file, offset, length, total_});
  total_ += length;
}

// Binary search for the last span starting at or before pos; callers first make sure that pos is
// below total_. With starts 0, 100 and 250, position 120 narrows 0..3 to 1..3 and then 1..2,
// giving span 1.
size_t SpanReader::find(uint64_t pos) const {
  size_t lo = 0, hi = spans_.size();
  while (lo != hi && hi - lo != 1) {
    size_t mid = (lo + hi) / 2;
    if (pos < spans_[mid].start)
      hi = mid;
    else
      lo = mid;
  }
  return lo;
}

uint64_t SpanReader::span_end(uint64_t pos) const {
  if (spans_.empty() || pos >= total_) return total_;
  const Span& s = spans_[find(pos)];
  return s.start + s.length;
}

uint64_t SpanReader::disk_size() const {
  uint64_t sum = 0;
  for (const File& f : files_) sum += f.size;
  return sum;
}

bool SpanReader::read_at(const File& f, uint8_t* dst, uint64_t length, uint64_t offset) const {
  if (f.fd < 0) {
    // Compared by subtraction, so a huge offset plus length cannot wrap round.
    if (!f.data || offset > f.size || f.size - offset < length) return false;
    if (length) std::memcpy(dst, f.data + offset, length);
    return true;
  }
  while (length > 0) {
    const size_t chunk = static_cast<size_t>(std::min(length, kMaxReadPerCall));
    ssize_t got = ::pread(f.fd, dst, chunk, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The file ended before length bytes were read; a short read is a failure, never a partial
    // success.
    if (got == 0) return false;
    dst += got;
    offset += static_cast<uint64_t>(got);
    length -= static_cast<uint64_t>(got);
  }
  return true;
}

bool SpanReader::pread_file(int file, void* dst, uint64_t length, uint64_t offset) const {
  if (file < 0 || static_cast<size_t>(file) >= files_.size()) return false;
  return read_at(files_[file], static_cast<uint8_t*>(dst), length, offset);
}

bool SpanReader::pread(void* dst, uint64_t length, uint64_t pos) const {
  uint8_t* out = static_cast<uint8_t*>(dst);
  while (length > 0) {
    if (spans_.empty() || pos >= total_) return false;
    const Span& s = spans_[find(pos)];
    if (s.file < 0 || static_cast<size_t>(s.file) >= files_.size()) return false;
    const uint64_t inside = pos - s.start;
    // Cut at the span's end; the next round goes on in the following span, perhaps in another
    // file.
    const uint64_t n = std::min(length, s.length - inside);
    if (!read_at(files_[s.file], out, n, s.offset + inside)) return false;
    out += n;
    pos += n;
    length -= n;
  }
  return true;
}

HeaderCursor::HeaderCursor(const SpanReader* r, size_t window_size)
    : reader(r), window(window_size, 0) {}

// Makes n bytes at pos available in the window, without moving pos. False if fewer remain in the
// stream or the read fails.
bool HeaderCursor::ensure(uint64_t n) {
  // Written so that a position or length near 2^64 cannot wrap into the window.
  if (pos >= window_start && pos - window_start <= window_len &&
      n <= window_len - (pos - window_start))
    return true;
  const uint64_t total = reader->total();
  if (pos > total || total - pos < n) return false;
  // Reads a full window ahead where the stream allows, so that the fields after this one need no
  // new read.
  uint64_t c = std::min<uint64_t>(total - pos, window.size());
  if (c < n) {
    // The read below overwrites the window whole, so a fresh buffer will do.
    if (window.size() < n) std::vector<uint8_t>(static_cast<size_t>(n), 0).swap(window);
    c = n;
  }
  // A failed read may have overwritten part of the old window: forget it.
  window_len = 0;
  if (!reader->pread(window.data(), c, pos)) return false;
  window_start = pos;
  window_len = c;
  return true;
}

template <typename T>
bool HeaderCursor::field(T& out) {
  if (!ensure(sizeof(T))) return false;
  const uint8_t* p = window.data() + (pos - window_start);
  T v = 0;
  // Little-endian, built from the last byte down: bytes 34 12 give 0x12, then 0x1234. If ensure()
  // fails, out and pos stay as they were.
  for (size_t i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | p[i]);
  out = v;
  pos += sizeof(T);
  return true;
}

bool HeaderCursor::u8(uint8_t& out) { return field(out); }
bool HeaderCursor::u16(uint16_t& out) { return field(out); }
bool HeaderCursor::u32(uint32_t& out) { return field(out); }
bool HeaderCursor::u64(uint64_t& out) { return field(out); }

}  // namespace tq
