// Raw Deflate of one block at a time, optionally primed with the 32 KiB that precede it,
// so blocks compressed apart join into one stream. One per compressing thread.
#pragma once
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tq {

class Deflater {
 public:
  explicit Deflater(int level);
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  bool ready() const { return ready_; }
  int level() const { return level_; }

  // Compresses the block into out (replacing it). A final block ends the stream; any
  // other ends on a byte boundary (sync flush) so the next block can follow it.
  bool run(const uint8_t* data, size_t length, const uint8_t* dict, size_t dict_length,
           bool final, std::vector<uint8_t>& out);

 private:
  z_stream stream_{};
  bool ready_ = false;
  int level_ = 0;
};

}  // namespace tq
