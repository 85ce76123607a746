// The preload workers: a small pool that decodes the neighbours of the shown index into the
// image cache, nearest first and mostly in the direction of travel; the in-flight table
// that keeps two decoders off one index; and the read gate that keeps at most two whole-file
// preload reads on the disk at once.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/ExtensionSets.h"
#include "core/loader/ImageLoader.h"
#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/SourceRead.h"
#include "core/browse/FileList.h"
#include "core/engine/DecodeSteps.h"
#include "core/engine/Engine.h"
#include "core/engine/EngineText.h"
#include "platform/dispatch/QualityOfService.h"

namespace pellcore {
namespace {

// Navigation sets a window around the shown index, and idle workers draw their next index from it
// through PreloadPopLocked. PreloadOne then claims the index in the in-flight table, reads a loose
// file through the gate, decodes it and puts the image into the cache. The window and the failed
// set are guarded by preloadMutex_, and a move of preloadEpoch_ makes running jobs stale. A thread
// that needs an index already being decoded waits in InflightWaitFor, which tries to raise the
// priority of the worker concerned.
constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kHugeBytes = uint64_t{1} << 30;
// Bounds the memory of the failed set. Beyond it a failed index is no longer remembered and may be
// tried again.
constexpr size_t kFailedLimit = 4096;
constexpr int kUtilityNice = 10;

// The gate belongs to the process, not to one engine, so several engines share its two places.
std::mutex g_ioReadGateMutex;
std::condition_variable g_ioReadGateCv;
int32_t g_ioReadGateInUse = 0;

// The priority this thread raised on a worker while waiting for it. Linux lets an
// unprivileged thread lower a nice value but not raise it back, so the raise is attempted
// and, where refused, stays a record.
struct InflightBoost {
  // Null means that this thread holds no boost.
  const Engine* engine = nullptr;
  int worker = -1;
  int32_t tid = 0;
};
thread_local InflightBoost t_inflightBoost;

int32_t CurrentTid() { return static_cast<int32_t>(syscall(SYS_gettid)); }

void TrySetNice(int32_t tid, int nice) {
  if (tid > 0) (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);  // EPERM is expected
}

// Whether a full-size decode of these head bytes would exceed 1 GiB of BGRA pixels.
bool HeadClaimsHuge(const uint8_t* bytes, size_t size, uint32_t& w, uint32_t& h) {
  w = h = 0;
  if (!ProbeImageDimensions(bytes, std::min<size_t>(size, kFileHeadBytes), w, h)) return false;
  // Computed in 64 bits, as the product can exceed 32. 16384 x 16384 gives exactly 1 GiB and still
  // passes, while 20000 x 20000 gives 1.6 billion bytes and is huge.
  return uint64_t{w} * h * 4 > kHugeBytes;
}

int RoundHalfAway(double v) { return static_cast<int>(std::lround(v)); }

}  // namespace

// ---- Pool ----

uint32_t Engine::PreloadPutDelayMsForVerify() {
  static const uint32_t delay = [] {
    uint64_t v = 0;
    if (!ParseWholeDecimal(std::getenv("PELLORA_PRELOAD_PUT_DELAY_MS"), v) || v < 1 || v > 5000) return 0u;
    return static_cast<uint32_t>(v);
  }();
  return delay;
}

// Tells how many images of average size fit into five eighths of the cache budget, kept between 4
// and 512. A budget of 1 GiB with an average of 32 MiB gives 640 / 32 = 20. The average counts as
// at least 1 MiB, and a budget of 0 gives 512.
int Engine::PreloadFit(uint64_t budgetBytes, double avgDecodedBytes) {
  if (budgetBytes == 0) return 512;
  double fit = static_cast<double>(budgetBytes) * 5 * 0.125 / std::max(avgDecodedBytes, 1048576.0);
  fit = std::min(fit, 512.0);
  if (fit < 4) fit = 4;
  return static_cast<int>(fit);
}

void Engine::PreloadStart() {
  const unsigned cores = coreCountOverride_ ? coreCountOverride_ : std::max(1u, std::thread::hardware_concurrency());
  // Small machines get 2 workers, those with 4 to 9 cores two fewer than cores, larger ones 8.
  const int byCores = cores < 4 ? 2 : (cores < 10 ? static_cast<int>(cores) - 2 : 8);
  uint64_t avail = 0;
  const bool memKnown = AvailablePhysicalMemory(avail);
  const uint64_t availMB = avail / kMiB;
  int byMemory = 8;
  if (memKnown) {
    byMemory = static_cast<int>(std::min<uint64_t>(availMB / 250, 8));
    if (byMemory < 3) byMemory = 2;
  }
  const int setting = preloadWorkersSetting_.load(std::memory_order_acquire);
  // A manual setting from 1 to 8 overrides both estimates; otherwise the smaller wins. With 8
  // cores and 1000 MB available that is min(6, 4) = 4. Unknown memory sets no limit of its own.
  int count = setting >= 1 && setting <= 8 ? setting : std::min(byCores, byMemory);
  if (preloadOff_) count = 0;
  preloadWorkerCount_.store(count, std::memory_order_release);
  for (int i = 0; i < 8; ++i) {
    preloadWorkerIdx_[i].store(-1, std::memory_order_relaxed);
    preloadWorkerTid_[i].store(0, std::memory_order_relaxed);
  }
  {
    std::lock_guard<std::mutex> lock(preloadMutex_);
    // Must be cleared before the threads start, or a pool started after a stop would quit at once.
    preloadQuit_ = false;
  }
  for (int i = 0; i < count; ++i) preloadThreads_.emplace_back([this, i] { PreloadWorkerMain(i); });
  {
    // Workers may already be decoding here. Until the handles are listed, BoostInflightWorker
    // reports failure and its caller tries again.
    std::lock_guard<std::mutex> lock(boostMutex_);
    preloadHandles_.clear();
    for (std::thread& t : preloadThreads_) preloadHandles_.push_back(t.native_handle());
  }
  perf::Log("nav", "preload pool start workers=%d (manual=%d cores=%u availMB=%llu)", count, setting, cores,
            static_cast<unsigned long long>(availMB));
}

void Engine::PreloadStop() {
  {
    std::lock_guard<std::mutex> lock(preloadMutex_);
    preloadQuit_ = true;
    // The jobs in flight go stale and put nothing: a restarted pool takes them again.
    if (frontierValid_ && preloadAnchor_ >= 0) {
      fwdNext_ = preloadAnchor_ + preloadDir_;
      bwdNext_ = preloadAnchor_ - preloadDir_;
    }
  }
  // Wakes the idle workers. The epoch that follows stops those in the middle of a read or decode,
  // and the ring is woken for any that wait on it.
  preloadCv_.notify_all();
  preloadEpoch_.fetch_add(1, std::memory_order_acq_rel);
  preloadCv_.notify_all();
  archiveRing_->WakeConsumers();
  {
    // Emptied before the joins, so that no boost can reach a thread id that has ended and may be
    // in use again.
    std::lock_guard<std::mutex> lock(boostMutex_);
    preloadHandles_.clear();
  }
  for (std::thread& t : preloadThreads_)
    if (t.joinable()) t.join();
  preloadThreads_.clear();
}

// The expected time between finished images with every worker busy: an average of 80 ms on 4
// workers gives 20 ms. It is 0 while no average or no worker exists.
double Engine::PreloadIntervalMs() const {
  const double avg = preloadAvgMs_.load(std::memory_order_relaxed);
  const int n = preloadWorkerCount_.load(std::memory_order_acquire);
  return avg > 0 && n >= 1 ? avg / n : 0.0;
}

// ---- Window ----

void Engine::PreloadOnNavigate(int32_t anchor, int32_t dir) {
  const int32_t count = list_ ? static_cast<int32_t>(std::min<size_t>(list_->Count(), INT32_MAX)) : 0;
  int32_t fwd, bwd, d;
  double speed;
  {
    std::lock_guard<std::mutex> lock(preloadMutex_);
    const double now = QpcNowMs();
    d = dir < 0 ? -1 : 1;
    // Blends seven parts of the old speed with three of the new. From 4 per second, a step after
    // 100 ms gives (4 * 7 + 10 * 3) / 10 = 5.8. A pause of two seconds or more restarts at 4, and
    // a gap under 1 ms is not counted.
    if (frontierValid_ && preloadLastNavMs_ > 0) {
      const double dt = now - preloadLastNavMs_;
      if (dt >= 1 && dt < 2000)
        preloadSpeed_ = (preloadSpeed_ * 7 + (1000 / dt) * 3) / 10;
      else if (dt >= 2000)
        preloadSpeed_ = 4;
      preloadSpeed_ = std::clamp(preloadSpeed_, 1.0, 60.0);
    }
    // A first call or a turn restarts both frontiers beside the anchor, since their old positions
    // belong to the other direction.
    const bool changed = !frontierValid_ || d != preloadDir_;
    preloadAnchor_ = anchor;
    if (count > 0) preloadCount_ = count;
    preloadLastNavMs_ = now;
    if (changed) {
      preloadDir_ = d;
      fwdNext_ = anchor + d;
      bwdNext_ = anchor - d;
    } else {
      // In steady travel the forward frontier stays, so indexes already handed out are not offered
      // again. With direction 1 and the frontier at 15, a step to 11 keeps 15, but a jump to 20
      // moves it to 21.
      if (static_cast<int64_t>(fwdNext_ - (anchor + d)) * d < 0) fwdNext_ = anchor + d;
      // Restarted every time; PreloadOne drops indexes whose cached image is already good enough.
      bwdNext_ = anchor - d;
    }
    frontierValid_ = true;
    fwd = fwdNext_;
    bwd = bwdNext_;
    d = preloadDir_;
    speed = preloadSpeed_;
  }
  preloadCv_.notify_all();

  const double now = QpcNowMs();
  double last = frontierLogMs_.load(std::memory_order_relaxed);
  // The exchange lets one thread win the right to log, about once a second.
  if (now - last >= 1000 && frontierLogMs_.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    perf::Log("cache-stat", "frontier anchor=%d dir=%d speed=%.1f/s fwdNext+%d bwdNext-%d cache=%zuMB/%zuMB n=%zu",
              anchor, d, speed, (fwd - anchor) * d, (anchor - bwd) * d,
              static_cast<size_t>(cache_.StatBytes() / kMiB), static_cast<size_t>(cache_.BudgetBytes() / kMiB),
              static_cast<size_t>(cache_.StatCount()));
  }
}

void Engine::PreloadOnFolderEnum(int32_t count, int32_t anchor) {
  {
    std::lock_guard<std::mutex> lock(preloadMutex_);
    if (count > 0) preloadCount_ = count;
    // A window set by navigation has precedence, so enumeration opens one only where none exists.
    // Its zero time stamp keeps the first navigation from deriving a speed.
    if (anchor >= 0 && !frontierValid_) {
      preloadAnchor_ = anchor;
      preloadDir_ = 1;
      fwdNext_ = anchor + 1;
      bwdNext_ = anchor - 1;
      preloadSpeed_ = 4.0;
      preloadLastNavMs_ = 0;
      frontierValid_ = true;
    }
  }
  preloadCv_.notify_all();
}

void Engine::PreloadOnTargetChange() {
  {
    std::lock_guard<std::mutex> lock(preloadMutex_);
    // Sends the frontiers back to the anchor so that the neighbours are checked against the new
    // target. Those still large enough are skipped in PreloadOne.
    if (frontierValid_ && preloadAnchor_ >= 0) {
      fwdNext_ = preloadAnchor_ + preloadDir_;
      bwdNext_ = preloadAnchor_ - preloadDir_;
    }
  }
  preloadCv_.notify_all();
}

void Engine::PreloadReset() {
  {
    std::lock_guard<std::mutex> lock(preloadMutex_);
    // Moved under the same lock in which workers take an index and read the epoch, so a job drawn
    // from the old window cannot carry the new epoch.
    preloadEpoch_.fetch_add(1, std::memory_order_acq_rel);
    preloadAnchor_ = -1;
    preloadDir_ = 1;
    preloadCount_ = 0;
    fwdNext_ = 0;
    bwdNext_ = 0;
    preloadSpeed_ = 4.0;
    preloadLastNavMs_ = 0;
    frontierValid_ = false;
    // The failures were noted by index, and an index may now stand for another file.
    preloadFailed_.clear();
    zoomPending_ = false;
  }
  preloadCv_.notify_all();
}

// The caller must hold preloadMutex_.
void Engine::PreloadInsertFailedLocked(int32_t index) {
  if (preloadFailed_.size() < kFailedLimit) preloadFailed_.insert(index);
}

void Engine::PreloadMarkFailed(int32_t index) {
  {
    std::lock_guard<std::mutex> lock(preloadMutex_);
    PreloadInsertFailedLocked(index);
  }
  preloadCv_.notify_all();
}

// The caller must hold preloadMutex_. Returning false means that there is nothing to do now, and
// the worker sleeps until the window changes.
bool Engine::PreloadPopLocked(int32_t& out) {
  if (webtoonActive_.load(std::memory_order_acquire) || !frontierValid_ || preloadAnchor_ < 0 || preloadCount_ <= 0)
    return false;
  const int fit = PreloadFit(cache_.BudgetBytes(), avgDecodedBytes_.load(std::memory_order_relaxed));
  const int twice = RoundHalfAway(2 * preloadSpeed_);
  // Looks about two seconds of travel ahead, but at least 4 and otherwise no more than fits the
  // cache: speed 4 gives 8 images, speed 60 with a fit of 20 gives 20.
  const int ahead = twice < 4 ? 4 : std::min(twice, fit);
  int behind = ahead;
  // Within half a second of a navigation the window behind shrinks to a quarter, such as 2 for 8
  // ahead, or to 1 below 8. At rest both sides are equally deep.
  if (QpcNowMs() - preloadLastNavMs_ < 500) behind = ahead < 8 ? 1 : ahead / 4;
  behind = std::min(behind, fit);
  const int32_t anchor = preloadAnchor_, dir = preloadDir_, count = preloadCount_;
  for (;;) {
    const int64_t fd = static_cast<int64_t>(fwdNext_ - anchor) * dir;
    const bool fwdOk = fwdNext_ >= 0 && fwdNext_ < count && fd > 0 && fd <= ahead;
    const int64_t bd = static_cast<int64_t>(anchor - bwdNext_) * dir;
    const bool bwdOk = bwdNext_ >= 0 && bwdNext_ < count && bd > 0 && bd <= behind;
    int32_t pick;
    if (!fwdOk && !bwdOk) return false;
    // Goes backward once the forward distance exceeds four times the backward one. From anchor 10
    // with direction 1 and room on both sides the order is 11, 12, 13, 14, 9, 15. When one side is
    // exhausted the other is used alone.
    if (!fwdOk || (bwdOk && fd > 4 * bd)) {
      pick = bwdNext_;
      bwdNext_ -= dir;
    } else {
      pick = fwdNext_;
      fwdNext_ += dir;
    }
    // Each pass has moved a frontier toward its limit, so skipping failed indexes cannot loop for
    // ever.
    if (preloadFailed_.count(pick)) continue;
    out = pick;
    return true;
  }
}

Engine::PreloadWindow Engine::PreloadWindowForTesting() {
  std::lock_guard<std::mutex> lock(preloadMutex_);
  return PreloadWindow{preloadAnchor_, preloadDir_, preloadCount_, fwdNext_, bwdNext_, preloadSpeed_, frontierValid_};
}

bool Engine::PreloadPopForTesting(int32_t& index) {
  std::lock_guard<std::mutex> lock(preloadMutex_);
  return PreloadPopLocked(index);
}

// ---- Workers ----

void Engine::PreloadWorkerMain(int w) {
  plat::SetCurrentQosClass(plat::QosClass::Utility);
  // The per-worker tables have eight places, hence the bound here and below.
  if (w < 8) preloadWorkerTid_[w].store(CurrentTid(), std::memory_order_relaxed);
  const uint32_t putDelayMs = PreloadPutDelayMsForVerify();
  for (;;) {
    int32_t index = -1;
    CancelToken token;
    ZoomJob zoom;
    {
      std::unique_lock<std::mutex> lock(preloadMutex_);
      if (preloadQuit_) return;
      // A zoom job is tested first, so it goes ahead of the neighbours and leaves index at -1.
      while (!zoomPending_ && !PreloadPopLocked(index)) {
        preloadCv_.wait(lock);
        if (preloadQuit_) return;
      }
      token.epochNow = &preloadEpoch_;
      // Read in the same locked section as the pop, so that the job and its epoch belong together.
      token.epochAtRequest = preloadEpoch_.load(std::memory_order_acquire);
      if (zoomPending_) {
        zoom = zoomJob_;
        zoom.preloadEpoch = token.epochAtRequest;
        zoomPending_ = false;
        zoomActiveIndex_.store(zoom.index, std::memory_order_relaxed);
      }
    }
    try {
      PreloadOne(w, index, token, zoom, putDelayMs);
    } catch (...) {
      // No memory: the index fails as one that cannot be decoded, and the worker goes on.
      if (zoom.index < 0) {
        try {
          PreloadMarkFailed(index);
          perf::Log("cache-miss", "preload-fail exception w%d idx=%d", w, index);
        } catch (...) {
        }
      }
    }
  }
}

void Engine::PreloadOne(int w, int32_t index, const CancelToken& token, const ZoomJob& zoom, uint32_t putDelayMs) {
  if (zoom.index >= 0) {
    // Resets the active index even when the zoom job throws.
    struct Active {
      std::atomic<int32_t>& index;
      ~Active() { index.store(-1, std::memory_order_relaxed); }
    } active{zoomActiveIndex_};
    ProcessZoomUpgradeJob(zoom);
    return;
  }
  // Taken before any reading, so that Put can tell an image begun before a cache invalidation.
  const uint64_t cacheGen = cache_.Generation();
  const size_t i = static_cast<size_t>(index);
  // Size 0 fails at once without a read. A virtual path in an explicit list is still tried, so
  // there the size does not count as proof of an empty file.
  if (list_->SizeAt(i) == 0 && !(list_->IsExplicit() && IsVirtualPath(list_->PathAt(i)))) {
    std::lock_guard<std::mutex> lock(preloadMutex_);
    PreloadInsertFailedLocked(index);
    return;
  }
  const uint64_t key = decodeTarget_.load(std::memory_order_acquire);
  const bool fit = (key & (uint64_t{1} << 31)) != 0;
  const uint32_t tw = static_cast<uint32_t>(key >> 32), th = static_cast<uint32_t>(key & 0x7FFFFFFFu);
  const bool full90 = jpegDecodeMode_.load(std::memory_order_relaxed) == 1;
  {
    ImageData peek;
    // A cached image too small for the target does not end the job; it is decoded again.
    if (cache_.TryPeek(index, peek) && peek.Valid() && QualifiesAsFull(peek, full90, tw, th, fit)) return;
  }
  // Another decoder owns the index. That is no failure, so the index is not marked.
  if (!InflightBegin(index)) return;
  // Ended on every way out, an exception too: a decoder waiting for the index must not wait on.
  struct Inflight {
    Engine* engine;
    int w;
    int32_t index;
    ~Inflight() {
      if (w < 8) engine->preloadWorkerIdx_[w].store(-1, std::memory_order_relaxed);
      engine->InflightEnd(index);
    }
  } inflight{this, w, index};

  // Lets BoostInflightWorker find which worker holds the index. The guard above clears it before
  // the index is released.
  if (w < 8) preloadWorkerIdx_[w].store(index, std::memory_order_relaxed);
  if (preloadHold_) preloadHold_(w, index);
  const std::wstring path = list_->PathAt(i);
  if (path.empty()) {
    std::lock_guard<std::mutex> lock(preloadMutex_);
    PreloadInsertFailedLocked(index);
  } else if (!token.Stale()) {
    const uint32_t boxW = full90 ? 0 : tw, boxH = full90 ? 0 : th;
    const ScaleMode mode = fit && !full90 ? ScaleMode::DisplayTarget : ScaleMode::FullQuality;
    // Without a box the decode size depends on the file alone, so only this case needs the check
    // for huge images.
    const bool fullSize = boxW == 0 && boxH == 0;
    const std::wstring ext = LowerExtensionOf(path);
    const double start = QpcNowMs();
    ImageData image;
    DecodeStats stats;
    stats.decoder = "wic";
    double extractMs = 0;
    // The flag tried separates a real failure from a job that was skipped as huge or got no place
    // at the gate; those are not added to the failed set.
    bool ok = false, huge = false, tried = false;
    uint32_t hw = 0, hh = 0;
    if (IsVirtualPath(path)) {
      SourceBuffer src;
      if (ReadSourceToMemory(path, index, src, nullptr, &extractMs, &token, &archiveSource_)) {
        huge = fullSize && HeadClaimsHuge(src.data.get(), src.size, hw, hh);
        if (!huge) {
          tried = true;
          ok = LoadImageFromMemory(src.data.get(), src.size, boxW, boxH, mode, image, &stats, &token, ext.c_str());
        }
        // Done whatever became of the decode, since the entry's bytes are at hand. A loose file
        // gets this step only after a successful decode.
        ExifPrefetchFromBuffer(index, src.data.get(), src.size, path);
      } else {
        tried = true;
      }
    } else {
      if (fullSize) {
        std::vector<uint8_t> head;
        if (ReadFileHead(path, kFileHeadBytes, head)) huge = HeadClaimsHuge(head.data(), head.size(), hw, hh);
      }
      if (!huge && IoReadGateAcquire(token)) {
        std::vector<uint8_t> bytes;
        bool read = false;
        {
          // Let go on every way out, an exception too: two places kept would stop every read.
          struct Gate {
            ~Gate() { IoReadGateRelease(); }
          } gate;
          // The gate's scope ends right after the read, so a long decode does not keep the disk
          // place from another worker.
          read = ReadFileToMemory(path, bytes, nullptr, &token);
        }
        tried = true;
        if (read && !token.Stale()) {
          ok = LoadImageFromMemory(bytes.data(), bytes.size(), boxW, boxH, mode, image, &stats, &token,
                                   ext.c_str());
          if (ok) ExifPrefetchFromBuffer(index, bytes.data(), bytes.size(), path);
        }
      }
    }
    const double end = QpcNowMs();
    if (huge) {
      perf::Log("cache-miss", "preload-skip huge w%d idx=%d %ux%u (%lluMB 풀 > 1GiB)", w, index, hw, hh,
                static_cast<unsigned long long>(uint64_t{hw} * hh * 4 / kMiB));
    } else if (!ok && tried && !token.Stale()) {
      {
        std::lock_guard<std::mutex> lock(preloadMutex_);
        PreloadInsertFailedLocked(index);
      }
      perf::Log("cache-miss", "preload-fail w%d idx=%d %ls", w, index, path.c_str());
    } else if (ok && image.Valid() && !token.Stale()) {
      bool stopped = false;
      if (putDelayMs) {
        perf::Log("cache-put", "test preload put delay %ums w%d idx=%d gen=%llu", putDelayMs, w, index,
                  static_cast<unsigned long long>(cacheGen));
        std::unique_lock<std::mutex> lock(preloadMutex_);
        stopped = preloadCv_.wait_for(lock, std::chrono::milliseconds(putDelayMs), [this] { return preloadQuit_; });
      }
      // A pool stopped during the delay puts nothing: its epoch moves right after the wake.
      if (!stopped && !token.Stale() && cache_.Put(index, image, cacheGen)) {
        const uint64_t bytes = uint64_t{image.stride} * image.height;
        // Feeds PreloadFit, and is updated only for an image the cache accepted. An average of 20
        // MiB and a new image of 30 MiB give 23.
        avgDecodedBytes_.store((avgDecodedBytes_.load(std::memory_order_relaxed) * 7 + double(bytes) * 3) / 10,
                               std::memory_order_relaxed);
        const double avgMs = preloadAvgMs_.load(std::memory_order_relaxed);
        // The first measurement is taken as it is, as there is no average yet to blend it with.
        preloadAvgMs_.store(avgMs > 0 ? (avgMs * 7 + (end - start) * 3) / 10 : end - start,
                            std::memory_order_relaxed);
        perf::Log("cache-put", "lane=preload w%d idx=%d %ux%u %zuKB %.1fms (%s ex %.1f)", w, index, image.width,
                  image.height, static_cast<size_t>(bytes / 1024), end - start,
                  stats.decoder ? stats.decoder : "wic", extractMs);
      }
    }
  }
}

// ---- In-flight table ----

bool Engine::InflightBegin(int32_t index) {
  std::lock_guard<std::mutex> lock(inflightMutex_);
  // True makes the caller the owner of the index, with the duty to call InflightEnd. False means
  // that somebody else is decoding it.
  return inflight_.insert(index).second;
}

void Engine::InflightEnd(int32_t index) {
  {
    std::lock_guard<std::mutex> lock(inflightMutex_);
    // Erased before the wake, so that waiters testing the table find the index gone.
    inflight_.erase(index);
  }
  inflightCv_.notify_all();
}

bool Engine::BoostInflightWorker(int32_t index) {
  int found = -1;
  {
    // Held across the priority change: while the handles are listed, PreloadStop has not begun its
    // joins, so the thread id is still valid.
    std::lock_guard<std::mutex> lock(boostMutex_);
    const int n = static_cast<int>(preloadHandles_.size());
    if (n <= 0) return false;
    for (int i = 0; i < std::min(n, 8); ++i)
      if (preloadWorkerIdx_[i].load(std::memory_order_relaxed) == index) {
        found = i;
        break;
      }
    if (found < 0) return false;
    // A thread keeps one boost at a time; a second would overwrite the record needed to undo the
    // first.
    if (!t_inflightBoost.engine) {
      const int32_t tid = preloadWorkerTid_[found].load(std::memory_order_relaxed);
      TrySetNice(tid, 0);
      t_inflightBoost = InflightBoost{this, found, tid};
    }
  }
  perf::Log("nav", "inflight-boost idx=%d w%d (BELOW_NORMAL -> NORMAL)", index, found);
  return true;
}

void Engine::EndInflightBoost() {
  if (!t_inflightBoost.engine) return;
  if (t_inflightBoost.engine == this) {
    std::lock_guard<std::mutex> lock(boostMutex_);
    // Only a worker still running gets its class back; a joined worker's id may be reused.
    const int w = t_inflightBoost.worker;
    if (!preloadHandles_.empty() && w >= 0 && w < 8 &&
        preloadWorkerTid_[w].load(std::memory_order_relaxed) == t_inflightBoost.tid)
      TrySetNice(t_inflightBoost.tid, kUtilityNice);
  }
  t_inflightBoost = InflightBoost{};
}

// Returns the time waited, whatever ended the wait. The caller must find out for itself whether
// the image is there, its request went stale or the engine is stopping.
double Engine::InflightWaitFor(int32_t index, const CancelToken& token) {
  const double start = QpcNowMs();
  bool boosted = false;
  for (;;) {
    // Repeated until it succeeds, because a worker enters the in-flight table slightly before it
    // records its index, and the owner may not be a preload worker.
    if (!boosted) boosted = BoostInflightWorker(index);
    std::unique_lock<std::mutex> lock(inflightMutex_);
    auto over = [&] {
      return stopping_.load(std::memory_order_acquire) || token.StaleNoEngage() || inflight_.count(index) == 0;
    };
    if (over()) break;
    // The limit makes a stale token or a stop noticed within about 100 ms even when no
    // notification comes.
    inflightCv_.wait_for(lock, std::chrono::milliseconds(100));
    if (over()) break;
  }
  EndInflightBoost();
  return QpcNowMs() - start;
}

// ---- Read gate ----

bool Engine::IoReadGateAcquire(const CancelToken& token) {
  std::unique_lock<std::mutex> lock(g_ioReadGateMutex);
  while (g_ioReadGateInUse >= 2) {
    // Tested only while both places are taken, so a stale token can still get a free place. On
    // false no place is held and IoReadGateRelease must not be called.
    if (token.Stale()) return false;
    g_ioReadGateCv.wait_for(lock, std::chrono::milliseconds(20));
  }
  ++g_ioReadGateInUse;
  return true;
}

void Engine::IoReadGateRelease() {
  {
    std::lock_guard<std::mutex> lock(g_ioReadGateMutex);
    --g_ioReadGateInUse;
  }
  // One freed place can serve one waiter, so waking one is enough.
  g_ioReadGateCv.notify_one();
}

}  // namespace pellcore
