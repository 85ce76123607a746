/*
 * Opens encoded pictures from memory or a mapped file and hands out images, thumbnails and
 * properties. Open picks a codec from the leading bytes; data no codec takes still gives a source,
 * but one with a count of 0. The bytes are not copied, so owned_ keeps them alive where the source
 * owns them. Methods that decode or read per-image data do so under one mutex per source.
 * Thumbnails are additionally shrunk and turned upright by the helpers at the top.
 */
#include "platform/imageio/ImageSource.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libyuv/planar_functions.h>
#include <libyuv/rotate_argb.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/graphics/PixelConvert.h"
#include "platform/imageio/CodecInternal.h"
#include "platform/imageio/ImageLimits.h"

namespace plat {

// std::mutex is not recursive, so a method that holds it must call codec_ directly and not another
// locking method of the source. CreateThumbnailAtIndex, for example, asks codec_->PropertiesAt.
struct SourceLock {
  std::mutex mutex;
};

namespace {

using imageio::Bitmap;

// Turns an image upright by its EXIF orientation (2..8); the layout stays the same.
ImageRef Orient(const ImageRef& img, int o) {
  // Null, orientation 1, values out of range and unsupported formats return the input itself, so
  // callers can pass a failed decode straight through.
  if (!img || o < 2 || o > 8 || img->pixelFormat() == PixelFormat::kUnsupported) return img;
  const size_t w = img->width(), h = img->height();
  const size_t bpp = img->bitsPerPixel() / 8;
  // Orientations 5 to 8 involve a quarter turn, so width and height change places.
  const size_t ow = o >= 5 ? h : w, oh = o >= 5 ? w : h;
  const size_t bytes = ow * oh * bpp;
  std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[bytes]);
  if (!out) return nullptr;
  // libyuv takes sizes and strides as int; anything that would not fit, and any other pixel size
  // such as 16-byte float, takes the loop below.
  if (bpp == 4 && w <= size_t(INT_MAX / 4) && h <= size_t(INT_MAX) && img->bytesPerRow() <= size_t(INT_MAX)) {
    // 8-bit pixels turn through libyuv: 5 and 7 are a quarter turn and a mirror.
    const uint8_t* s = img->data();
    const int ss = int(img->bytesPerRow()), ds = int(ow * 4), iw = int(w), ih = int(h);
    uint8_t* d = out.get();
    int r = 0;
    std::unique_ptr<uint8_t[]> tmp;
    switch (o) {
      case 2: r = libyuv::ARGBMirror(s, ss, d, ds, iw, ih); break;
      case 3: r = libyuv::ARGBRotate(s, ss, d, ds, iw, ih, libyuv::kRotate180); break;
      // Starting at the last row with a negative stride copies the rows bottom up, which is a
      // vertical flip.
      case 4: r = libyuv::ARGBCopy(s + size_t(h - 1) * img->bytesPerRow(), -ss, d, ds, iw, ih); break;
      case 6: r = libyuv::ARGBRotate(s, ss, d, ds, iw, ih, libyuv::kRotate90); break;
      case 8: r = libyuv::ARGBRotate(s, ss, d, ds, iw, ih, libyuv::kRotate270); break;
      default:
        tmp.reset(new (std::nothrow) uint8_t[bytes]);
        if (!tmp) return nullptr;
        // The mirror runs on the turned picture, so it uses ow and oh. For 5, the quarter turn
        // reads source (y, h - 1 - x), and mirroring x changes that to (y, x), the transpose the
        // loop below uses.
        r = libyuv::ARGBRotate(s, ss, tmp.get(), ds, iw, ih, o == 5 ? libyuv::kRotate90 : libyuv::kRotate270);
        if (r == 0) r = libyuv::ARGBMirror(tmp.get(), ds, d, ds, int(ow), int(oh));
    }
    if (r != 0) return nullptr;
  } else {
    for (size_t y = 0; y < oh; ++y) {
      uint8_t* d = out.get() + y * ow * bpp;
      for (size_t x = 0; x < ow; ++x) {
        // Finds the source pixel for each output pixel. With orientation 6 and a 3 x 2 source the
        // output is 2 x 3, and its top left pixel comes from (0, 1), the bottom left of the
        // source.
        size_t sx = x, sy = y;
        switch (o) {
          case 2: sx = w - 1 - x; break;
          case 3: sx = w - 1 - x; sy = h - 1 - y; break;
          case 4: sy = h - 1 - y; break;
          case 5: sx = y; sy = x; break;
          case 6: sx = y; sy = h - 1 - x; break;
          case 7: sx = w - 1 - y; sy = h - 1 - x; break;
          case 8: sx = w - 1 - y; sy = x; break;
        }
        std::memcpy(d + x * bpp, img->row(sy) + sx * bpp, bpp);
      }
    }
  }
  // Rows are now packed, so bytesPerRow is recomputed; format, colour space and headroom carry
  // over, as only positions changed.
  Image::Desc desc;
  desc.width = ow;
  desc.height = oh;
  desc.bitsPerComponent = img->bitsPerComponent();
  desc.bitsPerPixel = img->bitsPerPixel();
  desc.bytesPerRow = ow * bpp;
  desc.colorSpace = img->colorSpace();
  desc.bitmapInfo = img->bitmapInfo();
  desc.contentHeadroom = img->contentHeadroom();
  return Image::CreateOwned(desc, std::move(out), bytes);
}

// Float pictures average the source box of each output pixel (premultiplied, so alpha
// edges stay clean).
ImageRef ShrinkFloat(const ImageRef& img, uint32_t tw, uint32_t th) {
  const size_t w = img->width(), h = img->height();
  const size_t bytes = size_t(tw) * th * 16;
  std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[bytes]);
  if (!out) return nullptr;
  for (size_t oy = 0; oy < th; ++oy) {
    // Neighbouring boxes share their bounds, so shrinking skips no row and counts none twice: 10
    // rows to 4 give 0-2, 2-5, 5-7 and 7-10, upper bound excluded. The max keeps each box at least
    // one row high, so the divisor is never 0.
    const size_t y0 = oy * h / th, y1 = std::max(y0 + 1, (oy + 1) * h / th);
    float* d = reinterpret_cast<float*>(out.get() + oy * size_t(tw) * 16);
    for (size_t ox = 0; ox < tw; ++ox, d += 4) {
      const size_t x0 = ox * w / tw, x1 = std::max(x0 + 1, (ox + 1) * w / tw);
      // Summed in double, so large boxes lose little precision before the division.
      double acc[4] = {0, 0, 0, 0};
      for (size_t y = y0; y < y1; ++y) {
        const float* s = reinterpret_cast<const float*>(img->row(y)) + x0 * 4;
        for (size_t x = x0; x < x1; ++x, s += 4)
          for (int c = 0; c < 4; ++c) acc[c] += s[c];
      }
      const double n = double((y1 - y0) * (x1 - x0));
      for (int c = 0; c < 4; ++c) d[c] = float(acc[c] / n);
    }
  }
  Image::Desc desc;
  desc.width = tw;
  desc.height = th;
  desc.bitsPerComponent = 32;
  desc.bitsPerPixel = 128;
  desc.bytesPerRow = size_t(tw) * 16;
  desc.colorSpace = img->colorSpace();
  desc.bitmapInfo = img->bitmapInfo();
  desc.contentHeadroom = img->contentHeadroom();
  return Image::CreateOwned(desc, std::move(out), bytes);
}

