// PNG through libpng; APNG frames are found by our own chunk walk (acTL, fcTL, fdAT) and
// each frame is handed to libpng as a PNG stream of its own, built from spans of the file.
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <vector>

#include <png.h>

#include "platform/graphics/PixelConvert.h"
#include "platform/imageio/CodecInternal.h"
#include "platform/imageio/ColorTransform.h"
#include "platform/imageio/FrameCompositor.h"
#include "platform/imageio/ImageLimits.h"
#include "platform/imageio/PngChunks.h"

namespace plat::imageio {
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
  bool interlaced = false;
  const ColorTransform* transform = nullptr;
  RowScaler* scaler = nullptr;
  Bitmap* full = nullptr;          // interlaced images decode here first
  std::vector<uint8_t>* row = nullptr;
  uint32_t rowsDone = 0;
};

void Deliver(RowTarget& t, uint32_t y, uint8_t* bgra) {
  PremultiplyBgra8(bgra, t.width);
  if (t.transform) t.transform->Apply(bgra, bgra, t.width);
  t.scaler->PutRow(y, bgra);
}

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
  if (depth == 16) png_set_scale_16(png);
  if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  png_set_bgr(png);
  png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != size_t(t.width) * 4) png_error(png, "layout");
  if (passes > 1) {
    for (int pass = 0; pass < passes; ++pass)
      for (uint32_t y = 0; y < t.height; ++y) png_read_row(png, t.full->row(y), nullptr);
    t.rowsDone = t.height;
  } else {
    for (uint32_t y = 0; y < t.height; ++y) {
      png_read_row(png, t.row->data(), nullptr);
      Deliver(t, y, t.row->data());
      t.rowsDone = y + 1;
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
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
    for (const auto& f : l_.frames) info.push_back(Delays(f.delay));
    a.frameInfo = std::move(info);
    p.png = std::move(a);
    return p;
  }

  std::optional<ImageProperties> PropertiesAt(size_t i) const override {
    if (i >= Count()) return std::nullopt;
    ImageProperties p;
    p.pixelWidth = l_.width;
    p.pixelHeight = l_.height;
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
    if (l_.animated) p.png = Delays(l_.frames[i].delay);
    return p;
  }

  ImageRef Decode(size_t i, uint32_t outW, uint32_t outH) override {
    if (i >= Count() || !outW || !outH || outW > l_.width || outH > l_.height) return nullptr;
    if (i == 0) {
      // The first frame covers the canvas: it streams straight into the output size.
      Bitmap out;
      if (!out.Allocate(outW, outH)) return nullptr;
      if (!DecodeFrame(0, out)) return nullptr;
      return out.ToImage();
    }
    std::vector<FrameRect> rects;
    for (const auto& f : l_.frames) rects.push_back(f.rect);
    ImageRef canvas = compositor_.Render(i, l_.width, l_.height, rects, [&](size_t k, Bitmap& px) {
      const FrameRect& r = l_.frames[k].rect;
      return px.Allocate(r.width, r.height) && DecodeFrame(k, px);
    });
    if (!canvas || (outW == l_.width && outH == l_.height)) return canvas;
    Bitmap out;
    if (!out.Allocate(outW, outH) ||
        !ScaleBgra8(canvas->data(), canvas->bytesPerRow(), l_.width, l_.height, out.pixels.get(), out.stride(),
                    outW, outH, InterpolationQuality::kHigh))
      return nullptr;
    return out.ToImage();
  }

 private:
  static FrameDelayProperties Delays(double d) {
    FrameDelayProperties f;
    f.unclampedDelayTime = d;
    f.delayTime = d < 0.011 ? 0.1 : d;
    return f;
  }

  // Frame k (the still image when not animated) at its own size, reduced to out's size.
  bool DecodeFrame(size_t k, Bitmap& out) {
    uint32_t fw = l_.width, fh = l_.height;
    const std::vector<PngChunk>* data = &l_.idat;
    if (l_.animated) {
      fw = l_.frames[k].rect.width;
      fh = l_.frames[k].rect.height;
      data = &l_.frames[k].data;
    }
    if (!WithinBufferRule(fw, fh)) return false;
    Stream s;
    s.Add(kSignature, 8);
    uint8_t ihdr[13];
    std::memcpy(ihdr, l_.ihdr, 13);
    for (int b = 0; b < 4; ++b) {
      ihdr[b] = uint8_t(fw >> (24 - 8 * b));
      ihdr[4 + b] = uint8_t(fh >> (24 - 8 * b));
    }
    std::vector<uint8_t> ihdrCopy(ihdr, ihdr + 13);
    s.own.push_back(std::move(ihdrCopy));
    s.AddChunk("IHDR", s.own.back().data(), 13);
    for (const auto& c : l_.header) s.Add(c.whole, c.wholeLen);
    for (const auto& c : *data) s.AddChunk("IDAT", c.payload, c.len);
    s.AddChunk("IEND", nullptr, 0);

    RowScaler scaler;
    Bitmap full;
    std::vector<uint8_t> row;
    RowTarget t;
    t.width = fw;
    t.height = fh;
    t.transform = transform_.get();
    t.scaler = &scaler;
    t.interlaced = l_.interlace != 0;
    t.row = &row;
    try {
      row.resize(size_t(fw) * 4);
    } catch (const std::bad_alloc&) {
      return false;
    }
    if (t.interlaced) {
      // Interlaced rows arrive in passes: the whole frame is needed before scaling.
      if (!full.Allocate(fw, fh)) return false;
      t.full = &full;
    }
    if (!scaler.Start(fw, fh, &out)) return false;
    const bool complete = RunLibpng(s, t);
    if (t.interlaced && t.rowsDone)
      for (uint32_t y = 0; y < fh; ++y) Deliver(t, y, full.row(y));
    scaler.Finish();
    return complete || t.rowsDone > 0;
  }

  const uint8_t* data_;
  size_t size_;
  PngLayout l_;
  std::shared_ptr<const ColorTransform> transform_;
  std::string profileName_;
  FrameCompositor compositor_;
};

}  // namespace

std::unique_ptr<Codec> OpenPng(const uint8_t* data, size_t size) {
  PngLayout l;
  if (!ReadPngLayout(data, size, l)) return nullptr;
  return std::make_unique<PngCodec>(data, size, std::move(l));
}

}  // namespace plat::imageio
