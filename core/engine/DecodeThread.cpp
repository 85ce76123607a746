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
#include "core/loader/DecodeSettings.h"
#include "core/ExtensionSets.h"
#include "core/loader/ImageLoader.h"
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
// A threshold that no real estimate reaches: PlanDecode uses it to keep slow-decode previews away
// from path requests that want the full image directly.
constexpr double kNeverMs = 1e18;
constexpr uint32_t kPreviewBox = 320;
constexpr uint32_t kPreviewMaxWidth = 700;
constexpr auto kCoalesceWait = std::chrono::milliseconds(16);

// Test delay before publishing a path request whose list index is unknown: 1..5000 ms from
// the leading digits of "PELLORA_ANCHOR_PUBLISH_DELAY_MS", read once; 0 = none.
uint32_t AnchorPublishDelayMs() {
  static const uint32_t ms = [] {
    const char* v = std::getenv("PELLORA_ANCHOR_PUBLISH_DELAY_MS");
    // The first character must be a digit because strtoul would also take blanks and a sign.
    // Trailing text is ignored, so "250ms" gives 250.
    if (!v || !*v || std::strlen(v) > 15 || *v < '0' || *v > '9') return 0u;
    const unsigned long n = std::strtoul(v, nullptr, 10);
    return n >= 1 && n <= 5000 ? uint32_t(n) : 0u;
  }();
  return ms;
}

// |w/h - W/H| / (W/H) > 10 %.
bool AspectDiffers(uint32_t w, uint32_t h, uint32_t W, uint32_t H) {
  // An unknown side proves nothing, so it does not count as a difference.
  if (!w || !h || !W || !H) return false;
  const double a = double(w) / h, b = double(W) / H;
  // A 160 x 120 thumbnail against 4000 x 2250 gives 1.333 and 1.778, a difference of 25 %, and is
  // rejected; against 4000 x 3000 it passes.
  return std::fabs(a - b) / b > 0.1;
}

// Halves as often as needed, so a 1600 wide preview goes to 800 and then 400. A wider preview ends
// between 350 and 700 pixels unless memory runs out.
void HalveToPreviewWidth(ImageData& image) {
  while (image.Valid() && image.width > kPreviewMaxWidth) {
    const uint32_t before = image.width;
    BoxFilterHalf(image);
    if (image.width == before) break;  // no memory for the halved copy
  }
}

// Full means at least 90 % of the original width: 3600 of 4000 passes, 3599 does not. An image
// with no recorded original width counts as full.
bool IsFullSize(const ImageData& image) {
  return image.originalWidth == 0 || uint64_t(image.width) * 10 >= uint64_t(image.originalWidth) * 9;
}

