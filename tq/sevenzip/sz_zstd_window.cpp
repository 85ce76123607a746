#include <algorithm>
#include <functional>
#include <string>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "platform/formats/ByteOrder.h"
#include "tq/crypto/winzip_aes.h"
#include "tq/crypto/zip_crypto.h"
#include "tq/sevenzip/header_scan.h"
#include "tq/sevenzip/stream_read.h"
#include "tq/sevenzip/sz_zstd.h"

namespace tq::sz {

const uint64_t kZstdWindowMax = uint64_t{1} << ZSTD_WINDOWLOG_LIMIT_DEFAULT;
const char* const kZstdWindowRefusal = "zstd data asking for a window above 128 MiB";

namespace {

using plat::bytes::Le16;

// Up to n bytes at an offset of the data walked; fewer at its end.
using ReadAt = std::function<std::string(uint64_t offset, size_t n)>;

// Small positioned reads through one buffer: block headers are a few bytes apart or far.
// Offsets never go back, so a reader that decrypts sequentially can serve it.
class Peeker {
 public:
  explicit Peeker(ReadAt read) : read_(std::move(read)) {}
  // Up to n bytes at the offset; `have` tells how many exist there.
  const uint8_t* at(uint64_t offset, size_t n, size_t& have) {
    const bool inside = loaded_ && offset >= base_ && offset - base_ <= buf_.size();
    const bool whole = inside && offset - base_ + n <= buf_.size();
    const bool at_end = inside && buf_.size() < kChunk;  // the buffer reaches the end
    if (!whole && !at_end) {
      buf_ = read_(offset, kChunk);
      base_ = offset;
      loaded_ = true;
    }
    const uint64_t in = offset - base_;
    have = static_cast<size_t>(std::min<uint64_t>(n, buf_.size() - in));
    return reinterpret_cast<const uint8_t*>(buf_.data()) + in;
  }

 private:
  static constexpr size_t kChunk = 4096;
  ReadAt read_;
  std::string buf_;
  uint64_t base_ = 0;
  bool loaded_ = false;
};

uint64_t window_needed(ReadAt read, const std::atomic<uint8_t>* cancel) {
  Peeker peek(std::move(read));
  uint64_t off = 0, most = 0, blocks = 0;
  for (;;) {
    size_t have = 0;
    const uint8_t* p = peek.at(off, ZSTD_FRAMEHEADERSIZE_MAX, have);
    ZSTD_frameHeader h;
    if (have < 4 || ZSTD_getFrameHeader(&h, p, have) != 0) return most;
    if (h.frameType == ZSTD_skippableFrame) {
      // (The library leaves headerSize unset for these.)
      if (h.frameContentSize > UINT64_MAX - off - ZSTD_SKIPPABLEHEADERSIZE) return most;
      off += ZSTD_SKIPPABLEHEADERSIZE + h.frameContentSize;
      continue;
    }
    most = std::max<uint64_t>(most, h.windowSize);
    if (most > kZstdWindowMax) return most;
    off += h.headerSize;
    for (;;) {
      if ((++blocks & 0xFFF) == 0 && cancel && (cancel->load() & 1)) return most;
      p = peek.at(off, 3, have);
      if (have < 3) return most;
      const uint32_t head = p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
      const uint32_t type = (head >> 1) & 3, size = head >> 3;
      if (type == 3) return most;  // reserved: not a stream the decoder takes
      off += 3 + (type == 1 ? 1 : size);
      if (head & 1) break;
    }
    if (h.checksumFlag) off += 4;
  }
}

// Plaintext of an encrypted entry's data, read forward only: both ciphers run from the
// entry's start (ZipCrypto's keys follow the plaintext), so skipped bytes are decrypted too.
class Decrypting {
 public:
  Decrypting(const LockedZstd& e, const std::string& password, const std::atomic<uint8_t>* cancel)
      : e_(e), cancel_(cancel) {
    if (e.aes_strength == 0) {
      if (e.length < 12) return;
      std::string head = read_stream_at(e.stream.get(), e.data, 12);
      if (head.size() != 12) return;
      zc_.init(password);
      // The check byte is the plug-in's business: what it decodes is what follows, whatever
      // the byte says, so the frames are read with this password either way.
      zc_.decrypt(reinterpret_cast<uint8_t*>(head.data()), 12);
      start_ = 12;
      tail_ = 0;
    } else {
      const size_t salt = 4 + 4 * static_cast<size_t>(e.aes_strength);
      start_ = salt + WinZipAes::kVerifierSize;
      tail_ = WinZipAes::kCodeSize;
      if (e.length < start_ + tail_) return;
      const std::string head = read_stream_at(e.stream.get(), e.data, start_);
      if (head.size() != start_) return;
      const auto* h = reinterpret_cast<const uint8_t*>(head.data());
      // A wrong verifier stops the plug-in before it decodes anything.
      if (!aes_.init_decrypt(password, e.aes_strength, h, h + salt)) return;
    }
    ok_ = true;
  }

