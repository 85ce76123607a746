// HDR split publishing: the decode postpones the costly HDR side channel, the SDR image is
// published first, and the side channel is built afterwards on the decode thread and
// attached to the published image in place.
#include <chrono>

#include "core/loader/DecodeSettings.h"
#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/browse/FileList.h"
#include "core/color/HdrSideChannel.h"
#include "core/engine/DecodeSteps.h"
#include "core/engine/Engine.h"

namespace pellcore {
namespace {

// The longest time RunHdrStage waits for a newer request before it begins the costly work.
constexpr auto kStageYield = std::chrono::milliseconds(16);

// Judged by width alone, an unknown source width counting as full. Of 2000 pixels, 1800 is full
// and 1799 is not.
bool FullSize(const ImageData& image) {
  return image.originalWidth == 0 || uint64_t(image.width) * 10 >= uint64_t(image.originalWidth) * 9;
}

}  // namespace

// Gives the low two bits of the setting as the kinds to postpone, or 0 to build the side channel
// inline. Bit 4 must be set as well for requests by path: a setting of 3 gives 0 for them, 7 gives
// 3.
uint8_t Engine::HdrSplitKindsFor(const Request& r) {
  const uint8_t k = hdrSplitKinds_.load(std::memory_order_acquire);
  if ((k & 3) == 0 || (r.byPath && (k & 4) == 0) || !hdr::GateEnabled()) return 0;
  const int anchor = list_ ? list_->ListedAnchorIndex(nullptr) : -1;
  const int i = r.byPath ? anchor : r.index;
  const char* why = nullptr;
  ImageData cached;
  // Splitting publishes an SDR image first, so an image that already has its side channel would
  // fall back to SDR for a while.
  if (i >= 0 && cache_.TryPeek(i, cached) && cached.hdrSide) why = "cache-has-hdr";
  if (!why) {
    std::lock_guard<std::mutex> lock(publishMutex_);
    // An image shown without an index counts as the same one when the request resolves to the
    // list's anchor. The path generation must match too.
    if (shownValid_ && shownPathGeneration_ == int64_t(r.pathGeneration) &&
        (shownIndex_ == i || (shownIndex_ < 0 && i >= 0 && i == anchor)) && shownImage_.hdrSide)
      why = "shown-has-hdr";
  }
  if (why) {
    perf::Log("hdr-split", "inline seq=%u idx=%d why=%s", r.seq, r.index, why);
    return 0;
  }
  return k & 3;
}

// Builds the side channel on a copy, caches it and publishes it. It gives way to newer work before
// starting, and the token can cancel it midway.
void Engine::RunHdrStage(const Request& r, int index, const ImageData& sdr, const SourceBuffer& source,
                         HdrSideChannelDeferral& deferral, uint64_t cacheGen) {
  if (epoch_.load(std::memory_order_acquire) != r.epoch) {
    perf::Log("hdr-split", "skip seq=%u idx=%d why=navigated", r.seq, index);
    return;
  }
  if (decodeHold_) decodeHold_(DecodeHold::BeforeHdrStage);
  {
    std::unique_lock<std::mutex> lock(requestMutex_);
    // Ends early when a request arrives or the thread is to quit, since this thread has to serve
    // both. If neither happens within the time, the stage goes on.
    requestCv_.wait_for(lock, kStageYield, [this] { return hasPending_ || decodeQuit_; });
    if (decodeQuit_) return;
    if (hasPending_) {
      lock.unlock();
      perf::Log("hdr-split", "skip seq=%u idx=%d why=newer-request", r.seq, index);
      return;
    }
  }
  // Checked again because the epoch may have moved during the wait without a request pending.
  if (epoch_.load(std::memory_order_acquire) != r.epoch) {
    perf::Log("hdr-split", "skip seq=%u idx=%d why=navigated", r.seq, index);
    return;
  }
  CancelToken token;
  token.epochNow = &epoch_;
  token.epochAtRequest = r.epoch;
  // A changed list also cancels, as r.index may then stand for another image.
  token.generationNow = &listGeneration_;
  token.generationAtRequest = r.listGeneration;

  const double t = QpcNowMs();
  // The side channel goes to the copy; sdr stays as it was, and its pixel pointer later identifies
  // the published image.
  ImageData copy = sdr;
  const bool attached = deferral.Attach(source.data.get(), source.size, copy, &token);
  const double ms = QpcNowMs() - t;
  const char* tag = deferral.OwedTag();
  if (!tag) tag = "?";
  if (token.Stale()) {
    perf::Log("hdr-split", "stage-cancel seq=%u idx=%d tag=%s %.1fms", r.seq, index, tag, ms);
    return;
  }
  perf::Log("hdr-split", "stage seq=%u idx=%d tag=%s %.1fms attached=%d hdr=%ux%u", r.seq, index, tag, ms,
            attached ? 1 : 0, copy.hdrSideWidth, copy.hdrSideHeight);

  const int cacheIndex = r.byPath ? (list_ ? list_->ListedAnchorIndex(nullptr) : -1) : r.index;
  if (cacheIndex < 0) {
    perf::Log("hdr-split", "cache-skip seq=%u idx=-1 why=anchor-index-unknown", r.seq);
  } else {
    ImageData entry;
    const bool copyReduced = copy.originalWidth != 0 && uint64_t(copy.width) * 10 < uint64_t(copy.originalWidth) * 9;
    // A full-size entry is not traded for a smaller copy unless the copy brings a side channel the
    // entry lacks. With a 4000 wide source, a 1920 wide copy leaves a 4000 wide entry with HDR in
    // place, but replaces one without HDR if attaching succeeded.
    if (cache_.TryPeek(cacheIndex, entry) && FullSize(entry) && (entry.hdrSide || !attached) && copyReduced) {
      perf::Log("hdr-split", "cache-keep seq=%u idx=%d (full entry %ux%u kept)", r.seq, cacheIndex, entry.width,
                entry.height);
    } else if (cache_.Put(cacheIndex, copy, cacheGen)) {
      if (!r.byPath) NoteDecodedBytes(copy);
      perf::Log("cache-put", "lane=hdr seq=%u idx=%d %ux%u %zuKB hdr=%ux%u", r.seq, cacheIndex, copy.width,
                copy.height, RowKiB(copy), copy.hdrSideWidth, copy.hdrSideHeight);
    } else {
      perf::Log("hdr-split", "cache-skip seq=%u idx=%d why=put-refused", r.seq, cacheIndex);
    }
  }
  // Called even when nothing was attached, so that the owed and pending flags are cleared and the
  // host hears of the outcome.
  PublishHdrUpgrade(std::move(copy), sdr.pixels.get(), r, attached);
}

// Adds the side channel to the shown image in place and leaves its pixels alone. The address in
// sdrPixels is compared, never read: it shows that the image is still the one this stage started
// from.
bool Engine::PublishHdrUpgrade(ImageData hdrImage, const uint8_t* sdrPixels, const Request& r, bool attached) {
  int idx;
  const char* refused = nullptr;
  {
    std::lock_guard<std::mutex> lock(publishMutex_);
    idx = shownIndex_;
    // The first test that fails names the reason in the log; all three must pass, under one lock,
    // before a field changes.
    if (epoch_.load(std::memory_order_acquire) != r.epoch)
      refused = "epoch";
    else if (!shownValid_ || shownEpoch_ != r.epoch || shownImage_.pixels.get() != sdrPixels)
      refused = "replaced";
    else if (!shownHdrOwed_)
      refused = "not-pending";
    if (!refused) {
      if (attached) {
        shownImage_.hdrSide = hdrImage.hdrSide;
        shownImage_.hdrSideWidth = hdrImage.hdrSideWidth;
        shownImage_.hdrSideHeight = hdrImage.hdrSideHeight;
        shownImage_.hdrHeadroom = hdrImage.hdrHeadroom;
        shownImage_.hdrPqHint = hdrImage.hdrPqHint;
      }
      shownHdrOwed_ = false;
      shownHdrPending_ = false;
    }
  }
  if (refused) {
    perf::Log("hdr-split", "publish-drop seq=%u idx=%d why=%s", r.seq, idx, refused);
    return false;
  }
  perf::Log("hdr-split", "publish seq=%u idx=%d attached=%d", r.seq, idx, attached ? 1 : 0);
  // The last value is 1 when a side channel was attached and 0 when the image stays SDR.
  PushEvent(Event{EventKind::HdrUpgradeReady, idx, r.epoch, attached ? 1 : 0});
  return true;
}

}  // namespace pellcore
