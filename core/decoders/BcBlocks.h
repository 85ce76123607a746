// Block-compressed texture blocks (BC1 to BC7) decoded to pixels. Each call decodes one
// 4 x 4 block: pixel i of the block is column i % 4 of row i / 4.
#pragma once
#include <cstdint>

namespace pellcore::bcn {

// Straight R, G, B, A bytes, 64 of them. BC1 with oneBitAlpha honours its three-colour
// mode with transparent black; without it (BC2's colour half) the block is always read
// with four colours.
void DecodeBc1(const uint8_t* block, uint8_t* rgba, bool oneBitAlpha);
void DecodeBc2(const uint8_t* block, uint8_t* rgba);
void DecodeBc3(const uint8_t* block, uint8_t* rgba);
// One channel as 16 bytes, step bytes apart. Signed blocks are mapped so that -1, 0 and 1
// become 0, 128 and 255.
void DecodeBc4(const uint8_t* block, uint8_t* out, uint32_t step, bool isSigned);
// R and G from the two halves, B 0, A 255.
void DecodeBc5(const uint8_t* block, uint8_t* rgba, bool isSigned);
// A reserved mode gives transparent black.
void DecodeBc7(const uint8_t* block, uint8_t* rgba);
// Linear R, G, B floats, 48 of them; a reserved mode gives black.
void DecodeBc6h(const uint8_t* block, float* rgb, bool isSigned);

// A signed normalised value as a byte: (s + 1) / 2 x 255 to the nearest, halves upward;
// the most negative code counts as the next one up.
uint8_t SignedToByte(int32_t value, uint32_t bits);

// Half-float bits to float, through the engine's half table.
float HalfBitsToFloat(uint16_t h);

// One header segment of a BC6H mode, for the layout check of the tests: `count` bits of
// field `field` starting at bit `low` (or, reversed, from `low` downwards).
struct Bc6hSegment {
  uint8_t field;  // 0..11: w, x, y, z endpoints' R, G, B in the order rw gw bw rx gx bx ry gy by rz gz bz; 12 partition
  uint8_t low;
  uint8_t count;
  bool reversed;
};
struct Bc6hModeInfo {
  uint8_t modeBits;  // 2 or 5
  uint8_t code;      // the mode field's value
  bool twoRegions;
  bool transformed;
  uint8_t endpointBits;
  uint8_t deltaBits[3];
  const Bc6hSegment* segments;
  uint8_t segmentCount;
};
// The 14 modes in the order of the format description.
const Bc6hModeInfo* Bc6hModes(uint32_t* count);

}  // namespace pellcore::bcn
