/*
 * Walks the header of a 7z archive without building its entries, and gives a verdict: acceptable,
 * malformed, too large or not scanned. A Reader supplies bytes and numbers from a seekable stream
 * or a sequential source, and its sticky ok flag must be tested after reads. parse_streams
 * collects the packed layout into a Streams, streams_too_big judges that, and scan_encoded then
 * decodes an encoded header and passes it to HeaderScan::run. Plain single-coder LZMA goes through
 * LzmaSource; other chains go to the 7z library, which opens a small spliced archive on a second
 * thread and feeds the scan through a PipeSource.
 */
#include "tq/sevenzip/header_scan.h"

// clang-format off
#include <LzmaDec.h>
// clang-format on

#include <algorithm>
#include <bitset>
#include <cstring>
#include <new>
#include <thread>

#include "platform/formats/ByteOrder.h"
#include "tq/codec/block_decoder.h"
#include "tq/codec/lzma_alloc.h"
#include "tq/core/checksum.h"
#include "tq/core/settings.h"
#include "tq/sevenzip/stream_read.h"
#include "tq/sevenzip/sz_lib.h"
#include "tq/sevenzip/sz_values.h"

namespace tq::sevenz {

using namespace sz;

namespace {

enum : uint64_t {
  kEnd = 0,
  kHeader = 1,
  kArchiveProperties = 2,
  kAdditionalStreamsInfo = 3,
  kMainStreamsInfo = 4,
  kFilesInfo = 5,
  kPackInfo = 6,
  kUnpackInfo = 7,
  kSubStreamsInfo = 8,
  kSize = 9,
  kCRC = 10,
  kFolder = 11,
  kCodersUnpackSize = 12,
  kNumUnpackStream = 13,
  kEmptyStream = 14,
  kEmptyFile = 15,
  kAnti = 16,
  kName = 17,
  kCTime = 18,
  kWinAttributes = 21,
  kStartPos = 24,
};

// Size of a normal read. It is also the cap on the raw folder bytes that parse_folder keeps.
constexpr size_t kWindow = 64 * 1024;
constexpr uint64_t kMiB = 1ULL << 20;
constexpr uint64_t kGiB = 1ULL << 30;
// Declared counts above 31 bits are refused at once, which keeps later arithmetic such as 8 * f
// far from overflowing 64 bits.
constexpr uint64_t kMaxCount = 0x7FFFFFFF;
constexpr uint64_t kMethodLzma = 0x030101;
constexpr uint64_t kMethodPpmd = 0x030401;
constexpr uint64_t kMethodLzma2 = 0x21;

using plat::bytes::Le32;

// An unsigned sum that wraps is smaller than either operand, so the test catches overflow and pins
// the total at the maximum. Sums of declared sizes can then only grow and cannot slip back under a
// limit.
uint64_t sat_add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

// Inverse of Reader::number. For 0x1234 one extra byte is needed, since the value is at least 128
// but below 16384: the first byte is 0x80 | 0x12 = 0x92, followed by 0x34.
void put_number(std::string& out, uint64_t v) {
  // 7z numbers: the first byte's leading ones count the extra little-endian bytes.
  int extra = 0;
  while (extra < 8 && v >= (1ULL << (7 * (extra + 1)))) ++extra;
  // With eight extra bytes the first byte is all ones and has no room for value bits. It is
  // handled apart because the other branch would shift a 64-bit value by 64.
  if (extra == 8) {
    out += static_cast<char>(0xFF);
  } else {
    uint8_t first = static_cast<uint8_t>(0xFF00 >> extra);
    first |= static_cast<uint8_t>(v >> (8 * extra));
    out += static_cast<char>(first);
  }
  for (int i = 0; i < extra; ++i) out += static_cast<char>(v >> (8 * i));
}

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
}
void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i));
}

}  // namespace

// Limit on unpacked header bytes for a given packed size: 64 times the size, held between 64 MiB
// and 1 GiB. 2 MiB gives 128 MiB, and anything up to 1 MiB gives 64 MiB. Sizes above 16 MiB return
// early, which also keeps 64 * size from overflowing.
uint64_t header_limit(uint64_t size) {
  if (size > 16 * kMiB) return kGiB;
  uint64_t v = 64 * size;
  return std::clamp<uint64_t>(v, 64 * kMiB, kGiB);
}

// The decoders' shared budget for large dictionaries.
const uint64_t kOpenCoderMemoryMax = tq::BigBufferHold::kBudget;

// Memory that a coder's property bytes ask for. LZMA and PPMd store it as a little-endian 32-bit
// value after their first byte. Unknown methods and property blocks that are too short count as 0,
// and size is tested before props is read, so props may be null when size is 0.
uint64_t coder_memory(uint64_t method, const uint8_t* props, size_t size) {
  if ((method == kMethodLzma || method == kMethodPpmd) && size >= 5) return Le32(props + 1);
  if (method == kMethodLzma2 && size >= 1) {
    const unsigned b = props[0];
    if (b > 40) return 0;  // refused by the decoder before it allocates
    if (b == 40) return 0xFFFFFFFFu;
    // LZMA2 packs the dictionary size into one byte as 2 or 3 times a power of two. For b = 24
    // this is 2 << 23, or 16 MiB; for b = 25 it is 3 << 23, or 24 MiB.
    return uint64_t{2u | (b & 1u)} << (b / 2 + 11);
  }
  return 0;
}

// Must be asked after parse_streams returns true, because too_many leaves the other fields only
// partly filled. The declared packed total is capped by the archive's size, so claiming a huge
// packed size doesn't raise the limit.
bool streams_too_big(const Streams& s, uint64_t arcSize) {
  if (s.too_many) return true;
  uint64_t limit = header_limit(std::min(s.total, arcSize));
  return limit < s.unpack_sum || limit < s.max_model || s.max_coder_memory > kOpenCoderMemoryMax;
}

// ---- Reader ----

