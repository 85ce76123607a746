// The engine's EXIF records: a small cache by list index, filled from the bytes a decode has
// already read, and one lazily started thread that reads a record on the host's request.
#include <sys/stat.h>

#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/SourceRead.h"
#include "core/engine/DecodeSteps.h"
#include "core/engine/Engine.h"
#include "core/meta/DateTaken.h"
#include "core/meta/Isobmff.h"
#include "core/meta/MetaContainers.h"

namespace pellcore {
namespace {

// The record of bytes in memory; an ISO base media file may read boxes beyond them from
// filePath (empty for an archive entry).
void ParseRecord(const uint8_t* bytes, size_t length, const std::wstring& filePath, ExifInfo& record) {
  if (IsIsobmffContainer(bytes, length))
    ParseExifIsobmff(bytes, length, filePath, record);
  else
    ParseExifFull(bytes, length, nullptr, record);
}

}  // namespace

// Keeps the map and the order queue in step, with each index once in both. Replacing a record
// leaves its place in the queue alone, so the records inserted first are evicted first, however
// recently they were read or replaced.
void Engine::ExifCachePut(int32_t index, const ExifInfo& record) {
  std::lock_guard<std::mutex> lock(exifMutex_);
  auto it = exifCache_.find(index);
  if (it != exifCache_.end()) {
    it->second = record;
    return;
  }
  exifCache_.emplace(index, record);
  exifCacheOrder_.push_back(index);
  while (exifCache_.size() > kExifCacheRecords && !exifCacheOrder_.empty()) {
    exifCache_.erase(exifCacheOrder_.front());
    exifCacheOrder_.pop_front();
  }
}

void Engine::ClearExifCache(bool clearResult) {
  std::lock_guard<std::mutex> lock(exifMutex_);
  exifCache_.clear();
  exifCacheOrder_.clear();
  // With clearResult false the last published record stays available to TryGetExifResult although
  // the cache is emptied. A waiting request is left alone in both cases.
  if (clearResult) {
    exifResultIndex_ = -1;
    exifResultReady_ = false;
  }
}

void Engine::ExifPrefetchFromBuffer(int32_t index, const uint8_t* bytes, uint64_t length, const std::wstring& path) {
  if (index < 0) return;
  const bool entry = IsVirtualPath(path);
  // With prefetching off, an archive entry whose bytes are already in memory is still parsed,
  // because ExifOne would have to read the whole entry again to get the same record.
  if (!exifPrefetch_.load(std::memory_order_relaxed) && !(bytes && entry)) return;
  {
    std::lock_guard<std::mutex> lock(exifMutex_);
    // The lock covers the lookup alone, not the parse. Two threads may therefore parse the same
    // index, and the later put replaces the earlier record.
    if (exifCache_.count(index)) return;
  }
  const double t0 = QpcNowMs();
  ExifInfo record;
  // Declared outside the branch because bytes may point into it until ParseRecord has finished.
  std::vector<uint8_t> head;
  if (bytes) {
    struct stat st;
    // The basics come from the file as it is now and the record from the buffer, so differing
    // sizes would mix two states of the file. A buffer of 5000 bytes against 5200 on disk is
    // skipped; a failed stat does not stop the prefetch.
    if (!entry && ::stat(WideToPath(path).c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) != length) {
      perf::Log("exif", "prefetch idx=%d skipped — file rewritten since read (%llu -> %llu B)", index,
                static_cast<unsigned long long>(length), static_cast<unsigned long long>(st.st_size));
      return;
    }
    FillExifFileBasics(path, length, record);
  } else {
    if (!ReadFileHead(path, kExifHeadBytes, head)) return;
    FillExifFileBasics(path, 0, record);
    bytes = head.data();
    length = head.size();
  }
  ParseRecord(bytes, static_cast<size_t>(length), entry ? std::wstring() : path, record);
  ExifCachePut(index, record);
  perf::Log("exif", "prefetch idx=%d %.2fms valid=%d", index, QpcNowMs() - t0, record.containerParsed ? 1 : 0);
}

// Keeps one waiting request, which a newer one replaces. A negative index is accepted: its record
// is published without being cached or compared with the shown index.
void Engine::RequestExif(int32_t index, const std::wstring& path) {
  if (path.empty()) return;
  if (!exifStarted_) {
    exifStarted_ = true;
    exifThread_ = std::thread([this] { ExifThreadMain(); });
  }
  {
    std::lock_guard<std::mutex> lock(exifMutex_);
    exifRequestIndex_ = index;
    exifRequestPath_ = path;
    exifPending_ = true;
  }
  exifCv_.notify_one();
}

void Engine::ExifThreadMain() {
  for (;;) {
    int32_t index;
    std::wstring path;
    {
      std::unique_lock<std::mutex> lock(exifMutex_);
      exifCv_.wait(lock, [this] { return exifPending_ || exifQuit_; });
      if (exifQuit_) return;
      index = exifRequestIndex_;
      path = std::move(exifRequestPath_);
      // A moved-from string has an unspecified value, so it is emptied explicitly.
      exifRequestPath_.clear();
      exifPending_ = false;
    }
    // The user has moved on: not worth a read.
    if (index >= 0 && CurrentIndex() >= 0 && CurrentIndex() != index) continue;
    try {
      ExifOne(index, path);
    } catch (...) {
      // No memory: published as a file with nothing to read, unless the user moved on.
      try {
        perf::Log("exif", "parse idx=%d failed (exception)", index);
      } catch (...) {
      }
      try {
        if (index < 0 || CurrentIndex() < 0 || CurrentIndex() == index) {
          {
            std::lock_guard<std::mutex> lock(exifMutex_);
            exifResult_ = ExifInfo{};
            exifResultIndex_ = index;
            exifResultReady_ = true;
          }
          PushEvent(Event{EventKind::ExifReady, index, Epoch(), 0});
        }
      } catch (...) {
      }
    }
  }
}

// Reads and parses without holding exifMutex_, then caches the record and publishes it if the
// shown index still allows it. When the content cannot be read, the record still goes out with the
// file basics.
void Engine::ExifOne(int32_t index, const std::wstring& path) {
  SideHoldPoint(SideHold::ExifBeforeRead);

  const double t0 = QpcNowMs();
  ExifInfo record;
  if (IsVirtualPath(path)) {
    SourceBuffer src;
    if (ReadSourceToMemory(path, index, src, nullptr, nullptr, nullptr, &archiveSource_) && src.data) {
      FillExifFileBasics(path, src.size, record);
      ParseExifFull(src.data.get(), src.size, nullptr, record);
    } else {
      FillExifFileBasics(path, 0, record);
    }
  } else {
    std::vector<uint8_t> head;
    FillExifFileBasics(path, 0, record);
    if (ReadFileHead(path, kExifHeadBytes, head)) ParseRecord(head.data(), head.size(), path, record);
  }
  const double ms = QpcNowMs() - t0;
  if (index >= 0) {
    ExifCachePut(index, record);
    // Read again after the parse, since the user may have moved on during the read. A record for
    // index 7 is only cached when 9 is shown now, but is published when the shown index is -1.
    const int current = CurrentIndex();
    if (current >= 0 && current != index) {
      perf::Log("exif", "parse idx=%d %.2fms (stale — cached only)", index, ms);
      return;
    }
  }
  {
    std::lock_guard<std::mutex> lock(exifMutex_);
    exifResult_ = record;
    exifResultIndex_ = index;
    exifResultReady_ = true;
  }
  perf::Log("exif", "parse idx=%d %.2fms valid=%d publish", index, ms, record.containerParsed ? 1 : 0);
  // Pushed after the result is stored and the lock released, so a receiver calling
  // TryGetExifResult at once finds the record.
  PushEvent(Event{EventKind::ExifReady, index, Epoch(), 0});
}

void Engine::StopExifThread() {
  {
    std::lock_guard<std::mutex> lock(exifMutex_);
    exifQuit_ = true;
  }
  exifCv_.notify_all();
  if (exifThread_.joinable()) exifThread_.join();
  exifStarted_ = false;
}

bool Engine::TryGetExifResult(ExifInfo& out, int32_t& index) {
  std::lock_guard<std::mutex> lock(exifMutex_);
  // Readiness has its own flag because -1 can be the index of a real result. Fetching does not
  // reset it.
  if (!exifResultReady_) return false;
  out = exifResult_;
  index = exifResultIndex_;
  return true;
}

bool Engine::TryGetExifCached(int32_t index, ExifInfo& out) {
  std::lock_guard<std::mutex> lock(exifMutex_);
  auto it = exifCache_.find(index);
  if (it == exifCache_.end()) return false;
  out = it->second;
  return true;
}

void Engine::InvalidateExifCached(int32_t index) {
  std::lock_guard<std::mutex> lock(exifMutex_);
  if (exifCache_.erase(index) == 0) return;
  // The queue must lose the index too. Otherwise, after a new put of the same index, the old queue
  // place would evict the fresh record too early.
  for (auto it = exifCacheOrder_.begin(); it != exifCacheOrder_.end(); ++it)
    if (*it == index) {
      exifCacheOrder_.erase(it);
      break;
    }
}

}  // namespace pellcore
