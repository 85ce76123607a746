// GIF: our own walk over the block structure gives the frame table; giflib decodes the LZW
// data of one frame at a time from a stream of header, colour table and that frame's blocks.
// Frames are composited on the logical screen by FrameCompositor. The LZW data of each frame
// stands alone, so while frames are drawn in order the colour indices of the next ones are
// decoded ahead on a few helper threads; only laying them on the canvas is sequential.
#include <gif_lib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/imageio/CodecInternal.h"
#include "platform/formats/ByteOrder.h"
#include "platform/imageio/FrameCompositor.h"
#include "platform/imageio/ImageLimits.h"

namespace plat::imageio {
namespace {

using plat::bytes::Le16;

std::atomic<bool> g_decodeAhead{true};
std::atomic<void (*)(size_t)> g_helperHook{nullptr};
std::atomic<bool> g_awaitQueued{false};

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
  ~GifCodec() override { StopHelpers(); }
  const char* Type() const override { return kTypeGIF; }
  size_t Count() const override { return l_.frames.size(); }

  SourceProperties Properties() const override {
    SourceProperties p;
    p.gif = CanvasAnimation(l_.width, l_.height, l_.frames);
    if (l_.loopCount >= 0) p.gif->loopCount = l_.loopCount;
    return p;
  }

  std::optional<ImageProperties> PropertiesAt(size_t i) const override {
    if (i >= Count()) return std::nullopt;
    ImageProperties p = FrameProperties(l_.width, l_.height, 8, l_.frames[i].transparent >= 0, "RGB");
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
      const GifFrame& f = l_.frames[0];
      if (f.rect.width && f.rect.height) {
        std::vector<uint8_t> bgra;
        try {
          bgra.resize(size_t(l_.width) * 4);
        } catch (const std::bad_alloc&) {
          return nullptr;
        }
        const uint32_t x0 = std::min(f.rect.x, l_.width);
        const uint32_t x1 = uint32_t(std::min<uint64_t>(uint64_t(f.rect.x) + f.rect.width, l_.width));
        const bool ok = DecodeInline(0, [&](uint32_t row, const uint8_t* idx) {
          const uint64_t cy = uint64_t(f.rect.y) + row;
          if (cy >= l_.height) return;
          std::fill(bgra.begin(), bgra.end(), 0);
          for (uint32_t x = x0; x < x1; ++x) std::memcpy(&bgra[size_t(x) * 4], &pal_[idx[x - f.rect.x]], 4);
          scaler.PutRow(uint32_t(cy), bgra.data());
        });
        if (!ok) return nullptr;
      }
      scaler.Finish();
      return out.ToImage();
    }
    const ImageRef canvas = compositor_.Render(i, l_.width, l_.height, rects_, FrameDrawer());
    return ScaleCanvas(canvas, outW, outH);
  }

  std::vector<FrameRect> FrameRects() const override { return rects_; }

  bool CopyCanvasRegion(size_t i, uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint8_t* dst,
                        size_t stride) override {
    if (i >= Count()) return false;
    return compositor_.CopyRegion(i, l_.width, l_.height, rects_, FrameDrawer(), x, y, w, h, dst, stride);
  }

 private:
  // Frames go from their colour indices straight onto the canvas: a GIF pixel is opaque or
  // fully transparent, so blending over is a copy of every pixel whose colour is not the
  // transparent one (a word of 0 in the palette), and no bitmap of the frame is needed.
  FrameCompositor::DrawFn FrameDrawer() {
    return [this](size_t k, Bitmap& canvas) {
      const FrameRect& r = rects_[k];
      // The work of a frame is what its rectangle holds: one that would not fit the decode
      // budget as a bitmap of its own is refused.
      if (!WithinBudget(r.width, r.height)) return;
      const uint32_t x0 = std::min(r.x, canvas.width);
      const uint32_t x1 = uint32_t(std::min<uint64_t>(uint64_t(r.x) + r.width, canvas.width));
      auto lay = [&](uint32_t row, const uint8_t* idx, const uint32_t* pal) {
        const uint64_t cy = uint64_t(r.y) + row;
        if (cy >= canvas.height) return;
        uint8_t* d = canvas.row(uint32_t(cy)) + size_t(x0) * 4;
        const uint8_t* s = idx + (x0 - r.x);
        for (uint32_t x = x0; x < x1; ++x, d += 4, ++s)
          if (const uint32_t v = pal[*s]) std::memcpy(d, &v, 4);
      };
      if (std::unique_ptr<Plane> p = TakePlane(k)) {
        for (uint32_t y = 0; y < p->rows; ++y) lay(y, p->idx.data() + size_t(y) * r.width, p->pal);
        GiveBack(std::move(p));
        return;
      }
      DecodeInline(k, [&](uint32_t row, const uint8_t* idx) { lay(row, idx, pal_); });
    };
  }

