// The block decoders against blocks built bit by bit from the block-format description,
// with the expected pixels worked out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/decoders/BcBlocks.h"

namespace {

namespace bcn = pellcore::bcn;

// Writes fields from bit 0 upwards.
struct BlockWriter {
  uint8_t bytes[16] = {};
  uint32_t pos = 0;
  BlockWriter& Put(uint32_t value, uint32_t bits) {
    for (uint32_t i = 0; i < bits; ++i, ++pos)
      if (value >> i & 1) bytes[pos / 8] |= uint8_t(1u << (pos % 8));
    return *this;
  }
};

TEST(BcBlocks, Bc1FourAndThreeColourModes) {
  // Red and blue endpoints, every pixel index 2: two thirds red.
  const uint8_t four[8] = {0x00, 0xF8, 0x1F, 0x00, 0xAA, 0xAA, 0xAA, 0xAA};
  uint8_t px[64];
  bcn::DecodeBc1(four, px, true);
  EXPECT_EQ(px[0], 170);
  EXPECT_EQ(px[1], 0);
  EXPECT_EQ(px[2], 85);
  EXPECT_EQ(px[3], 255);
  // c0 <= c1: index 2 is the midpoint, index 3 transparent black.
  const uint8_t three[8] = {0x1F, 0x00, 0x00, 0xF8, 0x0E, 0, 0, 0};
  bcn::DecodeBc1(three, px, true);
  EXPECT_EQ(px[0], 128);  // (0 + 255 + 1) / 2 for red
  EXPECT_EQ(px[2], 128);
  EXPECT_EQ(px[4 + 3], 0);  // pixel 1 has index 3
  EXPECT_EQ(px[4 + 0], 0);
  // BC2's colour half reads the same bytes with four colours.
  bcn::DecodeBc1(three, px, false);
  EXPECT_EQ(px[4 + 3], 255);
  EXPECT_EQ(px[4 + 0], 170);
}

TEST(BcBlocks, Bc2AndBc3Alpha) {
  uint8_t bc2[16] = {0x0F, 0xF0};  // pixel 0 alpha 15, pixel 1 alpha 0, pixel 3 alpha 15
  bc2[1] = 0xF0;
  uint8_t px[64];
  bcn::DecodeBc2(bc2, px);
  EXPECT_EQ(px[3], 255);
  EXPECT_EQ(px[7], 0);
  EXPECT_EQ(px[15], 255);
  // BC3: endpoints 255 and 0, eight-value ramp; pixel 0 index 2 = (6 x 255 + 0) / 7.
  uint8_t bc3[16] = {255, 0, 0x02};
  bcn::DecodeBc3(bc3, px);
  EXPECT_EQ(px[3], 219);
  EXPECT_EQ(px[7], 255);  // index 0
  // Six-value ramp: a0 <= a1, index 6 is 0 and 7 is 255.
  uint8_t six[16] = {0, 100, 0x06 | 0x38};
  bcn::DecodeBc3(six, px);
  EXPECT_EQ(px[3], 0);
  EXPECT_EQ(px[7], 255);
}

TEST(BcBlocks, SignedBc4MapsMinusOneZeroOne) {
  // Endpoints -127 and 127 (a0 < a1: six-value ramp); index 0, 1, 6, 7, 2.
  uint8_t block[8] = {0x81, 0x7F};
  BlockWriter w;
  w.Put(0, 16).Put(0, 3).Put(1, 3).Put(6, 3).Put(7, 3).Put(2, 3);
  std::memcpy(block + 2, w.bytes + 2, 6);
  uint8_t out[16];
  bcn::DecodeBc4(block, out, 1, true);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 255);
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(out[3], 255);
  // (4 x -127 + 127) / 5 = -76.2: (-0.6 + 1) / 2 x 255 = 51.
  EXPECT_EQ(out[4], 51);
  EXPECT_EQ(bcn::SignedToByte(0, 8), 128);
  EXPECT_EQ(bcn::SignedToByte(-128, 8), 0);
  EXPECT_EQ(bcn::SignedToByte(-32768, 16), 0);
  EXPECT_EQ(bcn::SignedToByte(32767, 16), 255);
}

