// Hands a decoder's finished picture to the caller's ImageData.
#pragma once
#include <cstdint>
#include <utility>

#include "core/Pellcore.h"

namespace pellcore {

// pixels: packed premultiplied BGRA8 rows (stride width * 4), upright as stored; the
// original size is the source's before a scaled decode.
inline void SetPackedImage(ImageData& out, SharedBytes pixels, uint32_t width, uint32_t height,
                           uint32_t originalWidth, uint32_t originalHeight, bool animated = false) {
  out.pixels = std::move(pixels);
  out.width = width;
  out.height = height;
  out.stride = width * 4;
  out.originalWidth = originalWidth;
  out.originalHeight = originalHeight;
  out.orientation = 1;
  out.animated = animated;
}

}  // namespace pellcore
