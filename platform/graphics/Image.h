// Immutable, reference-counted bitmap image. The pixels are not copied: the creator hands
// in a pointer and a release callback that runs when the last reference goes away.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/graphics/ColorSpace.h"
#include "platform/graphics/Geometry.h"

namespace plat {

enum class AlphaInfo : uint8_t {
  kNone,
  kPremultipliedLast,
  kPremultipliedFirst,
  kLast,
  kFirst,
  kNoneSkipLast,
  kNoneSkipFirst,
};

// Byte order and component type flags of a bitmap.
enum BitmapFlags : uint32_t {
  kByteOrderDefault = 0,
  kByteOrder32Little = 1u << 0,
  kFloatComponents = 1u << 1,
};

struct BitmapInfo {
  AlphaInfo alpha = AlphaInfo::kPremultipliedFirst;
  uint32_t flags = kByteOrder32Little;
  bool operator==(const BitmapInfo&) const = default;
};

// The pixel layouts the drawing code understands.
enum class PixelFormat : uint8_t {
  kUnsupported,
  kBGRA8Premultiplied,  // 8-bit, 32-bit little-endian words, premultiplied alpha first
  kBGRX8,               // 8-bit, 32-bit little-endian words, alpha byte ignored
  kRGBAFloatPremultiplied,  // 32-bit float R, G, B, A, premultiplied alpha last
};
PixelFormat PixelFormatOf(size_t bitsPerComponent, size_t bitsPerPixel, BitmapInfo info);

inline constexpr BitmapInfo kBGRA8PremulInfo{AlphaInfo::kPremultipliedFirst, kByteOrder32Little};
inline constexpr BitmapInfo kBGRX8Info{AlphaInfo::kNoneSkipFirst, kByteOrder32Little};
inline constexpr BitmapInfo kRGBAFloatInfo{AlphaInfo::kPremultipliedLast,
                                           kByteOrder32Little | kFloatComponents};

using ReleaseCallback = void (*)(void* info, const void* data, size_t size);

class Image;
using ImageRef = std::shared_ptr<const Image>;

class Image {
 public:
  struct Desc {
    size_t width = 0;
    size_t height = 0;
    size_t bitsPerComponent = 8;
    size_t bitsPerPixel = 32;
    size_t bytesPerRow = 0;
    ColorSpace colorSpace;
    BitmapInfo bitmapInfo = kBGRA8PremulInfo;
    float contentHeadroom = 0;  // 0 = not set
  };

  // Null when the layout is unsupported, a side is 0, or the data is too short for it.
  // The release callback runs exactly once: on failure before returning, else when the
  // last reference drops.
  static ImageRef Create(const Desc& desc, const void* data, size_t dataSize,
                         ReleaseCallback release, void* releaseInfo);
  // Takes over a buffer allocated with new[].
  static ImageRef CreateOwned(const Desc& desc, std::unique_ptr<uint8_t[]> pixels, size_t dataSize);
  // A sub-rectangle (pixel coordinates, top-left origin) sharing the parent's pixels;
  // the rectangle is cut to the image. Null when nothing is left.
  static ImageRef CreateWithImageInRect(const ImageRef& image, Rect rect);
  // The same pixels with another content headroom.
  static ImageRef CreateWithContentHeadroom(float headroom, const ImageRef& image);

  ~Image();
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  size_t width() const { return desc_.width; }
  size_t height() const { return desc_.height; }
  size_t bitsPerComponent() const { return desc_.bitsPerComponent; }
  size_t bitsPerPixel() const { return desc_.bitsPerPixel; }
  size_t bytesPerRow() const { return desc_.bytesPerRow; }
  const ColorSpace& colorSpace() const { return desc_.colorSpace; }
  BitmapInfo bitmapInfo() const { return desc_.bitmapInfo; }
  PixelFormat pixelFormat() const { return format_; }
  float contentHeadroom() const { return desc_.contentHeadroom; }
  const uint8_t* data() const { return data_; }
  const uint8_t* row(size_t y) const { return data_ + y * desc_.bytesPerRow; }

 private:
  Image() = default;
  Desc desc_;
  PixelFormat format_ = PixelFormat::kUnsupported;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  ReleaseCallback release_ = nullptr;
  void* releaseInfo_ = nullptr;
  ImageRef parent_;  // keeps the parent's pixels of a cropped image alive
};

}  // namespace plat
