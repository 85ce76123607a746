// One file into a gzip file (one member), deflated on several threads: the input is cut
// into chunks, each primed with the 32 KiB before it, and the compressed chunks are
// written in order as one Deflate stream. Levels 1 to 3 deflate through ISA-L.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tq/core/output_place.h"
#include "tq/ops/c_types.h"

namespace tq {

struct OpEnv;

struct GzipChunking {
  uint64_t chunk = 0;   // input bytes per chunk
  uint64_t count = 0;   // chunks, at least 1
  uint64_t window = 0;  // chunks compressed ahead of the writer at most
};
// For an input of that size and a thread count already settled (1 to 64).
GzipChunking gzip_chunking(uint64_t size, int threads);
// For a tar followed as it is written, whatever its size (the count is not known).
GzipChunking followed_chunking(int threads);

// The place is prepared by the caller. header_name goes into the header when not empty;
// mtime is stored when it fits the header (1 to 2^32 - 2). Every chunk written adds its
// length x progress_num / progress_den to the progress. 0, 1 cancelled, 2 the input
// cannot be opened, 12 it cannot be read, 6 the output cannot be written, 8 a worker ran
// out of memory (10 it failed otherwise), or what opening or committing the output gave.
// The output is discarded on every failure.
tq_result gzip_compress_file(const std::string& input, const OutputPlace& place, int level,
                             int threads, uint64_t volume_size, const std::string& header_name,
                             int64_t mtime, OpEnv& env, uint64_t progress_num,
                             uint64_t progress_den);

class FileFeed;

// The gzip second stage of a compressed tar run while the tar is written: the tar's writer
// tells `feed()` where its bytes land, the chunks are deflated as soon as the bytes after
// them are there, and `finish` gets the finished tar. Where following cannot go on (the tar
// rewritten or started over) the finished tar is compressed after all.
class GzipFollower {
 public:
  // `share` is the progress of the whole stage; `expected` the tar's length as estimated.
  GzipFollower(const OutputPlace& place, int level, int threads, uint64_t volume_size,
               std::string header_name, int64_t mtime, OpEnv& env, uint64_t share,
               uint64_t expected);
  ~GzipFollower();
  GzipFollower(const GzipFollower&) = delete;
  GzipFollower& operator=(const GzipFollower&) = delete;

  // Null when the tar is not followed (then finish compresses the finished file).
  FileFeed* feed();
  // The tar's writer is done: with 0 the tar is complete with `tar_size` bytes at
  // `tar_path` and the answer is what gzip_compress_file would answer; otherwise the output
  // is dropped and `tar_result` returned.
  tq_result finish(tq_result tar_result, const std::string& tar_path, uint64_t tar_size);
  // The placed output came from following (not from compressing the finished tar).
  bool followed() const { return followed_; }

 private:
  struct Run;
  OutputPlace place_;
  int level_, threads_;
  uint64_t volume_size_;
  std::string header_name_;
  int64_t mtime_;
  OpEnv& env_;
  uint64_t share_;
  std::unique_ptr<Run> run_;
  bool followed_ = false;
};

// Called on a worker as it takes chunk c, before it allocates for it; tests make the
// worker's allocations fail there. Set it only while no compression runs; empty removes it.
void set_gzip_chunk_hook(std::function<void(uint64_t c)> hook);

}  // namespace tq
