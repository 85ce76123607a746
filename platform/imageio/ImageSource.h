// Image source: reads JPEG, PNG (with APNG), GIF, TIFF, BMP and ICO/CUR from bytes (not
// copied; the caller keeps them alive) or a path, and makes images and thumbnails from them.
// Every image comes out as premultiplied BGRA8 in sRGB, or, for an HDR decode request, as
// premultiplied float RGBA in extended linear sRGB.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/formats/FrameRect.h"
#include "platform/graphics/Image.h"
#include "platform/imageio/ImageProperties.h"

namespace plat {

enum class DecodeRequest : uint8_t { kDefault, kToHDR, kToSDR };

// Pictures are decoded when they are made and hold their pixels for their lifetime, which is
// what both cache options ask for; neither changes a result here.
struct ImageOptions {
  bool shouldCache = true;
  bool shouldCacheImmediately = false;
  DecodeRequest decodeRequest = DecodeRequest::kDefault;
};

struct ThumbnailOptions {
  // Make one from the full image when the file stores none.
  bool createFromImageIfAbsent = false;
  // Always make one from the full image, ignoring a stored one.
  bool createFromImageAlways = false;
  // Longest side of the result; a thumbnail is never enlarged. Unset = the image's size.
  std::optional<uint32_t> maxPixelSize;
  // Turn the result upright by the image's EXIF orientation.
  bool createWithTransform = false;
  bool shouldCacheImmediately = false;
  // kToHDR: made from the picture's HDR rendition (float RGBA) when it has one and a picture
  // may be made from the image.
  DecodeRequest decodeRequest = DecodeRequest::kDefault;
};

namespace imageio {
class Codec;
}

// The codec whose signature a file's first bytes carry; kNone: no codec of this source's.
// ICO and CUR share their first four bytes with some TGA headers: only a source opened on
// them tells whether the codec takes them.
enum class SourceSignature : uint8_t { kNone, kJpeg, kPng, kGif, kTiff, kBmp, kIco, kCur };
SourceSignature SignatureOf(const uint8_t* data, size_t size);

class ImageSource {
 public:
  // Null for null or empty bytes. Bytes of a format the codec does not read still give a
  // source, with an empty type and no images.
  static std::shared_ptr<ImageSource> CreateWithData(const uint8_t* data, size_t size);
  // Keeps the bytes alive itself.
  static std::shared_ptr<ImageSource> CreateWithData(std::shared_ptr<const std::vector<uint8_t>> bytes);
  // Null when the file cannot be read or is empty.
  static std::shared_ptr<ImageSource> CreateWithPath(const std::string& utf8Path);

  ~ImageSource();
  ImageSource(const ImageSource&) = delete;
  ImageSource& operator=(const ImageSource&) = delete;

  // Type identifier ("public.jpeg", ...); empty when the bytes are of no known format.
  const std::string& Type() const { return type_; }
  size_t Count() const;
  size_t PrimaryImageIndex() const;
  SourceProperties CopyProperties() const;
  std::optional<ImageProperties> CopyPropertiesAtIndex(size_t index) const;
  // The full image (GIF and APNG frames composited on the canvas). Null on failure, and for
  // an image whose buffer would break the engine's size rule or the decode budget.
  ImageRef CreateImageAtIndex(size_t index, const ImageOptions& options = {}) const;
  ImageRef CreateThumbnailAtIndex(size_t index, const ThumbnailOptions& options) const;
  // For a GIF: where each frame lies and how it is disposed of (frames have only opaque and
  // fully transparent pixels). Empty for any other type.
  std::vector<formats::FrameRect> CopyFrameRects() const;
  // The rectangle (x, y, w, h) of the composited canvas of image index, premultiplied BGRA8,
  // written to dst in rows of stride bytes; only what that rectangle needs is copied. False
  // when the type has no such regions, the rectangle leaves the canvas or a buffer would
  // break the limits.
  bool CopyCanvasRegionAtIndex(size_t index, uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint8_t* dst,
                               size_t stride) const;

 private:
  ImageSource() = default;
  void Open();

  std::shared_ptr<const void> owned_;  // the bytes' owner: a vector or a file mapping
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  std::string type_;
  std::unique_ptr<imageio::Codec> codec_;
  mutable std::unique_ptr<struct SourceLock> lock_;
};

// The types the codec reads, as CopyTypeIdentifiers lists them.
std::vector<std::string> CopyTypeIdentifiers();

// The type of a file name extension (without the dot, any case). Unknown extensions get
// a dynamic type ("dyn." identifier).
struct TypeInfo {
  std::string identifier;
  bool isDynamic = false;
};
TypeInfo TypeWithFilenameExtension(const std::string& extension);

// The platform version the codec stands in for; it answers the HDR requests that a newer
// system offers (HDR decode, content headroom).
struct SystemVersion {
  int major = 0;
  int minor = 0;
};
SystemVersion CurrentSystemVersion();

}  // namespace plat