Reader::Reader(IInStream* s, uint64_t b, uint64_t l) : stream(s), base(b), limit(l) {}
Reader::Reader(Source* s, uint64_t l) : source(s), limit(l) {}

void Reader::fail() { ok = false; }

// Makes n bytes available at pos without moving pos. Asking for more than left() is a structural
// error and sets only ok to false; a sequential source that runs dry also sets source_failed,
// which lets callers tell bad data from a bad layout.
bool Reader::fill(size_t n) {
  if (!ok) return false;
  if (n > left()) {
    fail();
    return false;
  }
  uint64_t windowEnd = window_at + window.size();
  if (pos >= window_at && pos + n <= windowEnd) return true;
  // Reads ahead up to a full window so that runs of single-byte reads don't each reach the stream,
  // but never past the limit.
  size_t want = static_cast<size_t>(std::min<uint64_t>(std::max<size_t>(n, kWindow), left()));
  if (stream) {
    window = read_stream_at(stream, base + pos, want);
    window_at = pos;
    if (window.size() < n) {
      fail();
      return false;
    }
    return true;
  }
  // A sequential source: skip what lies between, keep what the window still holds.
  if (pos >= windowEnd) {
    // A sequential source can't seek, so bytes passed over by skip() are read into scratch_ and
    // dropped here. This works only while pos moves forward, since bytes before the window are
    // gone.
    uint64_t gap = pos - windowEnd;
    if (scratch_.empty()) scratch_.resize(kWindow);
    while (gap > 0) {
      size_t step = static_cast<size_t>(std::min<uint64_t>(gap, scratch_.size()));
      size_t got = source->read(scratch_.data(), step);
      if (got == 0) {
        source_failed = true;
        fail();
        return false;
      }
      gap -= got;
    }
    window.clear();
  } else {
    window.erase(0, static_cast<size_t>(pos - window_at));
  }
  window_at = pos;
  size_t target = std::max(want, n);
  // A source may return fewer bytes than asked for, so it is read until the target is met or it
  // gives 0. Coming up short of the read-ahead is fine; only having fewer than n bytes is a
  // failure.
  while (window.size() < target) {
    size_t have = window.size();
    window.resize(target);
    size_t got = source->read(reinterpret_cast<uint8_t*>(window.data()) + have, target - have);
    window.resize(have + got);
    if (got == 0) break;
  }
  if (window.size() < n) {
    source_failed = true;
    fail();
    return false;
  }
  return true;
}

// The pointer leads into window and holds only until the next call that may refill it. Callers
// take what they need before reading on.
const uint8_t* Reader::at(size_t n) {
  if (!fill(n)) return nullptr;
  return reinterpret_cast<const uint8_t*>(window.data()) + (pos - window_at);
}

// Returns 0 on failure, which is also the value of kEnd. Callers must therefore look at ok before
// they compare an id, or a truncated header would pass for a proper end mark.
uint8_t Reader::byte() {
  const uint8_t* p = at(1);
  if (!p) return 0;
  ++pos;
  return *p;
}

// Each leading one bit in the first byte announces one more little-endian byte, and the bits below
// the first zero are the top of the value. For 0x92 0x34 the loop takes 0x34 as the low byte, then
// adds 0x12 << 8, giving 0x1234.
uint64_t Reader::number() {
  uint8_t first = byte();
  if (!ok) return 0;
  uint64_t value = 0;
  uint8_t mask = 0x80;
  for (int i = 0; i < 8; ++i) {
    if ((first & mask) == 0) {
      uint64_t high = first & (mask - 1u);
      value |= high << (8 * i);
      return value;
    }
    uint8_t b = byte();
    if (!ok) return 0;
    value |= static_cast<uint64_t>(b) << (8 * i);
    mask >>= 1;
  }
  return value;
}

// Moves pos only. The bytes themselves are fetched or discarded by the next fill().
void Reader::skip(uint64_t n) {
  if (!ok) return;
  if (n > left()) {
    fail();
    return;
  }
  pos += n;
}

// Counts the set bits among the first n, taken from the high bit of each byte down, and moves past
// the vector. It works window by window, so a vector for millions of files needs no buffer of its
// own.
uint64_t Reader::count_bits(uint64_t n) {
  uint64_t bytes = (n + 7) / 8;
  if (!ok || bytes > left()) {
    fail();
    return 0;
  }
  uint64_t count = 0;
  uint64_t bitsLeft = n;
  while (bytes > 0) {
    size_t step = static_cast<size_t>(std::min<uint64_t>(bytes, kWindow));
    const uint8_t* p = at(step);
    if (!p) return 0;
    for (size_t i = 0; i < step; ++i) {
      uint8_t b = p[i];
      // Clears the padding after the last bit. With n = 10 the second byte has 2 bits left, so the
      // mask is 0xC0 and its lower six bits are ignored.
      if (bitsLeft < 8) b &= static_cast<uint8_t>(0xFF00 >> bitsLeft);
      count += static_cast<uint64_t>(__builtin_popcount(b));
      bitsLeft -= std::min<uint64_t>(bitsLeft, 8);
    }
    pos += step;
    bytes -= step;
  }
  return count;
}

// Rereads raw bytes by position, which only a seekable stream allows. A Reader over a sequential
// source gets an empty string and stays ok.
std::string Reader::copy(uint64_t from, uint64_t n) {
  if (!stream || !ok) return {};
  std::string out = read_stream_at(stream, base + from, static_cast<size_t>(n));
  if (out.size() != n) fail();
  return out;
}

// ---- structure ----

bool wait_id(Reader& r, uint64_t id) {
  // Skips sized properties until the wanted id turns up. Reaching kEnd first returns false with ok
  // still true, so callers have to test the return value rather than ok alone.
  for (;;) {
    uint64_t t = r.number();
    if (!r.ok) return false;
    if (t == id) return true;
    if (t == kEnd) return false;
    uint64_t size = r.number();
    if (!r.ok || size > r.left()) {
      r.fail();
      return false;
    }
    r.skip(size);
  }
}

