// The facade's own small ALZ and EGG readers, used when the archiver library refuses such a
// file, and the bounded walk that decides whether the library may see an ALZ file at all.
#include <iconv.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "arc/ArchiveBackend.h"

namespace pellarc::detail {
namespace {

constexpr uint32_t kAlzArchive = 0x015A4C41;  // "ALZ\1"
constexpr uint32_t kAlzFile = 0x015A4C42;     // "BLZ\1"
constexpr uint32_t kAlzEnd1 = 0x015A4C43, kAlzEnd2 = 0x025A4C43, kAlzEnd3 = 0x035A4C43;
constexpr uint64_t kMaxWalkedRecords = 999999;
constexpr size_t kMaxListed = 1000000;

constexpr uint32_t kEggHead = 0x41474745;  // "EGGA"
constexpr uint32_t kEggFile = 0x0A8590E3, kEggName = 0x0A8591AC, kEggEncrypt = 0x08D1470F,
                   kEggComment = 0x04C63672, kEggSolid = 0x24E5A060, kEggSplit = 0x24F5A262,
                   kEggWindows = 0x2C86950B, kEggEnd = 0x08E28222, kEggBlock = 0x02B50C13;

// Reads n bytes, at most 8, as a little-endian number, going from the highest byte down. The bytes
// 41 4C 5A 01 give 0x015A4C41, which is kAlzArchive.
uint64_t Le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

bool IsAlzEnd(uint32_t m) { return m == kAlzEnd1 || m == kAlzEnd2 || m == kAlzEnd3; }
// The ALZ descriptor's upper four bits give the width of each size field in bytes. A width of 0, a
// record without size fields, is handled by the callers before they ask here.
bool ValidWidth(unsigned w) { return w == 1 || w == 2 || w == 4 || w == 8; }

// Reads of a file through a 4 KiB window; after a failed read every byte reads as 0.
class PreadReader {
 public:
  PreadReader(int fd, uint64_t size) : fd_(fd), size_(size) {}
  bool Failed() const { return failed_; }
  uint8_t Byte(uint64_t off) {
    if (failed_) return 0;
    if (off >= size_) {
      // The failure sticks, so a caller can read several fields in a row and ask Failed() once, as
      // long as it does so before trusting a result.
      failed_ = true;
      return 0;
    }
    // The window holds the bytes from start_ up to start_ + length_. The first comparison also
    // keeps the subtraction from wrapping when the offset lies before the window.
    if (off < start_ || off - start_ >= length_) Fill(off);
    return failed_ ? 0 : window_[off - start_];
  }
  uint64_t Uint(uint64_t off, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | Byte(off + static_cast<uint64_t>(i));
    return v;
  }
  uint32_t U32(uint64_t off) { return static_cast<uint32_t>(Uint(off, 4)); }
  uint16_t U16(uint64_t off) { return static_cast<uint16_t>(Uint(off, 2)); }

 private:
  void Fill(uint64_t off) {
    // Byte has already checked that off is below size_, so want is at least 1 and a read of 0
    // bytes means the file has become shorter.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof window_, size_ - off));
    ssize_t got;
    do {
      got = ::pread(fd_, window_, want, static_cast<off_t>(off));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      failed_ = true;
      return;
    }
    start_ = off;
    length_ = static_cast<uint64_t>(got);
  }

