// The platform codec over bytes of one format (PELLFUZZ_TYPE, and PELLFUZZ_TYPE2 when two
// identifiers share a reader): properties, a small thumbnail and a full decode of the first
// images. Bytes sniffed as another format are skipped, so each target stays on its reader.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "platform/imageio/ImageSource.h"

#ifndef PELLFUZZ_TYPE2
#define PELLFUZZ_TYPE2 PELLFUZZ_TYPE
#endif

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pellfuzz::UseSmallDecodeBudget();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto source = plat::ImageSource::CreateWithData(data, size);
  if (!source) return 0;
  if (source->Type() != PELLFUZZ_TYPE && source->Type() != PELLFUZZ_TYPE2) return -1;
  (void)source->CopyProperties();
  const size_t count = source->Count();
  (void)source->PrimaryImageIndex();
  // Frames past the third add little and cost a composite each.
  for (size_t i = 0; i < count && i < 3; ++i) {
    (void)source->CopyPropertiesAtIndex(i);
    plat::ThumbnailOptions thumb;
    thumb.maxPixelSize = 48;
    thumb.createFromImageIfAbsent = true;
    thumb.createWithTransform = true;
    (void)source->CreateThumbnailAtIndex(i, thumb);
    plat::ThumbnailOptions stored;  // only an embedded thumbnail (EXIF IFD1)
    stored.maxPixelSize = 160;
    (void)source->CreateThumbnailAtIndex(i, stored);
    (void)source->CreateImageAtIndex(i);
    plat::ImageOptions hdr;
    hdr.decodeRequest = plat::DecodeRequest::kToHDR;
    (void)source->CreateImageAtIndex(i, hdr);
  }
  (void)source->CreateImageAtIndex(count);  // one past the end
  // Canvas regions as the animation reader asks for them: each frame's rectangle, and one
  // reaching past the canvas.
  const auto rects = source->CopyFrameRects();
  std::vector<uint8_t> region;
  for (size_t i = 0; i < rects.size() && i < 3; ++i) {
    const uint32_t w = std::min<uint32_t>(rects[i].width, 64), h = std::min<uint32_t>(rects[i].height, 64);
    if (!w || !h) continue;
    region.resize(size_t(w) * h * 4);
    (void)source->CopyCanvasRegionAtIndex(i, rects[i].x, rects[i].y, w, h, region.data(), size_t(w) * 4);
  }
  if (!rects.empty()) {
    region.resize(4);
    (void)source->CopyCanvasRegionAtIndex(0, UINT32_MAX, 0, 1, 1, region.data(), 4);
  }
  return 0;
}
