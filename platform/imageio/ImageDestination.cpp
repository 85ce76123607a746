/*
 * Turns images already in memory into one TIFF or PNG byte stream. AddImage only queues references
 * and properties; Finalize does the encoding, once, and hands the bytes to the caller's vector or
 * to a file. Both encoders first pass through ToRgba8, whose opaque result decides between three
 * and four channels. TIFF goes through libtiff with callbacks over a vector. PNG uses libpng for
 * the header chunks, then either libpng for the rows or, from 64 KiB of filtered data, ISA-L
 * through PutPixelChunks.
 */
#include "platform/imageio/ImageDestination.h"

#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <png.h>
#include <tiffio.h>
#include <zlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "platform/fs/ReplaceFile.h"
#include "platform/graphics/PixelConvert.h"
#include "platform/imageio/ImageProperties.h"

namespace plat {
namespace {

// Straight-alpha RGBA8 rows of any image the codec makes.
bool ToRgba8(const Image& img, std::vector<uint8_t>& rgba, bool& opaque) {
  // Works row by row: float rows are first converted to 8-bit BGRA in a scratch row, then each
  // pixel is swapped to RGB order and its alpha is divided out. The result is packed, w * 4 bytes
  // a row, whatever the row stride of the source. False means the pixel format is unsupported or
  // the output buffer could not be allocated.
  const size_t w = img.width(), h = img.height();
  try {
    rgba.resize(w * h * 4);
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::vector<uint8_t> row(w * 4);
  // Holds until a pixel with alpha below 255 turns up; the callers then keep the fourth channel.
  opaque = true;
  for (size_t y = 0; y < h; ++y) {
    const uint8_t* s = img.row(y);
    if (img.pixelFormat() == PixelFormat::kRGBAFloatPremultiplied) {
      RgbaFloatToBgra8Premul(reinterpret_cast<const float*>(s), row.data(), w);
      s = row.data();
    } else if (img.pixelFormat() == PixelFormat::kUnsupported) {
      return false;
    }
    // The fourth byte of BGRX is not alpha, so it is ignored and the pixel counts as opaque.
    const bool skip = img.pixelFormat() == PixelFormat::kBGRX8;
    uint8_t* d = rgba.data() + y * w * 4;
    for (size_t x = 0; x < w; ++x, s += 4, d += 4) {
      const unsigned a = skip ? 255 : s[3];
      if (a != 255) opaque = false;
      // Full alpha needs no division, and zero alpha must not reach it: such pixels become
      // transparent black.
      if (a == 255 || a == 0) {
        d[0] = a ? s[2] : 0;
        d[1] = a ? s[1] : 0;
        d[2] = a ? s[0] : 0;
      } else {
        // Rounded division: a premultiplied 64 under alpha 128 gives (64 * 255 + 64) / 128 = 128.
        // A colour larger than its alpha would exceed 255, so the result is capped before it is
        // narrowed to a byte.
        d[0] = uint8_t(std::min(255u, (s[2] * 255u + a / 2) / a));
        d[1] = uint8_t(std::min(255u, (s[1] * 255u + a / 2) / a));
        d[2] = uint8_t(std::min(255u, (s[0] * 255u + a / 2) / a));
      }
      d[3] = uint8_t(a);
    }
  }
  return true;
}

// A file position over a borrowed vector; it is the handle libtiff passes back to the callbacks
// below, so it must live until TIFFClose.
struct MemOut {
  std::vector<uint8_t>* v;
  size_t pos = 0;
};
tmsize_t OutRead(thandle_t h, void* buf, tmsize_t n) {
  auto* m = static_cast<MemOut*>(h);
  if (n <= 0 || m->pos >= m->v->size()) return 0;
  const size_t take = std::min(size_t(n), m->v->size() - m->pos);
  std::memcpy(buf, m->v->data() + m->pos, take);
  m->pos += take;
  return tmsize_t(take);
}
// Overwrites in place and grows the vector only when the write ends past its end. After a seek
// beyond the end the resize fills the gap with zeros: size 8, position 10 and 4 bytes give size
// 14. Running out of memory is reported as -1, because an exception must not travel through
// libtiff.
tmsize_t OutWrite(thandle_t h, void* buf, tmsize_t n) {
  auto* m = static_cast<MemOut*>(h);
  if (n < 0) return -1;
  try {
    if (m->pos + size_t(n) > m->v->size()) m->v->resize(m->pos + size_t(n));
  } catch (const std::bad_alloc&) {
    return -1;
  }
  std::memcpy(m->v->data() + m->pos, buf, size_t(n));
  m->pos += size_t(n);
  return n;
}
toff_t OutSeek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<MemOut*>(h);
  // The offset is unsigned, so a backward seek arrives as a wrapped value and the addition wraps
  // back: position 100 with an offset of -20 gives 80.
  const uint64_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->v->size() : 0;
  m->pos = size_t(base + off);
  return m->pos;
}
int OutClose(thandle_t) { return 0; }
toff_t OutSize(thandle_t h) { return static_cast<MemOut*>(h)->v->size(); }
// Reporting that no mapping is possible makes libtiff use the read callback instead.
int NoMap(thandle_t, void**, toff_t*) { return 0; }
void NoUnmap(thandle_t, void*, toff_t) {}
// A non-zero result tells libtiff the message is handled, so its global handlers stay silent too.
int Quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Writes each item as one directory of the same file. The first failure ends the loop, but the
// handle is still closed; the caller must then discard what out holds.
bool EncodeTiff(const std::vector<std::pair<ImageRef, DestinationProperties>>& items, std::vector<uint8_t>& out) {
  MemOut m{&out};
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(opts, Quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, Quiet, nullptr);
  TIFF* tif = TIFFClientOpenExt("memory", "wm", &m, OutRead, OutWrite, OutSeek, OutClose, OutSize, NoMap, NoUnmap, opts);
  // libtiff has copied the settings by now, so the options can go whether or not the open
  // succeeded.
  TIFFOpenOptionsFree(opts);
  if (!tif) return false;
  bool ok = true;
  for (const auto& [img, props] : items) {
    std::vector<uint8_t> rgba;
    bool opaque = true;
    if (!ToRgba8(*img, rgba, opaque)) {
      ok = false;
      break;
    }
    const uint32_t w = uint32_t(img->width()), h = uint32_t(img->height());
    const uint16_t spp = opaque ? 3 : 4;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, float(props.dpiWidth.value_or(72.0)));
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, float(props.dpiHeight.value_or(72.0)));
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    // The default strip size is worked out from the row size, so width, bit depth and sample count
    // have to be set before it.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
    // ToRgba8 divided the alpha out, so the extra sample has to be declared unassociated; readers
    // would otherwise take the colours as premultiplied.
    if (!opaque) {
      const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
      TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    std::vector<uint8_t> line(size_t(w) * spp);
    for (uint32_t y = 0; y < h && ok; ++y) {
      const uint8_t* s = rgba.data() + size_t(y) * w * 4;
      // Copies the first spp bytes of each 4-byte pixel, which drops the alpha byte of an opaque
      // picture.
      for (uint32_t x = 0; x < w; ++x) std::memcpy(&line[size_t(x) * spp], s + size_t(x) * 4, spp);
      ok = TIFFWriteScanline(tif, line.data(), y, 0) >= 0;
    }
    // Ends this page and starts an empty directory, which is why every tag is set again for the
    // next image.
    if (ok) ok = TIFFWriteDirectory(tif) != 0;
    if (!ok) break;
  }
  // Closing flushes through the callbacks, so it must come before out is examined and while m
  // still exists.
  TIFFClose(tif);
  return ok && !out.empty();
}

// libpng does not allow its error handler to return; this one jumps to the setjmp in EncodePng.
void PngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PngWarn(png_structp, png_const_charp) {}
void PngWrite(png_structp png, png_bytep data, size_t n) {
  auto* v = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  try {
    v->insert(v->end(), data, data + n);
  } catch (const std::bad_alloc&) {
    png_error(png, "memory");
  }
}
void PngFlush(png_structp) {}

void PutBe32(std::vector<uint8_t>& out, uint32_t v) {
  const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  out.insert(out.end(), b, b + 4);
}

// Layout is length, type, data, CRC. The length counts the data alone, while the CRC covers type
// and data, hence n + 4 bytes starting at the type. An empty chunk such as IEND takes 12 bytes.
void PutChunk(std::vector<uint8_t>& out, const char* type, const uint8_t* data, size_t n) {
  PutBe32(out, uint32_t(n));
  const size_t at = out.size();
  out.insert(out.end(), type, type + 4);
  if (n != 0) out.insert(out.end(), data, data + n);
  PutBe32(out, uint32_t(crc32_z(0, out.data() + at, n + 4)));
}

// The rows, each behind the Sub filter's byte, deflated by ISA-L into IDAT chunks, then IEND.
// The rows are filtered a band at a time, so only the deflated bytes are held whole.
bool PutPixelChunks(const uint8_t* pixels, uint32_t w, uint32_t h, size_t channels, std::vector<uint8_t>& out) {
  const size_t rowBytes = size_t(w) * channels, stride = rowBytes + 1;
  // As many rows as fit in 256 KiB, but at least one: 1000 RGB pixels make a stride of 3001, so 87
  // rows. The clamp needs h to be at least 1; a picture without rows counts as small in EncodePng
  // and does not come here.
  const uint32_t band = uint32_t(std::clamp<size_t>((size_t(256) << 10) / stride, 1, h));
  std::vector<uint8_t> rows, z, level;
  std::unique_ptr<isal_zstream> st;
  try {
    rows.resize(stride * band);
    z.resize(std::min<size_t>(stride * h / 2, size_t(16) << 20) + 4096);  // grows as needed
    level.resize(ISAL_DEF_LVL1_DEFAULT);
    st = std::make_unique<isal_zstream>();
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Initialising resets the stream, so the settings below must follow it. PNG requires the zlib
  // wrapper, and level 1 needs the separate level buffer, which must outlive the loop.
  isal_deflate_init(st.get());
  st->level = 1;
  st->level_buf = level.data();
  st->level_buf_size = uint32_t(level.size());
  st->gzip_flag = IGZIP_ZLIB;
  st->flush = NO_FLUSH;
  // ISA-L counts its output in 32 bits: a large picture's goes in pieces.
  constexpr size_t kPiece = size_t(1) << 30;
  uint32_t y = 0;
  size_t made = 0;
  do {
    // The band buffer is refilled only once ISA-L has consumed all of it, as next_in points into
    // it. When output space runs out first, the next turn continues with the same input.
    if (st->avail_in == 0 && y < h) {
      const uint32_t n = std::min(band, h - y);
      for (uint32_t r = 0; r < n; ++r) {
        const uint8_t* s = pixels + size_t(y + r) * rowBytes;
        uint8_t* d = rows.data() + size_t(r) * stride;
        d[0] = 1;  // Sub
        // The first pixel has no left neighbour and is stored as it is.
        std::memcpy(d + 1, s, std::min(channels, rowBytes));
        // Differences wrap modulo 256: 5 after 10 is stored as 251, and a reader's addition wraps
        // back to 5.
        for (size_t i = channels; i < rowBytes; ++i) d[1 + i] = uint8_t(s[i] - s[i - channels]);
      }
      st->next_in = rows.data();
      st->avail_in = uint32_t(size_t(n) * stride);
      y += n;
      // Must be set together with the last band, or the stream would never reach its end state.
      st->end_of_stream = y == h;
    }
    // Growing may move the buffer, so next_out is computed again from made on each turn.
    if (z.size() - made < 4096) {
      try {
        z.resize(z.size() + z.size() / 2);
      } catch (const std::bad_alloc&) {
        return false;
      }
    }
    const size_t room = std::min(kPiece, z.size() - made);
    st->next_out = z.data() + made;
    st->avail_out = uint32_t(room);
    if (isal_deflate(st.get()) != COMP_OK) return false;
    made += room - st->avail_out;
  } while (st->internal_state.state != ZSTATE_END);
  try {
    out.reserve(out.size() + made + 64);
    // Readers join consecutive IDAT chunks into one stream, so it may be cut anywhere: 2.5 GiB
    // becomes chunks of 1, 1 and 0.5 GiB.
    for (size_t at = 0; at < made; at += kPiece) PutChunk(out, "IDAT", z.data() + at, std::min(kPiece, made - at));
    PutChunk(out, "IEND", nullptr, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool EncodePng(const Image& img, const DestinationProperties& props, std::vector<uint8_t>& out) {
  std::vector<uint8_t> rgba;
  bool opaque = true;
  if (!ToRgba8(img, rgba, opaque)) return false;
  const uint32_t w = uint32_t(img.width()), h = uint32_t(img.height());
  // Going upwards is what makes this work: the target i * 3 never passes the source i * 4, so no
  // unread pixel is overwritten. The first few pixels overlap themselves, hence memmove.
  if (opaque) {
    // Three channels: compact the rows in place.
    for (size_t i = 0; i < size_t(w) * h; ++i) std::memmove(&rgba[i * 3], &rgba[i * 4], 3);
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarn);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  // Any later libpng error resumes here with a non-zero value, and both structs are released
  // before failing.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &out, PngWrite, PngFlush);
  // A small picture goes through zlib: ISA-L's zeroed state and level buffer (some 400 KiB of fresh
  // pages) cost more than deflating a few rows saves.
  const size_t rowBytes = size_t(w) * (opaque ? 3 : 4);
  // The filter byte of each row counts too: 128 x 128 is small as RGB (385 * 128 = 49280) but not
  // as RGBA (513 * 128 = 65664).
  const bool small = (rowBytes + 1) * h < (size_t(64) << 10);
  if (small) {
    // One filter and run-length deflate: after the Sub filter, runs are what flat pictures leave.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_compression_level(png, 1);
    png_set_compression_strategy(png, Z_RLE);
  }
  png_set_IHDR(png, info, w, h, 8, opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_sRGB_gAMA_and_cHRM(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
  const double dx = props.dpiWidth.value_or(72.0), dy = props.dpiHeight.value_or(72.0);
  // pHYs holds whole pixels per metre: 72 dpi / 0.0254 + 0.5 is cut to 2835.
  png_set_pHYs(png, info, png_uint_32(dx / 0.0254 + 0.5), png_uint_32(dy / 0.0254 + 0.5), PNG_RESOLUTION_METER);
  png_write_info(png, info);
  if (small) {
    for (uint32_t y = 0; y < h; ++y) png_write_row(png, rgba.data() + size_t(y) * rowBytes);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
  }
  // There is no png_write_end on this path, since PutPixelChunks appends its own IDAT and IEND
  // behind the header chunks already in out.
  png_destroy_write_struct(&png, &info);
  // libpng writes the header chunks; the pixels are written here: thumbnails are written on every
  // request, and ISA-L deflates the Sub-filtered rows of a photo thumbnail in under half the time
  // of zlib's fastest run-length setting, for a file some 8 % larger.
  return PutPixelChunks(rgba.data(), w, h, opaque ? 3 : 4, out);
}

}  // namespace

// The vector is borrowed, so it must outlive Finalize.
std::unique_ptr<ImageDestination> ImageDestination::CreateWithData(std::vector<uint8_t>* out, const std::string& type,
                                                                   size_t count) {
  if (!out || count == 0) return nullptr;
  const bool tiff = type == kTypeTIFF;
  if (!tiff && (type != kTypePNG || count != 1)) return nullptr;
  std::unique_ptr<ImageDestination> d(new ImageDestination());
  d->out_ = out;
  d->tiff_ = tiff;
  d->count_ = count;
  return d;
}

std::unique_ptr<ImageDestination> ImageDestination::CreateWithPath(const std::string& utf8Path, const std::string& type,
                                                                   size_t count) {
  if (utf8Path.empty()) return nullptr;
  static std::vector<uint8_t> unused;
  auto d = CreateWithData(&unused, type, count);
  if (d) {
    // CreateWithData insists on a vector, so it gets a placeholder; clearing the pointer is what
    // sends Finalize to the path.
    d->out_ = nullptr;
    d->path_ = utf8Path;
  }
  return d;
}

// Keeps a reference to the image, not encoded bytes. The compression check applies to PNG as well:
// an explicit value other than 1 is refused.
bool ImageDestination::AddImage(const ImageRef& image, const DestinationProperties& props) {
  if (finalized_ || !image || items_.size() >= count_ || image->pixelFormat() == PixelFormat::kUnsupported)
    return false;
  if (props.tiffCompression && *props.tiffCompression != 1) return false;
  items_.push_back({image, props});
  return true;
}

bool ImageDestination::Finalize() {
  if (finalized_ || items_.size() != count_) return false;
  // Set before encoding, so a failed attempt cannot be repeated and no image can be added
  // afterwards.
  finalized_ = true;
  std::vector<uint8_t> bytes;
  bool ok;
  if (tiff_) {
    std::vector<std::pair<ImageRef, DestinationProperties>> list;
    for (const auto& it : items_) list.emplace_back(it.image, it.props);
    ok = EncodeTiff(list, bytes);
  } else {
    // For PNG the count is 1, and the check above made sure that item exists.
    ok = EncodePng(*items_[0].image, items_[0].props, bytes);
  }
  if (!ok) return false;
  // The caller's vector is replaced only after a successful encode; on failure it keeps its old
  // contents.
  if (out_) {
    *out_ = std::move(bytes);
    return true;
  }
  return WriteFileReplacing(path_, bytes, true);
}

}  // namespace plat
