// The writers do much more work than the decoders they feed; optimise them even in debug
// builds.
#pragma GCC optimize("O2")

#include "azo_testutil.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "alz_bzip2_testutil.h"
#include "tq/codec/azo.h"

namespace tqtest {

namespace {

// Interval coder with deferred underflow bits, the mirror of the decoder's Rescale.
struct Coder {
  // Both ends are inclusive. After rescale, low is below 0x80000000, high is not, and the interval
  // spans more than 2^30 values. That keeps unit(n) above zero up to the widest field used, 27
  // bits.
  uint32_t low = 0;
  uint32_t high = 0xFFFFFFFF;
  uint64_t pending = 0;
  uint64_t shifts = 0;  // bits the decoder consumes beyond its first 32
  MsbBitWriter w;

  // Each pending bit is the opposite of the one that settles it: with two pending, emit(1) writes
  // 100.
  void emit(int bit) {
    w.bit(bit);
    for (; pending > 0; --pending) w.bit(!bit);
  }
  void rescale() {
    while (((low ^ high) & 0x80000000u) == 0) {
      emit(low >> 31);
      low <<= 1;
      high = (high << 1) + 1;
      ++shifts;
    }
    // Here low starts with 01 and high with 10, so the next bit is still open. Dropping the second
    // bit doubles the interval and leaves the top bits at 0 and 1, so the first loop need not run
    // again.
    while ((low & 0x40000000u) && !(high & 0x40000000u)) {
      ++pending;
      low = (low << 1) - 0x80000000u;
      high = (high << 1) + 1 - 0x80000000u;
      ++shifts;
    }
  }
  uint32_t unit(int k) const {
    // The size of the full interval, 2^32, would wrap to 0.
    if (low == 0 && high == 0xFFFFFFFFu) return 1u << (32 - k);
    return (high - low + 1) >> k;
  }
  void encode(int bit, uint32_t p, int k) {
    // p is the share of bit 0 out of 2^k and must stay strictly between 0 and 2^k. At the start, p
    // = 2048 with k = 12 puts bound at 0x80000000.
    const uint32_t bound = low + p * unit(k);
    if (bit)
      low = bound;
    else
      high = bound - 1;
    rescale();
  }
  void flag(int bit, uint32_t& p) {
    encode(bit, p, 12);
    // The shifts keep p within 63 to 4033, so neither bit loses its share. From 2048, a 1 gives
    // 2016 and a 0 gives 2080.
    if (bit)
      p -= p >> 6;
    else
      p += (4096 - p) >> 6;
  }
  void uniform(uint32_t o, int n) {
    const uint32_t u = unit(n);
    // high is set first because it needs the old low.
    high = low + (o + 1) * u - 1;
    low = low + o * u;
    rescale();
  }
  std::vector<uint8_t> finish() {
    ++pending;
    emit(low >= 0x40000000u ? 1 : 0);
    std::vector<uint8_t> out = w.bytes();
    // The decoder loads 32 bits at first and one more per shift, and the packed size must account
    // for them. Only shifts + 2 bits were written, so this adds zeros and never cuts.
    out.resize((32 + shifts + 7) / 8, 0);
    return out;
  }
};

template <unsigned N>
struct Tree {
  static constexpr int kBits = N == 256 ? 8 : 7;
  // Indexed by node: the root is 1 and the children of n are 2n and 2n + 1, so p[0] is not used.
  uint32_t p[N];
  Tree() {
    for (auto& v : p) v = 512;
  }
  void encode(Coder& c, uint32_t symbol) const {
    uint32_t node = 1;
    for (int i = kBits - 1; i >= 0; --i) {
      const int bit = (symbol >> i) & 1;
      c.encode(bit, p[node], 10);
      node = node * 2 + bit;
    }
  }
  void update(uint32_t symbol) {
    uint32_t node = 1;
    for (int i = kBits - 1; i >= 0; --i) {
      const int bit = (symbol >> i) & 1;
      if (bit)
        p[node] -= p[node] >> 4;
      else
        p[node] += (1024 - p[node]) >> 4;
      node = node * 2 + bit;
    }
  }
  // Multiplies the chances each tree gives to the symbol's bits and returns 1 if a rates it
  // likelier, -1 if b does, 0 on a tie.
  static int compare(const Tree& a, const Tree& b, uint32_t symbol) {
    uint32_t node = 1, x = 0, y = 0;
    for (int i = kBits - 1; i >= 0; --i) {
      const int bit = (symbol >> i) & 1;
      const uint32_t qa = bit ? 1024 - a.p[node] : a.p[node];
      const uint32_t qb = bit ? 1024 - b.p[node] : b.p[node];
      if (i == kBits - 1) {
        x = qa;
        y = qb;
      } else {
        // Factors are at most 1024, so values below 2^22 cannot overflow 32 bits. Both products
        // are scaled together to stay comparable.
        if ((x | y) >= 0x400000) {
          x >>= 10;
          y >>= 10;
        }
        x *= qa;
        y *= qb;
      }
      node = node * 2 + bit;
    }
    return x > y ? 1 : x < y ? -1 : 0;
  }
};

template <unsigned N, unsigned C, unsigned S>
struct Predict {
  int32_t choice[C] = {};
  Tree<N> fine[C];
  Tree<N> coarse[C >> S];
  void encode(Coder& c, uint32_t x, uint32_t symbol) {
    Tree<N>& f = fine[x];
    Tree<N>& g = coarse[x >> S];
    // One tree codes the symbol but both learn it. The score is changed last, from the updated
    // trees, so it affects only the next symbol in this context; the decoder must keep the same
    // order.
    const bool use_coarse = choice[x] < 0;
    (use_coarse ? g : f).encode(c, symbol);
    (use_coarse ? g : f).update(symbol);
    (use_coarse ? f : g).update(symbol);
    choice[x] += Tree<N>::compare(f, g, symbol);
  }
};

struct History {
  uint32_t v[2];
  uint32_t state = 0;
  uint32_t hit[256];
  uint32_t pick = 512;
  // The two values must differ. They stay so because callers push only a value that encode has
  // just missed.
  History(uint32_t a, uint32_t b) : v{a, b} {
    for (auto& h : hit) h = 2048;
  }
  // True when the value was coded from the history.
  bool encode(Coder& c, uint32_t value) {
    const int from = (value == v[0] || value == v[1]) ? 1 : 0;
    c.flag(from, hit[state]);
    state = ((state << 1) + from) & 0xFF;
    if (!from) return false;
    const int second = value == v[1] ? 1 : 0;
    c.encode(second, pick, 10);
    if (second) {
      pick -= pick >> 4;
      // A hit on the older value moves it to the front.
      std::swap(v[0], v[1]);
    } else {
      pick += (1024 - pick) >> 4;
    }
    return true;
  }
  void push(uint32_t value) {
    v[1] = v[0];
    v[0] = value;
  }
};

uint32_t LengthContext(uint32_t d) {
  // For d >= 1 this gives the same number as the distance code: 20 gives 19, 21 and 22 give 20, 23
  // gives 21. It is computed from d because a distance taken from the history has no code at hand.
  if (d <= 16) return d - 1;
  const uint32_t g = d - 17;
  uint32_t h = 0;
  while ((1u << (h + 1)) <= g / 4 + 1) ++h;
  return 16 + 4 * h + ((g - 4 * ((1u << h) - 1)) >> h);
}

// Code and extra value of a distance or length, from the tables' rule written out here.
void Split(uint32_t value, bool distance, uint32_t& code, uint32_t& extra, int& bits) {
  uint32_t base = 0;
  for (uint32_t c = 0; c < 128; ++c) {
    const int x = distance ? (c < 20 ? 0 : (c - 20) / 4 + 1) : (c < 40 ? 0 : (c - 40) / 8 + 1);
    if (c == 0) base = distance ? 1 : 2;
    // Distance 26 gets code 22, which covers 25 and 26, with extra value 1 in one bit. Code 127
    // takes whatever is left.
    if (value < base + (1u << x) || c == 127) {
      code = c;
      extra = value - base;
      bits = x;
      return;
    }
    base += 1u << x;
  }
}

}  // namespace

struct AzoBlockEncoder::State {
  explicit State(uint32_t n) : size(n) {
    for (uint32_t i = 0; i < 128; ++i) entries[i] = {0, i + 2};
    for (auto& f : flag) f = 2048;
    for (auto& f : dict_flag) f = 2048;
  }
  uint32_t size;
  Coder coder;
  std::vector<uint8_t> out;
  uint32_t state = 0;
  uint32_t flag[256];
  Predict<256, 256, 5> literals;
  struct Entry {
    uint32_t pos, len;
  } entries[128];
  uint32_t dict_state = 0;
  uint32_t dict_flag[256];
  History index_history{0, 1};
  Tree<128> index_model;
  History distance_history{1, 2};
  Tree<128> distance_model;
  Predict<128, 128, 4> lengths;

