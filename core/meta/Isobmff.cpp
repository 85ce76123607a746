/*
 * Finds Exif data inside ISO base media files and hands it to the TIFF readers. The top-level walk
 * stops at the first meta box, or at moov when the brand marks a CR3 file. In a meta box the item
 * information gives the id of the Exif item and the item location gives its extents, which are
 * fetched, joined and parsed; in moov the CMT boxes inside Canon's uuid box are parsed instead.
 * Bytes come through IsobmffSource::View, from memory or else from the file, so boxes beyond the
 * loaded part can still be reached. The extract functions run on memory alone and return raw TIFF
 * blocks.
 */
#include "core/meta/Isobmff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/meta/MetaDump.h"
#include "core/meta/TiffDirectories.h"
#include "platform/formats/BmffBoxes.h"
#include "platform/formats/ByteOrder.h"

namespace pellcore {
namespace {

constexpr uint64_t kViewCap = 524288;  // largest meta or moov payload looked at
constexpr int kMaxBoxes = 64;
constexpr uint8_t kCanonUuid[16] = {0x85, 0xC0, 0xB6, 0x87, 0x82, 0x0F, 0x11, 0xE0,
                                    0x81, 0x11, 0xF4, 0xCE, 0x46, 0x2B, 0x6A, 0x48};

using plat::bytes::Be16;
using plat::bytes::Be32;
using plat::formats::BmffBox;
using plat::formats::BmffBoxes;

bool AddNoWrap(uint64_t a, uint64_t b, uint64_t& sum) { return !__builtin_add_overflow(a, b, &sum); }

// Accepts just the two classic TIFF headers with magic 42. The raw copies of an Exif item rely on
// this test, since no parse confirms them.
bool StrictTiffHeader(const uint8_t* p, uint64_t n) {
  return n >= 4 && (std::memcmp(p, "MM\0\x2A", 4) == 0 || std::memcmp(p, "II\x2A\0", 4) == 0);
}

bool ExifPrefix(const uint8_t* p, uint64_t n) { return n >= 6 && std::memcmp(p, "Exif\0\0", 6) == 0; }

bool AnyTiffHeader(const uint8_t* p, uint64_t n) {
  bool le;
  uint16_t magic;
  return ReadTiffHeader(p, n, le, magic);
}

// Reads a big-endian field of 0, 2, 4 or 8 bytes at pos of data[0, end); false past the end.
bool ReadField(const uint8_t* data, uint64_t end, uint64_t& pos, unsigned width, uint64_t& out) {
  // A width of 0 means the field is absent from the item location table: its value is 0 and pos
  // does not move.
  if (width == 0) {
    out = 0;
    return true;
  }
  // Testing pos against end first keeps the subtraction from wrapping.
  if (pos > end || end - pos < width) return false;
  out = plat::formats::BmffField(data + pos, width);
  pos += width;
  return true;
}

// For data stored in idat, offset is first relative to that box and is rewritten to a file
// position before it is read.
struct Extent {
  uint64_t offset;
  uint64_t length;
};

// The HEIF step over the payload of the meta box, which starts at file position metaPos.
void ParseMetaBox(const IsobmffSource& src, uint64_t metaPos, uint64_t metaSize, ExifInfo& info,
                  MetaDump* dump, std::vector<uint8_t>* rawExif) {
  std::vector<uint8_t> viewScratch;
  const uint64_t viewSize = std::min(metaSize, kViewCap);
  const uint8_t* v = src.View(metaPos, viewSize, viewScratch);
  if (!v || viewSize < 12) return;

  uint64_t iinfPos = 0, iinfLen = 0, ilocPos = 0, ilocLen = 0, idatPos = 0, idatLen = 0;
  bool haveIinf = false, haveIloc = false;
  // The walk starts at 4 to step over the version and flags of the meta box. Positions are
  // relative to v, not to the file.
  for (const BmffBox& box : BmffBoxes(v, viewSize, 4)) {
    if (box.Is("iinf")) {
      iinfPos = box.body();
      iinfLen = box.bodySize();
      haveIinf = true;
    } else if (box.Is("iloc")) {
      ilocPos = box.body();
      ilocLen = box.bodySize();
      haveIloc = true;
    } else if (box.Is("idat")) {
      idatPos = box.body();
      idatLen = box.bodySize();
    }
  }
  // idat is not demanded here because only construction method 1 uses it.
  if (!haveIinf || iinfLen < 6 || !haveIloc || ilocLen == 0) return;

  // Item information: the first Exif item with a non-zero id.
  const uint8_t* inf = v + iinfPos;
  // Version 0 stores a 16-bit entry count, later versions a 32-bit one, so the first entry starts
  // at 6 or 8.
  uint64_t count = 0, entryPos = 0;
  if (inf[0] == 0) {
    count = Be16(inf + 4);
    entryPos = 6;
  } else {
    if (iinfLen < 8) return;
    count = Be32(inf + 4);
    entryPos = 8;
  }
  if (count == 0) return;
  uint32_t exifId = 0;
  for (const BmffBox& box : BmffBoxes(inf, iinfLen, entryPos, count)) {
    if (box.Is("infe") && box.bodySize() >= 12) {
      const uint8_t* e = inf + box.body();
      uint32_t id = 0;
      const uint8_t* type = nullptr;
      // After 4 bytes of version and flags come the id, a 2-byte protection index and the type. A
      // 2-byte id puts the type at 8, a 4-byte id at 10, which needs 14 bytes in all. Entries of
      // other versions are passed over.
      if (e[0] == 2) {
        id = Be16(e + 4);
        type = e + 8;
      } else if (e[0] == 3 && box.bodySize() >= 14) {
        id = Be32(e + 4);
        type = e + 10;
      }
      if (type && id != 0 && std::memcmp(type, "Exif", 4) == 0) exifId = id;
    }
    if (exifId != 0) break;
  }
  if (exifId == 0) return;

  // Item location of that item.
  if (ilocLen < 8) return;
  const uint8_t* loc = v + ilocPos;
  const unsigned version = loc[0];
  if (version > 2) return;
  // Each nibble is a field width in bytes: 44 hex in loc[4] means 4-byte offsets and 4-byte
  // lengths. The index width exists from version 1 on.
  const unsigned offSize = loc[4] >> 4, lenSize = loc[4] & 15, baseSize = loc[5] >> 4;
  const unsigned idxSize = version >= 1 ? (loc[5] & 15) : 0;
  for (unsigned s : {offSize, lenSize, baseSize, idxSize})
    if (s != 0 && s != 4 && s != 8) return;
  uint64_t items = 0, p = 0;
  if (version == 2) {
    if (ilocLen < 10) return;
    items = Be32(loc + 6);
    p = 10;
  } else {
    items = Be16(loc + 6);
    p = 8;
  }
  if (items == 0) return;
  bool found = false;
  uint64_t dref = 0, method = 0;
  Extent extents[4];
  size_t used = 0;
  // Entries vary in length, so those of other items must be read field by field too, just to bring
  // p to the next one.
  for (uint64_t i = 0; i < items && !found; ++i) {
    uint64_t id = 0, methodField = 0, drefField = 0, base = 0, extentCount = 0;
    if (!ReadField(loc, ilocLen, p, version == 2 ? 4 : 2, id)) return;
    if (version >= 1 && !ReadField(loc, ilocLen, p, 2, methodField)) return;
    if (!ReadField(loc, ilocLen, p, 2, drefField)) return;
    if (!ReadField(loc, ilocLen, p, baseSize, base)) return;
    if (!ReadField(loc, ilocLen, p, 2, extentCount)) return;
    const bool isExif = id == exifId;
    for (uint64_t x = 0; x < extentCount; ++x) {
      uint64_t index = 0, off = 0, len = 0;
      if (!ReadField(loc, ilocLen, p, idxSize, index)) return;
      if (!ReadField(loc, ilocLen, p, offSize, off)) return;
      if (!ReadField(loc, ilocLen, p, lenSize, len)) return;
      // Extents that are not kept have already been read above, which keeps p in step. Four are
      // kept at most.
      if (!isExif || len == 0 || used == 4) continue;
      uint64_t at = 0;
      if (!AddNoWrap(base, off, at)) return;  // a position that wraps names no byte
      extents[used++] = {at, len};
    }
    if (isExif) {
      found = true;
      dref = drefField;
      method = methodField & 15;
    }
  }
  if (!found || used == 0) return;
  // A non-zero data reference points outside this file, and methods above 1 locate data in other
  // ways than by file position or idat.
  if (dref != 0 || method > 1) {
    perf::Log("exif", "isobmff unsupported (dref=%u method=%u) — fallback", static_cast<unsigned>(dref),
              static_cast<unsigned>(method));
    return;
  }
  uint64_t total = 0;
  // The cap bounds the memory used for joining and also stops the sum from wrapping.
  for (size_t i = 0; i < used; ++i)
    if (!AddNoWrap(total, extents[i].length, total) || total > kViewCap) return;
  if (total < 8) return;

  if (method == 1) {
    for (size_t i = 0; i < used; ++i) {
      uint64_t end = 0;
      if (!AddNoWrap(extents[i].offset, extents[i].length, end) || end > idatLen) {
        perf::Log("exif", "isobmff idat out-of-range — fallback");
        return;
      }
      // With the meta payload at 40, the idat body at 200 within it and an extent at 10, the file
      // position becomes 250.
      extents[i].offset += metaPos + idatPos;  // both lie inside the viewed payload
    }
  }

  std::vector<uint8_t> scratch;
  const uint8_t* payload = nullptr;
  std::vector<uint8_t> joined;
  if (used == 1) {
    payload = src.View(extents[0].offset, extents[0].length, scratch);
  } else {
    joined.reserve(total);
    for (size_t i = 0; i < used; ++i) {
      // part may point into scratch, which the next View call overwrites, so each piece is
      // appended before the next is fetched.
      const uint8_t* part = src.View(extents[i].offset, extents[i].length, scratch);
      if (!part) return;
      joined.insert(joined.end(), part, part + extents[i].length);
    }
    payload = joined.data();
  }
  if (!payload) return;
  if (rawExif) CopyExifItemTiff(payload, total, *rawExif);
  ParseExifItemPayload(payload, total, info, dump);
}

// The uuid box has to be found within the first 512 KiB of the moov payload; beyond that no tags
// are read.
void ParseMoovBox(const IsobmffSource& src, uint64_t payloadPos, uint64_t payloadSize, ExifInfo& info,
                  MetaDump* dump) {
  std::vector<uint8_t> scratch;
  const uint64_t viewSize = std::min(payloadSize, kViewCap);
  const uint8_t* v = src.View(payloadPos, viewSize, scratch);
  uint64_t off = 0, len = 0;
  if (v && FindCr3CanonUuid(v, viewSize, off, len)) {
    ParseCr3CmtBoxes(v + off, len, info, dump, nullptr);
    return;
  }
  perf::Log("exif", "cr3 canon uuid not found — basic info only");
}

}  // namespace

// Returns count bytes at offset, or null if they cannot all be had. The pointer leads either into
// the loaded data or into scratch, so it holds only until scratch is next changed and while the
// source data lives.
const uint8_t* IsobmffSource::View(uint64_t offset, uint64_t count, std::vector<uint8_t>& scratch) const {
  uint64_t end = 0;
  if (count == 0 || !AddNoWrap(offset, count, end)) return nullptr;
  if (data && end <= size) return data + offset;
  if (!path) return nullptr;
  // pread takes a signed offset, so larger positions cannot be expressed.
  if (offset > static_cast<uint64_t>(INT64_MAX) || count > 4294967295ull) return nullptr;
  // Non-blocking open and a regular-file check: a FIFO under the image's name must not stall.
  const int fd = ::open(WideToUtf8(*path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st {};
  // The size is compared with the file before scratch grows, so a false length in a box cannot
  // cause an allocation larger than the file.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) < end) {
    ::close(fd);
    return nullptr;
  }
  scratch.resize(static_cast<size_t>(count));
  uint64_t done = 0;
  // pread may return fewer bytes than asked, hence the loop. An interrupted call is repeated; an
  // error or an early end of file leaves done short and the result null.
  while (done < count) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(count - done, 1073741824ull));
    const ssize_t r = ::pread(fd, scratch.data() + done, want, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<uint64_t>(r);
  }
  ::close(fd);
  return done == count ? scratch.data() : nullptr;
}

// A first size of 1 announces a 64-bit size after the type. Sizes 0 and 2 to 7 are refused, as no
// ftyp box can be that short and one running to the end leaves room for nothing else.
bool IsIsobmffContainer(const uint8_t* data, size_t size) {
  if (!data || size < 12 || std::memcmp(data + 4, "ftyp", 4) != 0) return false;
  const uint32_t first = Be32(data);
  return first == 1 || first >= 8;
}

bool IsCr3Container(const uint8_t* data, size_t size) {
  return IsIsobmffContainer(data, size) && std::memcmp(data + 8, "crx ", 4) == 0;
}

void ParseIsobmffContainer(const IsobmffSource& src, ExifInfo& info, MetaDump* dump,
                           std::vector<uint8_t>* rawExif) {
  // Boxes beyond memory are bounded by the file itself: a view past its end fails.
  const uint64_t limit = src.path ? UINT64_MAX : src.size;
  bool cr3 = false;
  uint64_t pos = 0;
  for (int i = 0; i < kMaxBoxes; ++i) {
    std::vector<uint8_t> scratch;
    // 16 bytes cover a header with a 64-bit size. The retry with 8 lets a short box at the very
    // end still be recognised.
    const uint8_t* h = src.View(pos, 16, scratch);
    const bool wide = h != nullptr;
    if (!h) h = src.View(pos, 8, scratch);
    if (!h) return;
    uint64_t size = 0, header = 0;
    if (!plat::formats::ReadBmffHeader(h, wide ? 16 : 8, size, header)) return;
    char type[4];
    std::memcpy(type, h + 4, 4);
    if (i == 0) {
      if (std::memcmp(type, "ftyp", 4) != 0) return;
      // The brand follows the header directly, so it sits at byte 8 only when the header has the
      // short form.
      if (wide && header == 8 && std::memcmp(h + 8, "crx ", 4) == 0) cr3 = true;
    }
    const bool isMeta = std::memcmp(type, "meta", 4) == 0;
    if (size == 0) {
      // Only a meta box may run to the end, and only to the end of what is in memory.
      if (!isMeta || pos > src.size || src.size - pos < header) return;
      size = src.size - pos;
    }
    // size >= header guarantees that every round moves forward, and size <= limit - pos keeps pos
    // within limit, so this subtraction cannot wrap in the next round.
    if (size < header || size > limit - pos) return;
    if (cr3 && std::memcmp(type, "moov", 4) == 0 && size >= header + 16) {
      ParseMoovBox(src, pos + header, size - header, info, dump);
      return;
    }
    if (isMeta) {
      if (size >= header + 4) ParseMetaBox(src, pos + header, size - header, info, dump, rawExif);
      return;
    }
    pos += size;
  }
}

// On success offset is relative to data and points past the 16-byte identifier. A matching box
// with fewer than 8 bytes after it ends the search with false.
bool FindCr3CanonUuid(const uint8_t* data, uint64_t size, uint64_t& offset, uint64_t& length) {
  for (const BmffBox& box : BmffBoxes(data, size, 0, kMaxBoxes)) {
    if (box.Is("uuid") && box.size >= box.header + 16 &&
        std::memcmp(data + box.body(), kCanonUuid, 16) == 0) {
      if (box.bodySize() - 16 < 8) return false;
      offset = box.body() + 16;
      length = box.bodySize() - 16;
      return true;
    }
  }
  return false;
}

// Feeds CMT1 through the full TIFF reader, but CMT2 and CMT4 directly to the Exif and GPS readers,
// because their first directory already is that sub-directory. If raw is given, it keeps the first
// block of each kind, while info and dump receive every one.
void ParseCr3CmtBoxes(const uint8_t* data, uint64_t size, ExifInfo& info, MetaDump* dump,
                      Cr3RawBlocks* raw) {
  bool anyRead = false;
  for (const BmffBox& box : BmffBoxes(data, size, 0, kMaxBoxes)) {
    const uint8_t* p = data + box.body();
    const uint64_t n = box.bodySize();
    if (box.Is("CMT1")) {
      if (raw && raw->ifd0Tiff.empty() && n >= 8 && AnyTiffHeader(p, n)) raw->ifd0Tiff.assign(p, p + n);
      anyRead |= ParseTiffBlock(p, n, info, dump);
    } else if ((box.Is("CMT2") || box.Is("CMT4")) && n >= 8 && AnyTiffHeader(p, n)) {
      const bool gps = box.Is("CMT4");
      if (raw) {
        std::vector<uint8_t>& keep = gps ? raw->gpsTiff : raw->exifTiff;
        if (keep.empty()) keep.assign(p, p + n);
      }
      // The first byte tells the order, 'I' for little-endian. The 32-bit value at 4 is the
      // position of the first directory, and 2 bytes must remain there for its entry count.
      TiffBlock block{p, n, p[0] == 'I'};
      const uint64_t d = block.U32(4);
      if (d < n && n - d >= 2) {
        if (gps)
          ParseGpsIfd(block, d, info);
        else
          ParseExifIfd(block, d, info);
        if (dump) EnumIfdTags(block, d, gps ? 2 : 1, *dump, nullptr, nullptr, nullptr);
        anyRead = true;
      }
    }
  }
  if (anyRead) info.containerParsed = true;
}

// An Exif item normally starts with a 4-byte offset, counted from just after itself, to the TIFF
// header. With offset 6 the header is at 10, behind an "Exif\0\0" prefix. If reading there fails,
// a prefix at that spot is skipped, and last the payload is taken as having no offset field at
// all.
void ParseExifItemPayload(const uint8_t* p, uint64_t n, ExifInfo& info, MetaDump* dump) {
  if (n < 8) return;
  const uint64_t off = Be32(p);
  // off + 12 is the offset field, the skipped bytes and an 8-byte TIFF header. off is 64 bits
  // wide, so the sum cannot wrap.
  if (n >= off + 12) {
    if (ParseTiffBlock(p + 4 + off, n - 4 - off, info, dump)) return;
    if (n - off - 4 > 6 && ExifPrefix(p + 4 + off, n - 4 - off) &&
        ParseTiffBlock(p + 10 + off, n - 10 - off, info, dump))
      return;
  }
  if (n > 14 && ExifPrefix(p, n))
    ParseTiffBlock(p + 6, n - 6, info, dump);
  else
    ParseTiffBlock(p, n, info, dump);
}

// Tries the same places in the same order as ParseExifItemPayload, but judges by the header alone.
// The copy runs to the end of the payload, and out is left untouched when no place fits.
void CopyExifItemTiff(const uint8_t* p, uint64_t n, std::vector<uint8_t>& out) {
  auto copyFrom = [&](uint64_t at) { out.assign(p + at, p + n); };
  if (n < 4) return;
  const uint64_t off = Be32(p);
  if (n >= off + 12 && StrictTiffHeader(p + 4 + off, n - 4 - off)) return copyFrom(4 + off);
  if (n >= off + 18 && ExifPrefix(p + 4 + off, n - 4 - off) && StrictTiffHeader(p + 10 + off, n - 10 - off))
    return copyFrom(10 + off);
  if (n >= 15 && ExifPrefix(p, n) && StrictTiffHeader(p + 6, n - 6)) return copyFrom(6);
  if (StrictTiffHeader(p, n)) return copyFrom(0);
}

// The result reports the container, not its contents: it is true, and containerParsed is set, even
// if no Exif item was found. An empty path limits reading to memory.
bool ParseExifIsobmff(const uint8_t* data, size_t size, const std::wstring& path, ExifInfo& info) {
  if (!data || size < 12 || !IsIsobmffContainer(data, size)) return false;
  IsobmffSource src{data, size, std::nullopt};
  if (!path.empty()) src.path = path;
  ParseIsobmffContainer(src, info, nullptr, nullptr);
  info.containerParsed = true;
  return true;
}

bool ExtractIsobmffExifTiff(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
  out.clear();
  if (!IsIsobmffContainer(data, size)) return false;
  // The walk needs a record to fill; this one is dropped, and only the raw copy counts.
  ExifInfo scratch;
  ParseIsobmffContainer(IsobmffSource{data, size, std::nullopt}, scratch, nullptr, &out);
  return !out.empty();
}

bool ExtractCr3ExifTiff(const uint8_t* data, size_t size, std::vector<uint8_t>& cmt1,
                        std::vector<uint8_t>& cmt2, std::vector<uint8_t>& cmt4) {
  cmt1.clear();
  cmt2.clear();
  cmt4.clear();
  if (!IsCr3Container(data, size)) return false;
  // The first moov box decides the result. Unlike ParseMoovBox, this walk does not apply kViewCap.
  for (const BmffBox& box : BmffBoxes(data, size, 0, kMaxBoxes)) {
    if (box.Is("moov")) {
      uint64_t off = 0, len = 0;
      if (!FindCr3CanonUuid(data + box.body(), box.bodySize(), off, len)) return false;
      Cr3RawBlocks raw;
      ExifInfo scratch;
      ParseCr3CmtBoxes(data + box.body() + off, len, scratch, nullptr, &raw);
      cmt1 = std::move(raw.ifd0Tiff);
      cmt2 = std::move(raw.exifTiff);
      cmt4 = std::move(raw.gpsTiff);
      // One block is enough for success, so callers must expect any of the other two to be empty.
      return !cmt1.empty() || !cmt2.empty() || !cmt4.empty();
    }
  }
  return false;
}

}  // namespace pellcore
