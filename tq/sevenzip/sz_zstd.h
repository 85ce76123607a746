// zstd streams: the window check that runs before the plug-in's zstd handler sees a stream,
// and the compressor of one file into a zstd file (the library's multi-threaded one).
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "tq/core/output_place.h"
#include "tq/ops/c_types.h"
#include "tq/ops/scaled_progress.h"
#include "tq/sevenzip/sz_abi.h"
#include "tq/sevenzip/sz_com.h"

namespace tq {

struct OpEnv;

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

class FileFeed;

// The zstd second stage of a compressed tar run while the tar is written: the tar's writer
// tells `feed()` where its bytes land and `finish` gets the finished tar. The output is the
// same file zstd_compress_file makes of the finished tar; where following cannot give that
// (a tar rewritten or started over, a small one), the finished tar is compressed after all.
class ZstdFollower {
 public:
  // `share` is the progress of the whole stage; `expected` the tar's length as estimated.
  ZstdFollower(const OutputPlace& place, int level, int threads, uint64_t volume_size,
               OpEnv& env, uint64_t share, uint64_t expected);
  ~ZstdFollower();
  ZstdFollower(const ZstdFollower&) = delete;
  ZstdFollower& operator=(const ZstdFollower&) = delete;

  // Null when the tar is not followed (then finish compresses the finished file).
  FileFeed* feed();
  // The tar's writer is done: with 0 the tar is complete with `tar_size` bytes at
  // `tar_path` and the answer is what zstd_compress_file would answer; otherwise the output
  // is dropped and `tar_result` returned.
  tq_result finish(tq_result tar_result, const std::string& tar_path, uint64_t tar_size);
  // The placed output came from following (not from compressing the finished tar).
  bool followed() const { return followed_; }

  // Tars expected shorter than this are not followed.
  static constexpr uint64_t kFollowFrom = uint64_t{16} << 20;

 private:
  struct Run;
  OutputPlace place_;
  int level_, threads_;
  uint64_t volume_size_;
  OpEnv& env_;
  uint64_t share_;
  std::unique_ptr<Run> run_;
  bool followed_ = false;
};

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
// The decoded size of a zstd stream: the sum of the content sizes its frames store. False when
// a frame does not store one, or the stream is cut or not zstd throughout.
bool zstd_content_size(IInStream* stream, const std::atomic<uint8_t>* cancel, uint64_t& total);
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
