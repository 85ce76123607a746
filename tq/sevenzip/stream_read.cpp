/*
 * Seeks once, then loops over Read in bounded steps and returns whatever arrived before the count,
 * the end of the stream or an error.
 */
#include "tq/sevenzip/stream_read.h"

#include <algorithm>

namespace tq::sz {

std::string read_stream_at(IInStream* stream, uint64_t offset, size_t count) {
  std::string out;
  if (!stream || offset > static_cast<uint64_t>(INT64_MAX)) return out;
  if (stream->Seek(static_cast<int64_t>(offset), 0, nullptr) != S_OK) return out;
  constexpr size_t kStep = 1 << 20;
  while (out.size() < count) {
    size_t want = std::min(kStep, count - out.size());
    size_t have = out.size();
    out.resize(have + want);
    uint32_t got = 0;
    HRESULT hr = stream->Read(out.data() + have, static_cast<uint32_t>(want), &got);
    // A failed call keeps none of its bytes, and a count above the request is cut.
    out.resize(have + (hr == S_OK ? std::min<size_t>(got, want) : 0));
    if (hr != S_OK || got == 0) break;
  }
  return out;
}

}  // namespace tq::sz
