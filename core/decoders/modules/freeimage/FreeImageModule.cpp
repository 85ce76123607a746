// The FreeImage module: the library family's code, built into pellcore-freeimage.so.
// FreeImage.h stays in this module alone. The platform codec's BMP and ICO reads and the
// engine's FreeImage decoder share it and its one initialisation.
#include <FreeImage.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "core/decoders/modules/freeimage/FreeImagePictureTable.h"
#include "platform/formats/ByteOrder.h"
#include "platform/imageio/FreeImageTable.h"

// The engine passes formats as plain ints, which this module casts straight to FREE_IMAGE_FORMAT.
// A number that differs from the header's would pick another reader, so it stops the build here
// instead.
static_assert(FIF_TARGA == pellcore::kFiFormatTarga && FIF_PSD == pellcore::kFiFormatPsd &&
              FIF_EXR == pellcore::kFiFormatExr && FIF_UNKNOWN == pellcore::kFiFormatUnknown);
static_assert(FIF_PBM == pellcore::kFiFormatPbm && FIF_PBMRAW == pellcore::kFiFormatPbmRaw &&
              FIF_PCX == pellcore::kFiFormatPcx && FIF_PGM == pellcore::kFiFormatPgm &&
              FIF_PGMRAW == pellcore::kFiFormatPgmRaw && FIF_PPM == pellcore::kFiFormatPpm &&
              FIF_PPMRAW == pellcore::kFiFormatPpmRaw && FIF_DDS == pellcore::kFiFormatDds &&
              FIF_HDR == pellcore::kFiFormatHdr && FIF_RAS == pellcore::kFiFormatRas &&
              FIF_XPM == pellcore::kFiFormatXpm &&
              FIF_BMP == pellcore::kFiFormatBmp && FIF_ICO == pellcore::kFiFormatIco &&
              FIF_JNG == pellcore::kFiFormatJng && FIF_MNG == pellcore::kFiFormatMng);

namespace {

using plat::bytes::Le32;

std::once_flag g_fiInitFlag;
// Set once the library is up, so that the shutdown can tell whether there is anything to release.
// The once flag cannot be asked that.
std::atomic<bool> g_fiInitialized{false};

// Library plugins only; JPEG XR never goes through FreeImage (its plugin is broken here and
// the engine reads JPEG XR with jxrlib).
void EnsureFreeImageInit() {
  std::call_once(g_fiInitFlag, [] {
    FreeImage_Initialise(FALSE);
    FreeImage_SetPluginEnabled(FIF_JXR, FALSE);
    g_fiInitialized.store(true);
  });
}

// The exchange lets one caller through, and none when FreeImage was not started. The once flag
// stays spent, so a later EnsureFreeImageInit does not bring the library back.
void ShutdownFreeImage() {
  if (g_fiInitialized.exchange(false)) FreeImage_DeInitialise();
}

using plat::imageio::BmpIcoKind;

// DWORD has 32 bits: without the clamp, a size of 0x100000010 would wrap to 16 bytes. The picture
// functions further down refuse such sizes instead.
DWORD MemorySize(size_t n) { return DWORD(std::min<size_t>(n, 0xFFFFFFFFu)); }

// FreeImage bitmaps are bottom-up; 32-bit ones are B, G, R, A in memory with straight alpha.
bool CopyOut(FIBITMAP* dib, uint32_t width, uint32_t height, uint8_t* out, size_t stride) {
  // A 32-bit bitmap is used as it is and stays the caller's; a converted one is new and belongs to
  // this function, which is why it is unloaded below only when the pointers differ.
  FIBITMAP* c = FreeImage_GetBPP(dib) == 32 ? dib : FreeImage_ConvertTo32Bits(dib);
  if (!c) return false;
  // The output was sized from the caller's width and height, so a bitmap of another size is
  // refused. The type is checked too, because a bitmap of single floats also has 32 bits a pixel.
  const bool ok = FreeImage_GetWidth(c) == width && FreeImage_GetHeight(c) == height &&
                  FreeImage_GetImageType(c) == FIT_BITMAP;
  if (ok)
    for (uint32_t y = 0; y < height; ++y)
      std::memcpy(out + size_t(y) * stride, FreeImage_GetScanLine(c, int(height - 1 - y)), size_t(width) * 4);
  if (c != dib) FreeImage_Unload(c);
  return ok;
}

// The memory stream is a view over the caller's bytes, which are only read. The loaded bitmap has
// its own pixels, so the stream can be closed before the bitmap is returned; the caller unloads
// it.
FIBITMAP* LoadBitmap(const uint8_t* data, size_t size) {
  EnsureFreeImageInit();
  FIMEMORY* mem = FreeImage_OpenMemory(const_cast<BYTE*>(data), MemorySize(size));
  if (!mem) return nullptr;
  FIBITMAP* dib = FreeImage_LoadFromMemory(FIF_BMP, mem, 0);
  FreeImage_CloseMemory(mem);
  return dib;
}

bool DecodeBitmap(const uint8_t* data, size_t size, uint32_t width, uint32_t height, uint8_t* out, size_t stride) {
  FIBITMAP* dib = LoadBitmap(data, size);
  // The info header follows the 14-byte file header and starts with its own size, so bytes 14 to
  // 17 must exist before they are read.
  const uint32_t infoSize = size >= 18 ? Le32(data + 14) : 0;
  // Tried only after a plain load has failed. The 70 bytes are the file header (14), a 40-byte
  // info header and four 4-byte masks.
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
    // Writes the whole little-endian size field: 108 (6C 00 00 00) becomes 40 (28 00 00 00). The
    // pixel offset at byte 10 is left alone, so it still points past the larger header.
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
    // Byte 2 is the low byte of the directory's type: 2 for cursors, 1 for icons. DecodeBmpIco has
    // already checked that there are at least 6 bytes.
    asIcon[2] = 1;
    data = asIcon.data();
  }
  EnsureFreeImageInit();
  FIMEMORY* mem = FreeImage_OpenMemory(const_cast<BYTE*>(data), MemorySize(size));
  if (!mem) return false;
  bool ok = false;
  // ICO_MAKEALPHA turns the icon's transparency mask into an alpha channel, so CopyOut gets 32-bit
  // pixels that carry it.
  FIMULTIBITMAP* mb = FreeImage_LoadMultiBitmapFromMemory(FIF_ICO, mem, ICO_MAKEALPHA);
  if (mb) {
    // A negative count is raised to 0, so no page passes. The test also keeps the cast of page to
    // int below in range.
    if (page < uint32_t(std::max(0, FreeImage_GetPageCount(mb)))) {
      FIBITMAP* dib = FreeImage_LockPage(mb, int(page));
      ok = dib && CopyOut(dib, width, height, out, stride);
      // FALSE says the page was not changed, so there is nothing to write back.
      if (dib) FreeImage_UnlockPage(mb, dib, FALSE);
    }
    // The multi-page bitmap reads its pages from the stream, so it is closed before the stream is.
    FreeImage_CloseMultiBitmap(mb, 0);
  }
  FreeImage_CloseMemory(mem);
  return ok;
}

