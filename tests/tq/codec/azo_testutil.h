// Test-side AZO writer (no tool writes AZO): the arithmetic coder and the models run the
// other way, driven by a list of literals and matches, plus a greedy planner and a stream
// builder with the block headers.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

namespace tqtest {

struct AzoOp {
  enum Kind { Literal, Match, Dictionary } kind = Literal;
  uint8_t byte = 0;       // Literal
  uint32_t distance = 0;  // Match
  uint32_t length = 0;    // Match
  uint32_t index = 0;     // Dictionary: entry of the recent-match table
};

// Encodes one compressed block of `size` bytes. The first op must be a literal. Ops that
// break the block's bounds are coded as given (for the refusal tests).
class AzoBlockEncoder {
 public:
  explicit AzoBlockEncoder(uint32_t size);
  ~AzoBlockEncoder();
  void add(const AzoOp& op);
  // The recent-match table entry i as the decoder will hold it at this point.
  uint32_t entry_pos(uint32_t i) const;
  uint32_t entry_len(uint32_t i) const;
  uint32_t position() const;
  const std::vector<uint8_t>& output() const;
  // The payload, exactly as many bytes as the decoder will consume.
  std::vector<uint8_t> finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Ops for a block: recent-match table hits, then hash-chain matches, else literals.
std::vector<AzoOp> AzoPlan(const std::vector<uint8_t>& block);
std::vector<uint8_t> AzoEncodeBlock(const std::vector<AzoOp>& ops, uint32_t size);

struct AzoBlock {
  std::vector<uint8_t> data;
  bool stored = false;
};
void AzoPutHeader(std::vector<uint8_t>& out, uint32_t unpacked, uint32_t packed, uint32_t check);
void AzoPutHeader(std::vector<uint8_t>& out, uint32_t unpacked, uint32_t packed);
// Version byte, flags, the blocks (x86-filtered first when x86), the end marker.
std::vector<uint8_t> AzoStreamOf(const std::vector<AzoBlock>& blocks, bool x86 = false);
// Splits data into blocks of at most block_size bytes, all compressed.
std::vector<uint8_t> AzoCompress(const std::vector<uint8_t>& data, uint32_t block_size = 1u << 20,
                                 bool x86 = false);

}  // namespace tqtest
