// Raw-Deflate inflate states: zlib's for trial decodes, ISA-L's (about twice as fast here)
// for item data, with zlib's verdicts on damaged streams.
#pragma once
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tq {

class Inflater {
 public:
  Inflater() { ok_ = inflateInit2(&z_, -15) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&z_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  bool ok() const { return ok_; }
  // Back to the start of a new stream.
  bool reset() { return ok_ && inflateReset(&z_) == Z_OK; }
  z_stream& stream() { return z_; }

 private:
  z_stream z_{};
  bool ok_ = false;
};

// ISA-L's inflate. Every stream error is zlib's "deflate data error"; a stream that ends
// early shows as no progress, as zlib's Z_BUF_ERROR does.
class FastInflater {
 public:
  enum Step { kMore, kEnd, kError };

  FastInflater();
  ~FastInflater();
  FastInflater(const FastInflater&) = delete;
  FastInflater& operator=(const FastInflater&) = delete;

  void reset();
  void input(const uint8_t* data, size_t n);
  size_t input_left() const;
  // Inflates into `out`; `produced` gets the bytes written there.
  Step run(uint8_t* out, size_t capacity, size_t& produced);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tq
