/*
 * Decodes single 4x4 blocks of the BC formats: BC1 to BC5 and BC7 into bytes, BC6H into 48 floats.
 * The older formats build a small palette or ramp from two endpoints and look each pixel up by its
 * index. BC7 and BC6H read a mode first, then fields whose widths that mode sets, and blend
 * endpoints with shared weight, partition and anchor tables. Their fields come from one forward
 * bit reader, so the order of the reads is part of the format. The functions keep no state between
 * blocks.
 */
#include "core/decoders/BcBlocks.h"

#include <cstring>
#include <utility>

#include "core/color/HdrSideChannel.h"
#include "platform/formats/ByteOrder.h"

namespace pellcore::bcn {
namespace {

using plat::bytes::Le16;
using plat::bytes::Le32;

// Partitions of two subsets: bit i is the subset of pixel i.
constexpr uint16_t kPartition2[64] = {
    0xCCCC, 0x8888, 0xEEEE, 0xECC8, 0xC880, 0xFEEC, 0xFEC8, 0xEC80, 0xC800, 0xFFEC, 0xFE80, 0xE800, 0xFFE8,
    0xFF00, 0xFFF0, 0xF000, 0xF710, 0x008E, 0x7100, 0x08CE, 0x008C, 0x7310, 0x3100, 0x8CCE, 0x088C, 0x3110,
    0x6666, 0x366C, 0x17E8, 0x0FF0, 0x718E, 0x399C, 0xAAAA, 0xF0F0, 0x5A5A, 0x33CC, 0x3C3C, 0x55AA, 0x9696,
    0xA55A, 0x73CE, 0x13C8, 0x324C, 0x3BDC, 0x6996, 0xC33C, 0x9966, 0x0660, 0x0272, 0x04E4, 0x4E40, 0x2720,
    0xC936, 0x936C, 0x39C6, 0x639C, 0x9336, 0x9CC6, 0x817E, 0xE718, 0xCCF0, 0x0FCC, 0x7744, 0xEE22};
// Partitions of three subsets: bits 2i, 2i + 1 are the subset of pixel i.
constexpr uint32_t kPartition3[64] = {
    0xAA685050, 0x6A5A5040, 0x5A5A4200, 0x5450A0A8, 0xA5A50000, 0xA0A05050,
    0x5555A0A0, 0x5A5A5050, 0xAA550000, 0xAA555500, 0xAAAA5500, 0x90909090,
    0x94949494, 0xA4A4A4A4, 0xA9A59450, 0x2A0A4250, 0xA5945040, 0x0A425054,
    0xA5A5A500, 0x55A0A0A0, 0xA8A85454, 0x6A6A4040, 0xA4A45000, 0x1A1A0500,
    0x0050A4A4, 0xAAA59090, 0x14696914, 0x69691400, 0xA08585A0, 0xAA821414,
    0x50A4A450, 0x6A5A0200, 0xA9A58000, 0x5090A0A8, 0xA8A09050, 0x24242424,
    0x00AA5500, 0x24924924, 0x24499224, 0x50A50A50, 0x500AA550, 0xAAAA4444,
    0x66660000, 0xA5A0A5A0, 0x50A050A0, 0x69286928, 0x44AAAA44, 0x66666600,
    0xAA444444, 0x54A854A8, 0x95809580, 0x96969600, 0xA85454A8, 0x80959580,
    0xAA141414, 0x96960000, 0xAAAA1414, 0xA05050A0, 0xA0A5A5A0, 0x96000000,
    0x40804080, 0xA9A8A9A8, 0xAAAAAA44, 0x2A4A5254,
};
// Anchor pixels (their index drops its top bit) of the second subset of two, and of the
// second and third of three.
constexpr uint8_t kAnchor2[64] = {15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15,
                                  15, 2,  8,  2,  2,  8,  8,  15, 2,  8,  2,  2,  8,  8,  2,  2,
                                  15, 15, 6,  8,  2,  8,  15, 15, 2,  8,  2,  2,  2,  15, 15, 6,
                                  6,  2,  6,  8,  15, 15, 2,  2,  15, 15, 15, 15, 15, 2,  2,  15};
// Row k belongs to kPartition3[k]. In partition 0, 0xAA685050, bits 6 and 7 put pixel 3 in subset
// 1, and bits 30 and 31 put pixel 15 in subset 2, which matches the first entries, 3 and 15. A
// change to one table needs the same change in the others.
constexpr uint8_t kAnchor3a[64] = {3,  3,  15, 15, 8,  3,  15, 15, 8,  8,  6,  6,  6,  5,  3,  3,
                                   3,  3,  8,  15, 3,  3,  6,  10, 5,  8,  8,  6,  8,  5,  15, 15,
                                   8,  15, 3,  5,  6,  10, 8,  15, 15, 3,  15, 5,  15, 15, 15, 15,
                                   3,  15, 5,  5,  5,  8,  5,  10, 5,  10, 8,  13, 15, 12, 3,  3};
constexpr uint8_t kAnchor3b[64] = {15, 8,  8,  3,  15, 15, 3,  8,  15, 15, 15, 15, 15, 15, 15, 8,
                                   15, 8,  15, 3,  15, 8,  15, 8,  3,  15, 6,  10, 15, 15, 10, 8,
                                   15, 3,  15, 10, 10, 8,  9,  10, 6,  15, 8,  15, 3,  6,  6,  8,
                                   15, 3,  15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 3,  15, 15, 8};

constexpr uint8_t kWeights2[4] = {0, 21, 43, 64};
constexpr uint8_t kWeights3[8] = {0, 9, 18, 27, 37, 46, 55, 64};
constexpr uint8_t kWeights4[16] = {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};

// Widths other than 2 and 3 get the 16-entry table, so callers must pass 2, 3 or 4.
const uint8_t* WeightsFor(uint32_t bits) { return bits == 2 ? kWeights2 : bits == 3 ? kWeights3 : kWeights4; }

// Reads the block's 128 bits from the lowest up.
class Bits {
 public:
  // The copies give the right bit order on a little-endian host, where byte 0 of the block ends up
  // in the lowest bits of lo_.
  explicit Bits(const uint8_t* block) {
    std::memcpy(&lo_, block, 8);
    std::memcpy(&hi_, block + 8, 8);
  }
  uint32_t Take(uint32_t n) {
    if (n == 0) return 0;
    uint64_t v;
    if (pos_ >= 64) {
      v = hi_ >> (pos_ - 64);
    } else {
      v = lo_ >> pos_;
      // A field may straddle the two words. At position 60 a 7-bit field takes 4 bits from lo_ and
      // 3 from hi_, shifted up by 4. The test is false at position 0 for the short fields read
      // here, so the shift by 64, which is undefined, does not happen.
      if (pos_ + n > 64) v |= hi_ << (64 - pos_);
    }
    pos_ += n;
    return uint32_t(v & ((uint64_t(1) << n) - 1));
  }
  uint32_t pos() const { return pos_; }

