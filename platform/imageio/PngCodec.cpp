// PNG through libpng; APNG frames are found by our own chunk walk (acTL, fcTL, fdAT) and
// each frame is handed to libpng as a PNG stream of its own, built from spans of the file.
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <cmath>
#include <deque>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <png.h>

#include "platform/graphics/PixelConvert.h"
#include "platform/imageio/CodecInternal.h"
#include "platform/imageio/ColorTransform.h"
#include "platform/imageio/FrameCompositor.h"
#include "platform/imageio/ImageLimits.h"
#include "platform/formats/PngChunks.h"

namespace plat::imageio {

using namespace plat::formats;
namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

struct Span {
  const uint8_t* p;
  size_t n;
};

// A PNG stream put together from pieces of the file and a few bytes of our own.
struct Stream {
  std::vector<Span> spans;
  std::deque<std::vector<uint8_t>> own;
  size_t cur = 0, off = 0;

  void Add(const uint8_t* p, size_t n) { spans.push_back({p, n}); }
  void AddOwn(std::vector<uint8_t> bytes) {
    own.push_back(std::move(bytes));
    spans.push_back({own.back().data(), own.back().size()});
  }
  // A chunk of the given type whose payload stays where it is in the file.
  void AddChunk(const char* type, const uint8_t* payload, size_t len) {
    std::vector<uint8_t> head(8);
    head[0] = uint8_t(len >> 24);
    head[1] = uint8_t(len >> 16);
    head[2] = uint8_t(len >> 8);
    head[3] = uint8_t(len);
    std::memcpy(head.data() + 4, type, 4);
    uLong crc = crc32(0, head.data() + 4, 4);
    if (len) crc = crc32(crc, payload, uInt(len));
    AddOwn(std::move(head));
    if (len) Add(payload, len);
    AddOwn({uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)});
  }
  size_t Read(uint8_t* out, size_t want) {
    size_t got = 0;
    while (got < want && cur < spans.size()) {
      const size_t take = std::min(want - got, spans[cur].n - off);
      std::memcpy(out + got, spans[cur].p + off, take);
      got += take;
      off += take;
      if (off == spans[cur].n) {
        ++cur;
        off = 0;
      }
    }
    return got;
  }
};

