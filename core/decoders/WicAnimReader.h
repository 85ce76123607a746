// Frame source over the platform codec for animated GIF and APNG: the frame table (canvas
// size, delays) is read once when opened, and any frame is rendered on request into a
// caller-owned canvas. Each frame picture the codec returns is taken as the whole canvas.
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
  // canvas: CanvasW x CanvasH x 4 writable bytes, premultiplied BGRA8 sRGB, stride CanvasW x 4.
  // A frame that cannot be decoded is stood in for by one of up to four older frames.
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
