// Zoom upgrade: when the user zooms into the shown image, a full-size decode of it replaces
// the display-target one, unless the user has moved on by then.
#include <vector>

#include "core/ExtensionSets.h"
#include "core/loader/ImageLoader.h"
#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/SourceRead.h"
#include "core/browse/FileList.h"
#include "core/engine/Engine.h"

namespace pellcore {
namespace {

// At least 90 % of the source width, or a source width nobody knows.
bool IsFullSize(const ImageData& image) {
  // For a 4000 pixel original, 3600 passes and 3599 does not. The products are 64-bit so that wide
  // images cannot overflow them.
  return image.Valid() &&
         (image.originalWidth == 0 || uint64_t{image.width} * 10 >= uint64_t{image.originalWidth} * 9);
}

}  // namespace

// Publishes at once from the cache if a full-size entry is there; otherwise leaves a job for a
// preload worker. There is one job slot, so a request for another index replaces the one waiting.
void Engine::RequestZoomUpgrade(int32_t index) {
  if (index < 0 || !started_) return;
  // Taken before the cache is asked, so that a move to another image from here on makes the
  // publish refuse.
  const uint64_t epoch = epoch_.load(std::memory_order_acquire);
  const int32_t pathGen = static_cast<int32_t>(pathGeneration_.load(std::memory_order_acquire));
  ImageData cached;
  if (cache_.TryPeek(index, cached) && IsFullSize(cached)) {
    // Kept for the log, as the image is moved away by the publish.
    const uint32_t w = cached.width, h = cached.height;
    if (PublishZoomUpgrade(std::move(cached), index, epoch, pathGen))
      perf::Log("zoom-upgrade", "reuse-full idx=%d %ux%u (cache hit — decode 0ms)", index, w, h);
    return;
  }
  // A shortcut without the lock. A request that slips past it is queued, and ProcessZoomUpgradeJob
  // asks the cache before decoding again.
  if (zoomActiveIndex_.load(std::memory_order_relaxed) == index) return;
  {
    std::lock_guard<std::mutex> lock(preloadMutex_);
    if (zoomPending_ && zoomJob_.index == index) return;
    zoomJob_ = ZoomJob{index, epoch, pathGen, 0};
    zoomPending_ = true;
  }
  preloadCv_.notify_one();
  perf::Log("zoom-upgrade", "request idx=%d epoch=%llu (preload worker lane)", index,
            static_cast<unsigned long long>(epoch));
}

int32_t Engine::PendingZoomIndexForTesting() {
  std::lock_guard<std::mutex> lock(preloadMutex_);
  return zoomPending_ ? zoomJob_.index : -1;
}

// Takes the full-size image from the cache or decodes it, caches a fresh decode, and publishes it
// if the user is still on the same epoch. A change of epoch_ or preloadEpoch_ makes the token
// stale and cuts the work short.
void Engine::ProcessZoomUpgradeJob(const ZoomJob& job) {
  CancelToken token;
  token.epochNow = &epoch_;
  token.epochAtRequest = job.epoch;
  token.generationNow = &preloadEpoch_;
  token.generationAtRequest = job.preloadEpoch;
  // Read before the work starts and handed to Put, so that the cache can tell a result begun under
  // an earlier generation.
  const uint64_t cacheGen = cache_.Generation();
  const double start = QpcNowMs();
  ImageData result;
  DecodeStats stats;
  stats.decoder = "wic";
  double readMs = 0, extractMs = 0;
  ImageData cached;
  // Asked again because the entry may have arrived while the job was waiting. A hit is used even
  // with a stale token; the epoch test further down decides whether it is shown.
  if (cache_.TryPeek(job.index, cached) && IsFullSize(cached)) {
    result = std::move(cached);
    stats.decoder = "cache";
  } else if (!token.Stale()) {
    const std::wstring path = list_ ? list_->PathAt(static_cast<size_t>(job.index)) : std::wstring();
    if (path.empty()) {
      perf::Log("zoom-upgrade", "fail idx=%d (path empty)", job.index);
      return;
    }
    const std::wstring ext = LowerExtensionOf(path);
    ImageData image;
    bool ok = false;
    if (IsVirtualPath(path)) {
      SourceBuffer src;
      if (ReadSourceToMemory(path, job.index, src, nullptr, &extractMs, &token, &archiveSource_))
        ok = LoadImageFromMemory(src.data.get(), src.size, 0, 0, ScaleMode::FullQuality, image, &stats, &token,
                                 ext.c_str());
    } else if (IoReadGateAcquire(token)) {
      std::vector<uint8_t> bytes;
      bool read = false;
      {
        // Let go on every way out, an exception too: two places kept would stop every read.
        struct Gate {
          ~Gate() { IoReadGateRelease(); }
        } gate;
        read = ReadFileToMemory(path, bytes, &readMs, &token);
      }
      // The gate is already released here, so a long decode does not hold up other reads.
      if (read && !token.Stale())
        ok = LoadImageFromMemory(bytes.data(), bytes.size(), 0, 0, ScaleMode::FullQuality, image, &stats, &token,
                                 ext.c_str());
    }
    if (ok && image.Valid() && !token.Stale()) {
      // Must come before the move below, which leaves image empty.
      cache_.Put(job.index, image, cacheGen);
      result = std::move(image);
    }
  }
  if (result.Valid() && zoomHold_) zoomHold_(job.index);
  const double ms = QpcNowMs() - start;
  // Reached with no image after a cancelled, refused or failed read or decode; the shown image
  // then stays as it is.
  if (!result.Valid()) {
    if (token.StaleNoEngage())
      perf::Log("zoom-upgrade", "discard idx=%d %.1fms (epoch stale — 중도 취소)", job.index, ms);
    else
      perf::Log("zoom-upgrade", "fail idx=%d %.1fms", job.index, ms);
    return;
  }
  const uint32_t w = result.width, h = result.height;
  // An early look that saves the call. The test that counts is the one in PublishZoomUpgrade under
  // publishMutex_; a move to another image between the two ends in the "publish race" line.
  if (epoch_.load(std::memory_order_acquire) != job.epoch) {
    perf::Log("zoom-upgrade", "cache-only idx=%d %ux%u %.1fms (navigated away)", job.index, w, h, ms);
  } else if (PublishZoomUpgrade(std::move(result), job.index, job.epoch, job.pathGeneration)) {
    perf::Log("zoom-upgrade", "decoded idx=%d %ux%u decode=%.1fms (read=%.1f ex=%.1f) [%s] — publish", job.index, w, h,
              ms, readMs, extractMs, stats.decoder ? stats.decoder : "wic");
  } else {
    perf::Log("zoom-upgrade", "cache-only idx=%d %ux%u %.1fms (publish race — stale)", job.index, w, h, ms);
  }
}

// Returns false without touching image or the shown state when the epoch has moved on. Otherwise
// the shown fields are replaced together under publishMutex_, so a reader holding it never sees
// new pixels with an old index.
bool Engine::PublishZoomUpgrade(ImageData&& image, int32_t index, uint64_t epoch, int32_t pathGeneration) {
  {
    std::lock_guard<std::mutex> lock(publishMutex_);
    if (epoch_.load(std::memory_order_acquire) != epoch) return false;
    shownImage_ = std::move(image);
    shownEpoch_ = epoch;
    shownIndex_ = index;
    shownDemoted_ = false;
    shownStale_ = false;
    shownGeneration_ = 0;
    shownTrace_ = NavTraceRecord{};
    // Cleared together with the image, so an HDR stage still running for the earlier one is
    // refused by PublishHdrUpgrade, even if both share the same pixels.
    shownHdrPending_ = false;
    shownHdrOwed_ = false;
    shownPathGeneration_ = static_cast<uint32_t>(pathGeneration);
    shownValid_ = true;
    shownReusable_ = true;
  }
  lastShownMs_.store(QpcNowMs(), std::memory_order_relaxed);
  // Pushed after the unlock and after the state is in place, so a host woken by it finds the new
  // image.
  PushEvent(Event{EventKind::ZoomUpgradeReady, index, epoch, 0});
  return true;
}

}  // namespace pellcore
