/*
 * Decodes AZO streams: a two-byte header, then blocks that are either stored or packed with a
 * binary range coder and match copying. AZO_Decompress passes the caller's buffers to the stream
 * driver, which gathers a whole block, lets ReadBlock decode it, applies the x86 filter if the
 * header asks for it and hands the bytes out. Position in the stream is kept in the handle, so
 * input and output may come in pieces of any size. The probability models start afresh for each
 * packed block, and matches reach back only within their block. The allocator hooks are shared by
 * all handles.
 */
#include "tq/codec/azo.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace AZO {

namespace {

struct CodeTables {
  uint32_t dist_base[128];
  uint32_t dist_extra[128];
  uint32_t len_base[128];
  uint32_t len_extra[128];
};

// Each code stands for a base value plus a number of extra bits, and each base follows the last
// value of the code before it, so the loop must run upwards. Distances 1 to 20 have their own
// codes; then every four codes gain one extra bit: code 20 covers 21 to 22, code 24 covers 29 to
// 32. Lengths 2 to 41 have their own codes, then eight codes share each bit count.
constexpr CodeTables make_tables() {
  CodeTables t{};
  for (uint32_t c = 0; c < 128; ++c) {
    t.dist_extra[c] = c < 20 ? 0 : (c - 20) / 4 + 1;
    t.dist_base[c] = c < 20 ? c + 1 : t.dist_base[c - 1] + (1u << t.dist_extra[c - 1]);
    t.len_extra[c] = c < 40 ? 0 : (c - 40) / 8 + 1;
    t.len_base[c] = c < 40 ? c + 2 : t.len_base[c - 1] + (1u << t.len_extra[c - 1]);
  }
  return t;
}

constexpr CodeTables kTables = make_tables();
// The asserts pin the largest distance and length the tables can express; LengthContext relies on
// the first.
static_assert(kTables.dist_base[127] + (1u << kTables.dist_extra[127]) - 1 == (1u << 30) + 12);
static_assert(kTables.len_base[127] + (1u << kTables.len_extra[127]) - 1 == 32793);

constexpr uint32_t kMaxDistance = (1u << 30) + 12;

}  // namespace

const uint32_t (&MATCH_DIST_CODE_TABLE)[128] = kTables.dist_base;
const uint32_t (&MATCH_DIST_EXTRABIT_TABLE)[128] = kTables.dist_extra;
const uint32_t (&MATCH_LENGTH_CODE_TABLE)[128] = kTables.len_base;
const uint32_t (&MATCH_LENGTH_EXTRABIT_TABLE)[128] = kTables.len_extra;

// A block does not record which hook made it. The hooks must therefore stay the same from the
// first allocation of a handle until its end, or memory goes back to the wrong function.
struct Allocator {
  static void* (*allocFunc_)(void* opaque, uint32_t size);
  static void (*freeFunc_)(void* opaque, void* block);
  static void* opaque_;

  static void* Alloc(uint32_t size) {
    if (allocFunc_) return allocFunc_(opaque_, size);
    return new (std::nothrow) char[size];
  }
  static void Free(void* block) {
    if (!block) return;
    if (freeFunc_)
      freeFunc_(opaque_, block);
    else
      delete[] static_cast<char*>(block);
  }
};

void* (*Allocator::allocFunc_)(void*, uint32_t) = nullptr;
void (*Allocator::freeFunc_)(void*, void*) = nullptr;
void* Allocator::opaque_ = nullptr;

