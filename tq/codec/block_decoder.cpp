/*
 * Decodes one packed block: input comes in chunks through a read callback, a codec method unpacks
 * it, and a sink enforces the size limit and computes the CRC before the write callback sees the
 * bytes. The codec methods share the Input and Sink that run builds, along with buffers kept in
 * the object between calls. They return a provisional result, which run corrects from the flags
 * left in both. Large LZMA dictionaries and AZO blocks are first reserved in a process-wide
 * budget, where competing decoders wait for each other. probe_block drives the same path with a
 * write callback that only counts, to judge whether decrypted data decodes.
 */
#include "tq/codec/block_decoder.h"

#include <bzlib.h>
#include <zlib.h>

#include <LzmaDec.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "tq/codec/alz_bzip2.h"
#include "tq/codec/azo.h"
#include "tq/codec/lzma_alloc.h"
#include "tq/core/checksum.h"

namespace tq {

namespace {

constexpr uint64_t kChunk = Decompressor::kChunk;
constexpr char kCannotRead[] = "cannot read";

// The mutex guards all the counters. waiting counts only holds that already own bytes and want
// more, because those are the ones that can block each other for good.
struct Budget {
  std::mutex mutex;
  std::condition_variable cv;
  uint64_t total_held = 0;
  int holders = 0;
  int waiting = 0;
  uint64_t sleeps = 0;
};

Budget& budget() {
  static Budget* b = new Budget();  // never destroyed: holds may outlive static teardown
  return *b;
}

// Runs f at every exit from the enclosing scope, early returns included. Guards in one scope run
// in reverse order of declaration.
template <typename F>
struct ScopeExit {
  F f;
  ~ScopeExit() { f(); }
};
template <typename F>
ScopeExit(F) -> ScopeExit<F>;

}  // namespace

DecodeResult problem(int code, std::string message) {
  DecodeResult r;
  r.code = code;
  r.message = std::move(message);
  return r;
}

BigBufferHold::~BigBufferHold() {
  if (held_ == 0) return;
  Budget& b = budget();
  {
    std::lock_guard<std::mutex> lock(b.mutex);
    b.total_held -= held_;
    --b.holders;
    held_ = 0;
  }
  // Every waiter is woken, since the freed bytes may satisfy several requests or make one hold the
  // only holder.
  b.cv.notify_all();
}

bool BigBufferHold::reserve(uint64_t bytes) {
  // A hold only grows: a request at or below what it has returns at once, and so does a request
  // for 0 bytes.
  if (held_ >= bytes) return true;
  Budget& b = budget();
  std::unique_lock<std::mutex> lock(b.mutex);
  bool counted = false;
  for (;;) {
    if (cancel_.raised()) {
      if (counted) --b.waiting;
      return false;
    }
    // bytes is the wanted total for this hold, not an increment. With 400 MiB held overall, 100 of
    // them here, asking for 250 gives 550 MiB, over the 512 MiB budget.
    const uint64_t new_total = b.total_held + bytes - held_;
    const int others_waiting = b.waiting - (counted ? 1 : 0);
    // Three ways through: nobody else holds bytes, so even a request above the budget passes; the
    // new total fits; or all other holders are waiting to grow too. In the last case nobody would
    // ever release: with two holders and one already waiting, the second sees 1 == 2 - 1 and goes
    // over the budget.
    if (b.total_held == held_ || new_total <= kBudget || (held_ > 0 && others_waiting == b.holders - 1)) {
      if (counted) --b.waiting;
      if (held_ == 0) ++b.holders;
      b.total_held = new_total;
      held_ = bytes;
      return true;
    }
    // A hold that owns nothing is left out of the count. Counting it would make the test above
    // succeed while a real holder is still working and about to release.
    if (held_ > 0 && !counted) {
      ++b.waiting;
      counted = true;
    }
    ++b.sleeps;
    // The cancel signal is a plain flag that wakes nobody, so the wait ends every 50 ms to look at
    // it again.
    b.cv.wait_for(lock, std::chrono::milliseconds(50));
  }
}

BigBufferBudgetState big_buffer_budget_for_testing() {
  Budget& b = budget();
  std::lock_guard<std::mutex> lock(b.mutex);
  return {b.total_held, b.holders, b.waiting, b.sleeps};
}

// remaining counts the bytes not yet asked of the read callback; avail counts those loaded at cur
// but not yet consumed. next overwrites the buffer, so it may be called only once avail is 0.
struct Decompressor::Input {
  const Read& read;
  uint64_t remaining;
  Decompressor* owner;
  const uint8_t* cur = nullptr;
  uint64_t avail = 0;
  bool read_failed = false;