// Skips one sized property and adds its length to other_bytes, which run() compares with a limit
// at the end in detailed mode.
bool HeaderScan::pad(Reader& r) {
  uint64_t size = r.number();
  if (!r.ok || size > r.left()) {
    r.fail();
    return false;
  }
  r.skip(size);
  other_bytes = sat_add(other_bytes, size);
  return r.ok;
}

// Same search as wait_id, except that the skipped properties are counted through pad().
bool HeaderScan::wait(Reader& r, uint64_t id) {
  for (;;) {
    uint64_t t = r.number();
    if (!r.ok) return false;
    if (t == id) return true;
    if (t == kEnd) return false;
    if (!pad(r)) return false;
  }
}

// A nonzero first byte means that all n digests are present; otherwise a bit vector says which
// are.
void skip_digests(Reader& r, uint64_t n) {
  uint8_t all = r.byte();
  uint64_t defined = all ? n : r.count_bits(n);
  if (!r.ok) return;
  // Dividing what is left, instead of multiplying the count, keeps the comparison free of
  // overflow.
  if (defined > r.left() / 4) {
    r.fail();
    return;
  }
  r.skip(4 * defined);
}

// Reads one folder: its coders, the pairs that join them, and the packed inputs. Every coder has
// exactly one output here, so num_out equals the coder count. Both maxima are raised in place,
// which lets one pair of values cover all folders of a block.
bool parse_folder(Reader& r, Folder& f, uint64_t& maxModel, bool first,
                  uint64_t* maxCoderMemory) {
  uint64_t start = r.pos;
  uint64_t coders = r.number();
  if (!r.ok || coders < 1 || coders > 64) return false;
  uint64_t inputs = 0;
  for (uint64_t c = 0; c < coders; ++c) {
    uint8_t flags = r.byte();
    // The low four bits give the id length, 0x10 says that stream counts follow and 0x20 that
    // properties follow. Higher bits are refused.
    if (!r.ok || flags > 63) return false;
    size_t idSize = flags & 0x0F;
    if (idSize > 8) return false;
    const uint8_t* id = idSize ? r.at(idSize) : nullptr;
    if (idSize && !id) return false;
    uint64_t method = 0;
    for (size_t i = 0; i < idSize; ++i) method = (method << 8) | id[i];
    r.skip(idSize);
    if (c == 0) f.method = method;
    uint64_t in = 1;
    if (flags & 0x10) {
      in = r.number();
      uint64_t out = r.number();
      if (!r.ok || in > 64 || out != 1) return false;
    }
    inputs += in;
    // Keeps each input index inside the 64-bit sets used below.
    if (inputs > 64) return false;
    if (flags & 0x20) {
      uint64_t size = r.number();
      if (!r.ok || size > r.left()) return false;
      // The decoders take their settings from the first bytes and ignore any more, so a
      // longer property block asks for the same memory as its first bytes do.
      const size_t head = static_cast<size_t>(std::min<uint64_t>(size, 64));
      const uint8_t* p = head ? r.at(head) : nullptr;
      if (head && !p) return false;
      if (method == kMethodPpmd && head >= 5) maxModel = std::max<uint64_t>(maxModel, Le32(p + 1));
      if (maxCoderMemory) *maxCoderMemory = std::max(*maxCoderMemory, coder_memory(method, p, head));
      if (c == 0) f.props.assign(reinterpret_cast<const char*>(p), head);
      r.skip(size);
    }
  }
  std::bitset<64> boundIn, boundOut;
  // A chain of N coders has N - 1 joins. No input or output may be used twice, which leaves
  // exactly one output free: the folder's final result.
  for (uint64_t b = 0; b + 1 < coders; ++b) {
    uint64_t in = r.number();
    uint64_t out = r.number();
    if (!r.ok || in >= inputs || out >= coders || boundIn[in] || boundOut[out]) return false;
    boundIn[in] = true;
    boundOut[out] = true;
  }
  // A coder may declare zero inputs, so this test is needed before the subtraction below, which
  // would otherwise wrap.
  if (inputs < coders - 1) return false;
  // Inputs not fed by another coder come from packed streams. Four coders with 1, 1, 1 and 4
  // inputs have 7 inputs and 3 joins, so 4 packed streams. Their indexes are stored only when
  // there is more than one.
  uint64_t packed = inputs - (coders - 1);
  if (packed > 1) {
    std::bitset<64> seen;
    for (uint64_t p = 0; p < packed; ++p) {
      uint64_t in = r.number();
      if (!r.ok || in >= inputs || boundIn[in] || seen[in]) return false;
      seen[in] = true;
    }
  }
  uint64_t mainOut = coders;
  for (uint64_t o = 0; o < coders; ++o)
    if (!boundOut[o]) {
      mainOut = o;
      break;
    }
  if (mainOut == coders) return false;
  f.num_out = static_cast<uint32_t>(coders);
  f.num_packed = static_cast<uint32_t>(packed);
  f.main_out = static_cast<uint32_t>(mainOut);
  // The first folder is kept for the carrier archive; a folder larger than any real one
  // (its properties are a few bytes) is not kept and the header is left unscanned.
  if (first && r.pos - start <= kWindow) f.raw = r.copy(start, r.pos - start);
  return r.ok;
}

