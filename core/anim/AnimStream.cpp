#include "core/anim/AnimStream.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "core/PerfLog.h"

namespace pellcore {

AnimStreamPlan PlanAnimStream(uint64_t frameBytes, size_t frameCount, bool supportsSnapshot, uint64_t budget) {
  AnimStreamPlan plan;
  const uint64_t share = budget / 5 * 2 + (budget % 5) * 2 / 5;  // budget * 2 / 5 without overflow
  size_t capacity = 2;
  if (frameBytes > 0) {
    const uint64_t k = std::min<uint64_t>(share / frameBytes, 8);
    capacity = k < 3 ? 2 : size_t(k);
  }
  plan.ringSize = std::min(frameCount, capacity);
  if (supportsSnapshot && frameBytes > 0) plan.keyframeMax = size_t(std::min<uint64_t>(share / frameBytes, 16));
  if (plan.keyframeMax > 0)
    plan.keyframeInterval = std::max<size_t>(8, (frameCount + plan.keyframeMax - 1) / plan.keyframeMax);
  return plan;
}

namespace {

// What a frame buffer holds: a frame and the producer run that wrote it (a run starts each
// time the producer is positioned other than by producing). No frame: SIZE_MAX.
struct Held {
  size_t frame = SIZE_MAX;
  uint64_t run = 0;
};

// Ring buffers come back here when their last holder lets go of them, on whatever thread
// that is, so the worker fills memory it has had before rather than fresh pages (a fault
// each) for every frame. Only a few are kept; every frame handed out keeps the pool alive.
// Each buffer carries what it holds in a head before its pixels, so the producer can be asked
// to write only what changed since.
class FramePool {
 public:
  FramePool(size_t bytes, size_t keep) : bytes_(bytes), keep_(keep) {}

  // A buffer of the pool's size (contents left from earlier frames, as its head says), or
  // null when memory is short.
  static SharedBytes Take(const std::shared_ptr<FramePool>& pool) {
    uint8_t* raw = nullptr;
    {
      std::lock_guard<std::mutex> lock(pool->mutex_);
      if (!pool->spare_.empty()) {
        raw = pool->spare_.back().release();
        pool->spare_.pop_back();
      }
    }
    if (!raw) {
      raw = new (std::nothrow) uint8_t[kHead + pool->bytes_];
      if (!raw) return {};
      new (raw) Held();
    }
    try {
      return SharedBytes(raw + kHead, Return{pool});
    } catch (...) {  // the control block could not be made; the deleter took the buffer back
      return {};
    }
  }

  // The head of a buffer from Take; only its holder writes it, before sharing the pixels.
  static Held& HeldBy(uint8_t* pixels) { return *std::launder(reinterpret_cast<Held*>(pixels - kHead)); }

  // Frees the spares; buffers returned from now on are freed at once.
  void Close() {
    std::vector<std::unique_ptr<uint8_t[]>> drop;
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    drop.swap(spare_);
  }

 private:
  // Keeps the pixels aligned as a fresh allocation would be.
  static constexpr size_t kHead = 64;
  static_assert(sizeof(Held) <= kHead);

  struct Return {
    std::shared_ptr<FramePool> pool;
    void operator()(uint8_t* p) const { pool->Give(p - kHead); }
  };

  void Give(uint8_t* p) {
    std::unique_ptr<uint8_t[]> buffer(p);
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || spare_.size() >= keep_) return;
    try {
      spare_.push_back(std::move(buffer));
    } catch (...) {  // no room to keep it: freed
    }
  }

  const size_t bytes_;
  const size_t keep_;
  std::mutex mutex_;
  bool closed_ = false;
  std::vector<std::unique_ptr<uint8_t[]>> spare_;
};

class AnimStreamImpl final : public AnimStream {
 public:
  explicit AnimStreamImpl(std::unique_ptr<IAnimProducer> p) : producer_(std::move(p)) {
    canvasWidth_ = producer_->canvasWidth;
    canvasHeight_ = producer_->canvasHeight;
    delays_ = producer_->delays;
    frameCount_ = delays_.size();
    frameBytes_ = uint64_t(canvasWidth_) * canvasHeight_ * 4;
  }