  // The next chunk into the owner's in_buf; false when there is none.
  bool next() {
    if (remaining == 0 || read_failed) return false;
    // The buffer may be larger than this block needs, left so by an earlier one, so the request is
    // also capped by remaining.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining, owner->in_buf_.size()));
    if (!read(owner->in_buf_.data(), n)) {
      read_failed = true;
      return false;
    }
    remaining -= n;
    cur = owner->in_buf_.data();
    avail = n;
    return true;
  }
  void consume(uint64_t n) {
    cur += n;
    avail -= n;
  }
};

// The caller's write callback behind the size limit and the CRC.
struct Decompressor::Sink {
  const Write& write;
  uint64_t unpacked;
  uint64_t produced = 0;
  uint32_t crc = 0;
  bool overflow = false;
  bool stopped = false;

  bool operator()(const uint8_t* data, size_t n) {
    // Output beyond the limit is cut, not dropped whole: with unpacked 10, produced 8 and n 5, two
    // bytes are still delivered and counted in the CRC, then the call returns false.
    if (produced + n > unpacked) {
      overflow = true;
      n = static_cast<size_t>(unpacked - produced);
    }
    if (n > 0) {
      crc = crc32_update(crc, data, n);
      produced += n;
      if (!write(data, n)) {
        stopped = true;
        return false;
      }
    }
    return !overflow;
  }
};

Decompressor::Decompressor() = default;

Decompressor::~Decompressor() {
  // The pointer is set only after inflateInit2 succeeded, so inflateEnd always gets an initialised
  // state.
  if (inflate_state_) {
    inflateEnd(inflate_state_);
    delete inflate_state_;
  }
}

DecodeResult Decompressor::run(Codec codec, uint64_t packed, uint64_t unpacked, const Read& read,
                               const Write& write) {
  // At least one byte, so the buffer exists even for an empty block, and at most 4 MiB. A block of
  // up to 4 MiB therefore arrives in a single read.
  const size_t want = static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(packed, kChunk)));
  if (in_buf_.size() < want) in_buf_.resize(want);
  Input in{read, packed, this};
  Sink out{write, unpacked};

  DecodeResult r;
  switch (codec) {
    case Codec::Store:
      r = store(in, unpacked, out);
      break;
    case Codec::Deflate:
      r = inflate(in, unpacked, out);
      break;
    case Codec::Lzma:
      r = lzma(in, unpacked, out);
      break;
    case Codec::Azo:
      r = azo(in, unpacked, out);
      break;
    case Codec::Bzip2:
    case Codec::AlzBzip2:
      // The first chunk is loaded here so that its signature can choose the decoder. A known
      // signature overrides the codec passed in; without one, the codec decides. Both decoders
      // then start with input already available.
      if (packed == 0) {
        r = problem(2, "empty bzip2 data");
      } else if (!in.next()) {
        r = problem(7, kCannotRead);
      } else if (in.avail >= 3 && std::memcmp(in.cur, "BZh", 3) == 0) {
        r = bzip2(in, unpacked, out);
      } else if (in.avail >= 4 && std::memcmp(in.cur, "DLZ\x01", 4) == 0) {
        r = alz_bzip2(in, unpacked, out);
      } else {
        r = codec == Codec::Bzip2 ? bzip2(in, unpacked, out) : alz_bzip2(in, unpacked, out);
      }
      break;
    default:
      r = problem(4, "unsupported method");
      break;
  }

  // Codec methods return -1 whenever the sink returns false, for a refusal by the caller as well
  // as for too much data. The flags tell the two apart, and the caller's refusal wins.
  if (out.stopped) {
    r.code = -1;
  } else if (out.overflow) {
    r.code = 2;
    r.message = "more data than expected";
  } else if (r.code == 2 && in.read_failed) {
    r.code = 7;
    r.message = "cannot read (archive is truncated or a volume is missing)";
  }
  // A decoder may finish cleanly before the expected size, for example at an early end marker, so
  // the total is compared here for all codecs.
  if (r.code == 0 && out.produced != unpacked) {
    r.code = 2;
    r.message = "size mismatch";
  }
  if (r.code == 0 || r.code == -1) r.message.clear();
  r.produced = out.produced;
  r.crc = out.crc;
  return r;
}

