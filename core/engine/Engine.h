// The navigation engine a host drives: it decodes the list index the host navigates to on
// its own thread, keeps decoded images in a byte-budgeted cache and answers through an
// event ring, a wake callback and polling calls.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/Pellcore.h"
#include "core/browse/ThumbWorkerPool.h"
#include "core/anim/Animation.h"
#include "core/browse/semantic/EmbedIndex.h"
#include "core/engine/ArchiveRing.h"
#include "core/engine/Preload.h"
#include "core/meta/ExifInfo.h"

namespace pellarc {
class ArchivePool;
}

namespace pellcore {

class FileList;
class HdrSideChannelDeferral;

// Thumbnail request priority chosen by the host; a smaller value is served sooner.
enum ThumbPriority : int32_t {};

// Timing record of one navigation, carried from the request to the publish.
struct NavTraceRecord {
  uint32_t seq = 0;
  int32_t index = -1;
  bool fromCache = false;
  bool stale = false;
  uint64_t navTicks = 0;
  uint64_t reserved0 = 0;
  uint64_t reserved1 = 0;
  float waitMs = 0;
  float inflightWaitMs = 0;
  float extractMs = 0;
  float previewMs = 0;
  float decodeReadMs = 0;
  float convertMs = 0;
  float cacheLookupMs = 0;
  float reserved2 = 0;
  float discardedMs = 0;
};

class Engine {
 public:
  using WakeFn = void (*)(void* user);

  struct Request {
    uint64_t epoch = 0;
    uint64_t listGeneration = 0;
    uint32_t seq = 0;
    int32_t index = -1;
    int32_t dir = 1;
    uint32_t pathGeneration = 0;
    bool byPath = false;
    bool twoStage = true;
    bool openDirectFull = true;
    bool fullResolution = false;
    bool demotedShown = false;
    bool isAnimation = false;
    bool fit = false;
    uint32_t targetWidth = 0;
    uint32_t targetHeight = 0;
    float cacheLookupMs = 0;
    std::wstring path;
    uint64_t navTicks = 0;
    double navMs = 0;
  };

  struct Published {
    ImageData image;
    uint64_t epoch = 0;
    int32_t index = -1;
    bool demoted = false;
    bool stale = false;
    uint64_t listGeneration = 0;
    bool hdrPending = false;
    NavTraceRecord trace;
  };

  // Points at which a test may hold the decode thread.
  enum class DecodeHold { BeforeTake, BeforeCoalesce, BeforeDecode, BeforeHdrStage };

  static constexpr size_t kEventRing = 32;
  // enumTargetKey values that no decode target takes (its bit 31 pattern never forms them).
  static constexpr uint64_t kEnumTargetUnfinished = ~uint64_t{0};        // request unfinished at a list edit
  static constexpr uint64_t kEnumTargetCacheDropped = ~uint64_t{0} - 1;  // decoded cache invalidated

  Engine(WakeFn wake, void* user);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Lifecycle.
  void Start(FileList* list);
  void Shutdown();
  void AssertUiThread(const char* label) {}
  bool Started() const { return started_; }

  // Settings.
  void SetTargetSize(uint32_t width, uint32_t height);
  void SetDecodeFitRule(bool fit, bool renavigate, const char* reason);
  bool DecodeTargetIsFit() const;
  uint64_t DecodeTargetKey() const { return decodeTarget_.load(std::memory_order_acquire); }
  void SetTwoStageDisplay(bool on) { twoStageDisplay_ = on; }
  void SetOpenDirectFull(bool on) { openDirectFull_ = on; }
  void SetHdrSplitPublish(uint8_t kinds);
  uint8_t HdrSplitPublish() const { return hdrSplitKinds_.load(std::memory_order_acquire); }
  void SetJpegDecodeMode(int mode);
  void SetCacheCapMB(uint32_t megabytes);
  void SetPreloadWorkers(int count);
  int PreloadWorkersSetting() const { return preloadWorkersSetting_.load(std::memory_order_acquire); }
  void SetArchiveRingMB(uint32_t megabytes);
  uint32_t ArchiveRingMB() const { return archiveRingMB_; }
  void SetThumbDiskCache(bool on);
  void SetExifPrefetch(bool on) { exifPrefetch_.store(on, std::memory_order_relaxed); }