// Reads the stream description of an encoded header, up to and including the coder output sizes;
// what follows is left unread. A count above 4096 sets too_many and still returns true, so the
// caller reports it as too large and not as malformed.
bool parse_streams(Reader& r, Streams& s) {
  if (r.number() != kPackInfo || !r.ok) return false;
  s.pack_pos = r.number();
  uint64_t p = r.number();
  if (!r.ok || p > kMaxCount) return false;
  s.num_packed = p;
  if (p > 4096) {
    s.too_many = true;
    return true;
  }
  if (!wait_id(r, kSize)) return false;
  for (uint64_t i = 0; i < p; ++i) {
    uint64_t size = r.number();
    if (!r.ok) return false;
    // 64 sizes are enough for the first folder, whose packed streams come first and can't
    // outnumber its 64 possible inputs. The total still covers all of them.
    if (s.pack_sizes.size() < 64) s.pack_sizes.push_back(size);
    if (s.total + size < s.total) return false;
    s.total += size;
  }
  for (;;) {
    uint64_t t = r.number();
    if (!r.ok) return false;
    if (t == kEnd) break;
    if (t == kCRC) {
      skip_digests(r, p);
      continue;
    }
    uint64_t size = r.number();
    if (!r.ok || size > r.left()) return false;
    r.skip(size);
  }
  if (r.number() != kUnpackInfo || !r.ok) return false;
  if (!wait_id(r, kFolder)) return false;
  uint64_t n = r.number();
  uint8_t external = r.byte();
  if (!r.ok || n > kMaxCount || external != 0) return false;
  s.num_folders = n;
  if (n > 4096) {
    s.too_many = true;
    return true;
  }
  std::vector<uint32_t> outs;
  uint64_t packedUsed = 0;
  for (uint64_t i = 0; i < n; ++i) {
    Folder f;
    if (!parse_folder(r, f, s.max_model, i == 0, &s.max_coder_memory)) return false;
    packedUsed += f.num_packed;
    // Folders together can't take more packed streams than were declared.
    if (packedUsed > p) return false;
    outs.push_back(f.num_out);
    if (i == 0) s.first = std::move(f);
  }
  if (!wait_id(r, kCodersUnpackSize)) return false;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t largest = 0;
    for (uint32_t j = 0; j < outs[i]; ++j) {
      uint64_t v = r.number();
      if (!r.ok) return false;
      if (i == 0) s.first_sizes.push_back(v);
      // Only the largest output of a folder is counted, since the others are steps on the way.
      // Outputs of 100 and 300 bytes add 300.
      largest = std::max(largest, v);
    }
    s.unpack_sum = sat_add(s.unpack_sum, largest);
  }
  return true;
}

// Walks a whole streams block, for the additional streams or the main ones, and returns the number
// of unpacked streams through the last argument. Unlike parse_streams it keeps no sizes or raw
// folder, and charges each declared count to the shared items total before looping over it, so a
// huge count stops early.
int HeaderScan::streams(Reader& r, bool main, Streams& s, uint64_t& unpackedStreams) {
  uint64_t id = r.number();
  if (!r.ok) return kMalformed;
  uint64_t p = 0;
  if (id == kPackInfo) {
    s.pack_pos = r.number();
    p = r.number();
    if (!r.ok || p > kMaxCount) return kMalformed;
    s.num_packed = p;
    if (!wait(r, kSize)) return kMalformed;
    if (!main && p >= 4097) return kTooLarge;
    add_items(p);
    if (items > item_limit) return kTooLarge;
    for (uint64_t i = 0; i < p; ++i) {
      uint64_t size = r.number();
      if (!r.ok || s.total + size < s.total) return kMalformed;
      s.total += size;
    }
    for (;;) {
      uint64_t t = r.number();
      if (!r.ok) return kMalformed;
      if (t == kEnd) break;
      if (t == kCRC)
        skip_digests(r, p);
      else
        pad(r);
      if (!r.ok) return kMalformed;
    }
    id = r.number();
    if (!r.ok) return kMalformed;
  }
  uint64_t n = 0;
  std::vector<uint32_t> outs;
  std::vector<bool> folderCrc;
  if (id == kUnpackInfo) {
    if (!wait(r, kFolder)) return kMalformed;
    n = r.number();
    uint8_t external = r.byte();
    if (!r.ok || n > kMaxCount) return kMalformed;
    // Folder definitions held in another stream are not followed. They are plausible only in the
    // main block after additional streams were seen, and count as too large then; otherwise they
    // are malformed.
    if (external != 0) return main && extra_folders > 0 ? kTooLarge : kMalformed;
    if (!main && n >= 4097) return kTooLarge;
    add_items(n);
    if (items > item_limit) return kTooLarge;
    s.num_folders = n;
    uint64_t packedUsed = 0, outputs = 0;
    for (uint64_t i = 0; i < n; ++i) {
      Folder f;
      if (!parse_folder(r, f, s.max_model, false, &s.max_coder_memory)) return kMalformed;
      packedUsed += f.num_packed;
      if (packedUsed > p) return kMalformed;
      outputs += f.num_out;
      outs.push_back(f.num_out);
    }
    add_items(outputs);
    if (items > item_limit) return kTooLarge;
    if (!wait(r, kCodersUnpackSize)) return kMalformed;
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t largest = 0;
      // number() gives 0 after a failure, so one test of ok after the inner loop is enough.
      for (uint32_t j = 0; j < outs[i]; ++j) largest = std::max(largest, r.number());
      if (!r.ok) return kMalformed;
      // The additional streams are limited by their unpacked size in run(). The main block
      // describes file data, so its size is not summed.
      if (!main) s.unpack_sum = sat_add(s.unpack_sum, largest);
    }
    folderCrc.assign(n, false);
    bool crcSeen = false;
    for (;;) {
      uint64_t t = r.number();
      if (!r.ok) return kMalformed;
      if (t == kEnd) break;
      if (t == kCRC) {
        if (crcSeen) return kMalformed;
        crcSeen = true;
        uint8_t all = r.byte();
        uint64_t defined = 0;
        if (all) {
          folderCrc.assign(n, true);
          defined = n;
        } else {
          // Which folders carry a digest decides which streams do below.
          for (uint64_t i = 0; i < n && r.ok; i += 8) {
            uint8_t bits = r.byte();
            for (uint64_t k = 0; k < 8 && i + k < n; ++k)
              if (bits & (0x80 >> k)) {
                folderCrc[i + k] = true;
                ++defined;
              }
          }
        }
        if (!r.ok || defined > r.left() / 4) return kMalformed;
        r.skip(4 * defined);
      } else if (!pad(r)) {
        return kMalformed;
      }
    }
    id = r.number();
    if (!r.ok) return kMalformed;
  }
  // Without a substreams block each folder holds exactly one stream.
  uint64_t u = n;
  if (id == kSubStreamsInfo) {
    std::vector<uint64_t> counts(n, 1);
    bool countSeen = false, sizeSeen = false, crcSeen = false;
    for (;;) {
      uint64_t t = r.number();
      if (!r.ok) return kMalformed;
      if (t == kEnd) break;
      if (t == kNumUnpackStream) {
        if (countSeen) return kMalformed;
        countSeen = true;
        u = 0;
        for (uint64_t i = 0; i < n; ++i) {
          uint64_t c = r.number();
          if (!r.ok || c > kMaxCount) return kMalformed;
          counts[i] = c;
          u += c;
          // Keeps the sum of per-folder counts within 32 bits.
          if (u >= (1ULL << 32)) return kMalformed;
        }
      } else if (t == kSize) {
        sizeSeen = true;
        for (uint64_t i = 0; i < n; ++i)
          for (uint64_t k = 1; k < counts[i]; ++k) {
            (void)r.number();
            if (!r.ok) return kMalformed;
          }
      } else if (t == kCRC) {
        if (crcSeen) return kMalformed;
        crcSeen = true;
        uint64_t need = 0;
        for (uint64_t i = 0; i < n; ++i)
          if (counts[i] != 1 || !folderCrc[i]) need += counts[i];
        skip_digests(r, need);
        if (!r.ok) return kMalformed;
      } else if (!pad(r)) {
        return kMalformed;
      }
    }
    // Leaving out the sizes is valid only if no folder is split into several streams.
    if (!sizeSeen)
      for (uint64_t c : counts)
        if (c > 1) return kMalformed;
    add_items(u);
    if (items > item_limit) return kTooLarge;
    id = r.number();
    if (!r.ok) return kMalformed;
  } else {
    add_items(n);
    if (items > item_limit) return kTooLarge;
  }
  if (id != kEnd) return kMalformed;
  unpackedStreams = u;
  return kAcceptable;
}

