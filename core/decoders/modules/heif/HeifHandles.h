// Owners of libheif's image handles and decoded images, released when they go.
#pragma once
#include <libheif/heif.h>

#include <memory>

namespace pellcore {

struct HeifHandleRelease {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
using HeifHandle = std::unique_ptr<heif_image_handle, HeifHandleRelease>;

struct HeifImageRelease {
  void operator()(heif_image* i) const { heif_image_release(i); }
};
using HeifImage = std::unique_ptr<heif_image, HeifImageRelease>;

}  // namespace pellcore