  // Navigation.
  void Navigate(int index, int dir);
  void NavigateToPath(const std::wstring& path);
  bool AdoptAnchorRequest(int index);
  // The animation of an image the host shows animated; announced with AnimationReady.
  void RequestAnimation(int index, const std::wstring& path);
  // Hands the announced animation over (index: its list index, -1 for a path); false when
  // none is waiting or it belongs to an older navigation.
  bool TryGetAnimation(AnimSet& out, int& index);
  void SignalFolderEnumDone();
  void PrepareArchiveOpen();
  void WakeWatchdogIfParked();
  int CountReadyAhead(int from, int dir, int count, int listCount, bool* hitEnd = nullptr);
  double PreloadIntervalMs() const;

  // Results.
  bool PollEvent(Event& out);
  void MarkHandled(uint64_t epoch);
  uint64_t HandledEpoch() const { return handledEpoch_.load(std::memory_order_acquire); }
  bool TryGetCurrent(Published& out);
  // Upright source size of a list index without decoding it: sizes noted from decodes, the
  // disk thumbnail cache, else the file's header (a failed probe is not repeated).
  bool PeekFileDims(int index, uint32_t& width, uint32_t& height);
  void NoteFileDims(int index, const ImageData& image);

  // Thumbnails (the pool starts on the first request).
  void EnsureThumbPool();
  void RequestThumbnail(int index, ThumbPriority priority);
  void CancelThumbRequests();
  bool TryGetThumb(int index, ImageData& out);
  bool ThumbFailed(int index);
  void ClearThumbDiskCache();
  uint64_t ThumbDiskCacheBytes();
  bool TryThumbDiskCacheBytes(uint64_t& out);
  ThumbWorkerPool* ThumbPoolForTesting() { return thumbPoolView_; }
  // Semantic index (created on first use).
  void EnsureEmbedIndex();
  void SemanticConfigure(const embedindex::Provider& provider, const std::string& modelId, int dimension);
  bool SemanticConfigured() const;
  void SemanticSetRoots(std::vector<std::wstring> roots);
  void SemanticEnsureIndexCurrent();
  void SemanticIndexRoots();
  void SemanticCancel();
  bool SemanticSearch(const std::vector<float>& query, bool listOnly, int topK, float minScore,
                      std::vector<embedindex::SearchHit>& out);
  void SemanticStatus(uint32_t& done, uint32_t& total) const;

  // Webtoon strip: the whole list decoded at full size by a few workers and handed over in
  // list order as WebtoonChunk events (index -1 when complete). Preloading and the ring's
  // read-ahead pause from StartWebtoon until StopWebtoon.
  void StartWebtoon();
  void StopWebtoon();
  // Asks the workers to stop without waiting for them; the mode lasts until StopWebtoon.
  void WebtoonPostCancel();
  bool TryGetWebtoonChunk(ImageData& out, int32_t& index);
  bool GetWebtoonProgress(int32_t& loaded, int32_t& total, bool& loading) const;
  // 2 workers below 4 cores, else half the cores, at most 4.
  static int WebtoonWorkersFor(unsigned cores);

  // Two-page view: the neighbour page, from the cache or decoded on the dual-page thread and
  // announced with a DualRightReady event; it belongs to the path generation it was asked in.
  void RequestDual(int32_t index, bool refresh);
  bool TryGetDualRight(ImageData& out, int32_t& index);
  bool CoversDecodeTarget(const ImageData& image) const;

  // EXIF records by list index: filled from the bytes decodes already read, or read on the
  // EXIF thread on request and published with an ExifReady event.
  void ExifPrefetchFromBuffer(int32_t index, const uint8_t* bytes, uint64_t length, const std::wstring& path);
  void RequestExif(int32_t index, const std::wstring& path);
  bool TryGetExifResult(ExifInfo& out, int32_t& index);
  bool TryGetExifCached(int32_t index, ExifInfo& out);
  void InvalidateExifCached(int32_t index);

  // Used by the decode road and by later engine stages.
  bool PublishResult(ImageData image, const Request& request, int index, bool demoted, NavTraceRecord trace,
                     const CancelToken* token, bool hdrOwed);
  void EmitDecodeFailed(const Request& request, uint32_t value);
  void PushEvent(const Event& event);
  void WakeUi();

  ImageCache& Cache() { return cache_; }
  uint64_t Epoch() const { return epoch_.load(std::memory_order_acquire); }
  uint64_t ListGeneration() const { return listGeneration_.load(std::memory_order_acquire); }
  int CurrentIndex() const { return currentIndex_.load(std::memory_order_acquire); }
  ArchiveRing& Ring() { return *archiveRing_; }