// Scans a plain header in its fixed order: archive properties, additional streams, main streams,
// files. Each part is optional, and id holds the next marker. Without detailed it stops once the
// file count has passed; with detailed it also walks the file properties and checks how many bytes
// the names and other properties take.
int HeaderScan::run(Reader& r) {
  if (r.number() != kHeader || !r.ok) return kMalformed;
  uint64_t id = r.number();
  if (!r.ok) return kMalformed;
  if (id == kArchiveProperties) {
    for (;;) {
      uint64_t t = r.number();
      if (!r.ok) return kMalformed;
      if (t == kEnd) break;
      if (!pad(r)) return kMalformed;
    }
    id = r.number();
    if (!r.ok) return kMalformed;
  }
  if (id == kAdditionalStreamsInfo) {
    Streams extra;
    uint64_t u = 0;
    int v = streams(r, false, extra, u);
    if (v != kAcceptable) return v;
    uint64_t limit = header_limit(std::min(arc_size, extra.total));
    if (limit < extra.unpack_sum || limit < extra.max_model ||
        extra.max_coder_memory > kOpenCoderMemoryMax)
      return kTooLarge;
    // Needed by the main block, which may refer to folders kept in these streams.
    extra_folders = extra.num_folders;
    id = r.number();
    if (!r.ok) return kMalformed;
  }
  uint64_t dataStreams = 0;
  if (id == kMainStreamsInfo) {
    Streams mainStreams;
    int v = streams(r, true, mainStreams, dataStreams);
    if (v != kAcceptable) return v;
    id = r.number();
    if (!r.ok) return kMalformed;
  }
  if (id == kFilesInfo) {
    uint64_t f = r.number();
    if (!r.ok || f > kMaxCount) return kMalformed;
    files = f;
    add_items(f);
    if (items > item_limit) return kTooLarge;
    // The empty-stream bits of the files without data must fit in what is left.
    if (f > dataStreams && r.left() < (f - dataStreams + 7) / 8) return kTooLarge;
    if (!detailed) return kAcceptable;
    uint64_t empty = 0;
    const uint64_t bitBytes = (f + 7) / 8;
    for (;;) {
      uint64_t t = r.number();
      if (!r.ok) return kMalformed;
      if (t == kEnd) {
        (void)r.number();
        // Every file either has a data stream or is marked empty. With 10 files and 3 empty ones
        // there must be 7 streams. The marker after the files must exist, but its value isn't
        // compared.
        if (!r.ok || f - empty != dataStreams) return kMalformed;
        break;
      }
      uint64_t size = r.number();
      if (!r.ok || size > r.left()) return kMalformed;
      switch (t) {
        case kEmptyStream:
          if (size != bitBytes) return kMalformed;
          empty = r.count_bits(f);
          break;
        case kEmptyFile:
        case kAnti:
          // These vectors hold one bit per empty file, not per file, so they depend on the count
          // found by kEmptyStream before them. With 10 empty files they take 2 bytes.
          if (size != (empty + 7) / 8) return kMalformed;
          r.skip(size);
          break;
        case kName:
          name_bytes = sat_add(name_bytes, size);
          r.skip(size);
          break;
        default: {
          bool timeLike = (t >= kCTime && t <= kWinAttributes) || t == kStartPos;
          // Times, attributes and start positions grow with the number of files, so up to 8 bytes
          // a file plus a bit vector is not held against the header. For 100 files the allowance
          // is 13 + 800 + 7 = 820 bytes, and only the excess counts.
          uint64_t allowance = timeLike ? bitBytes + 8 * f + 7 : 0;
          if (size > allowance) other_bytes = sat_add(other_bytes, size - allowance);
          r.skip(size);
        }
      }
      if (!r.ok) return kMalformed;
    }
  } else if (id != kEnd) {
    return kMalformed;
  }
  // Bytes after the end of the structure count as padding too.
  other_bytes = sat_add(other_bytes, r.left());
  if (!detailed) return kAcceptable;
  if (name_bytes > 2048 * files + kMiB) return kTooLarge;
  // The bound on base_size keeps 64 * base_size below 2^64.
  if (base_size < (1ULL << 58) && other_bytes > std::max(64 * base_size, kMiB)) return kTooLarge;
  return kAcceptable;
}