  // A frame without a control extension has no delay: it counts as 0.
  static FrameDelayProperties Delays(const GifFrame& f) { return FrameDelays(f.delay); }

  // Frame k decoded on this thread, a row at a time into indices_ (an interlaced frame's
  // whole plane, given back afterwards), with its colours in pal_.
  template <typename RowFn>
  bool DecodeInline(size_t k, RowFn&& row) {
    const GifFrame& f = l_.frames[k];
    const uint32_t got = DecodeIndices(k, pal_, indices_, false, nullptr, row);
    if (f.interlaced) std::vector<uint8_t>().swap(indices_);
    return got > 0;
  }

  // Runs giflib over frame k: fills pal with its colours as premultiplied BGRA words (0 for
  // the transparent index and for indices past the table). Rows of indices go into buf: with
  // whole set, each at its place in a plane of the frame's size; otherwise one row at a time,
  // handed to row(y, indices), y counted in the frame, top to bottom (after every pass when
  // the frame is interlaced, whose whole plane buf always holds). Returns how many rows came
  // (every row of an interlaced frame: those the data does not reach keep index 0, as a
  // decoder that shows passes would); 0 for an empty or broken frame or when stop is set.
  // Touches only its arguments and the unchanging layout, so helpers run it at once.
  template <typename RowFn>
  uint32_t DecodeIndices(size_t k, uint32_t* pal, std::vector<uint8_t>& buf, bool whole,
                         const std::atomic<bool>* stop, RowFn&& row) const {
    const GifFrame& f = l_.frames[k];
    const uint32_t fw = f.rect.width, fh = f.rect.height;
    if (!fw || !fh) return 0;
    if (!WithinBufferRule(fw, fh)) return 0;
    const bool plane = whole || f.interlaced;
    // A frame whose indices are kept until every row is in has its whole plane checked
    // against the budget before it is allocated.
    if (plane && !BytesWithinBudget(uint64_t(fw) * fh)) return 0;
    const size_t need = plane ? size_t(fw) * fh : fw;
    try {
      if (buf.size() < need) buf.resize(need);
    } catch (const std::bad_alloc&) {
      return 0;
    }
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
    if (!gif) return 0;
    auto stopped = [stop] { return stop && stop->load(std::memory_order_relaxed); };
    GifRecordType rt;
    uint32_t got = 0;
    if (DGifGetRecordType(gif, &rt) == GIF_OK && rt == IMAGE_DESC_RECORD_TYPE && DGifGetImageDesc(gif) == GIF_OK) {
      const ColorMapObject* cm = gif->Image.ColorMap ? gif->Image.ColorMap : gif->SColorMap;
      std::fill(pal, pal + 256, 0u);
      for (int c = 0; cm && c < cm->ColorCount && c < 256; ++c) {
        const uint8_t bgra[4] = {cm->Colors[c].Blue, cm->Colors[c].Green, cm->Colors[c].Red, 255};
        std::memcpy(&pal[c], bgra, 4);
      }
      if (f.transparent >= 0) pal[f.transparent] = 0;
      uint8_t* idx = buf.data();
      if (!f.interlaced) {
        uint32_t y = 0;
        for (; y < fh && !stopped(); ++y) {
          uint8_t* line = whole ? idx + size_t(y) * fw : idx;
          if (DGifGetLine(gif, line, int(fw)) != GIF_OK) break;
          if (!whole) row(y, static_cast<const uint8_t*>(line));
        }
        got = y;
      } else {
        std::fill(buf.begin(), buf.begin() + need, uint8_t(0));
        static const uint32_t start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
        bool broken = false;
        for (int pass = 0; pass < 4 && !broken; ++pass)
          for (uint32_t y = start[pass]; y < fh && !broken; y += step[pass])
            broken = stopped() || DGifGetLine(gif, idx + size_t(y) * fw, int(fw)) != GIF_OK;
        if (!whole)
          for (uint32_t y = 0; y < fh; ++y) row(y, static_cast<const uint8_t*>(idx + size_t(y) * fw));
        got = fh;
      }
    }
    DGifCloseFile(gif, &err);
    return stopped() ? 0 : got;
  }