  // Test seam: called on the decode thread at each hold point; set before Start.
  void SetDecodeHoldForTesting(std::function<void(DecodeHold)> hook) { decodeHold_ = std::move(hook); }
  // Whether a request waits in the slot, not yet taken by the decode thread (for tests).
  bool HasPendingRequestForTesting() {
    std::lock_guard<std::mutex> lock(requestMutex_);
    return hasPending_;
  }
  // Points at which a test may hold the lazily started threads; set before their first use.
  enum class SideHold { DualBeforeTake, DualBeforeDecode, ExifBeforeRead, WebtoonBeforeDecode };
  void SetSideHoldForTesting(std::function<void(SideHold)> hook) { sideHold_ = std::move(hook); }

  // List edits. A removal announced first keeps the decoded neighbours, renumbered; any
  // other change of the list's content or order drops every index-keyed result.
  void BeginListRemoval(const int32_t* removed, size_t count);
  void OnListMutated();
  // Decoded images must be redone (a colour-profile change): the shown one is asked again.
  void InvalidateDecodedCache();
  void RebaseShownIndex(int32_t index);
  void InvalidatePublishReuse();
  // "PELLORA_REMAP_HOLD_MS", read once per process: 1..5000, else 0.
  static uint32_t RemapHoldMsForVerify();

  // A full-size decode of the shown index for zooming in, run by a preload worker ahead of
  // any preload work and announced with a ZoomUpgradeReady event.
  void RequestZoomUpgrade(int32_t index);
  struct ZoomJob {
    int32_t index = -1;
    uint64_t epoch = 0;
    int32_t pathGeneration = 0;
    uint64_t preloadEpoch = 0;
  };
  // The pending zoom job's index, -1 when none (for tests).
  int32_t PendingZoomIndexForTesting();
  // Test seam, set before Start: called by the worker with the job's index once the job has
  // its result, before it checks whether the user is still on the same navigation.
  void SetZoomHoldForTesting(std::function<void(int index)> hook) { zoomHold_ = std::move(hook); }

  // In-flight table: one decoder per list index. A second decoder of an index waits for the
  // first (raising the first one's priority meanwhile) and then looks into the cache.
  bool InflightBegin(int32_t index);
  void InflightEnd(int32_t index);
  double InflightWaitFor(int32_t index, const CancelToken& token);
  // The preload workers do not try index again until the window is reset.
  void PreloadMarkFailed(int32_t index);
  int PreloadWorkerCount() const { return preloadWorkerCount_.load(std::memory_order_acquire); }
  // "PELLORA_PRELOAD_PUT_DELAY_MS", read once per process: 1..5000, else 0.
  static uint32_t PreloadPutDelayMsForVerify();
  // Decoded images of average size that fill five eighths of the cache budget (4..512).
  static int PreloadFit(uint64_t budgetBytes, double avgDecodedBytes);

  // Preload seams, set before Start. No workers at all (for measuring without preload); the
  // processor count the pool is sized by (0 = the machine's); a hook a worker calls with
  // its number and index after registering the index as in flight, before reading it.
  void SetPreloadWorkersOffForTesting(bool off) { preloadOff_ = off; }
  void SetCoreCountForTesting(unsigned cores) { coreCountOverride_ = cores; }
  void SetPreloadHoldForTesting(std::function<void(int worker, int index)> hook) { preloadHold_ = std::move(hook); }
  struct PreloadWindow {
    int32_t anchor, dir, count, fwdNext, bwdNext;
    double speed;
    bool valid;
  };
  PreloadWindow PreloadWindowForTesting();
  // Hands out the next index as a worker would take it.
  bool PreloadPopForTesting(int32_t& index);
  void SetAvgDecodedBytesForTesting(double bytes) { avgDecodedBytes_.store(bytes, std::memory_order_relaxed); }
  // The watchdog's stuck threshold for a "PELLORA_WATCHDOG_MS" text (null = unset): 100..60000
  // from the leading digits, else 5000.
  static double ParseWatchdogMs(const char* text);

