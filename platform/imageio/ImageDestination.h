// Image destination: encodes images as uncompressed TIFF (libtiff) or PNG (libpng).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/graphics/Image.h"

namespace plat {

struct DestinationProperties {
  std::optional<int> tiffCompression;  // only 1 (none) is written
  std::optional<double> dpiWidth;      // default 72
  std::optional<double> dpiHeight;     // default 72
};

class ImageDestination {
 public:
  // type: "public.tiff" (any number of pages) or "public.png" (one image). Null for another
  // type or a count of 0.
  static std::unique_ptr<ImageDestination> CreateWithData(std::vector<uint8_t>* out, const std::string& type,
                                                          size_t count);
  // The file is written beside the path and moved over it when Finalize succeeds.
  static std::unique_ptr<ImageDestination> CreateWithPath(const std::string& utf8Path, const std::string& type,
                                                          size_t count);
  bool AddImage(const ImageRef& image, const DestinationProperties& props = {});
  // Encodes what was added; false when an image could not be encoded, fewer images than
  // the count were added, or the file could not be written.
  bool Finalize();

 private:
  ImageDestination() = default;
  struct Item {
    ImageRef image;
    DestinationProperties props;
  };
  std::vector<uint8_t>* out_ = nullptr;
  std::string path_;
  bool tiff_ = false;
  size_t count_ = 0;
  std::vector<Item> items_;
  bool finalized_ = false;
};

}  // namespace plat
