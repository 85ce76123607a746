#include "core/browse/ThumbWorkerPool.h"

#include <sys/stat.h>

#include "core/ExtensionSets.h"
#include "core/PlatformUtil.h"
#include "core/SourceRead.h"

namespace pellcore {

bool ThumbWorkerPool::StatFile(const std::wstring& path, uint64_t& modTime, uint64_t& size) {
  struct stat st;
  if (stat(WideToPath(path).c_str(), &st) != 0) return false;
  modTime = thumbdisk::FileTimeTicks(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  size = uint64_t(st.st_size);
  return true;
}

thumbdisk::ThumbKey ThumbWorkerPool::MakeIdentityKey(const std::wstring& path) {
  uint64_t modTime = 0, size = 0;
  std::wstring archive, entry;
  if (ParseVirtualPath(path, archive, entry)) {
    if (!StatFile(archive, modTime, size)) return {};
    return thumbdisk::MakeArchiveKey(archive, modTime, size, entry, 0);
  }
  if (!StatFile(path, modTime, size)) return {};
  return thumbdisk::MakeKey(path, modTime, size);
}

thumbdisk::ThumbKey ThumbWorkerPool::ThumbKeyFromIdentity(const thumbdisk::ThumbKey& key,
                                                          const std::wstring& path) {
  if (key.IsZero()) return key;
  const std::wstring ext = LowerExtensionOf(path);
  if (ext != L"avif" && ext != L"avifs") return key;
  return {(key.key1 ^ 0x6176696600000001ull) * 0x100000001b3ull,
          (key.key2 ^ 0x4156494600000001ull) * 0x9e3779b97f4a7c15ull};
}

thumbdisk::ThumbKey ThumbWorkerPool::MakeCellKey(const std::wstring& path) {
  return ThumbKeyFromIdentity(MakeIdentityKey(path), path);
}

}  // namespace pellcore
