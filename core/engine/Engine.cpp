/*
 * Turns navigation calls into decode requests, holds the image now shown, and reports progress
 * through a small event ring. Navigate tries the decoded cache first: a large enough hit is
 * published at once, while a small hit or a miss leaves a request in a single pending slot.
 * PublishResult swaps the shown state under publishMutex_ and then queues an event, which
 * PollEvent hands out and TryGetCurrent follows up with the image. Counters for epoch, list
 * generation and path generation decide whether a late result still applies. Start must run before
 * requests are served, and Shutdown raises the counters before it joins the threads.
 */
#include "core/engine/Engine.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "arc/ArchivePool.h"
#include "core/loader/ImageLoader.h"
#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/SourceRead.h"
#include "core/browse/FileList.h"
#include "core/engine/EngineText.h"
#include "core/engine/DecodeSteps.h"

namespace pellcore {

// Accepts 1 to 15 digits and nothing else: no sign, blank or suffix. Fifteen nines are far below
// the uint64_t limit, so the multiplication cannot overflow. Null returns false, so a getenv
// result can be passed straight in, and out is left untouched on failure.
bool ParseWholeDecimal(const char* text, uint64_t& out) {
  if (!text) return false;
  size_t len = std::strlen(text);
  if (len == 0 || len > 15) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < len; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  out = v;
  return true;
}

namespace {

constexpr uint64_t kMiB = 1048576;
// The decode target is one 64-bit key: width in the high 32 bits, this flag in bit 31, height
// below it. Sides are capped at 16384, so a height cannot reach the flag.
constexpr uint64_t kFitBit = uint64_t{1} << 31;

// Rounds up to a multiple of 64, then clamps to 256..16384: 1080 becomes 1088, 100 becomes 256.
// The sum is widened first so that adding 63 cannot wrap.
uint32_t RoundUp64(uint32_t s) {
  uint64_t r = (static_cast<uint64_t>(s) + 63) / 64 * 64;
  return static_cast<uint32_t>(std::clamp<uint64_t>(r, 256, 16384));
}

// Picks the nearer power of two, the lower one on a tie. 1920 lies 896 above 1024 and 128 below
// 2048, so it gives 2048; 1536 is halfway and gives 1024. Zero stays zero, so an unknown size
// remains recognisable.
uint32_t BucketSide(uint32_t s) {
  if (s == 0) return 0;
  if (s < 256) return 256;
  if (s >= 16384) return 16384;
  uint32_t lo = 256;
  while (lo * 2 <= s) lo *= 2;  // lo <= s < 2 lo
  uint32_t hi = lo * 2;
  return (s - lo) <= (hi - s) ? lo : hi;
}

// The shown value is signed and wider, so a negative one matches no generation at all.
bool SamePathGeneration(int64_t shown, uint32_t current) { return shown == static_cast<int64_t>(current); }

}  // namespace

Engine::Engine(WakeFn wake, void* user) : wakeFn_(wake), wakeUser_(user) {
  archivePool_ = std::make_unique<pellarc::ArchivePool>(4);
  archiveRing_ = std::make_unique<ArchiveRing>();
  // The source holds plain pointers to the pool and ring, which is why the destructor unregisters
  // it while both still exist.
  archiveSource_ = ArchiveSource{archivePool_.get(), archiveRing_.get()};
}

Engine::~Engine() {
  // Returns at once if the engine is not started, so the two stops below cannot rely on it.
  Shutdown();
  // A lazily started thread may run without Start, or again after Shutdown.
  StopWebtoon();
  StopExifThread();
  if (archiveSourceRegistered_) UnregisterEngineArchiveSource(archiveSource_);
  archivePool_->PurgeAll();
}

bool Engine::ForcedCover() {
  // The environment is read on the first call and the answer is kept for the life of the process;
  // later changes to the variable have no effect.
  static const bool forced = [] {
    const char* v = std::getenv("PELLORA_DECODE_TARGET");
    return v != nullptr && std::strcmp(v, "cover") == 0;
  }();
  return forced;
}

void Engine::Start(FileList* list) {
  // A second call while running is ignored, even with another list. The list is kept as a plain
  // pointer, so it must outlive its use here.
  if (started_) return;
  list_ = list;
  started_ = true;
  uiThread_ = std::this_thread::get_id();
  // Whatever the last Shutdown stopped runs again.
  {
    // The quit flags must be cleared before the threads below are created, or a new thread could
    // find the old request to quit.
    std::lock_guard<std::mutex> lock(requestMutex_);
    decodeQuit_ = false;
  }
  {
    std::lock_guard<std::mutex> lock(dualMutex_);
    dualQuit_ = false;
  }
  {
    std::lock_guard<std::mutex> lock(exifMutex_);
    exifQuit_ = false;
  }
  {
    std::lock_guard<std::mutex> lock(watchdogMutex_);
    watchdogQuit_ = false;
    watchdogKick_ = false;
  }
  stopping_.store(false, std::memory_order_release);
  // A pool the last Shutdown stopped may name another list: the next request makes a new one.
  thumbPoolView_ = nullptr;
  thumbPool_.reset();
  if (embedIndex_) embedIndex_->Resume();

  archiveRing_->SetBudgetBytes(uint64_t{archiveRingMB_} * kMiB);
  archiveRing_->SetReadyProbe(&Engine::ReadyProbe, this);
  archiveRing_->Start(archivePool_.get());
  // Registration survives Shutdown and is undone in the destructor, so a restart takes the first
  // branch and does not register twice.
  if (archiveSourceRegistered_) {
    SetArchiveSource(archiveSource_.pool, archiveSource_.ring);
  } else {
    RegisterEngineArchiveSource(archiveSource_);
    archiveSourceRegistered_ = true;
  }
  uint64_t kinds = 0;
  // Values 0 to 7 replace the current setting; an unset variable, text such as "abc" or a number
  // from 8 up leaves it alone.
  if (ParseWholeDecimal(std::getenv("PELLORA_HDR_SPLIT"), kinds) && kinds < 8) {
    hdrSplitKinds_.store(static_cast<uint8_t>(kinds), std::memory_order_release);
    perf::Log("hdr-split", "engine kinds=%u (env)", static_cast<unsigned>(kinds));
  }
  decodeThread_ = std::thread([this] { DecodeThreadMain(); });
  watchdogThread_ = std::thread([this] { WatchdogThreadMain(); });
  PreloadStart();
  perf::Log("nav", "engine start (decode thread 1 + watchdog + preload pool + arc ring)");
  if (ForcedCover()) perf::Log("nav", "decode-fit forced off (PELLORA_DECODE_TARGET=cover)");
}

void Engine::Shutdown() {
  if (!started_) return;
  // The stop flag and the counters go up before anything is joined, so work still running can find
  // itself outdated and its results are no longer taken as current.
  stopping_.store(true, std::memory_order_release);
  epoch_.fetch_add(1, std::memory_order_acq_rel);
  listGeneration_.fetch_add(1, std::memory_order_acq_rel);
  // Preload jobs too: a worker the ring's stop wakes must not read its entry by name.
  preloadEpoch_.fetch_add(1, std::memory_order_acq_rel);
  StopWebtoon();
  StopDualThread();
  StopExifThread();
  if (thumbPool_) thumbPool_->Shutdown();
  if (embedIndex_) embedIndex_->Shutdown();
  archiveRing_->Stop();
  {
    // The flag is set under the mutex so that a thread between checking it and going to sleep
    // cannot miss the notification.
    std::lock_guard<std::mutex> lock(requestMutex_);
    decodeQuit_ = true;
  }
  requestCv_.notify_all();
  {
    std::lock_guard<std::mutex> lock(watchdogMutex_);
    watchdogQuit_ = true;
  }
  watchdogCv_.notify_all();
  inflightCv_.notify_all();
  PreloadStop();
  if (decodeThread_.joinable()) decodeThread_.join();
  if (watchdogThread_.joinable()) watchdogThread_.join();
  std::shared_ptr<AnimStream> stream;
  {
    std::lock_guard<std::mutex> lock(publishMutex_);
    // The stream is moved out under the lock and retired after it is released, once the decode and
    // watchdog threads have been joined.
    stream = std::move(shownAnim_.stream);
    shownAnim_.Clear();
    shownAnimIndex_ = -1;
  }
  RetireAnimStream(std::move(stream));
  ReapRetiredAnimStreams();
  started_ = false;
  perf::Log("nav", "engine shutdown (threads joined)");
}

bool Engine::ReadyProbe(void* user, int32_t index) {
  auto* self = static_cast<Engine*>(user);
  if (index < 0) return false;
  // Asks about a single index by counting one step forward from its neighbour. Index 5 is asked as
  // one step from 4 in a list of 6, so the list's end does not cut it off.
  return self->CountReadyAhead(index - 1, 1, 1, index + 1, nullptr) == 1;
}

// ---- Settings ----

void Engine::SetTargetSize(uint32_t width, uint32_t height) {
  clientWidth_ = width;
  clientHeight_ = height;
  ApplyTargetSpec(true, "size");
}

void Engine::SetDecodeFitRule(bool fit, bool renavigate, const char* reason) {
  if (fit == fitRule_) return;
  fitRule_ = fit;
  ApplyTargetSpec(renavigate, reason ? reason : "rule");
}

// Reads the key and not fitRule_, because the rule can be on while the target is still a cover
// one: with the environment override, or while a client side is zero.
bool Engine::DecodeTargetIsFit() const { return (DecodeTargetKey() & kFitBit) != 0; }

void Engine::SetHdrSplitPublish(uint8_t kinds) {
  // Keeps the low three bits, so 9 is stored as 1.
  kinds &= 7;
  if (hdrSplitKinds_.exchange(kinds, std::memory_order_acq_rel) != kinds)
    perf::Log("hdr-split", "engine kinds=%u (api)", static_cast<unsigned>(kinds));
}

// Any mode other than 1 is stored as 0. The value is read when a request is built, so the image
// already shown is not decoded again by this call.
void Engine::SetJpegDecodeMode(int mode) { jpegDecodeMode_.store(mode == 1 ? 1 : 0, std::memory_order_relaxed); }

void Engine::SetCacheCapMB(uint32_t megabytes) { cache_.SetCapMB(megabytes); }

void Engine::SetPreloadWorkers(int count) {
  // Counts outside 1..8 are stored as 0. Before Start the value is just remembered; while running,
  // a changed value stops and restarts the pool, and the caller waits for the stop.
  int setting = count >= 1 && count <= 8 ? count : 0;
  if (preloadWorkersSetting_.exchange(setting, std::memory_order_acq_rel) == setting || !started_) return;
  const double t0 = QpcNowMs();
  PreloadStop();
  const double joinMs = QpcNowMs() - t0;
  PreloadStart();
  preloadCv_.notify_all();
  perf::Log("nav", "preload workers setting=%d — pool restart (join %.1fms)", setting, joinMs);
}

void Engine::SetArchiveRingMB(uint32_t megabytes) {
  // Clamps to 64..2048. The value is also kept in a member because Start sets the ring's budget
  // from it again.
  uint32_t mb = megabytes < 65 ? 64 : (megabytes >= 2048 ? 2048 : megabytes);
  archiveRingMB_ = mb;
  archiveRing_->SetBudgetBytes(uint64_t{mb} * kMiB);
}

void Engine::SetThumbDiskCache(bool on) {
  // Stored even without a pool, since EnsureThumbPool applies it to a pool created later.
  thumbDiskCache_.store(on, std::memory_order_relaxed);
  if (thumbPool_) thumbPool_->SetDiskCacheEnabled(on);
}

// ---- Thumbnails ----

void Engine::EnsureThumbPool() {
  // The pool is created on first use with the current list_, which is why RequestThumbnail refuses
  // to run before Start.
  if (!thumbPool_) {
    thumbPool_ = std::make_unique<ThumbWorkerPool>(list_, &Engine::ThumbNotifyThunk, this, &archiveSource_);
    thumbPool_->SetDiskCacheEnabled(thumbDiskCache_.load(std::memory_order_relaxed));
    thumbPoolView_ = thumbPool_.get();
  }
  // Runs for each request and not just on creation, so Init has to tolerate repeated calls.
  thumbPool_->Init();
}

void Engine::RequestThumbnail(int index, ThumbPriority priority) {
  if (index < 0 || !started_) return;
  EnsureThumbPool();
  thumbPool_->Request(index, static_cast<int32_t>(priority));
}

void Engine::CancelThumbRequests() {
  if (thumbPool_) thumbPool_->CancelAll();
}

bool Engine::TryGetThumb(int index, ImageData& out) { return thumbPool_ && thumbPool_->Get(index, out); }

bool Engine::ThumbFailed(int index) { return thumbPool_ && thumbPool_->Failed(index); }

void Engine::ClearThumbDiskCache() {
  thumbdisk::ClearAll();
  if (thumbPool_) thumbPool_->ClearMemCache();
}

uint64_t Engine::ThumbDiskCacheBytes() { return thumbdisk::CurrentBytes(); }

bool Engine::TryThumbDiskCacheBytes(uint64_t& out) { return thumbdisk::TryCurrentBytes(out); }

// ---- Semantic index ----

void Engine::EnsureEmbedIndex() {
  // The index is created by the first call that configures it or sets roots. The other semantic
  // calls do nothing, or report false or zero, until then.
  if (embedIndex_) return;
  embedIndex_ = std::make_unique<EmbedIndex>();
  embedIndex_->SetEventSink(&Engine::EmbedEventThunk, this);
}

void Engine::SemanticConfigure(const embedindex::Provider& provider, const std::string& modelId, int dimension) {
  EnsureEmbedIndex();
  embedIndex_->Configure(provider, modelId, dimension);
}

bool Engine::SemanticConfigured() const { return embedIndex_ && embedIndex_->Configured(); }

void Engine::SemanticSetRoots(std::vector<std::wstring> roots) {
  EnsureEmbedIndex();
  embedIndex_->SetRoots(std::move(roots));
}

void Engine::SemanticEnsureIndexCurrent() {
  if (embedIndex_ && list_) embedIndex_->EnsureIndexList(*list_);
}

void Engine::SemanticIndexRoots() {
  if (embedIndex_) embedIndex_->IndexRoots();
}

void Engine::SemanticCancel() {
  if (embedIndex_) embedIndex_->CancelAll();
}

bool Engine::SemanticSearch(const std::vector<float>& query, bool listOnly, int topK, float minScore,
                            std::vector<embedindex::SearchHit>& out) {
  return embedIndex_ && embedIndex_->Search(query, listOnly, topK, minScore, out);
}

void Engine::SemanticStatus(uint32_t& done, uint32_t& total) const {
  done = total = 0;
  if (embedIndex_) embedIndex_->Status(done, total);
}

void Engine::EmbedEventThunk(void* user, const Event& event) {
  // PushEvent calls the wake callback once the ring's lock is released.
  static_cast<Engine*>(user)->PushEvent(event);
}

void Engine::ThumbNotifyThunk(void* user, int index) {
  // PushEvent calls the wake callback once the ring's lock is released.
  static_cast<Engine*>(user)->PushEvent(Event{EventKind::ThumbnailReady, index, 0, index});
}

void Engine::ApplyTargetSpec(bool renavigate, const char* reason) {
  uint32_t w, h;
  uint64_t key;
  // A zero side forces cover mode: RoundUp64 would turn 0 into 256, while BucketSide keeps it 0.
  // For a 1920x1080 client, fit gives 1920x1088 and cover gives 2048x1024.
  const bool fitMode = fitRule_ && !ForcedCover() && clientWidth_ != 0 && clientHeight_ != 0;
  if (fitMode) {
    w = RoundUp64(clientWidth_);
    h = RoundUp64(clientHeight_);
    key = (uint64_t{w} << 32) | kFitBit | h;
  } else {
    w = BucketSide(clientWidth_);
    h = BucketSide(clientHeight_);
    key = (uint64_t{w} << 32) | h;
  }
  // An unchanged key ends the call, which absorbs small resizes: in fit mode 1900x1070 also rounds
  // to 1920x1088, so going there from 1920x1080 causes no decode.
  if (decodeTarget_.exchange(key, std::memory_order_acq_rel) == key) return;
  PreloadOnTargetChange();
  int renav = 0;
  const char* word;
  const int current = currentIndex_.load(std::memory_order_acquire);
  bool covered = false;
  if (current < 0) {
    word = "no-shown";
  } else if (!(renavigate && started_)) {
    word = started_ ? "kept" : "no-shown";
  } else if (webtoonActive_.load(std::memory_order_acquire)) {
    word = "webtoon";
  } else {
    // A new target does not by itself mean a new decode; if the shown image already satisfies it,
    // as after shrinking the window, it is kept.
    covered = ShownCoversSpec(current, w, h, fitMode);
    renav = covered ? 0 : 1;
    word = covered ? "covered" : "grew";
  }
  perf::Log("nav", "target-size client=%ux%u bucket=%ux%u rule=%s renav=%d (%s, %s)", clientWidth_, clientHeight_, w,
            h, fitMode ? "fit" : "cover", renav, reason ? reason : "", word);
  if (renav) Navigate(current, navDirection_);
}

// ---- Event ring ----

void Engine::PushLocked(const Event& event) {
  // The caller holds eventMutex_. When the ring is full, the oldest droppable event goes, and the
  // oldest of all goes if none is droppable. That way a FolderEnumDone or DecodeFailed event
  // outlasts image and thumbnail notices.
  if (eventCount_ == kEventRing) {
    size_t drop = 0;  // the oldest, unless a droppable event is found
    for (size_t i = 0; i < eventCount_; ++i) {
      EventKind k = events_[(eventHead_ + i) % kEventRing].kind;
      if (k == EventKind::ImagePublished || k == EventKind::DualRightReady || k == EventKind::ThumbnailReady ||
          k == EventKind::ZoomUpgradeReady) {
        drop = i;
        break;
      }
    }
    // Closes the gap by moving the later events one slot towards the head, so order is kept. With
    // 8 events and drop 2, events 3 to 7 move to 2 to 6.
    for (size_t i = drop; i + 1 < eventCount_; ++i)
      events_[(eventHead_ + i) % kEventRing] = events_[(eventHead_ + i + 1) % kEventRing];
    --eventCount_;
  }
  events_[(eventHead_ + eventCount_) % kEventRing] = event;
  ++eventCount_;
}

void Engine::PushEvent(const Event& event) {
  {
    std::lock_guard<std::mutex> lock(eventMutex_);
    PushLocked(event);
  }
  // Called after the lock is released, because a callback that polls straight away would otherwise
  // block on the mutex its own thread holds.
  WakeUi();
}

void Engine::WakeUi() {
  if (wakeFn_) wakeFn_(wakeUser_);
}

// Takes one event and does not wait, so the caller repeats it until it returns false. An empty
// ring leaves out unchanged.
bool Engine::PollEvent(Event& out) {
  std::lock_guard<std::mutex> lock(eventMutex_);
  if (eventCount_ == 0) return false;
  out = events_[eventHead_];
  eventHead_ = (eventHead_ + 1) % kEventRing;
  --eventCount_;
  return true;
}

// Moves the handled epoch upwards only. A failed exchange reloads cur, so the loop ends as soon as
// any thread has stored e or more; with 7 stored, a late 5 changes nothing.
void Engine::RaiseHandled(uint64_t e) {
  uint64_t cur = handledEpoch_.load(std::memory_order_acquire);
  while (cur < e && !handledEpoch_.compare_exchange_weak(cur, e, std::memory_order_acq_rel)) {
  }
  // A successful exchange leaves cur at the old value, so it has to be read again before the
  // comparison.
  cur = handledEpoch_.load(std::memory_order_acquire);
  if (cur > e)
    perf::Log("nav", "handled-epoch keep=%llu late=%llu (늦게 끝난 옛 요청 — 무시)", static_cast<unsigned long long>(cur),
              static_cast<unsigned long long>(e));
}

void Engine::MarkHandled(uint64_t e) { RaiseHandled(e); }

bool Engine::TryGetCurrent(Published& out) {
  std::lock_guard<std::mutex> lock(publishMutex_);
  if (!shownValid_ || !shownImage_.Valid()) return false;
  // A stale image belongs to an older epoch by definition, so the epoch test would reject it. It
  // is judged by list and path generation instead. A normal image is refused as soon as a new
  // navigation raises the epoch.
  if (shownStale_) {
    if (listGeneration_.load(std::memory_order_acquire) != shownGeneration_ ||
        !SamePathGeneration(shownPathGeneration_, pathGeneration_.load(std::memory_order_acquire)))
      return false;
  } else if (epoch_.load(std::memory_order_acquire) != shownEpoch_) {
    return false;
  }
  out.image = shownImage_;
  out.epoch = shownEpoch_;
  out.index = shownIndex_;
  out.demoted = shownDemoted_;
  out.stale = shownStale_;
  out.listGeneration = shownGeneration_;
  out.hdrPending = shownHdrPending_;
  out.trace = shownTrace_;
  return true;
}

// ---- Navigation ----

Engine::Request Engine::BuildRequest(int index, int dir) {
  // Callers raise epoch_ first, because the request takes whatever value is current here.
  Request r;
  r.epoch = epoch_.load(std::memory_order_acquire);
  r.listGeneration = listGeneration_.load(std::memory_order_acquire);
  r.pathGeneration = pathGeneration_.load(std::memory_order_acquire);
  r.seq = requestSeq_.fetch_add(1, std::memory_order_acq_rel) + 1;
  r.index = index;
  r.dir = dir;
  r.twoStage = twoStageDisplay_;
  r.openDirectFull = openDirectFull_;
  r.fullResolution = jpegDecodeMode_.load(std::memory_order_relaxed) == 1;
  // One load of the packed key keeps width, height and fit flag consistent even if the target
  // changes meanwhile. The 31-bit mask below strips the flag from the height.
  const uint64_t key = decodeTarget_.load(std::memory_order_acquire);
  r.fit = (key & kFitBit) != 0;
  r.targetWidth = static_cast<uint32_t>(key >> 32);
  r.targetHeight = static_cast<uint32_t>(key & 0x7FFFFFFFu);
  r.navTicks = static_cast<uint64_t>(QpcNow());
  r.navMs = QpcNowMs();
  return r;
}

void Engine::Navigate(int index, int dir) {
  if (embedIndex_) embedIndex_->TouchActivity();
  // Raised before the request is built, so that results of earlier requests no longer match the
  // current epoch.
  epoch_.fetch_add(1, std::memory_order_acq_rel);
  Request r = BuildRequest(index, dir);
  perf::Log("nav", "navigate seq=%u idx=%d dir=%d epoch=%llu", r.seq, index, dir,
            static_cast<unsigned long long>(r.epoch));
  // Zero counts as forward here, while the raw dir goes on to the cache, preload and ring calls.
  navDirection_ = dir < 0 ? -1 : 1;
  ImageData hit;
  const double t0 = QpcNowMs();
  const bool found = cache_.TryGet(index, hit);
  r.cacheLookupMs = static_cast<float>(QpcNowMs() - t0);
  NavTraceRecord trace;
  trace.seq = r.seq;
  trace.index = index;
  trace.fromCache = true;
  trace.navTicks = r.navTicks;
  trace.cacheLookupMs = r.cacheLookupMs;
  // A hit has to be large enough for the current target, or at full resolution if that mode is on,
  // to end the navigation here without a decode.
  if (found && QualifiesAsFull(hit, r.fullResolution, r.targetWidth, r.targetHeight, r.fit)) {
    currentIndex_.store(index, std::memory_order_release);
    requestMs_.store(r.navMs, std::memory_order_relaxed);
    requestEpoch_.store(r.epoch, std::memory_order_release);
    perf::Log("cache-hit", "ui-publish seq=%u idx=%d %ux%u %.3fms", r.seq, index, hit.width, hit.height,
              static_cast<double>(r.cacheLookupMs));
    // Without a token PublishResult refuses any epoch mismatch, so false means another navigation
    // overtook this one.
    if (!PublishResult(std::move(hit), r, index, false, trace, nullptr, false)) WakeWatchdogIfParked();
  } else {
    if (found) {
      perf::Log("cache-hit", "demote seq=%u idx=%d %ux%u -> target %ux%u %s 재디코드", r.seq, index, hit.width,
                hit.height, r.targetWidth, r.targetHeight, r.fit ? "fit" : "cover");
      // The small cached image is shown at once as a preview, but the request is still queued
      // below so that a proper decode follows.
      if (PublishResult(std::move(hit), r, index, true, trace, nullptr, false)) r.demotedShown = true;
    } else {
      perf::Log("cache-miss", "seq=%u idx=%d %.3fms", r.seq, index, static_cast<double>(r.cacheLookupMs));
    }
    EnqueueRequest(std::move(r));
  }
  // Done after the publish or the enqueue, so that recentring the cache, preload and ring does not
  // delay the image asked for.
  cache_.OnNavigate(index, dir);
  PreloadOnNavigate(index, dir);
  archiveRing_->OnNavigate(index, dir);
}

void Engine::EnqueueRequest(Request request) {
  currentIndex_.store(request.index, std::memory_order_release);
  requestMs_.store(request.navMs, std::memory_order_relaxed);
  requestEpoch_.exchange(request.epoch, std::memory_order_acq_rel);
  const bool demotedShown = request.demotedShown;
  {
    std::lock_guard<std::mutex> lock(requestMutex_);
    // There is one slot and no queue: a newer request overwrites one not yet taken. Stepping
    // quickly through 3, 4 and 5 can leave just 5 to decode.
    pendingRequest_ = std::move(request);
    hasPending_ = true;
  }
  requestCv_.notify_one();
  inflightCv_.notify_all();  // a decode waiting for a worker sees the newer request
  // With a preview already on screen the watchdog is left parked.
  if (!demotedShown) WakeWatchdogIfParked();
}

void Engine::ClearIndexResults() {
  // The decoded cache is keyed by list index, so after a list change entry 4 of the old list would
  // otherwise be shown as entry 4 of the new one.
  cache_.InvalidateAll();
  archiveRing_->Clear();
  archivePool_->PurgeAll();
}

void Engine::NavigateToPath(const std::wstring& path) {
  const uint32_t g = pathGeneration_.fetch_add(1, std::memory_order_acq_rel);
  epoch_.fetch_add(1, std::memory_order_acq_rel);
  listGeneration_.fetch_add(1, std::memory_order_acq_rel);
  PreloadReset();
  ClearDualResult(false);
  ClearExifCache(true);
  ClearIndexResults();
  // Remembers which epoch the path request belongs to; AdoptAnchorRequest compares it to find out
  // whether another navigation has come since.
  anchorEpoch_ = epoch_.load(std::memory_order_acquire);
  // The target at opening time is kept so that SignalFolderEnumDone can tell whether it changed
  // during enumeration.
  enumTargetKey_.store(decodeTarget_.load(std::memory_order_acquire), std::memory_order_relaxed);
  enumCacheDirty_.store(false, std::memory_order_release);
  // The file's place in the list is not known yet, so the index is -1 and the request is served by
  // path.
  Request r = BuildRequest(-1, 1);
  r.byPath = true;
  r.path = path;
  r.pathGeneration = g;
  perf::Log("nav", "navigate-path seq=%u epoch=%llu gen=%d %ls", r.seq, static_cast<unsigned long long>(r.epoch),
            static_cast<int>(g), path.c_str());
  EnqueueRequest(std::move(r));
}

void Engine::PrepareArchiveOpen() {
  const uint32_t g = pathGeneration_.fetch_add(1, std::memory_order_acq_rel);
  epoch_.fetch_add(1, std::memory_order_acq_rel);
  listGeneration_.fetch_add(1, std::memory_order_acq_rel);
  // Set to -1 so that SignalFolderEnumDone, which replaces just that value, can put the anchor
  // index in. No request is queued here.
  currentIndex_.store(-1, std::memory_order_release);
  enumTargetKey_.store(decodeTarget_.load(std::memory_order_acquire), std::memory_order_relaxed);
  enumCacheDirty_.store(false, std::memory_order_release);
  PreloadReset();
  ClearIndexResults();
  perf::Log("nav", "prepare-archive-open gen=%d (ring cleared, pool drained)", static_cast<int>(g + 1));
}

bool Engine::AdoptAnchorRequest(int index) {
  const uint64_t a = anchorEpoch_;
  // Gives a path request its list index without decoding again. This is refused if no path request
  // was made or if any later navigation has raised the epoch.
  if (index < 0 || a == 0 || epoch_.load(std::memory_order_acquire) != a) return false;
  const char* word;
  int reported = -2;
  ImageData copy;
  {
    std::lock_guard<std::mutex> lock(publishMutex_);
    // Recorded under publishMutex_ so that both orders work: an image already published is
    // renumbered below, and one that arrives later gets this index in PublishResult.
    anchorAdoptedEpoch_ = a;
    anchorAdoptedIndex_ = index;
    if (shownValid_ && shownEpoch_ == a) {
      word = "published";
      if (shownIndex_ != index) {
        reported = shownIndex_;
        shownIndex_ = index;
        shownTrace_.index = index;
        // Previews and images still owed an HDR stage are not final, so they are not copied for
        // the cache.
        if (!shownDemoted_ && !shownHdrOwed_) copy = shownImage_;
      } else {
        reported = index;
      }
    } else {
      word = handledEpoch_.load(std::memory_order_acquire) == a ? "failed" : "in-flight";
    }
  }
  {
    std::lock_guard<std::mutex> lock(requestMutex_);
    adoptedAnchorEpoch_ = a;
  }
  requestCv_.notify_one();
  if (embedIndex_) embedIndex_->TouchActivity();
  currentIndex_.store(index, std::memory_order_release);
  requestMs_.store(QpcNowMs(), std::memory_order_relaxed);
  navDirection_ = 1;
  cache_.OnNavigate(index, 1);
  if (copy.Valid() && cache_.Put(index, copy, cache_.Generation()))
    perf::Log("cache-put", "lane=adopt idx=%d %ux%u %zuKB", index, copy.width, copy.height, RowKiB(copy));
  PreloadOnNavigate(index, 1);
  archiveRing_->OnNavigate(index, 1);
  perf::Log("nav", "anchor request adopted idx=%d (no re-request, anchor=%s pubIdx=%d)", index, word, reported);
  return true;
}

void Engine::SignalFolderEnumDone() {
  // raw can be a fallback position while listed is negative, which means the opened file is not in
  // the list. The two are therefore kept apart.
  int files = 0, raw = -1, listed = -1;
  if (list_) {
    files = static_cast<int>(std::min<size_t>(list_->Count(), INT32_MAX));
    listed = list_->ListedAnchorIndex(&raw);
  }
  // Thumbnails are keyed by index too, so requests and results made for the old order have to go.
  if (thumbPoolView_) {
    thumbPoolView_->CancelAll();
    thumbPoolView_->ClearMemCache();
    perf::Log("thumb", "list swap — requests cancelled, memory thumbs cleared (files=%d)", files);
  } else {
    perf::Log("thumb", "list swap — no pool (files=%d)", files);
  }
  ConfigureRingForList(files);

  const uint64_t enumKey = enumTargetKey_.load(std::memory_order_relaxed);
  const uint64_t target = decodeTarget_.load(std::memory_order_acquire);
  // Tells why the anchor should be requested again: a marker left during enumeration, or a target
  // that differs from the one at opening. Null means the earlier request still fits.
  auto keyReason = [&]() -> const char* {
    if (enumKey == kEnumTargetCacheDropped) return "decoded cache invalidated during enum";
    if (enumKey == kEnumTargetUnfinished) return "request unfinished at list mutation";
    if (enumKey != target) return "bucket changed during enum";
    return nullptr;
  };
  const char* reason = nullptr;
  // Reads and clears the flag in one step. If it was not set, the index caches are kept; otherwise
  // they are dropped again below.
  if (!enumCacheDirty_.exchange(false, std::memory_order_acq_rel)) {
    PreloadOnFolderEnum(files, raw);
    if (raw >= 0 && listed < 0) {
      perf::Log("nav", "anchor not in list — shown index unset (fallback idx=%d ignored)", raw);
    } else if (raw >= 0) {
      int expected = -1;
      // Succeeds just while no index is set. If the user has moved on during enumeration, that
      // index stays and no refresh is asked for.
      if (currentIndex_.compare_exchange_strong(expected, raw, std::memory_order_acq_rel)) reason = keyReason();
    }
  } else {
    cache_.InvalidateAll();
    {
      std::lock_guard<std::mutex> lock(preloadMutex_);
      preloadFailed_.clear();
    }
    ClearDualResult(true);
    ClearExifCache(false);
    PreloadOnFolderEnum(files, raw);
    const bool found = list_ && list_->AnchorFound();
    if (raw >= 0 && list_ && found) {
      perf::Log("nav", "reenum swap — index caches invalidated again (files=%d anchorIdx=%d found=%d)", files, raw, 1);
      int expected = -1;
      if (currentIndex_.compare_exchange_strong(expected, raw, std::memory_order_acq_rel))
        perf::Log("nav", "reenum shown idx=%d", raw);
      else
        perf::Log("nav", "reenum shown kept idx=%d (re-requested during enumeration)", expected);
      reason = keyReason();
      // A request still unfinished at the swap was made against the old list, so the anchor is
      // asked for again.
      if (!reason && requestEpoch_.load(std::memory_order_acquire) > handledEpoch_.load(std::memory_order_acquire))
        reason = "request in flight at list swap";
      if (!reason) {
        // An image that is only a preview or lacks its HDR stage is not complete, so it needs a
        // refresh as well.
        std::lock_guard<std::mutex> lock(publishMutex_);
        if (shownDemoted_)
          reason = "stage-1 shown at list swap";
        else if (shownHdrOwed_)
          reason = "hdr stage owed at list swap";
      }
    } else {
      perf::Log("nav", "reenum swap — index caches invalidated again (files=%d anchorIdx=%d found=%d)", files, raw,
                raw < 0 ? 0 : (found ? 1 : 0));
      perf::Log("nav", "reenum shown unset (keep not in list — display kept)");
    }
  }
  if (reason) perf::Log("nav", "anchor-refresh-request idx=%d (%s)", raw, reason);
  // The last value is 1 when a reason was found and 0 otherwise; the event carries listed, so a
  // fallback position is not passed off as the file's own.
  PushEvent(Event{EventKind::FolderEnumDone, listed, epoch_.load(std::memory_order_acquire), reason ? 1 : 0});
}

void Engine::ConfigureRingForList(int files) {
  if (list_ && list_->IsArchive() && files > 0) {
    std::vector<ArchiveRing::EntryRef> refs;
    refs.reserve(static_cast<size_t>(files));
    // Entries are added in list order, so that a list index can address the same position in the
    // ring.
    for (int i = 0; i < files; ++i)
      refs.push_back(ArchiveRing::EntryRef{list_->EntryIndexAt(static_cast<size_t>(i)),
                                           list_->SizeAt(static_cast<size_t>(i))});
    archiveRing_->Configure(list_->ArchivePath(), std::move(refs), list_->ArchiveSolid());
  } else if (list_ && list_->IsExplicit() && files > 0) {
    ConfigureExplicitArchiveRing();
  }
}

void Engine::ConfigureExplicitArchiveRing() {
  const size_t n = list_ ? list_->Count() : 0;
  if (n == 0) {
    archiveRing_->Clear();
    return;
  }
  std::wstring archive;
  std::vector<std::wstring> names;
  names.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::wstring arc, entry;
    // The ring is configured with a single archive. One path that is not inside an archive, or a
    // second archive, clears it for the whole list.
    if (!ParseVirtualPath(list_->PathAt(i), arc, entry) || (i > 0 && arc != archive)) {
      archiveRing_->Clear();
      return;
    }
    if (i == 0) archive = arc;
    names.push_back(std::move(entry));
  }
  pellarc::ArchivePool::Lease lease = archivePool_->Acquire(archive, nullptr, nullptr, nullptr);
  if (!lease) {
    archiveRing_->Clear();
    return;
  }
  std::vector<ArchiveRing::EntryRef> refs;
  refs.reserve(n);
  for (const std::wstring& name : names) {
    int found = lease->FindEntry(name);
    if (found < 0) {
      // A missing entry gets a placeholder and is not skipped; leaving it out would shift every
      // later entry against its list index.
      refs.push_back(ArchiveRing::EntryRef{0xFFFFFFFFu, 0});
      continue;
    }
    const pellarc::EntryInfo& e = lease->Entry(static_cast<size_t>(found));
    refs.push_back(ArchiveRing::EntryRef{e.index, e.size});
  }
  const bool solid = lease->IsSolid();
  archiveRing_->Configure(archive, std::move(refs), solid);
  perf::Log("nav", "explicit-ring configured n=%zu solid=%d %ls", n, solid ? 1 : 0, archive.c_str());
}