  // Decoding ahead. A plane is the colour indices and colours of one frame; the planes of
  // the frames after the one drawn last are queued for the helpers, up to kAhead frames and
  // kept within one canvas of BGRA bytes (the buffers of queued, busy, ready and spare planes
  // together), so the memory ahead stays below one more frame.
  struct Plane {
    enum State { kQueued, kBusy, kReady } state = kQueued;
    size_t frame = 0;
    bool dropped = false;  // left the window while a helper had it: the helper frees it
    uint32_t rows = 0;
    std::vector<uint8_t> idx;
    uint32_t pal[256];
  };
  static constexpr size_t kAhead = 16;
  static constexpr unsigned kMaxHelpers = 3;

  uint64_t AheadLimit() const { return uint64_t(l_.width) * l_.height * 4; }
  // How many frames after k frame j comes, counted round the end: a player that loops
  // draws frame 0 after the last one.
  size_t Ahead(size_t k, size_t j) const { return (j + l_.frames.size() - k) % l_.frames.size(); }

  // The plane of frame k when a helper has it or has done it (waiting for it then); null when
  // it was not decoded ahead, and the caller decodes k itself. Also moves the window ahead
  // to the frames after k.
  std::unique_ptr<Plane> TakePlane(size_t k) {
    if (!StartHelpers()) return nullptr;
    std::unique_lock<std::mutex> lock(mu_);
    if (g_awaitQueued.load(std::memory_order_relaxed)) AwaitQueued(k, lock);
    std::unique_ptr<Plane> mine;
    for (auto it = planes_.begin(); it != planes_.end();) {
      Plane& p = **it;
      const bool inWindow = Ahead(k, p.frame) <= kAhead;
      if (p.frame == k && p.state != Plane::kQueued && !mine) {
        mine = std::move(*it);
        mine->dropped = false;
        it = planes_.erase(it);
      } else if (!inWindow || p.frame == k) {
        if (p.state == Plane::kBusy) {
          p.dropped = true;
          ++it;
        } else {
          Recycle(std::move(p.idx));
          it = planes_.erase(it);
        }
      } else {
        ++it;
      }
    }
    const size_t queued = Schedule(k);
    if (queued == 1) work_.notify_one();
    else if (queued > 1) work_.notify_all();
    if (mine) {
      waiting_ = true;
      done_.wait(lock, [&] { return mine->state == Plane::kReady; });
      waiting_ = false;
      if (mine->rows == 0) {
        Recycle(std::move(mine->idx));
        mine.reset();  // broken ahead: the caller's own decode gives the same (nothing)
      }
    }
    return mine;
  }

  // Tests only: a plane of frame k still queued is left to the helpers, so what they do with
  // it does not depend on how soon they were scheduled.
  void AwaitQueued(size_t k, std::unique_lock<std::mutex>& lock) {
    for (const auto& q : planes_) {
      if (q->frame != k || q->state != Plane::kQueued || q->dropped) continue;
      const Plane* wanted = q.get();
      waiting_ = true;
      done_.wait(lock, [&] { return wanted->state == Plane::kReady; });
      waiting_ = false;
      return;
    }
  }

  // A drawn plane's buffer goes back for the next one.
  void GiveBack(std::unique_ptr<Plane> p) {
    std::lock_guard<std::mutex> lock(mu_);
    Recycle(std::move(p->idx));
  }

  // Under mu_. Never throws: helpers call it, and a spare that cannot be kept is freed.
  void Recycle(std::vector<uint8_t> buf) noexcept {
    if (buf.capacity() == 0) return;
    if (spare_.size() < kMaxHelpers + 1) {
      try {
        spare_.push_back(std::move(buf));
        return;
      } catch (const std::bad_alloc&) {
      }
    }
    aheadBytes_ -= buf.capacity();
  }

