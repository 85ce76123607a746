#include "core/decoders/modules/exr/ExrDecoder.h"

#include <libyuv/planar_functions.h>
#include <zlib.h>
// tinyexr from Debian's header, implementation included, over zlib: the shared library was
// built from another version of the header, and its structs do not match this one.
#define TINYEXR_IMPLEMENTATION
#define TINYEXR_USE_MINIZ 0
#include <tinyexr.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/SourceRead.h"
#include "core/color/HdrSideChannel.h"
#include "core/decoders/FloatPixels.h"
#include "core/decoders/FreeImageDecoder.h"
#include "core/decoders/PackedImage.h"
#include "core/decoders/modules/freeimage/FreeImagePictureTable.h"
#include "platform/formats/ByteOrder.h"
#include "platform/formats/PictureHeaders.h"
#include "platform/limits/ImageBudget.h"

namespace pellcore {
namespace {

using plat::bytes::Le32;

struct RgbaRows {
  const float* rgba;
  uint32_t width;
};

const float* ExrRow(void* context, uint32_t row) {
  auto* c = static_cast<RgbaRows*>(context);
  return c->rgba + size_t(row) * c->width * 4;
}

struct FreeOnExit {
  float* p = nullptr;
  ~FreeOnExit() { std::free(p); }
};

// An attribute's value fills exactly the size it states, as far as its type tells: OpenEXR
// reads fixed-size types, channel lists, previews and string vectors by their form, not by
// the stated size, and a value of another length leaves it reading the header out of step
// (FreeImage then allocates and waits on whatever it takes for the next size).
bool AttributeFillsItsSize(const char* type, const uint8_t* v, uint64_t len) {
  static const struct {
    const char* type;
    uint32_t bytes;
  } kFixed[] = {{"box2i", 16},   {"box2f", 16},       {"v2i", 8},        {"v2f", 8},           {"v2d", 16},
                {"v3i", 12},     {"v3f", 12},         {"v3d", 24},       {"float", 4},         {"double", 8},
                {"int", 4},      {"compression", 1},  {"lineOrder", 1},  {"envmap", 1},        {"deepImageState", 1},
                {"tiledesc", 9}, {"chromaticities", 32}, {"keycode", 28}, {"timecode", 8},     {"rational", 8},
                {"m33f", 36},    {"m44f", 64},        {"m33d", 72},      {"m44d", 128}};
  for (const auto& f : kFixed)
    if (std::strcmp(type, f.type) == 0) return len == f.bytes;
  if (std::strcmp(type, "chlist") == 0) {
    // Each channel: its name and NUL, then 16 bytes; a NUL ends the list on the last byte.
    uint64_t at = 0;
    while (at < len && v[at] != 0) {
      const auto* end = static_cast<const uint8_t*>(std::memchr(v + at, 0, size_t(len - at)));
      if (!end) return false;
      at = uint64_t(end - v) + 1 + 16;
    }
    return at + 1 == len;
  }
  if (std::strcmp(type, "preview") == 0) return len >= 8 && uint64_t(Le32(v)) * Le32(v + 4) * 4 == len - 8;
  if (std::strcmp(type, "stringvector") == 0) {
    for (uint64_t at = 0; at < len;) {
      if (len - at < 4 || Le32(v + at) > len - at - 4) return false;
      at += 4 + uint64_t(Le32(v + at));
    }
    return true;
  }
  return true;  // strings and types of no known form are read by their size
}

// Every header (one, or each part's up to the empty one) lies inside the data with its
// attributes; the offset of what follows them, or 0. FreeImage's OpenEXR reader never
// returns from a header cut short. For FreeImage (inOpenExrStep), each value must also fill
// its stated size.
size_t ExrHeadersEnd(const uint8_t* d, size_t size, bool inOpenExrStep = false) {
  if (size < 8 || Le32(d) != 20000630) return 0;
  const bool multipart = (Le32(d + 4) & 0x1000) != 0;
  size_t p = 8;
  for (int part = 0;; ++part) {
    if (p >= size) return 0;
    if (d[p] == 0) return multipart && part > 0 && p + 1 < size ? p + 1 : 0;  // the empty header ends the parts
    while (d[p] != 0) {
      const uint8_t* name = static_cast<const uint8_t*>(std::memchr(d + p, 0, size - p));
      if (!name) return 0;
      const size_t typeAt = size_t(name - d) + 1;
      if (typeAt >= size) return 0;
      const uint8_t* type = static_cast<const uint8_t*>(std::memchr(d + typeAt, 0, size - typeAt));
      if (!type) return 0;
      const size_t lenAt = size_t(type - d) + 1;
      if (size - lenAt < 4) return 0;
      const uint64_t len = Le32(d + lenAt);
      if (len > size - lenAt - 4) return 0;
      if (inOpenExrStep && !AttributeFillsItsSize(reinterpret_cast<const char*>(d + typeAt), d + lenAt + 4, len))
        return 0;
      p = lenAt + 4 + size_t(len);
      if (p >= size) return 0;
    }
    ++p;  // the header's terminating null byte
    if (!multipart) return p < size ? p : 0;
  }
}

int64_t TileCount(int64_t w, int64_t h, int64_t tw, int64_t th, int levelMode, int roundingMode);

// The 9-byte value of the first header's "tiles" attribute; null when it has none whole.
const uint8_t* TileDescription(const uint8_t* d, size_t size) {
  size_t p = 8;
  while (p < size && d[p] != 0) {
    const uint8_t* name = static_cast<const uint8_t*>(std::memchr(d + p, 0, size - p));
    if (!name) return nullptr;
    const size_t typeAt = size_t(name - d) + 1;
    const uint8_t* type = typeAt < size ? static_cast<const uint8_t*>(std::memchr(d + typeAt, 0, size - typeAt)) : nullptr;
    if (!type) return nullptr;
    const size_t lenAt = size_t(type - d) + 1;
    if (size - lenAt < 4) return nullptr;
    const uint64_t len = Le32(d + lenAt);
    if (len > size - lenAt - 4) return nullptr;
    if (std::strcmp(reinterpret_cast<const char*>(d + p), "tiles") == 0) return len == 9 ? d + lenAt + 4 : nullptr;
    p = lenAt + 4 + size_t(len);
  }
  return nullptr;
}

// OpenEXR sizes its offset table from the data window before it reads a pixel: a single-part
// file goes to FreeImage only with a data window and channels its float bitmap fits the buffer
// rule and the budget with (multi-part and deep files are FreeImage's to judge). OpenEXR
// decodes each tile of a tiled file whole into a tile buffer, so the tiles of every level, at
// their full size, are held to the budget as on tinyexr's road (found by fuzzing: 15683 tiles
// of 4 x 65028 pixels over a picture 8 lines high kept OpenEXR busy for half a minute).
// known: the claim of these bytes as the format table read it, or null.
bool FallbackClaimFits(const uint8_t* d, size_t size, const plat::formats::PictureClaim* known) {
  if (size < 8 || (Le32(d + 4) & 0x1800) != 0) return true;
  plat::formats::PictureClaim c;
  if (known) c = *known;
  else if (!plat::formats::ReadExrClaim(d, size, c)) return false;
  if (!plat::limits::WithinBudget(c.width, c.height, 4 * std::min<uint32_t>(c.channels, 4) + 8)) return false;
  if ((Le32(d + 4) & 0x200) == 0) return true;
  const uint8_t* t = TileDescription(d, size);
  if (!t) return false;  // a tiled file without a whole tile description: OpenEXR refuses it
  const int64_t tileW = Le32(t), tileH = Le32(t + 4);
  if (tileW < 1 || tileH < 1 || tileW > 0x7FFFFFFF || tileH > 0x7FFFFFFF) return false;
  const int64_t tiles = TileCount(c.width, c.height, tileW, tileH, t[8] & 15, t[8] >> 4);
  const uint64_t tilePixels = uint64_t(tileW) * uint64_t(tileH);
  const uint64_t perTilePixel = 4 * uint64_t(std::clamp<uint32_t>(c.channels, 1, 64));
  return tiles > 0 && tilePixels <= (uint64_t(1) << 40) / perTilePixel / uint64_t(tiles) &&
         plat::limits::BytesWithinBudget(tilePixels * perTilePixel * uint64_t(tiles));
}

// The tile grid of a tiled file: the tile sides and the picture's, for the chunks' coordinates.
struct TileGrid {
  int64_t tileW = 0, tileH = 0, width = 0, height = 0;
};

// The lines of a scanline PIZ file, for the raw size of each chunk: a chunk as long as its
// raw lines is stored raw.
struct PizLines {
  int64_t width = 0, height = 0, minY = 0, bytesPerPixel = 0;
};

// A PIZ chunk's bitmap range and Huffman length lie inside its data: tinyexr reads them
// before it checks anything against the chunk's length.
bool PizHeaderInside(const uint8_t* p, uint64_t n) {
  if (n < 4) return false;
  const uint32_t minNonZero = uint32_t(p[0] | p[1] << 8), maxNonZero = uint32_t(p[2] | p[3] << 8);
  if (maxNonZero >= 8192) return false;  // tinyexr's bitmap size
  uint64_t at = 4;
  if (minNonZero <= maxNonZero) at += maxNonZero - minNonZero + 1;
  if (at > n || n - at < 4) return false;
  const int64_t length = int32_t(Le32(p + at));
  at += 4;
  return length >= 20 && uint64_t(length) <= n - at;  // the Huffman header is 20 bytes
}

// Every chunk the offset table names lies inside the data with its bytes: tinyexr leaks
// what it allocated when a chunk turns out to be cut short. A tile's coordinates lie inside
// the grid (tinyexr multiplies them by the tile side in int) and its levels below 32.
bool ChunksInside(const uint8_t* d, size_t size, size_t tableAt, int64_t chunks, const TileGrid* grid,
                  const PizLines* piz) {
  if (chunks < 1 || uint64_t(chunks) > (size - tableAt) / 8) return false;
  const size_t fields = grid ? 20 : 8;  // tile coordinates and levels, or the first line; the byte count
  for (int64_t i = 0; i < chunks; ++i) {
    uint64_t offset = 0;
    std::memcpy(&offset, d + tableAt + size_t(i) * 8, 8);
    if (offset < tableAt || offset > size || size - offset < fields) return false;
    if (Le32(d + offset + fields - 4) > size - offset - fields) return false;
    if (piz) {
      const int64_t y = int32_t(Le32(d + offset)), n = Le32(d + offset + 4);
      const int64_t lines = std::min<int64_t>(32, piz->minY + piz->height - y);
      const bool raw = y >= piz->minY && lines > 0 && n == piz->width * lines * piz->bytesPerPixel;
      if (!raw && !PizHeaderInside(d + offset + 8, uint64_t(n))) return false;
    }
    if (grid) {
      const int64_t tx = int32_t(Le32(d + offset)), ty = int32_t(Le32(d + offset + 4));
      const int64_t lx = int32_t(Le32(d + offset + 8)), ly = int32_t(Le32(d + offset + 12));
      if (tx < 0 || ty < 0 || tx * grid->tileW >= grid->width || ty * grid->tileH >= grid->height || lx < 0 ||
          ly < 0 || lx > 31 || ly > 31)
        return false;
    }
  }
  return true;
}

// Tiles of every level: one level, a mipmap (levels down to 1 x 1 together) or a ripmap
// (every pair of x and y levels), with OpenEXR's rounding of level sides.
int64_t TileCount(int64_t w, int64_t h, int64_t tw, int64_t th, int levelMode, int roundingMode) {
  // floor or ceil of log2(side), plus one
  const auto levels = [roundingMode](int64_t side) {
    int log = 0;
    if (roundingMode == 0)
      while (log < 31 && (side >> (log + 1)) >= 1) ++log;
    else
      while (log < 31 && (int64_t(1) << log) < side) ++log;
    return log + 1;
  };
  const auto levelSide = [roundingMode](int64_t side, int l) {
    const int64_t s = roundingMode == 0 ? side >> l : (side + (int64_t(1) << l) - 1) >> l;
    return std::max<int64_t>(1, s);
  };
  const auto tiles = [](int64_t side, int64_t tile) { return (side + tile - 1) / tile; };
  if (levelMode == 0) return tiles(w, tw) * tiles(h, th);
  int64_t total = 0;
  if (levelMode == 1) {
    const int n = levels(std::max(w, h));
    for (int l = 0; l < n; ++l) total += tiles(levelSide(w, l), tw) * tiles(levelSide(h, l), th);
    return total;
  }
  const int nx = levels(w), ny = levels(h);
  for (int ly = 0; ly < ny; ++ly)
    for (int lx = 0; lx < nx; ++lx) total += tiles(levelSide(w, lx), tw) * tiles(levelSide(h, ly), th);
  return total;
}

// tinyexr reads the "tiles" value of a tiled file as its 9 bytes whatever size the attribute
// states, past the end of a shorter one: such a header is not tinyexr's to read.
bool TilesValueIsWhole(const uint8_t* d, size_t size) {
  size_t p = 8;
  while (p < size && d[p] != 0) {
    const uint8_t* name = static_cast<const uint8_t*>(std::memchr(d + p, 0, size - p));
    if (!name) return true;  // tinyexr refuses a header cut short on its own
    const size_t typeAt = size_t(name - d) + 1;
    if (typeAt >= size) return true;
    const uint8_t* type = static_cast<const uint8_t*>(std::memchr(d + typeAt, 0, size - typeAt));
    if (!type) return true;
    const size_t lenAt = size_t(type - d) + 1;
    if (size - lenAt < 4) return true;
    const uint64_t len = Le32(d + lenAt);
    if (std::strcmp(reinterpret_cast<const char*>(d + p), "tiles") == 0 && len != 9) return false;
    if (len > size - lenAt - 4) return true;
    p = lenAt + 4 + size_t(len);
  }
  return true;
}

// The header's size, held to the buffer rule and the budget before tinyexr allocates the
// whole float picture: -1 tinyexr cannot read the header, 0 refused, 1 fine.
int HeaderFits(const uint8_t* data, size_t size, const char** err) {
  EXRVersion version;
  if (ParseEXRVersionFromMemory(&version, data, size) != TINYEXR_SUCCESS) return -1;
  if (version.multipart || version.non_image) return -1;
  if (!TilesValueIsWhole(data, size)) return -1;
  EXRHeader header;
  InitEXRHeader(&header);
  if (ParseEXRHeaderFromMemory(&header, &version, data, size, err) != TINYEXR_SUCCESS) {
    FreeEXRHeader(&header);
    return -1;
  }
  const int64_t w = int64_t(header.data_window.max_x) - header.data_window.min_x + 1;
  const int64_t h = int64_t(header.data_window.max_y) - header.data_window.min_y + 1;
  const int64_t channels = header.num_channels;
  const bool tiled = header.tiled != 0;
  if (w < 1 || h < 1 || w > 65536 || h > 65536) {
    FreeEXRHeader(&header);
    return 0;
  }
  // Lines a chunk holds by compression (OpenEXR's numbering); a tiled file's first level.
  static constexpr int64_t kLines[] = {1, 1, 1, 16, 32, 16, 32, 32, 32, 256};
  int64_t chunks = header.chunk_count;
  TileGrid grid{header.tile_size_x, header.tile_size_y, w, h};
  if (tiled && (grid.tileW < 1 || grid.tileH < 1)) {
    FreeEXRHeader(&header);
    return 0;
  }
  if (chunks <= 0) {
    const int c = header.compression_type;
    if (tiled)
      chunks = TileCount(w, h, grid.tileW, grid.tileH, header.tile_level_mode, header.tile_rounding_mode);
    else if (c >= 0 && c < 10)
      chunks = (h + kLines[c] - 1) / kLines[c];
  }
  PizLines piz{w, h, header.data_window.min_y, 0};
  for (int i = 0; i < header.num_channels; ++i)
    piz.bytesPerPixel += header.channels[i].pixel_type == TINYEXR_PIXELTYPE_HALF ? 2 : 4;
  const bool pizLines = !tiled && header.compression_type == TINYEXR_COMPRESSIONTYPE_PIZ;
  FreeEXRHeader(&header);
  const size_t tableAt = ExrHeadersEnd(data, size);
  if (tableAt == 0 || !ChunksInside(data, size, tableAt, chunks, tiled ? &grid : nullptr, pizLines ? &piz : nullptr))
    return 0;
  if (tiled) {
    // tinyexr allocates every tile whole, however little of it the data window covers.
    const uint64_t tilePixels = uint64_t(grid.tileW) * uint64_t(grid.tileH);
    const uint64_t perTilePixel = 4 * uint64_t(std::clamp<int64_t>(channels, 1, 64));
    if (tilePixels > (uint64_t(1) << 40) / perTilePixel / uint64_t(chunks) ||
        !plat::limits::BytesWithinBudget(tilePixels * perTilePixel * uint64_t(chunks)))
      return 0;
  }
  // tinyexr holds every channel as floats, then the RGBA floats; the output is 4 bytes.
  const uint32_t perPixel = uint32_t(4 * std::min<int64_t>(channels, 64) + 16 + 4);
  return SafeCalcImageBuffer(uint32_t(w), uint32_t(h)) != 0 &&
                 plat::limits::WithinBudget(uint64_t(w), uint64_t(h), perPixel)
             ? 1
             : 0;
}

// The picture as RGBA floats: the header, the image with half channels as floats, then R,
// G, B and A (or the one channel as grey) gathered. Null on failure, with tinyexr's message
// in err when it gave one.
float* LoadRgba(const uint8_t* data, size_t size, int& width, int& height, const char** err) {
  EXRVersion version;
  if (ParseEXRVersionFromMemory(&version, data, size) != TINYEXR_SUCCESS) return nullptr;
  EXRHeader header;
  InitEXRHeader(&header);
  if (ParseEXRHeaderFromMemory(&header, &version, data, size, err) != TINYEXR_SUCCESS) {
    FreeEXRHeader(&header);
    return nullptr;
  }
  for (int c = 0; c < header.num_channels; ++c)
    if (header.pixel_types[c] == TINYEXR_PIXELTYPE_HALF) header.requested_pixel_types[c] = TINYEXR_PIXELTYPE_FLOAT;
  EXRImage image;
  InitEXRImage(&image);
  // tinyexr frees an image's planes by its channel count, which a scan-line decode sets only
  // once it succeeds: a failed one would leave every plane behind. Its planes are always
  // allocated for the header's channels, so the count is known before the call.
  image.num_channels = header.num_channels;
  float* rgba = nullptr;
  if (LoadEXRImageFromMemory(&image, &header, data, size, err) != TINYEXR_SUCCESS) {
    // Its failure paths release some of what they allocated and leave the pointers behind:
    // freeing the image again would free them twice.
    FreeEXRHeader(&header);
    return nullptr;
  }
  if (image.width > 0 && image.height > 0) {
    int at[4] = {-1, -1, -1, -1};
    static const char* const kNames[4] = {"R", "G", "B", "A"};
    for (int c = 0; c < header.num_channels; ++c)
      for (int k = 0; k < 4; ++k)
        if (std::strcmp(header.channels[c].name, kNames[k]) == 0) at[k] = c;
    const bool grey = header.num_channels == 1;
    if (grey) at[0] = at[1] = at[2] = 0;
    const size_t w = size_t(image.width), h = size_t(image.height);
    if (at[0] >= 0 && at[1] >= 0 && at[2] >= 0) rgba = static_cast<float*>(std::malloc(w * h * 16));
    auto sample = [&](unsigned char* const* planes, int c, size_t i) -> float {
      if (c < 0) return 1.0f;
      if (header.pixel_types[c] == TINYEXR_PIXELTYPE_UINT) return float(reinterpret_cast<const uint32_t*>(planes[c])[i]);
      return reinterpret_cast<const float*>(planes[c])[i];
    };
    if (rgba && !header.tiled && image.images) {
      for (size_t i = 0; i < w * h; ++i)
        for (int k = 0; k < 4; ++k) rgba[i * 4 + k] = sample(image.images, at[k], i);
    } else if (rgba && header.tiled && image.tiles) {
      std::memset(rgba, 0, w * h * 16);
      const size_t tw = size_t(header.tile_size_x), th = size_t(header.tile_size_y);
      for (int t = 0; t < image.num_tiles; ++t) {
        const EXRTile& tile = image.tiles[t];
        for (size_t j = 0; j < th; ++j)
          for (size_t i = 0; i < tw; ++i) {
            const size_t x = size_t(tile.offset_x) * tw + i, y = size_t(tile.offset_y) * th + j;
            if (x >= w || y >= h || int(i) >= tile.width || int(j) >= tile.height) continue;
            for (int k = 0; k < 4; ++k) rgba[(y * w + x) * 4 + k] = sample(tile.images, at[k], j * tw + i);
          }
      }
    } else if (rgba) {
      std::free(rgba);
      rgba = nullptr;
    }
    width = image.width;
    height = image.height;
  }
  FreeEXRImage(&image);
  FreeEXRHeader(&header);
  return rgba;
}

}  // namespace

bool ExrDecoder::DecodeMemory(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode,
                              ImageData& out, const CancelToken* token) {
  conversionMs = 0.0;
  const PictureHeader* read = TakenHeader(data, size);
  if (!data || size == 0) return false;
  const char* err = nullptr;
  int fits = HeaderFits(data, size, &err);
  FreeOnExit rgba;
  int w = 0, h = 0;
  if (fits == 0) {
    if (err) FreeEXRErrorMessage(err);
    return false;
  }
  if (fits > 0) {
    if (err) FreeEXRErrorMessage(err);
    err = nullptr;
    rgba.p = LoadRgba(data, size, w, h, &err);
    if (!rgba.p) fits = -1;
  }
  if (fits < 0) {
    if (err) {
      perf::Log("decode", "exr tinyexr err: %s", err);
      FreeEXRErrorMessage(err);
    }
    if (ExrHeadersEnd(data, size, true) == 0 || !FallbackClaimFits(data, size, read ? &read->exr : nullptr)) return false;
    FreeImageDecoder fallback(kFiFormatExr, 0);
    const bool ok = fallback.DecodeMemory(data, size, maxW, maxH, mode, out, token);
    conversionMs = fallback.conversionMs;
    return ok;
  }
  if (err) FreeEXRErrorMessage(err);
  if (w < 1 || h < 1) return false;
  const uint64_t bytes = SafeCalcImageBuffer(uint32_t(w), uint32_t(h));
  if (bytes == 0 || IsStale(token)) return false;
  SharedBytes px = AllocateSharedBytes(size_t(bytes));
  if (!px) return false;
  const uint32_t width = uint32_t(w), height = uint32_t(h);
  const double t0 = QpcNowMs();
  bool opaque = true;
  for (uint32_t y = 0; y < height; ++y) {
    if (token && y % 64 == 0 && IsStale(token)) return false;
    opaque &= TonemapFloatRow(rgba.p + size_t(y) * width * 4, width, 4, px.get() + size_t(y) * width * 4);
  }
  if (!opaque) libyuv::ARGBAttenuate(px.get(), int(width * 4), px.get(), int(width * 4), int(width), int(height));
  conversionMs = QpcNowMs() - t0;
  SetPackedImage(out, std::move(px), width, height, width, height);
  if (hdr::GateEnabled()) {
    RgbaRows rows{rgba.p, width};
    hdr::BuildSideChannel(out, width, height, 4, ExrRow, &rows, nullptr, hdr::MaxDisplayBoost(), false, "exr", token);
  }
  return true;
}

}  // namespace pellcore
