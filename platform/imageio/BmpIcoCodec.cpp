// BMP, ICO and CUR through FreeImage. Sizes come from our own header reads, so the limits
// are applied before FreeImage allocates anything. FreeImage lives in its module
// (pellcore-freeimage.so), opened on the first bitmap or icon, so the other formats'
// processes do not pay for its start-up.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/graphics/PixelConvert.h"
#include "platform/formats/ByteOrder.h"
#include "platform/imageio/CodecInternal.h"
#include "platform/imageio/FreeImageTable.h"
#include "platform/imageio/ImageLimits.h"
#include "platform/formats/PngChunks.h"

namespace plat::imageio {

using namespace plat::formats;
namespace {

using plat::bytes::Be32;
using plat::bytes::Le16;
using plat::bytes::Le32;

// Null when the module is missing or unusable (the loader logs why, once).
const BmpIcoTable* FreeImage() {
  static const BmpIcoTable* const table = ModuleTable<BmpIcoTable>(kFreeImageFamily, kBmpIcoTableName);
  return table;
}

struct Entry {
  uint32_t width = 0, height = 0;
  int bits = 0;
  bool usable = true;  // FreeImage may be handed it
  // A 32-bit icon bitmap without its AND mask (alpha comes from the pixels): read here,
  // FreeImage would read a mask past the entry.
  const uint8_t* maskless32 = nullptr;
};

enum class IconBitmap { kBad, kWhole, kMaskless32 };

// FreeImage trusts an icon's bitmap header: it must agree with the directory entry and the
// data must hold the palette, the colour rows and the mask rows it describes.
IconBitmap CheckIconBitmap(const uint8_t* dirEntry, const uint8_t* p, size_t bytes) {
  if (bytes < 40 || Le32(p) != 40) return IconBitmap::kBad;
  const int32_t w = int32_t(Le32(p + 4)), h2 = int32_t(Le32(p + 8));
  const uint16_t planes = Le16(p + 12), bits = Le16(p + 14);
  const uint32_t compression = Le32(p + 16), used = Le32(p + 32);
  if (w <= 0 || w > 256 || h2 <= 0 || h2 > 512 || (h2 & 1) || planes != 1 || compression != 0) return IconBitmap::kBad;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return IconBitmap::kBad;
  const uint32_t dw = dirEntry[0] ? dirEntry[0] : 256, dh = dirEntry[1] ? dirEntry[1] : 256;
  if (dw != uint32_t(w) || dh != uint32_t(h2 / 2)) return IconBitmap::kBad;
  const uint64_t colors = bits <= 8 ? (used ? used : (1u << bits)) : 0;
  if (colors > 256) return IconBitmap::kBad;
  const uint64_t h = uint64_t(h2) / 2;
  const uint64_t xorRow = ((uint64_t(w) * bits + 31) / 32) * 4, andRow = ((uint64_t(w) + 31) / 32) * 4;
  if (40 + colors * 4 + xorRow * h + andRow * h <= bytes) return IconBitmap::kWhole;
  return bits == 32 && 40 + xorRow * h <= bytes ? IconBitmap::kMaskless32 : IconBitmap::kBad;
}

// Bytes of pixel data an uncompressed DIB needs, or 0 when its size is not known from the
// header (compressed data).
uint64_t DibPixelBytes(const uint8_t* p, size_t n, const Entry& e) {
  if (n < 20 || Le32(p) < 40) return Le32(p) == 12 ? ((uint64_t(e.width) * e.bits + 31) / 32) * 4 * e.height : 0;
  const uint32_t compression = Le32(p + 16);
  if (compression != 0 && compression != 3 && compression != 6) return 0;  // RGB and bit fields
  return ((uint64_t(e.width) * e.bits + 31) / 32) * 4 * e.height;
}

// Size of a DIB header (BMP file after its 14-byte header, or an icon entry's bitmap).
bool DibSize(const uint8_t* p, size_t n, bool icon, Entry& e) {
  if (n < 12) return false;
  const uint32_t hs = Le32(p);
  if (hs == 12) {
    e.width = Le16(p + 4);
    e.height = Le16(p + 6);
    e.bits = Le16(p + 10);
  } else if (hs >= 40 && n >= 16) {
    const int32_t w = int32_t(Le32(p + 4)), h = int32_t(Le32(p + 8));
    if (w <= 0 || h == 0 || h == INT32_MIN) return false;
    e.width = uint32_t(w);
    e.height = uint32_t(h < 0 ? -int64_t(h) : h);
    e.bits = Le16(p + 14);
  } else {
    return false;
  }
  if (icon) e.height /= 2;  // colour bitmap and mask
  return e.width > 0 && e.height > 0;
}

class BmpIcoCodec final : public Codec {
 public:
  BmpIcoCodec(const uint8_t* d, size_t n, const char* type) : data_(d), size_(n), type_(type) {}

