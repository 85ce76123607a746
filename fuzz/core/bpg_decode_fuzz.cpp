// The BPG decode helper's body run in this process over the decoder's own preparation of a
// file: the container reader, the parameter sets rebuilt for each plane, the request the helper
// parses, libde265's picture converted into the reply, and the caller's check of that reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/decoders/modules/bpg/BpgDecoder.h"
#include "core/decoders/modules/bpg/BpgRequest.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pellfuzz::UseSmallDecodeBudget();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace bd = pellcore::bpgdecode;
  if (size < 4 || data[0] != 'B' || data[1] != 'P' || data[2] != 'G' || data[3] != 0xFB) return -1;
  pellcore::BpgDecodeInput in;
  if (!pellcore::PrepareBpgDecode(data, size, nullptr, 64, 64, in)) return 0;
  // Whatever the decoder asks, the helper takes.
  const std::string text = bd::FormatRequest(in.request);
  bd::Request r;
  if (!bd::ParseRequest(text.data(), text.size(), r) || r.InputBytes() != in.streams.size()) __builtin_trap();
  uint8_t* reply = static_cast<uint8_t*>(std::calloc(1, size_t(r.replyBytes)));
  if (!reply) return 0;
  if (bd::Decode(in.streams.data(), in.streams.size(), r, reply)) {
    bd::Reply got;
    if (!bd::ReadReply(reply, size_t(r.replyBytes), r, got)) __builtin_trap();
    volatile uint8_t last = reply[r.replyBytes - 1];
    (void)last;
  }
  std::free(reply);
  return 0;
}