// ---- LZMA source ----

struct LzmaSource::Decoder {
  CLzmaDec state;
  // Tells the destructor whether the probability tables were allocated, as setup() can fail before
  // or after that step.
  bool probs = false;
};

LzmaSource::LzmaSource(IInStream* stream, uint64_t start, uint64_t packed, uint64_t unpacked,
                       const std::atomic<uint8_t>* cancel)
    : stream_(stream), start_(start), packed_(packed), left_(unpacked), cancel_(cancel) {}

LzmaSource::~LzmaSource() {
  if (dec_) {
    if (dec_->probs) LzmaDec_FreeProbs(&dec_->state, &tq::g_lz_alloc);
    delete dec_;
  }
  std::free(dic_);
}

// Must succeed before read(). On failure it leaves whatever it has allocated for the destructor to
// free.
bool LzmaSource::setup(const std::string& props, uint64_t dictionaryLimit) {
  if (props.size() < LZMA_PROPS_SIZE) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(props.data());
  uint64_t dictionary = static_cast<uint64_t>(p[1]) | (static_cast<uint64_t>(p[2]) << 8) |
                        (static_cast<uint64_t>(p[3]) << 16) | (static_cast<uint64_t>(p[4]) << 24);
  // Matches can't reach back past the start of the output, so a buffer as large as the output is
  // enough. A 64 MiB dictionary for a 100000-byte header takes just 100000 bytes.
  uint64_t size = std::max<uint64_t>(std::min(dictionary, left_), 4096);
  if (size > dictionaryLimit) return false;
  dec_ = new (std::nothrow) Decoder;
  if (!dec_) return false;
  // Has to come before the allocation, which looks at the table pointer to decide whether old
  // tables must be freed.
  LzmaDec_Construct(&dec_->state);
  if (LzmaDec_AllocateProbs(&dec_->state, p, LZMA_PROPS_SIZE, &tq::g_lz_alloc) != SZ_OK) return false;
  dec_->probs = true;
  dic_ = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
  if (!dic_) return false;
  dic_size_ = static_cast<size_t>(size);
  dec_->state.dic = dic_;
  dec_->state.dicBufSize = dic_size_;
  LzmaDec_Init(&dec_->state);
  return true;
}

// Decodes into the circular dictionary and copies each new piece out. It may return fewer bytes
// than asked for together with failed_, and later calls then return 0, which the Reader sees as a
// source that ended early.
size_t LzmaSource::read(uint8_t* buffer, size_t count) {
  size_t delivered = 0;
  if (!dec_ || !dic_) failed_ = true;
  while (delivered < count && left_ > 0 && !failed_) {
    if (cancel_ && (cancel_->load() & 1)) {
      failed_ = true;
      break;
    }
    if (in_pos_ == in_size_) {
      uint64_t want = std::min<uint64_t>(kWindow, packed_ - consumed_);
      std::string got = want ? read_stream_at(stream_, start_ + consumed_, static_cast<size_t>(want))
                             : std::string();
      if (got.empty()) {
        failed_ = true;
        break;
      }
      in_.assign(got.begin(), got.end());
      in_pos_ = 0;
      in_size_ = in_.size();
      consumed_ += in_size_;
    }
    CLzmaDec& d = dec_->state;
    if (d.dicPos == d.dicBufSize) d.dicPos = 0;
    size_t before = d.dicPos;
    // Stopping at the end of the buffer keeps each piece contiguous, so one memcpy is enough;
    // dicPos then restarts at 0 on the next round.
    size_t want = static_cast<size_t>(
        std::min<uint64_t>({left_, count - delivered, d.dicBufSize - d.dicPos}));
    SizeT inLen = in_size_ - in_pos_;
    ELzmaStatus status;
    SRes res = LzmaDec_DecodeToDic(&d, before + want, in_.data() + in_pos_, &inLen, LZMA_FINISH_ANY,
                                   &status);
    size_t produced = d.dicPos - before;
    if (produced) std::memcpy(buffer + delivered, dic_ + before, produced);
    in_pos_ += inLen;
    delivered += produced;
    left_ -= produced;
    // A round that neither takes input nor gives output would repeat forever, so it counts as a
    // failure, as does an end mark that arrives before the declared size is reached.
    if (res != SZ_OK || (inLen == 0 && produced == 0) ||
        (status == LZMA_STATUS_FINISHED_WITH_MARK && left_ > 0))
      failed_ = true;
  }
  return delivered;
}

// ---- pipe source ----

size_t PipeSource::read(uint8_t* buffer, size_t count) {
  // Blocks until there is data or the writer has finished. Bytes queued before finish() are still
  // handed out, so for a nonzero count 0 means the true end.
  std::unique_lock<std::mutex> guard(lock_);
  wake_.wait(guard, [this] { return !chunks_.empty() || done_; });
  size_t copied = 0;
  while (copied < count && !chunks_.empty()) {
    std::string& front = chunks_.front();
    size_t n = std::min(count - copied, front.size() - front_pos_);
    std::memcpy(buffer + copied, front.data() + front_pos_, n);
    copied += n;
    front_pos_ += n;
    buffered_ -= n;
    if (front_pos_ == front.size()) {
      chunks_.pop_front();
      front_pos_ = 0;
    }
  }
  // Both sides wait on the same condition variable, so the writer has to be told that room was
  // made.
  wake_.notify_all();
  return copied;
}