  bool Open() {
    if (type_ == std::string_view(kTypeBMP)) {
      Entry e;
      if (size_ < 26 || !DibSize(data_ + 14, size_ - 14, false, e)) return false;
      entries_.push_back(e);
      return true;
    }
    if (size_ < 6) return false;
    const uint16_t count = Le16(data_ + 4);
    for (uint32_t i = 0; i < count; ++i) {
      const size_t at = 6 + size_t(i) * 16;
      if (at + 16 > size_) break;
      const uint32_t bytes = Le32(data_ + at + 8), off = Le32(data_ + at + 12);
      if (off >= size_ || bytes > size_ - off) break;
      Entry e;
      const uint8_t* p = data_ + off;
      // The whole signature, as FreeImage tests it: with less it reads the entry as a bitmap
      // header, which must then pass the bitmap checks.
      if (bytes >= 24 && std::memcmp(p, "\x89PNG\r\n\x1a\n", 8) == 0) {
        e.width = Be32(p + 16);
        e.height = Be32(p + 20);
        e.bits = 32;
        // The same test as for a PNG file: data that cannot hold the claimed picture.
        PngLayout layout;
        e.usable = ReadPngLayout(p, bytes, layout) && PngImageDataCanHold(layout);
      } else if (!DibSize(p, bytes, true, e)) {
        break;
      } else {
        const IconBitmap kind = CheckIconBitmap(data_ + at, p, bytes);
        e.usable = kind == IconBitmap::kWhole;
        if (kind == IconBitmap::kMaskless32) e.maskless32 = p;
      }
      entries_.push_back(e);
    }
    return !entries_.empty();
  }

  const char* Type() const override { return type_; }
  size_t Count() const override { return entries_.size(); }

  std::optional<ImageProperties> PropertiesAt(size_t i) const override {
    if (i >= entries_.size()) return std::nullopt;
    ImageProperties p;
    p.pixelWidth = entries_[i].width;
    p.pixelHeight = entries_[i].height;
    p.depth = std::min(8, std::max(1, entries_[i].bits));
    p.hasAlpha = entries_[i].bits == 32 || type_ != std::string_view(kTypeBMP);
    p.isFloat = false;
    p.colorModel = "RGB";
    return p;
  }

  ImageRef Decode(size_t i, uint32_t outW, uint32_t outH) override {
    if (i >= entries_.size()) return nullptr;
    const Entry& e = entries_[i];
    if (!outW || !outH || outW > e.width || outH > e.height) return nullptr;
    if (e.maskless32) return Scaled(DecodeMaskless32(e), outW, outH);
    if (type_ == std::string_view(kTypeBMP)) {
      // Pixel data the file does not hold is not allocated for.
      const uint64_t need = DibPixelBytes(data_ + 14, size_ - 14, e);
      const uint32_t offBits = Le32(data_ + 10);
      if (need && (offBits > size_ || need > size_ - offBits)) return nullptr;
      Bitmap out;
      if (int r = StreamPlainBmp(e, outW, outH, out)) return r > 0 ? out.ToImage() : nullptr;
      if (int r = StreamRleBmp(e, outW, outH, out)) return r > 0 ? out.ToImage() : nullptr;
    }
    if (!e.usable) return nullptr;
    // FreeImage decodes every page when it opens an icon; each must be one it can read.
    for (const auto& other : entries_)
      if (!other.usable && !other.maskless32) return nullptr;
    // FreeImage's own bitmap (up to 4 bytes a pixel), its 32-bit conversion and our copy.
    if (!WithinBudget(e.width, e.height, 12)) return nullptr;
    const BmpIcoTable* fi = FreeImage();
    if (!fi) return nullptr;
    Bitmap full;
    if (!full.Allocate(e.width, e.height)) return nullptr;
    const BmpIcoKind kind = type_ == std::string_view(kTypeBMP)   ? BmpIcoKind::Bitmap
                            : type_ == std::string_view(kTypeCUR) ? BmpIcoKind::Cursor
                                                                  : BmpIcoKind::Icon;
    if (!fi->decode(data_, size_, kind, uint32_t(i), e.width, e.height, full.pixels.get(), full.stride()))
      return nullptr;
    FinishPixels(full);
    return Scaled(std::move(full), outW, outH);
  }

