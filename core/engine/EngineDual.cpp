// The right page of a two-page view: answered from the image cache when it is good enough,
// otherwise decoded on one lazily started thread, put into the cache and published.
#include "core/loader/ImageLoader.h"
#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/browse/FileList.h"
#include "core/engine/Engine.h"

namespace pellcore {
namespace {

// RequestDual answers from the cache on the calling thread or fills a one-place request slot,
// where a newer request replaces one not yet taken. DualThreadMain empties the slot and runs
// DualOne, which looks in the cache once more before it decodes. Both routes end in
// PublishDualRight, which stores the page under dualMutex_ and then pushes an event, and
// TryGetDualRight hands the page out. Two counters guard against stale work: the list generation
// decides whether a decode may be cached, the path generation whether it may be shown.
constexpr uint64_t kFitBit = uint64_t{1} << 31;

struct Target {
  uint32_t width, height;
  bool fit;
};

// The key holds the width in its upper 32 bits, the fit flag in bit 31 and the height in the 31
// bits below. For example 0x0000078080000438 unpacks to 1920 x 1080 with fit set.
Target Unpack(uint64_t key) {
  return Target{static_cast<uint32_t>(key >> 32), static_cast<uint32_t>(key & 0x7FFFFFFFu), (key & kFitBit) != 0};
}

}  // namespace

bool Engine::CoversDecodeTarget(const ImageData& image) const {
  const Target t = Unpack(DecodeTargetKey());
  return QualifiesAsFull(image, jpegDecodeMode_.load(std::memory_order_relaxed) == 1, t.width, t.height, t.fit);
}

void Engine::RequestDual(int32_t index, bool refresh) {
  if (index < 0 || !started_) return;
  // Taken before the cache lookup, so that a page found for an older path generation is refused
  // later by TryGetDualRight.
  const int64_t pathGen = pathGeneration_.load(std::memory_order_acquire);
  ImageData hit;
  if (cache_.TryGet(index, hit)) {
    // A plain request accepts whatever size is cached; a refresh insists on an image that covers
    // the current decode target.
    if (!refresh || CoversDecodeTarget(hit)) {
      perf::Log("dual", "right cache-hit idx=%d %ux%u", index, hit.width, hit.height);
      PublishDualRight(std::move(hit), index, pathGen);
      return;
    }
    perf::Log("dual", "right refresh idx=%d cache %ux%u below target — decode", index, hit.width, hit.height);
  } else if (refresh) {
    perf::Log("dual", "right refresh idx=%d cache miss — decode", index);
  }
  // dualStarted_ is read and set outside dualMutex_, so this method must not run at the same time
  // as itself or StopDualThread.
  if (!dualStarted_) {
    dualStarted_ = true;
    dualThread_ = std::thread([this] { DualThreadMain(); });
  }
  {
    std::lock_guard<std::mutex> lock(dualMutex_);
    // A refresh still waiting for the same page is not given up by a plainer request.
    dualRefresh_ = refresh || (dualPending_ && dualIndex_ == index && dualRefresh_);
    dualIndex_ = index;
    dualPathGen_ = pathGen;
    dualPending_ = true;
  }
  dualCv_.notify_one();
}

void Engine::DualThreadMain() {
  for (;;) {
    int32_t index;
    int64_t pathGen;
    bool refresh;
    {
      std::unique_lock<std::mutex> lock(dualMutex_);
      dualCv_.wait(lock, [this] { return dualPending_ || dualQuit_; });
      if (dualQuit_) return;
      // The hold runs unlocked so that other callers can get at the slot. Afterwards both flags
      // must be read again, as the request may have been withdrawn by ClearDualResult.
      if (sideHold_) {
        lock.unlock();
        SideHoldPoint(SideHold::DualBeforeTake);
        lock.lock();
        if (dualQuit_) return;
        if (!dualPending_) continue;
      }
      index = dualIndex_;
      pathGen = dualPathGen_;
      refresh = dualRefresh_;
      dualRefresh_ = false;
      dualPending_ = false;
    }
    const uint64_t listGen = ListGeneration();
    try {
      DualOne(index, pathGen, refresh, listGen);
    } catch (...) {
      // No memory: the page is published empty, as one that cannot be decoded.
      try {
        perf::Log("dual", "right decode fail idx=%d (exception)", index);
      } catch (...) {
      }
      // Logging and publishing each have their own try, since an exception leaving the thread
      // function would end the process.
      try {
        if (ListGeneration() == listGen &&
            static_cast<int64_t>(pathGeneration_.load(std::memory_order_acquire)) == pathGen)
          PublishDualRight(ImageData{}, index, pathGen);
      } catch (...) {
      }
    }
  }
}

void Engine::DualOne(int32_t index, int64_t pathGen, bool refresh, uint64_t listGen) {
  const uint64_t cacheGen = cache_.Generation();
  const Target target = Unpack(DecodeTargetKey());
  const bool fullRes = jpegDecodeMode_.load(std::memory_order_relaxed) == 1;
  auto listMoved = [&] { return ListGeneration() != listGen; };

  ImageData image;
  if (cache_.TryPeek(index, image) &&
      (!refresh || QualifiesAsFull(image, fullRes, target.width, target.height, target.fit))) {
    if (listMoved()) {
      perf::Log("dual", "right drop idx=%d (hard axis moved during decode)", index);
      return;
    }
  } else {
    image = ImageData{};
    const std::wstring path = list_ ? list_->PathAt(static_cast<size_t>(index)) : std::wstring();
    // Without a list or a path the request ends with no event.
    if (path.empty()) return;
    uint32_t boxW = 0, boxH = 0;
    ScaleMode mode = ScaleMode::FullQuality;
    if (!fullRes) {
      boxW = target.width;
      boxH = target.height;
      mode = target.fit ? ScaleMode::DisplayTarget : ScaleMode::FullQuality;
    }
    SideHoldPoint(SideHold::DualBeforeDecode);
    // The token watches the list generation alone. A mere path change lets the decode finish and
    // enter the cache, and the check at the end then keeps it from being published.
    CancelToken token;
    token.generationNow = &listGeneration_;
    token.generationAtRequest = listGen;
    DecodeStats stats;
    stats.decoder = "wic";
    const double t0 = QpcNowMs();
    const bool ok = LoadImageFile(path, boxW, boxH, mode, image, &stats, &token, index, &archiveSource_) &&
                    image.Valid();
    if (ok) {
      if (listMoved()) {
        perf::Log("dual", "right drop idx=%d (hard axis moved during decode)", index);
        return;
      }
      cache_.Put(index, image, cacheGen);
      perf::Log("dual", "right decode idx=%d %ux%u %.1fms [%s]", index, image.width, image.height, QpcNowMs() - t0,
                stats.decoder ? stats.decoder : "");
    } else {
      // After a list edit a failure may be no more than the cancelled decode, so nothing is
      // published.
      if (listMoved()) return;
      perf::Log("dual", "right decode fail idx=%d", index);
      image = ImageData{};
    }
  }
  if (static_cast<int64_t>(pathGeneration_.load(std::memory_order_acquire)) == pathGen)
    PublishDualRight(std::move(image), index, pathGen);
}

void Engine::PublishDualRight(ImageData&& image, int32_t index, int64_t pathGeneration) {
  {
    std::lock_guard<std::mutex> lock(dualMutex_);
    dualRight_ = std::move(image);
    dualRightIndex_ = index;
    dualRightPathGen_ = pathGeneration;
  }
  PushEvent(Event{EventKind::DualRightReady, index, 0, 0});
}

bool Engine::TryGetDualRight(ImageData& out, int32_t& index) {
  std::lock_guard<std::mutex> lock(dualMutex_);
  if (dualRightIndex_ < 0 ||
      dualRightPathGen_ != static_cast<int64_t>(pathGeneration_.load(std::memory_order_acquire)))
    return false;
  // Copied, not moved, so the same page can be fetched repeatedly until it is cleared or the path
  // generation moves.
  out = dualRight_;
  index = dualRightIndex_;
  return true;
}

void Engine::ClearDualResult(bool dropPending) {
  std::lock_guard<std::mutex> lock(dualMutex_);
  dualRight_ = ImageData{};
  dualRightIndex_ = -1;
  dualRightPathGen_ = -1;
  // Withdraws a request still in the slot; a decode already taken by the thread is not stopped
  // here.
  if (dropPending) {
    dualPending_ = false;
    dualIndex_ = -1;
  }
}

void Engine::StopDualThread() {
  {
    std::lock_guard<std::mutex> lock(dualMutex_);
    // Set under the lock, so the thread cannot miss it between testing its condition and going to
    // sleep. The join then waits out a decode in progress.
    dualQuit_ = true;
  }
  dualCv_.notify_all();
  if (dualThread_.joinable()) dualThread_.join();
  dualStarted_ = false;
}

}  // namespace pellcore
