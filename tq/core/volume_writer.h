// Writes one output into temporary files beside its final name, as one file or as
// numbered volumes of a fixed size, through a 1 MiB buffer, with rewrites of earlier
// bytes; commit hands the files to the output place.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tq/core/output_place.h"
#include "tq/core/result.h"

namespace tq {

// Test seam: from now on the writes of every writer fail with ENOSPC once that many bytes
// of its output went to its files (UINT64_MAX: writes no longer fail).
void fail_volume_writes_for_test(uint64_t after_bytes);
// Test seam: from now on the flushes made while writing answer that error (0: they flush).
void fail_volume_flushes_for_test(int error_number);

class VolumeWriter {
 public:
  struct Volume {
    int fd = -1;            // -1 when closed
    std::string path;       // temporary file; empty once placed
    uint64_t bytes = 0;     // written into it
    uint64_t handed = 0;    // bytes whose write-back was started
  };

  static constexpr size_t kBufferSize = 1048576;
  static constexpr size_t kOpenVolumes = 16;  // descriptors kept open at most
  // Written bytes are handed to the disk in steps of this size as they come, and flushed
  // on a thread of their own, so that the flush before placing finds little left.
  static constexpr uint64_t kWriteBackStep = 8 * 1048576;

  VolumeWriter();
  ~VolumeWriter();
  VolumeWriter(const VolumeWriter&) = delete;
  VolumeWriter& operator=(const VolumeWriter&) = delete;

  // The volume size counts only when the place is split. 0, or 6 when the first
  // temporary file cannot be created.
  tq_result open(const OutputPlace& output, uint64_t volume_size);
  bool write(const void* data, size_t length);
  bool flush();
  // Overwrites bytes already accepted, in the buffer or in the files.
  bool pwrite(const void* data, size_t length, uint64_t offset);
  // Cuts the output back to that length, deleting volumes past it.
  bool rewind(uint64_t offset);
  // The result of placing, or 6 when writing out or closing failed.
  tq_result commit();
  // Deletes every temporary file not placed yet.
  void discard();

  uint64_t position() const { return written_; }
  int error() const { return error_; }
  // The place as it ended: the path the output got, whether one volume went under the
  // plain name.
  const OutputPlace& place() const { return place_; }
  const std::vector<Volume>& volumes() const { return volumes_; }

 private:
  bool open_volume();
  bool close_volume(size_t index);
  bool write_out(const uint8_t* data, size_t length);
  void start_write_back(Volume& v);
  // Waits for a flush of the thread that may be using a descriptor about to be closed.
  void settle_flusher();
  void fail(int error_number);
  uint64_t start_of(size_t index) const;

  uint64_t volume_size_ = 0;
  OutputPlace place_;
  std::vector<uint8_t> buffer_;
  std::vector<Volume> volumes_;
  uint64_t written_ = 0;
  uint64_t flushed_ = 0;
  int error_ = 0;
  class Flusher;
  std::unique_ptr<Flusher> flusher_;
};

}  // namespace tq
