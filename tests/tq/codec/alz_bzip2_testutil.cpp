// The writers do much more work than the decoders they feed; optimise them even in debug
// builds.
#pragma GCC optimize("O2")

#include "alz_bzip2_testutil.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <queue>
#include <stdexcept>

namespace tqtest {

// Builds bzip2 streams in the ALZ framing for the decoder tests, in two ways. EncodeVariant
// run-length codes the data, cuts it into blocks and has WriteVariantBlock transform and
// Huffman-code each one; VariantFromBzip2 copies the block bits of a finished bzip2 file under the
// variant's marks. Both append to one MsbBitWriter without aligning between blocks, so a mark can
// start at any bit, and the last byte is filled up with zero bits. Optional fields of VariantBlock
// replace computed values, which lets a test write malformed streams.
void MsbBitWriter::put(uint64_t value, int n) {
  for (int i = n - 1; i >= 0; --i) {
    if (bits_ % 8 == 0) out_.push_back(0);
    if ((value >> i) & 1) out_.back() |= static_cast<uint8_t>(0x80 >> (bits_ % 8));
    ++bits_;
  }
}

std::vector<uint8_t> MsbBitWriter::bytes() const { return out_; }

// Bits past the end read as zero and raise no error, so callers that care compare pos() with
// size() first.
uint64_t MsbBitReader::peek(int n) const {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) {
    const uint64_t p = pos_ + i;
    const int b = p < size() ? (data_[p / 8] >> (7 - p % 8)) & 1 : 0;
    v = (v << 1) | b;
  }
  return v;
}

uint64_t MsbBitReader::get(int n) {
  const uint64_t v = peek(n);
  pos_ += n;
  return v;
}

namespace {

struct Transform {
  std::vector<uint8_t> last;
  uint32_t origin = 0;
};

// Sorted rotations, as bzip2 sorts them.
Transform BurrowsWheeler(const std::vector<uint8_t>& block) {
  const size_t n = block.size();
  std::vector<uint8_t> twice(block);
  // With the block doubled, the rotation starting at any row is n contiguous bytes and needs no
  // wrapping.
  twice.insert(twice.end(), block.begin(), block.end());
  std::vector<uint32_t> rows(n);
  std::iota(rows.begin(), rows.end(), 0u);
  // Compared a few bytes at a time: sanitizers check the whole length of every memcmp.
  std::sort(rows.begin(), rows.end(), [&](uint32_t a, uint32_t b) {
    for (size_t i = 0; i < n; i += 32) {
      const int r = std::memcmp(twice.data() + a + i, twice.data() + b + i, std::min<size_t>(32, n - i));
      if (r != 0) return r < 0;
    }
    return false;
  });
  Transform t;
  t.last.resize(n);
  for (size_t i = 0; i < n; ++i) {
    // A rotation ends with the byte before its start; adding n keeps row 0 from going below zero.
    // For "ab" the last column is "ba" and the origin 0.
    t.last[i] = block[(rows[i] + n - 1) % n];
    if (rows[i] == 0) t.origin = static_cast<uint32_t>(i);
  }
  return t;
}

// Move-to-front positions with zero runs as RUNA/RUNB, then end of block.
std::vector<uint16_t> Symbols(const std::vector<uint8_t>& last, const std::vector<uint8_t>& used) {
  std::vector<uint8_t> index(256, 0);
  for (size_t i = 0; i < used.size(); ++i) index[used[i]] = static_cast<uint8_t>(i);
  std::vector<uint8_t> mtf(used.size());
  std::iota(mtf.begin(), mtf.end(), 0);
  std::vector<uint16_t> out;
  uint64_t zeros = 0;
  // Five zeros give RUNA (5 is odd, 2 remain), then RUNB (0 remain): 1*1 + 2*2 = 5.
  auto flush = [&] {
    // Bijective base 2: RUNA is digit 1, RUNB digit 2.
    while (zeros > 0) {
      if (zeros & 1) {
        out.push_back(0);
        zeros = (zeros - 1) / 2;
      } else {
        out.push_back(1);
        zeros = (zeros - 2) / 2;
      }
    }
  };
  for (uint8_t b : last) {
    const uint8_t m = index[b];
    const size_t pos = std::find(mtf.begin(), mtf.end(), m) - mtf.begin();
    if (pos == 0) {
      ++zeros;
      continue;
    }
    flush();
    mtf.erase(mtf.begin() + pos);
    mtf.insert(mtf.begin(), m);
    // Values 0 and 1 are taken by the run digits, so position 1 becomes symbol 2. Position 0 never
    // gets here.
    out.push_back(static_cast<uint16_t>(pos + 1));
  }
  flush();
  out.push_back(static_cast<uint16_t>(used.size() + 1));
  return out;
}

// Huffman code lengths limited to 17 bits (frequencies flattened until they fit).
std::vector<uint8_t> HuffmanLengths(std::vector<uint64_t> freq) {
  const size_t n = freq.size();
  // Unused symbols need a code too, because the table stores a length for each symbol of the
  // alphabet.
  for (auto& f : freq) f = std::max<uint64_t>(f, 1);
  for (;;) {
    std::vector<int> parent(2 * n, -1);
    using Node = std::pair<uint64_t, int>;
    std::priority_queue<Node, std::vector<Node>, std::greater<Node>> q;
    for (size_t i = 0; i < n; ++i) q.push({freq[i], static_cast<int>(i)});
    int next = static_cast<int>(n);
    while (q.size() > 1) {
      const Node a = q.top();
      q.pop();
      const Node b = q.top();
      q.pop();
      parent[a.second] = parent[b.second] = next;
      q.push({a.first + b.first, next++});
    }
    std::vector<uint8_t> len(n);
    int longest = 0;
    for (size_t i = 0; i < n; ++i) {
      int d = 0;
      for (int p = parent[i]; p >= 0; p = parent[p]) ++d;
      len[i] = static_cast<uint8_t>(std::max(d, 1));
      longest = std::max(longest, d);
    }
    if (longest <= 17) return len;
    // Halving draws the frequencies together and so makes the tree shallower: 1000 becomes 501,
    // while 1 stays 1.
    for (auto& f : freq) f = 1 + f / 2;
  }
}

struct Code {
  uint32_t code;
  int len;
};

// Hands out codes by rising length, then by symbol number, which lets a decoder rebuild them from
// the lengths alone. Lengths 2, 2, 2 give 00, 01, 10.
std::vector<Code> Canonical(const std::vector<uint8_t>& len) {
  std::vector<Code> codes(len.size());
  uint32_t code = 0;
  for (int l = 1; l <= 20; ++l) {
    for (size_t s = 0; s < len.size(); ++s)
      if (len[s] == l) codes[s] = {code++, l};
    code <<= 1;
  }
  return codes;
}

}  // namespace

