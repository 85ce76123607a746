/*
 * Turns a source path into bytes in memory. A plain file is opened, checked for size and read in
 * pieces into a fresh buffer. A path containing "::" is split, then served from the read-ahead
 * ring by list index or, failing that, extracted through a lease on the pool's archive by entry
 * name. A caller may name its own pool and ring; otherwise the process defaults apply, which
 * engines install and withdraw through atomics shared between threads. Cancellation is asked for
 * between steps, and the caller's buffer is filled last, so a failed source read leaves it alone.
 */
#include "core/SourceRead.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "arc/ArchivePool.h"
#include "core/ArchiveReadAhead.h"
#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "platform/fs/RegularFile.h"

namespace pellcore {
namespace {

constexpr int64_t kMaxSourceBytes = 2147483648;  // 2 GiB
std::atomic<int64_t> g_maxSourceBytes{kMaxSourceBytes};
// The piece size sets how often a read can be cancelled: a 40 MiB file is read in 40 pieces here,
// but in three (16, 16 and 8 MiB) with the larger size below.
constexpr size_t kFilePiece = 1048576;           // ReadFileToMemory
constexpr size_t kSourcePiece = 16777216;        // ReadSourceToMemory
constexpr int kDefaultReadLogLines = 16;

std::atomic<pellarc::ArchivePool*> g_defaultPool{nullptr};
std::atomic<ArchiveReadAhead*> g_defaultRing{nullptr};
std::atomic<int32_t> g_engineCount{0};
std::atomic<int32_t> g_defaultReadLogs{0};

std::atomic<void (*)(void*, uint64_t)> g_pieceHook{nullptr};
std::atomic<void*> g_pieceHookCtx{nullptr};

// A regular file's descriptor and size, or -1 (a FIFO or a device is refused, not waited on).
int OpenRegularFileForRead(const std::wstring& path, int64_t& size) {
  // Filled by the open itself, so type and size belong to the opened descriptor and need no second
  // lookup by path. On failure size keeps its old value.
  struct stat st;
  const int fd = plat::OpenRegularFile(WideToPath(path), st);
  if (fd >= 0) size = static_cast<int64_t>(st.st_size);
  return fd;
}

// Reads size bytes in pieces; the token is asked before each piece.
bool ReadPieces(int fd, uint8_t* dst, uint64_t size, size_t piece, const CancelToken* token) {
  uint64_t done = 0;
  while (done < size) {
    if (token && token->Stale()) return false;
    size_t want = static_cast<size_t>(std::min<uint64_t>(piece, size - done));
    size_t got = 0;
    // read may return fewer bytes than asked, so the piece is filled in a loop; an interrupted
    // call is repeated. A return of 0 means the file is now shorter than the size taken at
    // opening, and the read fails rather than leave a gap.
    while (got < want) {
      ssize_t n = read(fd, dst + done + got, want - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // an error, or the file ended early
      got += static_cast<size_t>(n);
    }
    done += want;
    if (auto hook = g_pieceHook.load(std::memory_order_acquire))
      hook(g_pieceHookCtx.load(std::memory_order_acquire), done);
  }
  return true;
}

}  // namespace

int OpenSourceFile(const std::wstring& path, int64_t& size) {
  int fd = OpenRegularFileForRead(path, size);
  if (fd < 0) return -1;
  // Both ends are inclusive: an empty file is refused, one of exactly the limit passes. After a
  // refusal here size has already been written, although the result is -1.
  if (size < 1 || size > g_maxSourceBytes.load(std::memory_order_relaxed)) {
    close(fd);
    return -1;
  }
  return fd;
}

void SetSourceSizeLimitForTesting(int64_t bytes) {
  g_maxSourceBytes.store(bytes > 0 ? bytes : kMaxSourceBytes, std::memory_order_relaxed);
}

namespace {

void SetMs(double* target, double value) {
  if (target) *target = value;
}

// Adapts a token to the plain function and context pair that the pool's probe takes. ctx must not
// be null, which is why Acquire gets the probe only when there is a token.
bool ProbeStale(const void* ctx) {
  return static_cast<const CancelToken*>(ctx)->StaleNoEngage();
}

bool ReadPlainSource(const std::wstring& path, SourceBuffer& out, double* readMs,
                     const CancelToken* token) {
  double start = QpcNowMs();
  int64_t size = 0;
  int fd = OpenSourceFile(path, size);
  if (fd < 0) return false;
  SharedBytes bytes = AllocateSharedBytes(static_cast<size_t>(size));
  // A failed allocation skips the read but still reaches the close below. The time is also
  // reported for a failed read, though not for a failed open.
  bool ok = bytes && ReadPieces(fd, bytes.get(), static_cast<uint64_t>(size), kSourcePiece, token);
  close(fd);
  SetMs(readMs, QpcNowMs() - start);
  if (!ok) return false;
  out.data = std::move(bytes);
  out.size = static_cast<size_t>(size);
  return true;
}

bool ReadArchiveEntry(const std::wstring& path, int listIndex, SourceBuffer& out, double* extractMs,
                      const CancelToken* token, const ArchiveSource* source) {
  std::wstring archivePath, entryName;
  if (!ParseVirtualPath(path, archivePath, entryName)) return false;
  double start = QpcNowMs();

  ArchiveReadAhead* ring = nullptr;
  pellarc::ArchivePool* pool = nullptr;
  // A named source is taken exactly as given: its null pool or ring is not replaced by the
  // default.
  if (source) {
    ring = source->ring;
    pool = source->pool;
  } else {
    pool = g_defaultPool.load(std::memory_order_acquire);
    int engines = g_engineCount.load(std::memory_order_acquire);
    if (engines >= 2) {
      // Which engine's ring is meant cannot be told; read through the pool by name.
      if (g_defaultReadLogs.load(std::memory_order_relaxed) < kDefaultReadLogLines &&
          g_defaultReadLogs.fetch_add(1, std::memory_order_relaxed) < kDefaultReadLogLines)
        perf::Log("extract", "default-source read with engines=%d hint=%d - ring skipped, pool by name: %ls",
                  engines, listIndex, entryName.c_str());
    } else {
      ring = g_defaultRing.load(std::memory_order_acquire);
    }
  }

  // The ring is asked by index alone, and the same index means another entry in another archive,
  // so the archive path has to match first.
  if (ring && listIndex >= 0 && ring->Matches(archivePath)) {
    pellarc::Buffer buffer;
    double waitMs = 0.0;
    if (ring->Get(listIndex, buffer, &waitMs, token)) {
      out.data = std::move(buffer.data);
      out.size = buffer.size;
      SetMs(extractMs, QpcNowMs() - start);
      return true;
    }
    // A miss in the ring is no failure and falls through to the pool, unless the read was
    // cancelled; then opening the archive would be wasted work.
    if (token && token->Stale()) return false;
  }

  if (!pool) return false;
  pellarc::CancelProbe probe{&ProbeStale, token};
  pellarc::ArchivePool::Lease lease =
      pool->Acquire(archivePath, nullptr, nullptr, token ? &probe : nullptr);
  // Extract below receives no token, so this is the last point at which a cancelled read can stop
  // before the entry is unpacked.
  if (!lease || (token && token->StaleNoEngage())) return false;
  int index = lease->FindEntry(entryName);
  if (index < 0) return false;
  pellarc::Buffer buffer;
  pellarc::ExtractStats stats;
  // FindEntry returns a position in the archive's entry list, while Extract wants the index stored
  // in that entry; the two must not be mixed up.
  pellarc::ArcResult r =
      lease->Extract(lease->Entry(static_cast<size_t>(index)).index, buffer, &stats);
  if (r != pellarc::ArcResult::Ok) {
    perf::Log("extract", "pool-direct FAIL %ls", path.c_str());
    return false;
  }
  double ms = QpcNowMs() - start;
  out.data = std::move(buffer.data);
  out.size = buffer.size;
  SetMs(extractMs, ms);
  perf::Log("extract", "pool-direct %zuKB %.1fms %ls", out.size / 1024, ms, entryName.c_str());
  return true;
}

}  // namespace

bool IsVirtualPath(std::wstring_view path) { return path.find(L"::") != std::wstring_view::npos; }

bool IsArchiveEntryPath(std::wstring_view path) {
  const size_t at = path.find(L"::");
  if (at == std::wstring_view::npos) return false;
  struct stat st {};
  // The whole path is tried first, so anything existing under that full name, even a directory,
  // rules out an archive entry.
  if (::stat(WideToPath(path).c_str(), &st) == 0) return false;
  return ::stat(WideToPath(path.substr(0, at)).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ParseVirtualPath(std::wstring_view path, std::wstring& archivePath, std::wstring& entryName) {
  // Later separators stay in the entry name: "a.zip::b::c.jpg" gives "a.zip" and "b::c.jpg".
  size_t at = path.find(L"::");
  if (at == std::wstring_view::npos) return false;
  archivePath.assign(path.substr(0, at));
  entryName.assign(path.substr(at + 2));
  return !archivePath.empty() && !entryName.empty();
}

bool ReadFileToMemory(const std::wstring& path, std::vector<uint8_t>& out, double* readMs,
                      const CancelToken* token) {
  double start = QpcNowMs();
  SetMs(readMs, 0.0);
  int64_t size = 0;
  int fd = OpenSourceFile(path, size);
  if (fd < 0) return false;
  try {
    out.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    // The descriptor has no owner object, so this early exit must close it itself.
    close(fd);
    return false;
  }
  bool ok = ReadPieces(fd, out.data(), static_cast<uint64_t>(size), kFilePiece, token);
  close(fd);
  SetMs(readMs, QpcNowMs() - start);
  return ok;
}

bool ReadSourceToMemory(const std::wstring& path, int listIndex, SourceBuffer& out,
                        double* readMs, double* extractMs, const CancelToken* token,
                        const ArchiveSource* source) {
  // Both times are zeroed first because just one route runs; the other's time then reads 0 instead
  // of a stale value.
  SetMs(readMs, 0.0);
  SetMs(extractMs, 0.0);
  if (!IsVirtualPath(path)) return ReadPlainSource(path, out, readMs, token);
  return ReadArchiveEntry(path, listIndex, out, extractMs, token, source);
}

void SetArchiveSource(pellarc::ArchivePool* pool, ArchiveReadAhead* ring) {
  g_defaultPool.store(pool, std::memory_order_release);
  g_defaultRing.store(ring, std::memory_order_release);
}

void RegisterEngineArchiveSource(const ArchiveSource& source) {
  // The count tells default reads whether the default ring is unambiguous: from two engines on
  // they skip it. The engine registered last supplies the default pair.
  int engines = g_engineCount.fetch_add(1, std::memory_order_acq_rel) + 1;
  SetArchiveSource(source.pool, source.ring);
  perf::Log("nav", "engine arc source registered as process default (engines=%d)", engines);
}

void UnregisterEngineArchiveSource(const ArchiveSource& source) {
  // A failed exchange overwrites its expected value, so copies are used. Suppose A and then B
  // register with different pools and rings, and A leaves: both exchanges fail, B's pair stays
  // ("kept-other"), the count falls to 1 and default reads use B's ring again.
  pellarc::ArchivePool* expectedPool = source.pool;
  ArchiveReadAhead* expectedRing = source.ring;
  bool poolCleared = g_defaultPool.compare_exchange_strong(expectedPool, nullptr,
                                                           std::memory_order_acq_rel);
  bool ringCleared = g_defaultRing.compare_exchange_strong(expectedRing, nullptr,
                                                           std::memory_order_acq_rel);
  int engines = g_engineCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  const char* what;
  if (poolCleared && ringCleared) what = "cleared";
  else if (poolCleared || ringCleared) what = "partial";
  else if (g_defaultPool.load(std::memory_order_acquire) || g_defaultRing.load(std::memory_order_acquire))
    what = "kept-other";
  else what = "already-empty";
  perf::Log("nav", "engine arc source unregistered (default %s, engines left=%d)", what, engines);
}

void WakeArchiveRingConsumers(const ArchiveSource* source) {
  // A source that has no ring wakes nobody; the default ring is not used in its place.
  ArchiveReadAhead* ring = source ? source->ring : g_defaultRing.load(std::memory_order_acquire);
  if (ring) ring->WakeConsumers();
}

void SetReadPieceHookForTesting(void (*hook)(void* ctx, uint64_t bytesRead), void* ctx) {
  // The context goes in before the hook, and ReadPieces loads them in the opposite order, so a
  // reader that sees the new hook also sees its context.
  g_pieceHookCtx.store(ctx, std::memory_order_release);
  g_pieceHook.store(hook, std::memory_order_release);
}

}  // namespace pellcore