  int fd_;
  uint64_t size_;
  uint64_t start_ = 0, length_ = 0;
  bool failed_ = false;
  uint8_t window_[4096];
};

// After an end mark: a record with 8-byte sizes hidden further on whose data would wrap.
bool HiddenRecordWraps(PreadReader& r, uint64_t from, uint64_t size) {
  if (size < 35) return false;  // no such record fits, and size - 35 would wrap
  // A record with 8-byte sizes takes 35 bytes before its name: 13 fixed, 6 more and two sizes of
  // 8. Stopping at size - 35 keeps these reads inside the file.
  for (uint64_t v = from; v <= size - 35 && !r.Failed(); ++v) {
    // The one-byte test comes first because this loop visits every offset of the tail, and few of
    // them need the full mark read.
    if (r.Byte(v) != 0x42 || r.U32(v) != kAlzFile) continue;
    const uint8_t desc = r.Byte(v + 11);
    if ((desc >> 4) != 8) continue;
    const uint64_t packed = r.Uint(v + 19, 8);
    // What lies between the fixed part and the data: the name, and 12 more bytes when the lowest
    // descriptor bit marks the record as encrypted.
    const uint64_t extra = uint64_t(r.U16(v + 4)) + ((desc & 1) ? 12 : 0);
    if (extra > size - (v + 35)) continue;
    const uint64_t dataStart = v + 35 + extra;
    // Compares without adding, since the sum itself would wrap. With dataStart at 100, a packed
    // size of 2^64 - 16 exceeds 2^64 - 101 and is caught.
    if (packed > UINT64_MAX - dataStart) return true;
  }
  return false;
}

}  // namespace

// Needs at least 4 readable bytes. Answers 1 for an archive head, 2 for data that begins with a
// file record or an end mark, and 0 for anything else.
int AlzBackend::ClassifyHead(const uint8_t* head) {
  const uint32_t m = static_cast<uint32_t>(Le(head, 4));
  if (m == kAlzArchive) return 1;
  if (m == kAlzFile || IsAlzEnd(m)) return 2;
  return 0;
}

// Walks the record chain by its headers alone and never reads packed data, apart from the scan
// after an end mark. False keeps the file from the library: a size that would wrap the position,
// too many records or a failed read. A chain that merely breaks off or meets an unknown mark ends
// the walk and answers true.
bool AlzBackend::PreflightSafe(const std::wstring& path) {
  uint64_t size = 0;
  const int fd = OpenRegularFileRead(path, &size);
  if (fd < 0) return true;  // the library will report it
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (size == 0) return true;
  PreadReader r(fd, size);
  uint64_t pos = 0;
  if (r.U32(0) == kAlzArchive) {
    if (size < 8) return false;
    pos = 8;
  }
  bool first = true;
  uint64_t previous = pos, records = 0;
  // The position never passes size, because each step is checked against the bytes left before it
  // is added; without that, size - pos would wrap and the loop would run on.
  while (!r.Failed() && size - pos >= 4) {
    if (!first && pos <= previous) return false;
    if (records > kMaxWalkedRecords) return false;
    first = false;
    previous = pos;
    const uint32_t mark = r.U32(pos);
    if (mark == kAlzArchive) {
      if (size - pos < 8) break;
      pos += 8;
      continue;
    }
    if (IsAlzEnd(mark)) {
      if (HiddenRecordWraps(r, pos + 4, size)) return false;
      break;
    }
    if (mark != kAlzFile) break;
    ++records;
    // Leaves the loop unless at least 13 bytes remain, the length of the fixed part, so size - p
    // below cannot wrap.
    if (size - pos - 4 <= 8) break;
    const uint64_t nameLength = r.U16(pos + 4);
    const uint8_t desc = r.Byte(pos + 11);
    const unsigned w = desc >> 4;
    uint64_t p = pos + 13, packed = 0;
    if (w != 0) {
      if (!ValidWidth(w) || size - p < 2 * w + 6) break;
      packed = r.Uint(p + 6, static_cast<int>(w));
      // Skips 6 bytes and two sizes of w bytes each. With w = 4 that is 14, so the name starts 27
      // bytes after the mark.
      p += 6 + 2 * w;
    }
    if (size - p < nameLength) break;
    p += nameLength;
    if (desc & 1) {
      if (size - p < 12) break;
      p += 12;
    }
    // The two tests differ on purpose: a sum that wraps could send a reader backwards and refuses
    // the file, while a size that only runs past the end is plain truncation and just stops the
    // walk.
    if (packed > UINT64_MAX - p) return false;
    if (packed > size - p) break;
    pos = p + packed;
  }
  // After a failed read the bytes come back as 0, which looks like an unknown mark and ends the
  // loop quietly; the flag tells that case from a real end.
  return !r.Failed();
}

// Takes files of 1 byte to 2 GiB. On false the vector may hold part of the data or zeros, so the
// caller has to discard it, as Load does through Close.
bool ReadWholeFile(const std::wstring& path, std::vector<uint8_t>& bytes) {
  uint64_t size = 0;
  const int fd = OpenRegularFileRead(path, &size);
  if (fd < 0) return false;
  bool ok = size >= 1 && size <= 0x80000000ULL;
  if (ok) {
    try {
      bytes.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
      ok = false;
    }
  }
  uint64_t done = 0;
  while (ok && done < size) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(size - done, 16u << 20));
    const ssize_t got = ::read(fd, bytes.data() + done, chunk);
    // An interrupted read is repeated; a read of 0 means the file shrank after its size was taken,
    // and the comparison at the end then answers false.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<uint64_t>(got);
  }
  ::close(fd);
  return ok && done == size;
}

