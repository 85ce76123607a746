// Raw Deflate of one block at a time, optionally primed with the 32 KiB that precede it,
// so blocks compressed apart join into one stream. One per compressing thread. Through zlib,
// or, when asked for, through ISA-L at levels 1 to 3, where it is several times faster than
// zlib and about as small.
#pragma once
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct isal_zstream;

namespace tq {

class Deflater {
 public:
  explicit Deflater(int level, bool fast = false);
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  bool ready() const { return ready_; }
  int level() const { return level_; }
  // ISA-L has this level.
  static bool fast_level(int level) { return level >= 1 && level <= 3; }
  bool fast() const { return fast_ != nullptr; }

  // Compresses the block into out (replacing it). A final block ends the stream; any
  // other ends on a byte boundary (sync flush) so the next block can follow it.
  bool run(const uint8_t* data, size_t length, const uint8_t* dict, size_t dict_length,
           bool final, std::vector<uint8_t>& out);

 private:
  bool run_fast(const uint8_t* data, size_t length, const uint8_t* dict, size_t dict_length,
                bool final, std::vector<uint8_t>& out);

  z_stream stream_{};
  std::unique_ptr<isal_zstream> fast_;
  std::vector<uint8_t> fast_level_buf_;
  bool ready_ = false;
  int level_ = 0;
};

}  // namespace tq
