#include "core/decoders/modules/clip/ClipPreview.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/NestedDecode.h"
#include "core/PerfLog.h"
#include "platform/formats/ByteOrder.h"

namespace pellcore {
namespace {

using plat::bytes::Be64;

constexpr char kSignature[] = "CSFCHUNK";
constexpr char kDatabaseTag[] = "CHNKSQLi";
constexpr unsigned char kSqliteHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                             'o', 'r', 'm', 'a', 't', ' ', '3', 0};
constexpr size_t kFirstChunk = 24;
constexpr size_t kMinDatabase = 512;
constexpr size_t kMinFile = kFirstChunk + 16 + kMinDatabase;
constexpr size_t kMaxPng = size_t(256) << 20;
constexpr size_t kWritePiece = size_t(32) << 20;
constexpr char kQuery[] = "SELECT ImageData FROM CanvasPreview ORDER BY ImageWidth*ImageHeight DESC LIMIT 1";
// The schema comes from the file: CanvasPreview must be an ordinary table, not a view or a
// virtual table whose query could run without end.
constexpr char kTableCheck[] =
    "SELECT 1 FROM main.sqlite_master WHERE type = 'table' AND name = 'CanvasPreview' COLLATE NOCASE "
    "AND sql LIKE 'CREATE TABLE%'";
// Progress calls every kProgressOps virtual-machine steps; a genuine preview table is a few
// rows, so kProgressCalls of them is far more than any file needs.
constexpr int kProgressOps = 1000;
constexpr uint64_t kProgressCalls = 2000;

std::atomic<bool> g_deserializeFails{false};

struct Progress {
  const CancelToken* token = nullptr;
  uint64_t calls = 0;
};

int OnProgress(void* ctx) {
  auto* p = static_cast<Progress*>(ctx);
  return ++p->calls > kProgressCalls || IsStale(p->token) ? 1 : 0;
}

// A stored value is never longer than the database holding it: anything longer is computed.
void Harden(sqlite3* db, size_t databaseLength, Progress& progress) {
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, int(std::min(kMaxPng, databaseLength) + 1));
  sqlite3_progress_handler(db, kProgressOps, OnProgress, &progress);
}

// SQLite's heap is held, for one query, to what it already uses plus what reading this
// database can need: its copy, the preview copied out of it and a page cache. The limit is
// process-wide and decodes overlap on the engine's threads: while any runs it is the largest
// they need (a lower one set before stays), and the last to end puts back the one before.
std::mutex g_heapMutex;
int g_heapUsers = 0;
sqlite3_int64 g_heapBefore = 0, g_heapWanted = 0;

class HeapLimit {
 public:
  explicit HeapLimit(size_t databaseLength) {
    constexpr sqlite3_int64 kSlack = sqlite3_int64(64) << 20;
    const sqlite3_int64 want = sqlite3_memory_used() + 3 * sqlite3_int64(databaseLength) + kSlack;
    std::lock_guard<std::mutex> lock(g_heapMutex);
    if (g_heapUsers++ == 0) {
      g_heapBefore = sqlite3_hard_heap_limit64(-1);
      g_heapWanted = 0;
    }
    g_heapWanted = std::max(g_heapWanted, want);
    sqlite3_hard_heap_limit64(g_heapBefore != 0 ? std::min(g_heapBefore, g_heapWanted) : g_heapWanted);
  }
  ~HeapLimit() {
    std::lock_guard<std::mutex> lock(g_heapMutex);
    if (--g_heapUsers == 0) sqlite3_hard_heap_limit64(g_heapBefore);
  }
  HeapLimit(const HeapLimit&) = delete;
  HeapLimit& operator=(const HeapLimit&) = delete;
};

// Columns of the preview table that are computed or hidden (generated columns are evaluated
// whatever the schema trust setting says): such a table is no preview a painter wrote.
bool PlainColumns(sqlite3* conn) {
  sqlite3_stmt* info = nullptr;
  if (sqlite3_prepare_v2(conn, "PRAGMA main.table_xinfo('CanvasPreview')", -1, &info, nullptr) != SQLITE_OK) {
    sqlite3_finalize(info);
    return false;
  }
  int hiddenColumn = -1;
  for (int i = 0, n = sqlite3_column_count(info); i < n; ++i)
    if (const char* name = sqlite3_column_name(info, i); name && std::strcmp(name, "hidden") == 0) hiddenColumn = i;
  bool plain = hiddenColumn >= 0, any = false;
  int rc = SQLITE_ROW;
  while (plain && (rc = sqlite3_step(info)) == SQLITE_ROW) {
    any = true;
    plain = sqlite3_column_int(info, hiddenColumn) == 0;
  }
  sqlite3_finalize(info);
  return plain && any && rc == SQLITE_DONE;
}

