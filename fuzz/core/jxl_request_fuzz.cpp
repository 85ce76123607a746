// The JPEG XL decode helper's request (its standard input) and the reply header the decoder
// reads back from a helper that may have decoded a hostile file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/decoders/modules/jxl/JxlRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace jh = pellcore::jxlhelper;
  jh::Request r;
  if (jh::ParseRequest(reinterpret_cast<const char*>(data), size, r)) {
    // Only the one spelling passes, and what passes fits the box inside the picture.
    if (jh::FormatRequest(r) != std::string(reinterpret_cast<const char*>(data), size)) __builtin_trap();
    if (r.boxW == 0 || r.boxH == 0 || r.boxW > r.width || r.boxH > r.height ||
        r.replyBytes != jh::kReplyHeader + uint64_t(r.boxW) * r.boxH * 4 || (r.weighted && r.channels != 4))
      __builtin_trap();
  }
  jh::Request fixed;
  fixed.width = fixed.height = 1000;
  fixed.boxW = 64;
  fixed.boxH = 32;
  fixed.replyBytes = size;
  jh::Reply got;
  if (jh::ReadReply(data, size, fixed, got) &&
      (got.width != 64 || got.height != 32 || uint64_t(got.width) * got.height * 4 != size - jh::kReplyHeader))
    __builtin_trap();
  return 0;
}
