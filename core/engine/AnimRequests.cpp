// Animation requests: the decode thread turns the shown file into an animation set, parks it
// for the host and announces it. A stream the engine drops is cancelled at once and released
// later on the decode thread, since releasing it may wait for the stream's own worker.
#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/SourceRead.h"
#include "core/anim/AnimDecode.h"
#include "core/anim/AnimStream.h"
#include "core/browse/FileList.h"
#include "core/engine/Engine.h"

namespace pellcore {
namespace {

// A stream, when there is one, gives the count; the resident frames are looked at only without it.
size_t FrameCount(const AnimSet& set) { return set.stream ? set.stream->FrameCount() : set.frames.size(); }
bool HoldsAnimation(const AnimSet& set) { return set.stream || !set.frames.empty(); }

}  // namespace

// Raising epoch_ makes every earlier request stale, since a request counts as current only while
// epoch_ equals its own value. A negative index means the file is taken from path; otherwise the
// path is looked up in the list when the request is processed.
void Engine::RequestAnimation(int index, const std::wstring& path) {
  const uint64_t e = epoch_.fetch_add(1, std::memory_order_acq_rel) + 1;
  Request r;
  r.epoch = e;
  r.listGeneration = 0;
  r.seq = requestSeq_.fetch_add(1, std::memory_order_acq_rel) + 1;
  r.index = index;
  r.dir = 1;
  r.pathGeneration = pathGeneration_.load(std::memory_order_acquire);
  r.byPath = index < 0;
  r.twoStage = true;
  r.openDirectFull = true;
  r.isAnimation = true;
  r.path = path;
  r.navTicks = static_cast<uint64_t>(QpcNow());
  r.navMs = QpcNowMs();
  perf::Log("nav", "request-anim seq=%u idx=%d epoch=%llu", r.seq, index, static_cast<unsigned long long>(e));
  EnqueueRequest(std::move(r));
}

// Compares the epoch at pickup, after decoding and again under publishMutex_, because a newer
// request can arrive in between. Every way out passes MarkHandled, and AnimationReady is pushed
// only for a set that was really parked.
void Engine::ProcessAnimationRequest(const Request& r) {
  CancelToken token;
  token.epochNow = &epoch_;
  token.epochAtRequest = r.epoch;
  const std::wstring path =
      r.byPath ? r.path : (list_ && r.index >= 0 ? list_->PathAt(static_cast<size_t>(r.index)) : std::wstring());
  const bool stale = epoch_.load(std::memory_order_acquire) != r.epoch;
  if (path.empty() || stale) {
    perf::Log("nav", "anim seq=%u idx=%d skip (%s) — 정지 유지", r.seq, r.index, path.empty() ? "no path" : "stale at pickup");
    MarkHandled(r.epoch);
    return;
  }
  const double t0 = QpcNowMs();
  AnimSet set;
  SourceBuffer src;
  bool ok = ReadSourceToMemory(path, r.index, src, nullptr, nullptr, &token, &archiveSource_);
  if (ok) ok = DecodeAnimation(src.data, src.size, set, &token);
  MarkHandled(r.epoch);
  const size_t frames = ok ? FrameCount(set) : 0;
  // A single frame is no animation, so a set with fewer than two is dropped like a failed or
  // outdated one.
  if (!ok || frames < 2 || epoch_.load(std::memory_order_acquire) != r.epoch) {
    perf::Log("nav", "anim seq=%u idx=%d 실패/취소 (frames=%zu %.1fms) — 정지 유지", r.seq, r.index, frames,
              QpcNowMs() - t0);
    if (set.stream) set.stream->Cancel();
    return;
  }
  const bool streamed = set.stream != nullptr;
  std::shared_ptr<AnimStream> old;
  bool matched = false;
  {
    std::lock_guard<std::mutex> lock(publishMutex_);
    // The epoch can still move right after this check, so TryGetAnimation compares it once more
    // before it hands the set out.
    if (epoch_.load(std::memory_order_acquire) == r.epoch) {
      // The old stream is taken out before Clear, so that it is not released here under
      // publishMutex_ but retired after the lock is gone.
      old = std::move(shownAnim_.stream);
      shownAnim_.Clear();
      shownAnim_ = std::move(set);
      shownAnimEpoch_ = r.epoch;
      shownAnimIndex_ = r.index;
      matched = true;
    }
  }
  RetireAnimStream(std::move(old));
  if (!matched) {
    // The set is moved from only on a match, so at this point it still owns its stream.
    if (set.stream) set.stream->Cancel();
    return;
  }
  perf::Log("nav", "publish anim seq=%u idx=%d frames=%zu mode=%s %.1fms", r.seq, r.index, frames,
            streamed ? "stream" : "resident", QpcNowMs() - t0);
  PushEvent(Event{EventKind::AnimationReady, r.index, r.epoch, static_cast<int32_t>(frames)});
}

// Hands a parked animation out once: the slot is emptied whether the set is current or outdated,
// so a second call finds nothing. On false, out and index are left untouched.
bool Engine::TryGetAnimation(AnimSet& out, int& index) {
  std::shared_ptr<AnimStream> stale;
  AnimSet taken;
  int takenIndex = -1;
  {
    std::lock_guard<std::mutex> lock(publishMutex_);
    if (!HoldsAnimation(shownAnim_)) return false;
    if (epoch_.load(std::memory_order_acquire) == shownAnimEpoch_) {
      taken = std::move(shownAnim_);
      takenIndex = shownAnimIndex_;
    } else {
      stale = std::move(shownAnim_.stream);
    }
    shownAnim_.Clear();
    shownAnimIndex_ = -1;
  }
  if (!stale && HoldsAnimation(taken)) {
    // What out held is released here, outside the lock.
    out = std::move(taken);
    index = takenIndex;
    return true;
  }
  RetireAnimStream(std::move(stale));
  return false;
}

// Takes over a dropped stream and cancels it; the reference kept in the list goes away in
// ReapRetiredAnimStreams. Null is ignored, so callers can pass what they have.
void Engine::RetireAnimStream(std::shared_ptr<AnimStream> stream) {
  if (!stream) return;
  stream->Cancel();
  std::lock_guard<std::mutex> lock(retireMutex_);
  retiredStreams_.push_back(std::move(stream));
}

void Engine::ReapRetiredAnimStreams() {
  std::list<std::shared_ptr<AnimStream>> reaped;
  {
    // Only the swap happens under the lock; a release that waits for a worker then does not hold
    // up RetireAnimStream.
    std::lock_guard<std::mutex> lock(retireMutex_);
    reaped.swap(retiredStreams_);
  }
  reaped.clear();
}

}  // namespace pellcore
