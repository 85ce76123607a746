// The facade's main backend: the archiver library through its C interface.
#include <algorithm>
#include <new>
#include <utility>

#include "arc/ArchiveBackend.h"
#include "arc/ArchiverLibrary.h"

namespace pellarc::detail {
namespace {

// Unix seconds accepted as a modification time (1601-01-01 .. 60056-05-28).
constexpr int64_t kMinUnixTime = -11644473599LL;
constexpr int64_t kMaxUnixTime = 1833029933770LL;
// The distance from 1601 to 1970, 11644473600 seconds, in ticks of 100 ns. Unix second 0 becomes
// exactly this value.
constexpr uint64_t kUnixEpochTicks = 116444736000000000ULL;

// Only called once an open has found the library.
const ArchiverApi& Tq() { return *Archiver(); }


// The size and ratio limits, from the item record alone.
bool WithinLimits(const tq_item_info& info) {
  if (info.flags & TQ_ITEM_FOLDER) return false;
  if (info.size > kMaxEntryBytes) return false;
  const uint64_t p = info.packed_size;
  // A packed size of 0 gives no ratio to judge, and methods that can rightly shrink data much
  // further are not held to this one.
  if (RatioBounded(info.method) && p >= 1 && p <= 0x3FFFFFFF && info.size > p * kMaxRatio) return false;
  return true;
}

// Takes ownership of memory that only the library's own free may release. The buffer may outlive
// its archive, because the library stays loaded until exit.
std::shared_ptr<uint8_t[]> LibraryBytes(uint8_t* bytes) {
  return std::shared_ptr<uint8_t[]>(bytes, [](uint8_t* b) { Tq().free(b); });
}

struct BatchItem {
  unsigned index;
  uint8_t* bytes;
  uint64_t size;
};

// Bytes the library handed over and nobody took are released on every way out.
struct BatchResults {
  // A non-null bytes pointer means the item still belongs to this list; whoever takes the memory
  // has to null it.
  std::vector<BatchItem> items;
  ~BatchResults() {
    for (BatchItem& item : items)
      if (item.bytes) Tq().free(item.bytes);
  }
};

// Receives one unpacked item and owns its bytes from then on, whichever way it returns. Items that
// are empty or too large are released and still answered with true.
bool OnItem(void* user, uint32_t index, uint8_t* bytes, uint64_t size) {
  auto* list = &static_cast<BatchResults*>(user)->items;
  if (bytes && size >= 1 && size <= kMaxEntryBytes) {
    try {
      list->push_back({index, bytes, size});
    } catch (...) {
      // The list could not grow. The exception must not leave through the library's C code, so it
      // ends here as false.
      Tq().free(bytes);
      return false;
    }
    return true;
  }
  if (bytes) Tq().free(bytes);
  return true;
}


}  // namespace

struct TqlBackend::Handle {
  tq_archive* archive = nullptr;
  // Tells a wrong password from a missing one when the library reports only that the password is
  // bad.
  bool passwordGiven = false;
};

ArcResult MapOpenResult(int32_t r, bool passwordGiven) {
  // A success without a handle counts as an internal error.
  return r == TQ_OK ? ArcResult::Failed : MapResult(r, passwordGiven, false);
}

// True when the method text names Copy, Store or Deflate as one of its parts. Parts are split at
// spaces and commas and cut at a colon: "AES,Deflate:9" gives "AES", then "Deflate", and matches.
// "Deflate64" does not, since the whole part is compared.
bool RatioBounded(const char* method) {
  if (!method) return false;
  std::string_view text(method);
  size_t i = 0;
  while (i <= text.size()) {
    size_t end = text.find_first_of(" ,", i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view token = text.substr(i, end - i);
    token = token.substr(0, token.find(':'));
    if (token == "Copy" || token == "Store" || token == "Deflate") return true;
    i = end + 1;
  }
  return false;
}

ArcResult MapResult(int32_t r, bool passwordGiven, bool extracting) {
  switch (r) {
    case TQ_OK: return ArcResult::Ok;
    case TQ_CANCELLED: return ArcResult::Cancelled;
    case TQ_CANNOT_OPEN:
    case TQ_CANNOT_WRITE:
    case TQ_NO_MEMORY:
    case TQ_INVALID_ARGUMENT:
    case TQ_NO_SEVENZIP:
    case TQ_CANNOT_READ:
    case TQ_ARCHIVE_CHANGED: return ArcResult::Error;
    case TQ_NOT_ARCHIVE: return ArcResult::NotArchive;
    case TQ_BAD_PASSWORD: return passwordGiven ? ArcResult::WrongPassword : ArcResult::NeedPassword;
    // While opening, an unsupported format means this is no archive we can show; while extracting,
    // the archive is known and only the item's method is out of reach.
    case TQ_UNSUPPORTED: return extracting ? ArcResult::NotAvailable : ArcResult::NotArchive;
    default: return ArcResult::Failed;
  }
}

TqlBackend::~TqlBackend() { Close(); }

void TqlBackend::Close() {
  // Tq() may be used here because a handle exists only after the library was found.
  if (handle_) {
    Tq().archive_close(handle_->archive);
    delete handle_;
    handle_ = nullptr;
  }
  entries_.clear();
  solid_ = encrypted_ = false;
}

// Common part of both opens: the callers differ only in the open function they pass. A null and an
// empty password are treated alike.
ArcResult TqlBackend::OpenWith(const wchar_t* password, ExtractStats* stats, const OpenCall& open) {
  std::string utf8Password;
  const bool given = password && *password;
  if (given) utf8Password = ToUtf8(password);
  tq_open_options options{};
  options.password = given ? utf8Password.c_str() : nullptr;
  const double start = NowMs();
  tq_archive* archive = nullptr;
  int32_t r = open(options, &archive);
  // Only now, since options.password points into this text during the call.
  Wipe(utf8Password);
  if (r == TQ_OK && archive) return Opened(archive, given, start, stats);
  // A handle that came along with an error would otherwise leak; success without one is turned
  // into an internal error.
  if (archive) Tq().archive_close(archive);
  if (r == TQ_OK) r = TQ_INTERNAL_ERROR;
  return MapOpenResult(r, given);
}

ArcResult TqlBackend::Open(const std::wstring& path, const wchar_t* password, ExtractStats* stats) {
  Close();
  if (path.empty()) return ArcResult::Error;
  // Has to come before any use of Tq(), which dereferences the table unchecked. A missing library
  // is answered as Error.
  if (!Archiver()) return MapOpenResult(TQ_CANNOT_OPEN, false);
  const std::string utf8Path = ToUtf8(path);
  return OpenWith(password, stats, [&](const tq_open_options& options, tq_archive** archive) -> int32_t {
    try {
      return Tq().archive_open(utf8Path.c_str(), &options, nullptr, archive);
    } catch (const std::bad_alloc&) {
      return TQ_NO_MEMORY;
    } catch (...) {
      return TQ_INTERNAL_ERROR;
    }
  });
}

ArcResult TqlBackend::OpenMemory(const uint8_t* data, size_t size, const wchar_t* password, ExtractStats* stats) {
  Close();
  if (!data || size == 0) return ArcResult::NotArchive;
  if (!Archiver()) return MapOpenResult(TQ_CANNOT_OPEN, false);
  return OpenWith(password, stats, [&](const tq_open_options& options, tq_archive** archive) {
    return Tq().archive_open_memory(data, size, nullptr, &options, nullptr, archive);
  });
}

// Takes over the archive: it is either stored in handle_ or closed here. handle_ has to be set
// before BuildEntries, which reads through it.
ArcResult TqlBackend::Opened(tq_archive* archive, bool passwordGiven, double startMs, ExtractStats* stats) {
  auto* h = new (std::nothrow) Handle;
  if (!h) {
    Tq().archive_close(archive);
    return ArcResult::Error;
  }
  h->archive = archive;
  h->passwordGiven = passwordGiven;
  handle_ = h;
  if (stats) stats->openMs += NowMs() - startMs;
  BuildEntries(stats);
  return ArcResult::Ok;
}

void TqlBackend::BuildEntries(ExtractStats* stats) {
  const double start = NowMs();
  const uint64_t n = Tq().archive_count(handle_->archive);
  entries_.clear();
  entries_.reserve(static_cast<size_t>(std::min<uint64_t>(n, 0x100000000ULL)));
  for (uint64_t i = 0; i < n && i <= 0xFFFFFFFFULL; ++i) {
    tq_item_info info{};
    if (!Tq().archive_item(handle_->archive, i, &info)) continue;
    if (info.flags & (TQ_ITEM_FOLDER | TQ_ITEM_MAC_META)) continue;
    if (!info.path || !*info.path) continue;
    std::wstring name = Utf8ToWide(info.path);
    std::replace(name.begin(), name.end(), L'/', L'\\');
    if (HasDotDotSegment(name)) continue;
    EntryInfo e;
    // The library's own number, not the position in entries_. If item 0 is a folder and item 1 a
    // picture, entries_[0] has index 1, and that is what Extract expects.
    e.index = static_cast<uint32_t>(i);
    e.name = std::move(name);
    e.size = info.size;
    e.packedSize = info.packed_size;
    if (info.mtime >= kMinUnixTime && info.mtime <= kMaxUnixTime)
      e.modifiedTime = static_cast<uint64_t>(info.mtime * 10000000LL + static_cast<int64_t>(kUnixEpochTicks));
    // Encrypted items stay in the list here, unlike in the own readers, as a password may still
    // arrive through SetPassword.
    e.encrypted = (info.flags & TQ_ITEM_ENCRYPTED) != 0;
    entries_.push_back(std::move(e));
  }
  const uint32_t flags = Tq().archive_flags(handle_->archive);
  solid_ = (flags & TQ_ARCHIVE_SOLID) != 0;
  encrypted_ = (flags & (TQ_ARCHIVE_ENCRYPTED_LIST | TQ_ARCHIVE_HAS_ENCRYPTED)) != 0;
  if (stats) stats->listingMs += NowMs() - start;
}

void TqlBackend::SetPassword(const wchar_t* password) {
  if (!handle_ || !password || !*password) return;
  std::string utf8 = ToUtf8(password);
  Tq().archive_add_password(handle_->archive, utf8.c_str());
  // From here on a refusal is reported as WrongPassword instead of NeedPassword.
  handle_->passwordGiven = true;
  Wipe(utf8);
}

ArcResult TqlBackend::Extract(unsigned index, Buffer& out, ExtractStats* stats) {
  if (!handle_) return ArcResult::Error;
  if (index >= Tq().archive_count(handle_->archive)) return ArcResult::Error;
  tq_item_info info{};
  if (!Tq().archive_item(handle_->archive, index, &info)) return ArcResult::Error;
  // Refuses folders and oversized items before anything is unpacked. The result is checked again
  // after the read, because the record's size need not match the data.
  if (!WithinLimits(info)) return ArcResult::Failed;
  const double start = NowMs();
  uint8_t* bytes = nullptr;
  uint64_t size = 0;
  bool truncated = false;
  int32_t r;
  try {
    r = Tq().archive_read_item(handle_->archive, index, kMaxEntryBytes, nullptr, nullptr, &bytes, &size, &truncated);
  } catch (const std::bad_alloc&) {
    return ArcResult::Error;
  } catch (...) {
    return ArcResult::Failed;
  }
  if (r != TQ_OK) {
    // Error paths release whatever was handed over; bytes reach the caller only after the checks
    // below.
    if (bytes) Tq().free(bytes);
    return MapResult(r, handle_->passwordGiven, true);
  }
  if (!bytes || truncated || size < 1 || size > kMaxEntryBytes) {
    if (bytes) Tq().free(bytes);
    return ArcResult::Failed;
  }
  try {
    out.data = LibraryBytes(bytes);
  } catch (const std::bad_alloc&) {
    return ArcResult::Error;  // the shared pointer's constructor has released the bytes
  }
  out.size = static_cast<size_t>(size);
  if (stats) {
    stats->extractMs += NowMs() - start;
    stats->extractedBytes += size;
  }
  return ArcResult::Ok;
}

// Unpacks the wanted items in one library call and then passes them to sink in rising index order.
// All results are in memory together until that call returns, so the caller's choice of count sets
// the peak.
ArcResult TqlBackend::ExtractBatchSorted(const unsigned* indices, size_t count,
                                         const std::function<bool(unsigned, Buffer&&)>& sink, ExtractStats* stats) {
  if (!handle_) return ArcResult::Error;
  if (count == 0) return ArcResult::Ok;
  const uint64_t n = Tq().archive_count(handle_->archive);
  std::vector<uint32_t> kept;
  kept.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // Unknown and oversized items are dropped silently. The caller learns what is missing from
    // what sink receives.
    if (indices[i] >= n) continue;
    tq_item_info info{};
    if (!Tq().archive_item(handle_->archive, indices[i], &info)) continue;
    if (WithinLimits(info)) kept.push_back(indices[i]);
  }
  if (kept.empty()) return ArcResult::Failed;

  tq_read_options options;
  // Fills the whole structure, so it has to run before single fields are set.
  Tq().read_options_default(&options);
  options.max_bytes = kMaxEntryBytes;
  options.threads = 2;
  BatchResults batch;
  std::vector<BatchItem>& results = batch.items;
  const double start = NowMs();
  const int32_t r = Tq().archive_read_items(handle_->archive, kept.data(), kept.size(), &options, &OnItem, &batch,
                                          nullptr, nullptr, nullptr);
  if (stats) stats->extractMs += NowMs() - start;
  // Items are stored as they arrive, say 7, 2, 5, and are delivered as 2, 5, 7.
  std::stable_sort(results.begin(), results.end(),
                   [](const BatchItem& a, const BatchItem& b) { return a.index < b.index; });
  // The library's error counts only when nothing was unpacked; with some results, those are
  // delivered and only a cancellation is still reported.
  if (results.empty()) {
    if (r == TQ_CANCELLED) return ArcResult::Cancelled;
    if (r == TQ_BAD_PASSWORD) return handle_->passwordGiven ? ArcResult::WrongPassword : ArcResult::NeedPassword;
    return ArcResult::Failed;
  }
  for (size_t i = 0; i < results.size(); ++i) {
    Buffer buffer;
    // Nulls the list's pointer first, so that the list does not free the bytes a second time, even
    // if the next step throws.
    uint8_t* bytes = std::exchange(results[i].bytes, nullptr);
    try {
      buffer.data = LibraryBytes(bytes);  // on failure the constructor releases them
    } catch (const std::bad_alloc&) {
      // Once an item has been delivered the batch counts as a partial success; the rest is
      // released with the list.
      return i == 0 ? ArcResult::Error : ArcResult::Ok;
    }
    buffer.size = static_cast<size_t>(results[i].size);
    if (stats) stats->extractedBytes += results[i].size;
    if (!sink(results[i].index, std::move(buffer))) return ArcResult::Cancelled;
  }
  return r == TQ_CANCELLED ? ArcResult::Cancelled : ArcResult::Ok;
}

}  // namespace pellarc::detail
