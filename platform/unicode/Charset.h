// Conversion of legacy code-page bytes to Unicode code points (iconv underneath).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

// One converter from a named character set to UTF-32LE. Not copyable.
class CharsetDecoder {
 public:
  explicit CharsetDecoder(const std::string& charsetName);
  ~CharsetDecoder();
  CharsetDecoder(const CharsetDecoder&) = delete;
  CharsetDecoder& operator=(const CharsetDecoder&) = delete;

  bool valid() const;
  // Converts the bytes; output is UTF-32LE. Answers the converter's return value
  // ((size_t)-1 on error) and sets how many input bytes were consumed and output bytes made.
  size_t Convert(const uint8_t* in, size_t inLength, uint8_t* out, size_t outCapacity,
                 size_t& consumed, size_t& produced);
  // Returns the converter to its initial shift state.
  void Reset();

 private:
  void* cd_;
};

}  // namespace plat
