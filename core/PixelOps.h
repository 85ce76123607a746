// Operations on the premultiplied BGRA8 pixels of a decoded image. Each builds a new
// buffer rather than writing into the old one, so copies sharing the old pixels keep them.
// The HDR side channel is never touched.
#pragma once
#include <cstdint>

#include "core/Pellcore.h"

namespace pellcore {

// Turns the pixels upright for their EXIF orientation and sets it to 1. Leaves the image
// unchanged when the turned size is refused or memory is short.
void ApplyExifOrientationPixels(ImageData& image);

// Shrinks the image into a square box of the given side by area averaging; never enlarges.
void DownscaleToBox(ImageData& image, uint32_t boxSide);

// A new image fitted to a square box (shrinking or enlarging) from a 2x2 point sample;
// empty on refusal.
ImageData MakeDecimatedBase(const ImageData& source, uint32_t boxSide);

}  // namespace pellcore