  // The walker moves forward, but a reload may start inside the piece it had (a header
  // across its end): that piece is kept for it.
  std::string read(uint64_t offset, size_t n) {
    std::string out;
    if (!ok_) return out;
    const uint64_t size = e_.length - start_ - tail_;
    if (offset < pos_) {
      if (offset < last_at_ || offset - last_at_ > last_.size()) return out;
      out = last_.substr(static_cast<size_t>(offset - last_at_), n);
    } else {
      while (pos_ < offset && pos_ < size) {
        if (cancel_ && (cancel_->load() & 1)) return out;
        const size_t step = static_cast<size_t>(std::min<uint64_t>({offset - pos_, size - pos_, kSkip}));
        if (!take(step, scratch_)) return out;
      }
      if (pos_ != offset) return out;
    }
    if (out.size() < n) {
      std::string more;
      take(static_cast<size_t>(std::min<uint64_t>(n - out.size(), size - pos_)), more);
      out += more;
    }
    last_ = out;
    last_at_ = offset;
    return out;
  }

 private:
  static constexpr uint64_t kSkip = 1 << 16;

  bool take(size_t n, std::string& into) {
    into = read_stream_at(e_.stream.get(), e_.data + start_ + pos_, n);
    auto* b = reinterpret_cast<uint8_t*>(into.data());
    if (e_.aes_strength == 0) zc_.decrypt(b, into.size());
    else if (!aes_.crypt(b, into.size())) ok_ = false;
    pos_ += into.size();
    if (!ok_) into.clear();
    return ok_ && into.size() == n;
  }