// Turns the operand of x86 CALL (E8) and JMP (E9) from a relative to a position-based value when
// encoding, and back when decoding. i counts from the start of the block, so the buffer must be
// the same whole block both ways. Decoding operand 0x110 at i = 16 gives 0x100.
void x86Filter(uint8_t* buffer, uint32_t length, bool encode) {
  if (!buffer || length < 5) return;
  uint32_t i = 0;
  // Stops where an opcode and its four operand bytes no longer fit.
  while (i < length - 4) {
    const uint8_t op = buffer[i];
    if (op != 0xE8 && op != 0xE9) {
      ++i;
      continue;
    }
    uint8_t* arg = buffer + i + 1;
    // Only operands that look like a sign-extended 25-bit number are changed. The top byte is
    // rebuilt from bit 24, so the result has the same form: 5 - 16 becomes 0xFFFFFFF5.
    if (arg[3] == 0x00 || arg[3] == 0xFF) {
      uint32_t v = uint32_t(arg[0]) | uint32_t(arg[1]) << 8 | uint32_t(arg[2]) << 16 |
                   uint32_t(arg[3]) << 24;
      v = encode ? v + i : v - i;
      arg[0] = static_cast<uint8_t>(v);
      arg[1] = static_cast<uint8_t>(v >> 8);
      arg[2] = static_cast<uint8_t>(v >> 16);
      arg[3] = (v >> 24) & 1 ? 0xFF : 0x00;
    }
    // The operand is skipped even when left unchanged, so an E8 inside it is not taken for an
    // opcode.
    i += 5;
  }
}

namespace Base {

// Bit-tree model over symbols of log2(N) bits; p[node] is the chance of a 0 bit in 1/1024.
template <unsigned N>
struct EntropyBitProb {
  static constexpr int kBits = N == 256 ? 8 : 7;
  uint32_t p[N];

