/*
 * Builds and searches a vector index of pictures. One worker thread takes jobs, either the current
 * list or a crawl of root folders, gets a thumbnail for each picture, has the provider embed it,
 * quantizes the vector to bytes and writes it to an SQLite database in batches. Vectors also go to
 * in-memory stores, which Search scans from end to end. A generation number outdates jobs: a job
 * stops at its next check once the number has moved on. jobMutex guards the queue, stores and
 * database, configMutex the configuration; where both are held, jobMutex is taken first.
 */
#include "core/browse/semantic/EmbedIndex.h"

#include <dirent.h>
#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>

#include "core/ExtensionSets.h"
#include "core/loader/ImageLoader.h"
#include "core/PerfLog.h"
#include "core/PixelOps.h"
#include "core/PlatformUtil.h"
#include "core/browse/FileList.h"
#include "core/browse/SemanticSim.h"
#include "core/browse/ThumbDiskCache.h"
#include "core/browse/ThumbWorkerPool.h"
#include "core/color/HdrSideChannel.h"
#include "platform/dispatch/QualityOfService.h"

namespace pellcore {

namespace {

constexpr const char* kTag = "semantic";
// Rows gathered before one transaction writes them; a commit for each picture would cost far more.
constexpr size_t kBatchRows = 64;
// Limit on the rows of the database, enforced by GcLocked at the end of a job.
constexpr long long kMaxRows = 250000;
constexpr double kIdleMs = 1500.0;
constexpr uint32_t kThumbSide = 256;

// Results of IndexOne: kNew was embedded just now and must be written, kKnown came from the
// database, and kSkipped yields no vector.
enum : int { kNew = 0, kKnown = 1, kSkipped = 2 };

// paths and indices run in parallel. A list job brings both, while a roots job starts with its
// roots and fills paths by crawling, with -1 for each index.
struct Job {
  uint8_t kind = 0;  // 0 list, 1 roots
  std::vector<std::wstring> paths;
  std::vector<int32_t> indices;
  std::vector<std::wstring> roots;
  uint64_t generation = 0;
};

struct Entry {
  int32_t listIndex;
  // Factor that turns the integer dot product of the quantized vector back into a score, see
  // Search.
  float scale;
};

struct LibEntry {
  std::string path;
  float scale;
};

struct KeyHash {
  // The multiplication keeps the halves from cancelling out: with a plain XOR every key whose
  // halves are equal would hash to 0.
  size_t operator()(const thumbdisk::ThumbKey& k) const { return size_t(k.key1 ^ (k.key2 * 0x9e3779b97f4a7c15ull)); }
};

// Capacity for `more` elements after the last, growing as push_back would.
template <typename T>
void MakeRoom(std::vector<T>& v, size_t more) {
  // Reserving the exact size for each append could copy the whole vector every time. With 100 of
  // 100 elements used and one more wanted, this reserves 200. Once it has returned, appending that
  // many elements allocates nothing.
  if (v.capacity() - v.size() < more) v.reserve(std::max(v.size() + more, v.capacity() * 2));
}

// A row waiting for the next transaction. It has its own copy of the vector, because RunJob reuses
// its buffer for the next picture.
struct PendingRow {
  thumbdisk::ThumbKey key;
  float scale;
  std::vector<int8_t> vec;
  std::string path;
};

// Milliseconds since 1970: rows must keep their age order across reboots, which the
// monotonic clock does not.
int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// XDG data folder when absolute, else the home's ".local/share"; empty without either.
std::string DataFolder() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/') return std::string(x) + "/Pellora";
  const std::string home = thumbdisk::HomeFolder();
  if (home.empty()) return {};
  return home + "/.local/share/Pellora";
}

// Looks at the text after the last dot, in lower case: "trip.2.JPG" is tested as "jpg", and a name
// without a dot is no image.
bool HasImageExt(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot + 1);
  // The cast matters for bytes above 127, which tolower must not get as negative values.
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return IsSupportedImageExtension(PathToWide(ext));
}

// A statement that finalizes itself.
struct Stmt {
  // Null when the statement could not be prepared, for instance because the table has other
  // columns; callers test for that before they bind.
  sqlite3_stmt* s = nullptr;
  Stmt(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
      sqlite3_finalize(s);
      s = nullptr;
    }
  }
  // Finalizing null does nothing. A statement has to be gone before sqlite3_close, which refuses
  // to close a connection with live statements.
  ~Stmt() { sqlite3_finalize(s); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  explicit operator bool() const { return s != nullptr; }
};

}  // namespace

