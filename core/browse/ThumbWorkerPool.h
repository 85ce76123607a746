// Thumbnails of a navigation list. For now: how a list path becomes a disk-cache key, which
// the engine's own disk-thumbnail lookup shares with the strip.
#pragma once
#include <cstdint>
#include <string>

#include "core/browse/ThumbDiskCache.h"

namespace pellcore {

class ThumbWorkerPool {
 public:
  // Disk-cache key of a list path: its file identity, then the per-format adjustment.
  static thumbdisk::ThumbKey MakeCellKey(const std::wstring& path);
  // From the file status of the path, or of the archive for an entry inside one; the zero
  // key when the file cannot be examined.
  static thumbdisk::ThumbKey MakeIdentityKey(const std::wstring& path);
  // AVIF thumbnails once went through a different decoder, so their keys are moved apart.
  static thumbdisk::ThumbKey ThumbKeyFromIdentity(const thumbdisk::ThumbKey& key, const std::wstring& path);

  // stat of the path (following links): time in 100-ns ticks since 1601-01-01 UTC, size in bytes.
  static bool StatFile(const std::wstring& path, uint64_t& modTime, uint64_t& size);
};

}  // namespace pellcore