  ~AnimStreamImpl() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cancelled_.store(true);
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  // Sizes the ring and snapshots, then starts the worker; false when it cannot start.
  bool Start(uint64_t budget) {
    const AnimStreamPlan plan = PlanAnimStream(frameBytes_, frameCount_, producer_->SupportsSnapshot(), budget);
    ringSize_ = plan.ringSize;
    keyframeMax_ = plan.keyframeMax;
    keyframeInterval_ = plan.keyframeInterval;
    // A frame larger than the whole budget cannot be streamed within it: two ring frames, the
    // working canvas and the producer's own canvas would each be that size.
    if (!FrameFitsStream(frameBytes_, budget)) return false;
    try {
      // Two spares: a viewer that takes frames as fast as they come moves the window by two
      // at times, letting go of two buffers at once, which the next two frames fill again.
      pool_ = std::make_shared<FramePool>(size_t(frameBytes_), 2);
      worker_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      return false;
    } catch (const std::bad_alloc&) {
      return false;
    }
    perf::Log("decode", "anim stream start frames=%zu canvas=%ux%u ring=%zu kfMax=%zu interval=%zu", frameCount_,
              canvasWidth_, canvasHeight_, ringSize_, keyframeMax_, keyframeInterval_);
    return true;
  }

  uint32_t CanvasWidth() const override { return canvasWidth_; }
  uint32_t CanvasHeight() const override { return canvasHeight_; }
  size_t FrameCount() const override { return frameCount_; }
  uint32_t DelayAt(size_t frame) const override {
    return frame < delays_.size() ? uint32_t(delays_[frame]) : 100u;
  }

