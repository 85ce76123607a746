// The SVG decoder: gzip inflation, the markup screen (nesting, references, use expansion,
// dash patterns) and librsvg over what passes, into a small box.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/decoders/modules/svg/SvgDecoder.h"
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
  if (!gzip) {
    pellcore::svgscan::ScanResult scan;
    (void)pellcore::svgscan::Scan(data, size, scan);
    for (const auto& d : scan.dashes)
      if (d.offset > size || size - d.offset < 16) __builtin_trap();
  }
  pellcore::SvgDecoder decoder;
  pellcore::ImageData out;
  if (decoder.DecodeMemory(data, size, 64, 64, pellcore::ScaleMode::Thumbnail, out, nullptr) &&
      (!out.Valid() || out.width > 64 || out.height > 64))
    __builtin_trap();
  return 0;
}
