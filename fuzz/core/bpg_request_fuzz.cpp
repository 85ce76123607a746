// The BPG decode helper's request (its standard input) and the reply header the decoder reads
// back from a helper that may have decoded a hostile stream.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/decoders/modules/bpg/BpgRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace bd = pellcore::bpgdecode;
  bd::Request r;
  if (bd::ParseRequest(reinterpret_cast<const char*>(data), size, r)) {
    // Only the one spelling passes, and what passes holds the picture and nothing past it.
    if (bd::FormatRequest(r) != std::string(reinterpret_cast<const char*>(data), size)) __builtin_trap();
    if (r.width == 0 || r.height == 0 || r.width > bd::kMaxSide || r.height > bd::kMaxSide || r.colourBytes == 0 ||
        r.InputBytes() > 0x7FFFFFFFu || r.alpha != (r.alphaBytes != 0) || (r.premultiplied && !r.alpha) ||
        r.bitDepth < 8 || r.bitDepth > 14 || r.chromaFormatIdc > 3 || r.colorSpace > 4 ||
        r.replyBytes != bd::kReplyHeader + uint64_t(r.width) * r.height * 4)
      __builtin_trap();
  }
  bd::Request fixed;
  fixed.width = 8;
  fixed.height = 4;
  fixed.colourBytes = 1;
  fixed.replyBytes = size;
  bd::Reply got;
  if (bd::ReadReply(data, size, fixed, got) &&
      (got.width != 8 || got.height != 4 || size < bd::kReplyHeader + 8 * 4 * 4 || !(got.conversionMs >= 0)))
    __builtin_trap();
  return 0;
}
