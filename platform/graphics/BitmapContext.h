// A drawing context over a bitmap: premultiplied BGRA8 (or BGRX8) in sRGB, or premultiplied
// float RGBA in extended linear sRGB. User space has its origin at the bottom-left corner and
// y going up; the transform is a scale and a translation (the device scale of a context).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/graphics/ColorSpace.h"
#include "platform/graphics/Geometry.h"
#include "platform/graphics/Image.h"
#include "platform/graphics/PixelConvert.h"

namespace plat {

enum class BlendMode : uint8_t { kNormal, kCopy };

class BitmapContext {
 public:
  // data null: the context allocates zeroed pixels itself. Null on an unsupported layout,
  // a zero side, a too-short row or a failed allocation.
  static std::unique_ptr<BitmapContext> Create(void* data, size_t width, size_t height,
                                               size_t bitsPerComponent, size_t bytesPerRow,
                                               ColorSpace space, BitmapInfo info);
  ~BitmapContext();
  BitmapContext(const BitmapContext&) = delete;
  BitmapContext& operator=(const BitmapContext&) = delete;

  size_t width() const { return width_; }
  size_t height() const { return height_; }
  size_t bytesPerRow() const { return stride_; }
  uint8_t* data() const { return data_; }
  PixelFormat pixelFormat() const { return format_; }
  const ColorSpace& colorSpace() const { return space_; }

  void SetInterpolationQuality(InterpolationQuality q) { quality_ = q; }
  InterpolationQuality interpolationQuality() const { return quality_; }
  void SetBlendMode(BlendMode m) { blend_ = m; }
  // Recorded only: the context draws what its pixels can hold.
  void SetEDRTargetHeadroom(float headroom) { edrHeadroom_ = headroom; }
  float edrTargetHeadroom() const { return edrHeadroom_; }

  void ScaleCTM(double sx, double sy);
  void TranslateCTM(double tx, double ty);
  Rect ConvertRectToDeviceSpace(Rect r) const;
  Rect ConvertRectToUserSpace(Rect r) const;
  // Narrows the clip to the rectangle (user space).
  void ClipToRect(Rect r);
  Rect GetClipBoundingBox() const;

  // Draws the image scaled into the rectangle (user space), inside the clip.
  bool DrawImage(Rect r, const Image& image);
  // Draws the image aspect-fitted and centred into the clip box; false when either is empty.
  bool DrawImageFitted(const Image& image);
  // Copies the current pixels into a new image.
  ImageRef CreateImage() const;

 private:
  BitmapContext() = default;
  bool DrawRows(long vx, long vy, long cx, long cy, long cw, long ch, long dw, long dh, const Image& image);
  bool DrawBand(long vx, long vy, long cx, long cy, long cw, long ch, long dw, long dh, const Image& image);

  uint8_t* data_ = nullptr;
  std::unique_ptr<uint8_t[]> owned_;
  size_t width_ = 0, height_ = 0, stride_ = 0, bpc_ = 8;
  ColorSpace space_;
  BitmapInfo info_;
  PixelFormat format_ = PixelFormat::kUnsupported;
  InterpolationQuality quality_ = InterpolationQuality::kDefault;
  BlendMode blend_ = BlendMode::kNormal;
  float edrHeadroom_ = 0;
  double sx_ = 1, sy_ = 1, tx_ = 0, ty_ = 0;
  Rect clipDevice_;
};

}  // namespace plat