// Expects b.block to be run-length coded already and b.groups to be at least 1, since table 0 is
// filled unconditionally. The caller writes the block mark.
void WriteVariantBlock(MsbBitWriter& w, const VariantBlock& b) {
  std::vector<uint8_t> used;
  if (b.used) {
    used = *b.used;
  } else {
    bool seen[256] = {};
    for (uint8_t c : b.block) seen[c] = true;
    for (int c = 0; c < 256; ++c)
      if (seen[c]) used.push_back(static_cast<uint8_t>(c));
  }
  const Transform t = BurrowsWheeler(b.block);
  const std::vector<uint16_t> symbols = b.symbols ? *b.symbols : Symbols(t.last, used);
  // Zero positions become two run symbols and the end of block adds one more: n used bytes make n
  // + 2 symbols.
  const int alpha = static_cast<int>(used.size()) + 2;

  w.put(b.origin ? *b.origin : t.origin, 24);
  uint32_t ranges = 0;
  // For 'a' (0x61) this sets range 6, 0x0200, and the map below sets value 1 in it, 0x4000.
  for (uint8_t c : used) ranges |= 0x8000u >> (c / 16);
  w.put(ranges, 16);
  for (int i = 0; i < 16; ++i) {
    if (!(ranges & (0x8000u >> i))) continue;
    uint32_t m = 0;
    for (uint8_t c : used)
      if (c / 16 == i) m |= 0x8000u >> (c % 16);
    w.put(m, 16);
  }

  // Table 0 fitted to the block, the others flat; each group takes the cheaper table.
  std::vector<std::vector<uint8_t>> lengths(b.groups);
  std::vector<uint64_t> freq(alpha, 0);
  for (uint16_t s : symbols)
    if (s < alpha) ++freq[s];
  lengths[0] = HuffmanLengths(freq);
  // The shortest length that gives each symbol a code: 3 symbols need 2 bits. Each further table
  // is one bit longer.
  int flat = 1;
  while ((1 << flat) < alpha) ++flat;
  for (int g = 1; g < b.groups; ++g) lengths[g].assign(alpha, static_cast<uint8_t>(flat + g - 1));
  if (b.flat_length)
    for (auto& l : lengths) l.assign(alpha, static_cast<uint8_t>(*b.flat_length));
  std::vector<std::vector<Code>> codes;
  for (auto& l : lengths) codes.push_back(Canonical(l));

  const size_t needed = (symbols.size() + 49) / 50;
  std::vector<int> chosen(needed);
  for (size_t g = 0; g < needed; ++g) {
    uint64_t best = UINT64_MAX;
    for (int t2 = 0; t2 < b.groups; ++t2) {
      uint64_t cost = 0;
      for (size_t i = g * 50; i < std::min(symbols.size(), g * 50 + 50); ++i)
        cost += symbols[i] < alpha ? lengths[t2][symbols[i]] : 20;
      // On a tie the lower table number stays.
      if (cost < best) {
        best = cost;
        chosen[g] = t2;
      }
    }
  }

  w.put(b.groups, 3);
  // An override changes only how many selectors are written. The symbols still follow in full, so
  // a count that is too small yields a stream with more symbols than its selectors cover.
  const uint32_t count = b.selector_count ? *b.selector_count : static_cast<uint32_t>(needed) + b.extra_selectors;
  w.put(count, 15);
  std::vector<int> order(b.groups);
  std::iota(order.begin(), order.end(), 0);
  for (uint32_t s = 0; s < count; ++s) {
    const int table = s < needed ? chosen[s] : 0;
    const int pos = static_cast<int>(std::find(order.begin(), order.end(), table) - order.begin());
    // The selector is the table's move-to-front position in unary: with order 0, 1, 2, table 2 is
    // written as 110 and the order becomes 2, 0, 1.
    for (int i = 0; i < pos; ++i) w.bit(1);
    w.bit(0);
    order.erase(order.begin() + pos);
    order.insert(order.begin(), table);
  }

  for (int g = 0; g < b.groups; ++g) {
    // first_length changes only the starting value; the steps below still lead from it to the real
    // lengths.
    int cur = (g == 0 && b.first_length) ? *b.first_length : lengths[g][0];
    w.put(cur, 5);
    for (int s = 0; s < alpha; ++s) {
      // Bits 10 raise the length by one, 11 lower it, and a single 0 accepts it for this symbol.
      while (cur < lengths[g][s]) {
        w.put(2, 2);
        ++cur;
      }
      while (cur > lengths[g][s]) {
        w.put(3, 2);
        --cur;
      }
      w.bit(0);
    }
  }

  for (size_t i = 0; i < symbols.size(); ++i) {
    const int table = i / 50 < needed ? chosen[i / 50] : 0;
    // A symbol outside the alphabet has no code and is written as one zero bit.
    const Code c = symbols[i] < alpha ? codes[table][symbols[i]] : Code{0, 1};
    w.put(c.code, c.len);
  }
}