// Decodes bytes into one wide character per code point, with U+FFFD for what cannot be decoded. An
// unknown encoding gives an empty text, and both walks skip entries without a name.
std::wstring MbToWide(const char* bytes, int length, const char* encoding) {
  if (!bytes || length <= 0) return {};
  iconv_t cd = iconv_open("UTF-32LE", encoding);
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  // One input byte yields at most one character of 4 bytes in the encodings used here, and a
  // replacement stands for at least one byte, so this is always enough room.
  std::vector<uint8_t> room(static_cast<size_t>(length) * 4);
  char* in = const_cast<char*>(bytes);
  size_t inLeft = static_cast<size_t>(length);
  char* out = reinterpret_cast<char*>(room.data());
  size_t outLeft = room.size();
  while (inLeft > 0) {
    if (iconv(cd, &in, &inLeft, &out, &outLeft) != static_cast<size_t>(-1)) break;
    // Saved at once, before another call can change errno. At this point iconv has moved the input
    // pointer up to the sequence it could not convert.
    const int err = errno;
    if ((err == EILSEQ || err == EINVAL) && outLeft >= 4) {
      static const uint8_t kReplacement[4] = {0xFD, 0xFF, 0, 0};
      std::memcpy(out, kReplacement, 4);
      out += 4;
      outLeft -= 4;
    }
    if (err != EILSEQ) break;  // an incomplete sequence at the end, or no room
    // Steps over one byte and tries again from the next. The UTF-8 bytes 61 FF 62 thus become 'a',
    // U+FFFD, 'b'.
    ++in;
    --inLeft;
  }
  iconv_close(cd);
  const size_t produced = (room.size() - outLeft) / 4;
  std::wstring text(produced, L'\0');
  for (size_t i = 0; i < produced; ++i) {
    uint32_t c = static_cast<uint32_t>(Le(room.data() + 4 * i, 4));
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    text[i] = static_cast<wchar_t>(c);
  }
  return text;
}

// Unpacks one raw Deflate stream whose unpacked size is known beforehand. The out buffer is
// changed only on success.
bool InflateRaw(const uint8_t* src, size_t srcSize, uint64_t outSize, Buffer& out) {
  if (!src || srcSize == 0 || srcSize > 0xFFFFFFFFULL || outSize == 0 || outSize > kMaxEntryBytes ||
      uint64_t(srcSize) * kMaxRatio < outSize)
    return false;
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[outSize]);
  if (!bytes) return false;
  z_stream z{};
  // Negative window bits select raw Deflate, without the zlib header and checksum; 15 is the
  // largest window, 32 KiB.
  if (inflateInit2(&z, -15) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(src);
  z.avail_in = static_cast<uInt>(srcSize);
  z.next_out = bytes.get();
  z.avail_out = static_cast<uInt>(outSize);
  const int r = inflate(&z, Z_FINISH);
  const uint64_t produced = z.total_out;
  inflateEnd(&z);
  // A single call has to reach the end of the stream and fill the buffer exactly. A stream that is
  // cut short, or that holds more or less than the header stated, fails here.
  if (r != Z_STREAM_END || produced != outSize) return false;
  out.data = std::shared_ptr<uint8_t[]>(bytes.release(), std::default_delete<uint8_t[]>());
  out.size = static_cast<size_t>(outSize);
  return true;
}

void OwnReader::Close() {
  // Swapping with an empty vector gives the memory back; clear() would keep the capacity, here up
  // to 2 GiB.
  std::vector<uint8_t>().swap(bytes_);
  entries_.clear();
  items_.clear();
  encrypted_ = false;
}

// Brings the whole file into memory, where it stays until Close, because Extract later reads the
// items from it by offset.
ArcResult OwnReader::Load(const std::wstring& path, ExtractStats* stats) {
  Close();
  const double start = NowMs();
  if (!ReadWholeFile(path, bytes_)) {
    Close();
    return ArcResult::Error;
  }
  if (stats) stats->openMs += NowMs() - start;
  return ArcResult::Ok;
}

