// The host's size probes: upright source sizes remembered per path, from decoded images, the
// disk thumbnail cache or the file's header.
#include "core/PerfLog.h"
#include "core/browse/FileList.h"
#include "core/browse/ThumbDiskCache.h"
#include "core/browse/ThumbWorkerPool.h"
#include "core/engine/DecodeSteps.h"
#include "core/engine/Engine.h"

namespace pellcore {

bool Engine::PeekFileDims(int index, uint32_t& width, uint32_t& height) {
  width = height = 0;
  if (index < 0 || !list_) return false;
  const std::wstring path = list_->PathAt(size_t(index));
  if (path.empty()) return false;
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(fileDimsMutex_);
    if (auto it = fileDims_.find(path); it != fileDims_.end()) {
      if (it->second.width != 0 && it->second.height != 0) {
        width = it->second.width;
        height = it->second.height;
        return true;
      }
      known = true;
    }
  }
  // The cache answers nothing before it has found its folder, and a host may ask for sizes
  // before any thumbnail or decode has set it up.
  thumbdisk::Initialize();
  const thumbdisk::ThumbKey key = ThumbWorkerPool::MakeCellKey(path);
  uint32_t w = 0, h = 0;
  if (!key.IsZero() && thumbdisk::PeekDims(key, w, h)) {
    std::lock_guard<std::mutex> lock(fileDimsMutex_);
    fileDims_[path] = {w, h};
    width = w;
    height = h;
    return true;
  }
  if (known) return false;
  if (path.find(L"::") != std::wstring::npos) {
    std::lock_guard<std::mutex> lock(fileDimsMutex_);
    fileDims_.try_emplace(path, FileDims{});
    return false;
  }
  const bool probed = ProbeHeaderDims(path, w, h);
  if (probed) perf::Log("mode", "dims head-probe idx=%d %ux%u", index, w, h);
  std::lock_guard<std::mutex> lock(fileDimsMutex_);
  FileDims& slot = fileDims_[path];
  if (probed) slot = {w, h};
  if (slot.width == 0 || slot.height == 0) return false;
  width = slot.width;
  height = slot.height;
  return true;
}

void Engine::NoteFileDims(int index, const ImageData& image) {
  if (index < 0 || !list_ || !image.Valid()) return;
  const std::wstring path = list_->PathAt(size_t(index));
  if (path.empty()) return;
  uint32_t w = image.originalWidth ? image.originalWidth : image.width;
  uint32_t h = image.originalHeight ? image.originalHeight : image.height;
  if (image.orientation >= 5 && image.orientation <= 8) std::swap(w, h);
  if (w == 0 || h == 0) return;
  std::lock_guard<std::mutex> lock(fileDimsMutex_);
  fileDims_[path] = {w, h};
}

}  // namespace pellcore
