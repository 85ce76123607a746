// zstd streams: the window check that runs before the plug-in's zstd handler sees a stream,
// and the compressor of one file into a zstd file (the library's multi-threaded one).
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "tq/sevenzip/sz_abi.h"
#include "tq/sevenzip/sz_com.h"
#include "tq/tq.h"

namespace tq {

struct OpEnv;
struct OutputPlace;

struct ZstdSettings {
  int level = 3;    // zstd's compression level
  int workers = 0;  // zstd's workers; 0 compresses on the calling thread
};
// From the archiver level (clamped to 0-9) and a thread count (below 1: the default).
ZstdSettings zstd_settings(int level, int threads);

// The place is prepared by the caller. Every byte read adds progress_num / progress_den
// to the progress (the remainder carried). 0 placed, 1 cancelled, 2 the source cannot be
// opened, 6 the output cannot be written, 8 no memory, 12 the source cannot be read or
// shrank, or what opening or committing the output gave. A source that changed while it
// was read is reported (kind 9) and its output still placed.
tq_result zstd_compress_file(const std::string& source, const OutputPlace& place, int level,
                             int threads, uint64_t volume_size, OpEnv& env, uint64_t progress_num,
                             uint64_t progress_den);

}  // namespace tq

namespace tq::sz {

// The largest window zstd's own decoder accepts without being told otherwise (128 MiB).
extern const uint64_t kZstdWindowMax;
extern const char* const kZstdWindowRefusal;

// The largest window that a frame of the stream asks for, walking every frame (skippable
// ones skipped) until the data ends or stops looking like zstd; 0 when there is no frame.
// The plug-in's decoder allocates that window before it decodes a byte, so a stream whose
// answer is above kZstdWindowMax is refused. Stops early, with what it found so far, once
// a window above the limit is seen or the operation is cancelled.
uint64_t zstd_window_needed(IInStream* stream, const std::atomic<uint8_t>* cancel);
// The same for the data of a ZIP entry stored with zstd (methods 93 and 20), found through its
// local header at `local_offset`, at most `packed` bytes; 0 when no such header is there or
// the entry is encrypted.
uint64_t zip_entry_zstd_window(IInStream* stream, uint64_t local_offset, uint64_t packed,
                               const std::atomic<uint8_t>* cancel);

// An encrypted zstd entry of a ZIP (ZipCrypto, or WinZip AES over zstd): its frames can only
// be walked once the password the plug-in will be given is known.
struct LockedZstd {
  Ref<IInStream> stream;
  uint64_t data = 0;     // where the entry's data starts (its cipher header first)
  uint64_t length = 0;   // the packed bytes there
  int aes_strength = 0;  // 0 ZipCrypto, else the WinZip AES key strength 1-3
};
// True, with `out` filled, when the local header at `local_offset` is such an entry.
bool zip_locked_zstd(IInStream* stream, uint64_t local_offset, uint64_t packed, LockedZstd& out);
// zstd_window_needed over the entry's data decrypted with `password`: what the plug-in's
// decoder will see with it. 0 when the password cannot key the cipher (a wrong WinZip AES
// verifier stops the plug-in before it decodes).
uint64_t locked_zstd_window(const LockedZstd& entry, const std::string& password,
                            const std::atomic<uint8_t>* cancel);

}  // namespace tq::sz