void OwnReader::List(const std::wstring& name, const Item& item) {
  EntryInfo e;
  // The index is the position in entries_ and items_ alike. Both have to grow together, since
  // Extract uses the number it is given directly on items_.
  e.index = static_cast<uint32_t>(entries_.size());
  e.name = name;
  e.size = item.unpackedSize;
  e.packedSize = item.packedSize;
  items_.push_back(item);
  entries_.push_back(std::move(e));
}

// Turns an empty list into a reason. If all files were encrypted the answer is NeedPassword; one
// plain file among them is enough for Ok, and the encrypted ones are left out.
ArcResult OwnReader::Listed(double startMs, ExtractStats* stats) const {
  if (stats) stats->listingMs += NowMs() - startMs;
  if (!entries_.empty()) return ArcResult::Ok;
  return encrypted_ ? ArcResult::NeedPassword : ArcResult::NotArchive;
}

ArcResult OwnReader::Extract(unsigned index, Buffer& out, ExtractStats* stats) {
  if (index >= items_.size()) return ArcResult::Error;
  const Item& item = items_[index];
  if (item.encrypted) return ArcResult::NeedPassword;
  // The offset is tested first so that the subtraction cannot wrap.
  if (item.dataOffset > bytes_.size() || item.packedSize > bytes_.size() - item.dataOffset) return ArcResult::Failed;
  const double start = NowMs();
  const uint8_t* data = bytes_.data() + item.dataOffset;
  Buffer result;
  // The number that stands for Deflate differs between formats and comes from the backend; 0 means
  // stored in both.
  if (item.method == DeflateMethod()) {
    if (!InflateRaw(data, static_cast<size_t>(item.packedSize), item.unpackedSize, result)) return ArcResult::Failed;
  } else if (item.method == 0) {
    if (item.packedSize < 1 || item.packedSize > kMaxEntryBytes) return ArcResult::Failed;
    std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[item.packedSize]);
    if (!copy) return ArcResult::Error;
    // Stored data is copied so that the caller's buffer stays valid after Close frees the file.
    std::memcpy(copy.get(), data, static_cast<size_t>(item.packedSize));
    result.data = std::shared_ptr<uint8_t[]>(copy.release(), std::default_delete<uint8_t[]>());
    result.size = static_cast<size_t>(item.packedSize);
  } else {
    return ArcResult::Failed;
  }
  if (stats) {
    stats->extractMs += NowMs() - start;
    stats->extractedBytes += result.size;
  }
  out = std::move(result);
  return ArcResult::Ok;
}

// The password is not used: encrypted files are counted by the walks but never listed.
ArcResult OwnReader::Open(const std::wstring& path, const wchar_t*, ExtractStats* stats) {
  const ArcResult loaded = Load(path, stats);
  if (loaded != ArcResult::Ok) return loaded;
  entries_.clear();
  items_.clear();
  encrypted_ = false;
  const double start = NowMs();
  Walk();
  return Listed(start, stats);
}

// Follows the same record layout as PreflightSafe, but over the loaded bytes and collecting
// entries. Damage ends the walk and keeps what was listed up to there.
void AlzBackend::Walk() {
  const uint64_t size = bytes_.size();
  const uint8_t* b = bytes_.data();
  if (size < 8 || Le(b, 4) != kAlzArchive) return;
  uint64_t pos = 8;
  bool first = true;
  uint64_t previous = pos;
  while (size - pos >= 4 && entries_.size() < kMaxListed) {
    if (!first && pos <= previous) break;
    first = false;
    previous = pos;
    const uint32_t mark = static_cast<uint32_t>(Le(b + pos, 4));
    if (mark == kAlzArchive) {
      if (size - pos < 8) break;
      pos += 8;
      continue;
    }
    // End marks leave the loop here too, as does a record too short for its 13 fixed bytes.
    if (mark != kAlzFile || size - pos < 13) break;
    const uint64_t nameLength = Le(b + pos + 4, 2);
    const uint8_t attribute = b[pos + 6];
    const uint8_t desc = b[pos + 11];
    const unsigned w = desc >> 4;
    uint64_t p = pos + 13;
    Item item;
    if (w != 0) {
      if (!ValidWidth(w) || size - p < 6 + 2 * w) break;
      item.method = b[p];
      item.packedSize = Le(b + p + 6, static_cast<int>(w));
      // The packed size comes first and the unpacked one follows it directly. With w = 4 and p =
      // 13 they are read at 19 and 23, and the name starts at 27.
      item.unpackedSize = Le(b + p + 6 + w, static_cast<int>(w));
      p += 6 + 2 * w;
    }
    if (size - p < nameLength) break;
    std::wstring name = MbToWide(reinterpret_cast<const char*>(b + p), static_cast<int>(nameLength), "CP949");
    // Has to happen before HasDotDotSegment, which splits at backslashes only and would let "../x"
    // through.
    std::replace(name.begin(), name.end(), L'/', L'\\');
    p += nameLength;
    const bool encrypted = desc & 1;
    if (encrypted) {
      if (size - p < 12) break;
      p += 12;
    }
    if (item.packedSize > size - p) break;
    item.dataOffset = p;
    // Set before the filters, so that each continue below goes on with the next record and not
    // with this one again.
    pos = p + item.packedSize;
    if (name.empty() || (attribute & 0x10) || item.packedSize == 0 || HasDotDotSegment(name)) continue;
    if (encrypted) {
      encrypted_ = true;  // counted, never listed
      continue;
    }
    List(name, item);
  }
}

