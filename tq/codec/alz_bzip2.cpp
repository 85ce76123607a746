/*
 * Decodes one ALZ bzip2 entry block by block, pulling input chunks through one callback and
 * pushing output chunks through another. run reads a 32-bit mark and calls block, which undoes the
 * Huffman, move-to-front and zero-run coding and leaves links, block_size and origin in the
 * object. emit_block must follow before the next block call, as it walks those links and undoes
 * the remaining run-length stage. Bits keeps unread bits between blocks, because blocks need not
 * end on a byte boundary. The first nonzero result ends the run.
 */
#include "tq/codec/alz_bzip2.h"

#include <algorithm>
#include <cstring>

namespace tq {

namespace {

constexpr char kPrefix[] = "bzip2 (ALZ): ";
constexpr int kMaxGroups = 6;
constexpr int kMaxAlpha = 258;
constexpr int kMaxCodeLen = 20;
constexpr int kGroupSize = 50;

// Canonical Huffman decoding data of one table.
struct Table {
  int min_len = 0;
  int max_len = 0;
  int32_t limit[kMaxCodeLen + 1] = {};
  int32_t base[kMaxCodeLen + 1] = {};
  uint16_t perm[kMaxAlpha] = {};
};

// Codes of one length are consecutive, and the next length starts at (last code + 1) * 2. limit
// holds the last code of a length, base what to subtract from a code to get its place in perm.
// Lengths 1, 2, 2 give limit[1] = 0, base[1] = 0, limit[2] = 3 and base[2] = 1, so the bits 11 (3)
// select perm[2], symbol 2. Lengths must lie in 1..20, which block checks first.
void build_table(Table& t, const uint8_t* lengths, int alpha) {
  int min_len = kMaxCodeLen, max_len = 1;
  for (int i = 0; i < alpha; ++i) {
    min_len = std::min<int>(min_len, lengths[i]);
    max_len = std::max<int>(max_len, lengths[i]);
  }
  t.min_len = min_len;
  t.max_len = max_len;
  int count[kMaxCodeLen + 2] = {};
  for (int i = 0; i < alpha; ++i) ++count[lengths[i]];
  int k = 0;
  for (int len = min_len; len <= max_len; ++len)
    for (int s = 0; s < alpha; ++s)
      if (lengths[s] == len) t.perm[k++] = static_cast<uint16_t>(s);
  int32_t code = 0;
  int32_t shorter = 0;
  for (int len = min_len; len <= max_len; ++len) {
    t.limit[len] = code + count[len] - 1;
    t.base[len] = code - shorter;
    shorter += count[len];
    code = (code + count[len]) * 2;
  }
}

}  // namespace

void AlzBzip2Decoder::Bits::refill() {
  // With more than 56 valid bits, another byte would push unread bits off the top of acc. A read
  // failure sets ended too, so the source is not asked again.
  while (count <= 56 && !ended) {
    if (avail == 0) {
      const uint8_t* next = nullptr;
      size_t n = 0;
      if (!source(next, n)) {
        failed = true;
        ended = true;
        break;
      }
      if (n == 0) {
        ended = true;
        break;
      }
      data = next;
      avail = n;
    }
    acc = (acc << 8) | *data++;
    --avail;
    count += 8;
  }
}

bool AlzBzip2Decoder::Bits::get(int n, uint32_t& value) {
  if (count < n) refill();
  if (count < n) return false;
  // acc still holds bits already consumed above count; the mask removes them.
  value = static_cast<uint32_t>(acc >> (count - n)) & ((1u << n) - 1);
  count -= n;
  return true;
}

uint32_t AlzBzip2Decoder::Bits::peek20() {
  if (count < 20) refill();
  if (count >= 20) return static_cast<uint32_t>(acc >> (count - 20)) & 0xFFFFF;
  // The remaining bits move to the top of the 20-bit window: 101 becomes 101 and 17 zeros. count
  // stays as it is, which lets next_symbol reject a code that reaches into the padding.
  return static_cast<uint32_t>(acc << (20 - count)) & 0xFFFFF;
}

int AlzBzip2Decoder::run(const uint8_t* data, size_t size, const More& more, uint64_t expected,
                         const Out& out_cb, uint64_t& produced, std::string& error) {
  Bits bits(more, data, size);
  produced = 0;
  for (;;) {
    uint32_t mark = 0, lo = 0;
    // Two halves, because get takes at most 24 bits.
    if (!bits.get(16, mark) || !bits.get(16, lo)) {
      if (bits.failed) {
        error = std::string(kPrefix) + "cannot read";
        return 2;
      }
      error = std::string(kPrefix) + "end mark missing";
      return 1;
    }
    mark = (mark << 16) | lo;
    // expected is an upper limit: an end mark after fewer bytes still gives 0, and the caller can
    // compare produced.
    if (mark == kEndMark) return 0;
    if (mark != kBlockMark) {
      error = std::string(kPrefix) + "bad block mark";
      return 1;
    }
    int r = block(bits, error);
    if (r != 0) return r;
    r = emit_block(expected, out_cb, produced, error);
    if (r != 0) return r;
  }
}

int AlzBzip2Decoder::block(Bits& bits, std::string& error) {
  // A failed source also shows up as a lack of bits, so its flag is tested first and outranks the
  // message passed in.
  auto fail = [&](const char* what) {
    if (bits.failed) {
      error = std::string(kPrefix) + "cannot read";
      return 2;
    }
    error = std::string(kPrefix) + what;
    return 1;
  };
  uint32_t v = 0;
  if (!bits.get(24, v)) return fail("truncated");
  origin = v;

  uint32_t used = 0;
  if (!bits.get(16, used)) return fail("truncated");
  uint8_t map[256];
  int k = 0;
  // A two-level bitmap, high bit first: used selects rows of 16 byte values, and each selected row
  // has its own 16 bits. Row 6 with bit 0x4000 set adds byte 6 * 16 + 1 = 97. map ends up in
  // ascending order.
  for (int i = 0; i < 16; ++i) {
    if (!(used & (0x8000u >> i))) continue;
    uint32_t m = 0;
    if (!bits.get(16, m)) return fail("truncated");
    for (int j = 0; j < 16; ++j)
      if (m & (0x8000u >> j)) map[k++] = static_cast<uint8_t>(i * 16 + j);
  }
  if (k == 0) return fail("no symbols");
  // Symbols 0 and 1 are run digits, 2 to k stand for list positions 1 to k - 1, and k + 1 ends the
  // block.
  const int alpha = k + 2;

  uint32_t groups = 0, selectors = 0;
  if (!bits.get(3, groups) || !bits.get(15, selectors)) return fail("truncated");
  if (groups < 2 || groups > kMaxGroups || selectors == 0) return fail("bad tables");

  uint8_t sel[kMaxSelectors];
  // The 15-bit count can reach 32767. Selectors past the array are still read and checked, to keep
  // the bit position right, but not stored: 18002 groups of 50 already cover a full block and its
  // end symbol.
  const uint32_t stored = std::min<uint32_t>(selectors, kMaxSelectors);
  uint8_t order[kMaxGroups];
  for (uint32_t g = 0; g < groups; ++g) order[g] = static_cast<uint8_t>(g);
  for (uint32_t s = 0; s < selectors; ++s) {
    uint32_t j = 0;
    for (;;) {
      uint32_t b = 0;
      if (!bits.get(1, b)) return fail("truncated");
      if (b == 0) break;
      if (++j >= groups) return fail("bad selector");
    }
    if (s >= stored) continue;
    // Selectors are move-to-front coded as unary positions: with order 0, 1, 2, position 2 yields
    // table 2 and leaves 2, 0, 1.
    const uint8_t t = order[j];
    std::memmove(order + 1, order, j);
    order[0] = t;
    sel[s] = t;
  }

  Table tables[kMaxGroups];
  for (uint32_t g = 0; g < groups; ++g) {
    uint8_t lengths[kMaxAlpha];
    uint32_t len = 0;
    if (!bits.get(5, len)) return fail("truncated");
    // Each length starts from the previous one: bit 0 accepts it, bits 10 add one, bits 11
    // subtract one. The range test runs before every bit, so an accepted length has passed it.
    for (int s = 0; s < alpha; ++s) {
      for (;;) {
        if (len < 1 || len > kMaxCodeLen) return fail("bad code length");
        uint32_t b = 0;
        if (!bits.get(1, b)) return fail("truncated");
        if (b == 0) break;
        if (!bits.get(1, b)) return fail("truncated");
        len = b ? len - 1 : len + 1;
      }
      lengths[s] = static_cast<uint8_t>(len);
    }
    build_table(tables[g], lengths, alpha);
  }

  if (links.size() < kMaxBlock) links.resize(kMaxBlock);
  uint8_t mtf[256];
  for (int i = 0; i < k; ++i) mtf[i] = static_cast<uint8_t>(i);
  uint32_t counts[256] = {};
  uint32_t n = 0;

  uint32_t group = 0;
  int left = 0;
  const Table* table = nullptr;
  int code_error = 0;  // 1 bad code, 2 truncated
  // Returns the next symbol, or -1 with code_error set. A new table is taken every 50 symbols. The
  // shortest length whose limit is not exceeded wins; the index test guards perm against
  // inconsistent lengths, and the count test refuses codes completed by padding.
  auto next_symbol = [&]() -> int {
    if (left == 0) {
      if (group >= stored) {
        code_error = 3;
        return -1;
      }
      table = &tables[sel[group++]];
      left = kGroupSize;
    }
    --left;
    const uint32_t look = bits.peek20();
    for (int len = table->min_len; len <= table->max_len; ++len) {
      const int32_t code = static_cast<int32_t>(look >> (20 - len));
      if (code > table->limit[len]) continue;
      const int32_t index = code - table->base[len];
      if (index < 0 || index >= alpha) break;
      if (bits.count < len) {
        code_error = 2;
        return -1;
      }
      bits.count -= len;
      return table->perm[index];
    }
    code_error = 1;
    return -1;
  };
  auto symbol_fail = [&]() {
    return fail(code_error == 3 ? "too many symbols" : code_error == 2 ? "truncated" : "bad code");
  };

  int sym = next_symbol();
  for (;;) {
    if (sym < 0) return symbol_fail();
    if (sym == alpha - 1) break;
    if (sym <= 1) {
      // Run digits have weights 1, 2, 4 and so on, with symbol 0 worth one weight and symbol 1
      // worth two: 0 means 1, 0 0 means 3, 1 0 means 4. The weight limit stops a run after 21
      // digits. The loop leaves the symbol after the run in sym, so the outer loop continues
      // without reading.
      int64_t sum = -1;
      int64_t weight = 1;
      while (sym == 0 || sym == 1) {
        if (weight >= 2097152) return fail("run too long");
        sum += weight * (sym + 1);
        weight *= 2;
        sym = next_symbol();
        if (sym < 0) return symbol_fail();
      }
      const int64_t length = sum + 1;
      if (n + length > kMaxBlock) return fail("block too big");
      const uint8_t byte = map[mtf[0]];
      std::fill(links.begin() + n, links.begin() + n + length, byte);
      counts[byte] += static_cast<uint32_t>(length);
      n += static_cast<uint32_t>(length);
      continue;
    }
    if (n == kMaxBlock) return fail("block too big");
    const int pos = sym - 1;
    const uint8_t t = mtf[pos];
    std::memmove(mtf + 1, mtf, pos);
    mtf[0] = t;
    const uint8_t byte = map[t];
    links[n++] = byte;
    ++counts[byte];
    sym = next_symbol();
  }

  if (n == 0 || origin >= n) return fail("bad origin pointer");
  uint32_t cum[256];
  uint32_t total = 0;
  for (int b = 0; b < 256; ++b) {
    cum[b] = total;
    total += counts[b];
  }
  // Rows are sorted by first byte, so the next free row for b receives i as its link, while the
  // low byte stays intact for later steps. For the last column "ba" with origin 0, row 0 links to
  // 1 and row 1 to 0; emit_block then reads "ab".
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t b = links[i] & 0xFF;
    links[cum[b]++] |= i << 8;
  }
  block_size = n;
  return 0;
}

