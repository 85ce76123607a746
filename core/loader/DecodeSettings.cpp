/*
 * Forwards decode settings to the colour and HDR modules and runs HDR steps that a decode has put
 * off. The scope classes change the decoding state in their constructor and undo it in their
 * destructor, so each must live and die on the decoding thread. A deferral arms a slot around one
 * decode; Attach later runs the closure left there, then a fallback if that fails. Results reach
 * the caller's image only after a step succeeds.
 */
#include "core/loader/DecodeSettings.h"

#include <atomic>
#include <new>

#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/color/ColorManagement.h"
#include "core/color/HdrDefer.h"
#include "core/color/HdrSideChannel.h"
#include "core/color/HdrTransfer.h"

namespace pellcore {
namespace {

// Read by loaders on any thread while the host may set it: atomic.
std::atomic<int> g_pngRoute{0};

// Without a token the request cannot go stale.
bool RequestCurrent(const CancelToken* token) { return !token || !token->Stale(); }

// Runs one closure on a copy of image; on success moves the copy's side channel into image.
bool RunStep(hdr::DeferFn& step, const uint8_t* data, size_t size, ImageData& image,
             const CancelToken* token) {
  ImageData work = image;
  bool ok = false;
  try {
    ok = step(data, size, work, token);
  } catch (...) {
    ok = false;
  }
  // A step that reports success but built no side channel is a failure too, and image stays
  // untouched.
  if (!ok || !work.hdrSide) return false;
  image.hdrSide = std::move(work.hdrSide);
  image.hdrSideWidth = work.hdrSideWidth;
  image.hdrSideHeight = work.hdrSideHeight;
  image.hdrHeadroom = work.hdrHeadroom;
  image.hdrPqHint = work.hdrPqHint;
  return true;
}

}  // namespace

void SetPngDecoderMode(int mode) {
  // Relaxed order is enough because the value stands alone and guards no other data.
  g_pngRoute.store(mode >= 0 && mode <= 2 ? mode : 0, std::memory_order_relaxed);
}

int PngDecoderMode() { return g_pngRoute.load(std::memory_order_relaxed); }

void SetColorManagementMode(int mode) { SetColorManagementEnabled(mode != 0); }

void SetHdrDecode(bool on, float maxBoost) {
  hdr::SetGate(on, maxBoost);
  // The boost is read back from the HDR module, so the log shows the value in force, not the
  // argument.
  perf::Log("hdr", "decode %s boost<=%.2f", on ? "on" : "off", hdr::MaxDisplayBoost());
}

void SetPqAbsolute(float boost) {
  hdr::SetPqAbsolute(boost);
  perf::Log("hdr", "pq-absolute boost=%.2f", hdr::PqAbsoluteBoost());
}

bool SetMonitorColorProfile(const wchar_t* path) { return SetMonitorProfile(path); }

bool TonemapHdrSideToBgra8(const ImageData& source, ImageData& destination) {
  if (!source.hdrSide || source.hdrSideWidth == 0 || source.hdrSideHeight == 0) return false;
  const uint64_t n = SafeCalcImageBuffer(source.hdrSideWidth, source.hdrSideHeight);
  if (n == 0) return false;
  SharedBytes bytes = AllocateSharedBytes(static_cast<size_t>(n));
  if (!bytes) return false;
  if (!hdr::TonemapSideToBgra8(source, bytes.get(), static_cast<size_t>(source.hdrSideWidth) * 4))
    return false;
  // destination is written only from here on, so each failure above leaves it as it was.
  destination.pixels = std::move(bytes);
  destination.width = source.hdrSideWidth;
  destination.height = source.hdrSideHeight;
  destination.stride = source.hdrSideWidth * 4;
  // The side's size also becomes the original size, so QualifiesAsFull takes a valid result as
  // complete.
  destination.originalWidth = source.hdrSideWidth;
  destination.originalHeight = source.hdrSideHeight;
  destination.orientation = source.orientation;
  return true;
}

ArtifactDecodeScope::ArtifactDecodeScope(Mode mode) {
  // The thread modes are 1 and 2 because 0 is the normal state, which the destructor restores; it
  // does not bring back an outer scope's mode, so these scopes must not nest.
  SetArtifactDecodeThreadMode(mode == CaptureSourceIcc ? 1 : 2);
}

ArtifactDecodeScope::~ArtifactDecodeScope() { SetArtifactDecodeThreadMode(0); }

std::vector<uint8_t> ArtifactDecodeScope::TakeSourceIcc() { return TakeArtifactCapturedIcc(); }

ScopedHdrSideChannelOff::ScopedHdrSideChannelOff() { hdr::EnterSideChannelOff(); }

ScopedHdrSideChannelOff::~ScopedHdrSideChannelOff() { hdr::LeaveSideChannelOff(); }

HdrSideChannelDeferral::HdrSideChannelDeferral(uint8_t kinds) {
  // If allocation fails the slot stays null, and the other methods then do nothing or report
  // nothing owed.
  slot_ = new (std::nothrow) hdr::DeferSlot();
  if (!slot_) return;
  slot_->wantedKinds = kinds & 3;
  if (slot_->wantedKinds != 0) {
    hdr::ArmDefer(slot_);
    slot_->armed = true;
  }
}

HdrSideChannelDeferral::~HdrSideChannelDeferral() {
  if (!slot_) return;
  // Disarming must come before the delete, or the thread would keep a pointer to a freed slot.
  if (slot_->armed) hdr::DisarmDefer(slot_);
  delete slot_;
}

void HdrSideChannelDeferral::Close() {
  // The armed flag makes Close repeatable and spares the destructor a second disarm.
  if (slot_ && slot_->armed) {
    hdr::DisarmDefer(slot_);
    slot_->armed = false;
  }
}

uint8_t HdrSideChannelDeferral::OwedKind() const { return slot_ ? slot_->owedKind : 0; }

const char* HdrSideChannelDeferral::OwedTag() const {
  return slot_ && slot_->owedKind != 0 ? slot_->owedName : nullptr;
}

bool HdrSideChannelDeferral::Attach(const uint8_t* data, size_t size, ImageData& image,
                                    const CancelToken* token) {
  if (!slot_) return false;
  Close();
  if (slot_->owedKind == 0 || size == 0 || !data || !slot_->primary) return false;
  bool attached = false;
  if (hdr::GateEnabled() && RequestCurrent(token)) {
    attached = RunStep(slot_->primary, data, size, image, token);
    // The fallback is skipped if the request went stale during the primary step, so a cancelled
    // request costs no second attempt.
    if (!attached && slot_->fallback && RequestCurrent(token)) {
      perf::Log("hdr-split", "fallback %s after %s", slot_->chainName ? slot_->chainName : "?",
                slot_->owedName ? slot_->owedName : "?");
      attached = RunStep(slot_->fallback, data, size, image, token);
    }
  }
  // Clearing the closures releases what they captured, and a second Attach then returns false.
  slot_->primary = nullptr;
  slot_->fallback = nullptr;
  return attached;
}

}  // namespace pellcore