// Copies chunks straight from the input buffer. The unpacked size is ignored here, because the
// sink catches an excess and run a shortfall.
DecodeResult Decompressor::store(Input& in, uint64_t, Sink& out) {
  while (in.remaining > 0) {
    if (!in.next()) return problem(7, kCannotRead);
    if (!out(in.cur, in.avail)) return problem(-1, "");
    in.consume(in.avail);
  }
  return {};
}

// Decodes raw deflate, which has no zlib header (window bits -15). The zlib state is created once
// and reset for later blocks. A large block streams through a 4 MiB output buffer; a small one is
// decoded by a single call.
DecodeResult Decompressor::inflate(Input& in, uint64_t unpacked, Sink& out) {
  if (!inflate_state_) {
    auto* zs = new z_stream();
    if (inflateInit2(zs, -15) != Z_OK) {
      delete zs;
      return problem(2, "inflate init failed");
    }
    inflate_state_ = zs;
  } else {
    inflateReset(inflate_state_);
  }
  z_stream& zs = *inflate_state_;

  if (in.remaining > kChunk || unpacked > kChunk) {
    if (out_buf_.size() < kChunk) out_buf_.resize(kChunk);
    for (;;) {
      // At the end of the input next also returns false, but decoding goes on with no input, since
      // zlib may still hold output to hand over.
      if (in.avail == 0 && !in.next() && in.read_failed) return problem(7, kCannotRead);
      zs.next_in = const_cast<Bytef*>(in.cur);
      zs.avail_in = static_cast<uInt>(in.avail);
      zs.next_out = out_buf_.data();
      zs.avail_out = static_cast<uInt>(kChunk);
      const int z = ::inflate(&zs, Z_NO_FLUSH);
      in.consume(in.avail - zs.avail_in);
      const size_t got = kChunk - zs.avail_out;
      if (got > 0 && !out(out_buf_.data(), got)) return problem(-1, "");
      if (z == Z_STREAM_END) return {};
      // Z_BUF_ERROR only says that this call could make no progress, so it is no error while input
      // remains. Without output and with all input used up, the loop would never end.
      if (z == Z_OK || z == Z_BUF_ERROR) {
        if (got == 0 && in.avail == 0 && in.remaining == 0) return problem(2, "deflate data is truncated");
        continue;
      }
      return problem(2, "deflate data error");
    }
  }

  if (in.avail == 0 && !in.next() && in.read_failed) return problem(7, kCannotRead);
  // The extra byte exposes data that is too long: with unpacked 100, a longer stream fills all 101
  // bytes and the sink reports the overflow. It also leaves room when unpacked is 0.
  const size_t room = static_cast<size_t>(unpacked) + 1;
  if (out_buf_.size() < room) out_buf_.resize(room);
  zs.next_in = const_cast<Bytef*>(in.cur);
  zs.avail_in = static_cast<uInt>(in.avail);
  zs.next_out = out_buf_.data();
  zs.avail_out = static_cast<uInt>(room);
  const int z = ::inflate(&zs, Z_FINISH);
  in.consume(in.avail - zs.avail_in);
  const size_t got = room - zs.avail_out;
  if (got > 0 && !out(out_buf_.data(), got)) return problem(-1, "");
  if (z == Z_STREAM_END) return {};
  // A full output buffer has already failed in the sink, so what is left for this code is input
  // that ended too early.
  if (z == Z_BUF_ERROR) return problem(2, "deflate data is truncated");
  return problem(2, "deflate data error");
}

