// What the FreeImage decoder takes from the FreeImage module ("pellcore-freeimage.so"):
// pictures of any format FreeImage reads, held by the module, handed over row by row. The
// decoder does its own checks and conversions; FreeImage.h stays in the module.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/modules/Modules.h"

namespace pellcore {

inline constexpr const char* kFreeImagePictureTableName = "picture";

// FreeImage format numbers (FREE_IMAGE_FORMAT) the engine names.
inline constexpr int kFiFormatUnknown = -1;
inline constexpr int kFiFormatBmp = 0;
inline constexpr int kFiFormatIco = 1;
inline constexpr int kFiFormatJng = 3;
inline constexpr int kFiFormatMng = 6;
inline constexpr int kFiFormatPbm = 7;
inline constexpr int kFiFormatPbmRaw = 8;
inline constexpr int kFiFormatPcx = 10;
inline constexpr int kFiFormatPgm = 11;
inline constexpr int kFiFormatPgmRaw = 12;
inline constexpr int kFiFormatPpm = 14;
inline constexpr int kFiFormatPpmRaw = 15;
inline constexpr int kFiFormatRas = 16;
inline constexpr int kFiFormatTarga = 17;
inline constexpr int kFiFormatPsd = 20;
inline constexpr int kFiFormatXpm = 23;
inline constexpr int kFiFormatDds = 24;
inline constexpr int kFiFormatHdr = 26;
inline constexpr int kFiFormatExr = 29;

struct FiPicture;

enum class FiPixels : uint32_t {
  Bgra8 = 0,     // 32-bit B, G, R, A rows, straight alpha
  RgbFloat = 1,  // three floats a pixel
  RgbaFloat = 2, // four floats a pixel
  Other = 3,     // anything else: toBgra8 converts it
};

struct FreeImagePictureTable {
  plat::ModuleTableHead head;
  // FreeImage's format of the bytes, or kFiFormatUnknown.
  int (*fileType)(const uint8_t* data, size_t size);
  // The picture's size and bits a pixel from its header alone: 1 read, 0 the format's
  // reader cannot read only the header, -1 FreeImage cannot read the header.
  int (*header)(const uint8_t* data, size_t size, int format, uint32_t* width, uint32_t* height,
                uint32_t* bitsPerPixel);
  // The bytes read as format; null when FreeImage cannot.
  FiPicture* (*load)(const uint8_t* data, size_t size, int format);
  FiPixels (*pixels)(const FiPicture* picture);
  uint32_t (*width)(const FiPicture* picture);
  uint32_t (*height)(const FiPicture* picture);
  // Replaces the picture's bitmap by its 8-bit, 32-bit form (other sample types linearly
  // scaled); false when FreeImage cannot convert it.
  bool (*toBgra8)(FiPicture* picture);
  // Row y counted from the top; null when there is none.
  const uint8_t* (*row)(const FiPicture* picture, uint32_t y);
  // The embedded ICC profile, null when there is none.
  const uint8_t* (*icc)(const FiPicture* picture, size_t* size);
  void (*unload)(FiPicture* picture);
  // Process end: FreeImage is released; nothing of it may run afterwards.
  void (*shutdown)();
};

}  // namespace pellcore