HRESULT PipeSource::write(const uint8_t* bytes, size_t count) {
  std::unique_lock<std::mutex> guard(lock_);
  size_t done = 0;
  while (done < count) {
    // No piece is larger than kLimit, so it always fits once the buffer is empty and the writer
    // can't wait forever on a reader that keeps reading.
    size_t piece = static_cast<size_t>(std::min<uint64_t>(count - done, kLimit));
    wake_.wait(guard, [&] { return stop_ || buffered_ + piece <= kLimit; });
    if (stop_) return E_ABORT;
    try {
      chunks_.emplace_back(reinterpret_cast<const char*>(bytes + done), piece);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    buffered_ += piece;
    peak_ = std::max(peak_, buffered_);
    done += piece;
    wake_.notify_all();
  }
  return S_OK;
}

void PipeSource::finish(bool ok) {
  std::lock_guard<std::mutex> guard(lock_);
  done_ = true;
  ok_ = ok;
  wake_.notify_all();
}

// Called by the reading side when it wants no more. A writer that waits for room wakes and gets
// E_ABORT.
void PipeSource::halt() {
  std::lock_guard<std::mutex> guard(lock_);
  stop_ = true;
  wake_.notify_all();
}

bool PipeSource::finished_ok() {
  std::lock_guard<std::mutex> guard(lock_);
  return done_ && ok_;
}

uint64_t PipeSource::peak() {
  std::lock_guard<std::mutex> guard(lock_);
  return peak_;
}

// ---- pipe callback ----

PipeCallback::PipeCallback(std::shared_ptr<PipeSource> pipe, const std::string* password,
                           const std::atomic<uint8_t>* cancel)
    : pipe_(std::move(pipe)), cancel_(cancel) {
  // The flag keeps a missing password apart from an empty one.
  if (password) {
    has_password_ = true;
    password_ = *password;
  }
}

PipeCallback::~PipeCallback() { wipe(password_); }

HRESULT PipeCallback::SetCompleted(const uint64_t*) { return cancelled() ? E_ABORT : S_OK; }

HRESULT PipeCallback::GetStream(uint32_t index, ISequentialOutStream** out, int32_t askMode) {
  // Only item 0 in extract mode gets a stream, which is this object itself. The added reference
  // belongs to the caller.
  if (!out) return S_OK;
  *out = nullptr;
  if (index != 0 || askMode != kAskExtract) return S_OK;
  ISequentialOutStream* face = this;
  face->AddRef();
  *out = face;
  return S_OK;
}

HRESULT PipeCallback::SetOperationResult(int32_t result) {
  result_.store(result);
  return S_OK;
}

HRESULT PipeCallback::CryptoGetTextPassword(BSTR* password) {
  if (password) *password = nullptr;
  // With no password the request ends in E_ABORT, so extraction of an encrypted header stops here.
  if (!has_password_) return E_ABORT;
  BSTR b = password_bstr(password_);
  if (!b) return E_OUTOFMEMORY;
  if (password) *password = b;
  return S_OK;
}

HRESULT PipeCallback::Write(const void* data, uint32_t size, uint32_t* processed) {
  if (processed) *processed = 0;
  if (cancelled()) return E_ABORT;
  if (size == 0) return S_OK;
  HRESULT hr = pipe_->write(static_cast<const uint8_t*>(data), size);
  if (hr == S_OK && processed) *processed = size;
  return hr;
}

// ---- splice stream ----

void SpliceStream::add_bytes(std::string bytes) {
  // Parts are laid end to end: each starts at the current total, so the order of the add calls is
  // the order of the bytes in the stream.
  Part p;
  p.start = total_;
  p.length = bytes.size();
  p.bytes = std::move(bytes);
  total_ += p.length;
  parts_.push_back(std::move(p));
}

void SpliceStream::add_range(IInStream* stream, uint64_t offset, uint64_t length) {
  Part p;
  p.start = total_;
  p.length = length;
  p.source_offset = offset;
  p.stream = Ref<IInStream>(stream);
  total_ += length;
  parts_.push_back(std::move(p));
}

// Serves at most the rest of one part, so a read that crosses a border comes back short and the
// caller asks again. Past the end it returns S_OK with 0 bytes processed.
HRESULT SpliceStream::Read(void* data, uint32_t size, uint32_t* processed) {
  if (processed) *processed = 0;
  if (pos_ >= total_ || size == 0) return S_OK;
  for (const Part& p : parts_) {
    if (pos_ < p.start || pos_ - p.start >= p.length) continue;
    uint64_t in = pos_ - p.start;
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(size, p.length - in));
    uint32_t got = n;
    if (p.stream) {
      // Seeks before each read, so the underlying stream's own position doesn't matter between
      // calls.
      HRESULT hr = p.stream->Seek(static_cast<int64_t>(p.source_offset + in), 0, nullptr);
      if (hr == S_OK) hr = p.stream->Read(data, n, &got);
      if (hr != S_OK) return hr;
      got = std::min(got, n);
    } else {
      std::memcpy(data, p.bytes.data() + in, n);
    }
    pos_ += got;
    if (processed) *processed = got;
    return S_OK;
  }
  return S_OK;
}

HRESULT SpliceStream::Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) {
  return seek_position(pos_, total_, offset, origin, newPosition);
}

// ---- encoded header ----