// Null means a buffer could not be allocated or scaling failed, or that the input was null. A
// picture already at the fitted size is returned as it is, without a copy.
ImageRef Shrink(const ImageRef& img, uint32_t maxPixel) {
  if (!img) return img;
  uint32_t tw = 0, th = 0;
  imageio::FitSize(uint32_t(img->width()), uint32_t(img->height()), maxPixel, tw, th);
  if (tw == img->width() && th == img->height()) return img;
  if (img->pixelFormat() == PixelFormat::kRGBAFloatPremultiplied) return ShrinkFloat(img, tw, th);
  // Formats the 8-bit scaler is not used for come back at full size, so the result can be larger
  // than maxPixel.
  if (img->pixelFormat() != PixelFormat::kBGRA8Premultiplied && img->pixelFormat() != PixelFormat::kBGRX8) return img;
  Bitmap out;
  if (!out.Allocate(tw, th)) return nullptr;
  if (!ScaleBgra8(img->data(), img->bytesPerRow(), uint32_t(img->width()), uint32_t(img->height()),
                  out.pixels.get(), out.stride(), tw, th, InterpolationQuality::kHigh))
    return nullptr;
  // The fourth byte of BGRX carries no alpha, so it is set to 255 to make the scaled picture read
  // as opaque.
  if (img->pixelFormat() == PixelFormat::kBGRX8)
    for (size_t i = 0; i < size_t(tw) * th; ++i) out.pixels[i * 4 + 3] = 255;
  return out.ToImage();
}

}  // namespace