  // Under mu_: queues the frames after k not queued yet, in order, while they fit; returns
  // how many. The window is refilled once half of it is drawn, so helpers wake in bursts.
  size_t Schedule(size_t k) {
    const size_t n = l_.frames.size();
    if (planes_.size() > kAhead / 2) return 0;
    size_t queued = 0;
    for (size_t d = 1; d <= kAhead && d < n; ++d) {
      const size_t j = (k + d) % n;
      bool have = false;
      for (const auto& p : planes_) have = have || (p->frame == j && !p->dropped);
      if (have) continue;
      const FrameRect& r = rects_[j];
      const uint64_t need = uint64_t(r.width) * r.height;
      if (need == 0 || !WithinBudget(r.width, r.height) || need > AheadLimit()) continue;
      std::vector<uint8_t> buf;
      for (size_t s = 0; s < spare_.size(); ++s)
        if (spare_[s].capacity() >= need) {
          buf = std::move(spare_[s]);
          spare_.erase(spare_.begin() + std::ptrdiff_t(s));
          break;
        }
      while (buf.capacity() == 0 && aheadBytes_ + need > AheadLimit() && !spare_.empty()) {
        aheadBytes_ -= spare_.back().capacity();
        spare_.pop_back();
      }
      if (buf.capacity() == 0) {
        if (aheadBytes_ + need > AheadLimit()) return queued;
        try {
          buf.reserve(size_t(need));
        } catch (const std::bad_alloc&) {
          return queued;
        }
        aheadBytes_ += buf.capacity();
      }
      buf.clear();
      auto p = std::make_unique<Plane>();
      p->frame = j;
      p->idx = std::move(buf);
      planes_.push_back(std::move(p));
      ++queued;
    }
    return queued;
  }

  // Helpers start with the first frame drawn in order from a file of more than two frames;
  // false when there are none (one core, or no thread could be made).
  bool StartHelpers() {
    if (!g_decodeAhead.load(std::memory_order_relaxed)) return false;
    if (helpersTried_) return !helpers_.empty();
    helpersTried_ = true;
    const unsigned cores = std::thread::hardware_concurrency();
    if (l_.frames.size() < 3 || cores < 2 || !BytesWithinBudget(AheadLimit() * 3)) return false;
    const unsigned n = std::min(kMaxHelpers, cores - 1);
    try {
      for (unsigned i = 0; i < n; ++i) helpers_.emplace_back([this] { HelperLoop(); });
    } catch (const std::system_error&) {
    }
    return !helpers_.empty();
  }

  void HelperLoop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      Plane* p = nullptr;
      work_.wait(lock, [&] {
        if (stop_.load(std::memory_order_relaxed)) return true;
        for (const auto& q : planes_)
          if (q->state == Plane::kQueued) return (p = q.get()) != nullptr;
        return false;
      });
      if (!p) return;
      p->state = Plane::kBusy;
      lock.unlock();
      uint32_t rows = 0;
      // Whatever fails here leaves the plane empty, and the drawing thread decodes the frame
      // itself; an exception must not leave the helper.
      try {
        if (void (*hook)(size_t) = g_helperHook.load()) hook(p->frame);
        rows = DecodeIndices(p->frame, p->pal, p->idx, true, &stop_, [](uint32_t, const uint8_t*) {});
      } catch (...) {
        rows = 0;
      }
      lock.lock();
      p->rows = rows;
      p->state = Plane::kReady;
      if (p->dropped) {
        for (auto it = planes_.begin(); it != planes_.end(); ++it)
          if (it->get() == p) {
            Recycle(std::move(p->idx));
            planes_.erase(it);
            break;
          }
      }
      if (waiting_) done_.notify_one();
    }
  }

  void StopHelpers() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_.store(true, std::memory_order_relaxed);
    }
    work_.notify_all();
    for (auto& t : helpers_) t.join();
  }

  const uint8_t* data_;
  GifLayout l_;
  std::vector<FrameRect> rects_;
  FrameCompositor compositor_;
  std::vector<uint8_t> indices_;
  uint32_t pal_[256] = {};

  std::mutex mu_;
  std::condition_variable work_;  // helpers wait for queued planes
  std::condition_variable done_;  // the drawing thread waits for a busy plane
  bool waiting_ = false;          // the drawing thread is in done_
  std::list<std::unique_ptr<Plane>> planes_;  // in the order they are wanted
  std::vector<std::vector<uint8_t>> spare_;
  uint64_t aheadBytes_ = 0;  // capacity of every plane buffer, spares included
  std::atomic<bool> stop_{false};
  bool helpersTried_ = false;
  std::vector<std::thread> helpers_;
};

}  // namespace

void SetGifDecodeAheadForTesting(bool on) { g_decodeAhead.store(on); }
void SetGifHelperHookForTesting(void (*hook)(size_t frame)) { g_helperHook.store(hook); }
void SetGifAwaitHelpersForTesting(bool on) { g_awaitQueued.store(on); }

std::unique_ptr<Codec> OpenGif(const uint8_t* data, size_t size) {
  GifLayout l;
  if (!ReadGifLayout(data, size, l)) return nullptr;
  return std::make_unique<GifCodec>(data, std::move(l));
}

}  // namespace plat::imageio
