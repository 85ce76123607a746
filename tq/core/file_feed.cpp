/*
 * Lets one thread follow a file that another is still writing, through a single View guarded by
 * one mutex. Writer calls advance `ready` or set `stopped` or `ended`, then wake the waiters; the
 * reader gets copies of the View. The descriptor stays open until the feed is destroyed, so
 * readers must have finished by then.
 */
#include "tq/core/file_feed.h"

#include <unistd.h>

#include "tq/core/volume_writer.h"

namespace tq {

FileFeed::~FileFeed() {
  if (fd_ >= 0) ::close(fd_);
}

void FileFeed::start(int fd) {
  std::lock_guard<std::mutex> guard(lock_);
  if (started_ || fd < 0) {
    // A refused descriptor is closed at once, but the first one stays open because a reader may be
    // using it.
    if (fd >= 0) ::close(fd);
    view_.stopped = true;
  } else {
    started_ = true;
    fd_ = fd;
    view_.fd = fd;
  }
  changed_.notify_all();
}

void FileFeed::wrote(uint64_t offset, uint64_t length) {
  std::lock_guard<std::mutex> guard(lock_);
  if (view_.stopped || view_.ended || length == 0) return;
  if (offset != view_.ready) {
    // Earlier bytes rewritten, or a gap: what was handed on may not be final.
    view_.stopped = true;
  } else {
    view_.ready += length;
  }
  changed_.notify_all();
}

void FileFeed::resized(uint64_t length) {
  std::lock_guard<std::mutex> guard(lock_);
  if (view_.stopped || view_.ended || length == view_.ready) return;
  view_.stopped = true;
  changed_.notify_all();
}

void FileFeed::end(uint64_t size) {
  std::lock_guard<std::mutex> guard(lock_);
  if (view_.stopped || view_.ended) return;
  // With 100 bytes ready, end(80) stops the feed, while end(120) makes all 120 final.
  if (!started_ || size < view_.ready) {
    view_.stopped = true;
  } else {
    view_.ended = true;
    view_.ready = size;
  }
  changed_.notify_all();
}

void FileFeed::stop() {
  std::lock_guard<std::mutex> guard(lock_);
  view_.stopped = true;
  changed_.notify_all();
}

FileFeed::View FileFeed::wait(uint64_t have) {
  std::unique_lock<std::mutex> guard(lock_);
  changed_.wait(guard, [&] { return view_.stopped || view_.ended || view_.ready > have; });
  return view_;
}

FileFeed::View FileFeed::now() {
  std::lock_guard<std::mutex> guard(lock_);
  return view_;
}

bool end_follower_run(FileFeed& feed, std::thread& thread, VolumeWriter& writer,
                      tq_result tar_result, uint64_t tar_size) {
  // Settled before the join: a follower blocked in wait would otherwise never wake, and join would
  // hang.
  if (tar_result == TQ_OK)
    feed.end(tar_size);
  else
    feed.stop();
  if (thread.joinable()) thread.join();
  if (tar_result != TQ_OK) {
    writer.discard();
    return false;
  }
  return true;
}

}  // namespace tq