  void SetTarget(size_t frame) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      target_ = frameCount_ ? frame % frameCount_ : 0;
    }
    cv_.notify_one();
  }

  bool TryGetFrame(size_t frame, ImageData& out) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const RingEntry& e : ring_) {
      if (e.frame != frame || !e.pixels) continue;
      out.pixels = e.pixels;
      out.width = canvasWidth_;
      out.height = canvasHeight_;
      out.stride = canvasWidth_ * 4;
      out.originalWidth = canvasWidth_;
      out.originalHeight = canvasHeight_;
      out.animated = true;
      return true;
    }
    return false;
  }

  bool Failed() const override { return failed_.load(); }

  void Cancel() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cancelled_.store(true);
    }
    cv_.notify_all();
  }

 private:
  struct RingEntry {
    size_t frame;
    SharedBytes pixels;
  };
  struct Keyframe {
    size_t pos;
    std::unique_ptr<uint8_t[]> state;
  };

  // Callers hold the lock.
  bool InWindow(size_t f) const { return (f + frameCount_ - target_) % frameCount_ < ringSize_; }
  bool InRing(size_t f) const {
    return std::any_of(ring_.begin(), ring_.end(), [f](const RingEntry& e) { return e.frame == f; });
  }
  // A frame that left the window or arrived by now needs no more work.
  bool NoLongerWanted(size_t f) {
    std::lock_guard<std::mutex> lock(mutex_);
    return !InWindow(f) || InRing(f);
  }

  // Frame to decode next, or false when cancelled. Waits while the window is full.
  bool ChooseFrame(size_t& chosen) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto firstMissing = [&](size_t& f) {
      for (size_t i = 0; i < ringSize_; ++i) {
        const size_t c = (target_ + i) % frameCount_;
        if (!InRing(c)) {
          f = c;
          return true;
        }
      }
      return false;
    };
    cv_.wait(lock, [&] { return cancelled_.load() || firstMissing(chosen); });
    return !cancelled_.load();
  }

  bool Position(size_t f, uint8_t* canvas) {
    if (producer_->Pos() == f) return true;
    if (producer_->JumpTo(f)) {
      ++run_;
      return true;
    }
    bool haveCur = producer_->Pos() <= f;
    size_t cur = haveCur ? producer_->Pos() : 0;
    const Keyframe* kf = nullptr;
    for (const Keyframe& k : keyframes_)
      if (k.pos <= f && (!kf || k.pos > kf->pos)) kf = &k;
    bool positioned = false;
    if (kf && (!haveCur || kf->pos > cur)) {
      if (producer_->RestoreState(kf->pos, kf->state.get())) {
        ++restarts_;
        ++run_;
        cur = kf->pos;
        haveCur = true;
        positioned = true;
      }
    } else if (kf) {
      positioned = true;  // the current position is at least as far as the snapshot
    }
    if (!positioned) {
      if (!(haveCur && producer_->Pos() == cur)) {
        ++run_;
        if (!producer_->Restart()) return false;
        ++restarts_;
      }
    }
    while (producer_->Pos() < f) {
      if (cancelled_.load()) return false;
      if (NoLongerWanted(f)) return false;
      if (!Produce(canvas, canvasHeld_)) return false;
    }
    return producer_->Pos() == f;
  }

  // What the producer or the ring throws (no memory) ends the stream as a lasting failure:
  // the exception must not leave the worker.
  void Run() {
    try {
      RunFrames();
      return;
    } catch (...) {
      failed_.store(true);
    }
    try {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ring_.clear();
      }
      pool_->Close();
      keyframes_.clear();
      producer_.reset();
      perf::Log("decode", "anim stream end restarts=%u failed=1 (exception)", restarts_);
    } catch (...) {
    }
  }

  void RunFrames() {
    std::unique_ptr<uint8_t[]> canvas(new (std::nothrow) uint8_t[frameBytes_]);
    if (!canvas) failed_.store(true);
    while (!cancelled_.load()) {
      if (failed_.load()) break;
      size_t f = 0;
      if (!ChooseFrame(f)) break;
      if (!Position(f, canvas.get())) {
        if (cancelled_.load()) continue;
        if (NoLongerWanted(f)) continue;
        failed_.store(true);
        perf::Log("decode", "anim stream FAIL position frame=%zu", f);
        break;
      }
      // The wanted frame goes straight into its ring buffer (a producer writes every byte of
      // it); the working canvas only takes the frames passed over while positioning.
      SharedBytes pixels = FramePool::Take(pool_);
      if (!pixels) {
        failed_.store(true);
        break;
      }
      Held& held = FramePool::HeldBy(pixels.get());
      if (!Produce(pixels.get(), held)) {
        if (cancelled_.load()) continue;
        if (NoLongerWanted(f)) continue;
        ++run_;
        bool recovered = producer_->Restart();
        if (recovered) ++restarts_;
        recovered = recovered && Position(f, canvas.get()) && Produce(pixels.get(), held);
        if (!recovered) {
          failed_.store(true);
          perf::Log("decode", "anim stream FAIL frame=%zu (복구 불가)", f);
          break;
        }
      }
      if (cancelled_.load()) continue;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ring_.erase(std::remove_if(ring_.begin(), ring_.end(), [&](const RingEntry& e) { return !InWindow(e.frame); }),
                    ring_.end());
        if (InWindow(f) && !InRing(f)) ring_.push_back({f, std::move(pixels)});
      }
      TakeSnapshot();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ring_.clear();
    }
    pool_->Close();
    keyframes_.clear();
    producer_.reset();
    perf::Log("decode", "anim stream end restarts=%u failed=%d", restarts_, failed_.load() ? 1 : 0);
  }

  // The producer's next frame into out, which holds what `held` says; afterwards held names
  // the new frame (no frame when producing failed and out may be half written).
  bool Produce(uint8_t* out, Held& held) {
    const size_t pos = producer_->Pos();
    const bool over = held.run == run_ && held.frame < pos;
    const size_t was = held.frame;
    held = Held();
    if (!(over ? producer_->ProduceNextOver(out, was) : producer_->ProduceNext(out))) return false;
    held = Held{pos, run_};
    return true;
  }

  void TakeSnapshot() {
    const size_t p = producer_->Pos();
    if (keyframeInterval_ == 0 || p >= frameCount_ || p % keyframeInterval_ != 0) return;
    if (keyframes_.size() >= keyframeMax_) return;
    if (std::any_of(keyframes_.begin(), keyframes_.end(), [p](const Keyframe& k) { return k.pos == p; })) return;
    std::unique_ptr<uint8_t[]> state(new (std::nothrow) uint8_t[frameBytes_]);
    if (!state) return;
    if (producer_->SnapshotState(state.get())) keyframes_.push_back({p, std::move(state)});
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<RingEntry> ring_;
  size_t target_ = 0;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> failed_{false};
  std::unique_ptr<IAnimProducer> producer_;
  std::shared_ptr<FramePool> pool_;  // made before the worker starts, used by it only
  std::vector<Keyframe> keyframes_;
  uint32_t restarts_ = 0;
  uint64_t run_ = 0;    // the producer's run (see Held); worker only
  Held canvasHeld_;     // what the working canvas holds; worker only
  std::thread worker_;
  size_t frameCount_ = 0;
  uint32_t canvasWidth_ = 0;
  uint32_t canvasHeight_ = 0;
  uint64_t frameBytes_ = 0;
  std::vector<int32_t> delays_;
  size_t ringSize_ = 0;
  size_t keyframeMax_ = 0;
  size_t keyframeInterval_ = 0;
};

}  // namespace

std::shared_ptr<AnimStream> CreateAnimStream(std::unique_ptr<IAnimProducer>&& producer, uint64_t budget) {
  if (!producer || producer->delays.size() < 2) return nullptr;
  std::shared_ptr<AnimStreamImpl> stream;
  try {
    stream = std::make_shared<AnimStreamImpl>(std::move(producer));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (!stream->Start(budget)) return nullptr;
  return stream;
}

bool EnterStreamMode(AnimSet& set, std::unique_ptr<IAnimProducer> producer, uint64_t budget,
                     uint32_t canvasWidth, uint32_t canvasHeight, const CancelToken* token) {
  if (!producer) return false;
  set.stream = CreateAnimStream(std::move(producer), budget);
  if (!set.stream) return false;
  set.canvasWidth = canvasWidth;
  set.canvasHeight = canvasHeight;
  return !IsStale(token);
}

}  // namespace pellcore
