/*
 * Walks a JPEG's segments from the start-of-image marker to the first scan or end marker,
 * gathering frame size, density and metadata in one pass. EXIF, XMP and gain-map data stay
 * pointers or views into the input, so those bytes must outlive the result; ICC chunks are copied
 * and joined after the walk. Fields are filled as segments turn up and are not cleared first, so
 * pass a fresh struct; a false return can leave it partly filled.
 */
#include "platform/imageio/JpegMarkers.h"

#include <cstring>

namespace plat::imageio {
namespace {
// sizeof counts the closing NUL, so comparing sizeof bytes also checks the terminator, and the
// payload starts right after it.
constexpr char kXmpSig[] = "http://ns.adobe.com/xap/1.0/";      // 28 chars + NUL
constexpr char kXmpExtSig[] = "http://ns.adobe.com/xmp/extension/";
constexpr char kIsoUrn[] = "urn:iso:std:iso:ts:21496:-1";

uint32_t Be32(const uint8_t* p, bool le) {
  return le ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
            : uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
uint32_t Be16(const uint8_t* p, bool le) { return le ? uint32_t(p[0] | p[1] << 8) : uint32_t(p[0] << 8 | p[1]); }

// Offset (from the MPF TIFF block) of the second image, relative to the block start.
size_t MpfSecond(const uint8_t* t, size_t n) {
  if (n < 8) return 0;
  bool le;
  if (t[0] == 'I' && t[1] == 'I') le = true;
  else if (t[0] == 'M' && t[1] == 'M') le = false;
  else return 0;
  const uint32_t ifd = Be32(t + 4, le);
  // Testing ifd > n first keeps n - ifd from wrapping.
  if (ifd > n || n - ifd < 2) return 0;
  const uint32_t count = Be16(t + ifd, le);
  for (uint32_t i = 0; i < count; ++i) {
    const size_t e = size_t(ifd) + 2 + size_t(i) * 12;
    if (e + 12 > n) break;
    if (Be16(t + e, le) != 0xB002) continue;
    const uint32_t bytes = Be32(t + e + 4, le), v = Be32(t + e + 8, le);
    // Two 16-byte records must fit; the second starts at v + 16 and holds its offset 8 bytes in.
    if (bytes < 32 || v > n || n - v < 32) return 0;
    return Be32(t + v + 16 + 8, le);
  }
  return 0;
}
}  // namespace

bool ReadJpegMarkers(const uint8_t* d, size_t n, JpegMarkers& out) {
  if (!d || n < 4 || d[0] != 0xFF || d[1] != 0xD8) return false;
  struct IccChunk {
    int seq;
    const uint8_t* p;
    size_t len;
  };
  std::vector<IccChunk> chunks;
  bool haveFrame = false;
  size_t pos = 2;
  while (pos + 4 <= n) {
    if (d[pos] != 0xFF) {
      ++pos;  // tolerate junk between segments
      continue;
    }
    const uint8_t m = d[pos + 1];
    // A run of 0xFF is fill: step one byte, so the last 0xFF pairs with the marker code.
    if (m == 0xFF) {
      ++pos;
      continue;
    }
    if (m == 0xD9 || m == 0xDA) break;
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      pos += 2;
      continue;
    }
    const size_t len = size_t(d[pos + 2]) << 8 | d[pos + 3];
    // The length counts its own two bytes: 00 10 means 16, so 14 payload bytes and a step of 18
    // from the marker. A segment running past the end stops the walk, keeping what came before.
    if (len < 2 || pos + 2 + len > n) break;
    const uint8_t* p = d + pos + 4;
    const size_t pl = len - 2;
    // C4, C8 and CC lie in the frame-header range but are not frame headers.
    if ((m >= 0xC0 && m <= 0xCF) && m != 0xC4 && m != 0xC8 && m != 0xCC && pl >= 6) {
      out.height = uint32_t(p[1]) << 8 | p[2];
      out.width = uint32_t(p[3]) << 8 | p[4];
      out.components = p[5];
      out.progressive = m == 0xC2 || m == 0xC6 || m == 0xCA || m == 0xCE;
      haveFrame = true;
    } else if (m == 0xE0 && pl >= 12 && std::memcmp(p, "JFIF\0", 5) == 0) {
      out.densityUnit = p[7];
      out.densityX = uint32_t(p[8]) << 8 | p[9];
      out.densityY = uint32_t(p[10]) << 8 | p[11];
    } else if (m == 0xE1 && pl > 6 && std::memcmp(p, "Exif\0\0", 6) == 0 && !out.exif) {
      out.exif = p + 6;
      out.exifSize = pl - 6;
      out.exifFacts = ReadExif(out.exif, out.exifSize);
    } else if (m == 0xE1 && pl > sizeof kXmpSig && std::memcmp(p, kXmpSig, sizeof kXmpSig) == 0) {
      out.xmp.emplace_back(reinterpret_cast<const char*>(p + sizeof kXmpSig), pl - sizeof kXmpSig);
    } else if (m == 0xE1 && pl > sizeof kXmpExtSig + 40 && std::memcmp(p, kXmpExtSig, sizeof kXmpExtSig) == 0) {
      const size_t skip = sizeof kXmpExtSig + 32 + 8;  // GUID, full length, offset
      out.xmp.emplace_back(reinterpret_cast<const char*>(p + skip), pl - skip);
    } else if (m == 0xE2 && pl > 14 && std::memcmp(p, "ICC_PROFILE\0", 12) == 0) {
      chunks.push_back({p[12], p + 14, pl - 14});
    } else if (m == 0xE2 && pl > 8 && std::memcmp(p, "MPF\0", 4) == 0 && !out.mpfSecondOffset) {
      // MPF offsets count from the TIFF block's first byte.
      const size_t base = size_t(p + 4 - d);
      const size_t rel = MpfSecond(p + 4, pl - 4);
      if (rel && base + rel + 4 <= n) out.mpfSecondOffset = base + rel;
    } else if (m == 0xE2 && pl >= sizeof kIsoUrn && std::memcmp(p, kIsoUrn, sizeof kIsoUrn) == 0) {
      out.isoGainMap = std::string_view(reinterpret_cast<const char*>(p + sizeof kIsoUrn), pl - sizeof kIsoUrn);
    } else if (m == 0xEE && pl >= 12 && std::memcmp(p, "Adobe", 5) == 0) {
      out.adobe = true;
      out.adobeTransform = p[11];
    }
    pos += 2 + len;
  }
  if (!chunks.empty()) {
    // Chunks are numbered from 1; assemble them in order, dropping a broken set.
    bool ok = true;
    std::vector<uint8_t> icc;
    // Every number from 1 to the chunk count must occur: 2, 1 is joined as 1, 2, while 1, 3 or a
    // repeated 1, 1 lacks 2 and leaves icc empty.
    for (size_t want = 1; want <= chunks.size() && ok; ++want) {
      bool found = false;
      for (const auto& c : chunks)
        if (size_t(c.seq) == want) {
          icc.insert(icc.end(), c.p, c.p + c.len);
          found = true;
          break;
        }
      ok = found;
    }
    if (ok) out.icc = std::move(icc);
  }
  return haveFrame && out.width > 0 && out.height > 0;
}

}  // namespace plat::imageio