 private:
  void ApplyTargetSpec(bool renavigate, const char* reason);
  bool ShownCoversSpec(int index, uint32_t width, uint32_t height, bool fit);
  void EnqueueRequest(Request request);
  Request BuildRequest(int index, int dir);
  void ConfigureExplicitArchiveRing();
  void ConfigureRingForList(int files);
  void ClearIndexResults();
  void DecodeThreadMain();
  void ProcessRequest(Request request);
  // ProcessRequest's steps over one request's state; a false answer ends the request.
  struct DecodeRun;
  bool StartRun(DecodeRun& run);
  bool AnswerFromShownOrCache(DecodeRun& run);
  void PlanDecode(DecodeRun& run);
  bool ExtractVirtualSource(DecodeRun& run);
  bool ShowPreview(DecodeRun& run);
  ImageData JpegPreview(DecodeRun& run, const uint8_t* head, size_t headSize);
  void DiskPreview(DecodeRun& run, const uint8_t* head, size_t headSize, ImageData& preview);
  bool Coalesce(DecodeRun& run);
  bool TakeInflight(DecodeRun& run);
  bool ReadSource(DecodeRun& run);
  bool DecodeFull(DecodeRun& run);
  bool CacheDecoded(DecodeRun& run);
  void PublishFull(DecodeRun& run);
  bool ReadWhole(DecodeRun& run);
  bool LookUpFull(DecodeRun& run, ImageData& hit);
  bool PublishCached(DecodeRun& run, ImageData image);
  void PublishPreview(DecodeRun& run, ImageData preview, const char* what, double ms);
  void FailDecode(DecodeRun& run, const char* stage, bool markPreload);
  void DecodeThrew(const Request& r) noexcept;
  bool DiskThumbnail(const std::wstring& path, ImageData& out);
  // HDR split: the kinds to defer for this request (0 = decode with the HDR work inline).
  uint8_t HdrSplitKindsFor(const Request& request);
  void RunHdrStage(const Request& request, int index, const ImageData& sdr, const SourceBuffer& source,
                   HdrSideChannelDeferral& deferral, uint64_t cacheGeneration);
  bool PublishHdrUpgrade(ImageData hdrImage, const uint8_t* sdrPixels, const Request& request, bool attached);
  void WatchdogThreadMain();
  static double WatchdogStuckMs();
  void ProcessAnimationRequest(const Request& request);
  void RetireAnimStream(std::shared_ptr<AnimStream> stream);
  void ReapRetiredAnimStreams();
  void NoteDecodedBytes(const ImageData& image);

  void RaiseHandled(uint64_t epoch);
  void PushLocked(const Event& event);
  static bool ReadyProbe(void* user, int32_t index);
  static void ThumbNotifyThunk(void* user, int index);
  static void EmbedEventThunk(void* user, const Event& event);
  bool ForcedCover();
  void WebtoonWorkerMain(int worker);
  void WebtoonEmitLocked(std::vector<Event>& out);
  void PushEventBatch(const std::vector<Event>& events, bool wake);
  void PublishDualRight(ImageData&& image, int32_t index, int64_t pathGeneration);
  // Forgets the right image (and a request not yet taken, when dropPending).
  void ClearDualResult(bool dropPending);
  void DualThreadMain();
  void DualOne(int32_t index, int64_t pathGeneration, bool refresh, uint64_t listGeneration);
  void StopDualThread();
  void ExifCachePut(int32_t index, const ExifInfo& record);
  // Empties the EXIF cache after the list indexes changed meaning; also forgets the
  // published result when clearResult.
  void ClearExifCache(bool clearResult);
  void ExifThreadMain();
  void ExifOne(int32_t index, const std::wstring& path);
  void StopExifThread();
  void SideHoldPoint(SideHold point) {
    if (sideHold_) sideHold_(point);
  }

  // Preload workers (EnginePreload.cpp).
  void PreloadStart();
  void PreloadStop();
  void PreloadWorkerMain(int worker);
  void PreloadOne(int worker, int32_t index, const CancelToken& token, const ZoomJob& zoom, uint32_t putDelayMs);
  bool PreloadPopLocked(int32_t& index);
  void PreloadOnNavigate(int32_t anchor, int32_t dir);
  void PreloadOnFolderEnum(int32_t count, int32_t anchor);
  void PreloadOnTargetChange();
  void PreloadReset();
  void PreloadInsertFailedLocked(int32_t index);
  bool BoostInflightWorker(int32_t index);
  void EndInflightBoost();
  void ProcessZoomUpgradeJob(const ZoomJob& job);
  bool PublishZoomUpgrade(ImageData&& image, int32_t index, uint64_t epoch, int32_t pathGeneration);
  // At most two whole-file preload reads at once, across every engine of the process.
  static bool IoReadGateAcquire(const CancelToken& token);
  static void IoReadGateRelease();

