// A file that one thread writes while another reads it as it grows: the writer tells where
// its bytes landed and where the file ends, the reader waits for them. The reader only
// ever sees bytes that are final; a writer that rewrites, leaves gaps or starts over makes
// the feed stop, and the reader falls back to reading the finished file.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "tq/core/result.h"

namespace tq {

class FileFeed {
 public:
  FileFeed() = default;
  ~FileFeed();
  FileFeed(const FileFeed&) = delete;
  FileFeed& operator=(const FileFeed&) = delete;

  // The writer's side. `start` hands over a descriptor of the new file (owned from then on,
  // also when the feed refuses it); a second start stops the feed, and comes before the
  // writer changes what it wrote.
  void start(int fd);
  // Bytes [offset, offset + length) are in the file.
  void wrote(uint64_t offset, uint64_t length);
  // The file is about to be cut or extended to that length: told before, so that a reader
  // never meets bytes going away before it learns of it.
  void resized(uint64_t length);
  // The file is complete with this size.
  void end(uint64_t size);
  // Nothing more comes (the write failed or was abandoned).
  void stop();

  // The reader's side.
  struct View {
    int fd = -1;         // to read with pread
    uint64_t ready = 0;  // bytes [0, ready) are final
    bool ended = false;  // ready is the file's size
    bool stopped = false;
  };
  // Blocks until more than `have` bytes are ready, the file ended or the feed stopped.
  View wait(uint64_t have);
  // What a reader would be handed now, without waiting.
  View now();

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int fd_ = -1;
  bool started_ = false;
  View view_;
};

class VolumeWriter;

// The end of a follower's run once the tar is written or has failed: the feed is told the
// tar's size (or stopped), the follower's thread joined, and on failure its output
// discarded. True when the tar was written and the follower's output can be finished.
bool end_follower_run(FileFeed& feed, std::thread& thread, VolumeWriter& writer,
                      tq_result tar_result, uint64_t tar_size);

}  // namespace tq