TEST(BcBlocks, Bc7ModeSixInterpolatesWithFourBitWeights) {
  // Mode 6: endpoint 0 RGBA7 (100, 50, 0, 127) with P bit 1, endpoint 1 all 0 with P bit 0.
  BlockWriter w;
  w.Put(1 << 6, 7);
  const uint32_t e0[4] = {100, 50, 0, 127}, e1[4] = {0, 0, 0, 0};
  for (int c = 0; c < 4; ++c) w.Put(e0[c], 7).Put(e1[c], 7);
  w.Put(1, 1).Put(0, 1);
  w.Put(0, 3);  // pixel 0 (anchor): index 0
  for (int i = 1; i < 16; ++i) w.Put(i == 5 ? 8 : 15, 4);
  ASSERT_EQ(w.pos, 128u);
  uint8_t px[64];
  bcn::DecodeBc7(w.bytes, px);
  // Endpoint 0 is (201, 101, 1, 255).
  EXPECT_EQ(px[0], 201);
  EXPECT_EQ(px[1], 101);
  EXPECT_EQ(px[2], 1);
  EXPECT_EQ(px[3], 255);
  // Weight 34 of 64 towards endpoint 1: (30 x 201 + 32) >> 6 = 94.
  EXPECT_EQ(px[5 * 4 + 0], 94);
  EXPECT_EQ(px[5 * 4 + 3], 120);  // (30 x 255 + 32) >> 6
  EXPECT_EQ(px[15 * 4 + 0], 0);
}

// Subset 0 black, subset 1 (and 2) white, every index 0: the pixels draw the partition.
std::vector<int> Bc7PartitionMap(uint32_t mode, uint32_t partition) {
  BlockWriter w;
  w.Put(1u << mode, mode + 1);
  const uint32_t subsets = mode == 0 || mode == 2 ? 3 : 2;
  w.Put(partition, mode == 0 ? 4 : 6);
  const uint32_t colourBits = mode == 0 ? 4 : mode == 1 ? 6 : mode == 2 ? 5 : 7;
  for (int c = 0; c < 3; ++c)
    for (uint32_t e = 0; e < subsets * 2; ++e) w.Put(e < 2 ? 0 : (1u << colourBits) - 1, colourBits);
  if (mode == 0 || mode == 3)
    for (uint32_t e = 0; e < subsets * 2; ++e) w.Put(e < 2 ? 0 : 1, 1);
  if (mode == 1) w.Put(0, 1).Put(1, 1);
  uint8_t px[64];
  bcn::DecodeBc7(w.bytes, px);  // the index bits are all 0
  std::vector<int> map;
  for (int i = 0; i < 16; ++i) map.push_back(px[i * 4] == 255 ? 1 : px[i * 4] == 0 ? 0 : -1);
  return map;
}

