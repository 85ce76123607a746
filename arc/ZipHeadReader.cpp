/*
 * Turns a ZIP's central directory into a vector of records, then uses one record to find and
 * return the leading bytes of its entry. FromDescriptor hands the descriptor to Impl, whose Parse
 * must succeed before a reader exists, so the other methods work on a filled record list.
 * ExtractHead checks the caller's size and name against the record, goes through the local header
 * to the data, and copies or inflates up to the requested length. File contents are fetched
 * through ReadAt, which depends on the fileSize that Parse sets first.
 */
#include "arc/ZipHeadReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <vector>

#include "arc/ArchiveBackend.h"
#include "platform/formats/ByteOrder.h"

namespace pellarc::detail {
namespace {

using plat::bytes::Le16;
using plat::bytes::Le32;
using plat::bytes::Le64;

constexpr uint32_t kEndSig = 0x06054B50, kLocatorSig = 0x07064B50, kEnd64Sig = 0x06064B50,
                   kCentralSig = 0x02014B50, kLocalSig = 0x04034B50;
// The end record is 22 fixed bytes plus a comment with a 16-bit length, so a window of this size
// reaches it even behind the longest comment.
constexpr uint64_t kTailBytes = 65535 + 22 + 128;
constexpr uint64_t kMaxDirectory = 0x10000000;  // 256 MiB
constexpr uint64_t kMaxRecords = 1000000;
constexpr uint64_t kHashStart = 0x14650FB0739D0383ULL, kHashPrime = 0x100000001B3ULL;

// Folding '/' into '\\' lets a listing name match a directory name that uses the other separator.
// ZipNameHash and ExtractHead both go through here, so their results stay comparable.
uint64_t HashStep(uint64_t h, uint8_t b) {
  if (b == '/') b = '\\';
  return (h ^ b) * kHashPrime;
}

}  // namespace

uint64_t ZipNameHash(const uint8_t* bytes, size_t n) {
  uint64_t h = kHashStart;
  for (size_t i = 0; i < n; ++i) h = HashStep(h, bytes[i]);
  return h;
}

struct ZipHeadReader::Impl {
  struct Rec {
    uint64_t size = 0, packedSize = 0, localHeaderOffset = 0, nameHash = 0;
    uint16_t method = 0;
    // asciiName records whether the raw name bytes can be compared with a wide string one
    // character per byte.
    bool encrypted = false, asciiName = false;
  };
  int fd = -1;
  uint64_t fileSize = 0;
  std::vector<Rec> recs;

  ~Impl() {
    if (fd >= 0) ::close(fd);
  }

  // Subtracting from fileSize instead of adding to offset keeps huge offsets from wrapping: with
  // 100 bytes in the file, offset 90 and n 20 fail because 20 > 10. A read that ends early, as
  // when the file has shrunk, is a failure and not a partial success.
  bool ReadAt(uint64_t offset, void* buffer, size_t n) const {
    if (n == 0) return true;
    if (offset > fileSize || n > fileSize - offset) return false;
    auto* out = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < n) {
      const size_t chunk = std::min<size_t>(n - done, 16u << 20);
      const ssize_t got = ::pread(fd, out + done, chunk, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    }
    return true;
  }

  bool Parse();
};

bool ZipHeadReader::Impl::Parse() {
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size < 1) return false;
  fileSize = static_cast<uint64_t>(st.st_size);
  // Below 22 bytes no end record fits; the backward scan also needs this for its starting index
  // not to be negative.
  if (fileSize <= 21) return false;
  const uint64_t tailSize = std::min(fileSize, kTailBytes);
  const uint64_t tailStart = fileSize - tailSize;
  std::vector<uint8_t> tail(static_cast<size_t>(tailSize));
  if (!ReadAt(tailStart, tail.data(), tail.size())) return false;

  // The end record whose comment reaches exactly the end of the file.
  int64_t found = -1;
  for (int64_t i = static_cast<int64_t>(tailSize) - 22; i >= 0; --i) {
    const uint8_t* p = tail.data() + i;
    if (Le32(p) != kEndSig) continue;
    // Signature bytes can also occur inside a comment, so the length must agree too: in a
    // 1000-byte file with a 10-byte comment, a record at 968 fits, as 968 + 22 + 10 = 1000.
    if (tailStart + static_cast<uint64_t>(i) + 22 + Le16(p + 20) == fileSize) {
      found = i;
      break;
    }
  }
  if (found < 0) return false;
  const uint8_t* end = tail.data() + found;
  const uint64_t endOffset = tailStart + static_cast<uint64_t>(found);
  const uint64_t disk = Le16(end + 4), startDisk = Le16(end + 6);
  if ((disk != 0 && disk != 0xFFFF) || (startDisk != 0 && startDisk != 0xFFFF)) return false;
  uint64_t count = Le16(end + 10), dirSize = Le32(end + 12), dirOffset = Le32(end + 16);
  // A saturated field means the real value is in the ZIP64 end record, found through the 20-byte
  // locator directly before this record. All three values are then taken from there, not just the
  // saturated one.
  if (count == 0xFFFF || dirSize == 0xFFFFFFFF || dirOffset == 0xFFFFFFFF) {
    if (endOffset < 20) return false;
    uint8_t locator[20];
    if (!ReadAt(endOffset - 20, locator, sizeof locator)) return false;
    if (Le32(locator) != kLocatorSig || Le32(locator + 16) != 1) return false;
    uint8_t end64[56];
    if (!ReadAt(Le64(locator + 8), end64, sizeof end64)) return false;
    if (Le32(end64) != kEnd64Sig) return false;
    count = Le64(end64 + 32);
    dirSize = Le64(end64 + 40);
    dirOffset = Le64(end64 + 48);
  }
  // These limits come before the directory buffer and the record list are allocated, so sizes
  // claimed by the file can't demand unbounded memory. An archive without entries is refused here
  // as well.
  if (dirSize < 1 || dirSize > kMaxDirectory || count < 1 || count > kMaxRecords) return false;
  if (dirOffset > fileSize || dirSize > fileSize - dirOffset) return false;

