/*
 * Builds immutable images over pixel memory and decides who frees it. An image made from raw data
 * is checked against its layout first and carries the release callback. Crops and headroom
 * variants carry no callback; they point into the source's pixels and hold a reference to it, so
 * the memory lives until the last image using it is gone.
 */
#include "platform/graphics/Image.h"

#include <cmath>
#include <new>

namespace plat {

PixelFormat PixelFormatOf(size_t bpc, size_t bpp, BitmapInfo info) {
  // The flags must match exactly for 8-bit pixels, while the float layout below only needs its
  // float bit set.
  if (bpc == 8 && bpp == 32 && info.flags == kByteOrder32Little) {
    if (info.alpha == AlphaInfo::kPremultipliedFirst) return PixelFormat::kBGRA8Premultiplied;
    if (info.alpha == AlphaInfo::kNoneSkipFirst) return PixelFormat::kBGRX8;
  }
  if (bpc == 32 && bpp == 128 && (info.flags & kFloatComponents) &&
      info.alpha == AlphaInfo::kPremultipliedLast)
    return PixelFormat::kRGBAFloatPremultiplied;
  return PixelFormat::kUnsupported;
}

ImageRef Image::Create(const Desc& desc, const void* data, size_t dataSize, ReleaseCallback release,
                       void* releaseInfo) {
  const PixelFormat fmt = PixelFormatOf(desc.bitsPerComponent, desc.bitsPerPixel, desc.bitmapInfo);
  const size_t pixelBytes = desc.bitsPerPixel / 8;
  // The order matters: a supported format makes pixelBytes 4 or 16, so the divisions that guard
  // against overflow never divide by zero. The last row needs no padding: 10x3 BGRA8 pixels with
  // 48-byte rows need 2 * 48 + 40 = 136 bytes.
  bool ok = fmt != PixelFormat::kUnsupported && data && desc.width > 0 && desc.height > 0 &&
            desc.width <= SIZE_MAX / pixelBytes && desc.bytesPerRow >= desc.width * pixelBytes &&
            desc.height - 1 <= (SIZE_MAX - desc.width * pixelBytes) / desc.bytesPerRow &&
            (desc.height - 1) * desc.bytesPerRow + desc.width * pixelBytes <= dataSize &&
            std::isfinite(desc.contentHeadroom) && desc.contentHeadroom >= 0;
  Image* img = ok ? new (std::nothrow) Image() : nullptr;
  // Reached for a rejected layout and for a failed allocation alike, so the caller must not free
  // the data itself after a null result.
  if (!img) {
    if (release) release(releaseInfo, data, dataSize);
    return nullptr;
  }
  img->desc_ = desc;
  img->format_ = fmt;
  img->data_ = static_cast<const uint8_t*>(data);
  img->size_ = dataSize;
  img->release_ = release;
  img->releaseInfo_ = releaseInfo;
  return ImageRef(img);
}

ImageRef Image::CreateOwned(const Desc& desc, std::unique_ptr<uint8_t[]> pixels, size_t dataSize) {
  // Ownership is given up before the call because Create runs the deleter on failure too; keeping
  // it here would free the buffer twice.
  uint8_t* raw = pixels.release();
  return Create(desc, raw, dataSize,
                [](void*, const void* d, size_t) { delete[] static_cast<const uint8_t*>(d); }, nullptr);
}

ImageRef Image::CreateWithImageInRect(const ImageRef& image, Rect rect) {
  if (!image) return nullptr;
  const Rect r = rect.Intersect(Rect(0, 0, double(image->width()), double(image->height())));
  if (r.IsEmpty()) return nullptr;
  // Rounds outwards to whole pixels: a span of 1.5 to 2.5 takes columns 1 and 2. The earlier
  // intersection keeps the result inside the image.
  const size_t x0 = size_t(std::floor(r.MinX())), y0 = size_t(std::floor(r.MinY()));
  const size_t x1 = size_t(std::ceil(r.MaxX())), y1 = size_t(std::ceil(r.MaxY()));
  if (x1 <= x0 || y1 <= y0) return nullptr;
  Image* img = new (std::nothrow) Image();
  if (!img) return nullptr;
  img->desc_ = image->desc_;
  img->desc_.width = x1 - x0;
  img->desc_.height = y1 - y0;
  img->format_ = image->format_;
  img->data_ = image->data_ + y0 * image->bytesPerRow() + x0 * (image->bitsPerPixel() / 8);
  // The parent's row stride is kept, so the size runs from the first cropped pixel to the end of
  // the parent's data.
  img->size_ = image->size_ - size_t(img->data_ - image->data_);
  img->parent_ = image;
  return ImageRef(img);
}

ImageRef Image::CreateWithContentHeadroom(float headroom, const ImageRef& image) {
  if (!image || !std::isfinite(headroom) || headroom < 0) return nullptr;
  Image* img = new (std::nothrow) Image();
  if (!img) return nullptr;
  img->desc_ = image->desc_;
  img->desc_.contentHeadroom = headroom;
  img->format_ = image->format_;
  img->data_ = image->data_;
  img->size_ = image->size_;
  img->parent_ = image;
  return ImageRef(img);
}

// Derived images have a null release_, which leaves freeing to the image that was given the
// callback.
Image::~Image() {
  if (release_) release_(releaseInfo_, data_, size_);
}

}  // namespace plat
