// Thumbnails of a navigation list for a host's strip or grid: a few utility-class workers
// take the most urgent requested index, look in the disk thumbnail cache, decode into a
// 256-pixel box when it is not there, keep the result in a bounded memory cache and notify
// the owner. Also how a list path becomes a disk-cache key, which the engine's own
// disk-thumbnail lookup and the semantic index share.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/Pellcore.h"
#include "core/browse/ThumbDiskCache.h"

namespace pellcore {

class FileList;

class ThumbWorkerPool {
 public:
  using NotifyFn = void (*)(void* user, int index);

  struct Task {
    int32_t index = 0;
    int32_t priority = 0;  // smaller is more urgent
    uint64_t seq = 0;
  };
  // Smallest priority first; among equal priorities the newest request first.
  struct TaskCmp {
    bool operator()(const Task& a, const Task& b) const {
      return a.priority > b.priority || (a.priority == b.priority && a.seq < b.seq);
    }
  };

  static constexpr size_t kMemCacheMax = 500;
  static constexpr size_t kMemCacheKeep = 375;
  static constexpr uint32_t kThumbSide = 256;

  // notify(user, index) runs on a worker with no pool lock held, so it may call Get.
  ThumbWorkerPool(FileList* list, NotifyFn notify, void* user, const ArchiveSource* source);
  ~ThumbWorkerPool();
  ThumbWorkerPool(const ThumbWorkerPool&) = delete;
  ThumbWorkerPool& operator=(const ThumbWorkerPool&) = delete;

  // Starts the workers; again after a Shutdown.
  void Init();
  void Request(int32_t index, int32_t priority);
  // Drops every queued task and outdates the ones in progress.
  void CancelAll();
  // The cached thumbnail (pixels shared, source size 0).
  bool Get(int32_t index, ImageData& out);
  bool Failed(int32_t index);
  void ClearMemCache();
  // Stops and joins the workers and empties everything.
  void Shutdown();
  void SetDiskCacheEnabled(bool on) { diskCacheEnabled.store(on, std::memory_order_relaxed); }

  // Workers for a core count: 2 below 4 cores, cores - 2 at 4 or 5, else 4.
  static int WorkerCountFor(unsigned cores);

  // Disk-cache key of a list path: its file identity, then the per-format adjustment.
  static thumbdisk::ThumbKey MakeCellKey(const std::wstring& path);
  // From the file status of the path, or of the archive for an entry inside one; the zero
  // key when the file cannot be examined.
  static thumbdisk::ThumbKey MakeIdentityKey(const std::wstring& path);
  // AVIF thumbnails once went through a different decoder, so their keys are moved apart.
  static thumbdisk::ThumbKey ThumbKeyFromIdentity(const thumbdisk::ThumbKey& key, const std::wstring& path);

  // stat of the path (following links): time in 100-ns ticks since 1601-01-01 UTC, size in bytes.
  static bool StatFile(const std::wstring& path, uint64_t& modTime, uint64_t& size);

  // Test seams. The core count replaces hardware_concurrency for later Init calls (0 = real).
  static void SetCoreCountForTesting(unsigned cores);
  // Runs on a worker of every pool after it took a task (no lock held), before anything
  // else is done with it; null removes it.
  static void SetTaskHookForTesting(void (*hook)(int32_t index));
  size_t WorkerCountForTesting() const { return workers.size(); }
  // The queued tasks in the order the workers would take them.
  std::vector<Task> QueuedForTesting();
  // Stores as a finished task of the current epoch would.
  bool StoreForTesting(int32_t index, ImageData image) { return PutMemLocked(index, std::move(image), epoch.load()); }
  size_t MemCacheSizeForTesting();

 private:
  struct CacheEntry {
    ImageData image;
    uint64_t useSeq = 0;
  };

  bool PutMemLocked(int32_t index, ImageData&& image, uint64_t epochSnapshot);
  void WorkerMain(int worker);
  void RunTask(int worker, int32_t index, uint64_t snapshot);
  void MarkFailed(int32_t index, uint64_t snapshot, const char* why) noexcept;
  void EraseFailedLocked(int32_t index);

  std::mutex queueMutex;
  std::condition_variable queueCv;
  std::priority_queue<Task, std::vector<Task>, TaskCmp> queue;
  std::unordered_map<int32_t, int32_t> queued;
  std::mutex cacheMutex;
  std::unordered_map<int32_t, CacheEntry> memCache;
  std::unordered_set<int32_t> failed;
  std::atomic<bool> anyFailed{false};
  std::vector<std::thread> workers;
  std::atomic<bool> running{false};
  std::atomic<uint64_t> taskSeq{0};
  std::atomic<uint64_t> epoch{0};
  std::atomic<uint64_t> useSeq{0};
  std::atomic<bool> diskCacheEnabled{true};
  std::atomic<bool> trimmedOnce{false};
  FileList* list;
  const ArchiveSource* source;
  NotifyFn notify;
  void* user;
};

}  // namespace pellcore