// The data is borrowed: the caller must keep it alive and unchanged for as long as the source is
// used. The two other factories build on this one and then set owned_. A non-null result does not
// mean the format was recognised; Count tells that.
std::shared_ptr<ImageSource> ImageSource::CreateWithData(const uint8_t* data, size_t size) {
  if (!data || size == 0) return nullptr;
  std::shared_ptr<ImageSource> src(new (std::nothrow) ImageSource());
  if (!src) return nullptr;
  src->data_ = data;
  src->size_ = size;
  src->Open();
  return src;
}

std::shared_ptr<ImageSource> ImageSource::CreateWithData(std::shared_ptr<const std::vector<uint8_t>> bytes) {
  if (!bytes || bytes->empty()) return nullptr;
  auto src = CreateWithData(bytes->data(), bytes->size());
  // Moving the shared pointer does not move the vector's buffer, so data_ stays valid.
  if (src) src->owned_ = std::move(bytes);
  return src;
}

std::shared_ptr<ImageSource> ImageSource::CreateWithPath(const std::string& utf8Path) {
  // Without O_NONBLOCK opening a FIFO waits for a writer; only regular files are read.
  const int fd = ::open(utf8Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st {};
  // A file larger than the biggest pixel buffer the engine allows holds no image it could show.
  constexpr off_t kMaxFile = 0x7FFF0000;
  void* map = MAP_FAILED;
  size_t size = 0;
  // An empty file is rejected here, since mmap fails for a length of 0.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= kMaxFile) {
    // Mapped, not read: a decoder touches only the pages it reads, so data after the picture
    // (or a picture the codec refuses from its header) costs no memory.
    size = size_t(st.st_size);
    // The mapping does not depend on the descriptor, which is closed next whether or not mapping
    // worked.
    map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  }
  ::close(fd);
  if (map == MAP_FAILED) return nullptr;
  std::shared_ptr<const void> owner;
  try {
    owner = std::shared_ptr<const void>(map, [size](const void* p) { ::munmap(const_cast<void*>(p), size); });
  } catch (const std::bad_alloc&) {  // the constructor has already unmapped it through the deleter
    return nullptr;
  }
  // If no source can be made, owner goes out of scope and unmaps the file.
  auto src = CreateWithData(static_cast<const uint8_t*>(map), size);
  if (!src) return nullptr;
  src->owned_ = std::move(owner);
  // Has to follow creation, because the codec exists only after Open has run.
  if (src->codec_) src->codec_->SetBytesAreFileMapping();
  return src;
}

// Destroying the lock needs the complete SourceLock type, which is defined in this file.
ImageSource::~ImageSource() = default;

SourceSignature SignatureOf(const uint8_t* d, size_t n) {
  // Lengths are passed explicitly because some signatures contain zero bytes, where a string
  // comparison would stop. Data shorter than a signature does not match it.
  auto starts = [&](const char* sig, size_t len) { return d && n >= len && std::memcmp(d, sig, len) == 0; };
  if (starts("\xFF\xD8\xFF", 3)) return SourceSignature::kJpeg;
  if (starts("\x89PNG\r\n\x1A\n", 8)) return SourceSignature::kPng;
  if (starts("GIF87a", 6) || starts("GIF89a", 6)) return SourceSignature::kGif;
  // Classic TIFF and BigTIFF, each in little-endian and big-endian order.
  if (starts("II*\0", 4) || starts("MM\0*", 4) || starts("II+\0", 4) || starts("MM\0+", 4))
    return SourceSignature::kTiff;
  if (starts("BM", 2)) return SourceSignature::kBmp;
  if (starts("\0\0\1\0", 4)) return SourceSignature::kIco;
  if (starts("\0\0\2\0", 4)) return SourceSignature::kCur;
  return SourceSignature::kNone;
}

// Only the signature picks the codec; a file name plays no part. codec_ can stay null, and then
// type_ is left unset, so each method checks codec_ before using it.
void ImageSource::Open() {
  lock_ = std::make_unique<SourceLock>();
  const uint8_t* d = data_;
  const size_t n = size_;
  switch (SignatureOf(d, n)) {
    case SourceSignature::kJpeg: codec_ = imageio::OpenJpeg(d, n); break;
    case SourceSignature::kPng: codec_ = imageio::OpenPng(d, n); break;
    case SourceSignature::kGif: codec_ = imageio::OpenGif(d, n); break;
    case SourceSignature::kTiff: codec_ = imageio::OpenTiff(d, n); break;
    case SourceSignature::kBmp: codec_ = imageio::OpenBmpIco(d, n, kTypeBMP); break;
    case SourceSignature::kIco: codec_ = imageio::OpenBmpIco(d, n, kTypeICO); break;
    case SourceSignature::kCur: codec_ = imageio::OpenBmpIco(d, n, kTypeCUR); break;
    case SourceSignature::kNone: break;
  }
  if (codec_) type_ = codec_->Type();
}

