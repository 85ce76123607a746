// The decode thread: for each request it answers from what is already decoded when it can,
// shows a quick low-resolution preview of a slow image, gives way to a newer request, and
// otherwise decodes at the display target, caches and publishes.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "arc/ArchivePool.h"
#include "core/DecodeSettings.h"
#include "core/ExtensionSets.h"
#include "core/ImageLoader.h"
#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/SourceRead.h"
#include "core/browse/FileList.h"
#include "core/browse/ThumbDiskCache.h"
#include "core/browse/ThumbWorkerPool.h"
#include "core/decoders/JpegDecoder.h"
#include "core/engine/DecodeSteps.h"
#include "core/engine/Engine.h"

namespace pellcore {
namespace {

constexpr double kMinShowMs = 200.0;
constexpr double kNeverMs = 1e18;
constexpr uint32_t kPreviewBox = 320;
constexpr uint32_t kPreviewMaxWidth = 700;
constexpr auto kCoalesceWait = std::chrono::milliseconds(16);

// Test delay before publishing a path request whose list index is unknown: 1..5000 ms from
// the leading digits of "PELLORA_ANCHOR_PUBLISH_DELAY_MS", read once; 0 = none.
uint32_t AnchorPublishDelayMs() {
  static const uint32_t ms = [] {
    const char* v = std::getenv("PELLORA_ANCHOR_PUBLISH_DELAY_MS");
    if (!v || !*v || std::strlen(v) > 15 || *v < '0' || *v > '9') return 0u;
    const unsigned long n = std::strtoul(v, nullptr, 10);
    return n >= 1 && n <= 5000 ? uint32_t(n) : 0u;
  }();
  return ms;
}

// |w/h - W/H| / (W/H) > 10 %.
bool AspectDiffers(uint32_t w, uint32_t h, uint32_t W, uint32_t H) {
  if (!w || !h || !W || !H) return false;
  const double a = double(w) / h, b = double(W) / H;
  return std::fabs(a - b) / b > 0.1;
}

void HalveToPreviewWidth(ImageData& image) {
  while (image.Valid() && image.width > kPreviewMaxWidth) {
    const uint32_t before = image.width;
    BoxFilterHalf(image);
    if (image.width == before) break;  // no memory for the halved copy
  }
}

bool IsFullSize(const ImageData& image) {
  return image.originalWidth == 0 || uint64_t(image.width) * 10 >= uint64_t(image.originalWidth) * 9;
}

// Calls InflightEnd for the index this thread registered, however the request ends.
class InflightGuard {
 public:
  explicit InflightGuard(std::function<void(int32_t)> end) : end_(std::move(end)) {}
  ~InflightGuard() {
    if (index_ >= 0) end_(index_);
  }
  InflightGuard(const InflightGuard&) = delete;
  InflightGuard& operator=(const InflightGuard&) = delete;
  void Own(int32_t index) { index_ = index; }

