/*
 * Draws images into a pixel buffer, the caller's or its own, under a scale-and-translate transform
 * and a clip rectangle. DrawImage rounds the target to device pixels and cuts it to the clip,
 * DrawRows splits the visible part into bands, and DrawBand scales a band into a temporary,
 * converts it if source and destination formats differ, and copies or blends it into data_. User
 * space has y going up while buffer rows count from the top; DrawImage does that flip. A transform
 * change affects later calls alone, so it must come before the clip or drawing it is meant for.
 */
#include "platform/graphics/BitmapContext.h"

#include <libyuv/scale_argb.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

namespace plat {

// Returns null for an unsupported format, a zero or too large size, a short row or a failed
// allocation. Memory passed in data is borrowed: it must hold height * bytesPerRow bytes and
// outlive the context. Without data the context owns a zeroed buffer.
std::unique_ptr<BitmapContext> BitmapContext::Create(void* data, size_t width, size_t height,
                                                     size_t bpc, size_t bytesPerRow, ColorSpace space,
                                                     BitmapInfo info) {
  const PixelFormat fmt = PixelFormatOf(bpc, bpc * 4, info);
  if (fmt == PixelFormat::kUnsupported || !width || !height) return nullptr;
  // Four components of bpc bits make bpc / 2 bytes: 4 for 8-bit, 16 for 32-bit float.
  const size_t pixelBytes = bpc / 2;
  if (width > size_t(INT_MAX) / pixelBytes || height > size_t(INT_MAX)) return nullptr;
  if (bytesPerRow == 0 && !data) bytesPerRow = width * pixelBytes;
  // The first test also rules out a zero bytesPerRow, which the division after it relies on.
  // Passing data with bytesPerRow 0 therefore fails here.
  if (bytesPerRow < width * pixelBytes || height > SIZE_MAX / bytesPerRow) return nullptr;
  std::unique_ptr<BitmapContext> ctx(new (std::nothrow) BitmapContext());
  if (!ctx) return nullptr;
  if (!data) {
    ctx->owned_.reset(new (std::nothrow) uint8_t[height * bytesPerRow]);
    if (!ctx->owned_) return nullptr;
    std::memset(ctx->owned_.get(), 0, height * bytesPerRow);
    data = ctx->owned_.get();
  }
  ctx->data_ = static_cast<uint8_t*>(data);
  ctx->width_ = width;
  ctx->height_ = height;
  ctx->stride_ = bytesPerRow;
  ctx->bpc_ = bpc;
  ctx->space_ = space;
  ctx->info_ = info;
  ctx->format_ = fmt;
  ctx->clipDevice_ = Rect(0, 0, double(width), double(height));
  return ctx;
}

BitmapContext::~BitmapContext() = default;

void BitmapContext::ScaleCTM(double sx, double sy) {
  sx_ *= sx;
  sy_ *= sy;
}

void BitmapContext::TranslateCTM(double tx, double ty) {
  // The offset is in user units, so the current scale applies to it. After scaling by 2,
  // translating by 10 moves 20 device pixels; translating first and then scaling moves 10.
  tx_ += tx * sx_;
  ty_ += ty * sy_;
}

Rect BitmapContext::ConvertRectToDeviceSpace(Rect r) const {
  Rect d(r.origin.x * sx_ + tx_, r.origin.y * sy_ + ty_, r.size.width * sx_, r.size.height * sy_);
  return Rect(d.MinX(), d.MinY(), d.Width(), d.Height());
}

Rect BitmapContext::ConvertRectToUserSpace(Rect r) const {
  // A zero scale flattens space and has no inverse.
  if (sx_ == 0 || sy_ == 0) return Rect::Null();
  Rect u((r.origin.x - tx_) / sx_, (r.origin.y - ty_) / sy_, r.size.width / sx_, r.size.height / sy_);
  return Rect(u.MinX(), u.MinY(), u.Width(), u.Height());
}

// The clip is stored in device space, so later transform changes do not move it.
void BitmapContext::ClipToRect(Rect r) { clipDevice_ = clipDevice_.Intersect(ConvertRectToDeviceSpace(r)); }

Rect BitmapContext::GetClipBoundingBox() const {
  if (clipDevice_.IsNull()) return Rect::Null();
  return ConvertRectToUserSpace(clipDevice_);
}

// False means the image was refused or could not be drawn; a valid target that lies wholly outside
// the clip is a success with nothing to do.
bool BitmapContext::DrawImage(Rect r, const Image& image) {
  if (image.pixelFormat() == PixelFormat::kUnsupported || r.IsEmpty() || clipDevice_.IsEmpty())
    return false;
  const Rect dev = ConvertRectToDeviceSpace(r);
  const double H = double(height_);
  const double limit = double(INT_MAX / 16);
  // Written as a negated "less than" so that NaN is refused too. The limit keeps the rounded edges
  // and their differences well inside int, which the scaler takes.
  if (!(dev.Width() < limit && dev.Height() < limit && std::fabs(dev.MinX()) < limit &&
        std::fabs(dev.MinY()) < limit))
    return false;
  // Device rows count from the top; user space y goes up.
  const long dx0 = std::lround(dev.MinX()), dx1 = std::lround(dev.MaxX());
  // With a height of 100, user y from 10 to 30 becomes rows 70 to 90. Edges are rounded rather
  // than sizes, so two rectangles that share an edge leave no gap between them.
  const long dy0 = std::lround(H - dev.MaxY()), dy1 = std::lround(H - dev.MinY());
  // Clamping to the bitmap here is what keeps DrawBand's writes inside the buffer, as it does no
  // bounds check of its own.
  const long cx0 = std::max(0L, std::lround(clipDevice_.MinX()));
  const long cx1 = std::min(long(width_), std::lround(clipDevice_.MaxX()));
  const long cy0 = std::max(0L, std::lround(H - clipDevice_.MaxY()));
  const long cy1 = std::min(long(height_), std::lround(H - clipDevice_.MinY()));
  const long vx0 = std::max(dx0, cx0), vx1 = std::min(dx1, cx1);
  const long vy0 = std::max(dy0, cy0), vy1 = std::min(dy1, cy1);
  if (dx1 <= dx0 || dy1 <= dy0) return false;
  if (vx1 <= vx0 || vy1 <= vy0) return true;  // nothing visible
  return DrawRows(vx0, vy0, vx0 - dx0, vy0 - dy0, vx1 - vx0, vy1 - vy0, dx1 - dx0, dy1 - dy0, image);
}

// Fits the image into the current clip, measured in user space, so the same transform applies
// again inside DrawImage.
bool BitmapContext::DrawImageFitted(const Image& image) {
  const Rect clip = GetClipBoundingBox();
  if (clip.IsEmpty() || clip.IsInfinite()) return false;
  const Rect r = AspectFitRect(Size{double(image.width()), double(image.height())}, clip);
  return !r.IsEmpty() && DrawImage(r, image);
}

namespace {

libyuv::FilterMode FilterOf(InterpolationQuality q) {
  switch (q) {
    case InterpolationQuality::kNone: return libyuv::kFilterNone;
    case InterpolationQuality::kLow:
    case InterpolationQuality::kMedium: return libyuv::kFilterBilinear;
    default: return libyuv::kFilterBox;
  }
}

// Nearest-neighbour scaling of float RGBA (HDR drawing is done at 1:1 without interpolation).
void ScaleFloatNearest(const Image& img, long cx, long cy, long cw, long ch, long dw, long dh, float* out) {
  const size_t sw = img.width(), sh = img.height();
  if (size_t(dw) == sw && size_t(dh) == sh) {
    for (long y = 0; y < ch; ++y)
      std::memcpy(out + size_t(y) * cw * 4, reinterpret_cast<const float*>(img.row(size_t(cy + y))) + size_t(cx) * 4,
                  size_t(cw) * 16);
    return;
  }
  for (long y = 0; y < ch; ++y) {
    // Samples at pixel centres: shrinking 4 rows to 2 takes source rows 1 and 3. The min keeps a
    // rounded-up result on the last row.
    const size_t syy = std::min(sh - 1, size_t((double(cy + y) + 0.5) * double(sh) / double(dh)));
    const float* srow = reinterpret_cast<const float*>(img.row(syy));
    for (long x = 0; x < cw; ++x) {
      const size_t sxx = std::min(sw - 1, size_t((double(cx + x) + 0.5) * double(sw) / double(dw)));
      std::memcpy(out + (size_t(y) * cw + x) * 4, srow + sxx * 4, 16);
    }
  }
}

}  // namespace

bool BitmapContext::DrawRows(long vx, long vy, long cx, long cy, long cw, long ch, long dw, long dh,
                             const Image& image) {
  // A big picture is drawn in bands of rows, so the scaled temporary stays small whatever
  // the picture's size.
  constexpr size_t kBandBytes = size_t(4) << 20;
  // Sized for 16-byte float pixels whatever the format: a width of 1024 gives 256 rows. A very
  // wide picture still gets one row at a time.
  const long band = long(std::max<size_t>(1, kBandBytes / (size_t(cw) * 16)));
  for (long y = 0; y < ch; y += band)
    if (!DrawBand(vx, vy + y, cx, cy + y, cw, std::min(band, ch - y), dw, dh, image)) return false;
  return true;
}

bool BitmapContext::DrawBand(long vx, long vy, long cx, long cy, long cw, long ch, long dw, long dh,
                             const Image& image) {
  // (vx, vy): device pixel of the visible part's top-left corner; (cx, cy): its offset
  // inside the dw x dh destination rectangle.
  const bool srcFloat = image.pixelFormat() == PixelFormat::kRGBAFloatPremultiplied;
  const bool dstFloat = format_ == PixelFormat::kRGBAFloatPremultiplied;
  const size_t n = size_t(cw) * size_t(ch);
  std::vector<uint8_t> px8;
  std::vector<float> pxf;
  try {
    // Whichever branch runs, the result ends up in pxf for a float destination and in px8 for an
    // 8-bit one; the row loop below reads just that buffer.
    if (srcFloat) {
      pxf.resize(n * 4);
      ScaleFloatNearest(image, cx, cy, cw, ch, dw, dh, pxf.data());
      if (!dstFloat) {
        px8.resize(n * 4);
        RgbaFloatToBgra8Premul(pxf.data(), px8.data(), n);
      }
    } else {
      if (image.width() > size_t(INT_MAX / 4) || image.height() > size_t(INT_MAX) ||
          image.bytesPerRow() > size_t(INT_MAX))
        return false;
      px8.resize(n * 4);
      // The clipped scale writes through a pointer placed at the whole rectangle's origin;
      // only the clip part is touched.
      uint8_t* origin = px8.data() - (ptrdiff_t(cy) * cw + cx) * 4;
      if (!LibyuvCanScale(image.width(), image.height(), size_t(dw), size_t(dh)))
        ScaleBgra8NearestClip(image.data(), image.bytesPerRow(), image.width(), image.height(), size_t(dw),
                              size_t(dh), size_t(cx), size_t(cy), size_t(cw), size_t(ch), px8.data(),
                              size_t(cw) * 4);
      else if (libyuv::ARGBScaleClip(image.data(), int(image.bytesPerRow()), int(image.width()),
                                int(image.height()), origin, int(cw * 4), int(dw), int(dh), int(cx),
                                int(cy), int(cw), int(ch), FilterOf(quality_)) != 0)
        return false;
      // The fourth byte of this format carries no alpha, so it is made opaque before blending or
      // conversion reads it as one.
      if (image.pixelFormat() == PixelFormat::kBGRX8)
        for (size_t i = 0; i < n; ++i) px8[i * 4 + 3] = 255;
      if (dstFloat) {
        pxf.resize(n * 4);
        Bgra8PremulToRgbaFloat(px8.data(), pxf.data(), n);
      }
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (long y = 0; y < ch; ++y) {
    uint8_t* drow = data_ + size_t(vy + y) * stride_;
    if (dstFloat) {
      float* d = reinterpret_cast<float*>(drow) + size_t(vx) * 4;
      const float* s = pxf.data() + size_t(y) * cw * 4;
      if (blend_ == BlendMode::kCopy) {
        std::memcpy(d, s, size_t(cw) * 16);
      } else {
        for (long x = 0; x < cw; ++x, d += 4, s += 4) {
          // Source-over for premultiplied colour: the source is added as it is and the destination
          // keeps the share 1 - alpha.
          const float k = 1.0f - s[3];
          for (int c = 0; c < 4; ++c) d[c] = s[c] + d[c] * k;
        }
      }
    } else {
      uint8_t* d = drow + size_t(vx) * 4;
      const uint8_t* s = px8.data() + size_t(y) * cw * 4;
      if (blend_ == BlendMode::kCopy) {
        std::memcpy(d, s, size_t(cw) * 4);
      } else {
        for (long x = 0; x < cw; ++x, d += 4, s += 4) {
          const unsigned k = 255u - s[3];
          if (k == 0) {
            std::memcpy(d, s, 4);
          } else if (k != 255) {
            // Adding 127 rounds the division to nearest. Source 100 with alpha 128 over 200 gives
            // k = 127 and 100 + 25527 / 255 = 200. With alpha 0 the pixel is skipped and the
            // destination stays as it was.
            for (int c = 0; c < 4; ++c) d[c] = uint8_t(s[c] + (d[c] * k + 127) / 255);
          }
        }
      }
      // Copying or blending may have put another value in the unused byte, so it is set back to
      // 255 across the drawn columns.
      if (format_ == PixelFormat::kBGRX8)
        for (long x = 0; x < cw; ++x) drow[size_t(vx + x) * 4 + 3] = 255;
    }
  }
  return true;
}

// The image gets its own copy of the pixels, so later drawing does not change it. Row padding is
// copied along, which lets the image keep the same stride. Null when memory runs out.
ImageRef BitmapContext::CreateImage() const {
  const size_t bytes = stride_ * height_;
  std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[bytes]);
  if (!copy) return nullptr;
  std::memcpy(copy.get(), data_, bytes);
  Image::Desc d;
  d.width = width_;
  d.height = height_;
  d.bitsPerComponent = bpc_;
  d.bitsPerPixel = bpc_ * 4;
  d.bytesPerRow = stride_;
  d.colorSpace = space_;
  d.bitmapInfo = info_;
  return Image::CreateOwned(d, std::move(copy), bytes);
}

}  // namespace plat
