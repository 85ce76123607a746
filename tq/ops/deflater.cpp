/*
 * Compresses one block at a time to raw Deflate through one of two engines, chosen once in the
 * constructor and marked by whether fast_ is set. run() checks the length, then hands over to
 * run_fast() or resets the zlib stream, so no history passes between blocks except the dictionary
 * given with each. Both paths size the output ahead, trim it to what was made, and report failure
 * as false with out empty.
 */
#include "tq/ops/deflater.h"

#include <isa-l/igzip_lib.h>

#include <limits>
#include <new>

namespace tq {

Deflater::Deflater(int level, bool fast) : level_(level) {
  // Levels outside 1 to 3 go to zlib even when fast is asked for.
  if (fast && fast_level(level)) {
    const size_t buf = level == 1 ? ISAL_DEF_LVL1_DEFAULT
                       : level == 2 ? ISAL_DEF_LVL2_DEFAULT
                                    : ISAL_DEF_LVL3_DEFAULT;
    try {
      fast_ = std::make_unique<isal_zstream>();
      fast_level_buf_.resize(buf);
      ready_ = true;
    } catch (const std::bad_alloc&) {
      // ready_ stays false, so run() refuses every block and the destructor leaves zlib alone.
      fast_.reset();
    }
    return;
  }
  ready_ = deflateInit2(&stream_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

Deflater::~Deflater() {
  if (ready_ && !fast_) deflateEnd(&stream_);
}

bool Deflater::run(const uint8_t* data, size_t length, const uint8_t* dict, size_t dict_length,
                   bool final, std::vector<uint8_t>& out) {
  out.clear();
  // zlib and ISA-L count in 32 bits; callers hand blocks of a few MiB.
  if (!ready_ || length > std::numeric_limits<uInt>::max() / 2) return false;
  if (fast_) return run_fast(data, length, dict, dict_length, final, out);
  if (deflateReset(&stream_) != Z_OK) return false;
  if (dict && dict_length > 0 &&
      deflateSetDictionary(&stream_, dict, static_cast<uInt>(dict_length)) != Z_OK)
    return false;
  out.resize(deflateBound(&stream_, static_cast<uLong>(length)) + 1024);
  stream_.next_in = const_cast<Bytef*>(data);
  stream_.avail_in = static_cast<uInt>(length);
  stream_.next_out = out.data();
  stream_.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&stream_, final ? Z_FINISH : Z_SYNC_FLUSH);
  // A sync flush that fills the buffer may have more to write, so success needs some output room
  // left over.
  bool ok = stream_.avail_in == 0 &&
            (final ? rc == Z_STREAM_END
                   : (rc == Z_OK || rc == Z_BUF_ERROR) && stream_.avail_out > 0);
  out.resize(ok ? out.size() - stream_.avail_out : 0);
  return ok;
}

bool Deflater::run_fast(const uint8_t* data, size_t length, const uint8_t* dict,
                        size_t dict_length, bool final, std::vector<uint8_t>& out) {
  isal_zstream& s = *fast_;
  // The init call resets the settings, so it has to come before them.
  isal_deflate_init(&s);
  s.level = static_cast<uint32_t>(level_);
  s.level_buf = fast_level_buf_.data();
  s.level_buf_size = static_cast<uint32_t>(fast_level_buf_.size());
  s.gzip_flag = IGZIP_DEFLATE;
  s.flush = final ? NO_FLUSH : SYNC_FLUSH;
  s.end_of_stream = final ? 1 : 0;
  if (dict && dict_length > 0 &&
      isal_deflate_set_dict(&s, const_cast<uint8_t*>(dict), static_cast<uint32_t>(dict_length)) !=
          COMP_OK)
    return false;
  s.next_in = const_cast<uint8_t*>(data);
  s.avail_in = static_cast<uint32_t>(length);
  size_t made = 0;
  // A block of 262144 bytes starts with 262144 + 32768 + 65536 = 360448 bytes of room.
  out.resize(length + length / 8 + 65536);
  for (;;) {
    if (out.size() - made < 4096) out.resize(out.size() + out.size() / 2);
    // Growing may move the buffer, so the pointer is worked out from made on every round.
    s.next_out = out.data() + made;
    const size_t room = std::min<size_t>(out.size() - made, std::numeric_limits<uint32_t>::max());
    s.avail_out = static_cast<uint32_t>(room);
    if (isal_deflate(&s) != COMP_OK) {
      out.clear();
      return false;
    }
    made += room - s.avail_out;
    // Done once the stream ended, or all input went in and the flush had room to finish.
    if (final ? s.internal_state.state == ZSTATE_END : s.avail_in == 0 && s.avail_out > 0) break;
  }
  out.resize(made);
  return true;
}

}  // namespace tq
