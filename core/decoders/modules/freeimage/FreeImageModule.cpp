// The FreeImage module: the library family's code, built into pellcore-freeimage.so.
// FreeImage.h stays in this module alone.
#include <FreeImage.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "platform/imageio/FreeImageTable.h"

namespace {

using plat::imageio::BmpIcoKind;

uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

DWORD MemorySize(size_t n) { return DWORD(std::min<size_t>(n, 0xFFFFFFFFu)); }

// FreeImage bitmaps are bottom-up; 32-bit ones are B, G, R, A in memory with straight alpha.
bool CopyOut(FIBITMAP* dib, uint32_t width, uint32_t height, uint8_t* out, size_t stride) {
  FIBITMAP* c = FreeImage_GetBPP(dib) == 32 ? dib : FreeImage_ConvertTo32Bits(dib);
  if (!c) return false;
  const bool ok = FreeImage_GetWidth(c) == width && FreeImage_GetHeight(c) == height &&
                  FreeImage_GetImageType(c) == FIT_BITMAP;
  if (ok)
    for (uint32_t y = 0; y < height; ++y)
      std::memcpy(out + size_t(y) * stride, FreeImage_GetScanLine(c, int(height - 1 - y)), size_t(width) * 4);
  if (c != dib) FreeImage_Unload(c);
  return ok;
}

FIBITMAP* LoadBitmap(const uint8_t* data, size_t size) {
  FIMEMORY* mem = FreeImage_OpenMemory(const_cast<BYTE*>(data), MemorySize(size));
  if (!mem) return nullptr;
  FIBITMAP* dib = FreeImage_LoadFromMemory(FIF_BMP, mem, 0);
  FreeImage_CloseMemory(mem);
  return dib;
}

bool DecodeBitmap(const uint8_t* data, size_t size, uint32_t width, uint32_t height, uint8_t* out, size_t stride) {
  FIBITMAP* dib = LoadBitmap(data, size);
  const uint32_t infoSize = size >= 18 ? Le32(data + 14) : 0;
  if (!dib && (infoSize == 108 || infoSize == 124) && size >= 70) {
    // FreeImage refuses bit-field bitmaps with the larger info headers. Their masks sit
    // right after the first 40 bytes, where a 40-byte header keeps them too, so the same
    // bytes read as that header.
    std::vector<uint8_t> patched;
    try {
      patched.assign(data, data + size);
    } catch (const std::bad_alloc&) {
      return false;
    }
    patched[14] = 40;
    patched[15] = patched[16] = patched[17] = 0;
    dib = LoadBitmap(patched.data(), patched.size());
  }
  if (!dib) return false;
  const bool ok = CopyOut(dib, width, height, out, stride);
  FreeImage_Unload(dib);
  return ok;
}

bool DecodeIconPage(const uint8_t* data, size_t size, bool cursor, uint32_t page, uint32_t width, uint32_t height,
                    uint8_t* out, size_t stride) {
  // FreeImage reads icons only: a cursor is an icon whose directory has hot spots where
  // icons keep planes and bit counts, which FreeImage's reader takes from the bitmap.
  std::vector<uint8_t> asIcon;  // outlives the memory stream made over it
  if (cursor) {
    try {
      asIcon.assign(data, data + size);
    } catch (const std::bad_alloc&) {
      return false;
    }
    asIcon[2] = 1;
    data = asIcon.data();
  }
  FIMEMORY* mem = FreeImage_OpenMemory(const_cast<BYTE*>(data), MemorySize(size));
  if (!mem) return false;
  bool ok = false;
  FIMULTIBITMAP* mb = FreeImage_LoadMultiBitmapFromMemory(FIF_ICO, mem, ICO_MAKEALPHA);
  if (mb) {
    if (page < uint32_t(std::max(0, FreeImage_GetPageCount(mb)))) {
      FIBITMAP* dib = FreeImage_LockPage(mb, int(page));
      ok = dib && CopyOut(dib, width, height, out, stride);
      if (dib) FreeImage_UnlockPage(mb, dib, FALSE);
    }
    FreeImage_CloseMultiBitmap(mb, 0);
  }
  FreeImage_CloseMemory(mem);
  return ok;
}

bool DecodeBmpIco(const uint8_t* data, size_t size, BmpIcoKind kind, uint32_t page, uint32_t width, uint32_t height,
                  uint8_t* out, size_t stride) {
  if (!data || size < 6 || !out || !width || !height || stride < size_t(width) * 4) return false;
  if (kind == BmpIcoKind::Bitmap) return page == 0 && DecodeBitmap(data, size, width, height, out, stride);
  return DecodeIconPage(data, size, kind == BmpIcoKind::Cursor, page, width, height, out, stride);
}

const plat::imageio::BmpIcoTable kBmpIco = {{plat::kModuleAbi, sizeof(plat::imageio::BmpIcoTable)}, DecodeBmpIco};

}  // namespace

PELLORA_MODULE_ENTRY(const char* table, const void* hostAnchor) {
  if (!ModuleSharesHost(hostAnchor) || !table) return nullptr;
  if (std::strcmp(table, plat::imageio::kBmpIcoTableName) == 0) return &kBmpIco.head;
  return nullptr;
}