int AlzBzip2Decoder::emit_block(uint64_t expected, const Out& out_cb, uint64_t& produced,
                                std::string& error) {
  if (out.size() < kOutChunk) out.resize(kOutChunk);
  uint8_t* const buf = out.data();
  size_t fill = 0;
  // Hands over the staged bytes and empties the buffer. The limit is tested before produced grows,
  // so an oversized chunk is neither counted nor delivered.
  auto deliver = [&]() -> int {
    if (fill == 0) return 0;
    if (produced + fill > expected) {
      error = std::string(kPrefix) + "more data than expected";
      return 1;
    }
    produced += fill;
    const size_t n = fill;
    fill = 0;
    return out_cb(buf, n) ? 0 : -1;
  };

  // -1 equals no byte, so the first byte starts a new row. Rows do not carry over between blocks.
  int last = -1;
  int row = 0;
  uint32_t p = links[origin] >> 8;
  for (uint32_t i = 0; i < block_size; ++i) {
    if (p >= block_size) {
      error = std::string(kPrefix) + "bad block";
      return 1;
    }
    const uint32_t w = links[p];
    const uint8_t byte = w & 0xFF;
    p = w >> 8;
    // After four equal bytes the next byte is a repeat count, possibly 0: "aaaa" and 3 give seven
    // a. Setting row to 0 afterwards makes a following a count as the first of a new row.
    if (row == 4) {
      int copies = byte;
      while (copies > 0) {
        const size_t take = std::min<size_t>(copies, kOutChunk - fill);
        std::memset(buf + fill, last, take);
        fill += take;
        copies -= static_cast<int>(take);
        if (fill == kOutChunk) {
          const int r = deliver();
          if (r != 0) return r;
        }
      }
      row = 0;
      continue;
    }
    buf[fill++] = byte;
    row = (byte == last) ? row + 1 : 1;
    last = byte;
    if (fill == kOutChunk) {
      const int r = deliver();
      if (r != 0) return r;
    }
  }
  return deliver();
}

}  // namespace tq