  // Configuration and lifecycle.
  WakeFn wakeFn_;
  void* wakeUser_;
  FileList* list_ = nullptr;
  std::thread decodeThread_;
  std::thread watchdogThread_;
  bool started_ = false;
  std::thread::id uiThread_;
  std::unique_ptr<pellarc::ArchivePool> archivePool_;
  std::unique_ptr<ArchiveRing> archiveRing_;
  ArchiveSource archiveSource_;
  bool archiveSourceRegistered_ = false;
  uint32_t archiveRingMB_ = 256;
  std::unique_ptr<ThumbWorkerPool> thumbPool_;
  ThumbWorkerPool* thumbPoolView_ = nullptr;
  std::unique_ptr<EmbedIndex> embedIndex_;  // destroyed before the thumbnail pool
  std::atomic<bool> thumbDiskCache_{true};
  uint32_t clientWidth_ = 0, clientHeight_ = 0;
  bool fitRule_ = false;
  std::atomic<uint64_t> decodeTarget_{0};
  bool twoStageDisplay_ = true;
  bool openDirectFull_ = true;
  std::atomic<uint8_t> hdrSplitKinds_{0};
  std::atomic<int32_t> jpegDecodeMode_{0};
  std::atomic<bool> exifPrefetch_{false};
  std::atomic<int> preloadWorkersSetting_{0};
  std::atomic<bool> stopping_{false};
  std::function<void(DecodeHold)> decodeHold_;
  std::function<void(SideHold)> sideHold_;

  // Request slot and counters.
  std::mutex requestMutex_;
  std::condition_variable requestCv_;
  Request pendingRequest_;
  bool hasPending_ = false;
  bool decodeQuit_ = false;
  uint64_t adoptedAnchorEpoch_ = 0;
  std::atomic<uint64_t> epoch_{0};
  std::atomic<uint64_t> listGeneration_{0};
  std::atomic<uint32_t> requestSeq_{0};
  std::atomic<uint32_t> pathGeneration_{0};
  std::atomic<int32_t> currentIndex_{-1};
  int32_t navDirection_ = 1;
  std::atomic<uint64_t> requestEpoch_{0};
  std::atomic<double> requestMs_{0.0};
  uint64_t anchorEpoch_ = 0;
  std::atomic<uint64_t> enumTargetKey_{0};
  std::atomic<bool> enumCacheDirty_{false};

  // Published state.
  std::mutex publishMutex_;
  ImageData shownImage_;
  uint64_t shownEpoch_ = 0;
  int32_t shownIndex_ = -1;
  bool shownDemoted_ = false;
  bool shownStale_ = false;
  uint64_t shownGeneration_ = 0;
  bool shownHdrPending_ = false;
  NavTraceRecord shownTrace_;
  int64_t shownPathGeneration_ = -1;  // a u32 generation, widened so that -1 never meets one
  bool shownValid_ = false;
  bool shownReusable_ = false;
  bool shownHdrOwed_ = false;
  uint64_t anchorAdoptedEpoch_ = 0;
  int32_t anchorAdoptedIndex_ = -1;
  std::atomic<double> lastShownMs_{0.0};
  std::atomic<uint64_t> handledEpoch_{0};

  // Published animation (publishMutex) and dropped streams awaiting release (retireMutex, a leaf).
  AnimSet shownAnim_;
  uint64_t shownAnimEpoch_ = 0;
  int32_t shownAnimIndex_ = -1;
  std::mutex retireMutex_;
  std::list<std::shared_ptr<AnimStream>> retiredStreams_;

  // Watchdog.
  std::mutex watchdogMutex_;
  std::condition_variable watchdogCv_;
  bool watchdogQuit_ = false;
  bool watchdogKick_ = false;
  std::atomic<bool> watchdogParked_{false};

  // Decode thread statistics.
  double decodeMsAverage_ = 300.0;
  double decodeRateMpPerMs_ = 0.35;
  double discardedMs_ = 0.0;

  // Event ring.
  std::mutex eventMutex_;
  Event events_[kEventRing];
  size_t eventHead_ = 0;
  size_t eventCount_ = 0;

  ImageCache cache_;

