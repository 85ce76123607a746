/*
 * Turns requested list indices into thumbnails on worker threads. A request goes into a priority
 * queue. A worker pops it, tries the memory cache, then the disk cache, then a decode, stores the
 * result and notifies the owner. The epoch ties the steps together: a worker notes it when it
 * takes a task, and CancelAll and Shutdown raise it, so a result that comes back under another
 * epoch is not stored in memory. The queue and the caches have a mutex each, and neither is held
 * while a file is read, decoded or reported to the owner.
 */
#include "core/browse/ThumbWorkerPool.h"

#include <sys/stat.h>

#include <algorithm>

#include "core/ExtensionSets.h"
#include "core/loader/ImageLoader.h"
#include "core/PerfLog.h"
#include "core/PixelOps.h"
#include "core/PlatformUtil.h"
#include "core/SourceRead.h"
#include "core/browse/FileList.h"
#include "core/color/HdrSideChannel.h"
#include "platform/dispatch/QualityOfService.h"

namespace pellcore {

bool ThumbWorkerPool::StatFile(const std::wstring& path, uint64_t& modTime, uint64_t& size) {
  struct stat st;
  if (stat(WideToPath(path).c_str(), &st) != 0) return false;
  modTime = thumbdisk::FileTimeTicks(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  size = uint64_t(st.st_size);
  return true;
}

// A file that cannot be examined gives the zero key, which makes RunTask leave the disk cache out
// and decode directly.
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
  // The zero key must stay zero: mixed like the others it would look like a real key, shared by
  // every AVIF file that could not be examined.
  if (key.IsZero()) return key;
  const std::wstring ext = LowerExtensionOf(path);
  if (ext != L"avif" && ext != L"avifs") return key;
  // Both steps can be undone modulo 2^64, as the multipliers are odd, so two different identities
  // cannot end up with the same adjusted key.
  return {(key.key1 ^ 0x6176696600000001ull) * 0x100000001b3ull,
          (key.key2 ^ 0x4156494600000001ull) * 0x9e3779b97f4a7c15ull};
}

thumbdisk::ThumbKey ThumbWorkerPool::MakeCellKey(const std::wstring& path) {
  return ThumbKeyFromIdentity(MakeIdentityKey(path), path);
}

namespace {
std::atomic<unsigned> g_coreCountForTesting{0};
std::atomic<void (*)(int32_t)> g_taskHook{nullptr};
}  // namespace

ThumbWorkerPool::ThumbWorkerPool(FileList* list, NotifyFn notify, void* user, const ArchiveSource* source)
    : list(list), source(source), notify(notify), user(user) {}

ThumbWorkerPool::~ThumbWorkerPool() { Shutdown(); }

int ThumbWorkerPool::WorkerCountFor(unsigned cores) {
  // Also covers 0, which hardware_concurrency returns when the count is unknown.
  if (cores < 4) return 2;
  if (cores <= 5) return int(cores) - 2;
  return 4;
}

void ThumbWorkerPool::SetCoreCountForTesting(unsigned cores) { g_coreCountForTesting.store(cores); }

void ThumbWorkerPool::SetTaskHookForTesting(void (*hook)(int32_t)) { g_taskHook.store(hook); }

void ThumbWorkerPool::Init() {
  // The exchange makes a second call do nothing until Shutdown has cleared the flag. The disk
  // cache is set up before the first worker starts, so that its first lookup can already hit.
  if (running.exchange(true)) return;
  thumbdisk::Initialize();
  const unsigned forced = g_coreCountForTesting.load();
  const int count = WorkerCountFor(forced != 0 ? forced : std::thread::hardware_concurrency());
  workers.reserve(size_t(count));
  for (int w = 0; w < count; ++w) workers.emplace_back([this, w] { WorkerMain(w); });
  perf::Log("thumb", "pool init workers=%d", count);
}

// Needs cacheMutex. anyFailed mirrors whether the set has entries, which lets Request and Failed
// skip the lock in the usual case of no failures.
void ThumbWorkerPool::EraseFailedLocked(int32_t index) {
  if (failed.erase(index) != 0 && failed.empty()) anyFailed.store(false, std::memory_order_release);
}

void ThumbWorkerPool::Request(int32_t index, int32_t priority) {
  if (index < 0) return;
  // A new request gives a failed thumbnail another chance, so its mark goes first.
  if (anyFailed.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(cacheMutex);
    EraseFailedLocked(index);
  }
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    auto it = queued.find(index);
    // An equal or less urgent repeat is dropped. A more urgent one is pushed beside the old task,
    // since a priority_queue cannot change an entry: index 7 queued at 5 and then requested at 2
    // stands in the queue twice. The task at 2 runs first, and the one at 5 normally finds the
    // thumbnail cached.
    if (it != queued.end() && it->second <= priority) return;
    queued[index] = priority;
    queue.push(Task{index, priority, taskSeq.fetch_add(1, std::memory_order_relaxed) + 1});
  }
  queueCv.notify_one();
}

