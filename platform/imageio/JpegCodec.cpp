// JPEG through libjpeg-turbo: the frame is reduced by DCT scaling while it decodes (the
// smallest factor that still covers the requested size), then box-filtered to the size.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>
#include <turbojpeg.h>

#include "platform/graphics/PixelConvert.h"
#include "platform/imageio/CodecInternal.h"
#include "platform/imageio/ColorTransform.h"
#include "platform/imageio/GainMap.h"
#include "platform/imageio/ImageLimits.h"
#include "platform/formats/JpegErrorJump.h"
#include "platform/formats/JpegMarkers.h"

namespace plat::imageio {

using namespace plat::formats;
namespace {

// Scale factors the library offers, as numerators over 8, from the smallest.
struct ScaleChoice {
  int num = 8, denom = 8;
};

ScaleChoice PickScale(uint32_t w, uint32_t h, uint32_t outW, uint32_t outH) {
  int count = 0;
  tjscalingfactor* f = tjGetScalingFactors(&count);
  ScaleChoice best;
  uint64_t bestArea = UINT64_MAX;
  for (int i = 0; f && i < count; ++i) {
    if (f[i].num > f[i].denom) continue;  // never enlarge
    const uint64_t sw = (uint64_t(w) * f[i].num + f[i].denom - 1) / f[i].denom;
    const uint64_t sh = (uint64_t(h) * f[i].num + f[i].denom - 1) / f[i].denom;
    if (sw < outW || sh < outH) continue;
    if (sw * sh < bestArea) {
      bestArea = sw * sh;
      best = {f[i].num, f[i].denom};
    }
  }
  return best;
}

void CmykToBgra(uint8_t* px, size_t n, bool inverted) {
  for (size_t i = 0; i < n; ++i, px += 4) {
    unsigned c = px[0], m = px[1], y = px[2], k = px[3];
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    // Inverted values: channel = 255 - ink, so the colour is (255 - C)(255 - K) etc.
    px[2] = uint8_t(c * k / 255);
    px[1] = uint8_t(m * k / 255);
    px[0] = uint8_t(y * k / 255);
    px[3] = 255;
  }
}

// libjpeg reads the bytes through this in windows; when they are a mapped file, the pages
// behind the window are given back as it moves on, so the file never stays in memory whole.
struct WindowSource {
  jpeg_source_mgr mgr;  // first: libjpeg's pointer to it is ours
  const uint8_t* data;
  size_t size, pos;
  bool mapped;
  const uint8_t* dropped;
  uint8_t eoi[2];
};
constexpr size_t kSourceWindow = 256 * 1024;

void WindowInit(j_decompress_ptr) {}
void WindowTerm(j_decompress_ptr) {}

boolean WindowFill(j_decompress_ptr cinfo) {
  auto* s = reinterpret_cast<WindowSource*>(cinfo->src);
  if (s->pos >= s->size) {
    // Past the end: an end-of-image marker and a warning, as the library's memory source does.
    WARNMS(cinfo, JWRN_JPEG_EOF);
    s->eoi[0] = 0xFF;
    s->eoi[1] = JPEG_EOI;
    s->mgr.next_input_byte = s->eoi;
    s->mgr.bytes_in_buffer = 2;
    return TRUE;
  }
  // The library asks for more only once it has used every byte it was given.
  DropPagesBehind(s->mapped, s->dropped, s->data + s->pos);
  const size_t n = std::min(kSourceWindow, s->size - s->pos);
  s->mgr.next_input_byte = s->data + s->pos;
  s->mgr.bytes_in_buffer = n;
  s->pos += n;
  return TRUE;
}

void WindowSkip(j_decompress_ptr cinfo, long count) {
  if (count <= 0) return;
  auto* s = reinterpret_cast<WindowSource*>(cinfo->src);
  if (size_t(count) <= s->mgr.bytes_in_buffer) {
    s->mgr.next_input_byte += count;
    s->mgr.bytes_in_buffer -= size_t(count);
    return;
  }
  const size_t beyond = size_t(count) - s->mgr.bytes_in_buffer;
  s->pos = beyond > s->size - s->pos ? s->size : s->pos + beyond;
  s->mgr.bytes_in_buffer = 0;
}

// Where the decoded rows go: colour-converted, then reduced into the output as they come.
struct RowSink {
  Bitmap* out = nullptr;
  RowScaler scaler;
  std::vector<uint8_t> band;  // up to four rows
  std::shared_ptr<const ColorTransform> ct;
  bool cmyk = false, inverted = false;
};

// Decodes the frame at a DCT scale into sink.out (its size at most the scaled size). Only
// plain data and objects made by the caller live across the setjmp, so a library error
// unwinds cleanly.
bool DecodeScaled(WindowSource& src, ScaleChoice sc, bool fast, const JpegMarkers& mk, RowSink& sink) {
  jpeg_decompress_struct cinfo;
  JpegErrorJump err;
  JumpOnJpegError(cinfo, err);
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  src.mgr.init_source = WindowInit;
  src.mgr.fill_input_buffer = WindowFill;
  src.mgr.skip_input_data = WindowSkip;
  src.mgr.resync_to_restart = jpeg_resync_to_restart;
  src.mgr.term_source = WindowTerm;
  src.mgr.next_input_byte = nullptr;
  src.mgr.bytes_in_buffer = 0;
  cinfo.src = &src.mgr;
  // The frame libjpeg reads must be the one every size check was made on.
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK || cinfo.image_width != mk.width ||
      cinfo.image_height != mk.height) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  sink.cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = sink.cmyk ? JCS_CMYK : JCS_EXT_BGRA;
  cinfo.scale_num = unsigned(sc.num);
  cinfo.scale_denom = unsigned(sc.denom);
  if (fast) {
    // The result is box-filtered further: the cheaper paths do not show.
    cinfo.dct_method = JDCT_IFAST;
    cinfo.do_fancy_upsampling = FALSE;
    cinfo.do_block_smoothing = FALSE;
  }
  jpeg_calc_output_dimensions(&cinfo);
  if (cinfo.output_components != 4 || !sink.scaler.Start(cinfo.output_width, cinfo.output_height, sink.out)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // Progressive frames keep every coefficient in memory; count them against the budget.
  if (cinfo.progressive_mode &&
      !BytesWithinBudget(uint64_t(cinfo.image_width) * cinfo.image_height * cinfo.num_components * 2)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  const size_t rowBytes = size_t(cinfo.output_width) * 4;
  if (!BytesWithinBudget(uint64_t(rowBytes) * 4)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  try {
    sink.band.resize(rowBytes * 4);
  } catch (const std::bad_alloc&) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  if (!mk.icc.empty())
    sink.ct = ColorTransform::ToSrgb(mk.icc.data(), mk.icc.size(),
                                     sink.cmyk ? (mk.adobe ? PixelInput::kCmyk8Inverted : PixelInput::kCmyk8)
                                               : PixelInput::kBgra8Premul);
  sink.inverted = mk.adobe;
  // At 1/8 a block's few low-frequency coefficients make its pixels (luma 1x1; subsampled
  // chroma is scaled up through a 2x2 transform): a progressive file then needs only the
  // scans that carry those, so most of its AC data is never entropy-decoded.
  const bool early = cinfo.progressive_mode && sc.num * 8 == sc.denom && fast;
  if (early) cinfo.buffered_image = TRUE;
  jpeg_start_decompress(&cinfo);
  if (early) {
    for (;;) {
      const int r = jpeg_consume_input(&cinfo);
      if (r == JPEG_SUSPENDED || r == JPEG_REACHED_EOI) break;
      if (r != JPEG_SCAN_COMPLETED || !cinfo.coef_bits) continue;
      bool enough = true;
      for (int c = 0; c < cinfo.num_components && enough; ++c) {
        const int n = std::min(8, std::max(1, cinfo.comp_info[c].DCT_scaled_size));
        for (int v = 0; v < n && enough; ++v)
          for (int u = 0; u < n && enough; ++u) enough = cinfo.coef_bits[c][v * 8 + u] >= 0;
      }
      if (enough) break;
    }
    jpeg_start_output(&cinfo, cinfo.input_scan_number);
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW rows[4];
    const unsigned first = cinfo.output_scanline;
    const unsigned want = std::min(4u, cinfo.output_height - first);
    for (unsigned i = 0; i < want; ++i) rows[i] = sink.band.data() + i * rowBytes;
    const unsigned got = jpeg_read_scanlines(&cinfo, rows, want);
    if (got == 0) break;  // suspended: no more data
    for (unsigned i = 0; i < got; ++i) {
      uint8_t* row = rows[i];
      if (sink.ct) sink.ct->Apply(row, row, cinfo.output_width);
      else if (sink.cmyk) CmykToBgra(row, cinfo.output_width, sink.inverted);
      sink.scaler.PutRow(first + i, row);
    }
  }
  // A short file keeps what was decoded (the rows it never reached stay transparent).
  jpeg_abort_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  sink.scaler.Finish();
  return true;
}

class JpegCodec final : public Codec {
 public:
  JpegCodec(const uint8_t* d, size_t n, JpegMarkers mk) : data_(d), size_(n), mk_(std::move(mk)) {
    gain_ = ReadGainMapInfo(d, n, mk_);
  }
  const char* Type() const override { return kTypeJPEG; }
  size_t Count() const override { return 1; }

  std::optional<ImageProperties> PropertiesAt(size_t i) const override {
    if (i != 0) return std::nullopt;
    ImageProperties p;
    p.pixelWidth = mk_.width;
    p.pixelHeight = mk_.height;
    if (mk_.exifFacts.orientation) p.orientation = mk_.exifFacts.orientation;
    p.depth = 8;
    p.hasAlpha = false;
    p.isFloat = false;
    p.colorModel = mk_.components == 1 ? "Gray" : mk_.components == 4 ? "CMYK" : "RGB";
    if (!mk_.icc.empty()) {
      std::string name = ColorTransform::Description(mk_.icc.data(), mk_.icc.size());
      if (!name.empty()) p.profileName = std::move(name);
    }
    if (mk_.densityUnit == 1 && mk_.densityX && mk_.densityY) {
      p.dpiWidth = mk_.densityX;
      p.dpiHeight = mk_.densityY;
    }
    if (gain_.present) p.headroom = gain_.Headroom();
    return p;
  }

  ImageRef Decode(size_t i, uint32_t outW, uint32_t outH) override {
    if (i != 0 || !outW || !outH || outW > mk_.width || outH > mk_.height) return nullptr;
    if (!WithinBufferRule(mk_.width, mk_.height) || !JpegDataCanHoldFrame(size_, mk_.width, mk_.height)) return nullptr;
    const ScaleChoice sc = PickScale(mk_.width, mk_.height, outW, outH);
    const uint64_t sw = (uint64_t(mk_.width) * sc.num + sc.denom - 1) / sc.denom;
    const uint64_t sh = (uint64_t(mk_.height) * sc.num + sc.denom - 1) / sc.denom;
    const bool exact = sw == outW && sh == outH;
    // The DCT-scaled rows go straight into the output: no frame at the scaled size is kept.
    Bitmap out;
    if (!out.Allocate(outW, outH)) return nullptr;
    WindowSource src{};
    src.data = data_;
    src.size = mk_.progressive ? JpegBytesWithinScanLimit(data_, size_) : size_;
    src.mapped = fileMapping_;
    src.dropped = data_;
    RowSink sink;
    sink.out = &out;
    if (!DecodeScaled(src, sc, !exact, mk_, sink)) return nullptr;
    return out.ToImage();
  }

  ImageRef EmbeddedThumbnail(size_t i) override {
    if (i != 0 || !mk_.exifFacts.thumbLength) return nullptr;
    const uint8_t* t = mk_.exif + mk_.exifFacts.thumbOffset;
    auto thumb = OpenJpeg(t, mk_.exifFacts.thumbLength);
    if (!thumb) return nullptr;
    auto props = thumb->PropertiesAt(0);
    if (!props) return nullptr;
    return thumb->Decode(0, uint32_t(*props->pixelWidth), uint32_t(*props->pixelHeight));
  }

  ImageRef DecodeHdr(size_t i) override {
    if (i != 0 || !gain_.present) return nullptr;
    if (!WithinBudget(mk_.width, mk_.height, 16)) return nullptr;
    ImageRef base = Decode(0, mk_.width, mk_.height);
    if (!base) return nullptr;
    return ApplyGainMap(*base, gain_);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  JpegMarkers mk_;
  GainMapInfo gain_;
};

}  // namespace

std::unique_ptr<Codec> OpenJpeg(const uint8_t* data, size_t size) {
  JpegMarkers mk;
  if (!ReadJpegMarkers(data, size, mk)) return nullptr;
  if (mk.components != 1 && mk.components != 3 && mk.components != 4) return nullptr;
  return std::make_unique<JpegCodec>(data, size, std::move(mk));
}

}  // namespace plat::imageio
