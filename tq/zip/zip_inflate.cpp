/*
 * Wraps ISA-L's streaming inflate: the caller hands over input, then calls run with output room
 * until it reports the end or an error, and resets before the next stream.
 */
#include "tq/zip/zip_inflate.h"

#include <isa-l/igzip_lib.h>

namespace tq {

struct FastInflater::State {
  inflate_state s;
};

FastInflater::FastInflater() : state_(std::make_unique<State>()) { reset(); }

FastInflater::~FastInflater() = default;

void FastInflater::reset() {
  isal_inflate_init(&state_->s);
  // Raw Deflate: no gzip or zlib header is expected.
  state_->s.crc_flag = ISAL_DEFLATE;
}

void FastInflater::input(const uint8_t* data, size_t n) {
  state_->s.next_in = const_cast<uint8_t*>(data);
  state_->s.avail_in = static_cast<uint32_t>(n);
}

size_t FastInflater::input_left() const { return state_->s.avail_in; }

FastInflater::Step FastInflater::run(uint8_t* out, size_t capacity, size_t& produced) {
  inflate_state& s = state_->s;
  s.next_out = out;
  s.avail_out = static_cast<uint32_t>(capacity);
  const int ret = isal_inflate(&s);
  // avail_out counts down, so the difference is what this call wrote.
  produced = capacity - s.avail_out;
  if (ret < 0) return kError;
  return s.block_state == ISAL_BLOCK_FINISH ? kEnd : kMore;
}

}  // namespace tq