std::vector<uint8_t> RunLengthStage(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < data.size();) {
    size_t run = 1;
    while (i + run < data.size() && data[i + run] == data[i] && run < 259) ++run;
    // Four equal bytes are always followed by a count, even 0, and the count byte limits a run to
    // 4 + 255 = 259. A run of 1000 becomes three of 259 and one of 223.
    if (run >= 4) {
      out.insert(out.end(), 4, data[i]);
      out.push_back(static_cast<uint8_t>(run - 4));
    } else {
      out.insert(out.end(), run, data[i]);
    }
    i += run;
  }
  return out;
}

// block_limit has to be at least 5, the size of a full run group; with less, a group at the start
// of a block would leave end at i and the loop would not advance.
std::vector<uint8_t> EncodeVariant(const std::vector<uint8_t>& data, size_t block_limit) {
  const std::vector<uint8_t> staged = RunLengthStage(data);
  MsbBitWriter w;
  // Cut only between whole run groups: a run never straddles two blocks.
  size_t i = 0;
  while (i < staged.size()) {
    size_t end = std::min(staged.size(), i + block_limit);
    if (end < staged.size()) {
      // Step back over a partial "four equal bytes and a count" group.
      size_t j = i;
      // The scan starts at i, a known group border, because a count byte looks like any other byte
      // when met from the middle.
      size_t last_cut = i;
      while (j < end) {
        size_t run = 1;
        while (j + run < staged.size() && run < 4 && staged[j + run] == staged[j]) ++run;
        const size_t group = run == 4 ? 5 : 1;
        if (j + group > end) break;
        j += group;
        last_cut = j;
      }
      end = last_cut;
    }
    VariantBlock b;
    b.block.assign(staged.begin() + i, staged.begin() + end);
    w.put(kVariantBlockMark, 32);
    WriteVariantBlock(w, b);
    i = end;
  }
  w.put(kVariantEndMark, 32);
  return w.bytes();
}

std::vector<uint8_t> VariantFromBzip2(const std::vector<uint8_t>& bz2) {
  constexpr uint64_t kBlockMagic = 0x314159265359ull;
  constexpr uint64_t kEndMagic = 0x177245385090ull;
  if (bz2.size() < 4 || std::memcmp(bz2.data(), "BZh", 3) != 0) throw std::runtime_error("not bzip2");
  MsbBitReader r(bz2);
  // Skips "BZh" and the level digit.
  r.get(32);
  MsbBitWriter w;
  for (;;) {
    const uint64_t magic = r.get(48);
    if (magic == kEndMagic) break;
    if (magic != kBlockMagic) throw std::runtime_error("no block magic");
    r.get(32);  // block CRC
    // The variant has no place for this flag, so it is dropped along with the CRC, and the copy
    // begins at the origin.
    if (r.get(1) != 0) throw std::runtime_error("randomised block");
    w.put(kVariantBlockMark, 32);
    // bzip2 stores no block length and does not align blocks, so the next magic is looked for at
    // every bit.
    while (r.pos() + 48 <= r.size()) {
      const uint64_t ahead = r.peek(48);
      if (ahead == kBlockMagic || ahead == kEndMagic) break;
      w.bit(static_cast<int>(r.get(1)));
    }
    if (r.pos() + 48 > r.size()) throw std::runtime_error("no end magic");
  }
  w.put(kVariantEndMark, 32);
  return w.bytes();
}

}  // namespace tqtest
