// The SVG decoder's own readers (gzip inflation and the markup screen) and, for what the
// screen passes, the render helper's body run in this process, as the helper runs it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/decoders/modules/svg/SvgDecoder.h"
#include "core/decoders/modules/svg/SvgRequest.h"
#include "core/decoders/modules/svg/SvgScan.h"
#include "fuzz/FuzzSupport.h"

// fontconfig parses its configuration once per process, on the first text drawn, and keeps
// it where LeakSanitizer cannot reach it: the same few KiB whatever the number of files.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pellfuzz::UseSmallDecodeBudget();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const bool gzip = size >= 2 && data[0] == 0x1F && data[1] == 0x8B;
  if (!gzip && !memmem(data, size, "<svg", 4)) return -1;
  std::vector<uint8_t> inflated;
  const uint8_t* markup = data;
  size_t length = size;
  if (gzip) {
    if (!pellcore::InflateSvgz(data, size, inflated)) return 0;
    markup = inflated.data();
    length = inflated.size();
  }
  pellcore::svgscan::ScanResult scan;
  const uint64_t budget = uint64_t(64) << 20;
  const char* reason = pellcore::svgscan::Scan(markup, length, scan, budget);
  for (const auto& d : scan.dashes)
    if (d.offset > length || length - d.offset < 16) __builtin_trap();
  if (reason) return 0;
  std::vector<uint8_t> copy(markup, markup + length);
  pellcore::svgscan::NeutralizeDashes(copy.data(), copy.size(), scan);
  pellcore::svgrender::Request r;
  r.boxW = r.boxH = 64;
  r.markupBytes = copy.size();
  r.replyBytes = pellcore::svgrender::kReplyHeader + 64 * 64 * 4;
  r.text = memmem(copy.data(), copy.size(), "<text", 5) != nullptr;
  std::vector<uint8_t> reply(r.replyBytes, 0);
  if (pellcore::svgrender::Render(copy.data(), copy.size(), r, reply.data())) {
    pellcore::svgrender::Reply got;
    if (!pellcore::svgrender::ReadReply(reply.data(), reply.size(), r, got)) __builtin_trap();
  }
  return 0;
}
