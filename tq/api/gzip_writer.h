// One file into a gzip file (one member), deflated on several threads: the input is cut
// into chunks, each primed with the 32 KiB before it, and the compressed chunks are
// written in order as one Deflate stream.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "tq/core/output_place.h"
#include "tq/tq.h"

namespace tq {

struct OpEnv;

struct GzipChunking {
  uint64_t chunk = 0;   // input bytes per chunk
  uint64_t count = 0;   // chunks, at least 1
  uint64_t window = 0;  // chunks compressed ahead of the writer at most
};
// For an input of that size and a thread count already settled (1 to 64).
GzipChunking gzip_chunking(uint64_t size, int threads);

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

// Called on a worker as it takes chunk c, before it allocates for it; tests make the
// worker's allocations fail there. Set it only while no compression runs; empty removes it.
void set_gzip_chunk_hook(std::function<void(uint64_t c)> hook);

}  // namespace tq