bool Engine::ShownCoversSpec(int index, uint32_t width, uint32_t height, bool fit) {
  // With a request outstanding, the shown image is about to be replaced and cannot be counted on.
  if (requestEpoch_.load(std::memory_order_acquire) > handledEpoch_.load(std::memory_order_acquire)) return false;
  const int anchor = list_ && list_->AnchorFound() ? list_->Index() : -1;
  std::lock_guard<std::mutex> lock(publishMutex_);
  if (!shownValid_ || !shownReusable_ || shownDemoted_) return false;
  if (!SamePathGeneration(shownPathGeneration_, pathGeneration_.load(std::memory_order_acquire))) return false;
  // An image opened by path may still have index -1; it then counts as the list's anchor. With
  // anchor 7, it matches index 7 and no other.
  if (!(shownIndex_ == index || (shownIndex_ < 0 && anchor == index && index >= 0))) return false;
  return QualifiesAsFull(shownImage_, jpegDecodeMode_.load(std::memory_order_relaxed) == 1, width, height, fit);
}

int Engine::CountReadyAhead(int from, int dir, int count, int listCount, bool* hitEnd) {
  // Unpacks the same key as BuildRequest, so readiness is measured against the target that a new
  // request would get.
  const uint64_t key = decodeTarget_.load(std::memory_order_acquire);
  return cache_.CountReady(from, dir, count, listCount, jpegDecodeMode_.load(std::memory_order_relaxed) == 1,
                           static_cast<uint32_t>(key >> 32), static_cast<uint32_t>(key & 0x7FFFFFFFu),
                           (key & kFitBit) != 0, hitEnd);
}


