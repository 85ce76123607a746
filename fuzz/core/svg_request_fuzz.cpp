// The SVG render helper's request (its standard input) and the reply header the decoder reads
// back from a helper that may have run hostile markup.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/decoders/modules/svg/SvgRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace sr = pellcore::svgrender;
  sr::Request r;
  if (sr::ParseRequest(reinterpret_cast<const char*>(data), size, r)) {
    // Only the one spelling passes, and what passes holds the box.
    if (sr::FormatRequest(r) != std::string(reinterpret_cast<const char*>(data), size)) __builtin_trap();
    if (r.boxW == 0 || r.boxH == 0 || r.replyBytes < sr::kReplyHeader ||
        r.replyBytes - sr::kReplyHeader > uint64_t(r.boxW) * r.boxH * 4)
      __builtin_trap();
  }
  sr::Request fixed;
  fixed.boxW = 64;
  fixed.boxH = 32;
  fixed.markupBytes = 1;
  fixed.replyBytes = size;
  sr::Reply got;
  if (sr::ReadReply(data, size, fixed, got) &&
      (got.width > 64 || got.height > 32 || uint64_t(got.width) * got.height * 4 > size - sr::kReplyHeader))
    __builtin_trap();
  return 0;
}