namespace {

// Writes a minimal plain header with one folder and one nameless file, whose data is the encoded
// header's unpacked content. The caller must have checked that pack_sizes covers num_packed. The
// raw folder bytes are reused as they are, and the zero byte before them says that the folder is
// stored inline.
std::string carrier_header(const Streams& s) {
  std::string h;
  put_number(h, kHeader);
  put_number(h, kMainStreamsInfo);
  put_number(h, kPackInfo);
  put_number(h, s.pack_pos);
  put_number(h, s.first.num_packed);
  put_number(h, kSize);
  for (uint32_t i = 0; i < s.first.num_packed; ++i) put_number(h, s.pack_sizes[i]);
  put_number(h, kEnd);
  put_number(h, kUnpackInfo);
  put_number(h, kFolder);
  put_number(h, 1);
  h += '\0';
  h += s.first.raw;
  put_number(h, kCodersUnpackSize);
  for (uint64_t v : s.first_sizes) put_number(h, v);
  put_number(h, kEnd);
  put_number(h, kEnd);
  put_number(h, kFilesInfo);
  put_number(h, 1);
  put_number(h, kEnd);
  put_number(h, kEnd);
  return h;
}

// Builds the 32 bytes that start a 7z archive: 6 of signature, 2 of version, a checksum, then a
// 20-byte tail with the offset, size and checksum of the next header. The tail comes first because
// the leading checksum covers it. nextOffset counts from the end of these 32 bytes.
std::string signature_header(uint64_t nextOffset, const std::string& next) {
  std::string tail;
  put_u64(tail, nextOffset);
  put_u64(tail, next.size());
  put_u32(tail, tq::crc32_update(0, next.data(), next.size()));
  std::string h("7z\xBC\xAF\x27\x1C", 6);
  h += '\0';
  h += '\x04';
  put_u32(h, tq::crc32_update(0, tail.data(), tail.size()));
  return h + tail;
}

int scan_through_library(IInStream* stream, uint64_t sigPos, uint64_t headerPos, const Streams& s,
                         HeaderScan& scan, const std::string* password,
                         const std::atomic<uint8_t>* cancel, bool& decodeFailed, uint64_t unpacked) {
  const FormatInfo* fmt = lib().find("7z");
  if (!fmt || s.first.raw.empty() || headerPos < sigPos + 32) return kNotScanned;
  scan.through_library = true;
  std::string next = carrier_header(s);
  Ref<SpliceStream> carrier(new (std::nothrow) SpliceStream);
  if (!carrier) return kNotScanned;
  carrier->add_bytes(signature_header(headerPos - sigPos - 32, next));
  // The original bytes keep their distance from the signature, so pack_pos stays valid. With
  // sigPos 0 and headerPos 1032, 1000 bytes are mapped after the new 32 and the new header starts
  // at 1032, matching the offset of 1000 written above.
  carrier->add_range(stream, sigPos + 32, headerPos - sigPos - 32);
  carrier->add_bytes(std::move(next));

  Ref<IInArchive> arc;
  GUID cls = fmt->clsid();
  if (lib().create_object(&cls, &IInArchive::iid, arc.out_void()) != S_OK || !arc) return kNotScanned;
  set_decode_threads(arc.get(), fmt, 1);
  uint64_t maxStart = 0;
  uint32_t items = 0;
  if (arc->Open(carrier.get(), &maxStart, nullptr) != S_OK || arc->GetNumberOfItems(&items) != S_OK ||
      items != 1) {
    arc->Close();
    return kNotScanned;
  }
  auto pipe = std::make_shared<PipeSource>();
  Ref<PipeCallback> cb(new (std::nothrow) PipeCallback(pipe, password, cancel));
  if (!cb) {
    arc->Close();
    return kNotScanned;
  }
  std::thread producer;
  try {
    // The lambda holds its own references to the pipe, callback and archive. It has to call
    // finish() on success and failure alike, or the reader would wait forever.
    producer = tq::start_thread([pipe, cb, arc] {
      uint32_t index = 0;
      HRESULT hr = arc->Extract(&index, 1, 0, cb.get());
      // Extract can return S_OK for damaged data and report the damage only through the operation
      // result, so both must be good.
      pipe->finish(hr == S_OK && cb->result() == 0);
    });
  } catch (const std::exception&) {
    arc->Close();
    return kNotScanned;
  }
  Reader r(pipe.get(), unpacked);
  int verdict = scan.run(r);
  decodeFailed = r.source_failed;
  // A wrong password yields noise that may look like an oversized or broken header. Draining the
  // pipe lets the extraction run to its own result, and if that is bad, the failure is put down to
  // decoding and not to the header's size.
  if (password && (verdict == kTooLarge || (verdict == kMalformed && scan.detailed))) {
    uint8_t sink[4096];
    while (pipe->read(sink, sizeof sink) > 0) {
    }
    if (!pipe->finished_ok()) {
      decodeFailed = true;
      verdict = kMalformed;
    }
  }
  // Has to come before join(): a scan that stopped early may leave the producer waiting in write()
  // on a full pipe.
  pipe->halt();
  producer.join();
  arc->Close();
  return verdict;
}

}  // namespace

// Picks the way to decode an encoded header. Only a description with a single folder and a
// complete set of sizes is handled; anything else is reported as not scanned. decodeFailed is set
// when the data could not be decoded, as opposed to decoding well into a bad header.
int scan_encoded(IInStream* stream, uint64_t sigPos, uint64_t headerPos, const Streams& s,
                 HeaderScan& scan, const std::string* password,
                 const std::atomic<uint8_t>* cancel, bool& decodeFailed) {
  decodeFailed = false;
  const Folder& f = s.first;
  if (s.num_folders != 1 || s.pack_sizes.size() < f.num_packed ||
      s.first_sizes.size() != f.num_out || f.main_out >= s.first_sizes.size())
    return kNotScanned;
  uint64_t unpacked = s.first_sizes[f.main_out];
  if (f.num_packed == 1 && f.num_out == 1 && f.method == kMethodLzma) {
    uint64_t start = sigPos + 32 + s.pack_pos;
    if (start < s.pack_pos || start > headerPos) return kAcceptable;
    // The packed data can't run past the header that describes it, so the declared size is cut to
    // the room before headerPos.
    LzmaSource source(stream, start, std::min(headerPos - start, s.pack_sizes[0]), unpacked, cancel);
    // A detailed scan accepts at most a 64 MiB dictionary buffer; otherwise the limit follows from
    // base_size. Going over it leaves the header unscanned, not rejected.
    if (!source.setup(f.props, scan.detailed ? 64 * kMiB : header_limit(scan.base_size)))
      return kNotScanned;
    scan.lzma_buffer = source.dictionary_buffer();
    Reader r(&source, unpacked);
    int verdict = scan.run(r);
    decodeFailed = r.source_failed;
    return verdict;
  }
  return scan_through_library(stream, sigPos, headerPos, s, scan, password, cancel, decodeFailed,
                              unpacked);
}

}  // namespace tq::sevenz