  std::vector<uint8_t> dir(static_cast<size_t>(dirSize));
  if (!ReadAt(dirOffset, dir.data(), dir.size())) return false;
  recs.reserve(static_cast<size_t>(count));
  uint64_t pos = 0;
  while (recs.size() < count) {
    // pos stays at or below dirSize because each step is checked before it is added, so this
    // subtraction can't wrap.
    if (dirSize - pos < 46) return false;
    const uint8_t* h = dir.data() + pos;
    if (Le32(h) != kCentralSig) return false;
    const uint64_t nameLength = Le16(h + 28), extraLength = Le16(h + 30), commentLength = Le16(h + 32);
    if (nameLength + extraLength + commentLength > dirSize - pos - 46) return false;
    Rec rec;
    const uint64_t flags = Le16(h + 8);
    rec.method = static_cast<uint16_t>(Le16(h + 10));
    rec.encrypted = (flags & 0x41) != 0;
    rec.packedSize = Le32(h + 20);
    rec.size = Le32(h + 24);
    rec.localHeaderOffset = Le32(h + 42);
    uint64_t diskStart = Le16(h + 34);
    const uint8_t* name = h + 46;
    rec.nameHash = ZipNameHash(name, static_cast<size_t>(nameLength));
    rec.asciiName = std::all_of(name, name + nameLength, [](uint8_t c) { return c < 0x80; });
    const bool bigSize = rec.size == 0xFFFFFFFF, bigPacked = rec.packedSize == 0xFFFFFFFF,
               bigOffset = rec.localHeaderOffset == 0xFFFFFFFF, bigDisk = diskStart == 0xFFFF;
    if (bigSize || bigPacked || bigOffset || bigDisk) {
      const uint8_t* x = name + nameLength;
      uint64_t left = extraLength;
      bool got = false;
      while (left >= 4) {
        const uint64_t id = Le16(x), len = Le16(x + 2);
        if (len > left - 4) return false;
        if (id == 1) {
          // The ZIP64 extra holds just the saturated fields, in a fixed order. With size and
          // offset saturated, need is 16: size is read at v and the offset 8 bytes later.
          const uint64_t need = 8 * (int(bigSize) + int(bigPacked) + int(bigOffset)) + (bigDisk ? 4 : 0);
          if (len < need) return false;
          const uint8_t* v = x + 4;
          if (bigSize) rec.size = Le64(v), v += 8;
          if (bigPacked) rec.packedSize = Le64(v), v += 8;
          if (bigOffset) rec.localHeaderOffset = Le64(v), v += 8;
          if (bigDisk) diskStart = Le32(v);
          got = true;
          break;
        }
        x += 4 + len;
        left -= 4 + len;
      }
      // A saturated field without its ZIP64 value leaves the record unusable, and one such record
      // fails the whole parse.
      if (!got) return false;
    }
    if (diskStart != 0) return false;
    recs.push_back(rec);
    pos += 46 + nameLength + extraLength + commentLength;
  }
  return true;
}

ZipHeadReader::ZipHeadReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipHeadReader::~ZipHeadReader() = default;

size_t ZipHeadReader::RecordCount() const { return impl_->recs.size(); }

uint64_t ZipHeadReader::RecordSize(unsigned index) const {
  return index < impl_->recs.size() ? impl_->recs[index].size : 0;
}

std::unique_ptr<ZipHeadReader> ZipHeadReader::FromDescriptor(int fd) {
  try {
    auto impl = std::make_unique<Impl>();
    // From here on Impl owns the descriptor, so a failed parse or an exception closes it too.
    impl->fd = fd;
    if (!impl->Parse()) return nullptr;  // closes the descriptor
    return std::unique_ptr<ZipHeadReader>(new ZipHeadReader(std::move(impl)));
  } catch (...) {
    return nullptr;
  }
}

std::unique_ptr<ZipHeadReader> ZipHeadReader::Create(const std::wstring& path) {
  const int fd = OpenRegularFileRead(path, nullptr);
  if (fd < 0) return nullptr;
  // Heads are small; reading far ahead of them is wasted.
  posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  return FromDescriptor(fd);
}

