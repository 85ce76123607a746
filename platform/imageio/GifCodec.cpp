// GIF: our own walk over the block structure gives the frame table; giflib decodes the LZW
// data of one frame at a time from a stream of header, colour table and that frame's blocks.
// Frames are composited on the logical screen by FrameCompositor.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "platform/imageio/CodecInternal.h"
#include "platform/imageio/FrameCompositor.h"
#include "platform/imageio/ImageLimits.h"

namespace plat::imageio {
namespace {

uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

struct GifFrame {
  FrameRect rect;
  size_t descStart = 0, dataEnd = 0;  // image descriptor up to the end of its data blocks
  bool interlaced = false;
  bool hasGce = false;
  int transparent = -1;
  double delay = 0;
};

struct GifLayout {
  uint32_t width = 0, height = 0;  // logical screen
  size_t headerEnd = 0;            // after the global colour table
  std::vector<GifFrame> frames;
  int loopCount = -1;
};

// Skips data sub-blocks from pos; returns the position after the terminator (or the end).
size_t SkipBlocks(const uint8_t* d, size_t n, size_t pos) {
  while (pos < n) {
    const uint8_t len = d[pos];
    if (len == 0) return pos + 1;
    pos += 1 + size_t(len);
  }
  return n;
}

bool ReadGifLayout(const uint8_t* d, size_t n, GifLayout& out) {
  if (n < 13) return false;
  out.width = Le16(d + 6);
  out.height = Le16(d + 8);
  const uint8_t packed = d[10];
  size_t pos = 13;
  if (packed & 0x80) pos += 3u * (2u << (packed & 7));
  if (pos > n) return false;
  out.headerEnd = pos;
  GifFrame pending;
  while (pos < n) {
    const uint8_t b = d[pos];
    if (b == 0x3B) break;
    if (b == 0x21) {
      if (pos + 2 > n) break;
      const uint8_t label = d[pos + 1];
      size_t p = pos + 2;
      if (label == 0xF9 && p + 6 <= n && d[p] >= 4) {
        const uint8_t f = d[p + 1];
        pending.hasGce = true;
        const int disposal = (f >> 2) & 7;
        pending.rect.disposal = disposal == 2 ? Disposal::kBackground : disposal == 3 ? Disposal::kPrevious : Disposal::kNone;
        pending.delay = Le16(d + p + 2) / 100.0;
        pending.transparent = (f & 1) ? d[p + 4] : -1;
      } else if (label == 0xFF && p + 12 <= n && d[p] == 11 && std::memcmp(d + p + 1, "NETSCAPE2.0", 11) == 0) {
        const size_t s = p + 12;
        if (s + 4 <= n && d[s] >= 3 && d[s + 1] == 1) out.loopCount = Le16(d + s + 2);
      }
      pos = SkipBlocks(d, n, p);
      continue;
    }
    if (b != 0x2C || pos + 10 > n) break;
    GifFrame f = pending;
    pending = GifFrame();
    f.descStart = pos;
    f.rect.x = Le16(d + pos + 1);
    f.rect.y = Le16(d + pos + 3);
    f.rect.width = Le16(d + pos + 5);
    f.rect.height = Le16(d + pos + 7);
    const uint8_t ip = d[pos + 9];
    f.interlaced = (ip & 0x40) != 0;
    f.rect.blendOver = true;
    size_t p = pos + 10;
    if (ip & 0x80) p += 3u * (2u << (ip & 7));
    if (p + 1 > n) break;
    f.dataEnd = SkipBlocks(d, n, p + 1);
    const bool cut = f.dataEnd >= n;
    out.frames.push_back(f);
    pos = f.dataEnd;
    if (cut) break;
  }
  if (out.frames.empty()) return false;
  if (out.width == 0 || out.height == 0) {
    // No logical screen: the first frame's extent stands in.
    const FrameRect& r = out.frames[0].rect;
    out.width = uint32_t(r.x) + r.width;
    out.height = uint32_t(r.y) + r.height;
  }
  return out.width > 0 && out.height > 0;
}

struct GifStream {
  const uint8_t* parts[3];
  size_t sizes[3];
  int cur = 0;
  size_t off = 0;
};

int ReadGif(GifFileType* gif, GifByteType* out, int want) {
  auto* s = static_cast<GifStream*>(gif->UserData);
  int got = 0;
  while (got < want && s->cur < 3) {
    const size_t take = std::min(size_t(want - got), s->sizes[s->cur] - s->off);
    std::memcpy(out + got, s->parts[s->cur] + s->off, take);
    got += int(take);
    s->off += take;
    if (s->off == s->sizes[s->cur]) {
      ++s->cur;
      s->off = 0;
    }
  }
  return got;
}

class GifCodec final : public Codec {
 public:
  GifCodec(const uint8_t* d, GifLayout l) : data_(d), l_(std::move(l)) {
    for (const auto& f : l_.frames) rects_.push_back(f.rect);
  }
  const char* Type() const override { return kTypeGIF; }
  size_t Count() const override { return l_.frames.size(); }

