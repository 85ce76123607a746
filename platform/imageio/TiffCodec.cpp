// TIFF through libtiff over the bytes in memory. Every page is an image; a reduced-resolution
// page right after a page is that page's stored thumbnail. Pixels come through libtiff's
// RGBA interface in bands of rows, so a thumbnail never needs the whole page; 32-bit float
// pages are read by scanline and count as HDR.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include <libyuv/convert_argb.h>

#include "platform/limits/ImageBudget.h"
#include "platform/graphics/PixelConvert.h"
#include "platform/imageio/CodecInternal.h"
#include "platform/imageio/ColorTransform.h"
#include "platform/imageio/ImageLimits.h"

namespace plat::imageio {
namespace {

// Read cursor over bytes it borrows and does not free. The Mem callbacks below receive it as
// libtiff's client handle and keep pos within 0..size.
struct MemFile {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
};

// Copies at most what is left: a request for 100 bytes at 30 before the end returns 30. At the end
// it returns 0 and leaves the cursor alone.
tmsize_t MemRead(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<MemFile*>(h);
  if (n <= 0 || f->pos >= f->size) return 0;
  const size_t take = std::min(size_t(n), f->size - f->pos);
  std::memcpy(buf, f->data + f->pos, take);
  f->pos += take;
  return tmsize_t(take);
}
tmsize_t MemWrite(thandle_t, void*, tmsize_t) { return 0; }
// Offsets are unsigned, so a backward seek arrives as a value that wraps: SEEK_END with 2^64 - 8
// gives size - 8. A target past the end returns -1 and leaves pos unchanged; a target equal to
// size is accepted, and reads there return 0.
toff_t MemSeek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<MemFile*>(h);
  uint64_t base = whence == SEEK_CUR ? f->pos : whence == SEEK_END ? f->size : 0;
  const uint64_t to = base + off;
  if (to > f->size) return toff_t(-1);
  f->pos = size_t(to);
  return to;
}
int MemClose(thandle_t) { return 0; }
toff_t MemSize(thandle_t h) { return static_cast<MemFile*>(h)->size; }
// Returning 1 tells libtiff that the whole file is mapped, so it can take data straight from the
// caller's bytes instead of through MemRead. The const_cast is there for the callback's signature;
// the file is opened with mode "r".
int MemMap(thandle_t h, void** base, toff_t* size) {
  auto* f = static_cast<MemFile*>(h);
  *base = const_cast<uint8_t*>(f->data);
  *size = f->size;
  return 1;
}
void MemUnmap(thandle_t, void*, toff_t) {}
// A nonzero result marks the message as handled, so libtiff does not pass it on to its global
// handler.
int Quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Widens a 16-bit half float by rebuilding its fields: the exponent bias goes from 15 to 127 and
// the 10-bit mantissa moves up 13 bits to fill 23. For example, 0x3C00 has exponent 15, which
// becomes 127 and gives 1.0.
float HalfToFloat(uint16_t h) {
  const uint32_t sign = uint32_t(h & 0x8000) << 16;
  uint32_t exp = (h >> 10) & 0x1F, man = h & 0x3FF, bits;
  if (exp == 0) {
    if (man == 0) {
      bits = sign;
    } else {  // subnormal: normalise
      // A float can hold a half subnormal as a normal number, so the mantissa is shifted until bit
      // 10, the implicit one, is set, and the exponent drops by one per shift. 0x0001 takes ten
      // shifts, ends at exponent 103 and gives 2^-24.
      exp = 127 - 15 + 1;
      while (!(man & 0x400)) {
        man <<= 1;
        --exp;
      }
      bits = sign | exp << 23 | (man & 0x3FF) << 13;
    }
  } else if (exp == 31) {
    bits = sign | 0x7F800000u | man << 13;
  } else {
    bits = sign | (exp + 127 - 15) << 23 | man << 13;
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

struct Page {
  // Directory number in the file, not the index in pages_; the two differ once a reduced or empty
  // page has been passed.
  tdir_t dir = 0;
  uint32_t width = 0, height = 0;
  uint16_t bits = 8, spp = 1, format = SAMPLEFORMAT_UINT, photometric = PHOTOMETRIC_RGB, planar = PLANARCONFIG_CONTIG;
  uint16_t orientation = 0;
  bool alpha = false;
  bool tiled = false;
  uint32_t rowsPerStrip = 0, tileH = 0;
  std::vector<uint8_t> icc;
  float xres = 0, yres = 0;
  uint16_t resUnit = RESUNIT_INCH;
  int thumbDir = -1;  // reduced page that follows
  bool IsFloat() const { return format == SAMPLEFORMAT_IEEEFP && (bits == 32 || bits == 16); }
};

// Open must succeed before a page can be decoded. libtiff keeps one current directory in tif_, so
// DecodePage and DecodeHdr each select their page before the checks and row readers use tif_.
// Decoding therefore moves shared state, and two decodes on one codec must not overlap.
class TiffCodec final : public Codec {
 public:
  TiffCodec(const uint8_t* d, size_t n) : file_{d, n} {}
  ~TiffCodec() override {
    if (tif_) TIFFClose(tif_);
  }

  bool Open() {
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    if (!opts) return false;
    TIFFOpenOptionsSetErrorHandlerExtR(opts, Quiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, Quiet, nullptr);
    // One allocation inside libtiff (a strip, a tile, a tag array) stays within the budget.
    const uint64_t budget = plat::limits::DecodeBudgetBytes();
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts, tmsize_t(std::min<uint64_t>(budget ? budget : (1ull << 31), 1ull << 31)));
    // libtiff keeps the address of file_, so the codec must not move while tif_ is open. OpenTiff
    // builds it on the heap and hands over just the pointer.
    tif_ = TIFFClientOpenExt("memory", "r", &file_, MemRead, MemWrite, MemSeek, MemClose, MemSize, MemMap, MemUnmap,
                             opts);
    TIFFOpenOptionsFree(opts);
    if (!tif_) return false;
    // Opening has already read directory 0, so TIFFReadDirectory is called from the second round
    // on. The cap of 4096 bounds the work on a very long directory chain.
    for (tdir_t dir = 0; dir < 4096; ++dir) {
      if (dir > 0 && !TIFFReadDirectory(tif_)) break;
      Page p;
      p.dir = dir;
      uint32_t subfile = 0;
      TIFFGetField(tif_, TIFFTAG_SUBFILETYPE, &subfile);
      TIFFGetField(tif_, TIFFTAG_IMAGEWIDTH, &p.width);
      TIFFGetField(tif_, TIFFTAG_IMAGELENGTH, &p.height);
      TIFFGetFieldDefaulted(tif_, TIFFTAG_BITSPERSAMPLE, &p.bits);
      TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLESPERPIXEL, &p.spp);
      TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLEFORMAT, &p.format);
      TIFFGetFieldDefaulted(tif_, TIFFTAG_PLANARCONFIG, &p.planar);
      if (!TIFFGetField(tif_, TIFFTAG_PHOTOMETRIC, &p.photometric)) p.photometric = p.spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
      TIFFGetField(tif_, TIFFTAG_ORIENTATION, &p.orientation);
      uint16_t extra = 0;
      uint16_t* extraTypes = nullptr;
      if (TIFFGetField(tif_, TIFFTAG_EXTRASAMPLES, &extra, &extraTypes) && extra > 0) p.alpha = true;
      p.tiled = TIFFIsTiled(tif_) != 0;
      TIFFGetFieldDefaulted(tif_, TIFFTAG_ROWSPERSTRIP, &p.rowsPerStrip);
      if (p.tiled) TIFFGetField(tif_, TIFFTAG_TILELENGTH, &p.tileH);
      uint32_t iccLen = 0;
      void* icc = nullptr;
      // The profile pointer belongs to libtiff and goes stale when the next directory is read, so
      // the bytes are copied into the page.
      if (TIFFGetField(tif_, TIFFTAG_ICCPROFILE, &iccLen, &icc) && icc && iccLen)
        p.icc.assign(static_cast<uint8_t*>(icc), static_cast<uint8_t*>(icc) + iccLen);
      TIFFGetField(tif_, TIFFTAG_XRESOLUTION, &p.xres);
      TIFFGetField(tif_, TIFFTAG_YRESOLUTION, &p.yres);
      TIFFGetFieldDefaulted(tif_, TIFFTAG_RESOLUTIONUNIT, &p.resUnit);
      if (!p.width || !p.height) continue;
      // A reduced page becomes the thumbnail of the last page in pages_, or is dropped if that
      // page already has one. Met while pages_ is empty, it is kept as an image itself.
      // Directories full, reduced, reduced, full give two images, the first with a thumbnail.
      if ((subfile & FILETYPE_REDUCEDIMAGE) && !pages_.empty()) {
        if (pages_.back().thumbDir < 0 && thumbs_.size() < 4096) {
          pages_.back().thumbDir = int(thumbs_.size());
          thumbs_.push_back(std::move(p));
        }
        continue;
      }
      pages_.push_back(std::move(p));
    }
    return !pages_.empty();
  }

