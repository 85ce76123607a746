// One archive as a single address space of bytes: one file, the numbered pieces of a file
// splitter (name.ext.001, .002, ...), a ZIP split into disks (name.z01 ... name.zip), or a
// block of memory.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tq/core/result.h"

namespace tq {

class VolumeReader {
 public:
  struct Volume {
    int fd = -1;         // -1: opened for each read
    uint64_t start = 0;  // offset of its first byte in the joint space
    uint64_t size = 0;   // readable size
    std::string path;
  };

  // Volumes past this many are not kept open.
  static constexpr size_t kOpenVolumes = 1000;

  std::vector<Volume> volumes;
  const uint8_t* memory = nullptr;  // not owned
  uint64_t total = 0;
  bool disk_numbered = false;  // a split ZIP whose disk numbers name the volumes

  VolumeReader() = default;
  ~VolumeReader();
  VolumeReader(const VolumeReader&) = delete;
  VolumeReader& operator=(const VolumeReader&) = delete;

  // Finds the other members beside the given one. 0, or 2 when a member cannot be opened.
  tq_result open(const std::string& path);
  // 0, or 9 for a null pointer.
  tq_result open_memory(const void* data, uint64_t size);
  // Appends the file as the next volume.
  bool add(const std::string& path);
  // Exactly length bytes at an absolute offset, across volume boundaries; safe from
  // several threads at once.
  bool pread(void* dest, uint64_t length, uint64_t offset) const;
  // Where a ZIP disk begins; 0 unless the set is disk-numbered.
  uint64_t disk_start(uint32_t disk) const;
};

}  // namespace tq
