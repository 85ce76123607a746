/*
 * Decodes animated images by container. DecodeAnimation sniffs the first bytes and hands the data,
 * the memory budget and the token to one decoder, which either fills the set with resident frames
 * or attaches a stream when those frames would exceed the budget. The GIF path keeps frame
 * rectangles plus occasional full-canvas keyframes; the APNG path keeps whole canvases and falls
 * back to the GIF path when its own decoding does not succeed. On failure DecodeAnimation cancels
 * any stream and empties the set, so the decoders may leave partial results behind.
 */
#include "core/anim/AnimDecode.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/anim/AnimProducers.h"
#include "core/anim/AnimStream.h"
#include "core/anim/Ugoira.h"
#include "platform/graphics/BitmapContext.h"
#include "platform/graphics/Image.h"
#include "platform/imageio/ImageProperties.h"
#include "platform/imageio/ImageSource.h"
#include "platform/formats/PngChunks.h"
#include "platform/formats/Signatures.h"

namespace pellcore {

namespace anim {

int SniffContainer(const uint8_t* d, size_t n) {
  // Twelve bytes are the least that can identify a WebP: "RIFF", a four-byte size and "WEBP".
  if (!d || n <= 11) return 5;
  namespace sig = plat::formats::sig;
  if (sig::IsGif(d, n)) return 0;
  if (sig::IsPng(d, n)) return 1;
  if (sig::IsWebP(d, n)) return 2;
  if (sig::IsAvif(d, n)) return 3;
  if (LooksLikeZipContainer(d, n)) return 4;
  return 5;
}

// Chooses keyframes so that rebuilding a frame replays a bounded run of rectangles. A keyframe
// comes at the earliest on the 8th frame since the last one, once the rectangles add up to more
// than a canvas, and at the latest on the 64th. With a canvas of 100 bytes and 11 rectangles of
// 10, the sum first exceeds 100 at index 10, which becomes the keyframe; projected is then 100 +
// 110 + 100 = 310.
std::vector<uint8_t> PlanKeyframes(const std::vector<uint64_t>& rectBytes, uint64_t canvasBytes,
                                   uint64_t& projected) {
  std::vector<uint8_t> flags(rectBytes.size(), 0);
  projected = canvasBytes;
  uint64_t since = 0;
  size_t count = 0;
  for (size_t j = 0; j < rectBytes.size(); ++j) {
    projected += rectBytes[j];
    bool key = false;
    if (count >= 63) {
      key = true;
    } else {
      since += rectBytes[j];
      if (count >= 7 && since > canvasBytes) key = true;
      else ++count;
    }
    if (key) {
      flags[j] = 1;
      projected += canvasBytes;
      since = 0;
      count = 0;
    }
  }
  return flags;
}

bool CopyFrameImage(const plat::Image& image, uint8_t* canvas, uint32_t width, uint32_t height) {
  const size_t rowBytes = size_t(width) * 4;
  // An image smaller than the canvas leaves the remainder transparent; a larger one is cropped to
  // it below.
  std::memset(canvas, 0, rowBytes * height);
  if (image.pixelFormat() == plat::PixelFormat::kBGRA8Premultiplied) {
    const size_t w = std::min<size_t>(image.width(), width), h = std::min<size_t>(image.height(), height);
    for (size_t y = 0; y < h; ++y) std::memcpy(canvas + y * rowBytes, image.row(y), w * 4);
    return true;
  }
  auto ctx = plat::BitmapContext::Create(canvas, width, height, 8, rowBytes, plat::ColorSpace(plat::ColorSpaceName::kSRGB),
                                         plat::kBGRA8PremulInfo);
  if (!ctx) return false;
  // Copy mode replaces the destination instead of blending, and with the image drawn at its own
  // size no interpolation is wanted. For a canvas 100 high and an image 80 high the rectangle
  // starts at y = 20, so its top edge meets the canvas top.
  ctx->SetBlendMode(plat::BlendMode::kCopy);
  ctx->SetInterpolationQuality(plat::InterpolationQuality::kNone);
  const double w = double(image.width()), h = double(image.height());
  ctx->DrawImage(plat::Rect(0, double(height) - h, w, h), image);  // user space counts y from the bottom
  return true;
}

bool DecodeGifEntry(SharedBytes data, size_t size, bool isGif, uint64_t budget, AnimSet& set,
                    const CancelToken* token, const char*& mode) {
  std::unique_ptr<WicAnimReader> reader = OpenImageIOAnimReader(std::move(data), size, isGif, token);
  if (!reader) return false;
  const uint32_t cw = reader->CanvasW(), ch = reader->CanvasH();
  const uint64_t S = SafeCalcImageBuffer(cw, ch);
  if (S == 0) return false;
  const size_t n = reader->Count();
  std::vector<uint64_t> rects(n);
  // The plan needs just the frame sizes, so the choice between resident and stream is made before
  // any pixels are decoded. The product is widened to 64 bits first.
  for (size_t j = 0; j < n; ++j) {
    const WicFrameMeta& m = reader->MetaAt(j);
    rects[j] = uint64_t(m.width) * m.height * 4;
  }
  uint64_t projected = 0;
  const std::vector<uint8_t> keyframe = PlanKeyframes(rects, S, projected);
  if (projected > budget) {
    // Set before the checks that can still fail, so the final log line names the path that was
    // tried.
    mode = "stream";
    perf::Log("decode", "anim gif projectedMB=%.1f > budgetMB=%llu — 스트리밍 폴백", double(projected) / double(1 << 20),
              static_cast<unsigned long long>(budget >> 20));
    if (!FrameFitsStream(S, budget)) return false;
    // The reader moves into the producer, which decodes from it later; the canvas size was copied
    // out beforehand.
    return EnterStreamMode(set, CreateWicAnimProducer(std::move(reader)), budget, cw, ch, token);
  }
  mode = "resident";
  // The working canvas follows the playback state from frame to frame, starting transparent, so
  // that keyframes can be copied from it.
  std::vector<uint8_t> canvas(size_t(S), 0);
  set.frames.reserve(n);
  uint64_t kept = 0;
  for (size_t i = 0; i < reader->Count(); ++i) {
    if (IsStale(token)) break;
    const WicFrameMeta& m = reader->MetaAt(i);
    AnimFrame frame;
    frame.delayMs = uint32_t(m.delayMs);
    frame.x = int32_t(m.x);
    frame.y = int32_t(m.y);
    frame.blend = uint8_t(AnimBlend::CopyNonZeroAlpha);
    frame.disposal = m.disposal;
    const uint64_t R = SafeCalcImageBuffer(m.width, m.height);
    if (R != 0) {
      SharedBytes px = AllocateSharedBytes(size_t(R));
      // Running out of memory ends the loop but keeps the frames so far, and two of them are
      // enough for success.
      if (!px) break;
      // A frame whose pixels cannot be read is still added, without an image, so its delay is kept
      // and later indices stay in step with the reader and the keyframe flags.
      if (reader->ReadFramePixels(i, px.get())) {
        frame.image.pixels = std::move(px);
        frame.image.width = frame.image.originalWidth = m.width;
        frame.image.height = frame.image.originalHeight = m.height;
        frame.image.stride = m.width * 4;
        frame.image.animated = true;
        AnimCompositeRect(canvas.data(), cw, ch, frame.image.pixels.get(), m.x, m.y, m.width, m.height,
                          AnimBlend(frame.blend));
        kept += R;
      }
    }
    // The copy is taken after the frame is drawn and before its disposal, so it holds the canvas
    // as shown. If memory is short the keyframe is left out and decoding goes on.
    if (keyframe[i]) {
      SharedBytes copy = AllocateSharedBytes(size_t(S));
      if (copy) {
        std::memcpy(copy.get(), canvas.data(), size_t(S));
        AnimKeyframe k;
        k.frameIndex = uint32_t(set.frames.size());
        k.canvas.pixels = std::move(copy);
        k.canvas.width = k.canvas.originalWidth = cw;
        k.canvas.height = k.canvas.originalHeight = ch;
        k.canvas.stride = cw * 4;
        k.canvas.animated = true;
        set.keyframes.push_back(std::move(k));
      }
    }
    // Disposal 2 clears the rectangle for the next frame, hence after the keyframe copy. The size
    // comes from the frame image, which is filled in above only if pixels were read.
    if (frame.disposal == 2)
      AnimClearRect(canvas.data(), cw, ch, m.x, m.y, frame.image.width, frame.image.height);
    set.frames.push_back(std::move(frame));
  }
  set.canvasWidth = cw;
  set.canvasHeight = ch;
  perf::Log("decode", "anim resident-diff frames=%zu diffMB=%.1f kf=%zu canvas=%ux%u", set.frames.size(),
            double(kept) / double(1 << 20), set.keyframes.size(), cw, ch);
  return set.frames.size() >= 2 && !IsStale(token);
}

namespace {

bool DecodeApngEntry(SharedBytes data, size_t size, uint64_t budget, AnimSet& set, const CancelToken* token,
                     const char*& mode) {
  uint32_t w = 0, h = 0;
  size_t n = 0;
  if (ApngPrescan(data.get(), size, w, h, n) && n > 1) {
    const uint64_t S = SafeCalcImageBuffer(w, h);
    if (S == 0) return false;
    // Resident APNG frames are whole canvases, so the cost is canvas size times frame count: 60
    // frames of 1000 x 1000 at 4 bytes a pixel take 240,000,000 bytes.
    if (S * n > budget) {
      mode = "stream";
      if (!FrameFitsStream(S, budget)) return false;
      return EnterStreamMode(set, CreateApngAnimProducer(data, size), budget, w, h, token);
    }
    mode = "resident";
    if (DecodeApngFrames(data.get(), size, set.frames, token)) {
      set.canvasWidth = w;
      set.canvasHeight = h;
      // The frames are already composed over the full canvas, so no offset, blending or disposal
      // may be applied to them again.
      for (AnimFrame& f : set.frames) f.x = f.y = 0, f.blend = 0, f.disposal = 0;
      return true;
    }
    // A cancelled decode also returns false, but must not start the fallback. Otherwise the
    // partial frames are dropped so that the fallback begins with an empty set.
    if (IsStale(token)) return false;
    set.Clear();
  }
  if (IsStale(token)) return false;
  perf::Log("decode", "apng wuffs 미달 — WIC 폴백");
  return DecodeGifEntry(std::move(data), size, false, budget, set, token, mode);
}

}  // namespace

}  // namespace anim

bool DecodeApngFrames(const uint8_t* data, size_t size, std::vector<AnimFrame>& out, const CancelToken* token) {
  uint32_t w = 0, h = 0;
  size_t n = 0;
  if (!data || size == 0 || !ApngPrescan(data, size, w, h, n)) return false;
  const uint64_t S = SafeCalcImageBuffer(w, h);
  if (S == 0) return false;
  plat::formats::PngLayout layout;
  if (!plat::formats::ReadPngLayout(data, size, layout)) return false;
  const auto source = plat::ImageSource::CreateWithData(data, size);
  if (!source || source->Type() != plat::kTypePNG) return false;
  // The prescan and the image source count frames separately; the smaller count keeps the index
  // valid for the source.
  n = std::min<size_t>(n, source->Count());
  plat::ImageOptions options;
  options.shouldCache = false;
  for (size_t i = 0; i < n; ++i) {
    // Cancellation and the failures below end the loop with the earlier frames kept in out; the
    // result then depends on how many there are.
    if (IsStale(token)) break;
    const plat::ImageRef image = source->CreateImageAtIndex(i, options);
    if (!image) break;
    SharedBytes px = AllocateSharedBytes(size_t(S));
    if (!px || !anim::CopyFrameImage(*image, px.get(), w, h)) break;
    AnimFrame f;
    f.image.pixels = std::move(px);
    f.image.width = f.image.originalWidth = w;
    f.image.height = f.image.originalHeight = h;
    f.image.stride = w * 4;
    f.image.animated = true;
    // The source supplies the pixels, while the delay comes from the separately parsed layout; 100
    // ms stands in where the layout has no entry for the frame.
    f.delayMs = layout.animated && i < layout.frames.size() ? ApngDelayMs(layout.frames[i].delay) : 100;
    out.push_back(std::move(f));
  }
  // Frames already in out would count towards the two required, so pass it empty. On false it may
  // hold frames, which the caller has to discard.
  return out.size() >= 2 && !IsStale(token);
}

std::unique_ptr<WicAnimReader> OpenWicAnimReader(SharedBytes data, size_t size, bool isGif,
                                                 const CancelToken* token) {
  return OpenImageIOAnimReader(std::move(data), size, isGif, token);
}

bool DecodeAnimation(SharedBytes data, size_t size, AnimSet& set, const CancelToken* token) {
  set.Clear();
  if (size == 0 || !data) return false;
  const double start = QpcNowMs();
  const char* mode = "none";
  // Sniffed before the switch, because the cases move data away.
  const int container = anim::SniffContainer(data.get(), size);
  const uint64_t budget = AnimBudgetBytes();
  bool ok = false;
  try {
    switch (container) {
      case 0: ok = anim::DecodeGifEntry(std::move(data), size, true, budget, set, token, mode); break;
      case 1: ok = anim::DecodeApngEntry(std::move(data), size, budget, set, token, mode); break;
      case 2: ok = anim::DecodeWebpAnimation(std::move(data), size, budget, set, token, mode); break;
      case 3: ok = anim::DecodeAvifAnimation(std::move(data), size, budget, set, token, mode); break;
      case 4: ok = DecodeUgoiraAnimation(std::move(data), size, budget, set, token, mode); break;
      default: break;
    }
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    // The stream is told to stop before the set lets go of it.
    if (set.stream) set.stream->Cancel();
    set.Clear();
  }
  // Streamed frames are not in set.frames, so the logged count is taken from the stream when there
  // is one.
  const size_t frames = set.stream ? set.stream->FrameCount() : set.frames.size();
  perf::Log("decode", "anim frames=%zu mode=%s budgetMB=%llu %.1fms ok=%d (container=%d)", frames, mode,
            static_cast<unsigned long long>(budget >> 20), QpcNowMs() - start, ok ? 1 : 0, container);
  return ok;
}

}  // namespace pellcore