// Calls InflightEnd for the index this thread registered, however the request ends.
class InflightGuard {
 public:
  explicit InflightGuard(std::function<void(int32_t)> end) : end_(std::move(end)) {}
  ~InflightGuard() {
    // The index stays -1 until Own is called, so a request that did not get the mark cannot end
    // one held by another thread.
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

// Takes one request at a time from a single slot and works on it without requestMutex_, so new
// requests can be posted meanwhile. Coalesce looks at the same slot to learn whether one has
// arrived.
void Engine::DecodeThreadMain() {
  pellarc::ScopedAcquirePriority priority;
  for (;;) {
    if (decodeHold_) decodeHold_(DecodeHold::BeforeTake);
    Request r;
    {
      std::unique_lock<std::mutex> lock(requestMutex_);
      requestCv_.wait(lock, [this] { return hasPending_ || decodeQuit_; });
      // Quit is tested before the slot is emptied, so a request still pending at shutdown is not
      // started.
      if (decodeQuit_) break;
      r = std::move(pendingRequest_);
      hasPending_ = false;
    }
    // The request is moved into ProcessRequest, so the fields that identify it are copied first
    // for the catch block.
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
  // The thumbnail is loaded into a local, so out keeps its old value on failure.
  if (!thumbdisk::Get(key, thumb, nullptr) || !thumb.Valid()) return false;
  out = std::move(thumb);
  return true;
}

void Engine::NoteDecodedBytes(const ImageData& image) {
  const double bytes = double(image.stride) * image.height;
  const double avg = avgDecodedBytes_.load(std::memory_order_relaxed);
  // A moving average with 30 % weight on the new image: an average of 10 MB and an image of 20 MB
  // give 13 MB.
  avgDecodedBytes_.store((bytes * 3 + avg * 7) / 10, std::memory_order_relaxed);
}

// One request's state on its way through the decode steps. Declared in the order the
// request builds it up, so that it is let go in the reverse order, the in-flight mark after
// the decoded image and before the source bytes.
struct Engine::DecodeRun {
  DecodeRun(const Request& request, Engine& engine)
      : r(request), inflight([&engine](int32_t index) { engine.InflightEnd(index); }) {}
  // token.pin points at this object's own pin, so a copy would still refer to the original's.
  DecodeRun(const DecodeRun&) = delete;
  DecodeRun& operator=(const DecodeRun&) = delete;

  // The index a preview or the full image is published under.
  int PublishIndex() const { return r.byPath ? anchorIndex : r.index; }

  // A reference to ProcessRequest's own parameter, which outlives the run.
  const Request& r;
  PinState pin;
  CancelToken token;
  uint64_t cacheGen = 0;
  double waitMs = 0;
  std::wstring path;
  NavTraceRecord trace;
  float cacheLookupMs = 0;
  // The estimated decode time, in milliseconds, from which a slow-decode preview is worth showing.
  double threshold = 0;
  double estimate = 0;
  int anchorIndex = -1;
  bool virtualPath = false;
  std::wstring ext;
  SourceBuffer src;
  bool haveSource = false;
  double readMs = 0, extractMs = 0, previewMs = 0;
  bool previewShown = false;
  InflightGuard inflight;
  double inflightWaitMs = 0;
  double tRead = 0;
  std::unique_ptr<HdrSideChannelDeferral> deferral;
  ImageData image;
  DecodeStats stats;
  // The HDR kind that the decode put off and that must still be attached; 0 when nothing is owed.
  uint8_t owed = 0;
  double tDone = 0;
};

// The steps run in order, each filling in fields of the DecodeRun that later ones read. A step
// returning false ends the request, which may mean that it was answered from the cache, failed or
// became stale, so nothing more is reported here.
void Engine::ProcessRequest(Request r) {
  ReapRetiredAnimStreams();
  if (r.isAnimation) {
    ProcessAnimationRequest(r);
    return;
  }
  DecodeRun d(r, *this);
  if (!StartRun(d)) return;
  if (!r.byPath && AnswerFromShownOrCache(d)) return;
  PlanDecode(d);
  // Extraction comes before ShowPreview, which then takes its head from the bytes in memory. If a
  // stored thumbnail was already shown during extraction, previewShown skips the second preview.
  if (d.virtualPath && !ExtractVirtualSource(d)) return;
  if (r.twoStage && !r.demotedShown && !d.previewShown && !ShowPreview(d)) return;
  if (decodeHold_) decodeHold_(DecodeHold::BeforeCoalesce);
  // The wait can cost up to 16 ms, so it is spent only where the decode is expected to take 25 ms
  // or more. ShowPreview may have refined the estimate by now.
  if (d.estimate >= 25.0 && !d.pin.engaged && !Coalesce(d)) return;
  if (d.token.Stale()) return;
  // A path request has no list index of its own to register, so it decodes without an in-flight
  // mark.
  if (!r.byPath && !TakeInflight(d)) return;
  if (!ReadSource(d)) return;
  if (!DecodeFull(d)) return;
  if (!CacheDecoded(d)) return;
  PublishFull(d);
}

bool Engine::StartRun(DecodeRun& d) {
  const Request& r = d.r;
  const double t0 = QpcNowMs();
  d.pin.lastShownMs = &lastShownMs_;
  d.pin.minShowMs = kMinShowMs;
  d.pin.seq = r.seq;
  d.pin.index = r.index;
  d.token.epochNow = &epoch_;
  d.token.epochAtRequest = r.epoch;
  d.token.generationNow = &listGeneration_;
  d.token.generationAtRequest = r.listGeneration;
  d.token.pin = &d.pin;
  // Read before any decoding and later passed to cache_.Put and RunHdrStage, so both get the
  // generation the request began under, not the one current when the decode ends.
  d.cacheGen = cache_.Generation();
  d.waitMs = t0 - r.navMs;

  d.path = r.byPath ? r.path : (list_ && r.index >= 0 ? list_->PathAt(static_cast<size_t>(r.index)) : std::wstring());
  if (d.path.empty()) {
    perf::Log("nav", "engine skip seq=%u idx=%d (목록 미준비/범위 밖)", r.seq, r.index);
    // Nothing will be published for this request, so its epoch is marked handled here.
    MarkHandled(r.epoch);
    return false;
  }
  if (d.token.Stale()) return false;

  d.trace.seq = r.seq;
  d.trace.index = r.index;
  d.trace.navTicks = r.navTicks;
  d.trace.waitMs = static_cast<float>(d.waitMs);
  d.cacheLookupMs = r.cacheLookupMs;
  return true;
}

bool Engine::PublishCached(DecodeRun& d, ImageData image) {
  NavTraceRecord t = d.trace;
  t.fromCache = true;
  t.cacheLookupMs = d.cacheLookupMs;
  t.discardedMs = static_cast<float>(discardedMs_);
  return PublishResult(std::move(image), d.r, d.r.index, false, t, &d.token, false);
}

// On false, hit may still hold an image that is too small for the request; callers use it only on
// true. Lookup times add up, since one request can look twice: at its start and after an in-flight
// wait.
bool Engine::LookUpFull(DecodeRun& d, ImageData& hit) {
  const Request& r = d.r;
  const double tl = QpcNowMs();
  const bool found = cache_.TryGet(r.index, hit);
  d.cacheLookupMs += static_cast<float>(QpcNowMs() - tl);
  return found && QualifiesAsFull(hit, r.fullResolution, r.targetWidth, r.targetHeight, r.fit);
}

bool Engine::AnswerFromShownOrCache(DecodeRun& d) {
  const Request& r = d.r;
  ImageData shown;
  {
    std::lock_guard<std::mutex> lock(publishMutex_);
    // The index alone is not enough, because it can name a different file once the list changes;
    // the path generation must match as well. An image still owed its HDR part is not reused
    // either.
    if (shownValid_ && shownReusable_ && !shownHdrOwed_ && shownPathGeneration_ == int64_t(r.pathGeneration) &&
        shownIndex_ == r.index && !shownDemoted_ && shownImage_.Valid() && IsFullSize(shownImage_))
      shown = shownImage_;
  }
  if (shown.Valid()) {
    perf::Log("nav", "engine reuse-full seq=%u idx=%d", r.seq, r.index);
    PublishCached(d, std::move(shown));
    return true;
  }
  ImageData hit;
  if (!LookUpFull(d, hit)) return false;
  perf::Log("cache-hit", "lane-recheck seq=%u idx=%d", r.seq, r.index);
  if (PublishCached(d, std::move(hit))) discardedMs_ = 0;
  // The request is over even if the publish was rejected.
  return true;
}

void Engine::PlanDecode(DecodeRun& d) {
  const Request& r = d.r;
  perf::Log("nav", "engine take seq=%u idx=%d wait=%.1fms epoch=%llu", r.seq, r.index, d.waitMs,
            static_cast<unsigned long long>(r.epoch));
  // With an average of 120 ms, an index request passes its 25 ms threshold and may show a preview,
  // while a path request at 450 ms goes straight to the full decode.
  d.threshold = r.byPath ? (r.openDirectFull ? kNeverMs : 450.0) : 25.0;
  d.estimate = decodeMsAverage_;
  // A path request borrows the index under which the list holds the anchor; it stays -1 while that
  // is unknown.
  d.anchorIndex = r.byPath ? (list_ ? list_->ListedAnchorIndex(nullptr) : -1) : r.index;
  d.virtualPath = IsVirtualPath(d.path);
  d.ext = LowerExtensionOf(d.path);
}

void Engine::PublishPreview(DecodeRun& d, ImageData preview, const char* what, double ms) {
  const Request& r = d.r;
  NavTraceRecord t = d.trace;
  t.index = d.PublishIndex();
  t.previewMs = static_cast<float>(ms);
  t.cacheLookupMs = d.cacheLookupMs;
  t.discardedMs = static_cast<float>(discardedMs_);
  // The sizes are read for the log before the image is moved away.
  const uint32_t w = preview.width, h = preview.height;
  if (!PublishResult(std::move(preview), r, d.PublishIndex(), true, t, &d.token, false)) return;
  // discardedMs_ gathers time spent on work that was thrown away. An accepted publish reports the
  // sum in its trace and starts it again from zero; a rejected one leaves it to grow.
  discardedMs_ = 0;
  d.previewShown = true;
  if (std::strcmp(what, "thumb") == 0)
    perf::Log("nav", "publish thumb seq=%u idx=%d %ux%u %.1fms", r.seq, r.index, w, h, ms);
  else
    perf::Log("nav", "thumb disk-hit(pre-extract) seq=%u idx=%d %.1fms", r.seq, r.index, ms);
}

// A read that failed without a newer request in its place fails the request; stage names it.
void Engine::FailDecode(DecodeRun& d, const char* stage, bool markPreload) {
  const Request& r = d.r;
  perf::Log("nav", "decode-fail %s seq=%u idx=%d %ls", stage, r.seq, r.index, d.path.c_str());
  if (markPreload && !r.byPath) PreloadMarkFailed(r.index);
  EmitDecodeFailed(r, 0);
}

// Loads the entry's bytes into d.src for both the preview and the full decode. When the average
// decode time passes the threshold, a thumbnail from the disk cache is shown first, so the user
// need not wait for the extraction to see something.
bool Engine::ExtractVirtualSource(DecodeRun& d) {
  const Request& r = d.r;
  if (r.twoStage && !r.demotedShown && !d.token.Stale() && d.estimate >= d.threshold &&
      thumbDiskCache_.load(std::memory_order_relaxed)) {
    const double td = QpcNowMs();
    ImageData thumb;
    if (DiskThumbnail(d.path, thumb)) PublishPreview(d, std::move(thumb), "pre-extract", QpcNowMs() - td);
  }
  if (ReadSourceToMemory(d.path, r.index, d.src, &d.readMs, &d.extractMs, &d.token, &archiveSource_)) {
    d.haveSource = true;
    return true;
  }
  // A read cut short by a newer request also returns false, so staleness is checked before the
  // file is reported as failed.
  if (d.token.Stale())
    perf::Log("nav", "stale-discard extract seq=%u idx=%d", r.seq, r.index);
  else
    FailDecode(d, "extract", true);
  return false;
}

// Reads the source at most once successfully: later callers, ReadSource among them, find
// haveSource set. After a failure the flag stays false, and ReadSource tries again.
bool Engine::ReadWhole(DecodeRun& d) {
  if (!d.haveSource)
    d.haveSource = ReadSourceToMemory(d.path, d.r.index, d.src, &d.readMs, nullptr, &d.token, &archiveSource_);
  return d.haveSource;
}

// Returns true even without a preview, since the full decode can go on; false means that the
// request went stale and the finished preview was dropped.
bool Engine::ShowPreview(DecodeRun& d) {
  const Request& r = d.r;
  const double tp = QpcNowMs();
  std::vector<uint8_t> fileHead;
  const uint8_t* head = nullptr;
  size_t headSize = 0;
  if (d.haveSource) {
    head = d.src.data.get();
    headSize = std::min(d.src.size, kFileHeadBytes);
  } else if (ReadFileHead(d.path, kFileHeadBytes, fileHead)) {
    // For a file on disk only the head is read here; the whole file follows only if the chosen
    // preview needs it.
    head = fileHead.data();
    headSize = fileHead.size();
  }
  ImageData preview;
  if (head && headSize >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) {
    preview = JpegPreview(d, head, headSize);
  } else if (IsRawExtension(d.ext)) {
    // A RAW preview is tried whatever the estimate says, unlike the JPEG and disk cache ones.
    if (ReadWhole(d) &&
        !LoadRawPreviewFromMemory(d.src.data.get(), d.src.size, kPreviewBox, kPreviewBox, preview, &d.token))
      preview = ImageData{};
    if (preview.Valid()) HalveToPreviewWidth(preview);
  }
  // The last resort for any format. JpegPreview may have lowered the estimate below the threshold,
  // and then no stored thumbnail is shown either.
  if (!preview.Valid() && d.estimate >= d.threshold && !d.token.Stale() &&
      thumbDiskCache_.load(std::memory_order_relaxed))
    DiskPreview(d, head, headSize, preview);
  d.previewMs = QpcNowMs() - tp;
  if (!preview.Valid()) return true;
  if (d.token.Stale()) {
    discardedMs_ += d.previewMs;
    perf::Log("nav", "stale-discard thumb seq=%u idx=%d %.1fms", r.seq, r.index, d.previewMs);
    return false;
  }
  PublishPreview(d, std::move(preview), "thumb", d.previewMs);
  return true;
}

// The EXIF thumbnail of a JPEG whose decode would be slow, else its reduced decode.
ImageData Engine::JpegPreview(DecodeRun& d, const uint8_t* head, size_t headSize) {
  const Request& r = d.r;
  ImageData preview;
  const double th = QpcNowMs();
  const JpegExifSummary exif = ParseJpegExif(head, headSize);
  uint32_t sofW = 0, sofH = 0;
  ReadJpegDimensions(head, headSize, sofW, sofH);
  perf::Log("exif", "head-parse orient=%d thumb=%zuB sof=%ux%u %.4fms", int(exif.orientation),
            size_t(exif.thumbnailLength), sofW, sofH, QpcNowMs() - th);
  // The picture's own size gives a better estimate than the average: 6000 x 4000 is 24 MP, and at
  // 0.2 MP per ms that makes 120 ms. A rate near zero would blow the quotient up, so the average
  // is kept then.
  if (sofW && sofH && decodeRateMpPerMs_ > 0.01) d.estimate = double(sofW) * sofH / 1e6 / decodeRateMpPerMs_;
  if (d.estimate < d.threshold) return preview;
  JpegTurboDecoder jpeg;
  // The thumbnail must lie wholly inside the head. Testing the offset first keeps the subtraction
  // from wrapping: in a head of 98304 bytes, offset 40000 leaves room for 58304.
  if (exif.thumbnailLength > 0 && exif.thumbnailOffset <= headSize &&
      exif.thumbnailLength <= headSize - exif.thumbnailOffset) {
    if (!jpeg.DecodeMemory(head + exif.thumbnailOffset, size_t(exif.thumbnailLength), 0, 0, ScaleMode::FullQuality,
                           preview, &d.token))
      preview = ImageData{};
  }
  // The reduced decode needs the whole file, which then stays in d.src for the full decode.
  if (!preview.Valid() && !d.token.Stale() && ReadWhole(d)) {
    if (!jpeg.DecodeMemory(d.src.data.get(), d.src.size, kPreviewBox, kPreviewBox, ScaleMode::Thumbnail, preview,
                           &d.token))
      preview = ImageData{};
  }
  if (preview.Valid() && sofW && sofH && AspectDiffers(preview.width, preview.height, sofW, sofH)) {
    perf::Log("nav", "thumb aspect reject seq=%u (%ux%u vs %ux%u)", r.seq, preview.width, preview.height, sofW, sofH);
    preview = ImageData{};
  }
  if (!preview.Valid()) return preview;
  HalveToPreviewWidth(preview);
  preview.orientation = exif.orientation;
  if (sofW && sofH) {
    // The picture's real size replaces the thumbnail's own, so that IsFullSize can tell a small
    // preview from a full image.
    preview.originalWidth = sofW;
    preview.originalHeight = sofH;
  }
  return preview;
}

// The disk cache's thumbnail, refused when a PNG head gives it another shape.
void Engine::DiskPreview(DecodeRun& d, const uint8_t* head, size_t headSize, ImageData& preview) {
  const Request& r = d.r;
  const double td = QpcNowMs();
  if (!DiskThumbnail(d.path, preview)) return;
  uint32_t pw = 0, ph = 0;
  // Asked only when the cache gave no original size. head may be null here, with headSize 0, which
  // ReadPngDimensions answers with false as it does any head under 33 bytes.
  if (preview.originalWidth == 0 && ReadPngDimensions(head, headSize, pw, ph)) {
    if (AspectDiffers(preview.width, preview.height, pw, ph)) {
      perf::Log("nav", "disk-thumb aspect reject seq=%u (%ux%u vs %ux%u)", r.seq, preview.width, preview.height, pw,
                ph);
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

// Waits a moment for a newer request to take this one's place; false ends the request.
bool Engine::Coalesce(DecodeRun& d) {
  const Request& r = d.r;
  bool quit, pending, adopted;
  {
    std::unique_lock<std::mutex> lock(requestMutex_);
    const double tw = QpcNowMs();
    // Three things end the wait early: a newer request, shutdown or, for a path request, the list
    // adopting its anchor.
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
  if (quit) return false;
  // A newer request normally ends this one before the costly decode. If the pin engages, this one
  // is decoded to the end while the newer one waits in the slot.
  if (pending && !d.pin.Engage()) {
    perf::Log("nav", "coalesce-skip full seq=%u idx=%d (새 요청으로 갈아탐)", r.seq, r.index);
    return false;
  }
  return true;
}

// Owns the index's in-flight mark, or waits for the thread that holds it and publishes what
// it cached; false ends the request.
bool Engine::TakeInflight(DecodeRun& d) {
  const Request& r = d.r;
  if (InflightBegin(r.index)) {
    d.inflight.Own(r.index);
    return true;
  }
  d.inflightWaitMs = InflightWaitFor(r.index, d.token);
  // The wait can also end through shutdown or a newer request, and neither leaves anything to
  // publish.
  if (stopping_.load(std::memory_order_acquire) || d.token.Stale()) return false;
  ImageData hit;
  if (LookUpFull(d, hit)) {
    perf::Log("cache-hit", "inflight-pickup seq=%u idx=%d wait=%.1fms", r.seq, r.index, d.inflightWaitMs);
    d.trace.inflightWaitMs = static_cast<float>(d.inflightWaitMs);
    if (PublishCached(d, std::move(hit))) discardedMs_ = 0;
    return false;
  }
  // The other thread left nothing that qualifies, so this one decodes. If yet another thread has
  // taken the mark meanwhile, the decode goes on without owning it.
  if (InflightBegin(r.index)) d.inflight.Own(r.index);
  return true;
}

bool Engine::ReadSource(DecodeRun& d) {
  const Request& r = d.r;
  // Full and discarded times count from here, even when the source is already loaded, so they
  // leave out an earlier extraction or preview.
  d.tRead = QpcNowMs();
  if (d.haveSource) return true;
  if (ReadSourceToMemory(d.path, r.index, d.src, &d.readMs, nullptr, &d.token, &archiveSource_)) {
    d.haveSource = true;
    return true;
  }
  if (d.token.Stale()) {
    discardedMs_ += QpcNowMs() - d.tRead;
    perf::Log("nav", "stale-discard read seq=%u idx=%d", r.seq, r.index);
  } else {
    FailDecode(d, "read", false);
  }
  return false;
}

// Decodes at the display target, from the bytes and else by the file's name.
bool Engine::DecodeFull(DecodeRun& d) {
  const Request& r = d.r;
  // For full resolution the box stays 0 x 0; otherwise it is the display target, and fit decides
  // whether the decoder may scale to it.
  uint32_t boxW = 0, boxH = 0;
  ScaleMode mode = ScaleMode::FullQuality;
  if (!r.fullResolution) {
    boxW = r.targetWidth;
    boxH = r.targetHeight;
    mode = r.fit ? ScaleMode::DisplayTarget : ScaleMode::FullQuality;
  }
  const uint8_t splitKinds = HdrSplitKindsFor(r);
  if (decodeHold_) decodeHold_(DecodeHold::BeforeDecode);
  d.stats.decoder = "wic";
  // The deferral is open only around the decode from memory. HDR work of these kinds met meanwhile
  // is put off, so the SDR image is ready sooner.
  if (splitKinds) d.deferral = std::make_unique<HdrSideChannelDeferral>(splitKinds);
  bool ok = LoadImageFromMemory(d.src.data.get(), d.src.size, boxW, boxH, mode, d.image, &d.stats, &d.token,
                                d.ext.c_str());
  if (d.deferral) d.deferral->Close();
  // The fallback opens the file by name, which a path inside an archive does not allow. The image
  // is reset first so that nothing of the failed attempt remains.
  if (!ok && !d.token.Stale() && !d.virtualPath) {
    d.image = ImageData{};
    ok = LoadImageFile(d.path, boxW, boxH, mode, d.image, &d.stats, &d.token, -1, nullptr);
  }
  if (!ok) {
    if (d.token.Stale()) {
      discardedMs_ += QpcNowMs() - d.tRead;
      perf::Log("nav", "stale-discard full seq=%u idx=%d %.1fms(취소 방기)", r.seq, r.index, QpcNowMs() - d.tRead);
    } else {
      FailDecode(d, "full", true);
    }
    return false;
  }
  d.owed = d.deferral ? d.deferral->OwedKind() : 0;
  // An animated image gets its HDR part before publishing instead of in a later stage. Owed is
  // cleared even if attaching fails, and the image then goes on as SDR.
  if (d.owed && d.image.animated) {
    const bool attached = d.deferral->Attach(d.src.data.get(), d.src.size, d.image, &d.token);
    perf::Log("hdr-split", "inline seq=%u idx=%d why=animated attached=%d", r.seq, r.index, attached ? 1 : 0);
    d.owed = 0;
  }
  return true;
}

// Learns the decode's speed and caches the image; false when a newer request took its place.
bool Engine::CacheDecoded(DecodeRun& d) {
  const Request& r = d.r;
  const ImageData& image = d.image;
  d.tDone = QpcNowMs();
  const double decodeMs = d.stats.decodeMs;
  // New decodes weigh 30 %: an average of 100 ms and a decode of 200 ms give 130 ms, which
  // PlanDecode uses as the next estimate.
  decodeMsAverage_ = (decodeMsAverage_ * 7 + decodeMs * 3) / 10;
  const uint32_t srcW = image.originalWidth ? image.originalWidth : image.width;
  const uint32_t srcH = image.originalHeight ? image.originalHeight : image.height;
  // The rate counts source pixels, as JpegPreview's estimate does, not those of the scaled result.
  // Very short decodes are left out because dividing by a tiny time would distort it.
  if (srcW && srcH && decodeMs > 0.5)
    decodeRateMpPerMs_ = (decodeRateMpPerMs_ * 7 + (double(srcW) * srcH / 1e6 / decodeMs) * 3) / 10;

  // The file's bytes are still in memory, so the metadata can be taken from them.
  if (r.index >= 0) ExifPrefetchFromBuffer(r.index, d.src.data.get(), d.src.size, d.path);

  const int cacheIndex = r.byPath ? (list_ ? d.anchorIndex : -1) : r.index;
  // Caching comes before the stale check, so a finished decode is kept even if the user has moved
  // on. An image that still owes its HDR part is not cached here.
  if (cacheIndex >= 0 && image.Valid() && d.owed == 0 && cache_.Put(cacheIndex, image, d.cacheGen)) {
    perf::Log("cache-put", "lane=%s seq=%u idx=%d %ux%u %zuKB", r.byPath ? "anchor" : "current", r.seq, cacheIndex,
              image.width, image.height, RowKiB(image));
    if (!r.byPath) NoteDecodedBytes(image);
  }
  if (!d.token.Stale()) return true;
  discardedMs_ += d.tDone - d.tRead;
  perf::Log("nav", "stale-discard full seq=%u idx=%d %.1fms(완료 후 폐기)", r.seq, r.index, d.tDone - d.tRead);
  if (d.owed) perf::Log("hdr-split", "drop seq=%u idx=%d why=stale-after-decode", r.seq, r.index);
  return false;
}

// Publishes the full image, then runs the HDR work it owes.
void Engine::PublishFull(DecodeRun& d) {
  const Request& r = d.r;
  const int publishIndex = d.PublishIndex();
  const uint32_t delayMs = r.byPath && publishIndex < 0 ? AnchorPublishDelayMs() : 0;
  if (delayMs) {
    perf::Log("nav", "test anchor publish delay %ums seq=%u (index unknown)", delayMs, r.seq);
    std::unique_lock<std::mutex> lock(requestMutex_);
    // Only shutdown cuts the delay short; a newer request does not, and PublishResult still gets
    // the token to judge this one afterwards.
    requestCv_.wait_for(lock, std::chrono::milliseconds(delayMs), [this] { return decodeQuit_; });
  }
  const double decodeMs = d.stats.decodeMs;
  const double fullMs = d.tDone - d.tRead;
  ImageData sdrCopy;
  // PublishResult takes the image, and the HDR stage needs the SDR version afterwards.
  if (d.owed) sdrCopy = d.image;
  NavTraceRecord t = d.trace;
  t.index = publishIndex;
  t.inflightWaitMs = static_cast<float>(d.inflightWaitMs);
  t.extractMs = static_cast<float>(d.extractMs);
  t.previewMs = static_cast<float>(d.previewMs);
  t.decodeReadMs = static_cast<float>(decodeMs + d.readMs);
  t.convertMs = static_cast<float>(d.stats.convertMs);
  t.cacheLookupMs = d.cacheLookupMs;
  t.discardedMs = static_cast<float>(discardedMs_);
  if (!PublishResult(std::move(d.image), r, publishIndex, false, t, &d.token, d.owed != 0)) {
    discardedMs_ += fullMs;
    perf::Log("nav", "stale-discard publish seq=%u idx=%d", r.seq, r.index);
    if (d.owed) perf::Log("hdr-split", "drop seq=%u idx=%d why=publish-rejected", r.seq, r.index);
    return;
  }
  discardedMs_ = 0;
  perf::Log("nav", "publish full seq=%u idx=%d %.1fms (decode %.1f read %.1f%s%s)", r.seq, publishIndex, fullMs,
            decodeMs, d.readMs, d.previewShown ? " upgrade" : "", d.pin.engaged ? " pinned" : "");
  if (!d.owed) return;
  const char* tag = d.deferral->OwedTag();
  perf::Log("hdr-split", "sdr-publish seq=%u idx=%d kind=%u tag=%s sdr=%.1fms pinned=%d", r.seq, publishIndex,
            unsigned(d.owed), tag ? tag : "?", fullMs, d.pin.engaged ? 1 : 0);
  // Runs on the decode thread after the SDR image is out, so the next request is taken only when
  // it returns. The in-flight mark, if owned, is also held until then.
  RunHdrStage(r, publishIndex, sdrCopy, d.src, *d.deferral, d.cacheGen);
}

}  // namespace pellcore