void ThumbWorkerPool::CancelAll() {
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    // Raised under the queue lock, where workers also read it: a task is either removed here or
    // was taken with the older epoch, and later requests get the new one.
    epoch.fetch_add(1, std::memory_order_acq_rel);
    queue = {};
    queued.clear();
  }
  WakeArchiveRingConsumers(source);
}

bool ThumbWorkerPool::Get(int32_t index, ImageData& out) {
  std::lock_guard<std::mutex> lock(cacheMutex);
  auto it = memCache.find(index);
  if (it == memCache.end()) return false;
  // A hit makes the entry the most recently used, which decides what PutMemLocked drops.
  it->second.useSeq = useSeq.fetch_add(1, std::memory_order_relaxed) + 1;
  out = it->second.image;
  return true;
}

bool ThumbWorkerPool::Failed(int32_t index) {
  if (!anyFailed.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(cacheMutex);
  return failed.count(index) != 0;
}

// The epoch stays as it is, so a task in progress may still store its result afterwards.
void ThumbWorkerPool::ClearMemCache() {
  std::lock_guard<std::mutex> lock(cacheMutex);
  memCache.clear();
  failed.clear();
  anyFailed.store(false, std::memory_order_release);
}

// Must not be called from the notify callback, which runs on a worker that would then join itself.
void ThumbWorkerPool::Shutdown() {
  if (!running.exchange(false)) return;
  epoch.fetch_add(1, std::memory_order_acq_rel);
  WakeArchiveRingConsumers(source);
  {
    // Taking the lock after running was cleared also closes the gap between a worker's check and
    // its sleep; without it the notify_all below could be missed and the join would hang.
    std::lock_guard<std::mutex> lock(queueMutex);
    queue = {};
    queued.clear();
  }
  queueCv.notify_all();
  for (std::thread& t : workers)
    if (t.joinable()) t.join();
  workers.clear();
  ClearMemCache();
  perf::Log("thumb", "pool shutdown (workers joined)");
}

std::vector<ThumbWorkerPool::Task> ThumbWorkerPool::QueuedForTesting() {
  std::lock_guard<std::mutex> lock(queueMutex);
  auto copy = queue;
  std::vector<Task> out;
  for (; !copy.empty(); copy.pop()) out.push_back(copy.top());
  return out;
}

size_t ThumbWorkerPool::MemCacheSizeForTesting() {
  std::lock_guard<std::mutex> lock(cacheMutex);
  return memCache.size();
}

// Takes cacheMutex itself, so the caller must not hold it. The epoch is compared under that lock,
// and false means the image was not stored.
bool ThumbWorkerPool::PutMemLocked(int32_t index, ImageData&& image, uint64_t epochSnapshot) {
  std::lock_guard<std::mutex> lock(cacheMutex);
  if (epochSnapshot != epoch.load(std::memory_order_acquire)) return false;
  memCache[index] = CacheEntry{std::move(image), useSeq.fetch_add(1, std::memory_order_relaxed) + 1};
  if (!failed.empty()) EraseFailedLocked(index);
  // Trims in bulk, so the sort is not repeated for each insertion: the 501st entry causes the 126
  // least recently used to go, leaving 375. The new entry has the highest useSeq and stays.
  if (memCache.size() > kMemCacheMax) {
    std::vector<std::pair<uint64_t, int32_t>> order;
    order.reserve(memCache.size());
    for (const auto& [idx, entry] : memCache) order.emplace_back(entry.useSeq, idx);
    std::sort(order.begin(), order.end());
    const size_t drop = order.size() - kMemCacheKeep;
    for (size_t i = 0; i < drop; ++i) memCache.erase(order[i].second);
  }
  return true;
}

namespace {

// A legacy disk thumbnail is good enough where the old writer decoded the same way.
bool LegacyThumbUsable(const std::wstring& path) {
  const std::wstring ext = LowerExtensionOf(path);
  switch (ClassifyExtension(ext)) {
    case ExtClass::Jpeg:
    case ExtClass::Raw: return true;
    case ExtClass::Heif: return ext != L"avif" && ext != L"avifs";
    default: return false;
  }
}

}  // namespace

void ThumbWorkerPool::WorkerMain(int worker) {
  plat::SetCurrentQosClass(plat::QosClass::Utility);
  // The first worker of the pool to get here trims the disk cache to 1 GiB while the others
  // already take tasks.
  if (!trimmedOnce.exchange(true)) thumbdisk::TrimToSize(1073741824ull);
  for (;;) {
    Task task;
    uint64_t snapshot = 0;
    {
      std::unique_lock<std::mutex> lock(queueMutex);
      queueCv.wait(lock, [this] { return !queue.empty() || !running.load(std::memory_order_acquire); });
      if (!running.load(std::memory_order_acquire)) return;
      task = queue.top();
      queue.pop();
      queued.erase(task.index);
      // Read under the same lock as the pop, so the epoch belongs to this task.
      snapshot = epoch.load(std::memory_order_acquire);
    }
    const int32_t index = task.index;
    try {
      if (auto hook = g_taskHook.load(std::memory_order_acquire)) hook(index);
      RunTask(worker, index, snapshot);
    } catch (...) {
      // No memory, or a callback that threw: the thumbnail counts as failed and the worker
      // goes on, as an exception must not leave the thread.
      MarkFailed(index, snapshot, " (exception)");
    }
  }
}

// Unless the list moved on or the thumbnail came meanwhile.
void ThumbWorkerPool::MarkFailed(int32_t index, uint64_t snapshot, const char* why) noexcept {
  // Logging may throw, and this function is noexcept and also called from a catch handler.
  try {
    perf::Log("thumb", "decode fail idx=%d%s", index, why);
  } catch (...) {
  }
  std::lock_guard<std::mutex> lock(cacheMutex);
  if (epoch.load(std::memory_order_acquire) != snapshot || memCache.count(index) != 0) return;
  try {
    failed.insert(index);
  } catch (...) {
    return;
  }
  anyFailed.store(true, std::memory_order_release);
}

void ThumbWorkerPool::RunTask(int worker, int32_t index, uint64_t snapshot) {
  // Already cached: the notification goes out after the lock is released, since the owner's
  // notification may come straight back for the thumbnail.
  bool cached = false;
  {
    std::lock_guard<std::mutex> lock(cacheMutex);
    cached = memCache.count(index) != 0;
  }
  if (cached) {
    if (notify) notify(user, index);
    return;
  }

  const std::wstring path = list ? list->PathAt(size_t(index)) : std::wstring();
  // Ends the task without a failure mark or a notification.
  if (path.empty()) return;
  const thumbdisk::ThumbKey key = MakeCellKey(path);
  const bool useDisk = diskCacheEnabled.load(std::memory_order_relaxed) && !key.IsZero();

  ImageData image;
  ImageData legacyFallback;
  bool hit = false;
  if (useDisk) {
    bool legacy = false;
    if (thumbdisk::Get(key, image, &legacy)) {
      if (!legacy || LegacyThumbUsable(path)) {
        hit = true;
      } else {
        perf::Log("thumb", "disk-legacy rebake idx=%d key=%016llx", index, (unsigned long long)key.key1);
        // Kept in case the new decode fails; an old thumbnail is better than none.
        legacyFallback = std::move(image);
        image = ImageData{};
      }
    }
    const uint64_t now = epoch.load(std::memory_order_acquire);
    // Checked after a miss too, so that no decode starts for a list that has moved on.
    if (now != snapshot) {
      perf::Log("thumb", "drop stale result idx=%d epoch=%llu now=%llu at=disk", index,
                (unsigned long long)snapshot, (unsigned long long)now);
      return;
    }
  }

  if (hit) {
    perf::Log("thumb", "disk-hit idx=%d %ux%u", index, image.width, image.height);
  } else {
    const double t0 = QpcNowMs();
    DecodeStats stats;
    CancelToken token;
    // Lets the load compare the live epoch with the one this task started under.
    token.epochNow = &epoch;
    token.epochAtRequest = snapshot;
    bool ok = false;
    {
      hdr::ScopedSideChannelOff noHdr;
      ok = LoadImageFile(path, kThumbSide, kThumbSide, ScaleMode::Thumbnail, image, &stats, &token, index, source) &&
           image.Valid();
    }
    if (ok) {
      // Done before the disk store, as a later disk hit is used without any further processing.
      ApplyExifOrientationPixels(image);
      DownscaleToBox(image, kThumbSide);
      image.hdrSide.reset();
      image.hdrSideWidth = image.hdrSideHeight = 0;
      image.hdrHeadroom = image.hdrPqHint = 0.0f;
      perf::Log("thumb", "decode idx=%d %ux%u %.1fms w%d", index, image.width, image.height, QpcNowMs() - t0, worker);
      // Stored even when the epoch has changed meanwhile: the key depends on the file and not on
      // the list, so the work serves later requests.
      if (useDisk) thumbdisk::Put(key, image);
    } else {
      const uint64_t now = epoch.load(std::memory_order_acquire);
      // The old thumbnail goes to memory but is not written back, so a later task that finds it on
      // disk tries the decode again.
      if (legacyFallback.Valid() && now == snapshot) {
        perf::Log("thumb", "disk-legacy keep idx=%d", index);
        image = std::move(legacyFallback);
      } else if (now != snapshot) {
        perf::Log("thumb", "drop stale result idx=%d epoch=%llu now=%llu at=decode", index,
                  (unsigned long long)snapshot, (unsigned long long)now);
        return;
      } else {
        MarkFailed(index, snapshot, "");
        return;
      }
    }
  }

  // Cleared after the disk store, so this changes the memory copy alone.
  image.originalWidth = 0;
  image.originalHeight = 0;
  if (PutMemLocked(index, std::move(image), snapshot)) {
    if (notify) notify(user, index);
  } else {
    perf::Log("thumb", "drop stale result idx=%d epoch=%llu now=%llu at=put", index, (unsigned long long)snapshot,
              (unsigned long long)epoch.load(std::memory_order_acquire));
  }
}

}  // namespace pellcore
