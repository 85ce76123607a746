// Frame source over the platform codec for animated GIF and APNG: the frame table (canvas
// size, delays) is read once when opened, and any frame is rendered on request into a
// caller-owned buffer of its record's rectangle. A GIF frame's record is the part of the
// canvas it changes; an APNG frame's is the whole canvas.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/Pellcore.h"

namespace pellcore {

struct WicFrameMeta {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t delayMs = 100;
  uint8_t disposal = 0;  // 2 = clear the frame's rectangle after it was shown
};

class WicAnimReader {
 public:
  virtual ~WicAnimReader() = default;
  virtual uint32_t CanvasW() const = 0;
  virtual uint32_t CanvasH() const = 0;
  virtual size_t Count() const = 0;
  // index must be below Count().
  virtual const WicFrameMeta& MetaAt(size_t index) const = 0;
  // canvas: MetaAt(index) width x height x 4 writable bytes, premultiplied BGRA8 sRGB, stride
  // width x 4: the composed canvas of the frame inside its record's rectangle. Laid on in
  // order with copy-non-zero-alpha, each record cleared after showing when its disposal is 2,
  // the records rebuild every composed frame. A frame that cannot be decoded is stood in for
  // by one of up to four older frames (at the same rectangle).
  virtual bool ReadFramePixels(size_t index, uint8_t* canvas) = 0;
};

// Takes over data; null for anything but a GIF (isGif) or PNG of 2 to 4,096 frames with a
// usable canvas, and when the token goes stale during the metadata pass.
std::unique_ptr<WicAnimReader> OpenImageIOAnimReader(SharedBytes data, size_t size, bool isGif,
                                                     const CancelToken* token);

namespace animdelay {
// Milliseconds of a delay in seconds (negative = none): rounded, halves away from zero;
// 100 when none, above 600 s or below 11 ms.
int32_t DelayMsFromSeconds(double seconds);
}  // namespace animdelay

// Test seam: the frame requests for which the hook answers true fail, as a broken frame would.
void SetAnimFrameFailHookForTesting(bool (*hook)(size_t index));

}  // namespace pellcore