 private:
  static ImageRef Scaled(Bitmap full, uint32_t outW, uint32_t outH) {
    if (!full.pixels) return nullptr;
    if (outW == full.width && outH == full.height) return full.ToImage();
    Bitmap out;
    if (!out.Allocate(outW, outH) || !ScaleBgra8(full.pixels.get(), full.stride(), full.width, full.height,
                                                 out.pixels.get(), out.stride(), outW, outH, InterpolationQuality::kHigh))
      return nullptr;
    return out.ToImage();
  }

  // A 32-bit bitmap whose fourth bytes are all zero has no alpha: it is opaque.
  static void FinishPixels(Bitmap& b) {
    const size_t n = size_t(b.width) * b.height;
    bool anyAlpha = false;
    for (size_t k = 0; k < n && !anyAlpha; ++k) anyAlpha = b.pixels[k * 4 + 3] != 0;
    if (!anyAlpha)
      for (size_t k = 0; k < n; ++k) b.pixels[k * 4 + 3] = 255;
    PremultiplyBgra8(b.pixels.get(), n);
  }

  // Uncompressed 8-, 24- and 32-bit bitmaps are read here row by row into the output size,
  // so a thumbnail never holds the picture at full size. 1: done, -1: failed, 0: not such a
  // bitmap (FreeImage reads it). The caller has checked that the file holds every row.
  int StreamPlainBmp(const Entry& e, uint32_t outW, uint32_t outH, Bitmap& out) const {
    const uint8_t* info = data_ + 14;
    const uint32_t hs = Le32(info);
    if (hs < 40 || size_ < 14 + uint64_t(hs) || Le32(info + 16) != 0) return 0;
    if (e.bits != 8 && e.bits != 24 && e.bits != 32) return 0;
    const bool topDown = int32_t(Le32(info + 8)) < 0;
    const uint64_t rowBytes = ((uint64_t(e.width) * e.bits + 31) / 32) * 4;
    const uint32_t offBits = Le32(data_ + 10);
    const uint8_t* pixels = data_ + offBits;
    const uint8_t* palette = info + hs;
    uint32_t colors = 0;
    if (e.bits == 8) {
      const uint32_t used = Le32(info + 32);
      colors = used && used < 256 ? used : 256;
      if (uint64_t(palette - data_) + uint64_t(colors) * 4 > offBits) return -1;
    }
    // A 32-bit bitmap whose fourth bytes are all zero has no alpha: it is opaque.
    bool anyAlpha = false;
    if (e.bits == 32)
      for (uint32_t y = 0; y < e.height && !anyAlpha; ++y)
        for (uint32_t x = 0; x < e.width && !anyAlpha; ++x) anyAlpha = pixels[y * rowBytes + x * 4 + 3] != 0;
    RowScaler scaler;
    std::vector<uint8_t> row;
    try {
      row.resize(size_t(e.width) * 4);
    } catch (const std::bad_alloc&) {
      return -1;
    }
    if (!out.Allocate(outW, outH) || !scaler.Start(e.width, e.height, &out)) return -1;
    for (uint32_t y = 0; y < e.height; ++y) {
      const uint8_t* s = pixels + (topDown ? y : e.height - 1 - y) * rowBytes;
      uint8_t* d = row.data();
      for (uint32_t x = 0; x < e.width; ++x, d += 4) {
        if (e.bits == 8) {
          const uint32_t k = s[x] < colors ? s[x] : 0;
          std::memcpy(d, palette + size_t(k) * 4, 3);
          d[3] = 255;
        } else if (e.bits == 24) {
          std::memcpy(d, s + size_t(x) * 3, 3);
          d[3] = 255;
        } else {
          std::memcpy(d, s + size_t(x) * 4, 4);
          if (!anyAlpha) d[3] = 255;
        }
      }
      PremultiplyBgra8(row.data(), e.width);
      scaler.PutRow(y, row.data());
    }
    scaler.Finish();
    return 1;
  }

