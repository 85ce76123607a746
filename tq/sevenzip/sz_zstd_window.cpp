#include <algorithm>
#include <string>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "tq/sevenzip/header_scan.h"
#include "tq/sevenzip/stream_read.h"
#include "tq/sevenzip/sz_zstd.h"

namespace tq::sz {

const uint64_t kZstdWindowMax = uint64_t{1} << ZSTD_WINDOWLOG_LIMIT_DEFAULT;

namespace {

// Small positioned reads through one buffer: block headers are a few bytes apart or far.
class Peeker {
 public:
  explicit Peeker(IInStream* stream) : stream_(stream) {}
  // Up to n bytes at the offset; `have` tells how many exist there.
  const uint8_t* at(uint64_t offset, size_t n, size_t& have) {
    const bool inside = loaded_ && offset >= base_ && offset - base_ <= buf_.size();
    const bool whole = inside && offset - base_ + n <= buf_.size();
    const bool at_end = inside && buf_.size() < kChunk;  // the buffer reaches the end
    if (!whole && !at_end) {
      buf_ = read_stream_at(stream_, offset, kChunk);
      base_ = offset;
      loaded_ = true;
    }
    const uint64_t in = offset - base_;
    have = static_cast<size_t>(std::min<uint64_t>(n, buf_.size() - in));
    return reinterpret_cast<const uint8_t*>(buf_.data()) + in;
  }

 private:
  static constexpr size_t kChunk = 4096;
  IInStream* stream_;
  std::string buf_;
  uint64_t base_ = 0;
  bool loaded_ = false;
};

}  // namespace

uint64_t zstd_window_needed(IInStream* stream, const std::atomic<uint8_t>* cancel) {
  Peeker peek(stream);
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

uint64_t zip_entry_zstd_window(IInStream* stream, uint64_t local_offset, uint64_t packed,
                               const std::atomic<uint8_t>* cancel) {
  uint64_t length = 0;
  if (stream->Seek(0, 2, &length) != S_OK) return 0;
  if (local_offset > length || length - local_offset < 30) return 0;
  const std::string head = read_stream_at(stream, local_offset, 30);
  if (head.size() != 30 || head.compare(0, 4, "PK\x03\x04") != 0) return 0;
  const auto* h = reinterpret_cast<const uint8_t*>(head.data());
  const unsigned method = h[8] | h[9] << 8;
  // Encrypted data (flag bit 0) hides its frame headers; what lies there is no zstd frame.
  if ((method != 93 && method != 20) || (h[6] & 1)) return 0;
  const uint64_t skip = 30 + uint64_t(h[26] | h[27] << 8u) + uint64_t(h[28] | h[29] << 8u);
  if (skip > length - local_offset) return 0;
  const uint64_t start = local_offset + skip;
  Ref<sevenz::SpliceStream> data(new sevenz::SpliceStream);
  data->add_range(stream, start, std::min(packed, length - start));
  return zstd_window_needed(data.get(), cancel);
}

}  // namespace tq::sz