void ReadFn(png_structp png, png_bytep out, size_t n) {
  auto* s = static_cast<Stream*>(png_get_io_ptr(png));
  if (s->Read(out, n) != n) png_error(png, "truncated");
}
void ErrorFn(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void WarnFn(png_structp, png_const_charp) {}

struct RowTarget {
  uint32_t width = 0, height = 0;
  bool sixteen = false;  // rows of R, G, B, A as 16-bit little-endian values, else B, G, R, A bytes
  std::vector<uint8_t>* row = nullptr;
  std::vector<uint8_t>* full = nullptr;  // interlaced images decode here first
  // An interlaced image read only as far as the first passes: the pixels whose columns and
  // rows are multiples of 1 << gridShift (3: the first pass, 2: three passes, 1: five),
  // gathered in grid (not needed for the first pass alone). 0: every pass.
  int gridShift = 0;
  std::vector<uint8_t>* grid = nullptr;
  std::function<void(uint32_t, uint8_t*)> deliver;
  uint32_t rowsDone = 0;
  size_t RowBytes() const { return size_t(width) * (sixteen ? 8 : 4); }
};

// Decodes the stream's image rows into the target. True when every row arrived; a broken
// stream keeps the rows decoded before the break.
bool RunLibpng(Stream& stream, RowTarget& t) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, ErrorFn, WarnFn);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &stream, ReadFn);
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_read_info(png, info);
  const int colorType = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  if (png_get_image_width(png, info) != t.width || png_get_image_height(png, info) != t.height) png_error(png, "size");
  png_set_expand(png);
  if (t.sixteen) {
    png_set_expand_16(png);
    png_set_swap(png);
  } else if (depth == 16) {
    png_set_scale_16(png);
  }
  if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if (!t.sixteen) png_set_bgr(png);
  png_set_filler(png, t.sixteen ? 0xFFFF : 0xFF, PNG_FILLER_AFTER);
  const int passes = t.gridShift > 0 ? 1 : png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != t.RowBytes()) png_error(png, "layout");
  if (t.gridShift > 0) {
    // Without libpng's deinterlacing every row comes compact, pass after pass; the read stops
    // after the last pass the grid needs, so the later data is never inflated.
    const size_t px = t.sixteen ? 8 : 4;
    const uint32_t gridW = (t.width + (1u << t.gridShift) - 1) >> t.gridShift;
    const int lastPass = t.gridShift == 3 ? 0 : t.gridShift == 2 ? 2 : 4;
    for (int pass = 0; pass <= lastPass; ++pass) {
      const uint32_t cols = PNG_PASS_COLS(t.width, pass), rows = PNG_PASS_ROWS(t.height, pass);
      if (cols == 0 || rows == 0) continue;
      for (uint32_t i = 0; i < rows; ++i) {
        png_read_row(png, t.row->data(), nullptr);
        if (lastPass == 0) {
          t.deliver(i, t.row->data());
          t.rowsDone = i + 1;
          continue;
        }
        const uint32_t gy = ((i << PNG_PASS_ROW_SHIFT(pass)) + PNG_PASS_START_ROW(pass)) >> t.gridShift;
        uint8_t* dst = t.grid->data() + size_t(gy) * gridW * px;
        for (uint32_t j = 0; j < cols; ++j) {
          const uint32_t gx = ((j << PNG_PASS_COL_SHIFT(pass)) + PNG_PASS_START_COL(pass)) >> t.gridShift;
          std::memcpy(dst + size_t(gx) * px, t.row->data() + size_t(j) * px, px);
        }
        ++t.rowsDone;
      }
    }
  } else if (passes > 1) {
    for (int pass = 0; pass < passes; ++pass)
      for (uint32_t y = 0; y < t.height; ++y) png_read_row(png, t.full->data() + size_t(y) * t.RowBytes(), nullptr);
    t.rowsDone = t.height;
  } else {
    for (uint32_t y = 0; y < t.height; ++y) {
      png_read_row(png, t.row->data(), nullptr);
      t.deliver(y, t.row->data());
      t.rowsDone = y + 1;
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// Signal values of the PQ and HLG transfers to linear light relative to SDR white (203 nits).
float PqToLinear(float e) {
  const float m1 = 2610.f / 16384.f, m2 = 2523.f / 4096.f * 128.f, c1 = 3424.f / 4096.f,
              c2 = 2413.f / 4096.f * 32.f, c3 = 2392.f / 4096.f * 32.f;
  const float p = std::pow(std::max(e, 0.f), 1.f / m2);
  const float y = std::pow(std::max(p - c1, 0.f) / (c2 - c3 * p), 1.f / m1);
  return y * 10000.f / 203.f;
}
float HlgToSceneLinear(float e) {
  const float a = 0.17883277f, b = 0.28466892f, c = 0.55991073f;
  return e <= 0.5f ? e * e / 3.f : (std::exp((e - c) / a) + b) / 12.f;
}

class PngCodec final : public Codec {
 public:
  PngCodec(const uint8_t* d, size_t n, PngLayout l) : data_(d), size_(n), l_(std::move(l)) {
    if (!l_.iccp.empty()) {
      transform_ = ColorTransform::ToSrgb(l_.iccp.data(), l_.iccp.size(), PixelInput::kBgra8Premul);
      profileName_ = ColorTransform::Description(l_.iccp.data(), l_.iccp.size());
    } else if (l_.srgb) {
      profileName_ = "sRGB IEC61966-2.1";
    }
    if (l_.cicp) {
      if (l_.cicpTransfer == 16) profileName_ = "ITU-R BT.2100 PQ";
      else if (l_.cicpTransfer == 18) profileName_ = "ITU-R BT.2100 HLG";
    }
  }
  const char* Type() const override { return kTypePNG; }
  size_t Count() const override { return l_.animated ? l_.frames.size() : 1; }

  SourceProperties Properties() const override {
    SourceProperties p;
    if (!l_.animated) return p;
    AnimationProperties a;
    a.canvasPixelWidth = l_.width;
    a.canvasPixelHeight = l_.height;
    a.loopCount = int(l_.numPlays);
    std::vector<FrameDelayProperties> info;
    for (const auto& f : l_.frames) info.push_back(FrameDelays(f.delay));
    a.frameInfo = std::move(info);
    p.png = std::move(a);
    return p;
  }

  std::optional<ImageProperties> PropertiesAt(size_t i) const override {
    if (i >= Count()) return std::nullopt;
    ImageProperties p;
    p.pixelWidth = l_.width;
    p.pixelHeight = l_.height;
    if (l_.orientation) p.orientation = l_.orientation;
    p.depth = l_.depth;
    p.hasAlpha = l_.colorType == 4 || l_.colorType == 6 || l_.trns;
    p.isFloat = false;
    p.colorModel = (l_.colorType == 0 || l_.colorType == 4) ? "Gray" : "RGB";
    if (!profileName_.empty()) p.profileName = profileName_;
    if (l_.physUnit == 1 && l_.physX && l_.physY) {
      p.dpiWidth = l_.physX * 0.0254;
      p.dpiHeight = l_.physY * 0.0254;
    }
    if (l_.cicp && (l_.cicpTransfer == 16 || l_.cicpTransfer == 18))
      p.headroom = l_.cicpTransfer == 16 ? 10000.0 / 203.0 : 1000.0 / 203.0;
    if (l_.animated) p.png = FrameDelays(l_.frames[i].delay);
    return p;
  }

  ImageRef Decode(size_t i, uint32_t outW, uint32_t outH) override {
    if (i >= Count() || !outW || !outH || outW > l_.width || outH > l_.height) return nullptr;
    if (!PngImageDataCanHold(l_)) return nullptr;
    if (i == 0) {
      // The first frame covers the canvas: it streams straight into the output size.
      Bitmap out;
      if (!out.Allocate(outW, outH)) return nullptr;
      if (!DecodeFrame(0, out)) return nullptr;
      return out.ToImage();
    }
    std::vector<FrameRect> rects;
    for (const auto& f : l_.frames) rects.push_back(f.rect);
    const ImageRef canvas = compositor_.Render(i, l_.width, l_.height, rects, [&](size_t k, Bitmap& px) {
      const FrameRect& r = l_.frames[k].rect;
      return px.Allocate(r.width, r.height) && DecodeFrame(k, px);
    });
    return ScaleCanvas(canvas, outW, outH);
  }

 private:
  // Builds the PNG stream of frame k (the still image when not animated).
  void FrameStream(size_t k, uint32_t& fw, uint32_t& fh, Stream& s) const {
    fw = l_.width;
    fh = l_.height;
    const std::vector<PngChunk>* data = &l_.idat;
    if (l_.animated) {
      fw = l_.frames[k].rect.width;
      fh = l_.frames[k].rect.height;
      data = &l_.frames[k].data;
    }
    s.Add(kSignature, 8);
    std::vector<uint8_t> ihdr(l_.ihdr, l_.ihdr + 13);
    for (int b = 0; b < 4; ++b) {
      ihdr[size_t(b)] = uint8_t(fw >> (24 - 8 * b));
      ihdr[size_t(4 + b)] = uint8_t(fh >> (24 - 8 * b));
    }
    s.own.push_back(std::move(ihdr));
    s.AddChunk("IHDR", s.own.back().data(), 13);
    for (const auto& c : l_.header) s.Add(c.whole, c.wholeLen);
    for (const auto& c : *data) s.AddChunk("IDAT", c.payload, c.len);
    s.AddChunk("IEND", nullptr, 0);
  }

  // Runs libpng over frame k, handing every row to deliver (in order, after all passes for
  // interlaced images). True when at least one row came.
  bool RunFrame(size_t k, bool sixteen, const std::function<void(uint32_t, uint8_t*)>& deliver, int gridShift = 0) {
    Stream s;
    uint32_t fw = 0, fh = 0;
    FrameStream(k, fw, fh, s);
    if (!WithinBufferRule(fw, fh)) return false;
    RowTarget t;
    t.width = fw;
    t.height = fh;
    t.sixteen = sixteen;
    t.deliver = deliver;
    std::vector<uint8_t> row, full, grid;
    t.row = &row;
    t.gridShift = l_.interlace ? gridShift : 0;
    const uint32_t gridW = (fw + (1u << t.gridShift) - 1) >> t.gridShift;
    const uint32_t gridH = (fh + (1u << t.gridShift) - 1) >> t.gridShift;
    const size_t gridRow = size_t(gridW) * (sixteen ? 8 : 4);
    try {
      row.resize(t.RowBytes());
      if (t.gridShift == 1 || t.gridShift == 2) {
        if (!BytesWithinBudget(uint64_t(gridRow) * gridH)) return false;
        grid.resize(gridRow * gridH);
        t.grid = &grid;
      } else if (t.gridShift == 0 && l_.interlace) {
        // Interlaced rows arrive in passes: the whole frame is needed first.
        if (!BytesWithinBudget(uint64_t(t.RowBytes()) * fh)) return false;
        full.resize(t.RowBytes() * fh);
        t.full = &full;
      }
    } catch (const std::bad_alloc&) {
      return false;
    }
    const bool complete = RunLibpng(s, t);
    if (t.gridShift > 0 && t.gridShift < 3 && t.rowsDone)
      for (uint32_t y = 0; y < gridH; ++y) deliver(y, grid.data() + size_t(y) * gridRow);
    else if (l_.interlace && t.gridShift == 0 && t.rowsDone)
      for (uint32_t y = 0; y < fh; ++y) deliver(y, full.data() + size_t(y) * t.RowBytes());
    return complete || t.rowsDone > 0;
  }

  // Frame k at its own size, reduced to out's size while the rows arrive. An interlaced frame
  // reduced to an eighth or less is read only as far as the passes that still hold enough
  // pixels for out, and scaled from their grid.
  bool DecodeFrame(size_t k, Bitmap& out) {
    uint32_t fw = l_.animated ? l_.frames[k].rect.width : l_.width;
    uint32_t fh = l_.animated ? l_.frames[k].rect.height : l_.height;
    int gridShift = 0;
    if (l_.interlace) {
      for (int shift = 3; shift > 0 && gridShift == 0; --shift)
        if (((fw + (1u << shift) - 1) >> shift) >= out.width && ((fh + (1u << shift) - 1) >> shift) >= out.height)
          gridShift = shift;
    }
    fw = (fw + (1u << gridShift) - 1) >> gridShift;
    fh = (fh + (1u << gridShift) - 1) >> gridShift;
    RowScaler scaler;
    if (!scaler.Start(fw, fh, &out)) return false;
    if (IsHdr()) {
      // Tone-mapped row by row, so a thumbnail never holds the frame as floats.
      std::vector<float> linear;
      std::vector<uint8_t> bgra;
      try {
        linear.resize(size_t(fw) * 4);
        bgra.resize(size_t(fw) * 4);
      } catch (const std::bad_alloc&) {
        return false;
      }
      const bool ok = RunFrame(
          k, true,
          [&](uint32_t y, uint8_t* row) {
            HdrRowToLinear(reinterpret_cast<const uint16_t*>(row), linear.data(), fw);
            RgbaFloatToBgra8Premul(linear.data(), bgra.data(), fw);
            scaler.PutRow(y, bgra.data());
          },
          gridShift);
      scaler.Finish();
      return ok;
    }
    const ColorTransform* ct = transform_.get();
    const bool ok = RunFrame(
        k, false,
        [&](uint32_t y, uint8_t* bgra) {
          PremultiplyBgra8(bgra, fw);
          if (ct) ct->Apply(bgra, bgra, fw);
          scaler.PutRow(y, bgra);
        },
        gridShift);
    scaler.Finish();
    return ok;
  }

  // One row of 16-bit PQ or HLG RGBA as premultiplied linear floats (BT.709 primaries,
  // 1.0 = SDR white).
  void HdrRowToLinear(const uint16_t* s, float* d, uint32_t fw) {
    // BT.2020 to BT.709 in linear light; other primaries are taken as BT.709.
    static const float k2020[9] = {1.6605f, -0.5876f, -0.0728f, -0.1246f, 1.1329f, -0.0083f, -0.0182f, -0.1006f, 1.1187f};
    static const float kId[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const float* m = l_.cicpPrimaries == 9 ? k2020 : kId;
    const bool pq = l_.cicpTransfer == 16;
    if (linearOf_.empty()) {
      // The transfer function of each 16-bit code, worked out once instead of per sample.
      linearOf_.resize(65536);
      for (uint32_t v = 0; v < 65536; ++v) linearOf_[v] = pq ? PqToLinear(v / 65535.f) : HlgToSceneLinear(v / 65535.f);
    }
    for (uint32_t x = 0; x < fw; ++x, s += 4, d += 4) {
      float c[3];
      for (int i = 0; i < 3; ++i) c[i] = linearOf_[s[i]];
      if (!pq) {
        // HLG display: system gamma 1.2 on a 1000-nit display, relative to 203 nits.
        const float yl = 0.2627f * c[0] + 0.6780f * c[1] + 0.0593f * c[2];
        const float g = yl > 0 ? std::pow(yl, 0.2f) : 0.f;
        for (float& v : c) v = v * g * 1000.f / 203.f;
      }
      const float a = s[3] / 65535.f;
      for (int i = 0; i < 3; ++i) d[i] = std::max(0.f, m[i * 3] * c[0] + m[i * 3 + 1] * c[1] + m[i * 3 + 2] * c[2]) * a;
      d[3] = a;
    }
  }

  bool IsHdr() const { return l_.cicp && (l_.cicpTransfer == 16 || l_.cicpTransfer == 18); }

  // PQ or HLG frames as linear floats (BT.709 primaries, 1.0 = SDR white).
  ImageRef DecodeHdrFrame(size_t k) {
    const uint32_t fw = l_.animated ? l_.frames[k].rect.width : l_.width;
    const uint32_t fh = l_.animated ? l_.frames[k].rect.height : l_.height;
    if (!WithinBudget(fw, fh, 16)) return nullptr;
    const size_t bytes = size_t(fw) * fh * 16;
    std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[bytes]);
    if (!out) return nullptr;
    std::memset(out.get(), 0, bytes);
    const bool ok = RunFrame(k, true, [&](uint32_t y, uint8_t* row) {
      HdrRowToLinear(reinterpret_cast<const uint16_t*>(row), reinterpret_cast<float*>(out.get() + size_t(y) * fw * 16), fw);
    });
    if (!ok) return nullptr;
    Image::Desc desc;
    desc.width = fw;
    desc.height = fh;
    desc.bitsPerComponent = 32;
    desc.bitsPerPixel = 128;
    desc.bytesPerRow = size_t(fw) * 16;
    desc.colorSpace = ColorSpace(ColorSpaceName::kExtendedLinearSRGB);
    desc.bitmapInfo = kRGBAFloatInfo;
    desc.contentHeadroom = l_.cicpTransfer == 16 ? 10000.f / 203.f : 1000.f / 203.f;
    return Image::CreateOwned(desc, std::move(out), bytes);
  }

 public:
  ImageRef DecodeHdr(size_t i) override {
    if (!IsHdr() || l_.animated || i != 0) return nullptr;
    return DecodeHdrFrame(0);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  PngLayout l_;
  std::shared_ptr<const ColorTransform> transform_;
  std::string profileName_;
  FrameCompositor compositor_;
  std::vector<float> linearOf_;  // 16-bit code to linear light, for PQ or HLG frames
};

}  // namespace

std::unique_ptr<Codec> OpenPng(const uint8_t* data, size_t size) {
  PngLayout l;
  if (!ReadPngLayout(data, size, l)) return nullptr;
  return std::make_unique<PngCodec>(data, size, std::move(l));
}

}  // namespace plat::imageio
