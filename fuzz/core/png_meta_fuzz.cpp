// The PNG chunk readers: the platform codec's layout walk (header facts, colour chunks,
// the APNG frame table) and the engine's iCCP inflation.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/color/ColorManagement.h"
#include "platform/formats/PngChunks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plat::formats::PngLayout layout;
  if (plat::formats::ReadPngLayout(data, size, layout)) {
    const uint8_t* end = data + size;
    auto inside = [&](const plat::formats::PngChunk& c) {
      if (c.whole < data || c.whole > end || c.wholeLen > size_t(end - c.whole)) __builtin_trap();
      if (c.payload < data || c.payload > end || c.len > size_t(end - c.payload)) __builtin_trap();
    };
    for (const auto& c : layout.header) inside(c);
    for (const auto& c : layout.idat) inside(c);
    for (const auto& f : layout.frames)
      for (const auto& c : f.data) inside(c);
  }
  std::vector<uint8_t> icc;
  (void)pellcore::ExtractPngIcc(data, size, icc);
  return 0;
}