  // An announced removal (host thread only).
  bool removalArmed_ = false;
  std::vector<int32_t> removalIndexes_;
  uint64_t removalCountBefore_ = 0;
  uint64_t removalGeneration_ = 0;

  // Preload workers and the in-flight table.
  std::vector<std::thread> preloadThreads_;
  std::mutex boostMutex_;
  std::vector<std::thread::native_handle_type> preloadHandles_;
  std::atomic<int32_t> preloadWorkerIdx_[8];
  std::atomic<int32_t> preloadWorkerTid_[8];  // kernel thread ids, for the priority attempt
  std::atomic<int> preloadWorkerCount_{0};
  std::mutex preloadMutex_;
  std::condition_variable preloadCv_;
  int32_t preloadAnchor_ = -1;
  int32_t preloadDir_ = 1;
  int32_t preloadCount_ = 0;
  int32_t fwdNext_ = 0;
  int32_t bwdNext_ = 0;
  double preloadSpeed_ = 4.0;
  double preloadLastNavMs_ = 0.0;
  bool frontierValid_ = false;
  std::unordered_set<int32_t> preloadFailed_;
  bool preloadQuit_ = false;
  ZoomJob zoomJob_;
  bool zoomPending_ = false;
  std::atomic<int32_t> zoomActiveIndex_{-1};
  std::function<void(int)> zoomHold_;
  std::atomic<uint64_t> preloadEpoch_{0};
  std::atomic<double> avgDecodedBytes_{8388608.0};
  std::atomic<double> preloadAvgMs_{0.0};
  std::mutex inflightMutex_;
  std::condition_variable inflightCv_;
  std::set<int32_t> inflight_;
  std::atomic<double> frontierLogMs_{0.0};
  // Set while the webtoon strip is shown: no preload work is handed out.
  std::atomic<bool> webtoonActive_{false};
  bool preloadOff_ = false;
  unsigned coreCountOverride_ = 0;
  std::function<void(int, int)> preloadHold_;

  // Upright source sizes by path; {0, 0} marks a file probed without result.
  struct FileDims {
    uint32_t width = 0;
    uint32_t height = 0;
  };
  std::mutex fileDimsMutex_;
  std::unordered_map<std::wstring, FileDims> fileDims_;

  // Webtoon strip.
  std::vector<std::thread> webtoonThreads_;  // owner thread
  std::mutex webtoonMutex_;
  std::condition_variable webtoonCv_;
  std::deque<std::pair<int32_t, ImageData>> webtoonQueue_;
  std::unordered_map<int32_t, ImageData> webtoonPending_;  // an empty image marks a failure
  int32_t webtoonNext_ = 0;
  int32_t webtoonEmitted_ = 0;
  uint64_t webtoonBytes_ = 0;
  int32_t webtoonWorkers_ = 0;
  int32_t webtoonRunning_ = 0;
  bool webtoonDone_ = false;
  std::atomic<int32_t> webtoonCount_{0};
  std::atomic<uint64_t> webtoonEpoch_{0};
  std::atomic<bool> webtoonStop_{false};
  std::atomic<bool> webtoonLoading_{false};
  std::atomic<int32_t> webtoonLoaded_{0};

  // Dual-page right image and its thread. Path generations are u32 counters widened so that
  // -1 never meets one.
  std::mutex dualMutex_;
  std::condition_variable dualCv_;
  std::thread dualThread_;
  bool dualStarted_ = false;  // host thread only
  bool dualPending_ = false;
  bool dualQuit_ = false;
  int32_t dualIndex_ = -1;
  int64_t dualPathGen_ = 0;
  bool dualRefresh_ = false;
  ImageData dualRight_;
  int32_t dualRightIndex_ = -1;
  int64_t dualRightPathGen_ = -1;

  // EXIF records and the EXIF thread.
  static constexpr size_t kExifCacheRecords = 512;
  std::mutex exifMutex_;
  std::condition_variable exifCv_;
  std::thread exifThread_;
  bool exifStarted_ = false;  // host thread only
  bool exifPending_ = false;
  bool exifQuit_ = false;
  int32_t exifRequestIndex_ = -1;
  std::wstring exifRequestPath_;
  ExifInfo exifResult_;
  int32_t exifResultIndex_ = -1;
  bool exifResultReady_ = false;
  std::unordered_map<int32_t, ExifInfo> exifCache_;
  std::deque<int32_t> exifCacheOrder_;
};

}  // namespace pellcore