// Decodes one or more bzip2 streams in a row through a 4 MiB output buffer, until the unpacked
// size is reached or the input is used up.
DecodeResult Decompressor::bzip2(Input& in, uint64_t unpacked, Sink& out) {
  if (out_buf_.size() < kChunk) out_buf_.resize(kChunk);
  bz_stream bs{};
  if (BZ2_bzDecompressInit(&bs, 0, 0) != BZ_OK) return problem(2, "bzip2 init failed");
  // Cleared when starting a further stream fails, because the previous one has been ended by then
  // and must not be ended again.
  bool live = true;
  ScopeExit end{[&] {
    if (live) BZ2_bzDecompressEnd(&bs);
  }};
  uint64_t total = 0;
  for (;;) {
    if (in.avail == 0 && !in.next() && in.read_failed) return problem(7, kCannotRead);
    bs.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.cur));
    bs.avail_in = static_cast<unsigned>(in.avail);
    bs.next_out = reinterpret_cast<char*>(out_buf_.data());
    bs.avail_out = static_cast<unsigned>(kChunk);
    const int z = BZ2_bzDecompress(&bs);
    in.consume(in.avail - bs.avail_in);
    const size_t got = kChunk - bs.avail_out;
    total += got;
    if (got > 0 && !out(out_buf_.data(), got)) return problem(-1, "");
    if (z == BZ_OK) {
      if (got == 0 && in.avail == 0 && in.remaining == 0) return problem(2, "bzip2 data is truncated");
      continue;
    }
    if (z == BZ_STREAM_END) {
      // With two streams of 500 bytes and unpacked 1000, the first ends at total 500 with input
      // left, so decoding restarts; the second reaches 1000 and stops. Bytes after that point are
      // not examined.
      if (total >= unpacked || (in.avail == 0 && in.remaining == 0)) return {};
      // Another stream follows (parallel bzip2 tools concatenate them).
      BZ2_bzDecompressEnd(&bs);
      bs = bz_stream{};
      if (BZ2_bzDecompressInit(&bs, 0, 0) != BZ_OK) {
        live = false;
        return problem(2, "bzip2 init failed");
      }
      continue;
    }
    return problem(2, "bzip2 data error");
  }
}

DecodeResult Decompressor::alz_bzip2(Input& in, uint64_t unpacked, Sink& out) {
  if (!alz_decoder_) alz_decoder_ = std::make_unique<AlzBzip2Decoder>();
  const uint8_t* first = in.cur;
  const size_t first_size = static_cast<size_t>(in.avail);
  // Marked as consumed before the decoder runs, so that the first call of more loads the next
  // chunk. The bytes at first stay in place until that load overwrites them.
  in.consume(in.avail);
  AlzBzip2Decoder::More more = [&in](const uint8_t*& data, size_t& size) {
    // The end of the input is reported as true with size 0, a failed read as false.
    if (in.avail == 0 && !in.next()) {
      data = nullptr;
      size = 0;
      return !in.read_failed;
    }
    data = in.cur;
    size = static_cast<size_t>(in.avail);
    in.consume(in.avail);
    return true;
  };
  AlzBzip2Decoder::Out sink = [&out](const uint8_t* data, size_t n) { return out(data, n); };
  uint64_t produced = 0;
  std::string error;
  const int r = alz_decoder_->run(first, first_size, more, unpacked, sink, produced, error);
  if (r == 0) return {};
  if (r == -1) return problem(-1, "");
  // The decoder's 2 becomes the read failure code 7; other failures count as bad data.
  return problem(r == 2 ? 7 : 2, error);
}

