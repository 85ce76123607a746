/*
 * Implements the LEA block cipher for keys of 16, 24 and 32 bytes, and a counter-mode stream on
 * top of it. A key is expanded once into six words per round, which encryption walks forwards and
 * decryption backwards. The stream encrypts a running counter and XORs the result over the data,
 * so the same call encrypts and decrypts, and unused keystream carries over to the next call. The
 * stream must be initialised with a key first; until then it leaves data unchanged.
 */
#include "tq/crypto/lea.h"

#include <array>
#include <cstring>
#include <new>

#include "platform/crypto/Crypto.h"

namespace {

constexpr uint32_t kDelta[8] = {0xc3efe9db, 0x44626b02, 0x79e27c8a, 0x78df30ec,
                                0x715ea49e, 0xc785da0a, 0xe04ef22a, 0xe5c40957};

constexpr uint32_t rol(uint32_t x, unsigned n) {
  // The sum i + j in the tables reaches 36, which is reduced to 4 here. Zero is handled apart
  // because shifting a 32-bit value by 32 is undefined.
  n &= 31;
  return n ? (x << n) | (x >> (32 - n)) : x;
}
constexpr uint32_t ror(uint32_t x, unsigned n) { return rol(x, 32 - (n & 31)); }

// The constants of the key schedule rotated for every round and word: kSchedule[i][j] is
// delta[i mod d] rotated left by i + j, with d = 4, 6 or 8 words of key.
template <unsigned Words, unsigned Rounds>
constexpr std::array<std::array<uint32_t, 6>, Rounds> rotated_deltas() {
  std::array<std::array<uint32_t, 6>, Rounds> t{};
  for (unsigned i = 0; i < Rounds; ++i)
    for (unsigned j = 0; j < 6; ++j) t[i][j] = rol(kDelta[i % Words], i + j);
  return t;
}
// Built at compile time. For example, round 5, word 2 of this table is kDelta[1] rotated left by
// 7.
constexpr auto kDelta128 = rotated_deltas<4, 24>();
constexpr auto kDelta192 = rotated_deltas<6, 28>();
constexpr auto kDelta256 = rotated_deltas<8, 32>();

// Put together byte by byte, so neither the alignment of p nor the byte order of the machine
// matters.
inline uint32_t load_le(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void store_le(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// t is updated in place, so a round's words depend on those of the round before. Four words of
// state have to fill six places, so t[1] is used three times.
void schedule_128(uint32_t* rk, uint32_t* t) {
#pragma GCC unroll 24
  for (unsigned i = 0; i < 24; ++i) {
    const auto& d = kDelta128[i];
    t[0] = rol(t[0] + d[0], 1);
    t[1] = rol(t[1] + d[1], 3);
    t[2] = rol(t[2] + d[2], 6);
    t[3] = rol(t[3] + d[3], 11);
    uint32_t* r = rk + 6 * i;
    r[0] = t[0];
    r[1] = t[1];
    r[2] = t[2];
    r[3] = t[1];
    r[4] = t[3];
    r[5] = t[1];
  }
}

void schedule_192(uint32_t* rk, uint32_t* t) {
#pragma GCC unroll 28
  for (unsigned i = 0; i < 28; ++i) {
    const auto& d = kDelta192[i];
    t[0] = rol(t[0] + d[0], 1);
    t[1] = rol(t[1] + d[1], 3);
    t[2] = rol(t[2] + d[2], 6);
    t[3] = rol(t[3] + d[3], 11);
    t[4] = rol(t[4] + d[4], 13);
    t[5] = rol(t[5] + d[5], 17);
    // With six words of state, the whole state is the round key.
    std::memcpy(rk + 6 * i, t, 6 * sizeof(uint32_t));
  }
}

void schedule_256(uint32_t* rk, uint32_t* t) {
  constexpr unsigned kShift[6] = {1, 3, 6, 11, 13, 17};
#pragma GCC unroll 32
  for (unsigned i = 0; i < 32; ++i) {
    const auto& d = kDelta256[i];
#pragma GCC unroll 6
    for (unsigned j = 0; j < 6; ++j) {
      // Six of the eight state words are used per round, going around: round 0 takes words 0 to 5,
      // round 1 takes 6, 7, 0, 1, 2, 3, and round 4 starts at word 0 again. The shift follows the
      // place in the round, not the word.
      uint32_t& w = t[(6 * i + j) % 8];
      w = rol(w + d[j], kShift[j]);
      rk[6 * i + j] = w;
    }
  }
}

inline void enc_round(uint32_t* x, const uint32_t* r) {
  // Saved because x[0] is overwritten first. The other lines read only words not yet changed, so
  // their order matters.
  const uint32_t x0 = x[0];
  x[0] = rol((x[0] ^ r[0]) + (x[1] ^ r[1]), 9);
  x[1] = ror((x[1] ^ r[2]) + (x[2] ^ r[3]), 5);
  x[2] = ror((x[2] ^ r[4]) + (x[3] ^ r[5]), 3);
  x[3] = x0;
}

inline void dec_round(uint32_t* x, const uint32_t* r) {
  // x holds the round's output; rebuild its input.
  const uint32_t y0 = x[0], y1 = x[1], y2 = x[2], y3 = x[3];
  // The first input word passed through unchanged as the last output word. Each further word needs
  // the one before it: undo the rotation, subtract the known term modulo 2^32, then remove the key
  // word.
  const uint32_t p0 = y3;
  const uint32_t p1 = (ror(y0, 9) - (p0 ^ r[0])) ^ r[1];
  const uint32_t p2 = (rol(y1, 5) - (p1 ^ r[2])) ^ r[3];
  const uint32_t p3 = (rol(y2, 3) - (p2 ^ r[4])) ^ r[5];
  x[0] = p0;
  x[1] = p1;
  x[2] = p2;
  x[3] = p3;
}

}  // namespace

void lea_set_key(LeaKey* key, const uint8_t* mk, uint32_t length) {
  // Returns without a sign of failure and leaves the key as it was, so callers have to check the
  // length themselves.
  if (!key || !mk || (length != 16 && length != 24 && length != 32)) return;
  uint32_t t[8];
  // Fills only 4, 6 or 8 words; the schedule chosen below reads no more than that.
  for (uint32_t i = 0; i < length / 4; ++i) t[i] = load_le(mk + 4 * i);
  switch (length) {
    case 16:
      schedule_128(key->rk, t);
      break;
    case 24:
      schedule_192(key->rk, t);
      break;
    default:
      schedule_256(key->rk, t);
      break;
  }
  // Gives 24, 28 or 32 rounds for 16, 24 or 32 bytes of key.
  key->rounds = length / 2 + 16;
  plat::WipeMemory(t, sizeof(t));
}

void lea_encrypt(uint8_t* out, const uint8_t* in, const LeaKey* key) {
  // The whole block is read before any output is written, so out and in may be the same buffer.
  uint32_t x[4] = {load_le(in), load_le(in + 4), load_le(in + 8), load_le(in + 12)};
  const uint32_t* rk = key->rk;
#pragma GCC unroll 24
  for (unsigned i = 0; i < 24; ++i) enc_round(x, rk + 6 * i);
  // The shortest key has 24 rounds and the longer ones add one or two groups of four, which keeps
  // the loop counts constant for unrolling.
  if (key->rounds > 24) {
#pragma GCC unroll 4
    for (unsigned i = 24; i < 28; ++i) enc_round(x, rk + 6 * i);
  }
  if (key->rounds > 28) {
#pragma GCC unroll 4
    for (unsigned i = 28; i < 32; ++i) enc_round(x, rk + 6 * i);
  }
  for (int i = 0; i < 4; ++i) store_le(out + 4 * i, x[i]);
}

void lea_decrypt(uint8_t* out, const uint8_t* in, const LeaKey* key) {
  uint32_t x[4] = {load_le(in), load_le(in + 4), load_le(in + 8), load_le(in + 12)};
  const uint32_t* rk = key->rk;
  // Decryption starts with the last round used, so the optional groups come first; this one runs
  // rounds 31 down to 28.
  if (key->rounds > 28) {
#pragma GCC unroll 4
    for (unsigned i = 32; i-- > 28;) dec_round(x, rk + 6 * i);
  }
  if (key->rounds > 24) {
#pragma GCC unroll 4
    for (unsigned i = 28; i-- > 24;) dec_round(x, rk + 6 * i);
  }
#pragma GCC unroll 24
  for (unsigned i = 24; i-- > 0;) dec_round(x, rk + 6 * i);
  for (int i = 0; i < 4; ++i) store_le(out + 4 * i, x[i]);
}

namespace tq {

namespace {
constexpr size_t kBlock = 16;
bool valid_key_length(size_t n) { return n == 16 || n == 24 || n == 32; }
}  // namespace

struct LeaCtr::State {
  LeaKey key;
  uint8_t counter[16];
  uint8_t keystream[16];
  // Number of unused bytes at the end of keystream, from 0 to 15.
  uint64_t left;
  bool ready;
};

void LeaCtr::Wipe::operator()(State* s) const {
  // The round keys and keystream are overwritten before the memory goes back to the heap.
  plat::WipeMemory(s, sizeof(*s));
  delete s;
}

// The parentheses zero the new state, so ready starts out false.
LeaCtr::LeaCtr() : state_(new State()) {}

LeaCtr::~LeaCtr() = default;

bool LeaCtr::init(const uint8_t* key, size_t length) {
  if (!key || !valid_key_length(length)) return false;
  uint8_t copy[32];
  std::memcpy(copy, key, length);
  State& s = *state_;
  // A shorter key fills fewer round words, so this clears what a longer earlier key would leave
  // behind.
  std::memset(&s.key, 0, sizeof(s.key));
  lea_set_key(&s.key, copy, static_cast<uint32_t>(length));
  plat::WipeMemory(copy, sizeof(copy));
  // The stream restarts at counter zero, so calling init again with the same key repeats the
  // keystream, as decrypting requires.
  std::memset(s.counter, 0, sizeof(s.counter));
  s.left = 0;
  s.ready = true;
  return true;
}

void LeaCtr::crypt(uint8_t* buf, size_t length) {
  State& s = *state_;
  if (!s.ready) return;
  // Uses up the rest of the last block first, so splitting the data over several calls gives the
  // same result as one call. After 20 bytes, 12 are left; a further 5 take keystream bytes 4 to 8
  // and leave 7.
  while (s.left > 0 && length > 0) {
    *buf++ ^= s.keystream[kBlock - s.left];
    --s.left;
    --length;
  }
  uint8_t block[kBlock];
  while (length >= kBlock) {
    lea_encrypt(block, s.counter, &s.key);
    // Advanced after each use, so the counter always holds the next unused block.
    ctr_inc_be(s.counter);
    for (size_t i = 0; i < kBlock; ++i) buf[i] ^= block[i];
    buf += kBlock;
    length -= kBlock;
  }
  plat::WipeMemory(block, sizeof(block));
  // The partial block goes into the kept keystream because its tail serves the next call.
  if (length > 0) {
    lea_encrypt(s.keystream, s.counter, &s.key);
    ctr_inc_be(s.counter);
    for (size_t i = 0; i < length; ++i) buf[i] ^= s.keystream[i];
    s.left = kBlock - length;
  }
}

void ctr_inc_be(uint8_t* counter) {
  for (size_t i = kBlock; i-- > 0;) {
    // The last byte is the lowest, and a carry goes on only when a byte wraps to zero: 00 ff
    // becomes 01 00. Sixteen bytes of ff become all zero.
    if (++counter[i] != 0) break;
  }
}

bool lea_encrypt_block(const uint8_t* key, size_t keyLength, const uint8_t* in, uint8_t* out) {
  // Checked here because lea_set_key would return silently and leave k without round keys.
  if (!key || !valid_key_length(keyLength)) return false;
  LeaKey k;
  lea_set_key(&k, key, static_cast<uint32_t>(keyLength));
  lea_encrypt(out, in, &k);
  plat::WipeMemory(&k, sizeof(k));
  return true;
}

}  // namespace tq