  void Reset() {
    for (auto& v : p) v = 512;
  }
  // Moves each node on the symbol's path a sixteenth of the way towards the bit seen. Because the
  // shift rounds down, a probability starting at 512 stays within 15 to 1009, and neither bit ever
  // becomes impossible.
  void Update(uint32_t symbol) {
    uint32_t node = 1;
    for (int i = kBits - 1; i >= 0; --i) {
      const uint32_t bit = (symbol >> i) & 1;
      if (bit)
        p[node] -= p[node] >> 4;
      else
        p[node] += (1024 - p[node]) >> 4;
      node = node * 2 + bit;
    }
  }
  // +1 when a gave the symbol the higher probability, -1 when b did.
  static int Compare(const EntropyBitProb& a, const EntropyBitProb& b, uint32_t symbol) {
    uint32_t node = 1;
    uint32_t x = 0, y = 0;
    for (int i = kBits - 1; i >= 0; --i) {
      const uint32_t bit = (symbol >> i) & 1;
      const uint32_t qa = bit ? 1024 - a.p[node] : a.p[node];
      const uint32_t qb = bit ? 1024 - b.p[node] : b.p[node];
      if (i == kBits - 1) {
        x = qa;
        y = qb;
      } else {
        // Either product at 2^22 or above could overflow when multiplied by up to 1024. Both are
        // scaled by the same factor, so they remain comparable.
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

}  // namespace Base

namespace Decoder {

using Base::EntropyBitProb;

// A range decoder. low and high are the inclusive ends of the current interval and value is the
// 32-bit window of the payload inside it. Each decision narrows the interval, and Rescale then
// brings in as many payload bits as have been settled.
struct EntropyCode {
  uint32_t low;
  uint32_t high;
  const uint8_t* data;
  uint64_t total_bits;  // 64-bit: P * 8 does not fit 32 bits for the largest P
  uint32_t bits_left;
  uint64_t bit_pos;
  uint32_t value;
  bool error;

  uint32_t NextBit() {
    // Past the end the payload reads as zeros and bit_pos stands still, so data is not read beyond
    // the last byte.
    if (bit_pos == total_bits) return 0;
    const uint32_t bit = (*data >> (bits_left - 1)) & 1;
    if (--bits_left == 0) {
      ++data;
      bits_left = 8;
    }
    ++bit_pos;
    return bit;
  }

  void Initialize(const uint8_t* payload, uint32_t packed) {
    low = 0;
    high = 0xFFFFFFFF;
    data = payload;
    total_bits = uint64_t(packed) * 8;
    bits_left = 8;
    bit_pos = 0;
    value = 0;
    error = false;
    // The window starts with four bytes; a shorter payload is filled up with zero bytes.
    for (int i = 0; i < 4; ++i) {
      uint32_t byte = 0;
      if (total_bits - bit_pos >= 8) {
        byte = *data++;
        bit_pos += 8;
      }
      value = (value << 8) | byte;
    }
  }

  void Rescale() {
    // While the top bits of low and high agree, that bit is settled and can be shifted out.
    while (((low ^ high) & 0x80000000u) == 0) {
      low <<= 1;
      high = (high << 1) + 1;
      value = (value << 1) + NextBit();
    }
    // Here low starts with 01 and high with 10: the interval is narrow but straddles the middle.
    // Dropping the second bit widens it. After both loops the interval spans more than 2^30, so a
    // unit at the precisions used here is not zero.
    while ((low & 0x40000000u) && !(high & 0x40000000u)) {
      low = (low << 1) - 0x80000000u;
      high = (high << 1) + 1 - 0x80000000u;
      value = (value << 1) + NextBit() - 0x80000000u;
    }
  }

  uint32_t Unit(int k) const {
    // The full interval has 2^32 values, which would wrap to 0 in 32 bits.
    if (low == 0 && high == 0xFFFFFFFFu) return 1u << (32 - k);
    return (high - low + 1) >> k;
  }

  // One binary decision; p is the chance of a 0 bit at precision k.
  uint32_t Decide(uint32_t p, int k) {
    // The interval is cut into 2^k units, of which the first p mean 0; the remainder of the
    // division falls to bit 1. From the full interval with p = 512 and k = 10, bound is
    // 0x80000000, so value 0x60000000 gives 0 and Rescale shifts one bit.
    const uint32_t unit = Unit(k);
    const uint32_t t = (value - low) / unit;
    const uint32_t bound = low + p * unit;
    uint32_t bit;
    if (t < p) {
      bit = 0;
      high = bound - 1;
    } else {
      bit = 1;
      low = bound;
    }
    Rescale();
    return bit;
  }

  // Flag at precision 12 with its adaptation.
  uint32_t Flag(uint32_t& p) {
    // Adapts by 1/64 per flag, slower than the tree models. Starting at 2048, p stays within 63 to
    // 4033.
    const uint32_t bit = Decide(p, 12);
    if (bit)
      p -= p >> 6;
    else
      p += (4096 - p) >> 6;
    return bit;
  }

  // Reads n equally likely bits in one step, for the extra bits of distances and lengths. A value
  // in the remainder beyond the 2^n shares matches no number and sets error, which callers must
  // test before they use the result.
  uint32_t Uniform(int n) {
    const uint32_t unit = Unit(n);
    if (unit == 0 || value < low) {
      error = true;
      return 0;
    }
    const uint32_t o = (value - low) / unit;
    if (o >= (1u << n)) {
      error = true;
      return 0;
    }
    high = low + (o + 1) * unit - 1;
    low = low + o * unit;
    Rescale();
    return o;
  }

  template <unsigned N>
  uint32_t Tree(const EntropyBitProb<N>& m) {
    // node starts at 1 and takes in one bit per level, high bit first, so it ends between N and 2N
    // - 1. The model is only read; the caller has to call Update.
    uint32_t node = 1;
    for (int i = 0; i < EntropyBitProb<N>::kBits; ++i) node = node * 2 + Decide(m.p[node], 10);
    return node - N;
  }
};

// Predicts a symbol from a context with two models: a fine one for that context and a coarse one
// shared by 2^S neighbours. For literals S is 5, so context 65 uses coarse model 2. The fine model
// learns precisely, the coarse one sooner.
template <unsigned N, unsigned C, unsigned S>
struct PredictProb {
  int32_t choice[C];
  EntropyBitProb<N> fine[C];
  EntropyBitProb<N> coarse[C >> S];

  void Reset() {
    for (auto& c : choice) c = 0;
    for (auto& m : fine) m.Reset();
    for (auto& m : coarse) m.Reset();
  }
  uint32_t Code(EntropyCode& ec, uint32_t x) {
    EntropyBitProb<N>& f = fine[x];
    EntropyBitProb<N>& g = coarse[x >> S];
    // The model must be picked before decoding, from past symbols only. Both models then learn the
    // symbol, and the score moves towards the one that now rates it higher; a negative score
    // selects the coarse model. Comparing before the updates would give other scores and lose step
    // with the encoder.
    const bool use_coarse = choice[x] < 0;
    const uint32_t symbol = ec.Tree(use_coarse ? g : f);
    (use_coarse ? g : f).Update(symbol);
    (use_coarse ? f : g).Update(symbol);
    choice[x] += EntropyBitProb<N>::Compare(f, g, symbol);
    return symbol;
  }
};

// The last two values, newest first. A flag, predicted from the previous eight flags, tells
// whether the value is one of them; a second bit then picks which, and picking the older one swaps
// the two. When Code returns false, the caller decodes the value itself and must Push it.
template <typename T, unsigned K>
struct HistoryList {
  T v[K];
  uint32_t state;
  uint32_t hit[256];
  uint32_t pick[2];

  void Reset(T first, T second) {
    v[0] = first;
    v[1] = second;
    state = 0;
    for (auto& h : hit) h = 2048;
    pick[0] = pick[1] = 512;
  }
  // True with value set when the value comes from the history.
  bool Code(EntropyCode& ec, T& value) {
    const uint32_t flag = ec.Flag(hit[state]);
    state = ((state << 1) + flag) & 0xFF;
    if (!flag) return false;
    const uint32_t bit = ec.Decide(pick[1], 10);
    if (bit) {
      pick[1] -= pick[1] >> 4;
      value = v[1];
      v[1] = v[0];
      v[0] = value;
    } else {
      pick[1] += (1024 - pick[1]) >> 4;
      value = v[0];
    }
    return true;
  }
  void Push(T value) {
    v[1] = v[0];
    v[0] = value;
  }
};

// The 128 most recent matches as output position and length. Reusing an entry copies the text that
// match produced, so no distance has to be coded.
struct DictionaryTable {
  struct Entry {
    uint32_t pos;
    uint32_t len;
  };
  Entry entry[128];
  uint32_t state;
  uint32_t flag[256];
  HistoryList<unsigned int, 2u> history;
  EntropyBitProb<128u> index;

  void Reset() {
    // Filler entries point at the start of the block with lengths 2 to 129, so each index is
    // defined from the first match on.
    for (uint32_t i = 0; i < 128; ++i) entry[i] = {0, i + 2};
    state = 0;
    for (auto& f : flag) f = 2048;
    history.Reset(0, 1);
    index.Reset();
  }
  // From the dictionary: the entry moves to the front.
  void Code(EntropyCode& ec, uint32_t position, uint32_t& distance, uint32_t& length) {
    uint32_t i = 0;
    // The history remembers slots, not entries. Since a used entry moves to the front, slot 1
    // twice in a row alternates between two matches.
    if (!history.Code(ec, i)) {
      i = ec.Tree(index);
      index.Update(i);
      history.Push(i);
    }
    const Entry e = entry[i];
    std::memmove(entry + 1, entry, i * sizeof(Entry));
    entry[0] = e;
    length = e.len;
    distance = position - e.pos;
  }
  void Insert(uint32_t position, uint32_t length) {
    std::memmove(entry + 1, entry, 127 * sizeof(Entry));
    entry[0] = {position, length};
  }
};

struct DistanceCode {
  HistoryList<unsigned int, 2u> history;
  EntropyBitProb<128u> code;

  void Reset() {
    history.Reset(1, 2);
    code.Reset();
  }
  // A new distance is a table code plus its extra bits: code 24 with extra value 3 gives 29 + 3 =
  // 32. If Uniform fails, the base value still enters the history, but MatchCode then gives up the
  // block.
  uint32_t Code(EntropyCode& ec) {
    uint32_t d = 0;
    if (history.Code(ec, d)) return d;
    const uint32_t c = ec.Tree(code);
    code.Update(c);
    d = MATCH_DIST_CODE_TABLE[c];
    if (MATCH_DIST_EXTRABIT_TABLE[c]) d += ec.Uniform(static_cast<int>(MATCH_DIST_EXTRABIT_TABLE[c]));
    history.Push(d);
    return d;
  }
};

// Maps a distance to one of 128 length contexts. Distances 1 to 20 each have their own; beyond
// that, every group of four contexts covers twice the span of the group before, so 21 and 22 share
// context 20. kMaxDistance maps to 127, the last one.
uint32_t LengthContext(uint32_t d) {
  if (d <= 16) return d - 1;
  const uint32_t g = d - 17;
  uint32_t h = 0;
  while ((g / 4 + 1) >> (h + 1)) ++h;
  return 16 + 4 * h + ((g - 4 * ((1u << h) - 1)) >> h);
}

struct MatchCode {
  uint8_t* out;
  uint32_t size;
  DictionaryTable dictionary;
  DistanceCode distances;
  PredictProb<128u, 128u, 4u> lengths;

  void Reset(uint8_t* out_, uint32_t size_) {
    out = out_;
    size = size_;
    dictionary.Reset();
    distances.Reset();
    lengths.Reset();
  }
  bool Code(EntropyCode& ec, uint32_t position, uint32_t& distance, uint32_t& length) {
    const uint32_t from_dict = ec.Flag(dictionary.flag[dictionary.state]);
    dictionary.state = ((dictionary.state << 1) + from_dict) & 0xFF;
    if (from_dict) {
      dictionary.Code(ec, position, distance, length);
      return !ec.error;
    }
    distance = distances.Code(ec);
    // LengthContext needs a distance in this range, or its result would index outside the length
    // models.
    if (ec.error || distance < 1 || distance > kMaxDistance) return false;
    const uint32_t l = lengths.Code(ec, LengthContext(distance));
    length = MATCH_LENGTH_CODE_TABLE[l];
    if (MATCH_LENGTH_EXTRABIT_TABLE[l])
      length += ec.Uniform(static_cast<int>(MATCH_LENGTH_EXTRABIT_TABLE[l]));
    if (ec.error) return false;
    // Only newly coded matches are inserted; a reused one has already been moved to the front.
    dictionary.Insert(position, length);
    return true;
  }
};

struct BlockCode {
  uint8_t* out;
  uint32_t size;
  uint32_t state;
  uint32_t flag[256];
  PredictProb<256u, 256u, 5u> literals;
  MatchCode match;

  void Reset(uint8_t* out_, uint32_t size_) {
    out = out_;
    size = size_;
    state = 0;
    for (auto& f : flag) f = 2048;
    literals.Reset();
    match.Reset(out_, size_);
  }
  // Bytes produced at position (0 on failure).
  uint32_t GetCode(EntropyCode& ec, uint32_t position) {
    // The flag is predicted from the previous eight literal or match choices. A literal uses the
    // byte before it as context, so position must be at least 1; ReadBlock decodes byte 0 itself.
    const uint32_t is_match = ec.Flag(flag[state]);
    state = ((state << 1) + is_match) & 0xFF;
    if (!is_match) {
      out[position] = static_cast<uint8_t>(literals.Code(ec, out[position - 1]));
      return ec.error ? 0 : 1;
    }
    uint32_t d = 0, len = 0;
    if (!match.Code(ec, position, d, len)) return 0;
    // Keeps the source inside this block's output and the copy inside its declared size. position
    // is below size, so the subtraction does not wrap.
    if (d < 1 || d > position || len < 1 || len > size - position) return 0;
    const uint8_t* src = out + position - d;
    uint8_t* dst = out + position;
    // Copies forwards byte by byte because source and target may overlap: distance 1 with length 5
    // repeats the last byte five times, which memcpy or memmove would not do.
    for (uint32_t i = 0; i < len; ++i) dst[i] = src[i];
    return len;
  }
};

}  // namespace Decoder

namespace Base {

// Contiguous input and output areas over the caller's pieces: straight from the caller
// when it offers enough, else gathered into (or decoded into) buffers of our own.
class MainCode {
 public:
  ~MainCode() {
    Allocator::Free(in_.data);
    Allocator::Free(out_.data);
  }

 protected:
  // The bytes from read up to end are waiting to be used.
  struct Buffer {
    uint8_t* data = nullptr;
    uint32_t read = 0;
    uint32_t end = 0;
    uint32_t capacity = 0;
  };

  const uint8_t* GetInBuffer(AZO_Stream& s, uint32_t need, bool& internal);
  uint8_t* GetOutBuffer(AZO_Stream& s, uint32_t need, bool& direct);
  void Consume(AZO_Stream& s, uint32_t n, bool internal) {
    if (internal) {
      in_.read += n;
      if (in_.read == in_.end) in_.read = in_.end = 0;
    } else {
      s.in += n;
      s.in_avail -= n;
    }
  }
  bool Pending() const { return out_.end > out_.read; }
  void CopyOut(AZO_Stream& s) {
    const uint32_t n = std::min(out_.end - out_.read, s.out_avail);
    if (n == 0) return;
    std::memcpy(s.out, out_.data + out_.read, n);
    s.out += n;
    s.out_avail -= n;
    out_.read += n;
    if (out_.read == out_.end) out_.read = out_.end = 0;
  }
  void SetPending(uint32_t n) {
    out_.read = 0;
    out_.end = n;
  }

  Buffer in_;
  Buffer out_;
  bool alloc_failed_ = false;
};

// Returns need contiguous bytes, or null when input ran out or memory failed; alloc_failed_ tells
// which. On a shortage the caller's bytes are taken and kept, so the same request must be repeated
// until it succeeds. That also keeps end from exceeding need. Pass internal on to Consume, which
// then advances the right source.
const uint8_t* MainCode::GetInBuffer(AZO_Stream& s, uint32_t need, bool& internal) {
  if (in_.end == in_.read && s.in_avail >= need) {
    internal = false;
    return s.in;
  }
  internal = true;
  if (in_.capacity < need) {
    uint8_t* grown = static_cast<uint8_t*>(Allocator::Alloc(need));
    if (!grown) {
      alloc_failed_ = true;
      return nullptr;
    }
    if (in_.end > in_.read) std::memcpy(grown, in_.data + in_.read, in_.end - in_.read);
    Allocator::Free(in_.data);
    in_.data = grown;
    in_.end -= in_.read;
    in_.read = 0;
    in_.capacity = need;
  } else if (in_.read > 0) {
    std::memmove(in_.data, in_.data + in_.read, in_.end - in_.read);
    in_.end -= in_.read;
    in_.read = 0;
  }
  const uint32_t take = std::min(need - in_.end, s.in_avail);
  if (take > 0) std::memcpy(in_.data + in_.end, s.in, take);
  in_.end += take;
  s.in += take;
  s.in_avail -= take;
  return in_.end >= need ? in_.data : nullptr;
}

// Offers the caller's memory when the block fits, which saves a copy; s is not advanced here. The
// internal buffer is reset without keeping its content, so pending output must have been drained
// first.
uint8_t* MainCode::GetOutBuffer(AZO_Stream& s, uint32_t need, bool& direct) {
  if (out_.end == out_.read && s.out_avail >= need && s.out_avail >= out_.capacity) {
    direct = true;
    return s.out;
  }
  direct = false;
  if (out_.capacity < need) {
    uint8_t* grown = static_cast<uint8_t*>(Allocator::Alloc(need));
    if (!grown) {
      alloc_failed_ = true;
      return nullptr;
    }
    Allocator::Free(out_.data);
    out_.data = grown;
    out_.capacity = need;
  }
  out_.read = out_.end = 0;
  return out_.data;
}

}  // namespace Base

namespace Decoder {

class MainCode : public Base::MainCode {
 public:
  // kMore means that input or output room ran out, and the call is to be repeated with more.
  enum Result { kEnd = 1, kMore = 0, kNoMemory = -2, kBadData = -4, kBadVersion = -5, kBadHeader = -6 };

  ~MainCode() { Allocator::Free(block_); }

  // The stream driver over one call's input and output.
  int Code(AZO_Stream& s);
  int ReadBlock(const uint8_t* payload, uint32_t packed, uint8_t* output, uint32_t unpacked);

 private:
  uint32_t unpacked_ = 0;
  BlockCode* block_ = nullptr;
  bool header_read_ = false;
  bool ended_ = false;
  bool x86_ = false;
  uint32_t packed_ = 0;
  bool block_header_read_ = false;
};

// Decodes one whole block. Equal sizes mean stored data.
int MainCode::ReadBlock(const uint8_t* payload, uint32_t packed, uint8_t* output, uint32_t unpacked) {
  if (packed == unpacked) {
    std::memcpy(output, payload, unpacked);
    return 0;
  }
  // A packed block must save at least eight bytes: 100 packed bytes need 108 or more unpacked. As
  // packed is not 0 here, this also ensures that output[0] exists. The sum is 64-bit so that it
  // cannot wrap.
  if (uint64_t(packed) + 8 > unpacked) return kBadData;
  if (!block_) {
    void* mem = Allocator::Alloc(sizeof(BlockCode));
    if (!mem) {
      alloc_failed_ = true;
      return kNoMemory;
    }
    block_ = static_cast<BlockCode*>(mem);
  }
  // The memory comes raw from the allocator and is kept for later blocks. Reset has to set every
  // field before use, so a field added to the models must be added there too.
  BlockCode& b = *block_;
  b.Reset(output, unpacked);
  EntropyCode ec;
  ec.Initialize(payload, packed);
  output[0] = static_cast<uint8_t>(b.literals.Code(ec, 0));
  if (ec.error) return kBadData;
  uint32_t n = 1;
  while (n < unpacked) {
    const uint32_t got = b.GetCode(ec, n);
    if (got == 0) return kBadData;
    n += got;
  }
  // The payload must be used up to its last byte: 33 bits read need a packed size of 5.
  if ((ec.bit_pos + 7) / 8 != packed) return kBadData;
  return 0;
}

// Loops until input or output room runs out, the end is reached or an error occurs. The flags
// record which headers have been read, so a later call resumes at the same step.
int MainCode::Code(AZO_Stream& s) {
  if (alloc_failed_) return kNoMemory;
  int result = kMore;
  for (;;) {
    // Waiting output goes first, because the next block may reuse its buffer.
    if (Pending()) {
      CopyOut(s);
      if (Pending()) break;
    }
    if (!header_read_) {
      bool internal = false;
      const uint8_t* p = GetInBuffer(s, 2, internal);
      if (!p) break;
      if (p[0] != 0x31) {
        result = kBadVersion;
        break;
      }
      x86_ = (p[1] & 1) != 0;
      Consume(s, 2, internal);
      header_read_ = true;
    }
    if (!block_header_read_) {
      bool internal = false;
      const uint8_t* p = GetInBuffer(s, 12, internal);
      if (!p) break;
      auto be32 = [](const uint8_t* q) {
        return uint32_t(q[0]) << 24 | uint32_t(q[1]) << 16 | uint32_t(q[2]) << 8 | q[3];
      };
      const uint32_t u = be32(p), pk = be32(p + 4), check = be32(p + 8);
      // The third word is the XOR of the two sizes, and a block may not be larger packed than
      // unpacked.
      if (u < pk || check != (u ^ pk)) {
        result = kBadHeader;
        break;
      }
      Consume(s, 12, internal);
      unpacked_ = u;
      packed_ = pk;
      block_header_read_ = true;
    }
    if (ended_) {
      result = kEnd;
      break;
    }
    // A block header with a zero size ends the stream. block_header_read_ stays set, so later
    // calls report the end again without reading input.
    if (unpacked_ == 0 || packed_ == 0) {
      ended_ = true;
      continue;
    }
    bool internal = false;
    const uint8_t* payload = GetInBuffer(s, packed_, internal);
    if (!payload) break;
    bool direct = false;
    uint8_t* output = GetOutBuffer(s, unpacked_, direct);
    if (!output) break;
    const int r = ReadBlock(payload, packed_, output, unpacked_);
    if (r < 0) {
      result = r;
      break;
    }
    // The filter runs after the whole block is decoded, since matches must copy the unfiltered
    // bytes.
    if (x86_) x86Filter(output, unpacked_, false);
    block_header_read_ = false;
    Consume(s, packed_, internal);
    if (direct) {
      s.out += unpacked_;
      s.out_avail -= unpacked_;
    } else {
      SetPending(unpacked_);
    }
  }
  // A null buffer ended the loop with kMore; this separates a failed allocation from a shortage of
  // input. The flag is not cleared, so the handle keeps returning kNoMemory.
  if (alloc_failed_ && result >= 0) result = kNoMemory;
  return result;
}

}  // namespace Decoder
}  // namespace AZO

int AZO_Version() { return 256; }

void AZO_Allocator(void* (*alloc)(void*, uint32_t), void (*release)(void*, void*), void* opaque) {
  AZO::Allocator::allocFunc_ = alloc;
  AZO::Allocator::freeFunc_ = release;
  AZO::Allocator::opaque_ = opaque;
}

// The handle lives in memory from the hooks through placement new, so it must be released with
// AZO_DecompressEnd, which calls the destructor by hand before it frees the block.
int AZO_DecompressInit(void** handle) {
  if (!handle) return -1;
  *handle = nullptr;
  void* mem = AZO::Allocator::Alloc(sizeof(AZO::Decoder::MainCode));
  if (!mem) return -2;
  *handle = new (mem) AZO::Decoder::MainCode();
  return 0;
}

int AZO_Decompress(void* handle, AZO_Stream* stream) {
  if (!handle || !stream) return -1;
  return static_cast<AZO::Decoder::MainCode*>(handle)->Code(*stream);
}

int AZO_DecompressEnd(void* handle) {
  if (!handle) return -1;
  auto* state = static_cast<AZO::Decoder::MainCode*>(handle);
  state->~MainCode();
  AZO::Allocator::Free(state);
  return 0;
}

// Decodes a complete stream in one call. *dst_len is the room on entry and the bytes written on
// return. Success is 1, the end of the stream; 0 means that src stopped early or dst was too
// small, with the bytes that fitted already written.
int AZO_BufferDecompress(char* dst, uint32_t* dst_len, const char* src, uint32_t src_len) {
  if (!dst || !dst_len || !src) return -1;
  void* handle = nullptr;
  if (AZO_DecompressInit(&handle) != 0) return -2;
  AZO_Stream s;
  s.in = reinterpret_cast<const uint8_t*>(src);
  s.in_avail = src_len;
  s.out = reinterpret_cast<uint8_t*>(dst);
  s.out_avail = *dst_len;
  const int r = AZO_Decompress(handle, &s);
  *dst_len -= s.out_avail;
  AZO_DecompressEnd(handle);
  return r;
}