// Reads a 9-byte header, then decodes into a dictionary that doubles as the output buffer, handing
// each newly written stretch to the sink.
DecodeResult Decompressor::lzma(Input& in, uint64_t unpacked, Sink& out) {
  uint8_t header[9];
  size_t got = 0;
  while (got < sizeof header) {
    if (in.avail == 0 && !in.next())
      return in.read_failed ? problem(7, kCannotRead) : problem(2, "LZMA header is truncated");
    const size_t take = std::min<uint64_t>(sizeof header - got, in.avail);
    std::memcpy(header + got, in.cur, take);
    in.consume(take);
    got += take;
  }
  // The first four header bytes are skipped unread; the five property bytes follow.
  const uint8_t* props = header + 4;
  CLzmaProps p;
  if (LzmaProps_Decode(&p, props, LZMA_PROPS_SIZE) != SZ_OK) return problem(2, "bad LZMA properties");

  // Matches cannot reach back further than the data produced, so the dictionary need not exceed
  // the unpacked size: a declared 64 MiB with 10000 bytes unpacked needs only 10000.
  const uint64_t n = std::max<uint64_t>(4096, std::min<uint64_t>(p.dicSize, unpacked));
  // The allowance on top of the dictionary grows with lc + lp: for 3 + 0 it is 12288 + 3968 =
  // 16256 bytes.
  const uint64_t estimate = n + (uint64_t(1536) << (p.lc + p.lp)) + 3968;
  // Declared before the release guard, so it is destroyed after it: the bytes go back to the
  // budget once a large dictionary has been freed.
  BigBufferHold hold(cancel);
  if (estimate > kChunk && !hold.reserve(estimate)) return problem(-1, "");
  if (dict_size_ < n) {
    // The old dictionary goes first so that both never exist at once, and the zero size keeps the
    // pair consistent if the allocation fails.
    dict_.reset();
    dict_size_ = 0;
    dict_.reset(new (std::nothrow) uint8_t[n]);
    if (!dict_) return problem(2, "out of memory for LZMA dictionary");
    dict_size_ = n;
  }

  CLzmaDec dec;
  LzmaDec_Construct(&dec);
  ScopeExit release{[&] {
    LzmaDec_FreeProbs(&dec, &g_lz_alloc);
    // Dictionaries up to 4 MiB are kept for the next block; larger ones are freed on every exit.
    if (dict_size_ > kChunk) {
      dict_.reset();
      dict_size_ = 0;
    }
  }};
  if (LzmaDec_AllocateProbs(&dec, props, LZMA_PROPS_SIZE, &g_lz_alloc) != SZ_OK)
    return problem(2, "bad LZMA properties");
  dec.dic = dict_.get();
  dec.dicBufSize = static_cast<SizeT>(n);
  LzmaDec_Init(&dec);
  if (unpacked == 0) return {};

  uint64_t sum = 0;
  for (;;) {
    if (in.avail == 0 && !in.next() && in.read_failed) return problem(7, kCannotRead);
    // The dictionary is used as a ring, and the limit stops each pass at its end or at the
    // unpacked size. With n 4096 and unpacked 10000, full passes write 4096, 4096 and 1808 bytes.
    if (dec.dicPos == n) dec.dicPos = 0;
    const SizeT start = dec.dicPos;
    const SizeT limit = start + static_cast<SizeT>(std::min<uint64_t>(n - start, unpacked - sum));
    SizeT taken = static_cast<SizeT>(in.avail);
    ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
    const SRes res = LzmaDec_DecodeToDic(&dec, limit, in.cur, &taken, LZMA_FINISH_ANY, &status);
    in.consume(taken);
    const size_t made = dec.dicPos - start;
    // Delivered before the result is checked, so bytes decoded ahead of damaged data still reach
    // the caller.
    if (made > 0 && !out(dict_.get() + start, made)) return problem(-1, "");
    if (res != SZ_OK) return problem(2, "LZMA data error");
    if (status == LZMA_STATUS_FINISHED_WITH_MARK) return {};
    if (made == 0 && taken == 0 && in.avail == 0 && in.remaining == 0) return problem(2, "LZMA data is truncated");
    sum += made;
    // The size alone ends the decode; no end marker is required.
    if (sum >= unpacked) return {};
  }
}