 private:
  uint64_t lo_ = 0, hi_ = 0;
  uint32_t pos_ = 0;
};

// Copies the top bits of a channel into the low bits it lacks, so that full scale stays full
// scale: a red of 31 becomes 248 | 7 = 255, and 16 becomes 128 | 4 = 132.
void Expand565(uint16_t c, int* rgb) {
  const int r = c >> 11 & 31, g = c >> 5 & 63, b = c & 31;
  rgb[0] = r << 3 | r >> 2;
  rgb[1] = g << 2 | g >> 4;
  rgb[2] = b << 3 | b >> 2;
}

void ColourBlock(const uint8_t* block, uint8_t* rgba, bool oneBitAlpha) {
  const uint16_t c0 = Le16(block), c1 = Le16(block + 2);
  int p[4][4];
  Expand565(c0, p[0]);
  Expand565(c1, p[1]);
  p[0][3] = p[1][3] = p[2][3] = p[3][3] = 255;
  // The order of the two endpoints selects the palette. BC2 and BC3 pass oneBitAlpha as false and
  // so get four colours whatever the order. White and black endpoints give 170 and 85 as the two
  // blends.
  if (c0 > c1 || !oneBitAlpha) {
    for (int k = 0; k < 3; ++k) {
      p[2][k] = (2 * p[0][k] + p[1][k] + 1) / 3;
      p[3][k] = (p[0][k] + 2 * p[1][k] + 1) / 3;
    }
  } else {
    for (int k = 0; k < 3; ++k) {
      p[2][k] = (p[0][k] + p[1][k] + 1) / 2;
      p[3][k] = 0;
    }
    // Index 3 is transparent black in this palette, which is how a one-bit alpha is stored.
    p[3][3] = 0;
  }
  const uint32_t idx = Le32(block + 4);
  for (int i = 0; i < 16; ++i) {
    // Pixel i uses bits 2i and 2i + 1, with the pixels in row order.
    const int* c = p[idx >> (2 * i) & 3];
    for (int k = 0; k < 4; ++k) rgba[i * 4 + k] = uint8_t(c[k]);
  }
}

// Spreads a ramp over the block through the 16 three-bit indices after its two endpoints.
void SpreadRamp(const uint8_t* block, const uint8_t* ramp, uint8_t* out, uint32_t step) {
  // The indices take 48 bits, bytes 2 to 7, and some cross byte borders, so they are gathered into
  // one integer first. Pixel 2, for instance, uses bits 6 to 8. step is the distance between
  // output bytes, which lets a ramp fill one channel of RGBA.
  uint64_t idx = 0;
  for (int i = 0; i < 6; ++i) idx |= uint64_t(block[2 + i]) << (8 * i);
  for (int i = 0; i < 16; ++i) out[i * step] = ramp[idx >> (3 * i) & 7];
}

// The eight-value ramp of BC3 alpha and BC4, in the unsigned domain.
void UnsignedRamp(const uint8_t* block, uint8_t* out, uint32_t step) {
  const int a0 = block[0], a1 = block[1];
  int v[8] = {a0, a1};
  // With a0 above a1 there are six blends between the endpoints. Otherwise, equality included,
  // there are four, and the last two slots hold exact 0 and 255. For 255 and 0 the first blend is
  // (6 * 255 + 3) / 7 = 219.
  if (a0 > a1) {
    for (int i = 1; i < 7; ++i) v[i + 1] = ((7 - i) * a0 + i * a1 + 3) / 7;
  } else {
    for (int i = 1; i < 5; ++i) v[i + 1] = ((5 - i) * a0 + i * a1 + 2) / 5;
    v[6] = 0;
    v[7] = 255;
  }
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = uint8_t(v[i]);
  SpreadRamp(block, bytes, out, step);
}

void SignedRamp(const uint8_t* block, uint8_t* out, uint32_t step) {
  int a0 = int8_t(block[0]), a1 = int8_t(block[1]);
  // -128 and -127 both stand for -1.0, so they are merged before the comparison that picks the
  // ramp.
  if (a0 == -128) a0 = -127;
  if (a1 == -128) a1 = -127;
  // Values in 1/127 steps, kept in float to round once at the byte.
  float v[8] = {float(a0), float(a1)};
  if (a0 > a1) {
    for (int i = 1; i < 7; ++i) v[i + 1] = (float(7 - i) * a0 + float(i) * a1) / 7.0f;
  } else {
    for (int i = 1; i < 5; ++i) v[i + 1] = (float(5 - i) * a0 + float(i) * a1) / 5.0f;
    v[6] = -127.0f;
    v[7] = 127.0f;
  }
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) {
    const float s = v[i] / 127.0f;
    // Maps -1..1 to 0..255 with rounding: -127 gives 0, 0 gives 128, and 127 reaches 255.5 and is
    // capped at 255.
    const float b = (s + 1.0f) * 0.5f * 255.0f + 0.5f;
    bytes[i] = uint8_t(b <= 0.0f ? 0 : b >= 255.0f ? 255 : int(b));
  }
  SpreadRamp(block, bytes, out, step);
}

// ---- BC7 -----------------------------------------------------------------------------

struct Bc7Mode {
  uint8_t subsets, partitionBits, rotationBits, selectorBits, colourBits, alphaBits, pBits;  // pBits: 0, 1 shared, 2 unique
  uint8_t indexBits, index2Bits;
};
// Indexed by mode number. The widths of a row, with the mode prefix, must use up exactly 128 bits.
// Mode 0 has 1 prefix bit, 4 partition bits, 6 endpoints of 3 channels at 4 bits (72), 6 p-bits,
// and 48 index bits less 3 for the anchors: 1 + 4 + 72 + 6 + 45 = 128.
constexpr Bc7Mode kBc7Modes[8] = {
    {3, 4, 0, 0, 4, 0, 2, 3, 0}, {2, 6, 0, 0, 6, 0, 1, 3, 0}, {3, 6, 0, 0, 5, 0, 0, 2, 0},
    {2, 6, 0, 0, 7, 0, 2, 2, 0}, {1, 0, 2, 1, 5, 6, 0, 2, 3}, {1, 0, 2, 0, 7, 8, 0, 2, 2},
    {1, 0, 0, 0, 7, 7, 2, 4, 0}, {2, 6, 0, 0, 5, 5, 2, 2, 0},
};

// Widens v to 8 bits by repeating its top bits below: the 5-bit value 17 becomes 136 | 4 = 140.
// One repeat fills the byte for widths of 4 and up. An 8-bit value comes back unchanged.
uint8_t Unquantize(uint32_t v, uint32_t bits) {
  v <<= 8 - bits;
  return uint8_t(v | v >> bits);
}

// Weights in 64ths, shared by BC7 and BC6H (whose endpoints may be negative).
int32_t Interpolate(int32_t e0, int32_t e1, uint32_t weight) {
  // Adding 32 before the shift rounds to nearest. Weight 0 returns e0 and weight 64 returns e1
  // exactly.
  return ((64 - int32_t(weight)) * e0 + int32_t(weight) * e1 + 32) >> 6;
}

uint32_t SubsetOf(uint32_t subsets, uint32_t partition, uint32_t pixel) {
  if (subsets == 2) return kPartition2[partition] >> pixel & 1;
  if (subsets == 3) return kPartition3[partition] >> (2 * pixel) & 3;
  return 0;
}

// Tells the decoders which indices are stored one bit short. Pixel 0 is the anchor of the first
// subset in every partition. A wrong answer here would shift the reads of the pixels that follow.
bool IsAnchor(uint32_t subsets, uint32_t partition, uint32_t pixel) {
  if (pixel == 0) return true;
  if (subsets == 2) return pixel == kAnchor2[partition];
  if (subsets == 3) return pixel == kAnchor3a[partition] || pixel == kAnchor3b[partition];
  return false;
}

}  // namespace