  const char* Type() const override { return kTypeTIFF; }
  size_t Count() const override { return pages_.size(); }

  std::optional<ImageProperties> PropertiesAt(size_t i) const override {
    if (i >= pages_.size()) return std::nullopt;
    const Page& p = pages_[i];
    ImageProperties props;
    props.pixelWidth = p.width;
    props.pixelHeight = p.height;
    if (p.orientation >= 1 && p.orientation <= 8) props.orientation = p.orientation;
    props.depth = p.bits;
    props.hasAlpha = p.alpha;
    props.isFloat = p.format == SAMPLEFORMAT_IEEEFP;
    props.colorModel = p.photometric == PHOTOMETRIC_SEPARATED ? "CMYK"
                       : (p.photometric == PHOTOMETRIC_MINISBLACK || p.photometric == PHOTOMETRIC_MINISWHITE) ? "Gray"
                                                                                                              : "RGB";
    if (!p.icc.empty()) {
      std::string name = ColorTransform::Description(p.icc.data(), p.icc.size());
      if (!name.empty()) props.profileName = std::move(name);
    }
    // Resolution is stored per inch or per centimetre; 100 per centimetre becomes 254 dpi. With no
    // unit the two numbers give just a ratio, so no dpi is reported.
    if (p.xres > 0 && p.yres > 0 && p.resUnit != RESUNIT_NONE) {
      const double k = p.resUnit == RESUNIT_CENTIMETER ? 2.54 : 1.0;
      props.dpiWidth = p.xres * k;
      props.dpiHeight = p.yres * k;
    }
    return props;
  }