// ---- Publishing ----

bool Engine::PublishResult(ImageData image, const Request& request, int index, bool demoted, NavTraceRecord trace,
                           const CancelToken* token, bool hdrOwed) {
  // Read before the image is published, so the late Put below carries the generation that held
  // then, not one raised by an invalidation in between. Path requests alone can be adopted late,
  // hence 0 for the others.
  const uint64_t noteGen = request.byPath ? cache_.Generation() : 0;
  int p = index;
  bool adoptedLate = false;
  ImageData lateCopy;
  std::shared_ptr<AnimStream> droppedStream;
  {
    std::lock_guard<std::mutex> lock(publishMutex_);
    const uint64_t now = epoch_.load(std::memory_order_acquire);
    // An outdated result is let through only if its token is pinned, list and path generations
    // match, and nothing newer is shown. At epoch 7, a pinned result from 5 may replace one from 4
    // but not one from 6.
    if (request.epoch != now) {
      const bool pinned = token && token->pin && token->pin->engaged;
      const bool genSame = !token || !token->generationNow ||
                           token->generationNow->load(std::memory_order_acquire) == token->generationAtRequest;
      const bool pathSame = request.pathGeneration == pathGeneration_.load(std::memory_order_acquire);
      const bool newerShown = shownValid_ && shownEpoch_ > request.epoch;
      if (!(token && pinned && genSame && pathSame && !newerShown)) return false;
    }
    // The index was adopted while the decode was running, so the result takes the adopted index in
    // place of the one it was requested with.
    if (request.byPath && anchorAdoptedEpoch_ != 0 && anchorAdoptedEpoch_ == request.epoch &&
        anchorAdoptedIndex_ != index) {
      p = anchorAdoptedIndex_;
      trace.index = p;
      adoptedLate = true;
    }
    shownImage_ = std::move(image);
    shownEpoch_ = request.epoch;
    shownIndex_ = p;
    shownDemoted_ = demoted;
    shownStale_ = request.epoch != now;
    // Without a token this is 0, which does no harm: TryGetCurrent checks it for stale images, and
    // those cannot get here without a token.
    shownGeneration_ = token ? token->generationAtRequest : 0;
    shownHdrOwed_ = hdrOwed;
    shownHdrPending_ = hdrOwed && !shownStale_;
    trace.stale = shownStale_;
    shownTrace_ = trace;
    shownPathGeneration_ = request.pathGeneration;
    shownValid_ = true;
    shownReusable_ = true;
    if (adoptedLate && !demoted && !hdrOwed) lateCopy = shownImage_;
    // Animation frames from another epoch belong to a different image. Their stream is moved out
    // here and retired after unlocking, so that work is not done under publishMutex_.
    if ((shownAnim_.stream || !shownAnim_.frames.empty()) && shownAnimEpoch_ != request.epoch) {
      droppedStream = std::move(shownAnim_.stream);
      shownAnim_.Clear();
      shownAnimIndex_ = -1;
    }
  }
  RetireAnimStream(std::move(droppedStream));
  if (adoptedLate) {
    perf::Log("nav", "anchor publish adopted idx=%d seq=%u (published after adoption)", p, request.seq);
    if (lateCopy.Valid() && cache_.Put(p, lateCopy, noteGen))
      perf::Log("cache-put", "lane=adopt-late seq=%u idx=%d %ux%u %zuKB", request.seq, p, lateCopy.width,
                lateCopy.height, RowKiB(lateCopy));
  }
  lastShownMs_.store(QpcNowMs(), std::memory_order_relaxed);
  // Raised before the event is queued, so whoever reacts to the event already finds the request
  // handled.
  RaiseHandled(request.epoch);
  PushEvent(Event{EventKind::ImagePublished, p, request.epoch, demoted ? 1 : 0});
  return true;
}

void Engine::EmitDecodeFailed(const Request& request, uint32_t value) {
  // A failure counts as handled too; otherwise requestEpoch_ would stay ahead and ShownCoversSpec
  // would keep returning false. The shown image is left as it is.
  RaiseHandled(request.epoch);
  PushEvent(Event{EventKind::DecodeFailed, request.index, request.epoch, static_cast<int32_t>(value)});
}

}  // namespace pellcore