sqlite3* OpenInMemory(const uint8_t* db, size_t length) {
  if (g_deserializeFails.load(std::memory_order_relaxed)) return nullptr;
  auto* copy = static_cast<unsigned char*>(sqlite3_malloc64(length));
  if (!copy) return nullptr;
  std::memcpy(copy, db, length);
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(":memory:", &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    sqlite3_close(conn);
    sqlite3_free(copy);
    return nullptr;
  }
  // On failure SQLite frees the copy itself (FREEONCLOSE).
  if (sqlite3_deserialize(conn, "main", copy, sqlite3_int64(length), sqlite3_int64(length),
                          SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY) != SQLITE_OK) {
    sqlite3_close(conn);
    return nullptr;
  }
  return conn;
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, std::min(n, kWritePiece));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// An SQLite URI for the path: every byte outside the unreserved set percent-encoded.
std::string FileUri(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri += char(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  // Immutable: no locks and no journal or WAL files beside the copy, whatever its header says.
  return uri + "?immutable=1";
}

// The copy on disk; removed by the destructor on every path.
struct TempCopy {
  std::string path;
  ~TempCopy() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

sqlite3* OpenFromTempFile(const uint8_t* db, size_t length, TempCopy& temp) {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return nullptr;
  std::string path = (dir / "plcXXXXXX").string();
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return nullptr;
  temp.path = path;
  const bool written = WriteAll(fd, db, length);
  if (::close(fd) != 0 || !written) return nullptr;
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(FileUri(path).c_str(), &conn, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
    sqlite3_close(conn);
    return nullptr;
  }
  return conn;
}

bool QueryPreview(sqlite3* conn, std::vector<uint8_t>& png) {
  sqlite3_stmt* check = nullptr;
  bool isTable = false;
  if (sqlite3_prepare_v2(conn, kTableCheck, -1, &check, nullptr) == SQLITE_OK)
    isTable = sqlite3_step(check) == SQLITE_ROW;
  sqlite3_finalize(check);
  if (!isTable || !PlainColumns(conn)) return false;

  sqlite3_stmt* stmt = nullptr;
  bool ok = false;
  if (sqlite3_prepare_v2(conn, kQuery, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
    const void* blob = sqlite3_column_blob(stmt, 0);
    const int bytes = sqlite3_column_bytes(stmt, 0);
    const auto* p = static_cast<const uint8_t*>(blob);
    if (p && bytes >= 8 && size_t(bytes) <= kMaxPng && p[0] == 0x89 && p[1] == 'P' && p[2] == 'N' && p[3] == 'G') {
      try {
        png.assign(p, p + bytes);
        ok = true;
      } catch (const std::bad_alloc&) {
        ok = false;
      }
    }
  }
  sqlite3_finalize(stmt);
  return ok;
}

}  // namespace

namespace clip {

bool LocateDatabase(const uint8_t* data, size_t size, size_t& offset, size_t& length) {
  if (!data || size < kMinFile || std::memcmp(data, kSignature, 8) != 0) return false;
  for (size_t at = kFirstChunk; size - at >= 16;) {
    const uint64_t len = Be64(data + at + 8);
    const size_t payload = at + 16;
    if (len > size - payload) break;
    if (std::memcmp(data + at, kDatabaseTag, 8) == 0) {
      if (len >= kMinDatabase && std::memcmp(data + payload, kSqliteHeader, 16) == 0) {
        offset = payload;
        length = size_t(len);
        return true;
      }
      break;
    }
    at = payload + size_t(len);
  }
  // A damaged chunk chain: the first SQLite header anywhere after the file header.
  const void* hit = memmem(data + kFirstChunk, size - kFirstChunk, kSqliteHeader, sizeof kSqliteHeader);
  if (!hit) return false;
  const size_t from = size_t(static_cast<const uint8_t*>(hit) - data);
  if (size - from < kMinDatabase) return false;
  offset = from;
  length = size - from;
  return true;
}

void SetDeserializeFailsForTesting(bool fails) { g_deserializeFails.store(fails, std::memory_order_relaxed); }

}  // namespace clip

bool DecodeClipPreview(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode,
                       ImageData& out, const CancelToken* token) {
  size_t offset = 0, length = 0;
  if (!clip::LocateDatabase(data, size, offset, length)) return false;
  if (IsStale(token)) return false;

  const uint8_t* db = data + offset;
  Progress progress{token, 0};
  TempCopy temp;
  const char* route = "deserialize";
  const HeapLimit heapLimit(length);
  sqlite3* conn = OpenInMemory(db, length);
  if (!conn) {
    route = "tempfile";
    conn = OpenFromTempFile(db, length, temp);
    if (!conn) return false;
  }
  Harden(conn, length, progress);
  std::vector<uint8_t> png;
  const bool found = QueryPreview(conn, png);
  sqlite3_close(conn);
  if (!temp.path.empty()) {
    ::unlink(temp.path.c_str());
    temp.path.clear();
  }
  if (!found || IsStale(token)) return false;

  if (!DecodeNestedPicture(png.data(), png.size(), maxW, maxH, mode, out, nullptr, token, L"png")) return false;
  perf::Log("decode", "clip preview db=%zuKB png=%zuKB via=%s -> %ux%u", length / 1024, png.size() / 1024, route,
            out.width, out.height);
  return true;
}

}  // namespace pellcore