bool DecodeBmpIco(const uint8_t* data, size_t size, BmpIcoKind kind, uint32_t page, uint32_t width, uint32_t height,
                  uint8_t* out, size_t stride) {
  // Six bytes are the length of an icon directory's header. The row length is computed in size_t,
  // since width * 4 in 32 bits would wrap for a width of 0x40000000 and let a short stride pass.
  if (!data || size < 6 || !out || !width || !height || stride < size_t(width) * 4) return false;
  if (kind == BmpIcoKind::Bitmap) return page == 0 && DecodeBitmap(data, size, width, height, out, stride);
  return DecodeIconPage(data, size, kind == BmpIcoKind::Cursor, page, width, height, out, stride);
}

const plat::imageio::BmpIcoTable kBmpIco = {{plat::kModuleAbi, sizeof(plat::imageio::BmpIcoTable)}, DecodeBmpIco};

}  // namespace

// The engine sees just the declaration, so FIBITMAP stays in here. The picture owns its bitmap,
// and PictureToBgra8 may replace it: row and profile pointers taken earlier do not outlive that
// call.
struct pellcore::FiPicture {
  FIBITMAP* dib;
};

namespace {

using pellcore::FiPicture;
using pellcore::FiPixels;

int PictureFileType(const uint8_t* data, size_t size) {
  // Larger sizes are refused because the cast to DWORD below would cut them to their low 32 bits.
  if (!data || size == 0 || size > 0xFFFFFFFFu) return FIF_UNKNOWN;
  EnsureFreeImageInit();
  FIMEMORY* mem = FreeImage_OpenMemory(const_cast<BYTE*>(data), DWORD(size));
  if (!mem) return FIF_UNKNOWN;
  const FREE_IMAGE_FORMAT fif = FreeImage_GetFileTypeFromMemory(mem, 0);
  FreeImage_CloseMemory(mem);
  return fif;
}

int PictureHeader(const uint8_t* data, size_t size, int format, uint32_t* width, uint32_t* height,
                  uint32_t* bitsPerPixel) {
  if (!data || size == 0 || size > 0xFFFFFFFFu || format < 0) return -1;
  EnsureFreeImageInit();
  // Answered before the bytes are touched: 0 tells the caller to load the whole picture if it
  // wants the size, while -1 means the header could not be read. The three outputs are written
  // only when 1 is returned.
  if (!FreeImage_FIFSupportsNoPixels(FREE_IMAGE_FORMAT(format))) return 0;
  FIMEMORY* mem = FreeImage_OpenMemory(const_cast<BYTE*>(data), DWORD(size));
  if (!mem) return -1;
  FIBITMAP* dib = FreeImage_LoadFromMemory(FREE_IMAGE_FORMAT(format), mem, FIF_LOAD_NOPIXELS);
  FreeImage_CloseMemory(mem);
  if (!dib) return -1;
  *width = FreeImage_GetWidth(dib);
  *height = FreeImage_GetHeight(dib);
  *bitsPerPixel = FreeImage_GetBPP(dib);
  FreeImage_Unload(dib);
  return 1;
}

FiPicture* PictureLoad(const uint8_t* data, size_t size, int format) {
  if (!data || size == 0 || size > 0xFFFFFFFFu || format < 0) return nullptr;
  EnsureFreeImageInit();
  FIMEMORY* mem = FreeImage_OpenMemory(const_cast<BYTE*>(data), DWORD(size));
  if (!mem) return nullptr;
  FIBITMAP* dib = FreeImage_LoadFromMemory(FREE_IMAGE_FORMAT(format), mem, 0);
  FreeImage_CloseMemory(mem);
  if (!dib) return nullptr;
  auto* picture = new (std::nothrow) FiPicture{dib};
  // Without a picture to own it the bitmap would leak. On success the caller holds the picture
  // until PictureUnload.
  if (!picture) FreeImage_Unload(dib);
  return picture;
}

// The sample type is asked first, as the bit count alone does not tell floats from bytes. A 24-bit
// bitmap counts as Other and needs PictureToBgra8.
FiPixels PicturePixels(const FiPicture* p) {
  switch (FreeImage_GetImageType(p->dib)) {
    case FIT_RGBF: return FiPixels::RgbFloat;
    case FIT_RGBAF: return FiPixels::RgbaFloat;
    case FIT_BITMAP: return FreeImage_GetBPP(p->dib) == 32 ? FiPixels::Bgra8 : FiPixels::Other;
    default: return FiPixels::Other;
  }
}

uint32_t PictureWidth(const FiPicture* p) { return FreeImage_GetWidth(p->dib); }
uint32_t PictureHeight(const FiPicture* p) { return FreeImage_GetHeight(p->dib); }

bool PictureToBgra8(FiPicture* p) {
  // FreeImage has no standard form for 16-bit RGB(A) (16-bit PSD, PNM, TIFF); its 32-bit
  // conversion takes those directly.
  const FREE_IMAGE_TYPE type = FreeImage_GetImageType(p->dib);
  if (type != FIT_BITMAP && type != FIT_RGB16 && type != FIT_RGBA16) {
    // TRUE scales the samples linearly into 8 bits. The result may be greyscale, which the step
    // below widens to 32 bits.
    FIBITMAP* standard = FreeImage_ConvertToStandardType(p->dib, TRUE);
    if (!standard) return false;
    // The old bitmap goes only once its replacement exists, so after a failure the picture still
    // owns a valid bitmap, though perhaps one already half converted.
    if (standard != p->dib) FreeImage_Unload(p->dib);
    p->dib = standard;
  }
  if (FreeImage_GetBPP(p->dib) != 32) {
    FIBITMAP* wide = FreeImage_ConvertTo32Bits(p->dib);
    if (!wide) return false;
    if (wide != p->dib) FreeImage_Unload(p->dib);
    p->dib = wide;
  }
  return FreeImage_GetImageType(p->dib) == FIT_BITMAP && FreeImage_GetBPP(p->dib) == 32;
}

const uint8_t* PictureRow(const FiPicture* p, uint32_t y) {
  const uint32_t h = FreeImage_GetHeight(p->dib);
  if (y >= h) return nullptr;
  return FreeImage_GetScanLine(p->dib, int(h - 1 - y));
}

// The profile belongs to the bitmap, so the bytes must be copied or used before the picture is
// converted or unloaded. The size is left unwritten when null is returned.
const uint8_t* PictureIcc(const FiPicture* p, size_t* size) {
  FIICCPROFILE* icc = FreeImage_GetICCProfile(p->dib);
  if (!icc || !icc->data || icc->size == 0) return nullptr;
  if (size) *size = icc->size;
  return static_cast<const uint8_t*>(icc->data);
}

void PictureUnload(FiPicture* p) {
  if (!p) return;
  FreeImage_Unload(p->dib);
  delete p;
}

const pellcore::FreeImagePictureTable kPicture = {
    {plat::kModuleAbi, sizeof(pellcore::FreeImagePictureTable)},
    PictureFileType, PictureHeader, PictureLoad, PicturePixels, PictureWidth, PictureHeight, PictureToBgra8, PictureRow, PictureIcc,
    PictureUnload, ShutdownFreeImage};

}  // namespace

// Hands out a table by name, or null for an unknown name or a host that does not match. The tables
// are constants of the module, so the caller frees nothing.
PELLORA_MODULE_ENTRY(const char* table, const void* hostAnchor) {
  if (!ModuleSharesHost(hostAnchor) || !table) return nullptr;
  if (std::strcmp(table, plat::imageio::kBmpIcoTableName) == 0) return &kBmpIco.head;
  if (std::strcmp(table, pellcore::kFreeImagePictureTableName) == 0) return &kPicture.head;
  return nullptr;
}
