/*
 * Compresses separate blocks with one zlib stream that is set up once and reset for each run.
 * Window bits of -15 select raw Deflate, so the caller supplies any header and checksum. A failed
 * setup makes every run return false, and a failed run leaves the output empty.
 */
#include "tq/api/deflater.h"

#include <limits>

namespace tq {

Deflater::Deflater(int level) : level_(level) {
  ready_ = deflateInit2(&stream_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

Deflater::~Deflater() {
  if (ready_) deflateEnd(&stream_);
}

bool Deflater::run(const uint8_t* data, size_t length, const uint8_t* dict, size_t dict_length,
                   bool final, std::vector<uint8_t>& out) {
  out.clear();
  // zlib counts in 32 bits; callers hand blocks of a few MiB.
  if (!ready_ || length > std::numeric_limits<uInt>::max() / 2) return false;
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
  // A sync flush is complete only if output space remains; a full buffer could mean pending bytes.
  bool ok = stream_.avail_in == 0 &&
            (final ? rc == Z_STREAM_END
                   : (rc == Z_OK || rc == Z_BUF_ERROR) && stream_.avail_out > 0);
  out.resize(ok ? out.size() - stream_.avail_out : 0);
  return ok;
}

}  // namespace tq
