// The webtoon strip: every image of the list decoded at full size by a few workers and
// released to the host strictly in list order through a short queue, with bounds on how far
// decoding runs ahead and on the bytes waiting. Preloading and the ring's read-ahead pause
// meanwhile so that the strip has the disk and the archive to itself.
#include <algorithm>
#include <chrono>

#include "arc/ArchivePool.h"
#include "core/ExtensionSets.h"
#include "core/loader/ImageLoader.h"
#include "core/PerfLog.h"
#include "core/PixelOps.h"
#include "core/PlatformUtil.h"
#include "core/SourceRead.h"
#include "core/browse/FileList.h"
#include "core/color/HdrSideChannel.h"
#include "core/engine/Engine.h"

namespace pellcore {
namespace {

// Finished images beyond this number stay in webtoonPending_ until TryGetWebtoonChunk frees a
// place.
constexpr size_t kWebtoonQueued = 3;
// Tested before a new image is begun, against pending and queued images together. It is a soft
// limit: decodes already running may still carry the total past it.
constexpr uint64_t kWebtoonHeldBytes = 402653184;  // 384 MiB
// Added to the worker count to bound the run-ahead. With 4 workers and webtoonEmitted_ at 10,
// index 16 may still be taken (16 - 10 < 7) and index 17 has to wait.
constexpr int32_t kWebtoonAheadSlack = 3;

// Strip reads of every engine of the process: two at once, apart from the preload reads.
std::mutex g_webtoonReadGateMutex;
std::condition_variable g_webtoonReadGateCv;
int32_t g_webtoonReadGateInUse = 0;

// Gives false only when both places are taken and stop is set; a free place is granted even after
// a stop. WebtoonReadGateRelease is owed after true and must not be called after false.
bool WebtoonReadGateAcquire(const std::atomic<bool>& stop) {
  std::unique_lock<std::mutex> lock(g_webtoonReadGateMutex);
  while (g_webtoonReadGateInUse >= 2) {
    if (stop.load(std::memory_order_acquire)) return false;
    // The wait is timed because WebtoonPostCancel notifies webtoonCv_, not this variable. Without
    // the 20 ms wake-ups a stopping worker would sleep here until another read ended.
    g_webtoonReadGateCv.wait_for(lock, std::chrono::milliseconds(20));
  }
  ++g_webtoonReadGateInUse;
  return true;
}

void WebtoonReadGateRelease() {
  {
    std::lock_guard<std::mutex> lock(g_webtoonReadGateMutex);
    --g_webtoonReadGateInUse;
  }
  g_webtoonReadGateCv.notify_one();
}

}  // namespace

// 1 to 5 cores give 2 workers, 6 give 3, and 8 or more give 4.
int Engine::WebtoonWorkersFor(unsigned cores) { return cores < 4 ? 2 : static_cast<int>(std::min(cores / 2, 4u)); }

// Callers gather events under webtoonMutex_ and hand them over after letting it go, so eventMutex_
// is not taken inside it on this path. One lock for the batch keeps its events in order.
void Engine::PushEventBatch(const std::vector<Event>& events, bool wake) {
  if (events.empty()) return;
  {
    std::lock_guard<std::mutex> lock(eventMutex_);
    for (const Event& e : events) PushLocked(e);
  }
  if (wake) WakeUi();
}

void Engine::StartWebtoon() {
  // Joins the workers of an earlier strip, so the resets below cannot race with them.
  StopWebtoon();
  // Without a list the count is 0: the workers leave at once and the last of them still posts the
  // end event.
  const int32_t count = list_ ? static_cast<int32_t>(std::min<size_t>(list_->Count(), INT32_MAX)) : 0;
  webtoonStop_.store(false, std::memory_order_release);
  webtoonLoaded_.store(0, std::memory_order_relaxed);
  webtoonCount_.store(count, std::memory_order_release);
  webtoonLoading_.store(true, std::memory_order_release);
  webtoonActive_.store(true, std::memory_order_release);
  // Lifted again by StopWebtoon, not by the loader running to its end.
  archiveRing_->SetSuppressed(true);
  // hardware_concurrency may report 0 when the count is unknown, hence the floor of 1.
  const unsigned cores = coreCountOverride_ ? coreCountOverride_ : std::max(1u, std::thread::hardware_concurrency());
  const int workers = WebtoonWorkersFor(cores);
  {
    std::lock_guard<std::mutex> lock(webtoonMutex_);
    webtoonDone_ = false;
    webtoonNext_ = 0;
    webtoonEmitted_ = 0;
    webtoonBytes_ = 0;
    webtoonPending_.clear();
    webtoonQueue_.clear();
    webtoonWorkers_ = workers;
    // Set to the full number before any thread starts; counting up per thread would let a worker
    // that finishes early take itself for the last.
    webtoonRunning_ = workers;
  }
  webtoonThreads_.reserve(static_cast<size_t>(workers));
  for (int w = 0; w < workers; ++w) webtoonThreads_.emplace_back([this, w] { WebtoonWorkerMain(w); });
}

// Each worker claims the next index under the lock, reads and decodes without it, then files the
// result in webtoonPending_ and releases whatever has become next in order. A failure is filed as
// an invalid image.
void Engine::WebtoonWorkerMain(int worker) {
  pellarc::ScopedAcquirePriority priority;
  hdr::ScopedSideChannelOff noSideChannel;
  CancelToken token;
  // The strip has an epoch of its own, raised by WebtoonPostCancel, so a move to another image
  // does not by itself make this token stale.
  token.epochNow = &webtoonEpoch_;
  token.epochAtRequest = webtoonEpoch_.load(std::memory_order_acquire);
  const int32_t count = webtoonCount_.load(std::memory_order_acquire);
  const double started = QpcNowMs();
  int workers;
  {
    std::lock_guard<std::mutex> lock(webtoonMutex_);
    workers = webtoonWorkers_;
  }
  if (worker == 0) perf::Log("webtoon", "loader start count=%d workers=%d", count, workers);
  auto stopped = [this] { return webtoonStop_.load(std::memory_order_acquire); };

  for (;;) {
    int32_t index;
    {
      std::unique_lock<std::mutex> lock(webtoonMutex_);
      // The byte limit cannot lock the strip up. If the index it waits for is already claimed, a
      // worker will file it; if it is not, nothing is pending, all held bytes are in the queue,
      // and TryGetWebtoonChunk frees them.
      webtoonCv_.wait(lock, [&] {
        return stopped() || webtoonNext_ >= count ||
               (webtoonNext_ - webtoonEmitted_ < workers + kWebtoonAheadSlack && webtoonBytes_ < kWebtoonHeldBytes);
      });
      if (stopped() || webtoonNext_ >= count) break;
      index = webtoonNext_++;
    }

    ImageData image;
    bool ok = false;
    // A picture whose work throws (no memory) is skipped as a broken one: its place in the
    // order must still be filled, or the strip would wait for it for good.
    try {
      const std::wstring path = list_ ? list_->PathAt(static_cast<size_t>(index)) : std::wstring();
      if (!path.empty()) {
        SideHoldPoint(SideHold::WebtoonBeforeDecode);
        const double t0 = QpcNowMs();
        double extractMs = 0;
        SourceBuffer src;
        bool read = false;
        if (WebtoonReadGateAcquire(webtoonStop_)) {
          // The place is given back when this block ends, by an exception too, so decoding runs
          // outside the gate.
          struct Gate {
            ~Gate() { WebtoonReadGateRelease(); }
          } gate;
          read = ReadSourceToMemory(path, index, src, nullptr, &extractMs, &token, &archiveSource_);
        }
        const std::wstring ext = LowerExtensionOf(path);
        DecodeStats stats;
        stats.decoder = "wic";
        if (read) ok = LoadImageFromMemory(src.data.get(), src.size, 0, 0, ScaleMode::FullQuality, image, &stats, &token,
                                           ext.c_str()) &&
                       image.Valid();
        // A file on disk gets a second try straight from its path, whether the read or the decode
        // failed. The image is emptied first so that nothing of the first try remains.
        if (!ok && !IsVirtualPath(path) && !token.Stale()) {
          image = ImageData{};
          ok = LoadImageFile(path, 0, 0, ScaleMode::FullQuality, image, &stats, &token, -1, nullptr) && image.Valid();
        }
        if (ok) {
          ApplyExifOrientationPixels(image);
          perf::Log("webtoon", "chunk w%d idx=%d %.1fms (ex %.1f)", worker, index, QpcNowMs() - t0, extractMs);
        } else if (!stopped()) {
          perf::Log("webtoon", "decode fail idx=%d", index);
        }
      }
    } catch (...) {
      ok = false;
      image = ImageData{};
      // Logging may throw as well, and an exception leaving a thread's function would end the
      // process.
      try {
        perf::Log("webtoon", "decode fail idx=%d (exception)", index);
      } catch (...) {
      }
    }
    if (stopped()) break;
    if (ok) webtoonLoaded_.fetch_add(1, std::memory_order_relaxed);
    else image = ImageData{};

    std::vector<Event> events;
    {
      std::lock_guard<std::mutex> lock(webtoonMutex_);
      // Counted on the final, oriented image, the same one TryGetWebtoonChunk measures when it
      // subtracts.
      if (ok) webtoonBytes_ += ImageCache::EntrySize(image);
      webtoonPending_[index] = std::move(image);
      WebtoonEmitLocked(events);
    }
    webtoonCv_.notify_all();
    PushEventBatch(events, true);
  }

  std::vector<Event> events;
  bool last;
  {
    std::lock_guard<std::mutex> lock(webtoonMutex_);
    // Workers that were stopped pass here too, so exactly one sees the count reach zero. Its emit
    // call matters for an empty list, where no image was filed to trigger the end event.
    last = --webtoonRunning_ == 0;
    if (last && !stopped()) WebtoonEmitLocked(events);
  }
  PushEventBatch(events, true);
  if (last)
    perf::Log("webtoon", "loader done loaded=%d/%d %.0fms (workers=%d)", webtoonLoaded_.load(std::memory_order_relaxed),
              count, QpcNowMs() - started, workers);
}

// Needs webtoonMutex_ held. Moves images on while the next index in order is present: if 5
// finishes before 4 it stays pending, and the worker filing 4 releases both. Events go to out for
// pushing after the unlock.
void Engine::WebtoonEmitLocked(std::vector<Event>& out) {
  for (auto it = webtoonPending_.find(webtoonEmitted_); it != webtoonPending_.end();
       it = webtoonPending_.find(webtoonEmitted_)) {
    if (!it->second.Valid()) {  // a failed image is skipped without a word
      webtoonPending_.erase(it);
      ++webtoonEmitted_;
      continue;
    }
    // The image stays pending; the next take from the queue calls this method again. Invalid
    // images were passed over above, so they use up no place.
    if (webtoonQueue_.size() >= kWebtoonQueued) break;
    const int32_t index = webtoonEmitted_;
    webtoonQueue_.emplace_back(index, std::move(it->second));
    webtoonPending_.erase(it);
    ++webtoonEmitted_;
    out.push_back(Event{EventKind::WebtoonChunk, index, 0, index});
    perf::Log("webtoon", "append idx=%d (q=%zu buf=%zuMB)", index, webtoonQueue_.size(),
              static_cast<size_t>(webtoonBytes_ / 1048576));
  }
  // Posted once, with index -1, when the last image has left webtoonPending_. Up to three chunks
  // may still be in the queue then, so the host must not take it as a sign that the queue is
  // empty.
  if (!webtoonDone_ && webtoonEmitted_ >= webtoonCount_.load(std::memory_order_acquire) &&
      !webtoonStop_.load(std::memory_order_acquire)) {
    webtoonDone_ = true;
    webtoonLoading_.store(false, std::memory_order_release);
    out.push_back(Event{EventKind::WebtoonChunk, -1, 0, 0});
  }
}

// Never waits: on an empty queue it returns false and leaves both outputs alone. Otherwise the
// freed place is refilled in the same call, which may add further chunk events.
bool Engine::TryGetWebtoonChunk(ImageData& out, int32_t& index) {
  std::vector<Event> events;
  {
    std::lock_guard<std::mutex> lock(webtoonMutex_);
    if (webtoonQueue_.empty()) return false;
    index = webtoonQueue_.front().first;
    out = std::move(webtoonQueue_.front().second);
    webtoonQueue_.pop_front();
    const uint64_t size = ImageCache::EntrySize(out);
    // Stops at 0, since the unsigned total would otherwise wrap and block the workers for good.
    webtoonBytes_ = webtoonBytes_ > size ? webtoonBytes_ - size : 0;
    WebtoonEmitLocked(events);
  }
  webtoonCv_.notify_all();
  PushEventBatch(events, false);
  return true;
}

// Three separate reads without the lock, so the values need not belong to one moment. Failed
// images are not counted in loaded, which may therefore end below total.
bool Engine::GetWebtoonProgress(int32_t& loaded, int32_t& total, bool& loading) const {
  loaded = webtoonLoaded_.load(std::memory_order_relaxed);
  total = webtoonCount_.load(std::memory_order_acquire);
  loading = webtoonLoading_.load(std::memory_order_acquire);
  return loading;
}

void Engine::WebtoonPostCancel() {
  {
    // Holding the mutex keeps a worker from testing its wait condition just before the change and
    // then sleeping through the notification.
    std::lock_guard<std::mutex> lock(webtoonMutex_);
    // Stored before the epoch is raised: a worker starting late may load the new epoch and get a
    // token that is not stale, but it then sees this flag.
    webtoonStop_.store(true, std::memory_order_release);
    webtoonEpoch_.fetch_add(1, std::memory_order_acq_rel);
  }
  webtoonCv_.notify_all();
  archiveRing_->WakeConsumers();
}

// Signals, joins, then clears. The join must stay outside webtoonMutex_, which workers need in
// order to leave, and a worker must not call this. With no strip started it does no harm.
void Engine::StopWebtoon() {
  WebtoonPostCancel();
  for (std::thread& t : webtoonThreads_)
    if (t.joinable()) t.join();
  webtoonThreads_.clear();
  {
    std::lock_guard<std::mutex> lock(webtoonMutex_);
    webtoonQueue_.clear();
    webtoonPending_.clear();
    webtoonBytes_ = 0;
    webtoonRunning_ = 0;
  }
  webtoonLoading_.store(false, std::memory_order_release);
  // The exchange undoes the suppression only if StartWebtoon had set it, and once per start.
  if (webtoonActive_.exchange(false, std::memory_order_acq_rel)) {
    archiveRing_->SetSuppressed(false);
    { std::lock_guard<std::mutex> lock(preloadMutex_); }
    preloadCv_.notify_all();  // the preload workers look for work again
  }
  webtoonStop_.store(false, std::memory_order_release);
}

}  // namespace pellcore