  SourceProperties Properties() const override {
    SourceProperties p;
    AnimationProperties a;
    a.canvasPixelWidth = l_.width;
    a.canvasPixelHeight = l_.height;
    if (l_.loopCount >= 0) a.loopCount = l_.loopCount;
    std::vector<FrameDelayProperties> info;
    for (const auto& f : l_.frames) info.push_back(Delays(f));
    a.frameInfo = std::move(info);
    p.gif = std::move(a);
    return p;
  }

  std::optional<ImageProperties> PropertiesAt(size_t i) const override {
    if (i >= Count()) return std::nullopt;
    ImageProperties p;
    p.pixelWidth = l_.width;
    p.pixelHeight = l_.height;
    p.depth = 8;
    p.hasAlpha = l_.frames[i].transparent >= 0;
    p.isFloat = false;
    p.colorModel = "RGB";
    p.gif = Delays(l_.frames[i]);
    return p;
  }

  ImageRef Decode(size_t i, uint32_t outW, uint32_t outH) override {
    if (i >= Count() || !outW || !outH || outW > l_.width || outH > l_.height) return nullptr;
    if (i == 0) {
      // The first frame needs no compositing: it streams into the output size.
      Bitmap out;
      if (!out.Allocate(outW, outH)) return nullptr;
      RowScaler scaler;
      if (!scaler.Start(l_.width, l_.height, &out)) return nullptr;
      const bool ok = DecodeFrame(0, [&](uint32_t y, const uint8_t* row) { scaler.PutRow(y, row); }, true);
      scaler.Finish();
      return ok ? out.ToImage() : nullptr;
    }
    const ImageRef canvas = compositor_.Render(i, l_.width, l_.height, rects_, FrameDecoder());
    return ScaleCanvas(canvas, outW, outH);
  }

  std::vector<FrameRect> FrameRects() const override { return rects_; }

  bool CopyCanvasRegion(size_t i, uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint8_t* dst,
                        size_t stride) override {
    if (i >= Count()) return false;
    return compositor_.CopyRegion(i, l_.width, l_.height, rects_, FrameDecoder(), x, y, w, h, dst, stride);
  }

 private:
  FrameCompositor::DecodeFn FrameDecoder() {
    return [this](size_t k, Bitmap& px) {
      const FrameRect& r = rects_[k];
      if (!px.Allocate(r.width, r.height)) return false;
      return DecodeFrame(k, [&](uint32_t y, const uint8_t* row) { std::memcpy(px.row(y), row, px.stride()); }, false);
    };
  }

  // A frame without a control extension has no delay: it counts as 0.
  static FrameDelayProperties Delays(const GifFrame& f) { return FrameDelays(f.delay); }