  const LockedZstd& e_;
  const std::atomic<uint8_t>* cancel_;
  ZipCrypto zc_;
  WinZipAes aes_;
  uint64_t start_ = 0, tail_ = 0, pos_ = 0, last_at_ = 0;
  std::string scratch_, last_;
  bool ok_ = false;
};

}  // namespace

bool zstd_content_size(IInStream* stream, const std::atomic<uint8_t>* cancel, uint64_t& total) {
  Peeker peek([stream](uint64_t off, size_t n) { return read_stream_at(stream, off, n); });
  uint64_t length = 0;
  if (stream->Seek(0, 2, &length) != S_OK) return false;
  uint64_t off = 0, sum = 0, blocks = 0;
  bool frames = false;
  while (off < length) {
    size_t have = 0;
    const uint8_t* p = peek.at(off, ZSTD_FRAMEHEADERSIZE_MAX, have);
    ZSTD_frameHeader h;
    if (have < 4 || ZSTD_getFrameHeader(&h, p, have) != 0) return false;
    if (h.frameType == ZSTD_skippableFrame) {
      if (h.frameContentSize > length - off) return false;
      off += ZSTD_SKIPPABLEHEADERSIZE + h.frameContentSize;
      continue;
    }
    // One frame without its size makes the whole size unknown.
    if (h.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN || h.frameContentSize > UINT64_MAX - sum)
      return false;
    sum += h.frameContentSize;
    frames = true;
    off += h.headerSize;
    for (;;) {
      if ((++blocks & 0xFFF) == 0 && cancel && (cancel->load() & 1)) return false;
      p = peek.at(off, 3, have);
      if (have < 3) return false;
      const uint32_t head = p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
      const uint32_t type = (head >> 1) & 3, size = head >> 3;
      if (type == 3) return false;
      off += 3 + (type == 1 ? 1 : size);
      if (head & 1) break;
    }
    if (h.checksumFlag) off += 4;
  }
  if (!frames || off != length) return false;  // cut inside a frame: no size to trust
  total = sum;
  return true;
}

uint64_t zstd_window_needed(IInStream* stream, const std::atomic<uint8_t>* cancel) {
  return window_needed([stream](uint64_t off, size_t n) { return read_stream_at(stream, off, n); },
                       cancel);
}

uint64_t zip_entry_zstd_window(IInStream* stream, uint64_t local_offset, uint64_t packed,
                               const std::atomic<uint8_t>* cancel) {
  uint64_t length = 0;
  if (stream->Seek(0, 2, &length) != S_OK) return 0;
  if (local_offset > length || length - local_offset < 30) return 0;
  const std::string head = read_stream_at(stream, local_offset, 30);
  if (head.size() != 30 || head.compare(0, 4, "PK\x03\x04") != 0) return 0;
  const auto* h = reinterpret_cast<const uint8_t*>(head.data());
  const unsigned method = h[8] | h[9] << 8;
  // Encrypted data (flag bit 0) hides its frame headers (see locked_zstd_window).
  if ((method != 93 && method != 20) || (h[6] & 1)) return 0;
  const uint64_t skip = 30 + uint64_t(h[26] | h[27] << 8u) + uint64_t(h[28] | h[29] << 8u);
  if (skip > length - local_offset) return 0;
  const uint64_t start = local_offset + skip;
  Ref<sevenz::SpliceStream> data(new sevenz::SpliceStream);
  data->add_range(stream, start, std::min(packed, length - start));
  return zstd_window_needed(data.get(), cancel);
}

bool zip_locked_zstd(IInStream* stream, uint64_t local_offset, uint64_t packed, LockedZstd& out) {
  uint64_t length = 0;
  if (!stream || stream->Seek(0, 2, &length) != S_OK) return false;
  if (local_offset > length || length - local_offset < 30) return false;
  const std::string head = read_stream_at(stream, local_offset, 30);
  if (head.size() != 30 || head.compare(0, 4, "PK\x03\x04") != 0) return false;
  const auto* h = reinterpret_cast<const uint8_t*>(head.data());
  if (!(h[6] & 1)) return false;
  const unsigned method = Le16(h + 8), name_len = Le16(h + 26), extra_len = Le16(h + 28);
  const uint64_t skip = 30 + uint64_t{name_len} + extra_len;
  if (skip > length - local_offset) return false;
  int strength = 0;
  if (method == 99) {
    // WinZip AES: the real method and the key strength are in its extra field.
    const std::string extra = read_stream_at(stream, local_offset + 30 + name_len, extra_len);
    const auto* x = reinterpret_cast<const uint8_t*>(extra.data());
    for (size_t at = 0; at + 4 <= extra.size();) {
      const unsigned id = Le16(x + at), len = Le16(x + at + 2);
      if (len > extra.size() - at - 4) break;
      if (id == 0x9901 && len >= 7) {
        strength = x[at + 8];
        const unsigned real = Le16(x + at + 9);
        if (strength < 1 || strength > 3 || (real != 93 && real != 20)) return false;
        break;
      }
      at += 4 + len;
    }
    if (strength == 0) return false;
  } else if (method != 93 && method != 20) {
    return false;
  }
  out.stream = Ref<IInStream>(stream);
  out.data = local_offset + skip;
  out.length = std::min(packed, length - out.data);
  out.aes_strength = strength;
  return true;
}

uint64_t locked_zstd_window(const LockedZstd& entry, const std::string& password,
                            const std::atomic<uint8_t>* cancel) {
  Decrypting plain(entry, password, cancel);
  return window_needed([&plain](uint64_t off, size_t n) { return plain.read(off, n); }, cancel);
}

}  // namespace tq::sz
