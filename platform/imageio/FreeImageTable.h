// What the platform codec takes from the FreeImage module ("pellcore-freeimage.so"): BMP,
// ICO and CUR pictures. FreeImage and its codecs are mapped only by processes that open one.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/modules/Modules.h"

namespace plat::imageio {

inline constexpr const char* kFreeImageFamily = "freeimage";
inline constexpr const char* kBmpIcoTableName = "bmpico";

enum class BmpIcoKind : uint32_t { Bitmap, Icon, Cursor };

struct BmpIcoTable {
  ModuleTableHead head;
  // Page page of the file (0 for a bitmap) as width x height rows of B, G, R, A with
  // straight alpha, top row first, stride bytes apart, into out. False when FreeImage
  // cannot read it or reads a picture of another size.
  bool (*decode)(const uint8_t* data, size_t size, BmpIcoKind kind, uint32_t page, uint32_t width,
                 uint32_t height, uint8_t* out, size_t stride);
};

}  // namespace plat::imageio
