// A raw-Deflate inflate state that is ended only when it was set up.
#pragma once
#include <zlib.h>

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

}  // namespace tq