void DecodeBc1(const uint8_t* block, uint8_t* rgba, bool oneBitAlpha) { ColourBlock(block, rgba, oneBitAlpha); }

void DecodeBc2(const uint8_t* block, uint8_t* rgba) {
  ColourBlock(block + 8, rgba, false);
  // Must follow ColourBlock, which sets alpha to 255. Even pixels use the low nibble of a byte and
  // odd ones the high nibble; multiplying by 17 maps 0..15 onto 0..255, so 8 becomes 136.
  for (int i = 0; i < 16; ++i) rgba[i * 4 + 3] = uint8_t((block[i / 2] >> (4 * (i & 1)) & 15) * 17);
}

void DecodeBc3(const uint8_t* block, uint8_t* rgba) {
  ColourBlock(block + 8, rgba, false);
  // Overwrites the alpha that ColourBlock left at 255, so the order of the two calls matters.
  UnsignedRamp(block, rgba + 3, 4);
}

void DecodeBc4(const uint8_t* block, uint8_t* out, uint32_t step, bool isSigned) {
  if (isSigned)
    SignedRamp(block, out, step);
  else
    UnsignedRamp(block, out, step);
}

// Two independent BC4 blocks become red and green. The isSigned flag applies to both, and signed
// values are remapped to bytes with zero at 128.
void DecodeBc5(const uint8_t* block, uint8_t* rgba, bool isSigned) {
  DecodeBc4(block, rgba, 4, isSigned);
  DecodeBc4(block + 8, rgba + 1, 4, isSigned);
  for (int i = 0; i < 16; ++i) {
    rgba[i * 4 + 2] = 0;
    rgba[i * 4 + 3] = 255;
  }
}