  // Decodes frame k. onCanvas: rows are canvas-wide and numbered on the canvas (the frame
  // placed at its rectangle, clipped); otherwise rows are the frame's own, top to bottom.
  template <typename Sink>
  bool DecodeFrame(size_t k, Sink&& sink, bool onCanvas) {
    const GifFrame& f = l_.frames[k];
    const uint32_t fw = f.rect.width, fh = f.rect.height;
    if (!fw || !fh) return onCanvas;  // an empty frame leaves a transparent canvas
    if (!WithinBufferRule(fw, fh)) return false;
    GifStream s;
    s.parts[0] = data_;
    s.sizes[0] = l_.headerEnd;
    s.parts[1] = data_ + f.descStart;
    s.sizes[1] = f.dataEnd - f.descStart;
    static const uint8_t kTrailer = 0x3B;
    s.parts[2] = &kTrailer;
    s.sizes[2] = 1;
    int err = 0;
    GifFileType* gif = DGifOpen(&s, ReadGif, &err);
    if (!gif) return false;
    GifRecordType rt;
    bool ok = false;
    // Interlaced frames arrive out of order: their indices are kept until every pass is in,
    // so the whole index plane is checked against the budget before it is allocated.
    if (f.interlaced && !BytesWithinBudget(uint64_t(fw) * fh)) {
      DGifCloseFile(gif, &err);
      return false;
    }
    std::vector<uint8_t> indices, bgra;
    try {
      indices.resize(f.interlaced ? size_t(fw) * fh : fw);
      bgra.resize(size_t(onCanvas ? l_.width : fw) * 4);
    } catch (const std::bad_alloc&) {
      DGifCloseFile(gif, &err);
      return false;
    }
    if (DGifGetRecordType(gif, &rt) == GIF_OK && rt == IMAGE_DESC_RECORD_TYPE && DGifGetImageDesc(gif) == GIF_OK) {
      const ColorMapObject* cm = gif->Image.ColorMap ? gif->Image.ColorMap : gif->SColorMap;
      uint8_t pal[256][4] = {};
      for (int c = 0; cm && c < cm->ColorCount && c < 256; ++c) {
        pal[c][0] = cm->Colors[c].Blue;
        pal[c][1] = cm->Colors[c].Green;
        pal[c][2] = cm->Colors[c].Red;
        pal[c][3] = 255;
      }
      if (f.transparent >= 0) std::memset(pal[f.transparent], 0, 4);
      auto emit = [&](uint32_t row, const uint8_t* idx) {
        if (onCanvas) {
          const uint64_t cy = uint64_t(f.rect.y) + row;
          if (cy >= l_.height) return;
          std::fill(bgra.begin(), bgra.end(), 0);
          const uint32_t x0 = std::min(f.rect.x, l_.width);
          const uint32_t x1 = uint32_t(std::min<uint64_t>(uint64_t(f.rect.x) + fw, l_.width));
          for (uint32_t x = x0; x < x1; ++x) std::memcpy(&bgra[size_t(x) * 4], pal[idx[x - f.rect.x]], 4);
          sink(uint32_t(cy), bgra.data());
        } else {
          for (uint32_t x = 0; x < fw; ++x) std::memcpy(&bgra[size_t(x) * 4], pal[idx[x]], 4);
          sink(row, bgra.data());
        }
      };
      if (!f.interlaced) {
        uint32_t y = 0;
        for (; y < fh; ++y) {
          if (DGifGetLine(gif, indices.data(), int(fw)) != GIF_OK) break;
          emit(y, indices.data());
        }
        ok = y > 0;
      } else {
        static const uint32_t start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
        bool broken = false;
        for (int pass = 0; pass < 4 && !broken; ++pass)
          for (uint32_t y = start[pass]; y < fh && !broken; y += step[pass])
            broken = DGifGetLine(gif, indices.data() + size_t(y) * fw, int(fw)) != GIF_OK;
        for (uint32_t y = 0; y < fh; ++y) emit(y, indices.data() + size_t(y) * fw);
        ok = true;
      }
    }
    DGifCloseFile(gif, &err);
    return ok;
  }

  const uint8_t* data_;
  GifLayout l_;
  std::vector<FrameRect> rects_;
  FrameCompositor compositor_;
};

}  // namespace

std::unique_ptr<Codec> OpenGif(const uint8_t* data, size_t size) {
  GifLayout l;
  if (!ReadGifLayout(data, size, l)) return nullptr;
  return std::make_unique<GifCodec>(data, std::move(l));
}

}  // namespace plat::imageio