// Runs the AZO stream decoder, while a scan of the same input finds each block header first and
// reserves memory for the large blocks.
DecodeResult Decompressor::azo(Input& in, uint64_t unpacked, Sink& out) {
  BigBufferHold hold(cancel);
  void* handle = nullptr;
  if (AZO_DecompressInit(&handle) != 0 || !handle) return problem(2, "azo init failed");
  ScopeExit end{[&] { AZO_DecompressEnd(handle); }};
  if (out_buf_.size() < kChunk) out_buf_.resize(kChunk);

  // Block sizes are learnt from the bytes before the decoder sees them, so that a large
  // block is paid for in the budget and a hostile size is refused before it is allocated.
  struct Scan {
    uint64_t expected;
    uint64_t fed = 0;
    uint64_t next_header = 2;
    uint64_t unpacked_sum = 0;
    uint64_t max_unpacked = 0;
    uint64_t max_packed = 0;
    uint8_t header[12] = {};
    size_t fill = 0;
    bool done = false;
  } scan{unpacked};
  auto be32 = [](const uint8_t* q) {
    return uint32_t(q[0]) << 24 | uint32_t(q[1]) << 16 | uint32_t(q[2]) << 8 | q[3];
  };
  auto scan_chunk = [&](const uint8_t* data, uint64_t avail) -> DecodeResult {
    const uint64_t base = scan.fed;
    scan.fed += avail;
    while (!scan.done && scan.next_header + scan.fill < scan.fed) {
      // With a header at 114 and a chunk ending at 120, six bytes are kept. The next chunk has
      // base 120, so at is 114 + 6 - 120 = 0 and the other six are taken from its start.
      const uint64_t at = scan.next_header + scan.fill - base;
      const size_t take = static_cast<size_t>(std::min<uint64_t>(12 - scan.fill, avail - at));
      std::memcpy(scan.header + scan.fill, data + at, take);
      scan.fill += take;
      if (scan.fill < 12) break;
      scan.fill = 0;
      const uint32_t u = be32(scan.header), pk = be32(scan.header + 4);
      // A zero size ends the scan; what follows is left to the decoder.
      if (u == 0 || pk == 0) {
        scan.done = true;
        break;
      }
      scan.unpacked_sum += u;
      if (u > 268435456 || scan.unpacked_sum > scan.expected || pk > u) return problem(2, "azo block size is wrong");
      // Only the largest sizes count, not their sum over the blocks, and sizes up to 4 MiB are
      // left out. A block of 20 MiB packed to 6 MiB reserves 26 MiB.
      if (u > kChunk) scan.max_unpacked = std::max<uint64_t>(scan.max_unpacked, u);
      if (pk > kChunk) scan.max_packed = std::max<uint64_t>(scan.max_packed, pk);
      scan.next_header += uint64_t(pk) + 12;
    }
    if (!hold.reserve(scan.max_packed + scan.max_unpacked)) return problem(-1, "");
    return {};
  };

  if (in.avail > 0) {
    DecodeResult r = scan_chunk(in.cur, in.avail);
    if (r.code != 0) return r;
  }
  uint64_t produced = 0;
  for (;;) {
    const char* stall = "azo data error";
    if (in.avail == 0) {
      if (in.remaining > 0 && !in.read_failed) {
        if (!in.next()) return problem(7, kCannotRead);
        DecodeResult r = scan_chunk(in.cur, in.avail);
        if (r.code != 0) return r;
      } else if (in.read_failed) {
        return problem(7, kCannotRead);
      } else {
        // Input used up with all output delivered is a success even without an end marker.
        // Otherwise the decoder is called again, as it may still hold output.
        if (produced == unpacked) return {};
        stall = "azo data is truncated";
      }
    }
    AZO_Stream s;
    s.in = in.cur;
    s.in_avail = static_cast<uint32_t>(in.avail);
    s.out = out_buf_.data();
    s.out_avail = static_cast<uint32_t>(kChunk);
    const int z = AZO_Decompress(handle, &s);
    const uint64_t taken = in.avail - s.in_avail;
    in.consume(taken);
    const size_t made = kChunk - s.out_avail;
    if (made > 0 && !out(out_buf_.data(), made)) return problem(-1, "");
    produced += made;
    if (z == -2) return problem(2, "azo: out of memory");
    if (z == 1) return {};
    if (z != 0) return problem(2, "azo data error");
    if (in.avail > 0 || in.remaining > 0 || produced < unpacked) {
      // A call that neither took input nor gave output would repeat forever, so it ends the
      // decode.
      if (made == 0 && taken == 0) return problem(2, stall);
      continue;
    }
    return {};
  }
}

// A small block is decoded whole and judged by its CRC. A large one counts as correct once 1 MiB
// has come out without an error. Large stored blocks give -1 at once, since copying cannot reveal
// wrong bytes.
int probe_block(const ByteRange& source, Codec codec, uint64_t offset, uint64_t packed, uint64_t unpacked,
                uint32_t crc, bool check_crc, const std::function<void(uint8_t*, size_t)>& decrypt,
                CancelSignal cancel) {
  const bool small = packed <= kChunk && unpacked <= kChunk;
  if (codec == Codec::Unsupported || (small && !check_crc) || (!small && codec == Codec::Store)) return -1;
  const uint64_t total = source.total;
  const uint64_t available = offset < total ? std::min(total - offset, packed) : 0;
  if (available < packed) return -1;

  Decompressor d;
  d.cancel = cancel;
  uint64_t pos = offset;
  Decompressor::Read read = [&](uint8_t* buffer, size_t n) {
    if (!source.pread(buffer, n, pos)) return false;
    // Pieces are read and decrypted in ascending order without gaps.
    pos += n;
    if (decrypt) decrypt(buffer, n);
    return true;
  };
  uint64_t seen = 0;
  bool enough = false;
  Decompressor::Write write = [&](const uint8_t*, size_t n) {
    seen += n;
    if (!small && seen >= 1048576) {
      enough = true;
      return false;
    }
    return true;
  };
  const DecodeResult r = d.run(codec, packed, unpacked, read, write);
  // Tested first because stopping on purpose makes run return -1, which would otherwise read as
  // undecided.
  if (enough) return 1;
  if (r.code == 0) {
    // A match on fewer than 3 bytes is too weak a proof and gives -1; a wrong size or CRC gives 0.
    if (r.produced == unpacked && (!check_crc || crc == r.crc)) return unpacked >= 3 ? 1 : -1;
    return 0;
  }
  if (r.code == 7 || r.code == -1) return -1;
  return 0;
}

}  // namespace tq
