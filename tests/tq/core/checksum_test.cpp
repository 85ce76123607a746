// CRC-32 against the check value and against zlib's own single call.
#include "tq/core/checksum.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace {

TEST(Checksum, CheckValueAndContinuation) {
  const std::string s = "123456789";
  EXPECT_EQ(tq::crc32_update(0, s.data(), s.size()), 0xCBF43926u);
  // Feeding 4 bytes and then 5 with the running value must equal the single call. A zero length
  // returns the value unchanged, even with a null pointer.
  uint32_t c = tq::crc32_update(0, s.data(), 4);
  c = tq::crc32_update(c, s.data() + 4, 5);
  EXPECT_EQ(c, 0xCBF43926u);
  EXPECT_EQ(tq::crc32_update(0x1234u, nullptr, 0), 0x1234u);
}

TEST(Checksum, CombineEqualsTheWholeRun) {
  std::vector<uint8_t> data(100000);
  // The i >> 8 term keeps the pattern from repeating every 256 bytes.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
  // The splits include an empty first part (0) and a second part of a single byte (99999).
  for (size_t split : {size_t(0), size_t(1), size_t(4096), size_t(99999)}) {
    uint32_t a = tq::crc32_update(0, data.data(), split);
    uint32_t b = tq::crc32_update(0, data.data() + split, data.size() - split);
    EXPECT_EQ(tq::crc32_combine(a, b, data.size() - split),
              tq::crc32_update(0, data.data(), data.size()))
        << split;
  }
  EXPECT_EQ(tq::crc32_update(0, data.data(), data.size()),
            static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size()))));
}

}  // namespace