// The mode is the number of zero bits before the first one bit, so the prefix takes mode + 1 bits.
// Eight zeros name no mode, and the block becomes transparent black.
void DecodeBc7(const uint8_t* block, uint8_t* rgba) {
  Bits bits(block);
  uint32_t mode = 0;
  while (mode < 8 && bits.Take(1) == 0) ++mode;
  if (mode == 8) {
    std::memset(rgba, 0, 64);
    return;
  }
  const Bc7Mode& m = kBc7Modes[mode];
  const uint32_t partition = bits.Take(m.partitionBits);
  const uint32_t rotation = bits.Take(m.rotationBits);
  const uint32_t selector = bits.Take(m.selectorBits);
  const uint32_t endpoints = m.subsets * 2;
  uint32_t e[6][4] = {};
  for (uint32_t c = 0; c < 3; ++c)
    for (uint32_t i = 0; i < endpoints; ++i) e[i][c] = bits.Take(m.colourBits);
  // Modes without alpha store none, so nothing is read and the endpoints are opaque.
  for (uint32_t i = 0; i < endpoints; ++i) e[i][3] = m.alphaBits ? bits.Take(m.alphaBits) : 255;
  uint32_t colourBits = m.colourBits, alphaBits = m.alphaBits;
  // A p-bit becomes the new lowest bit of an endpoint's channels. It is read once per endpoint, or
  // once per subset and shared by its two endpoints. In mode 1, 6-bit colour therefore becomes
  // 7-bit, and the widths are raised so that Unquantize sees the new size.
  if (m.pBits) {
    uint32_t p[6];
    if (m.pBits == 2)
      for (uint32_t i = 0; i < endpoints; ++i) p[i] = bits.Take(1);
    else
      for (uint32_t s = 0; s < m.subsets; ++s) p[2 * s] = p[2 * s + 1] = bits.Take(1);
    for (uint32_t i = 0; i < endpoints; ++i)
      for (uint32_t c = 0; c < 4; ++c)
        if (c < 3 || m.alphaBits) e[i][c] = e[i][c] << 1 | p[i];
    ++colourBits;
    if (alphaBits) ++alphaBits;
  }
  uint8_t q[6][4];
  for (uint32_t i = 0; i < endpoints; ++i) {
    for (uint32_t c = 0; c < 3; ++c) q[i][c] = Unquantize(e[i][c], colourBits);
    q[i][3] = alphaBits ? Unquantize(e[i][3], alphaBits) : 255;
  }
  uint32_t index[16], index2[16] = {};
  for (uint32_t i = 0; i < 16; ++i)
    index[i] = bits.Take(m.indexBits - (IsAnchor(m.subsets, partition, i) ? 1 : 0));
  // Modes with a second index set have one subset, so pixel 0 is its sole anchor. This set lies
  // after the whole first set in the block and must be read after it.
  if (m.index2Bits)
    for (uint32_t i = 0; i < 16; ++i) index2[i] = bits.Take(m.index2Bits - (i == 0 ? 1 : 0));
  for (uint32_t i = 0; i < 16; ++i) {
    const uint32_t s = SubsetOf(m.subsets, partition, i);
    const uint8_t* a = q[2 * s];
    const uint8_t* b = q[2 * s + 1];
    uint8_t* px = rgba + i * 4;
    uint32_t colourIndexBits = m.indexBits, alphaIndexBits = m.index2Bits ? m.index2Bits : m.indexBits;
    uint32_t ci = index[i], ai = m.index2Bits ? index2[i] : index[i];
    // The selector lets colour use the second index set and alpha the first. The widths are
    // swapped with the indices, because a 3-bit index looked up in the 2-bit table would run past
    // its end.
    if (selector) {
      std::swap(ci, ai);
      std::swap(colourIndexBits, alphaIndexBits);
    }
    const uint8_t* cw = WeightsFor(colourIndexBits);
    const uint8_t* aw = WeightsFor(alphaIndexBits);
    for (uint32_t c = 0; c < 3; ++c) px[c] = uint8_t(Interpolate(a[c], b[c], cw[ci]));
    px[3] = uint8_t(Interpolate(a[3], b[3], aw[ai]));
    // Rotation 1, 2 or 3 exchanges alpha with red, green or blue. It is undone last, after each
    // channel has been blended with its own weights.
    if (rotation) std::swap(px[3], px[rotation - 1]);
  }
}

