// The engine's front for decode settings: process-wide setters a host calls once, the
// per-thread scopes that change colour and HDR work for the decodes inside them, the HDR
// side-channel deferral (show SDR first, attach HDR afterwards) and the side channel's
// conversion into a plain SDR image.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/Pellcore.h"

namespace pellcore {

namespace hdr {
struct DeferSlot;
}

// PNG route: 0, 1 or 2 (2 sends every PNG to the platform decoder); anything else stores 0.
void SetPngDecoderMode(int mode);
int PngDecoderMode();

// Colour management on for any mode but 0.
void SetColorManagementMode(int mode);
void SetHdrDecode(bool on, float maxBoost);
void SetPqAbsolute(float boost);
// The display profile for all later conversions; false when sRGB took its place.
bool SetMonitorColorProfile(const wchar_t* path);

// Renders source's side channel into destination as a plain SDR image of the side's size.
bool TonemapHdrSideToBgra8(const ImageData& source, ImageData& destination);

// For one decode on this thread: capture the source ICC profile instead of converting, or
// convert to sRGB instead of the display profile.
class ArtifactDecodeScope {
 public:
  enum Mode { CaptureSourceIcc = 0, ConvertToSrgb = 1 };
  explicit ArtifactDecodeScope(Mode mode);
  ~ArtifactDecodeScope();
  ArtifactDecodeScope(const ArtifactDecodeScope&) = delete;
  ArtifactDecodeScope& operator=(const ArtifactDecodeScope&) = delete;
  std::vector<uint8_t> TakeSourceIcc();
};

// No HDR side channel is built on this thread while one is open; they nest.
class ScopedHdrSideChannelOff {
 public:
  ScopedHdrSideChannelOff();
  ~ScopedHdrSideChannelOff();
  ScopedHdrSideChannelOff(const ScopedHdrSideChannelOff&) = delete;
  ScopedHdrSideChannelOff& operator=(const ScopedHdrSideChannelOff&) = delete;
};

// Postpones the HDR step of the next decode on the constructing thread (kinds: 1 gain map,
// 2 CICP / PQ / HLG transfer). Construct just before the decode, Close after it, Attach with
// the same source bytes when the side channel is wanted (on any one thread at a time).
class HdrSideChannelDeferral {
 public:
  explicit HdrSideChannelDeferral(uint8_t kinds);
  ~HdrSideChannelDeferral();
  HdrSideChannelDeferral(const HdrSideChannelDeferral&) = delete;
  HdrSideChannelDeferral& operator=(const HdrSideChannelDeferral&) = delete;

  void Close();
  uint8_t OwedKind() const;
  const char* OwedTag() const;
  // Runs the owed step (then its fallback) and moves the side channel it built into image;
  // the closures are spent afterwards whatever the outcome.
  bool Attach(const uint8_t* data, size_t size, ImageData& image, const CancelToken* token);

 private:
  hdr::DeferSlot* slot_ = nullptr;
};

}  // namespace pellcore