  void copy(uint32_t d, uint32_t len) {
    const size_t n = out.size();
    // A distance reaching before the block is filled with zeros, so damaged streams can be written
    // too.
    if (d == 0 || d > n) {
      out.resize(n + len, 0);
      return;
    }
    // Goes byte by byte because the source may overlap the bytes being added: distance 2 repeats
    // the last pair.
    for (uint32_t i = 0; i < len; ++i) out.push_back(out[n + i - d]);
  }
};

AzoBlockEncoder::AzoBlockEncoder(uint32_t size) : s_(std::make_unique<State>(size)) {}
AzoBlockEncoder::~AzoBlockEncoder() = default;
uint32_t AzoBlockEncoder::entry_pos(uint32_t i) const { return s_->entries[i].pos; }
uint32_t AzoBlockEncoder::entry_len(uint32_t i) const { return s_->entries[i].len; }
uint32_t AzoBlockEncoder::position() const { return static_cast<uint32_t>(s_->out.size()); }
const std::vector<uint8_t>& AzoBlockEncoder::output() const { return s_->out; }
std::vector<uint8_t> AzoBlockEncoder::finish() { return s_->coder.finish(); }

void AzoBlockEncoder::add(const AzoOp& op) {
  State& s = *s_;
  Coder& c = s.coder;
  const uint32_t n = static_cast<uint32_t>(s.out.size());
  // Nothing can be copied yet, so no match flag is written, and the missing previous byte counts
  // as 0.
  if (n == 0) {
    if (op.kind != AzoOp::Literal) throw std::logic_error("a block starts with a literal");
    s.literals.encode(c, 0, op.byte);
    s.out.push_back(op.byte);
    return;
  }
  const int is_match = op.kind == AzoOp::Literal ? 0 : 1;
  c.flag(is_match, s.flag[s.state]);
  s.state = ((s.state << 1) + is_match) & 0xFF;
  if (!is_match) {
    s.literals.encode(c, s.out.back(), op.byte);
    s.out.push_back(op.byte);
    return;
  }
  const int from_dict = op.kind == AzoOp::Dictionary ? 1 : 0;
  c.flag(from_dict, s.dict_flag[s.dict_state]);
  s.dict_state = ((s.dict_state << 1) + from_dict) & 0xFF;
  if (from_dict) {
    const uint32_t i = op.index;
    if (!s.index_history.encode(c, i)) {
      s.index_model.encode(c, i);
      s.index_model.update(i);
      s.index_history.push(i);
    }
    const State::Entry e = s.entries[i];
    // Moves the used entry to the front and shifts those before it down. With i = 0 nothing moves.
    std::memmove(s.entries + 1, s.entries, i * sizeof(State::Entry));
    s.entries[0] = e;
    // Entries hold absolute positions, so the distance grows with the output. This copy adds no
    // entry and leaves the distance history alone.
    s.copy(n - e.pos, e.len);
    return;
  }
  const uint32_t d = op.distance;
  if (!s.distance_history.encode(c, d)) {
    uint32_t code = 0, extra = 0;
    int bits = 0;
    Split(d, true, code, extra, bits);
    s.distance_model.encode(c, code);
    s.distance_model.update(code);
    if (bits) c.uniform(extra, bits);
    s.distance_history.push(d);
  }
  uint32_t code = 0, extra = 0;
  int bits = 0;
  Split(op.length, false, code, extra, bits);
  // The distance is coded before the length because it selects the length's context.
  s.lengths.encode(c, LengthContext(d), code);
  if (bits) c.uniform(extra, bits);
  std::memmove(s.entries + 1, s.entries, 127 * sizeof(State::Entry));
  // Stores where the copy starts, not its source; the oldest entry has dropped out.
  s.entries[0] = {n, op.length};
  s.copy(d, op.length);
}

std::vector<AzoOp> AzoPlan(const std::vector<uint8_t>& block) {
  const uint32_t size = static_cast<uint32_t>(block.size());
  std::vector<AzoOp> ops;
  if (size == 0) return ops;
  // The encoder runs along to keep the dictionary entries the decoder will have at each position.
  AzoBlockEncoder enc(size);
  auto emit = [&](const AzoOp& op) {
    ops.push_back(op);
    enc.add(op);
  };
  emit({AzoOp::Literal, block[0]});
  constexpr uint32_t kHash = 1u << 16;
  std::vector<int64_t> head(kHash, -1);
  std::vector<int64_t> prev(size, -1);
  auto hash = [&](uint32_t i) {
    return ((block[i] << 16 | block[i + 1] << 8 | block[i + 2]) * 2654435761u) >> 16;
  };
  auto insert = [&](uint32_t i) {
    if (i + 2 >= size) return;
    const uint32_t h = hash(i);
    prev[i] = head[h];
    head[h] = i;
  };
  auto match_len = [&](uint32_t n, uint32_t d, uint32_t limit) {
    uint32_t l = 0;
    while (l < limit && block[n + l] == block[n + l - d]) ++l;
    return l;
  };
  insert(0);
  uint32_t n = 1;
  while (n < size) {
    // 32793 is the longest length code 127 can express.
    const uint32_t room = std::min<uint32_t>(size - n, 32793);
    AzoOp best{AzoOp::Literal, block[n]};
    uint32_t best_len = 0;
    for (uint32_t i = 0; i < 128; ++i) {
      const uint32_t pos = enc.entry_pos(i), len = enc.entry_len(i);
      // An entry's length is fixed, so it must fit and match in full.
      if (pos >= n || len > room || len < 3 || len <= best_len) continue;
      if (match_len(n, n - pos, len) == len) {
        best = {AzoOp::Dictionary, 0, 0, 0, i};
        best_len = len;
      }
    }
    // Hash chains are searched only when no entry fits, even if a longer match exists. Candidates
    // come newest first, so equal lengths take the shorter distance.
    if (best_len == 0 && n + 2 < size) {
      int depth = 0;
      for (int64_t cand = head[hash(n)]; cand >= 0 && depth < 48; cand = prev[cand], ++depth) {
        const uint32_t d = n - static_cast<uint32_t>(cand);
        const uint32_t l = match_len(n, d, room);
        if (l >= 3 && l > best_len) {
          best = {AzoOp::Match, 0, d, l};
          best_len = l;
          if (l == room || l >= 128) break;
        }
      }
    }
    emit(best);
    const uint32_t step = best_len ? best_len : 1;
    // Positions inside a match are entered too, after the search, so a position never finds
    // itself.
    for (uint32_t i = 0; i < step; ++i) insert(n + i);
    n += step;
  }
  return ops;
}

std::vector<uint8_t> AzoEncodeBlock(const std::vector<AzoOp>& ops, uint32_t size) {
  // The size is not checked against the ops, which lets tests frame blocks that disagree with it.
  AzoBlockEncoder enc(size);
  for (const AzoOp& op : ops) enc.add(op);
  return enc.finish();
}

void AzoPutHeader(std::vector<uint8_t>& out, uint32_t unpacked, uint32_t packed, uint32_t check) {
  for (uint32_t v : {unpacked, packed, check})
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

void AzoPutHeader(std::vector<uint8_t>& out, uint32_t unpacked, uint32_t packed) {
  AzoPutHeader(out, unpacked, packed, unpacked ^ packed);
}

std::vector<uint8_t> AzoStreamOf(const std::vector<AzoBlock>& blocks, bool x86) {
  std::vector<uint8_t> out = {0x31, static_cast<uint8_t>(x86 ? 1 : 0)};
  for (const AzoBlock& b : blocks) {
    std::vector<uint8_t> data = b.data;
    if (x86) AZO::x86Filter(data.data(), static_cast<uint32_t>(data.size()), true);
    const uint32_t u = static_cast<uint32_t>(data.size());
    std::vector<uint8_t> payload = b.stored ? data : AzoEncodeBlock(AzoPlan(data), u);
    // Equal sizes mark a block as stored, so a compressed payload must be at least 8 bytes
    // smaller. An empty block would come out as the end marker.
    if (payload.size() + 8 > u) payload = data;  // what does not shrink is stored
    AzoPutHeader(out, u, static_cast<uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
  }
  AzoPutHeader(out, 0, 0, 0);
  return out;
}

std::vector<uint8_t> AzoCompress(const std::vector<uint8_t>& data, uint32_t block_size, bool x86) {
  std::vector<AzoBlock> blocks;
  // block_size must not be 0, or the loop would not advance. Empty data gives just the stream
  // header and the end marker.
  for (size_t i = 0; i < data.size(); i += block_size)
    blocks.push_back({std::vector<uint8_t>(data.begin() + i, data.begin() + std::min(data.size(), i + block_size))});
  return AzoStreamOf(blocks, x86);
}

}  // namespace tqtest
