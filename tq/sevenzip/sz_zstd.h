// zstd streams: the window check that runs before the plug-in's zstd handler sees a stream.
#pragma once
#include <atomic>
#include <cstdint>

#include "tq/sevenzip/sz_abi.h"

namespace tq::sz {

// The largest window zstd's own decoder accepts without being told otherwise (128 MiB).
extern const uint64_t kZstdWindowMax;

// The largest window that a frame of the stream asks for, walking every frame (skippable
// ones skipped) until the data ends or stops looking like zstd; 0 when there is no frame.
// The plug-in's decoder allocates that window before it decodes a byte, so a stream whose
// answer is above kZstdWindowMax is refused. Stops early, with what it found so far, once
// a window above the limit is seen or the operation is cancelled.
uint64_t zstd_window_needed(IInStream* stream, const std::atomic<uint8_t>* cancel);

}  // namespace tq::sz