struct EmbedIndex::Impl {
  // Configuration.
  mutable std::mutex configMutex;
  // This field and those down to sinkUser are guarded by configMutex. The worker copies what it
  // needs and works without the lock.
  embedindex::Provider provider;
  std::string modelId;
  int dim = 0;
  std::vector<std::wstring> roots;
  EventSink sink = nullptr;
  void* sinkUser = nullptr;

  std::thread worker;

  // Jobs, stores and the database.
  std::mutex jobMutex;
  std::condition_variable jobCv;
  std::deque<Job> queue;
  bool stop = false;
  // Raised by list jobs, CancelAll, Shutdown and a changed configuration. A job carries the value
  // it was queued under and is stale once the two differ.
  uint64_t generation = 0;
  // Generation of the newest list job, the one whose vectors may enter the list store.
  uint64_t listGeneration = 0;
  // The stores hold vectors of one configuration: the one counted by storeConfig, storeDim bytes each.
  uint64_t storeConfig = 0;
  int storeDim = 0;
  // Entry i has its vector in listVecs from byte i * storeDim on. Both must grow and be cleared
  // together; the same holds for libEntries and libVecs.
  std::vector<Entry> listEntries;
  std::vector<int8_t> listVecs;
  std::vector<LibEntry> libEntries;
  std::vector<int8_t> libVecs;
  // Where each identity's row stands in libEntries: a file is in the library once.
  std::unordered_map<thumbdisk::ThumbKey, size_t, KeyHash> libIndex;
  // The library is read from the database by the first search that needs it. Before that, finished
  // pictures go to the batch alone; afterwards RunJob keeps the library up to date.
  bool libLoaded = false;
  sqlite3* db = nullptr;
  // Opening is tried once per object. After a failure db stays null and indexing goes on in
  // memory.
  bool dbAttempted = false;
  std::vector<PendingRow> batch;

  // Read and written without a lock.
  std::atomic<double> lastActivityMs{0.0};
  std::atomic<uint32_t> done{0};
  std::atomic<uint32_t> total{0};

  bool StaleLocked(uint64_t jobGeneration) const { return stop || generation != jobGeneration; }
  void EnsureWorkerLocked();
  void WorkerMain();
  void RunJob(Job& job);
  void CrawlDir(std::wstring folder, std::vector<std::wstring>& out, uint64_t jobGeneration);
  int IndexOne(const std::wstring& path, const embedindex::Provider& provider, const std::string& modelId, int dim,
               std::vector<int8_t>& vec, float& scale, thumbdisk::ThumbKey& identity);
  void OpenDbLocked();
  void CloseDbLocked();
  void FlushBatchLocked(const std::string& modelId, int dim);
  void GcLocked();
  void LoadLibraryLocked(int dim);
  void Emit(EventKind kind, uint64_t jobGeneration);
  // Waits while the user was active in the last 1500 ms; ends early on stop or cancel.
  void WaitForIdle(uint64_t jobGeneration);
};

void EmbedIndex::Impl::EnsureWorkerLocked() {
  // A thread that was joined is not joinable, so this also starts a new worker after Shutdown and
  // Resume.
  if (!worker.joinable()) worker = std::thread([this] { WorkerMain(); });
}

void EmbedIndex::Impl::CloseDbLocked() {
  if (db) sqlite3_close(db);
  db = nullptr;
}

void EmbedIndex::Impl::OpenDbLocked() {
  if (dbAttempted) return;
  dbAttempted = true;
  const std::string folder = DataFolder();
  if (folder.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::string file = folder + "/embed.db";
  // Even a failed open usually leaves a handle, which has to be closed.
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
    CloseDbLocked();
    perf::Log(kTag, "embed.db open failed — disabled");
    return;
  }
  // Waits up to 3 seconds for a lock held by another connection before a statement gives up.
  sqlite3_busy_timeout(db, 3000);
  // WAL lets other connections read while one writes. With synchronous at NORMAL a power cut may
  // lose the last commits without damaging the file, and lost rows can be computed again. The
  // primary key allows one row per file identity and model, so an edited file, whose time or size
  // differs, gets a new row.
  static const char* const kSetup[] = {
      "PRAGMA journal_mode=WAL",
      "PRAGMA synchronous=NORMAL",
      "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT)",
      "CREATE TABLE IF NOT EXISTS embed(key1 INTEGER NOT NULL, key2 INTEGER NOT NULL,model_id TEXT NOT NULL, "
      "dim INTEGER NOT NULL,scale REAL NOT NULL, vec BLOB NOT NULL,path TEXT NOT NULL, indexed_at INTEGER NOT "
      "NULL,nsfw_score REAL, caption TEXT,PRIMARY KEY(key1, key2, model_id))",
      "CREATE INDEX IF NOT EXISTS embed_path ON embed(path)",
  };
  for (const char* sql : kSetup) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      CloseDbLocked();
      perf::Log(kTag, "embed.db schema failed — disabled");
      return;
    }
  }
}

