// Test-side writer of the ALZ bzip2 variant (no tool writes it): the block format built
// field by field, with knobs for the damaged forms the decoder must refuse, and a converter
// that turns the output of the real bzip2 tool into the variant's framing.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

namespace tqtest {

// Most significant bit first, as both bzip2 and AZO read their bits.
class MsbBitWriter {
 public:
  void put(uint64_t value, int n);  // n <= 57
  void bit(int b) { put(b & 1, 1); }
  uint64_t bits() const { return bits_; }
  // Pads the last byte with zeros.
  std::vector<uint8_t> bytes() const;

 private:
  std::vector<uint8_t> out_;
  uint64_t bits_ = 0;
};

// Reads bits back, first bit most significant (for rewriting real bzip2 streams).
class MsbBitReader {
 public:
  explicit MsbBitReader(const std::vector<uint8_t>& data) : data_(data) {}
  uint64_t get(int n);  // bits past the end read as 0
  uint64_t peek(int n) const;
  uint64_t pos() const { return pos_; }
  uint64_t size() const { return data_.size() * 8ull; }

 private:
  const std::vector<uint8_t>& data_;
  uint64_t pos_ = 0;
};

constexpr uint32_t kVariantBlockMark = 0x444C5A01;
constexpr uint32_t kVariantEndMark = 0x444C5A02;

// One block of the variant at the level of its fields. `block` is the transform input
// (what the decoder stores in its block before the final run-length stage).
struct VariantBlock {
  std::vector<uint8_t> block;
  int groups = 2;                              // Huffman tables written
  std::optional<uint32_t> origin;              // instead of the true origin pointer
  std::optional<std::vector<uint16_t>> symbols;  // instead of the coded block (EOB included)
  std::optional<uint32_t> selector_count;      // instead of the number needed
  uint32_t extra_selectors = 0;                // written after those needed
  std::optional<int> first_length;             // start length of table 0 instead of the true one
  std::optional<int> flat_length;              // every table gives every symbol this length
  std::optional<std::vector<uint8_t>> used;    // byte values in the map instead of those in block
};

// Writes the block fields after a block mark (the mark itself is not written).
void WriteVariantBlock(MsbBitWriter& w, const VariantBlock& b);

// The compressor's first stage: runs of 4 to 259 equal bytes become four bytes and a count.
std::vector<uint8_t> RunLengthStage(const std::vector<uint8_t>& data);

// A whole variant stream: marks, blocks of at most block_limit transform bytes, end mark.
std::vector<uint8_t> EncodeVariant(const std::vector<uint8_t>& data, size_t block_limit = 899981);

// The same compressed blocks with the variant's framing, from a real bzip2 stream: the
// block magics, CRCs and randomisation bits become block marks, the end magic and combined
// CRC an end mark.
std::vector<uint8_t> VariantFromBzip2(const std::vector<uint8_t>& bz2);

}  // namespace tqtest