// ---- BC6H ----------------------------------------------------------------------------

namespace {

// Fields: 0 rw 1 gw 2 bw 3 rx 4 gx 5 bx 6 ry 7 gy 8 by 9 rz 10 gz 11 bz 12 d.
enum : uint8_t { RW, GW, BW, RX, GX, BX, RY, GY, BY, RZ, GZ, BZ, D };
// A run of n bits, read lowest first, that starts at bit low of field f.
constexpr Bc6hSegment S(uint8_t f, uint8_t low, uint8_t n) { return {f, low, n, false}; }
// A run whose first bit read lands at bit high, with the rest going downwards: R(RW, 11, 2) fills
// bit 11 and then bit 10.
constexpr Bc6hSegment R(uint8_t f, uint8_t high, uint8_t n) { return {f, high, n, true}; }

// The tables from here to kM14 list the runs in the order they lie in the block after the mode
// bits, so entries must not be reordered. The two-region layouts total 82 bits with their mode
// bits and leave 46 for indices. The one-region layouts total 65 and leave 63.
constexpr Bc6hSegment kM1[] = {S(GY, 4, 1), S(BY, 4, 1), S(BZ, 4, 1), S(RW, 0, 10), S(GW, 0, 10), S(BW, 0, 10),
                               S(RX, 0, 5), S(GZ, 4, 1), S(GY, 0, 4), S(GX, 0, 5), S(BZ, 0, 1), S(GZ, 0, 4),
                               S(BX, 0, 5), S(BZ, 1, 1), S(BY, 0, 4), S(RY, 0, 5), S(BZ, 2, 1), S(RZ, 0, 5),
                               S(BZ, 3, 1), S(D, 0, 5)};
constexpr Bc6hSegment kM2[] = {S(GY, 5, 1), S(GZ, 4, 1), S(GZ, 5, 1), S(RW, 0, 7), S(BZ, 0, 1), S(BZ, 1, 1),
                               S(BY, 4, 1), S(GW, 0, 7), S(BY, 5, 1), S(BZ, 2, 1), S(GY, 4, 1), S(BW, 0, 7),
                               S(BZ, 3, 1), S(BZ, 5, 1), S(BZ, 4, 1), S(RX, 0, 6), S(GY, 0, 4), S(GX, 0, 6),
                               S(GZ, 0, 4), S(BX, 0, 6), S(BY, 0, 4), S(RY, 0, 6), S(RZ, 0, 6), S(D, 0, 5)};
constexpr Bc6hSegment kM3[] = {S(RW, 0, 10), S(GW, 0, 10), S(BW, 0, 10), S(RX, 0, 5), S(RW, 10, 1),
                               S(GY, 0, 4),  S(GX, 0, 4),  S(GW, 10, 1), S(BZ, 0, 1), S(GZ, 0, 4),
                               S(BX, 0, 4),  S(BW, 10, 1), S(BZ, 1, 1),  S(BY, 0, 4), S(RY, 0, 5),
                               S(BZ, 2, 1),  S(RZ, 0, 5),  S(BZ, 3, 1),  S(D, 0, 5)};
constexpr Bc6hSegment kM4[] = {S(RW, 0, 10), S(GW, 0, 10), S(BW, 0, 10), S(RX, 0, 4), S(RW, 10, 1), S(GZ, 4, 1),
                               S(GY, 0, 4),  S(GX, 0, 5),  S(GW, 10, 1), S(GZ, 0, 4), S(BX, 0, 4),  S(BW, 10, 1),
                               S(BZ, 1, 1),  S(BY, 0, 4),  S(RY, 0, 4),  S(BZ, 0, 1), S(BZ, 2, 1),  S(RZ, 0, 4),
                               S(GY, 4, 1),  S(BZ, 3, 1),  S(D, 0, 5)};
constexpr Bc6hSegment kM5[] = {S(RW, 0, 10), S(GW, 0, 10), S(BW, 0, 10), S(RX, 0, 4), S(RW, 10, 1), S(BY, 4, 1),
                               S(GY, 0, 4),  S(GX, 0, 4),  S(GW, 10, 1), S(BZ, 0, 1), S(GZ, 0, 4),  S(BX, 0, 5),
                               S(BW, 10, 1), S(BY, 0, 4),  S(RY, 0, 4),  S(BZ, 1, 1), S(BZ, 2, 1),  S(RZ, 0, 4),
                               S(BZ, 4, 1),  S(BZ, 3, 1),  S(D, 0, 5)};
constexpr Bc6hSegment kM6[] = {S(RW, 0, 9), S(BY, 4, 1), S(GW, 0, 9), S(GY, 4, 1), S(BW, 0, 9), S(BZ, 4, 1),
                               S(RX, 0, 5), S(GZ, 4, 1), S(GY, 0, 4), S(GX, 0, 5), S(BZ, 0, 1), S(GZ, 0, 4),
                               S(BX, 0, 5), S(BZ, 1, 1), S(BY, 0, 4), S(RY, 0, 5), S(BZ, 2, 1), S(RZ, 0, 5),
                               S(BZ, 3, 1), S(D, 0, 5)};
constexpr Bc6hSegment kM7[] = {S(RW, 0, 8), S(GZ, 4, 1), S(BY, 4, 1), S(GW, 0, 8), S(BZ, 2, 1), S(GY, 4, 1),
                               S(BW, 0, 8), S(BZ, 3, 1), S(BZ, 4, 1), S(RX, 0, 6), S(GY, 0, 4), S(GX, 0, 5),
                               S(BZ, 0, 1), S(GZ, 0, 4), S(BX, 0, 5), S(BZ, 1, 1), S(BY, 0, 4), S(RY, 0, 6),
                               S(RZ, 0, 6), S(D, 0, 5)};
constexpr Bc6hSegment kM8[] = {S(RW, 0, 8), S(BZ, 0, 1), S(BY, 4, 1), S(GW, 0, 8), S(GY, 5, 1), S(GY, 4, 1),
                               S(BW, 0, 8), S(GZ, 5, 1), S(BZ, 4, 1), S(RX, 0, 5), S(GZ, 4, 1), S(GY, 0, 4),
                               S(GX, 0, 6), S(GZ, 0, 4), S(BX, 0, 5), S(BZ, 1, 1), S(BY, 0, 4), S(RY, 0, 5),
                               S(BZ, 2, 1), S(RZ, 0, 5), S(BZ, 3, 1), S(D, 0, 5)};
constexpr Bc6hSegment kM9[] = {S(RW, 0, 8), S(BZ, 1, 1), S(BY, 4, 1), S(GW, 0, 8), S(BY, 5, 1), S(GY, 4, 1),
                               S(BW, 0, 8), S(BZ, 5, 1), S(BZ, 4, 1), S(RX, 0, 5), S(GZ, 4, 1), S(GY, 0, 4),
                               S(GX, 0, 5), S(BZ, 0, 1), S(GZ, 0, 4), S(BX, 0, 6), S(BY, 0, 4), S(RY, 0, 5),
                               S(BZ, 2, 1), S(RZ, 0, 5), S(BZ, 3, 1), S(D, 0, 5)};
constexpr Bc6hSegment kM10[] = {S(RW, 0, 6), S(GZ, 4, 1), S(BZ, 0, 1), S(BZ, 1, 1), S(BY, 4, 1), S(GW, 0, 6),
                                S(GY, 5, 1), S(BY, 5, 1), S(BZ, 2, 1), S(GY, 4, 1), S(BW, 0, 6), S(GZ, 5, 1),
                                S(BZ, 3, 1), S(BZ, 5, 1), S(BZ, 4, 1), S(RX, 0, 6), S(GY, 0, 4), S(GX, 0, 6),
                                S(GZ, 0, 4), S(BX, 0, 6), S(BY, 0, 4), S(RY, 0, 6), S(RZ, 0, 6), S(D, 0, 5)};
constexpr Bc6hSegment kM11[] = {S(RW, 0, 10), S(GW, 0, 10), S(BW, 0, 10), S(RX, 0, 10), S(GX, 0, 10), S(BX, 0, 10)};
constexpr Bc6hSegment kM12[] = {S(RW, 0, 10), S(GW, 0, 10), S(BW, 0, 10), S(RX, 0, 9), S(RW, 10, 1),
                                S(GX, 0, 9),  S(GW, 10, 1), S(BX, 0, 9),  S(BW, 10, 1)};
constexpr Bc6hSegment kM13[] = {S(RW, 0, 10), S(GW, 0, 10), S(BW, 0, 10), S(RX, 0, 8), R(RW, 11, 2),
                                S(GX, 0, 8),  R(GW, 11, 2), S(BX, 0, 8),  R(BW, 11, 2)};
constexpr Bc6hSegment kM14[] = {S(RW, 0, 10), S(GW, 0, 10), S(BW, 0, 10), S(RX, 0, 4), R(RW, 15, 6),
                                S(GX, 0, 4),  R(GW, 15, 6), S(BX, 0, 4),  R(BW, 15, 6)};

// Supplies a segment array and its length as two initialisers, so the count follows the table. It
// needs a real array, as sizeof on a pointer would give a wrong count.
#define PELL_SEGS(a) a, uint8_t(sizeof(a) / sizeof(a[0]))
constexpr Bc6hModeInfo kBc6hModes[14] = {
    {2, 0x00, true, true, 10, {5, 5, 5}, PELL_SEGS(kM1)},   {2, 0x01, true, true, 7, {6, 6, 6}, PELL_SEGS(kM2)},
    {5, 0x02, true, true, 11, {5, 4, 4}, PELL_SEGS(kM3)},   {5, 0x06, true, true, 11, {4, 5, 4}, PELL_SEGS(kM4)},
    {5, 0x0A, true, true, 11, {4, 4, 5}, PELL_SEGS(kM5)},   {5, 0x0E, true, true, 9, {5, 5, 5}, PELL_SEGS(kM6)},
    {5, 0x12, true, true, 8, {6, 5, 5}, PELL_SEGS(kM7)},    {5, 0x16, true, true, 8, {5, 6, 5}, PELL_SEGS(kM8)},
    {5, 0x1A, true, true, 8, {5, 5, 6}, PELL_SEGS(kM9)},    {5, 0x1E, true, false, 6, {6, 6, 6}, PELL_SEGS(kM10)},
    {5, 0x03, false, false, 10, {10, 10, 10}, PELL_SEGS(kM11)}, {5, 0x07, false, true, 11, {9, 9, 9}, PELL_SEGS(kM12)},
    {5, 0x0B, false, true, 12, {8, 8, 8}, PELL_SEGS(kM13)}, {5, 0x0F, false, true, 16, {4, 4, 4}, PELL_SEGS(kM14)},
};
#undef PELL_SEGS

// Flipping the sign bit and subtracting it again extends the sign: the 5-bit value 31 becomes 15 -
// 16 = -1. bits must be at least 1, and v must have no bits set above that width.
int32_t SignExtend(uint32_t v, uint32_t bits) {
  const uint32_t sign = 1u << (bits - 1);
  return int32_t((v ^ sign) - sign);
}

// Stretches an endpoint to 16 bits, or to 15 bits and a sign. The lowest and highest codes are
// handled apart so that they land exactly on the ends of the range. Other codes go to the middle
// of their step: the unsigned 10-bit code 512 becomes 32800. Signed input is scaled by magnitude,
// so positive and negative codes mirror each other.
int32_t UnquantizeBc6(int32_t c, uint32_t bits, bool isSigned) {
  if (!isSigned) {
    if (bits >= 15) return c;
    if (c == 0) return 0;
    if (c == int32_t((1u << bits) - 1)) return 0xFFFF;
    return ((c << 16) + 0x8000) >> bits;
  }
  if (bits >= 16) return c;
  const bool negative = c < 0;
  if (negative) c = -c;
  int32_t u;
  if (c == 0)
    u = 0;
  else if (c >= int32_t((1u << (bits - 1)) - 1))
    u = 0x7FFF;
  else
    u = ((c << 15) + 0x4000) >> (bits - 1);
  return negative ? -u : u;
}

// Scales the blended value into the bit pattern of a half float. Unsigned values use 31/64, so
// 0xFFFF becomes 0x7BFF, the largest finite half. Signed values use 31/32, and the result is
// rebuilt as a sign bit and magnitude, because a half is not two's complement.
float FinishBc6(int32_t v, bool isSigned) {
  uint16_t h;
  if (!isSigned) {
    h = uint16_t((v * 31) >> 6);
  } else {
    const int32_t m = v < 0 ? -((-v * 31) >> 5) : (v * 31) >> 5;
    h = m < 0 ? uint16_t(0x8000 | -m) : uint16_t(m);
  }
  return HalfBitsToFloat(h);
}

}  // namespace

