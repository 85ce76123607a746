// The engine's chief header: the value types every part of the image engine passes around.
// Plain records with public members; only the staleness test, the pin and the fit test behave.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

namespace pellarc {
class ArchivePool;
}

namespace pellcore {

class ArchiveReadAhead;

// Shared byte array: copies of a record share it, the last holder frees it.
using SharedBytes = std::shared_ptr<uint8_t[]>;

// Allocates a shared byte array without throwing; null when memory is short.
// The bytes are not initialised.
inline SharedBytes AllocateSharedBytes(size_t size) noexcept {
  if (size == 0) return {};
  uint8_t* raw = new (std::nothrow) uint8_t[size];
  if (!raw) return {};
  try {
    return SharedBytes(raw);
  } catch (...) {  // no control block: the constructor has already deleted raw
    return {};
  }
}

// The same, zeroed; calloc gets fresh pages for big buffers without touching them.
inline SharedBytes AllocateZeroedSharedBytes(size_t size) noexcept {
  if (size == 0) return {};
  void* raw = std::calloc(size, 1);
  if (!raw) return {};
  try {
    return SharedBytes(static_cast<uint8_t*>(raw), [](uint8_t* p) { std::free(p); });
  } catch (...) {  // no control block: the constructor has already handed raw to the deleter
    return {};
  }
}

// A decoded image: premultiplied BGRA8 rows top to bottom, plus an optional
// half-float HDR side channel that may have its own size.
struct ImageData {
  SharedBytes pixels;            // null = no image
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride = 0;           // bytes per row, at least width * 4
  uint32_t originalWidth = 0;    // source width before a scaled decode, stored orientation; 0 = width
  uint32_t originalHeight = 0;   // likewise; 0 = height
  uint32_t orientation = 1;      // EXIF 1..8 of the stored pixels
  bool animated = false;         // the source holds more than one frame
  SharedBytes hdrSide;           // RGBA half floats, 8 bytes per pixel, linear BT.709, 1.0 = SDR white
  uint32_t hdrSideWidth = 0;
  uint32_t hdrSideHeight = 0;
  float hdrHeadroom = 0.0f;      // peak of the side channel after roll-off
  float hdrPqHint = 0.0f;        // 203/80 for a PQ source under absolute rendering, else 0

  ImageData() = default;
  ImageData(const ImageData&) = default;
  ImageData& operator=(const ImageData&) = default;
  // Moving hands over both buffers; the source keeps its numbers.
  ImageData(ImageData&&) noexcept = default;
  ImageData& operator=(ImageData&&) noexcept = default;
  ~ImageData() = default;

  bool Valid() const { return pixels != nullptr && width != 0 && height != 0; }

  // Whether this image fills a fit box of maxW x maxH (display orientation) without upscaling.
  bool CoversFitBox(uint32_t maxW, uint32_t maxH) const;
};

// Minimum-display pin of one navigation request: once engaged, an outdated decode is
// finished so that a frame reaches the screen at least every minShowMs.
struct PinState {
  // Owner's QpcNowMs time of the last shown frame; the owner's publisher writes it while
  // decoders read it, so it is an atomic.
  const std::atomic<double>* lastShownMs = nullptr;
  double minShowMs = 0.0;               // the viewer engine sets 200
  uint32_t seq = 0;                     // for the log line only
  int32_t index = 0;                    // for the log line only
  mutable bool engaged = false;

  // Engages when the minimum display time has passed; true once engaged.
  bool Engage() const;
};

// Cancellation probe handed to every load and decode; a null token is never stale.
struct CancelToken {
  const std::atomic<uint64_t>* epochNow = nullptr;
  uint64_t epochAtRequest = 0;
  const std::atomic<uint64_t>* generationNow = nullptr;
  uint64_t generationAtRequest = 0;
  const PinState* pin = nullptr;

  // A moved generation always cancels; a moved epoch cancels unless the pin engages.
  bool Stale() const;
  // The same test, reading the pin without engaging it.
  bool StaleNoEngage() const;
};

// Stale test for an optional token.
inline bool IsStale(const CancelToken* token) { return token != nullptr && token->Stale(); }

// Timing out-record of one load; the caller zeroes it and may preset the decoder name.
struct DecodeStats {
  double readMs = 0.0;
  double decodeMs = 0.0;     // excluding convertMs
  double convertMs = 0.0;    // decoder's own conversion plus the loader's colour step
  double extractMs = 0.0;    // getting an archive entry's bytes
  const char* decoder = nullptr;  // static name of the decoder that produced the image
};

// Decode-size policy passed unchanged from caller to decoder with a box.
enum class ScaleMode : uint8_t {
  Fit = 0,            // fit within the box
  FullQuality = 1,    // Quick Look preview and full-size decodes
  Thumbnail = 2,      // thumbnail box
  DisplayTarget = 3,  // the viewer's display target
};

// An engine event, read by the host from the event ring; the semantic index produces 9 and 10.
enum class EventKind : uint8_t {
  ImagePublished = 0,
  DualRightReady = 1,
  ThumbnailReady = 2,
  WebtoonChunk = 3,
  ExifReady = 4,
  FolderEnumDone = 5,
  DecodeFailed = 6,
  AnimationReady = 7,
  ZoomUpgradeReady = 8,
  SemanticProgress = 9,
  SemanticDone = 10,
  HdrUpgradeReady = 11,
};

struct Event {
  EventKind kind = EventKind::ImagePublished;
  int32_t index = 0;
  uint64_t epoch = 0;
  int32_t value = 0;
};

// A whole file or archive entry in memory; a copy keeps the bytes alive.
struct SourceBuffer {
  SharedBytes data;
  size_t size = 0;
};

// Where archive-entry paths are read from; null members (or a null pointer to this
// record) mean the process default.
struct ArchiveSource {
  pellarc::ArchivePool* pool = nullptr;
  ArchiveReadAhead* ring = nullptr;
};

}  // namespace pellcore
