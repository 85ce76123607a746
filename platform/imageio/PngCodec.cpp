// PNG through our own row decoder; APNG frames are found by the one chunk walk (acTL, fcTL,
// fdAT) and each frame's data is decoded in place in the file.
#include <algorithm>
#include <cstring>
#include <cmath>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "platform/graphics/PixelConvert.h"
#include "platform/imageio/CodecInternal.h"
#include "platform/imageio/ColorTransform.h"
#include "platform/imageio/FrameCompositor.h"
#include "platform/imageio/ImageLimits.h"
#include "platform/imageio/PngRows.h"
#include "platform/formats/PngChunks.h"

namespace plat::imageio {

using namespace plat::formats;
namespace {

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
  explicit PngCodec(PngLayout l) : l_(std::move(l)) {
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
    p.png = CanvasAnimation(l_.width, l_.height, l_.frames);
    p.png->loopCount = int(l_.numPlays);
    return p;
  }

  std::optional<ImageProperties> PropertiesAt(size_t i) const override {
    if (i >= Count()) return std::nullopt;
    const bool alpha = l_.colorType == 4 || l_.colorType == 6 || l_.trns;
    ImageProperties p = FrameProperties(l_.width, l_.height, l_.depth, alpha,
                                        (l_.colorType == 0 || l_.colorType == 4) ? "Gray" : "RGB");
    if (l_.orientation) p.orientation = l_.orientation;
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
    const ImageRef canvas =
        compositor_.Render(i, l_.width, l_.height, rects, FrameCompositor::DrawDecoded(rects, [&](size_t k, Bitmap& px) {
          const FrameRect& r = l_.frames[k].rect;
          return px.Allocate(r.width, r.height) && DecodeFrame(k, px);
        }));
    return ScaleCanvas(canvas, outW, outH);
  }

 private:
  // Decodes frame k, handing every row to deliver (in order, after all passes for interlaced
  // images). An interlaced frame with gridShift > 0 is read only as far as the passes whose
  // pixels lie on columns and rows that are multiples of 1 << gridShift (3: the first pass,
  // 2: three passes, 1: five), gathered in a grid. True when at least one row came.
  bool RunFrame(size_t k, bool sixteen, const std::function<void(uint32_t, uint8_t*)>& deliver, int gridShift = 0) {
    const uint32_t fw = l_.animated ? l_.frames[k].rect.width : l_.width;
    const uint32_t fh = l_.animated ? l_.frames[k].rect.height : l_.height;
    if (!WithinBufferRule(fw, fh)) return false;
    PngRowSink sink;
    sink.format = sixteen ? PngPixels::kRgba16 : PngPixels::kBgra8;
    const size_t px = sixteen ? 8 : 4;
    if (!l_.interlace) {
      sink.row = [&](int, uint32_t y, uint8_t* row) {
        deliver(y, row);
        return true;
      };
      return DecodePngRows(l_, k, sink).rows > 0;
    }
    // Interlaced rows arrive in passes: the frame (or the grid of the passes read) is
    // gathered first.
    const int shift = gridShift;
    const uint32_t gridW = (fw + (1u << shift) - 1) >> shift, gridH = (fh + (1u << shift) - 1) >> shift;
    const size_t gridRow = size_t(gridW) * px;
    std::vector<uint8_t> grid;
    if (shift != 3) {
      if (!BytesWithinBudget(uint64_t(gridRow) * gridH)) return false;
      try {
        grid.resize(gridRow * gridH);
      } catch (const std::bad_alloc&) {
        return false;
      }
    }
    sink.lastPass = shift == 3 ? 0 : shift == 2 ? 2 : shift == 1 ? 4 : 6;
    sink.row = [&](int pass, uint32_t i, uint8_t* row) {
      if (shift == 3) {
        deliver(i, row);
        return true;
      }
      const Adam7Pass& p = kAdam7[pass];
      const uint32_t gy = (p.y0 + i * p.dy) >> shift;
      uint8_t* dst = grid.data() + size_t(gy) * gridRow;
      const uint32_t cols = Adam7Cols(fw, pass);
      for (uint32_t j = 0; j < cols; ++j)
        std::memcpy(dst + size_t((p.x0 + j * p.dx) >> shift) * px, row + size_t(j) * px, px);
      return true;
    };
    const PngRowsResult r = DecodePngRows(l_, k, sink);
    if (r.rows == 0) return false;
    if (shift != 3)
      for (uint32_t y = 0; y < gridH; ++y) deliver(y, grid.data() + size_t(y) * gridRow);
    return true;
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
  return std::make_unique<PngCodec>(std::move(l));
}

}  // namespace plat::imageio