void EggBackend::Walk() {
  const uint64_t size = bytes_.size();
  const uint8_t* b = bytes_.data();
  if (size < 14 || Le(b, 4) != kEggHead) return;
  uint64_t pos = 14;
  std::wstring name;
  // The first two belong to the current file and are reset by each file mark; the other two gather
  // over the whole archive for the solid case at the end.
  bool fileEncrypted = false, fileDone = false, solid = false, anyEncrypted = false;
  while (entries_.size() <= kMaxWalkedRecords && size - pos >= 4) {
    const uint32_t mark = static_cast<uint32_t>(Le(b + pos, 4));
    if (mark == kEggFile) {
      if (size - pos < 16) break;
      name.clear();
      fileEncrypted = fileDone = false;
      pos += 16;
    } else if (mark == kEggName || mark == kEggEncrypt || mark == kEggComment || mark == kEggSolid ||
               mark == kEggSplit || mark == kEggWindows) {
      if (size - pos < 7) break;
      // These records share one head: the mark, one byte, then a 2-byte length at offset 5, with
      // the content from offset 7. Records that are not needed can so be skipped by length.
      const uint64_t extra = Le(b + pos + 5, 2);
      if (size - pos - 7 < extra) break;
      if (mark == kEggName) {
        if (extra < 1 || extra > 4095) break;
        name = MbToWide(reinterpret_cast<const char*>(b + pos + 7), static_cast<int>(extra), "UTF-8");
        std::replace(name.begin(), name.end(), L'/', L'\\');
      } else if (mark == kEggEncrypt && extra != 0) {
        // Whatever the method byte says (0 is ZipCrypto): the data is not plain.
        fileEncrypted = anyEncrypted = true;
      } else if (mark == kEggSolid) {
        solid = true;
      }
      pos += 7 + extra;
    } else if (mark == kEggEnd) {
      pos += 4;
    } else if (mark == kEggBlock) {
      if (size - pos < 18) break;
      Item item;
      item.method = b[pos + 4];
      item.unpackedSize = Le(b + pos + 6, 4);
      item.packedSize = Le(b + pos + 10, 4);
      uint64_t data = pos + 18;
      // An end mark may stand between the block head and its data. For a block at 100 with the
      // mark at 118 and 50 packed bytes, the data starts at 122 and the next record at 172.
      if (size - data >= 4 && Le(b + data, 4) == kEggEnd) data += 4;
      if (item.packedSize > size - data) break;
      item.dataOffset = data;
      pos = data + item.packedSize;
      if (item.packedSize == 0 || name.empty() || fileDone) continue;
      fileDone = true;  // later blocks of the same file are not listed
      if (fileEncrypted) {
        encrypted_ = true;
        continue;
      }
      if (!HasDotDotSegment(name)) List(name, item);
    } else {
      break;
    }
  }
  // One stream holds every file of a solid archive, behind all the headers: no block here is
  // one file's, so nothing is listed (an encrypted stream still answers as encrypted).
  if (solid) {
    entries_.clear();
    items_.clear();
    encrypted_ = encrypted_ || anyEncrypted;
  }
}

}  // namespace pellarc::detail