  ImageRef Decode(size_t i, uint32_t outW, uint32_t outH) override {
    if (i >= pages_.size()) return nullptr;
    return DecodePage(pages_[i], outW, outH);
  }

  ImageRef EmbeddedThumbnail(size_t i) override {
    if (i >= pages_.size() || pages_[i].thumbDir < 0) return nullptr;
    const Page& t = thumbs_[size_t(pages_[i].thumbDir)];
    return DecodePage(t, t.width, t.height);
  }

  // Full-size float decode without scaling, null for integer pages. The whole result is held at 16
  // bytes a pixel, so a 4000 x 3000 page takes 192,000,000 bytes.
  ImageRef DecodeHdr(size_t i) override {
    if (i >= pages_.size() || !pages_[i].IsFloat()) return nullptr;
    const Page& p = pages_[i];
    // The order matters: the size check comes first so that the byte count below cannot overflow,
    // and the directory must be selected before TilesFitPage and DataCanHoldPage, which read tags
    // from the current one.
    if (!WithinBudget(p.width, p.height, 16) || !TIFFSetDirectory(tif_, p.dir) || !TilesFitPage(p) ||
        !DataCanHoldPage(p))
      return nullptr;
    const size_t bytes = size_t(p.width) * p.height * 16;
    std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[bytes]);
    if (!out) return nullptr;
    bool ok = ReadFloatRows(p, [&](uint32_t y, const float* rgba) {
      std::memcpy(out.get() + size_t(y) * p.width * 16, rgba, size_t(p.width) * 16);
    });
    if (!ok) return nullptr;
    Image::Desc d;
    d.width = p.width;
    d.height = p.height;
    d.bitsPerComponent = 32;
    d.bitsPerPixel = 128;
    d.bytesPerRow = size_t(p.width) * 16;
    d.colorSpace = ColorSpace(ColorSpaceName::kExtendedLinearSRGB);
    d.bitmapInfo = kRGBAFloatInfo;
    return Image::CreateOwned(d, std::move(out), bytes);
  }

 private:
  // Shared by Decode and EmbeddedThumbnail. The output may not be larger than the page, so this
  // never enlarges. One of three readers feeds rows from top to bottom into the scaler, so the
  // full page is not held as a bitmap here.
  ImageRef DecodePage(const Page& p, uint32_t outW, uint32_t outH) {
    if (!outW || !outH || outW > p.width || outH > p.height || !WithinBufferRule(p.width, p.height)) return nullptr;
    if (!TIFFSetDirectory(tif_, p.dir) || !TilesFitPage(p) || !DataCanHoldPage(p)) return nullptr;
    Bitmap out;
    if (!out.Allocate(outW, outH)) return nullptr;
    RowScaler scaler;
    if (!scaler.Start(p.width, p.height, &out)) return nullptr;
    bool ok;
    if (p.IsFloat()) {
      std::vector<uint8_t> row(size_t(p.width) * 4);
      ok = ReadFloatRows(p, [&](uint32_t y, const float* rgba) {
        RgbaFloatToBgra8Premul(rgba, row.data(), p.width);
        scaler.PutRow(y, row.data());
      });
    } else if (ScanlineReadable(p)) {
      ok = ReadScanlineRows(p, scaler);
    } else {
      ok = ReadRgbaRows(p, scaler);
    }
    scaler.Finish();
    return ok ? out.ToImage() : nullptr;
  }

  // A tile no larger than the page, its sides rounded up to the 16 pixels tiles come in, or
  // than a megapixel (writers tile small pictures at their usual 256 or 512): libtiff decodes
  // a whole tile at a time, so a far larger one holds that much memory for a few pixels.
  // Strips need no such rule: libtiff cuts them at the page's height.
  bool TilesFitPage(const Page& p) const {
    if (!p.tiled) return true;
    uint32_t tileW = 0, tileH = 0;
    TIFFGetField(tif_, TIFFTAG_TILEWIDTH, &tileW);
    TIFFGetField(tif_, TIFFTAG_TILELENGTH, &tileH);
    // For a 100 x 100 page this gives 112 a side. A 256 x 256 tile passes by the megapixel rule; a
    // 4096 x 4096 tile has 16,777,216 pixels, is over both limits and is refused.
    auto rounded = [](uint64_t side) { return (side + 15) / 16 * 16; };
    constexpr uint64_t kSmallTilePixels = 1024 * 1024;
    const uint64_t tile = uint64_t(tileW) * tileH;
    return tile != 0 && (tile <= kSmallTilePixels || tile <= rounded(p.width) * rounded(p.height));
  }

  // The strips or tiles inside the file hold the page: all its samples when stored, at
  // least a 4096th of them in the codecs that cannot pack more, a bit a row in Group 4.
  // libtiff draws what a short file lacks as blank, at the full claimed size. zstd, LZMA,
  // JBIG, WebP and LERC pack a blank page tighter than any fixed share.
  bool DataCanHoldPage(const Page& p) const {
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif_, TIFFTAG_COMPRESSION, &compression);
    uint64_t* counts = nullptr;
    const uint32_t chunks = p.tiled ? TIFFNumberOfTiles(tif_) : TIFFNumberOfStrips(tif_);
    if (!TIFFGetField(tif_, p.tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts) || !counts)
      return false;
    uint64_t stored = 0;
    // The counts come from the file and may hold arbitrary numbers, so each is capped at the
    // file's size. One huge count then cannot wrap the sum.
    for (uint32_t i = 0; i < chunks; ++i) stored += std::min<uint64_t>(counts[i], file_.size);
    // The callers have applied the buffer rule, at most 2^29 pixels, and the two 16-bit factors
    // add at most 32 bits, so the product stays below 2^61. A 1000 x 1000 page of three 8-bit
    // samples needs 3,000,000 bytes stored plain, or at least 732 under the 4096th rule.
    const uint64_t bits = uint64_t(p.width) * p.height * std::max<uint16_t>(p.spp, 1) * std::max<uint16_t>(p.bits, 1);
    const uint64_t need = (bits + 7) / 8;
    constexpr uint64_t kMostPacking = 4096;
    // Subsampled YCbCr stores half the samples at the least.
    const uint64_t stores = p.photometric == PHOTOMETRIC_YCBCR ? need / 2 : need;
    switch (compression) {
      case COMPRESSION_NONE: return stored >= stores;
      // Group 4 can code a row equal to the one above it in a single bit, so 2000 rows need at
      // least 250 bytes.
      case COMPRESSION_CCITTFAX4: return stored * 8 >= p.height;
      case COMPRESSION_LZW:
      case COMPRESSION_ADOBE_DEFLATE:
      case COMPRESSION_DEFLATE:
      case COMPRESSION_PACKBITS:
      case COMPRESSION_JPEG:
      case COMPRESSION_OJPEG:
      case COMPRESSION_CCITTRLE:
      case COMPRESSION_CCITTRLEW:
      case COMPRESSION_CCITTFAX3: return stored >= need / kMostPacking;
      default: return true;
    }
  }

  // Tall strips of plain grey or RGB samples: libtiff's RGBA interface would decode a whole
  // strip at a time (one strip can be the whole page), while TIFFReadScanline decodes one row.
  bool ScanlineReadable(const Page& p) const {
    if (p.tiled || p.planar != PLANARCONFIG_CONTIG || p.format != SAMPLEFORMAT_UINT) return false;
    if (p.bits != 8 && p.bits != 16) return false;
    const bool gray = p.photometric == PHOTOMETRIC_MINISBLACK || p.photometric == PHOTOMETRIC_MINISWHITE;
    if (gray ? (p.spp != 1 && p.spp != 2) : (p.photometric != PHOTOMETRIC_RGB || (p.spp != 3 && p.spp != 4))) return false;
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif_, TIFFTAG_COMPRESSION, &compression);
    if (compression == COMPRESSION_OJPEG || compression == COMPRESSION_JPEG) return false;
    // ReadRgbaRows works in bands of about 64 rows, so strips up to that height fit in one band. A
    // page without the tag counts as 2^32 - 1 rows per strip and passes this test.
    return p.rowsPerStrip > 64;
  }

  bool ReadScanlineRows(const Page& p, RowScaler& scaler) {
    const size_t bps = p.bits / 8;
    const size_t rowBytes = size_t(p.width) * p.spp * bps;
    // The pixel loop indexes up to rowBytes into line, so a shorter scanline is refused.
    if (TIFFScanlineSize(tif_) < tmsize_t(rowBytes)) return false;
    uint16_t extra = 0;
    uint16_t* types = nullptr;
    // Associated alpha means the colours are already multiplied by it. With the tag absent or of
    // another type, they are multiplied below.
    const bool assoc = TIFFGetField(tif_, TIFFTAG_EXTRASAMPLES, &extra, &types) && extra && types[0] == EXTRASAMPLE_ASSOCALPHA;
    const bool gray = p.spp <= 2, alpha = p.spp == 2 || p.spp == 4;
    const bool invert = p.photometric == PHOTOMETRIC_MINISWHITE;
    std::vector<uint8_t> line, bgra;
    try {
      line.resize(size_t(TIFFScanlineSize(tif_)));
      bgra.resize(size_t(p.width) * 4);
    } catch (const std::bad_alloc&) {
      return false;
    }
    const std::shared_ptr<const ColorTransform> ct =
        p.icc.empty() ? nullptr : ColorTransform::ToSrgb(p.icc.data(), p.icc.size(), PixelInput::kBgra8Premul);
    auto sample = [&](const uint8_t* at) -> uint32_t {
      if (bps == 1) return *at;
      uint16_t v;
      std::memcpy(&v, at, 2);  // libtiff hands samples over in host order
      // Scales to 0..255 and rounds to nearest: 65535 gives 255 and 32768 gives 128.
      return (uint32_t(v) * 255 + 32767) / 65535;
    };
    for (uint32_t y = 0; y < p.height; ++y) {
      // A short strip ends the picture with the rows read so far, as the band reader does.
      if (TIFFReadScanline(tif_, line.data(), y, 0) < 0) return y > 0;
      for (uint32_t x = 0; x < p.width; ++x) {
        const uint8_t* s = line.data() + size_t(x) * p.spp * bps;
        uint32_t r = sample(s), g = gray ? r : sample(s + bps), b = gray ? r : sample(s + 2 * bps);
        if (invert) r = g = b = 255 - r;
        const uint32_t a = alpha ? sample(s + (p.spp - 1) * bps) : 255;
        // Adding 127 rounds the division: 200 at alpha 128 becomes (25600 + 127) / 255 = 100.
        if (!assoc && a != 255) {
          r = (r * a + 127) / 255;
          g = (g * a + 127) / 255;
          b = (b * a + 127) / 255;
        }
        uint8_t* d = bgra.data() + size_t(x) * 4;
        // A premultiplied colour must not exceed its alpha, and a file that claims associated
        // alpha may break that. Blue 90 with alpha 60 is stored as 60.
        d[0] = uint8_t(std::min(b, a));
        d[1] = uint8_t(std::min(g, a));
        d[2] = uint8_t(std::min(r, a));
        d[3] = uint8_t(a);
      }
      if (ct) ct->Apply(bgra.data(), bgra.data(), p.width);
      scaler.PutRow(y, bgra.data());
    }
    return true;
  }

  // libtiff converts the page's own layout to RGBA, which serves layouts that ScanlineReadable
  // turns away. Once Begin has succeeded, each way out must call TIFFRGBAImageEnd, or what img
  // holds leaks.
  bool ReadRgbaRows(const Page& p, RowScaler& scaler) {
    char emsg[1024] = {};
    if (!TIFFRGBAImageOK(tif_, emsg)) return false;
    TIFFRGBAImage img;
    // The 0 tells libtiff to go on after a decoding error. Begin also sets a default orientation
    // of its own, so req_orientation has to be changed after it.
    if (!TIFFRGBAImageBegin(&img, tif_, 0, emsg)) return false;
    // Rows in the order they are stored: the orientation is reported, not applied.
    // Asking for the file's own orientation makes libtiff flip nothing.
    img.req_orientation = (p.orientation >= 1 && p.orientation <= 8) ? p.orientation : ORIENTATION_TOPLEFT;
    // 64-bit: a file without the tag has 2^32 - 1 rows per strip, and the rounding below
    // must not wrap to a band of no rows.
    const uint64_t unit = std::max<uint32_t>(1, p.tiled ? p.tileH : p.rowsPerStrip);
    // Whole strips or tile rows per band, so none is decoded twice.
    uint32_t band = uint32_t(std::min<uint64_t>(p.height, unit * ((64 + unit - 1) / unit)));
    // Strips of 10 rows give (64 + 9) / 10 = 7 strips, a band of 70 rows. If twice the band's
    // raster is over the budget, the band shrinks to one strip or tile row; if that is still too
    // much, the page is refused.
    if (!BytesWithinBudget(uint64_t(band) * p.width * 4 * 2)) band = uint32_t(std::min<uint64_t>(band, unit));
    if (!BytesWithinBudget(uint64_t(band) * p.width * 4 * 2)) {
      TIFFRGBAImageEnd(&img);
      return false;
    }
    std::vector<uint32_t> raster;
    std::vector<uint8_t> bgra;
    try {
      raster.resize(size_t(band) * p.width);
      bgra.resize(size_t(p.width) * 4);
    } catch (const std::bad_alloc&) {
      TIFFRGBAImageEnd(&img);
      return false;
    }
    // A CMYK profile describes ink values, but libtiff has already turned the raster into RGB, so
    // such a profile is not applied.
    const std::shared_ptr<const ColorTransform> ct =
        p.icc.empty() || p.photometric == PHOTOMETRIC_SEPARATED
            ? nullptr
            : ColorTransform::ToSrgb(p.icc.data(), p.icc.size(), PixelInput::kBgra8Premul);
    bool any = false;
    for (uint32_t y = 0; y < p.height; y += band) {
      const uint32_t rows = std::min(band, p.height - y);
      img.row_offset = int(y);
      img.col_offset = 0;
      // Clears the previous band, so pixels libtiff does not draw come out transparent black
      // instead of repeating old rows.
      std::fill(raster.begin(), raster.end(), 0);
      const bool got = TIFFRGBAImageGet(&img, raster.data(), p.width, rows) != 0;
      // A failure in the first band fails the page. In a later band, the rows are still passed on,
      // and the loop then ends with a true result.
      if (!got && !any) break;
      any = true;
      for (uint32_t r = 0; r < rows; ++r) {
        // libtiff packs R, G, B, A bytes (premultiplied); the output is B, G, R, A.
        libyuv::ABGRToARGB(reinterpret_cast<const uint8_t*>(raster.data() + size_t(r) * p.width), int(p.width) * 4,
                           bgra.data(), int(p.width) * 4, int(p.width), 1);
        if (ct) ct->Apply(bgra.data(), bgra.data(), p.width);
        scaler.PutRow(y + r, bgra.data());
      }
      if (!got) break;
    }
    TIFFRGBAImageEnd(&img);
    return any;
  }

  // Float pages (32-bit or 16-bit half floats), chunky, grey or RGB(A), in strips or tiles:
  // rows as linear premultiplied RGBA floats.
  template <typename Sink>
  bool ReadFloatRows(const Page& p, Sink&& sink) {
    if (p.planar != PLANARCONFIG_CONTIG || (p.spp != 1 && p.spp != 2 && p.spp != 3 && p.spp != 4)) return false;
    const size_t bps = p.bits / 8;
    const size_t rowBytes = size_t(p.width) * p.spp * bps;
    uint32_t tileW = 0, tileH = 0;
    if (p.tiled) {
      TIFFGetField(tif_, TIFFTAG_TILEWIDTH, &tileW);
      TIFFGetField(tif_, TIFFTAG_TILELENGTH, &tileH);
      if (!tileW || !tileH || TIFFTileSize(tif_) < tmsize_t(size_t(tileW) * tileH * p.spp * bps)) return false;
      if (!BytesWithinBudget(uint64_t(rowBytes) * tileH + uint64_t(TIFFTileSize(tif_)))) return false;
    } else if (TIFFScanlineSize(tif_) < tmsize_t(rowBytes)) {
      return false;
    }
    std::vector<uint8_t> band, tile;
    std::vector<float> rgba;
    try {
      band.resize(p.tiled ? rowBytes * tileH : size_t(TIFFScanlineSize(tif_)));
      if (p.tiled) tile.resize(size_t(TIFFTileSize(tif_)));
      rgba.resize(size_t(p.width) * 4);
    } catch (const std::bad_alloc&) {
      return false;
    }
    uint16_t extra = 0;
    uint16_t* types = nullptr;
    const bool assoc = TIFFGetField(tif_, TIFFTAG_EXTRASAMPLES, &extra, &types) && extra && types[0] == EXTRASAMPLE_ASSOCALPHA;
    const bool gray = p.spp <= 2;
    const bool hasAlpha = p.spp == 2 || p.spp == 4;
    auto sample = [&](const uint8_t* at) -> float {
      if (bps == 4) {
        float v;
        std::memcpy(&v, at, 4);
        return v;
      }
      uint16_t h;
      std::memcpy(&h, at, 2);
      return HalfToFloat(h);
    };
    auto emit = [&](uint32_t y, const uint8_t* row) {
      for (uint32_t x = 0; x < p.width; ++x) {
        const uint8_t* s = row + size_t(x) * p.spp * bps;
        float r = sample(s), g = gray ? r : sample(s + bps), b = gray ? r : sample(s + 2 * bps);
        float a = hasAlpha ? sample(s + (p.spp - 1) * bps) : 1.0f;
        // The negated test also catches NaN, which fails comparisons, and turns it into 0. Alpha
        // is in 0..1 before the colours are multiplied by it.
        if (!(a >= 0)) a = 0;
        if (a > 1) a = 1;
        if (!assoc) {
          r *= a;
          g *= a;
          b *= a;
        }
        float* d = rgba.data() + size_t(x) * 4;
        // Infinity and NaN become 0, so they cannot spread through later arithmetic. Finite values
        // above 1 are kept, as they carry the HDR range.
        d[0] = std::isfinite(r) ? r : 0;
        d[1] = std::isfinite(g) ? g : 0;
        d[2] = std::isfinite(b) ? b : 0;
        d[3] = a;
      }
      // The sink gets a buffer that the next row overwrites, so it must use or copy the values
      // before it returns.
      sink(y, rgba.data());
    };
    if (!p.tiled) {
      for (uint32_t y = 0; y < p.height; ++y) {
        if (TIFFReadScanline(tif_, band.data(), y, 0) < 0) return y > 0;
        emit(y, band.data());
      }
      return true;
    }
    const size_t tileRow = size_t(tileW) * p.spp * bps;
    for (uint32_t y0 = 0; y0 < p.height; y0 += tileH) {
      const uint32_t rows = std::min(tileH, p.height - y0);
      for (uint32_t x0 = 0; x0 < p.width; x0 += tileW) {
        if (TIFFReadTile(tif_, tile.data(), x0, y0, 0, 0) < 0) return y0 > 0;
        // Edge tiles are stored at full size, with padding beyond the page. At width 300 with
        // 256-pixel tiles, the second tile gives 300 - 256 = 44 columns and its padding is not
        // copied.
        const size_t cols = std::min(tileW, p.width - x0);
        for (uint32_t r = 0; r < rows; ++r)
          std::memcpy(band.data() + size_t(r) * rowBytes + size_t(x0) * p.spp * bps, tile.data() + size_t(r) * tileRow,
                      cols * p.spp * bps);
      }
      for (uint32_t r = 0; r < rows; ++r) emit(y0 + r, band.data() + size_t(r) * rowBytes);
    }
    return true;
  }

  MemFile file_;
  TIFF* tif_ = nullptr;
  std::vector<Page> pages_;
  std::vector<Page> thumbs_;
};

}  // namespace

// The codec keeps a pointer to data without copying it, so the bytes must outlive the codec. If
// Open fails, the result is null and the destructor closes whatever was opened.
std::unique_ptr<Codec> OpenTiff(const uint8_t* data, size_t size) {
  auto codec = std::make_unique<TiffCodec>(data, size);
  if (!codec->Open()) return nullptr;
  return codec;
}

}  // namespace plat::imageio
