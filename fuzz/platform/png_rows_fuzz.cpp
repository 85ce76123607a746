// The PNG row decoder alone: the layout walk, then every frame's rows in both pixel formats,
// whole and (for Adam7) stopped after the first pass, as the thumbnails read them.
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzSupport.h"
#include "platform/formats/PngChunks.h"
#include "platform/imageio/PngRows.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pellfuzz::UseSmallDecodeBudget();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plat::formats::PngLayout layout;
  if (!plat::formats::ReadPngLayout(data, size, layout)) return -1;
  const size_t frames = layout.animated ? layout.frames.size() : 1;
  volatile uint8_t seen = 0;  // every row is read
  for (size_t k = 0; k < frames && k < 3; ++k)
    for (int variant = 0; variant < 3; ++variant) {
      plat::imageio::PngRowSink sink;
      sink.format = variant == 1 ? plat::imageio::PngPixels::kRgba16 : plat::imageio::PngPixels::kBgra8;
      sink.lastPass = variant == 2 ? 0 : 6;
      sink.row = [&](int, uint32_t, uint8_t* row) {
        seen = uint8_t(seen + row[0]);
        return true;
      };
      (void)plat::imageio::DecodePngRows(layout, k, sink);
    }
  return 0;
}