TEST(BcBlocks, Bc7PartitionsOfTwoAndThreeSubsets) {
  EXPECT_EQ(Bc7PartitionMap(1, 13), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(Bc7PartitionMap(3, 17), (std::vector<int>{0, 1, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Bc7PartitionMap(1, 63), (std::vector<int>{0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 1, 1, 1}));
  // Three subsets: subsets 1 and 2 are both white here.
  EXPECT_EQ(Bc7PartitionMap(2, 8), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(Bc7PartitionMap(0, 11), (std::vector<int>{0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1}));
}

TEST(BcBlocks, Bc7ReservedModeIsTransparentBlack) {
  const uint8_t zero[16] = {};
  uint8_t px[64];
  std::memset(px, 7, sizeof px);
  bcn::DecodeBc7(zero, px);
  for (uint8_t v : px) EXPECT_EQ(v, 0);
}

TEST(BcBlocks, Bc6hModeLayoutsCoverEveryBitOnce) {
  uint32_t count = 0;
  const bcn::Bc6hModeInfo* modes = bcn::Bc6hModes(&count);
  ASSERT_EQ(count, 14u);
  for (uint32_t m = 0; m < count; ++m) {
    SCOPED_TRACE(m + 1);
    const auto& mode = modes[m];
    uint32_t seen[13] = {}, total = mode.modeBits;
    for (uint32_t s = 0; s < mode.segmentCount; ++s) {
      const auto& g = mode.segments[s];
      for (uint32_t k = 0; k < g.count; ++k) {
        const uint32_t bit = g.reversed ? g.low - k : g.low + k;
        EXPECT_FALSE(seen[g.field] >> bit & 1) << "field " << int(g.field) << " bit " << bit;
        seen[g.field] |= 1u << bit;
      }
      total += g.count;
    }
    EXPECT_EQ(total, mode.twoRegions ? 82u : 65u);
    for (uint32_t c = 0; c < 3; ++c) {
      EXPECT_EQ(seen[c], (1u << mode.endpointBits) - 1);
      EXPECT_EQ(seen[3 + c], (1u << mode.deltaBits[c]) - 1);
      EXPECT_EQ(seen[6 + c], mode.twoRegions ? (1u << mode.deltaBits[c]) - 1 : 0u);
      EXPECT_EQ(seen[9 + c], mode.twoRegions ? (1u << mode.deltaBits[c]) - 1 : 0u);
    }
    EXPECT_EQ(seen[12], mode.twoRegions ? 31u : 0u);
  }
}

TEST(BcBlocks, Bc6hOneRegionUnsignedAndSigned) {
  // Mode 11 (00011): 10-bit endpoints stored whole. Endpoint 0 = 512 in R, 1023 in G, 0 in
  // B; endpoint 1 = 0. Index 0 everywhere but pixel 1 at index 15.
  BlockWriter w;
  w.Put(0x03, 5).Put(512, 10).Put(1023, 10).Put(0, 10).Put(0, 10).Put(0, 10).Put(0, 10);
  w.Put(0, 3).Put(15, 4);
  float rgb[48];
  bcn::DecodeBc6h(w.bytes, rgb, false);
  // 512: ((512 << 16) + 0x8000) >> 10 = 32800; x 31 >> 6 = 15887 = half 0x3E0F.
  EXPECT_FLOAT_EQ(rgb[0], bcn::HalfBitsToFloat(0x3E0F));
  EXPECT_NEAR(rgb[0], 1.5146f, 1e-3f);
  EXPECT_FLOAT_EQ(rgb[1], 65504.0f);  // the top code is 0xFFFF, the largest half
  EXPECT_EQ(rgb[2], 0.0f);
  EXPECT_EQ(rgb[3], 0.0f);  // pixel 1 at endpoint 1
  // Signed: endpoint 0 R = -256 of 10 bits: ((256 << 15) + 0x4000) >> 9 = 16416,
  // x 31 >> 5 = 15903 = half 0x3E1F, negated.
  BlockWriter s;
  s.Put(0x03, 5).Put(uint32_t(-256) & 1023, 10).Put(0, 10).Put(0, 10).Put(0, 30);
  bcn::DecodeBc6h(s.bytes, rgb, true);
  EXPECT_FLOAT_EQ(rgb[0], -bcn::HalfBitsToFloat(0x3E1F));
}

TEST(BcBlocks, Bc6hTwoRegionsWithDeltas) {
  // Mode 1 (00): base 10 bits, deltas 5 bits, partition 0 (columns 2-3 in region 1).
  // rw = 100, rx = +3, ry = -4, rz = +1 (two's complement in 5 bits); G and B all 0.
  uint32_t f[13] = {};
  f[0] = 100, f[3] = 3, f[6] = 32 - 4, f[9] = 1;
  uint32_t count = 0;
  const auto& mode = bcn::Bc6hModes(&count)[0];
  BlockWriter w;
  w.Put(0, 2);
  for (uint32_t s = 0; s < mode.segmentCount; ++s)
    for (uint32_t k = 0; k < mode.segments[s].count; ++k) w.Put(f[mode.segments[s].field] >> (mode.segments[s].low + k) & 1, 1);
  ASSERT_EQ(w.pos, 82u);
  float rgb[48];
  bcn::DecodeBc6h(w.bytes, rgb, false);  // every index 0: each region's first endpoint
  auto expect = [](uint32_t q) {
    const uint32_t u = ((q << 16) + 0x8000) >> 10;
    return bcn::HalfBitsToFloat(uint16_t((u * 31) >> 6));
  };
  EXPECT_FLOAT_EQ(rgb[0], expect(100));      // pixel 0, region 0: w
  EXPECT_FLOAT_EQ(rgb[2 * 3], expect(96));   // pixel 2, region 1: y = w - 4
  EXPECT_EQ(rgb[1], 0.0f);
}

TEST(BcBlocks, Bc6hReservedModeIsBlack) {
  BlockWriter w;
  w.Put(0x13, 5).Put(0xFFFFFFFF, 32);
  float rgb[48];
  bcn::DecodeBc6h(w.bytes, rgb, false);
  for (float v : rgb) EXPECT_EQ(v, 0.0f);
}

}  // namespace