// Needs jobMutex. The batch is empty afterwards whatever happened: rows that could not be written
// are dropped, and a later job that finds them missing embeds those pictures again.
void EmbedIndex::Impl::FlushBatchLocked(const std::string& modelId, int dim) {
  if (!db || batch.empty()) {
    batch.clear();
    return;
  }
  // IMMEDIATE takes the write lock at the start, so a busy database shows here and not halfway
  // through the rows.
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    batch.clear();
    return;
  }
  bool written = false;
  {
    // The block finalizes the statement before the transaction ends.
    Stmt ins(db,
             "INSERT OR REPLACE INTO embed(key1,key2,model_id,dim,scale,vec,path,indexed_at,nsfw_score,caption) "
             "VALUES(?,?,?,?,?,?,?,?,NULL,NULL)");
    if (ins) {
      // One time for the whole batch; GcLocked orders rows by it.
      const int64_t now = WallClockMs();
      for (const PendingRow& row : batch) {
        // SQLite integers are signed, so a key above 2^63 - 1 is stored as a negative number.
        // Casting back on reading restores the same bits.
        sqlite3_bind_int64(ins.s, 1, int64_t(row.key.key1));
        sqlite3_bind_int64(ins.s, 2, int64_t(row.key.key2));
        sqlite3_bind_text(ins.s, 3, modelId.c_str(), int(modelId.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(ins.s, 4, dim);
        sqlite3_bind_double(ins.s, 5, double(row.scale));
        sqlite3_bind_blob(ins.s, 6, row.vec.data(), int(row.vec.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(ins.s, 7, row.path.c_str(), int(row.path.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(ins.s, 8, now);
        sqlite3_step(ins.s);
        sqlite3_reset(ins.s);
        sqlite3_clear_bindings(ins.s);
      }
      written = true;
    }
  }
  if (!written) {
    // A table of another shape: nothing of this batch can be stored.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    perf::Log(kTag, "embed.db insert not prepared — %zu rows dropped", batch.size());
  } else if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    // Left open, the transaction would make every later BEGIN fail; SQLite may have rolled
    // it back already, and then this does nothing.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    perf::Log(kTag, "embed.db commit failed — %zu rows dropped", batch.size());
  }
  batch.clear();
}

// With 250,010 rows the 10 oldest go. Age counts from when a row was written, as finding a row
// again does not renew its time. The library in memory is left as it is.
void EmbedIndex::Impl::GcLocked() {
  if (!db) return;
  long long count = 0;
  {
    Stmt q(db, "SELECT COUNT(*) FROM embed");
    if (!q || sqlite3_step(q.s) != SQLITE_ROW) return;
    count = sqlite3_column_int64(q.s, 0);
  }
  if (count <= kMaxRows) return;
  const long long excess = count - kMaxRows;
  Stmt del(db, "DELETE FROM embed WHERE rowid IN (SELECT rowid FROM embed ORDER BY indexed_at ASC LIMIT ?)");
  if (!del) return;
  sqlite3_bind_int64(del.s, 1, excess);
  sqlite3_step(del.s);
  perf::Log(kTag, "embed.db gc: trimmed %lld rows", excess);
}

// Needs jobMutex and an empty library store, since it appends. A file that is in the database but
// outside the roots is left out.
void EmbedIndex::Impl::LoadLibraryLocked(int dim) {
  OpenDbLocked();
  if (db) {
    std::vector<std::string> rootsUtf8;
    std::string model;
    {
      // Taken while jobMutex is held. No code may take the two in the opposite order, or both
      // threads could wait on each other.
      std::lock_guard<std::mutex> lock(configMutex);
      for (const std::wstring& r : roots) rootsUtf8.push_back(WideToUtf8(r));
      model = modelId;
    }
    Stmt q(db, "SELECT scale, vec, path, key1, key2 FROM embed WHERE model_id=? AND dim=?");
    if (q) {
      sqlite3_bind_text(q.s, 1, model.c_str(), int(model.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(q.s, 2, dim);
      while (sqlite3_step(q.s) == SQLITE_ROW) {
        const double scale = sqlite3_column_double(q.s, 0);
        const void* blob = sqlite3_column_blob(q.s, 1);
        const int bytes = sqlite3_column_bytes(q.s, 1);
        const unsigned char* text = sqlite3_column_text(q.s, 2);
        // A vector of another length would shift every later one in libVecs, so such a row is
        // passed over.
        if (!text || bytes != dim || !blob) continue;
        const std::string path(reinterpret_cast<const char*>(text));
        // Without roots every row of the model belongs to the library.
        bool match = rootsUtf8.empty();
        for (const std::string& r : rootsUtf8)
          if (path.size() >= r.size() && strncasecmp(path.c_str(), r.c_str(), r.size()) == 0) match = true;
        if (!match) continue;
        const thumbdisk::ThumbKey key{uint64_t(sqlite3_column_int64(q.s, 3)), uint64_t(sqlite3_column_int64(q.s, 4))};
        // The position is read before the push, so it is that of the entry added next.
        libIndex.emplace(key, libEntries.size());
        libEntries.push_back(LibEntry{path, float(scale)});
        const auto* p = static_cast<const int8_t*>(blob);
        libVecs.insert(libVecs.end(), p, p + dim);
      }
    }
  }
  // Set without a database as well: the library then starts empty and is filled by the jobs that
  // follow.
  libLoaded = true;
}

// The event carries the finished count in index, the total in value and the job's generation in
// epoch. The sink is copied under the lock and called without it, so it may call back into this
// class.
void EmbedIndex::Impl::Emit(EventKind kind, uint64_t jobGeneration) {
  EventSink s;
  void* u;
  {
    std::lock_guard<std::mutex> lock(configMutex);
    s = sink;
    u = sinkUser;
  }
  if (!s) return;
  Event e;
  e.kind = kind;
  e.index = int32_t(done.load(std::memory_order_relaxed));
  e.epoch = jobGeneration;
  e.value = int32_t(total.load(std::memory_order_relaxed));
  s(u, e);
}

void EmbedIndex::Impl::WaitForIdle(uint64_t jobGeneration) {
  for (;;) {
    const double last = lastActivityMs.load(std::memory_order_relaxed);
    // Zero means that no activity was ever reported.
    if (last == 0.0) return;
    const double since = QpcNowMs() - last;
    if (since > kIdleMs - 1.0) return;
    // Short slices, so that a clock moved under the wait is seen soon.
    const double waitMs = std::min(kIdleMs - since, 100.0);
    std::unique_lock<std::mutex> lock(jobMutex);
    if (jobCv.wait_for(lock, std::chrono::duration<double, std::milli>(waitMs),
                       [&] { return StaleLocked(jobGeneration); }))
      return;
  }
}

// Appends the images below a folder, subfolders included. A folder that cannot be opened adds
// nothing. When the job goes stale the list stays incomplete, which is why RunJob checks again
// after each root.
void EmbedIndex::Impl::CrawlDir(std::wstring folder, std::vector<std::wstring>& out, uint64_t jobGeneration) {
  if (folder.empty() || folder.back() != L'/') folder += L'/';
  const std::string bytes = WideToPath(folder);
  DIR* d = opendir(bytes.c_str());
  if (!d) return;
  while (dirent* ent = readdir(d)) {
    {
      std::lock_guard<std::mutex> lock(jobMutex);
      // Leaves the loop and does not return, so that the folder is still closed.
      if (StaleLocked(jobGeneration)) break;
    }
    const std::string name = ent->d_name;
    // Skips hidden names and also "." and "..", which would make the recursion endless.
    if (name.empty() || name[0] == '.') continue;
    const bool imageName = HasImageExt(name);
    // Saves the status call for plain files of other types. A file system that does not report the
    // type falls through to lstat.
    if (ent->d_type == DT_REG && !imageName) continue;
    const std::string full = bytes + name;
    struct stat st;
    // lstat and not stat: a link to a folder is not seen as a folder, so links cannot lead the
    // crawl in circles. A link to a regular file is accepted below.
    if (lstat(full.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      CrawlDir(folder + PathToWide(name), out, jobGeneration);
      continue;
    }
    if (!imageName) continue;
    bool add = S_ISREG(st.st_mode);
    if (!add && S_ISLNK(st.st_mode)) {
      struct stat target;
      add = stat(full.c_str(), &target) == 0 && S_ISREG(target.st_mode);
    }
    if (add) out.push_back(folder + PathToWide(name));
  }
  closedir(d);
}

// Gives the vector of one picture, from the database when it is there, else by embedding its
// thumbnail. The lock is held for the lookup alone, so searches can run while a picture is decoded
// or embedded.
int EmbedIndex::Impl::IndexOne(const std::wstring& path, const embedindex::Provider& prov, const std::string& model,
                               int dimension, std::vector<int8_t>& vec, float& scale, thumbdisk::ThumbKey& identity) {
  // Database rows use this plain identity; the thumbnail cache uses the adjusted key made from it
  // further down.
  identity = ThumbWorkerPool::MakeIdentityKey(path);
  if (identity.IsZero()) return kSkipped;
  {
    std::lock_guard<std::mutex> lock(jobMutex);
    if (db) {
      Stmt q(db, "SELECT scale, vec FROM embed WHERE key1=? AND key2=? AND model_id=?");
      if (q) {
        sqlite3_bind_int64(q.s, 1, int64_t(identity.key1));
        sqlite3_bind_int64(q.s, 2, int64_t(identity.key2));
        sqlite3_bind_text(q.s, 3, model.c_str(), int(model.size()), SQLITE_TRANSIENT);
        // A row of another length counts as missing. The picture is embedded again, and the new
        // row replaces the old one, as the dimension is not part of the primary key.
        if (sqlite3_step(q.s) == SQLITE_ROW && sqlite3_column_bytes(q.s, 1) == dimension) {
          const auto* p = static_cast<const int8_t*>(sqlite3_column_blob(q.s, 1));
          if (p) {
            scale = float(sqlite3_column_double(q.s, 0));
            vec.assign(p, p + dimension);
            return kKnown;
          }
        }
      }
    }
  }
  // The disk cache answers nothing until it has found its folder; this may be the first
  // user of it in the process.
  thumbdisk::Initialize();
  const thumbdisk::ThumbKey key = ThumbWorkerPool::ThumbKeyFromIdentity(identity, path);
  ImageData thumb;
  // Passing null for legacy means that a thumbnail from an older writer is taken as it is, unlike
  // in the worker pool.
  if (!thumbdisk::Get(key, thumb, nullptr)) {
    thumb = ImageData{};
    bool ok;
    {
      hdr::ScopedSideChannelOff noHdr;
      // No cancel token is passed, so a load runs to its end and a cancelled job stops between
      // pictures.
      ok = LoadImageFile(path, kThumbSide, kThumbSide, ScaleMode::Thumbnail, thumb, nullptr, nullptr, -1, nullptr);
    }
    if (!ok || !thumb.Valid()) return kSkipped;
    ApplyExifOrientationPixels(thumb);
    // Shares the work: a thumbnail decoded here can later be found by the worker pool under the
    // same key.
    thumbdisk::Put(key, thumb);
  }
  if (!prov.embedFn) return kSkipped;
  std::vector<float> out;
  if (!prov.embedFn(prov.user, thumb.pixels.get(), thumb.width, thumb.height, thumb.stride, out)) return kSkipped;
  // A vector of the wrong length would not fit the stores, where each takes exactly dimension
  // bytes.
  if (out.size() != size_t(dimension)) return kSkipped;
  semanticsim::QuantizeVec(out.data(), dimension, vec, scale);
  return kNew;
}

// Works on copies of the provider, model and dimension, so a change made during the job does not
// mix two models. storeConfig tells later whether the stores still belong to that copy.
void EmbedIndex::Impl::RunJob(Job& job) {
  embedindex::Provider prov;
  std::string model;
  int dimension;
  uint64_t config;
  {
    // The store's configuration first: read after the model, a change in between could
    // go unnoticed.
    std::lock_guard<std::mutex> lock(jobMutex);
    config = storeConfig;
  }
  {
    std::lock_guard<std::mutex> lock(configMutex);
    prov = provider;
    model = modelId;
    dimension = dim;
  }
  if (dimension <= 0 || model.empty()) return;
  if (job.kind == 1) {
    job.indices.clear();
    for (const std::wstring& root : job.roots) {
      CrawlDir(root, job.paths, job.generation);
      std::lock_guard<std::mutex> lock(jobMutex);
      if (StaleLocked(job.generation)) return;
    }
    // Library pictures have no place in the list.
    job.indices.assign(job.paths.size(), -1);
  }
  total.store(uint32_t(job.paths.size()), std::memory_order_relaxed);
  done.store(0, std::memory_order_relaxed);
  uint32_t count = 0;
  std::vector<int8_t> vec;
  for (size_t i = 0; i < job.paths.size(); ++i) {
    {
      // Staleness is checked before the wait, to skip it, and again after it, as the wait itself
      // ends early on a cancel.
      std::lock_guard<std::mutex> lock(jobMutex);
      if (StaleLocked(job.generation)) break;
    }
    WaitForIdle(job.generation);
    {
      std::lock_guard<std::mutex> lock(jobMutex);
      if (StaleLocked(job.generation)) break;
    }
    float scale = 0.0f;
    thumbdisk::ThumbKey identity;
    int r = kSkipped;
    // A picture whose work throws (no memory, or the model) is passed over as one that
    // cannot be read; an exception must not leave the worker.
    try {
      r = IndexOne(job.paths[i], prov, model, dimension, vec, scale, identity);
    } catch (...) {
      r = kSkipped;
    }
    if (r != kSkipped) {
      std::lock_guard<std::mutex> lock(jobMutex);
      try {
        const std::string utf8 = WideToUtf8(job.paths[i]);
        // Queued even if the configuration has changed since: the row is written under this job's
        // own model and dimension, so it stays correct in the database.
        if (r == kNew) batch.push_back(PendingRow{identity, scale, vec, utf8});
        // Vectors of an older configuration never enter the stores: they would be read with
        // the new dimension.
        if (config == storeConfig && dimension == storeDim) {
          // Room first, so an entry never goes in without its vector.
          const bool toList = job.kind == 0 && job.generation == listGeneration;
          if (toList) {
            MakeRoom(listEntries, 1);
            MakeRoom(listVecs, vec.size());
          }
          // A file the library already holds (known to the database, or seen by an earlier
          // job) takes its row's place instead of a second one.
          bool libNew = false;
          size_t libAt = 0;
          if (libLoaded) {
            MakeRoom(libEntries, 1);
            MakeRoom(libVecs, vec.size());
            // Inserts the position of a new entry, or finds the existing one when the identity is
            // already known.
            const auto placed = libIndex.emplace(identity, libEntries.size());
            libNew = placed.second;
            libAt = placed.first->second;
          }
          LibEntry lib{libLoaded ? utf8 : std::string(), scale};
          if (toList) {
            listEntries.push_back(Entry{job.indices[i], scale});
            listVecs.insert(listVecs.end(), vec.begin(), vec.end());
          }
          if (libLoaded && libNew) {
            libEntries.push_back(std::move(lib));
            libVecs.insert(libVecs.end(), vec.begin(), vec.end());
          } else if (libLoaded) {
            libEntries[libAt] = std::move(lib);
            // Overwrites the vector in place: with 512 bytes per vector, entry 3 covers bytes 1536
            // to 2047.
            std::copy(vec.begin(), vec.end(), libVecs.begin() + std::ptrdiff_t(libAt * vec.size()));
          }
        }
        if (batch.size() >= kBatchRows) FlushBatchLocked(model, dimension);
      } catch (const std::bad_alloc&) {
        // Not kept: the picture is indexed again by a later job.
      }
    }
    // Skipped pictures count too, so that done reaches total. A progress event goes out at each
    // multiple of 16, unless that picture was skipped.
    ++count;
    done.store(count, std::memory_order_relaxed);
    if (r != kSkipped && count % 16 == 0) Emit(EventKind::SemanticProgress, job.generation);
  }
  bool current;
  {
    std::lock_guard<std::mutex> lock(jobMutex);
    // Also reached after a stale break, so vectors already computed are still written.
    FlushBatchLocked(model, dimension);
    GcLocked();
    current = !StaleLocked(job.generation);
  }
  // A cancelled or replaced job ends without this event.
  if (current) Emit(EventKind::SemanticDone, job.generation);
}

void EmbedIndex::Impl::WorkerMain() {
  plat::SetCurrentQosClass(plat::QosClass::Background);
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(jobMutex);
      jobCv.wait(lock, [this] { return !queue.empty() || stop; });
      // Tested before the queue, so stopping does not wait for jobs still in it.
      if (stop) return;
      job = std::move(queue.front());
      queue.pop_front();
      // Opened on the worker before its first job, unless a library search has opened it already.
      OpenDbLocked();
    }
    RunJob(job);
  }
}

EmbedIndex::EmbedIndex() : impl_(std::make_unique<Impl>()) {}

EmbedIndex::~EmbedIndex() {
  Shutdown();
  // The worker has been joined by now, so no statement of its own is still open when the database
  // closes.
  std::lock_guard<std::mutex> lock(impl_->jobMutex);
  impl_->CloseDbLocked();
}

// Must not be called from the event sink, which runs on the worker and would wait for itself. The
// stores and the database stay, so searching still works, and a second call does no harm.
void EmbedIndex::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(impl_->jobMutex);
    impl_->stop = true;
    ++impl_->generation;
    impl_->queue.clear();
  }
  impl_->jobCv.notify_all();
  if (impl_->worker.joinable()) impl_->worker.join();
}

// Has to come before new jobs are queued: a worker started while stop is set returns at once.
void EmbedIndex::Resume() {
  std::lock_guard<std::mutex> lock(impl_->jobMutex);
  impl_->stop = false;
}

void EmbedIndex::SetEventSink(EventSink sink, void* user) {
  std::lock_guard<std::mutex> lock(impl_->configMutex);
  impl_->sink = sink;
  impl_->sinkUser = user;
}

void EmbedIndex::Configure(const embedindex::Provider& provider, const std::string& modelId, int dimension) {
  bool changed;
  {
    std::lock_guard<std::mutex> lock(impl_->configMutex);
    // A new provider under the same model and dimension leaves the stores alone and serves the
    // jobs that start after it.
    changed = modelId != impl_->modelId || dimension != impl_->dim;
    impl_->provider = provider;
    impl_->modelId = modelId;
    impl_->dim = dimension;
  }
  if (!changed) return;
  std::lock_guard<std::mutex> lock(impl_->jobMutex);
  ++impl_->generation;
  impl_->queue.clear();
  // A counter and not the model name: after a switch from A to B and back to A, a job begun under
  // the first A still sees that the stores were emptied.
  ++impl_->storeConfig;
  impl_->storeDim = dimension;
  impl_->listEntries.clear();
  impl_->listVecs.clear();
  impl_->libEntries.clear();
  impl_->libVecs.clear();
  impl_->libIndex.clear();
  impl_->libLoaded = false;
}

bool EmbedIndex::Configured() const {
  std::lock_guard<std::mutex> lock(impl_->configMutex);
  return impl_->provider.embedFn != nullptr && impl_->dim > 0;
}

// Used by the next IndexRoots and when the library is loaded; a library already in memory is not
// filtered again.
void EmbedIndex::SetRoots(std::vector<std::wstring> roots) {
  std::lock_guard<std::mutex> lock(impl_->configMutex);
  impl_->roots = std::move(roots);
}

void EmbedIndex::EnsureIndexList(const FileList& list) {
  {
    std::lock_guard<std::mutex> lock(impl_->configMutex);
    if (!impl_->provider.embedFn || impl_->dim <= 0) return;
  }
  Job job;
  job.kind = 0;
  // The list is copied here on the caller's thread, so the worker does not touch it.
  const size_t n = list.Count();
  for (size_t i = 0; i < n && i <= size_t(INT32_MAX); ++i) {
    std::wstring p = list.PathAt(i);
    // Entries inside archives are left out, but the others keep their own indices: with entry 1
    // skipped, the job holds 0 and 2.
    if (p.empty() || p.find(L"::") != std::wstring::npos) continue;
    job.paths.push_back(std::move(p));
    job.indices.push_back(int32_t(i));
  }
  {
    std::lock_guard<std::mutex> lock(impl_->jobMutex);
    // Outdates the job in progress, and the queue is emptied below, roots jobs included. To index
    // both, call IndexRoots after this.
    job.generation = ++impl_->generation;
    impl_->listGeneration = job.generation;
    impl_->listEntries.clear();
    impl_->listVecs.clear();
    impl_->queue.clear();
    impl_->queue.push_back(std::move(job));
    impl_->EnsureWorkerLocked();
  }
  impl_->jobCv.notify_one();
}

void EmbedIndex::IndexRoots() {
  Job job;
  job.kind = 1;
  {
    std::lock_guard<std::mutex> lock(impl_->configMutex);
    if (!impl_->provider.embedFn || impl_->dim <= 0) return;
    job.roots = impl_->roots;
  }
  if (job.roots.empty()) return;
  {
    std::lock_guard<std::mutex> lock(impl_->jobMutex);
    // Takes the current generation without raising it, so the crawl runs after a list job in the
    // queue and does not cancel it.
    job.generation = impl_->generation;
    impl_->queue.push_back(std::move(job));
    impl_->EnsureWorkerLocked();
  }
  impl_->jobCv.notify_one();
}

// False means that nothing is configured or the query has the wrong length; a search without
// matches returns true with an empty result.
bool EmbedIndex::Search(const std::vector<float>& query, bool listOnly, int topK, float minScore,
                        std::vector<embedindex::SearchHit>& out) {
  out.clear();
  int dimension;
  {
    std::lock_guard<std::mutex> lock(impl_->configMutex);
    dimension = impl_->dim;
  }
  if (dimension <= 0 || query.size() != size_t(dimension)) return false;
  std::vector<int8_t> q;
  float qScale = 0.0f;
  semanticsim::QuantizeVec(query.data(), dimension, q, qScale);

  // Held for the whole scan, since the worker could otherwise grow the vectors and move the memory
  // read here.
  std::lock_guard<std::mutex> lock(impl_->jobMutex);
  // A configuration changed since the dimension was read: the stores hold other vectors.
  if (impl_->storeDim != dimension) return true;
  if (!listOnly && !impl_->libLoaded) impl_->LoadLibraryLocked(dimension);
  const size_t n = listOnly ? impl_->listEntries.size() : impl_->libEntries.size();
  const int8_t* vecs = listOnly ? impl_->listVecs.data() : impl_->libVecs.data();
  std::vector<std::pair<float, size_t>> kept;
  for (size_t i = 0; i < n; ++i) {
    const float entryScale = listOnly ? impl_->listEntries[i].scale : impl_->libEntries[i].scale;
    // The integer dot product times both scales: scales of 0.01 and 0.008 with a dot product of
    // 10000 give 0.8.
    const float score =
        entryScale * (qScale * float(semanticsim::DotI8(q.data(), vecs + i * size_t(dimension), dimension)));
    if (score >= minScore) kept.emplace_back(score, i);
  }
  size_t k = kept.size();
  // A negative topK keeps every match, and 0 keeps none.
  if (topK >= 0) k = std::min(k, size_t(topK));
  // Puts just the best k in order, which is cheaper than sorting every match. Equal scores come in
  // no fixed order.
  std::partial_sort(kept.begin(), kept.begin() + std::ptrdiff_t(k), kept.end(),
                    [](const auto& a, const auto& b) { return a.first > b.first; });
  out.reserve(k);
  for (size_t j = 0; j < k; ++j) {
    embedindex::SearchHit hit;
    hit.score = kept[j].first;
    if (listOnly) {
      hit.listIndex = impl_->listEntries[kept[j].second].listIndex;
    } else {
      hit.path = Utf8ToWide(impl_->libEntries[kept[j].second].path);
      hit.listIndex = -1;
    }
    out.push_back(std::move(hit));
  }
  return true;
}

void EmbedIndex::Status(uint32_t& done, uint32_t& total) const {
  // Two separate reads without a lock, so while a new job starts the numbers may belong to
  // different jobs.
  done = impl_->done.load(std::memory_order_relaxed);
  total = impl_->total.load(std::memory_order_relaxed);
}

// Vectors already stored stay searchable. The job in progress finishes its picture, writes its
// batch and stops.
void EmbedIndex::CancelAll() {
  {
    std::lock_guard<std::mutex> lock(impl_->jobMutex);
    ++impl_->generation;
    impl_->queue.clear();
  }
  impl_->jobCv.notify_all();
}

// Takes no lock, so it does not wait while the worker or a search holds one.
void EmbedIndex::TouchActivity() { impl_->lastActivityMs.store(QpcNowMs(), std::memory_order_relaxed); }

}  // namespace pellcore