 private:
  std::function<void(int32_t)> end_;
  int32_t index_ = -1;
};

}  // namespace

void Engine::DecodeThreadMain() {
  pellarc::ScopedAcquirePriority priority;
  for (;;) {
    if (decodeHold_) decodeHold_(DecodeHold::BeforeTake);
    Request r;
    {
      std::unique_lock<std::mutex> lock(requestMutex_);
      requestCv_.wait(lock, [this] { return hasPending_ || decodeQuit_; });
      if (decodeQuit_) break;
      r = std::move(pendingRequest_);
      hasPending_ = false;
    }
    Request failed;
    failed.epoch = r.epoch;
    failed.listGeneration = r.listGeneration;
    failed.seq = r.seq;
    failed.index = r.index;
    failed.byPath = r.byPath;
    try {
      ProcessRequest(std::move(r));
    } catch (...) {
      DecodeThrew(failed);
    }
  }
}

// A request whose work threw (no memory) fails as a file that cannot be decoded does,
// unless a newer one took its place; the thread goes on with the next.
void Engine::DecodeThrew(const Request& r) noexcept {
  if (epoch_.load() != r.epoch || listGeneration_.load() != r.listGeneration) return;
  // Each step on its own: the event matters most, and none may stop the next.
  try {
    if (!r.byPath) PreloadMarkFailed(r.index);
  } catch (...) {
  }
  try {
    EmitDecodeFailed(r, 0);
  } catch (...) {
  }
  try {
    perf::Log("nav", "decode-fail exception seq=%u idx=%d", r.seq, r.index);
  } catch (...) {
  }
}

bool Engine::DiskThumbnail(const std::wstring& path, ImageData& out) {
  thumbdisk::Initialize();
  const thumbdisk::ThumbKey key = ThumbWorkerPool::MakeCellKey(path);
  if (key.IsZero()) return false;
  ImageData thumb;
  if (!thumbdisk::Get(key, thumb, nullptr) || !thumb.Valid()) return false;
  out = std::move(thumb);
  return true;
}

void Engine::NoteDecodedBytes(const ImageData& image) {
  const double bytes = double(image.stride) * image.height;
  const double avg = avgDecodedBytes_.load(std::memory_order_relaxed);
  avgDecodedBytes_.store((bytes * 3 + avg * 7) / 10, std::memory_order_relaxed);
}

void Engine::ProcessRequest(Request r) {
  ReapRetiredAnimStreams();
  if (r.isAnimation) {
    ProcessAnimationRequest(r);
    return;
  }
  const double t0 = QpcNowMs();
  PinState pin;
  pin.lastShownMs = &lastShownMs_;
  pin.minShowMs = kMinShowMs;
  pin.seq = r.seq;
  pin.index = r.index;
  CancelToken token;
  token.epochNow = &epoch_;
  token.epochAtRequest = r.epoch;
  token.generationNow = &listGeneration_;
  token.generationAtRequest = r.listGeneration;
  token.pin = &pin;
  const uint64_t cacheGen = cache_.Generation();
  const double waitMs = t0 - r.navMs;

  const std::wstring path =
      r.byPath ? r.path : (list_ && r.index >= 0 ? list_->PathAt(static_cast<size_t>(r.index)) : std::wstring());
  if (path.empty()) {
    perf::Log("nav", "engine skip seq=%u idx=%d (목록 미준비/범위 밖)", r.seq, r.index);
    MarkHandled(r.epoch);
    return;
  }
  if (token.Stale()) return;

  NavTraceRecord trace;
  trace.seq = r.seq;
  trace.index = r.index;
  trace.navTicks = r.navTicks;
  trace.waitMs = static_cast<float>(waitMs);
  float cacheLookupMs = r.cacheLookupMs;
  auto publishCached = [&](ImageData image) {
    NavTraceRecord t = trace;
    t.fromCache = true;
    t.cacheLookupMs = cacheLookupMs;
    t.discardedMs = static_cast<float>(discardedMs_);
    return PublishResult(std::move(image), r, r.index, false, t, &token, false);
  };

  if (!r.byPath) {
    ImageData shown;
    {
      std::lock_guard<std::mutex> lock(publishMutex_);
      if (shownValid_ && shownReusable_ && !shownHdrOwed_ && shownPathGeneration_ == int64_t(r.pathGeneration) &&
          shownIndex_ == r.index && !shownDemoted_ && shownImage_.Valid() && IsFullSize(shownImage_))
        shown = shownImage_;
    }
    if (shown.Valid()) {
      perf::Log("nav", "engine reuse-full seq=%u idx=%d", r.seq, r.index);
      publishCached(std::move(shown));
      return;
    }
    ImageData hit;
    const double tl = QpcNowMs();
    const bool found = cache_.TryGet(r.index, hit);
    cacheLookupMs += static_cast<float>(QpcNowMs() - tl);
    if (found && QualifiesAsFull(hit, r.fullResolution, r.targetWidth, r.targetHeight, r.fit)) {
      perf::Log("cache-hit", "lane-recheck seq=%u idx=%d", r.seq, r.index);
      if (publishCached(std::move(hit))) discardedMs_ = 0;
      return;
    }
  }

  perf::Log("nav", "engine take seq=%u idx=%d wait=%.1fms epoch=%llu", r.seq, r.index, waitMs,
            static_cast<unsigned long long>(r.epoch));
  const double threshold = r.byPath ? (r.openDirectFull ? kNeverMs : 450.0) : 25.0;
  double estimate = decodeMsAverage_;
  const int anchorIndex = r.byPath ? (list_ ? list_->ListedAnchorIndex(nullptr) : -1) : r.index;
  const bool virtualPath = IsVirtualPath(path);
  const std::wstring ext = LowerExtensionOf(path);

  SourceBuffer src;
  bool haveSource = false;
  double readMs = 0, extractMs = 0, previewMs = 0;
  bool previewShown = false;

  auto publishPreview = [&](ImageData preview, const char* what, double ms) {
    NavTraceRecord t = trace;
    t.index = r.byPath ? anchorIndex : r.index;
    t.previewMs = static_cast<float>(ms);
    t.cacheLookupMs = cacheLookupMs;
    t.discardedMs = static_cast<float>(discardedMs_);
    const uint32_t w = preview.width, h = preview.height;
    if (!PublishResult(std::move(preview), r, r.byPath ? anchorIndex : r.index, true, t, &token, false)) return;
    discardedMs_ = 0;
    previewShown = true;
    if (std::strcmp(what, "thumb") == 0)
      perf::Log("nav", "publish thumb seq=%u idx=%d %ux%u %.1fms", r.seq, r.index, w, h, ms);
    else
      perf::Log("nav", "thumb disk-hit(pre-extract) seq=%u idx=%d %.1fms", r.seq, r.index, ms);
  };

  if (virtualPath) {
    if (r.twoStage && !r.demotedShown && !token.Stale() && estimate >= threshold &&
        thumbDiskCache_.load(std::memory_order_relaxed)) {
      const double td = QpcNowMs();
      ImageData thumb;
      if (DiskThumbnail(path, thumb)) publishPreview(std::move(thumb), "pre-extract", QpcNowMs() - td);
    }
    if (!ReadSourceToMemory(path, r.index, src, &readMs, &extractMs, &token, &archiveSource_)) {
      if (token.Stale()) {
        perf::Log("nav", "stale-discard extract seq=%u idx=%d", r.seq, r.index);
      } else {
        perf::Log("nav", "decode-fail extract seq=%u idx=%d %ls", r.seq, r.index, path.c_str());
        if (!r.byPath) PreloadMarkFailed(r.index);
        EmitDecodeFailed(r, 0);
      }
      return;
    }
    haveSource = true;
  }

  auto readWhole = [&]() {
    if (!haveSource) haveSource = ReadSourceToMemory(path, r.index, src, &readMs, nullptr, &token, &archiveSource_);
    return haveSource;
  };

  if (r.twoStage && !r.demotedShown && !previewShown) {
    const double tp = QpcNowMs();
    std::vector<uint8_t> fileHead;
    const uint8_t* head = nullptr;
    size_t headSize = 0;
    if (haveSource) {
      head = src.data.get();
      headSize = std::min(src.size, kFileHeadBytes);
    } else if (ReadFileHead(path, kFileHeadBytes, fileHead)) {
      head = fileHead.data();
      headSize = fileHead.size();
    }
    ImageData preview;
    if (head && headSize >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) {
      const double th = QpcNowMs();
      const JpegExifSummary exif = ParseJpegExif(head, headSize);
      uint32_t sofW = 0, sofH = 0;
      ReadJpegDimensions(head, headSize, sofW, sofH);
      perf::Log("exif", "head-parse orient=%d thumb=%zuB sof=%ux%u %.4fms", int(exif.orientation),
                size_t(exif.thumbnailLength), sofW, sofH, QpcNowMs() - th);
      if (sofW && sofH && decodeRateMpPerMs_ > 0.01) estimate = double(sofW) * sofH / 1e6 / decodeRateMpPerMs_;
      if (estimate >= threshold) {
        JpegTurboDecoder jpeg;
        if (exif.thumbnailLength > 0 && exif.thumbnailOffset <= headSize &&
            exif.thumbnailLength <= headSize - exif.thumbnailOffset) {
          if (!jpeg.DecodeMemory(head + exif.thumbnailOffset, size_t(exif.thumbnailLength), 0, 0,
                                 ScaleMode::FullQuality, preview, &token))
            preview = ImageData{};
        }
        if (!preview.Valid() && !token.Stale() && readWhole()) {
          if (!jpeg.DecodeMemory(src.data.get(), src.size, kPreviewBox, kPreviewBox, ScaleMode::Thumbnail, preview,
                                 &token))
            preview = ImageData{};
        }
        if (preview.Valid() && sofW && sofH && AspectDiffers(preview.width, preview.height, sofW, sofH)) {
          perf::Log("nav", "thumb aspect reject seq=%u (%ux%u vs %ux%u)", r.seq, preview.width, preview.height, sofW,
                    sofH);
          preview = ImageData{};
        }
        if (preview.Valid()) {
          HalveToPreviewWidth(preview);
          preview.orientation = exif.orientation;
          if (sofW && sofH) {
            preview.originalWidth = sofW;
            preview.originalHeight = sofH;
          }
        }
      }
    } else if (IsRawExtension(ext)) {
      if (readWhole() &&
          !LoadRawPreviewFromMemory(src.data.get(), src.size, kPreviewBox, kPreviewBox, preview, &token))
        preview = ImageData{};
      if (preview.Valid()) HalveToPreviewWidth(preview);
    }
    if (!preview.Valid() && estimate >= threshold && !token.Stale() &&
        thumbDiskCache_.load(std::memory_order_relaxed)) {
      const double td = QpcNowMs();
      if (DiskThumbnail(path, preview)) {
        uint32_t pw = 0, ph = 0;
        if (preview.originalWidth == 0 && ReadPngDimensions(head, headSize, pw, ph)) {
          if (AspectDiffers(preview.width, preview.height, pw, ph)) {
            perf::Log("nav", "disk-thumb aspect reject seq=%u (%ux%u vs %ux%u)", r.seq, preview.width, preview.height,
                      pw, ph);
            preview = ImageData{};
          } else {
            preview.originalWidth = pw;
            preview.originalHeight = ph;
          }
        }
        if (preview.Valid())
          perf::Log("nav", "thumb disk-hit seq=%u idx=%d %ux%u orig=%ux%u %.1fms", r.seq, r.index, preview.width,
                    preview.height, preview.originalWidth, preview.originalHeight, QpcNowMs() - td);
      }
    }
    previewMs = QpcNowMs() - tp;
    if (preview.Valid()) {
      if (token.Stale()) {
        discardedMs_ += previewMs;
        perf::Log("nav", "stale-discard thumb seq=%u idx=%d %.1fms", r.seq, r.index, previewMs);
        return;
      }
      publishPreview(std::move(preview), "thumb", previewMs);
    }
  }

  if (decodeHold_) decodeHold_(DecodeHold::BeforeCoalesce);
  if (estimate >= 25.0 && !pin.engaged) {
    bool quit, pending, adopted;
    {
      std::unique_lock<std::mutex> lock(requestMutex_);
      const double tw = QpcNowMs();
      requestCv_.wait_for(lock, kCoalesceWait, [&] {
        return hasPending_ || decodeQuit_ || (r.byPath && adoptedAnchorEpoch_ == r.epoch);
      });
      quit = decodeQuit_;
      pending = hasPending_;
      adopted = r.byPath && adoptedAnchorEpoch_ == r.epoch;
      if (adopted && !pending && !quit)
        perf::Log("nav", "anchor coalesce released seq=%u after %.1fms (adopted, no newer request)", r.seq,
                  QpcNowMs() - tw);
    }
    if (quit) return;
    if (pending && !pin.Engage()) {
      perf::Log("nav", "coalesce-skip full seq=%u idx=%d (새 요청으로 갈아탐)", r.seq, r.index);
      return;
    }
  }
  if (token.Stale()) return;

  InflightGuard inflight([this](int32_t index) { InflightEnd(index); });
  double inflightWaitMs = 0;
  if (!r.byPath) {
    if (!InflightBegin(r.index)) {
      inflightWaitMs = InflightWaitFor(r.index, token);
      if (stopping_.load(std::memory_order_acquire) || token.Stale()) return;
      ImageData hit;
      const double tl = QpcNowMs();
      const bool found = cache_.TryGet(r.index, hit);
      cacheLookupMs += static_cast<float>(QpcNowMs() - tl);
      if (found && QualifiesAsFull(hit, r.fullResolution, r.targetWidth, r.targetHeight, r.fit)) {
        perf::Log("cache-hit", "inflight-pickup seq=%u idx=%d wait=%.1fms", r.seq, r.index, inflightWaitMs);
        trace.inflightWaitMs = static_cast<float>(inflightWaitMs);
        if (publishCached(std::move(hit))) discardedMs_ = 0;
        return;
      }
      if (InflightBegin(r.index)) inflight.Own(r.index);
    } else {
      inflight.Own(r.index);
    }
  }

  const double tRead = QpcNowMs();
  if (!haveSource) {
    if (!ReadSourceToMemory(path, r.index, src, &readMs, nullptr, &token, &archiveSource_)) {
      if (token.Stale()) {
        discardedMs_ += QpcNowMs() - tRead;
        perf::Log("nav", "stale-discard read seq=%u idx=%d", r.seq, r.index);
      } else {
        perf::Log("nav", "decode-fail read seq=%u idx=%d %ls", r.seq, r.index, path.c_str());
        EmitDecodeFailed(r, 0);
      }
      return;
    }
    haveSource = true;
  }

  uint32_t boxW = 0, boxH = 0;
  ScaleMode mode = ScaleMode::FullQuality;
  if (!r.fullResolution) {
    boxW = r.targetWidth;
    boxH = r.targetHeight;
    mode = r.fit ? ScaleMode::DisplayTarget : ScaleMode::FullQuality;
  }
  const uint8_t splitKinds = HdrSplitKindsFor(r);
  std::unique_ptr<HdrSideChannelDeferral> deferral;
  if (decodeHold_) decodeHold_(DecodeHold::BeforeDecode);
  ImageData image;
  DecodeStats stats;
  stats.decoder = "wic";
  if (splitKinds) deferral = std::make_unique<HdrSideChannelDeferral>(splitKinds);
  bool ok = LoadImageFromMemory(src.data.get(), src.size, boxW, boxH, mode, image, &stats, &token, ext.c_str());
  if (deferral) deferral->Close();
  if (!ok && !token.Stale() && !virtualPath) {
    image = ImageData{};
    ok = LoadImageFile(path, boxW, boxH, mode, image, &stats, &token, -1, nullptr);
  }
  if (!ok) {
    if (token.Stale()) {
      discardedMs_ += QpcNowMs() - tRead;
      perf::Log("nav", "stale-discard full seq=%u idx=%d %.1fms(취소 방기)", r.seq, r.index, QpcNowMs() - tRead);
    } else {
      perf::Log("nav", "decode-fail full seq=%u idx=%d %ls", r.seq, r.index, path.c_str());
      if (!r.byPath) PreloadMarkFailed(r.index);
      EmitDecodeFailed(r, 0);
    }
    return;
  }
  uint8_t owed = deferral ? deferral->OwedKind() : 0;
  if (owed && image.animated) {
    const bool attached = deferral->Attach(src.data.get(), src.size, image, &token);
    perf::Log("hdr-split", "inline seq=%u idx=%d why=animated attached=%d", r.seq, r.index, attached ? 1 : 0);
    owed = 0;
  }

  const double tDone = QpcNowMs();
  const double decodeMs = stats.decodeMs;
  decodeMsAverage_ = (decodeMsAverage_ * 7 + decodeMs * 3) / 10;
  const uint32_t srcW = image.originalWidth ? image.originalWidth : image.width;
  const uint32_t srcH = image.originalHeight ? image.originalHeight : image.height;
  if (srcW && srcH && decodeMs > 0.5)
    decodeRateMpPerMs_ = (decodeRateMpPerMs_ * 7 + (double(srcW) * srcH / 1e6 / decodeMs) * 3) / 10;

  if (r.index >= 0) ExifPrefetchFromBuffer(r.index, src.data.get(), src.size, path);

  const int cacheIndex = r.byPath ? (list_ ? anchorIndex : -1) : r.index;
  if (cacheIndex >= 0 && image.Valid() && owed == 0 && cache_.Put(cacheIndex, image, cacheGen)) {
    perf::Log("cache-put", "lane=%s seq=%u idx=%d %ux%u %zuKB", r.byPath ? "anchor" : "current", r.seq, cacheIndex,
              image.width, image.height, RowKiB(image));
    if (!r.byPath) NoteDecodedBytes(image);
  }
  if (token.Stale()) {
    discardedMs_ += tDone - tRead;
    perf::Log("nav", "stale-discard full seq=%u idx=%d %.1fms(완료 후 폐기)", r.seq, r.index, tDone - tRead);
    if (owed) perf::Log("hdr-split", "drop seq=%u idx=%d why=stale-after-decode", r.seq, r.index);
    return;
  }

  const int publishIndex = r.byPath ? anchorIndex : r.index;
  const uint32_t delayMs = r.byPath && publishIndex < 0 ? AnchorPublishDelayMs() : 0;
  if (delayMs) {
    perf::Log("nav", "test anchor publish delay %ums seq=%u (index unknown)", delayMs, r.seq);
    std::unique_lock<std::mutex> lock(requestMutex_);
    requestCv_.wait_for(lock, std::chrono::milliseconds(delayMs), [this] { return decodeQuit_; });
  }
  ImageData sdrCopy;
  if (owed) sdrCopy = image;
  NavTraceRecord t = trace;
  t.index = publishIndex;
  t.inflightWaitMs = static_cast<float>(inflightWaitMs);
  t.extractMs = static_cast<float>(extractMs);
  t.previewMs = static_cast<float>(previewMs);
  t.decodeReadMs = static_cast<float>(decodeMs + readMs);
  t.convertMs = static_cast<float>(stats.convertMs);
  t.cacheLookupMs = cacheLookupMs;
  t.discardedMs = static_cast<float>(discardedMs_);
  if (PublishResult(std::move(image), r, publishIndex, false, t, &token, owed != 0)) {
    discardedMs_ = 0;
    perf::Log("nav", "publish full seq=%u idx=%d %.1fms (decode %.1f read %.1f%s%s)", r.seq, publishIndex,
              tDone - tRead, decodeMs, readMs, previewShown ? " upgrade" : "", pin.engaged ? " pinned" : "");
    if (owed) {
      const char* tag = deferral->OwedTag();
      perf::Log("hdr-split", "sdr-publish seq=%u idx=%d kind=%u tag=%s sdr=%.1fms pinned=%d", r.seq, publishIndex,
                unsigned(owed), tag ? tag : "?", tDone - tRead, pin.engaged ? 1 : 0);
      RunHdrStage(r, publishIndex, sdrCopy, src, *deferral, cacheGen);
    }
  } else {
    discardedMs_ += tDone - tRead;
    perf::Log("nav", "stale-discard publish seq=%u idx=%d", r.seq, r.index);
    if (owed) perf::Log("hdr-split", "drop seq=%u idx=%d why=publish-rejected", r.seq, r.index);
  }
}

}  // namespace pellcore