// Requests that don't match or aren't supported return NotAvailable before the file is read. out
// is assigned just before Ok, so the other results leave it as it was.
ArcResult ZipHeadReader::ExtractHead(unsigned index, uint64_t expectedSize, const std::wstring& name,
                                     uint64_t maxBytes, Buffer& out) {
  const Impl& im = *impl_;
  if (maxBytes == 0 || index >= im.recs.size()) return ArcResult::NotAvailable;
  const Impl::Rec& rec = im.recs[index];
  if (rec.size != expectedSize) return ArcResult::NotAvailable;
  if (rec.asciiName) {
    uint64_t h = kHashStart;
    bool ascii = true;
    for (wchar_t c : name) {
      if (static_cast<uint32_t>(c) >= 128) ascii = false;
      h = HashStep(h, static_cast<uint8_t>(c & 0xFF));
    }
    // The check is skipped when either name has a non-ASCII character, since the raw bytes and the
    // wide characters then need not correspond.
    if (ascii && h != rec.nameHash) return ArcResult::NotAvailable;
  }
  // The mask clears bit 3, so methods 0 (stored) and 8 (deflate) pass, while 9 leaves 1 and is
  // refused.
  if (rec.encrypted || (rec.method & 0xFFF7) != 0 || expectedSize == 0 || rec.packedSize == 0)
    return ArcResult::NotAvailable;

  uint8_t local[30];
  if (rec.localHeaderOffset > im.fileSize || im.fileSize - rec.localHeaderOffset < 30) return ArcResult::Error;
  if (!im.ReadAt(rec.localHeaderOffset, local, sizeof local)) return ArcResult::Error;
  if (Le32(local) != kLocalSig) return ArcResult::Failed;
  // The local header has its own name and extra lengths, which may differ from the central
  // record's, so the data position must come from these.
  const uint64_t dataStart = rec.localHeaderOffset + 30 + Le16(local + 26) + Le16(local + 28);
  if (dataStart >= im.fileSize) return ArcResult::Failed;
  const uint64_t n = std::min(maxBytes, rec.size);

  if (rec.method == 0) {
    const uint64_t want = std::min(n, rec.packedSize);
    // Bounds the allocation by the file's size, since a stored head can't be longer than the file.
    if (want > im.fileSize) return ArcResult::Error;
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[want]);
    if (!bytes || !im.ReadAt(dataStart, bytes.get(), static_cast<size_t>(want))) return ArcResult::Error;
    out.data = std::shared_ptr<uint8_t[]>(bytes.release(), std::default_delete<uint8_t[]>());
    out.size = static_cast<size_t>(want);
    return ArcResult::Ok;
  }

  if (n > kMaxEntryBytes) return ArcResult::Error;
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[n]);
  if (!bytes) return ArcResult::Error;
  z_stream z{};
  // Negative window bits select raw deflate, as ZIP data carries no zlib header; 15 allows the
  // full 32 KiB window.
  if (inflateInit2(&z, -15) != Z_OK) return ArcResult::Error;
  struct Ender {
    z_stream* z;
    ~Ender() { inflateEnd(z); }
  } ender{&z};
  z.next_out = bytes.get();
  z.avail_out = static_cast<uInt>(n);
  uint64_t readPos = dataStart;
  uint64_t remaining = std::min(rec.packedSize, im.fileSize - dataStart);
  std::vector<uint8_t> chunk;
  bool firstRead = true;
  while (z.avail_out > 0) {
    if (z.avail_in == 0) {
      if (remaining == 0) break;
      // The first read is sized from the head wanted, so a small one is normally served at once: n
      // = 4096 asks for up to 36864 bytes. Later reads take up to 64 KiB.
      const uint64_t take = std::min<uint64_t>(remaining, firstRead ? n + 32768 : 65536);
      firstRead = false;
      try {
        chunk.resize(static_cast<size_t>(take));
      } catch (const std::bad_alloc&) {
        return ArcResult::Error;
      }
      if (!im.ReadAt(readPos, chunk.data(), chunk.size())) return ArcResult::Error;
      readPos += take;
      remaining -= take;
      z.next_in = chunk.data();
      z.avail_in = static_cast<uInt>(take);
    }
    const int r = inflate(&z, Z_NO_FLUSH);
    if (r == Z_STREAM_END) break;
    // Input that runs out before the stream ends is accepted here, and what was inflated so far is
    // returned as a shorter head.
    if (r == Z_BUF_ERROR && z.avail_in == 0 && remaining == 0) break;
    if (r != Z_OK && r != Z_BUF_ERROR) return ArcResult::Failed;
  }
  const uint64_t produced = n - z.avail_out;
  if (produced == 0) return ArcResult::Failed;
  out.data = std::shared_ptr<uint8_t[]>(bytes.release(), std::default_delete<uint8_t[]>());
  out.size = static_cast<size_t>(produced);
  return ArcResult::Ok;
}

}  // namespace pellarc::detail