// Hands out the static table, which the caller must not free. count may be null.
const Bc6hModeInfo* Bc6hModes(uint32_t* count) {
  if (count) *count = 14;
  return kBc6hModes;
}

// BC6H never yields the infinity and NaN patterns, where the table's values differ.
float HalfBitsToFloat(uint16_t h) { return hdr::HalfToFloatTable()[h]; }

uint8_t SignedToByte(int32_t value, uint32_t bits) {
  const int32_t maxCode = int32_t((1u << (bits - 1)) - 1);
  // The lowest code has no positive partner and is merged with -maxCode. For 8 bits, -128 and -127
  // both give 0, while 0 gives 128 and 127 gives 255.
  if (value < -maxCode) value = -maxCode;
  // (s + 1) / 2 x 255 + 0.5 with s = value / maxCode, in integers.
  const int64_t num = int64_t(value + maxCode) * 255 * 2 + 2 * maxCode;
  return uint8_t(num / (4 * int64_t(maxCode)));
}

void DecodeBc6h(const uint8_t* block, float* rgb, bool isSigned) {
  Bits bits(block);
  uint32_t code = bits.Take(2);
  // Codes 0 and 1 are complete in two bits. The others have three more, which go above the first
  // two, so 2 followed by 3 makes 0x0E.
  if (code >= 2) code |= bits.Take(3) << 2;
  const Bc6hModeInfo* mode = nullptr;
  for (const auto& m : kBc6hModes)
    if (m.code == code && (m.modeBits == 2) == (code < 2)) mode = &m;
  // Some five-bit codes match no row; such a block decodes to black.
  if (!mode) {
    for (int i = 0; i < 48; ++i) rgb[i] = 0.0f;
    return;
  }
  uint32_t f[13] = {};
  for (uint32_t s = 0; s < mode->segmentCount; ++s) {
    const Bc6hSegment& g = mode->segments[s];
    for (uint32_t k = 0; k < g.count; ++k) {
      const uint32_t bit = g.reversed ? g.low - k : g.low + k;
      // Fields may arrive in several pieces, so bits are merged into f, which must start at zero.
      f[g.field] |= bits.Take(1) << bit;
    }
  }
  const uint32_t regions = mode->twoRegions ? 2 : 1;
  const uint32_t eb = mode->endpointBits;
  int32_t e[4][3];
  for (uint32_t c = 0; c < 3; ++c) {
    const uint32_t db = mode->deltaBits[c];
    int32_t base = int32_t(f[c]);
    if (isSigned) base = SignExtend(uint32_t(base), eb);
    e[0][c] = base;
    for (uint32_t k = 1; k < regions * 2; ++k) {
      int32_t v = int32_t(f[3 * k + c]);
      // Deltas are signed even in unsigned blocks. Endpoints stored outright in an unsigned block
      // keep their plain value.
      if (isSigned || mode->transformed) v = SignExtend(uint32_t(v), db);
      if (mode->transformed) {
        // The sum wraps at the endpoint width, as the format requires: with 10 bits, base 2 and
        // delta -5 give 1021. In signed blocks the wrapped value then needs its sign extended
        // again.
        v = int32_t(uint32_t(v + base) & ((1u << eb) - 1));
        if (isSigned) v = SignExtend(uint32_t(v), eb);
      }
      e[k][c] = v;
    }
  }
  // Runs after the deltas are added, because those are in stored units and not on the 16-bit
  // scale.
  for (uint32_t k = 0; k < regions * 2; ++k)
    for (uint32_t c = 0; c < 3; ++c) e[k][c] = UnquantizeBc6(e[k][c], eb, isSigned);
  const uint32_t partition = f[D];
  // Two regions use 3-bit indices and one region 4-bit ones. In the latter case the partition
  // field was not read and stays 0, and the region lookup returns 0 for all pixels.
  const uint32_t indexBits = regions == 2 ? 3 : 4;
  const uint8_t* w = WeightsFor(indexBits);
  for (uint32_t i = 0; i < 16; ++i) {
    const uint32_t index = bits.Take(indexBits - (IsAnchor(regions, partition, i) ? 1 : 0));
    const uint32_t r = SubsetOf(regions, partition, i);
    // Blends on the integer scale and converts to float last, so the steps are even in half-float
    // bits and not in linear light.
    for (uint32_t c = 0; c < 3; ++c) rgb[i * 3 + c] = FinishBc6(Interpolate(e[2 * r][c], e[2 * r + 1][c], w[index]), isSigned);
  }
}

}  // namespace pellcore::bcn