size_t ImageSource::Count() const { return codec_ ? codec_->Count() : 0; }

size_t ImageSource::PrimaryImageIndex() const { return codec_ ? codec_->Primary() : 0; }

SourceProperties ImageSource::CopyProperties() const {
  SourceProperties p;
  if (codec_) p = codec_->Properties();
  // Set after the codec's properties, which would otherwise overwrite it; the size is reported
  // even without a codec.
  p.fileSize = size_;
  return p;
}

std::optional<ImageProperties> ImageSource::CopyPropertiesAtIndex(size_t index) const {
  if (!codec_ || index >= codec_->Count()) return std::nullopt;
  std::lock_guard<std::mutex> lock(lock_->mutex);
  return codec_->PropertiesAt(index);
}

ImageRef ImageSource::CreateImageAtIndex(size_t index, const ImageOptions& options) const {
  if (!codec_ || index >= codec_->Count()) return nullptr;
  std::lock_guard<std::mutex> lock(lock_->mutex);
  auto props = codec_->PropertiesAt(index);
  if (!props || !props->pixelWidth || !props->pixelHeight) return nullptr;
  const int64_t w = *props->pixelWidth, h = *props->pixelHeight;
  // The signed test comes first: cast to unsigned, a negative size would become a huge one.
  if (w < 1 || h < 1 || !imageio::WithinBufferRule(uint64_t(w), uint64_t(h))) return nullptr;
  // A picture for which DecodeHdr gives nothing falls through to the ordinary decode at full size.
  if (options.decodeRequest == DecodeRequest::kToHDR)
    if (ImageRef hdr = codec_->DecodeHdr(index)) return hdr;
  return codec_->Decode(index, uint32_t(w), uint32_t(h));
}

std::vector<formats::FrameRect> ImageSource::CopyFrameRects() const {
  if (!codec_) return {};
  std::lock_guard<std::mutex> lock(lock_->mutex);
  return codec_->FrameRects();
}

bool ImageSource::CopyCanvasRegionAtIndex(size_t index, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                                          uint8_t* dst, size_t stride) const {
  // The stride is in bytes at 4 per pixel, so a region 100 wide needs at least 400.
  if (!codec_ || !dst || index >= codec_->Count() || !w || !h || stride < size_t(w) * 4) return false;
  std::lock_guard<std::mutex> lock(lock_->mutex);
  return codec_->CopyCanvasRegion(index, x, y, w, h, dst, stride);
}

// Tries the sources in order: the HDR rendition if requested, the stored thumbnail unless
// createFromImageAlways is set, then a decode of the picture itself. Each result is turned last,
// after it has been sized.
ImageRef ImageSource::CreateThumbnailAtIndex(size_t index, const ThumbnailOptions& options) const {
  if (!codec_ || index >= codec_->Count()) return nullptr;
  std::lock_guard<std::mutex> lock(lock_->mutex);
  auto props = codec_->PropertiesAt(index);
  if (!props || !props->pixelWidth || !props->pixelHeight) return nullptr;
  const uint32_t maxPixel = options.maxPixelSize.value_or(0);
  // Without the transform option, or without a stored orientation, this is 1, which Orient passes
  // through.
  const int orientation = options.createWithTransform ? props->orientation.value_or(1) : 1;
  // An HDR request is made from the HDR rendition; a picture without one falls to SDR.
  const bool fromImage = options.createFromImageAlways || options.createFromImageIfAbsent;
  if (options.decodeRequest == DecodeRequest::kToHDR && fromImage)
    if (ImageRef hdr = codec_->DecodeHdr(index)) return Orient(Shrink(hdr, maxPixel), orientation);
  if (!options.createFromImageAlways) {
    if (ImageRef stored = codec_->EmbeddedThumbnail(index)) return Orient(Shrink(stored, maxPixel), orientation);
    // With neither creation flag set, only a stored thumbnail will do.
    if (!options.createFromImageIfAbsent) return nullptr;
  }
  const int64_t w = *props->pixelWidth, h = *props->pixelHeight;
  if (w < 1 || h < 1 || !imageio::WithinBufferRule(uint64_t(w), uint64_t(h))) return nullptr;
  uint32_t tw = 0, th = 0;
  imageio::FitSize(uint32_t(w), uint32_t(h), maxPixel, tw, th);
  // The codec is asked for the fitted size directly, so no Shrink step follows; a null from Decode
  // passes through Orient.
  return Orient(codec_->Decode(index, tw, th), orientation);
}

}  // namespace plat
