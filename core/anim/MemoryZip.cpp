/*
 * Lists and extracts the entries of an archive held in memory through the tq C interface. Opening
 * walks the items once and keeps a filtered list with normalised names; later queries answer from
 * that list, and only extraction goes back to the archive handle. Positions in the list and the
 * archive's own item numbers differ: a caller looks an entry up by position, then passes that
 * entry's index to extract it. Closing drops the handle and list together, and both reopening and
 * destruction go through it.
 */
#include "core/anim/MemoryZip.h"

#include <climits>
#include <string>

#include "core/PlatformUtil.h"
#include "tq/tq.h"

namespace pellcore {

namespace {

// Nothing a still frame needs is larger; it also bounds what a lying header can make us hold.
constexpr uint64_t kMaxEntryBytes = 256ull << 20;

// Ticks of 100 ns since 1601 from Unix seconds; 0 for an unknown or out-of-range time.
uint64_t FileTimeOf(int64_t unixSeconds) {
  // Unix time 0 becomes 11644473600 * 10000000 = 116444736000000000 ticks.
  constexpr int64_t kEpochDelta = 11644473600;  // seconds from 1601 to 1970
  if (unixSeconds == INT64_MIN || unixSeconds < -kEpochDelta) return 0;
  // Keeps the sum times 10000000 within the signed 64-bit range.
  if (unixSeconds > (INT64_MAX / 10000000) - kEpochDelta) return 0;
  return uint64_t(unixSeconds + kEpochDelta) * 10000000ull;
}

// Compares whole segments between backslashes: "a\..\b" is caught, "a..b" is not. Slashes must
// already be turned into backslashes.
bool HasDotDotSegment(const std::wstring& name) {
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find(L'\\', start);
    if (end == std::wstring::npos) end = name.size();
    if (end - start == 2 && name.compare(start, 2, L"..") == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

MemoryZip::~MemoryZip() { Close(); }

pellarc::ArcResult MemoryZip::OpenFromMemory(const uint8_t* data, size_t size, const wchar_t*,
                                             pellarc::ExtractStats*) {
  Close();
  if (!data || size == 0) return pellarc::ArcResult::Error;
  tq_archive* a = nullptr;
  const tq_result r = tq_archive_open_memory(data, size, nullptr, nullptr, nullptr, &a);
  if (r != TQ_OK || !a) {
    // A handle that came back together with an error is still closed here, as archive_ never takes
    // it over.
    if (a) tq_archive_close(a);
    return r == TQ_NOT_ARCHIVE ? pellarc::ArcResult::NotArchive
           : r == TQ_BAD_PASSWORD ? pellarc::ArcResult::NeedPassword
                                  : pellarc::ArcResult::Failed;
  }
  archive_ = a;
  const uint32_t flags = tq_archive_flags(a);
  encrypted_ = (flags & (TQ_ARCHIVE_ENCRYPTED_LIST | TQ_ARCHIVE_HAS_ENCRYPTED)) != 0;
  const uint64_t count = tq_archive_count(a);
  for (uint64_t i = 0; i < count && i <= UINT32_MAX; ++i) {
    tq_item_info info{};
    // An item that cannot be described is left out; the rest of the archive stays usable.
    if (!tq_archive_item(a, i, &info)) continue;
    if (info.flags & (TQ_ITEM_FOLDER | TQ_ITEM_MAC_META)) continue;
    pellarc::EntryInfo e;
    // The archive's number, not the position in entries_: if item 0 is a folder, the first listed
    // entry has index 1. The loop bound keeps i within 32 bits.
    e.index = uint32_t(i);
    e.name = Utf8ToWide(info.path ? info.path : "");
    for (wchar_t& c : e.name)
      if (c == L'/') c = L'\\';
    if (HasDotDotSegment(e.name)) continue;
    e.size = info.size;
    e.packedSize = info.packed_size;
    e.modifiedTime = FileTimeOf(info.mtime);
    e.encrypted = (info.flags & TQ_ITEM_ENCRYPTED) != 0;
    if (e.encrypted) encrypted_ = true;
    entries_.push_back(std::move(e));
  }
  return pellarc::ArcResult::Ok;
}

void MemoryZip::Close() {
  // The null test and the reset below make a repeated Close harmless.
  if (archive_) tq_archive_close(archive_);
  archive_ = nullptr;
  entries_.clear();
  encrypted_ = false;
}

bool MemoryZip::IsEncrypted() const { return encrypted_; }

const pellarc::EntryInfo& MemoryZip::Entry(size_t position) const {
  // A position out of range yields the default-constructed entry. The reference into entries_
  // holds only until the next Close or open.
  return position < entries_.size() ? entries_[position] : empty_;
}

pellarc::ArcResult MemoryZip::Extract(unsigned index, pellarc::Buffer& out, pellarc::ExtractStats*) {
  out = {};
  if (!archive_) return pellarc::ArcResult::Error;
  uint8_t* data = nullptr;
  uint64_t size = 0;
  bool truncated = false;
  const tq_result r = tq_archive_read_item(archive_, index, kMaxEntryBytes, nullptr, nullptr, &data, &size, &truncated);
  // An entry cut off at kMaxEntryBytes counts as a failure, so no partial data is handed out.
  if (r != TQ_OK || truncated) {
    if (data) tq_free(data);
    return r == TQ_BAD_PASSWORD ? pellarc::ArcResult::NeedPassword
           : r == TQ_CANCELLED  ? pellarc::ArcResult::Cancelled
                                : pellarc::ArcResult::Failed;
  }
  if (!data) return pellarc::ArcResult::Ok;  // an empty entry
  try {
    out.data = std::shared_ptr<uint8_t[]>(data, [](uint8_t* p) { tq_free(p); });
  } catch (...) {
    tq_free(data);
    return pellarc::ArcResult::Error;
  }
  out.size = size_t(size);
  return pellarc::ArcResult::Ok;
}

}  // namespace pellcore