  // RLE8 and RLE4 bitmaps are run-decoded here one row at a time into the output size. The
  // rows come bottom first, so the scaler gets the picture upside down and the small result
  // is turned back. Pixels the runs skip or never reach keep palette entry 0 (as a zeroed
  // bitmap would); data that ends early ends the picture there. 1: done, -1: failed, 0: not
  // such a bitmap.
  int StreamRleBmp(const Entry& e, uint32_t outW, uint32_t outH, Bitmap& out) const {
    const uint8_t* info = data_ + 14;
    const uint32_t hs = Le32(info);
    if (hs < 40 || size_ < 14 + uint64_t(hs)) return 0;
    const uint32_t compression = Le32(info + 16);
    const bool rle8 = compression == 1 && e.bits == 8, rle4 = compression == 2 && e.bits == 4;
    if (!rle8 && !rle4) return 0;
    // Runs are stored bottom-up only; the work grows with the claimed picture, so it keeps
    // to the buffer rule like a full decode.
    if (int32_t(Le32(info + 8)) < 0 || !WithinBufferRule(e.width, e.height)) return -1;
    const uint32_t offBits = Le32(data_ + 10);
    if (offBits >= size_) return -1;
    const uint8_t* palette = info + hs;
    const uint32_t used = Le32(info + 32), maxColors = rle8 ? 256 : 16;
    const uint32_t colors = used && used < maxColors ? used : maxColors;
    if (uint64_t(palette - data_) + uint64_t(colors) * 4 > offBits) return -1;
    std::vector<uint8_t> index, row;
    try {
      index.assign(e.width, 0);
      row.resize(size_t(e.width) * 4);
    } catch (const std::bad_alloc&) {
      return -1;
    }
    RowScaler scaler;
    if (!out.Allocate(outW, outH) || !scaler.Start(e.width, e.height, &out)) return -1;
    uint32_t done = 0;  // rows handed over, bottom first
    auto emit = [&] {
      uint8_t* d = row.data();
      for (uint32_t x = 0; x < e.width; ++x, d += 4) {
        const uint32_t k = index[x] < colors ? index[x] : 0;
        std::memcpy(d, palette + size_t(k) * 4, 3);
        d[3] = 255;
      }
      scaler.PutRow(done++, row.data());
      std::fill(index.begin(), index.end(), 0);
    };
    auto put = [&](uint32_t& x, uint8_t v) {
      if (x < e.width) index[x] = v;
      ++x;
    };
    const uint8_t* p = data_ + offBits;
    const uint8_t* end = data_ + size_;
    uint32_t x = 0;
    while (done < e.height && end - p >= 2) {
      const uint8_t count = p[0], value = p[1];
      p += 2;
      if (count > 0) {
        for (uint32_t k = 0; k < count && x < e.width; ++k)
          put(x, rle8 ? value : (k & 1) ? value & 0x0F : value >> 4);
        continue;
      }
      if (value == 0) {  // end of line
        emit();
        x = 0;
      } else if (value == 1) {  // end of bitmap
        break;
      } else if (value == 2) {  // move right and up
        if (end - p < 2) break;
        x = uint32_t(std::min<uint64_t>(uint64_t(x) + p[0], e.width));
        for (uint32_t dy = p[1]; dy > 0 && done < e.height; --dy) emit();
        p += 2;
      } else {  // value literal indices, padded to a 16-bit boundary
        const size_t bytes = rle8 ? value : (size_t(value) + 1) / 2;
        const size_t padded = (bytes + 1) & ~size_t(1);
        if (size_t(end - p) < bytes) break;
        for (uint32_t k = 0; k < value; ++k) put(x, rle8 ? p[k] : (k & 1) ? p[k / 2] & 0x0F : p[k / 2] >> 4);
        p += std::min(padded, size_t(end - p));
      }
    }
    // The row being drawn when the data stopped, and the ones never reached.
    while (done < e.height) emit();
    scaler.Finish();
    // Back the right way up.
    for (uint32_t y = 0; y < out.height / 2; ++y)
      std::swap_ranges(out.row(y), out.row(y) + out.stride(), out.row(out.height - 1 - y));
    return 1;
  }

  // Bottom-up rows of B, G, R, A with straight alpha.
  static Bitmap DecodeMaskless32(const Entry& e) {
    Bitmap out;
    if (!out.Allocate(e.width, e.height)) return out;
    const uint8_t* pixels = e.maskless32 + 40;
    for (uint32_t y = 0; y < e.height; ++y)
      std::memcpy(out.row(y), pixels + size_t(e.height - 1 - y) * e.width * 4, size_t(e.width) * 4);
    FinishPixels(out);
    return out;
  }

  const uint8_t* data_;
  size_t size_;
  const char* type_;
  std::vector<Entry> entries_;
};

}  // namespace

std::unique_ptr<Codec> OpenBmpIco(const uint8_t* data, size_t size, const char* type) {
  auto codec = std::make_unique<BmpIcoCodec>(data, size, type);
  if (!codec->Open()) return nullptr;
  return codec;
}

}  // namespace plat::imageio
