// The bzip2 block format as ALZ writes it: "DLZ\1" block marks, a "DLZ\2" end mark, no
// stream header, no randomisation bit and no checksums. Ordinary "BZh" streams go to libbz2.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tq {

// Owned by one decompressor and reused for every entry; nothing carries from one entry to
// the next, so no reset is needed after an error.
class AlzBzip2Decoder {
 public:
  // Asked for the next chunk when the current one is used up: false on a read failure,
  // true with size 0 at the end of the input.
  using More = std::function<bool(const uint8_t*& data, size_t& size)>;
  // False stops the decode.
  using Out = std::function<bool(const uint8_t* data, size_t size)>;

  static constexpr uint32_t kBlockMark = 0x444C5A01;
  static constexpr uint32_t kEndMark = 0x444C5A02;
  static constexpr uint32_t kMaxBlock = 900000;
  static constexpr size_t kOutChunk = 1048576;
  static constexpr int kMaxSelectors = 18002;

  // One entry. 0 end mark reached; 1 corrupt data; 2 the input failed ("bzip2 (ALZ): cannot
  // read"); -1 out refused (error untouched). produced counts the bytes handed to out.
  int run(const uint8_t* data, size_t size, const More& more, uint64_t expected, const Out& out,
          uint64_t& produced, std::string& error);

  // MSB-first bit reader over the chunks of one run.
  struct Bits {
    Bits(const More& source_, const uint8_t* data_, size_t avail_)
        : source(source_), data(data_), avail(avail_) {}
    const More& source;
    const uint8_t* data;
    size_t avail;
    uint64_t acc = 0;  // new bytes enter at the low end
    int count = 0;     // valid bits in acc
    bool ended = false;
    bool failed = false;

    // n <= 24 bits, first bit most significant; false (nothing consumed) when input ends.
    bool get(int n, uint32_t& value);
    // The next 20 bits; missing low bits read as 0.
    uint32_t peek20();
    void refill();
  };

  int block(Bits& bits, std::string& error);
  int emit_block(uint64_t expected, const Out& out, uint64_t& produced, std::string& error);

  std::vector<uint32_t> links;  // low byte: the byte; high 24 bits: inverse-transform link
  uint32_t block_size = 0;
  uint32_t origin = 0;
  std::vector<uint8_t> out;  // 1 MiB staging area
};

}  // namespace tq
