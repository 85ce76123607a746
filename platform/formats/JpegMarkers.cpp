/*
 * Collects what a JPEG says about itself before its first scan, in one pass over the segments.
 * ReadJpegMarkers matches each payload by marker and signature, gathers ICC chunks in a
 * JpegIccChunks that it assembles after the loop, and uses ReadMpfIndex and ReadMpEntry to locate
 * a second image. Apart from the assembled ICC profile, the byte ranges it reports are views into
 * the input, which must stay alive as long as they are used.
 */
#include "platform/formats/JpegMarkers.h"

#include <cstring>

#include "platform/formats/ByteOrder.h"
#include "platform/formats/TiffIfd.h"

namespace plat::formats {
namespace {
constexpr char kXmpSig[] = "http://ns.adobe.com/xap/1.0/";      // 28 chars + NUL
constexpr char kXmpExtSig[] = "http://ns.adobe.com/xmp/extension/";
constexpr char kIsoUrn[] = "urn:iso:std:iso:ts:21496:-1";

// Offset (from the MPF TIFF block) of the second image, relative to the block start.
size_t MpfSecond(const uint8_t* t, size_t n) {
  MpfIndex index;
  if (n < 8 || !ReadMpfIndex(t, n, index) || !index.hasEntryTable) return 0;
  MpEntry second;
  // Entry 1 is the second image, and it exists only when the table has 2 * 16 = 32 bytes. The
  // result 0 stands for none, which is also what a stored offset of 0 means.
  if (index.tableBytes < 32 || !ReadMpEntry(index, 1, second)) return 0;
  return second.dataOffset;
}

bool Contains(const uint8_t* p, size_t n, const char* text, size_t len) {
  if (n < len) return false;
  for (size_t i = 0; i + len <= n; ++i)
    if (std::memcmp(p + i, text, len) == 0) return true;
  return false;
}
}  // namespace

// Fills out as far as it gets, so a caller can look at magicOk and entriesFit itself: neither a
// wrong magic nor a truncated entry list makes this return false.
bool ReadMpfIndex(const uint8_t* t, size_t n, MpfIndex& out) {
  out = MpfIndex{};
  TiffView v;
  uint16_t magic = 0;
  if (!t || n < 8 || !ReadTiffHeader(t, n, v, magic)) return false;
  out.littleEndian = !v.bigEndian;
  out.tiff = t;
  out.size = n;
  out.magicOk = magic == 42;
  TiffIfd ifd;
  if (!ReadTiffIfd(v, v.U32(4), ifd)) return false;
  out.ifdEntries = ifd.count;
  out.entriesFit = ifd.Fits();
  for (uint32_t i = 0; i < ifd.whole; ++i) {
    const TiffIfdEntry e = TiffEntryAt(v, ifd, i);
    // When a tag is repeated, its first entry counts.
    if (e.tag == 0xB001 && !out.hasImageCount) {
      out.hasImageCount = true;
      out.imageCount = v.U32(e.field);
    } else if (e.tag == 0xB002 && !out.hasEntryTable) {
      out.hasEntryTable = true;
      out.tableBytes = e.count;
      out.tableOffset = v.U32(e.field);
    }
  }
  return true;
}

bool ReadMpEntry(const MpfIndex& index, uint32_t k, MpEntry& out) {
  if (!index.hasEntryTable || index.tableOffset > index.size) return false;
  // Worked out in 64 bits, so a large k or tableOffset cannot wrap past the checks. Entry k = 1
  // covers table bytes 16 to 31 and needs tableBytes of at least 32.
  const uint64_t at = uint64_t(index.tableOffset) + uint64_t(k) * 16;
  if (uint64_t(k) * 16 + 16 > index.tableBytes || at + 16 > index.size) return false;
  const TiffView v{index.tiff, index.size, !index.littleEndian};
  out.attributes = v.U32(at);
  out.size = v.U32(at + 4);
  out.dataOffset = v.U32(at + 8);
  return true;
}

void JpegIccChunks::Add(const uint8_t* p, size_t n) {
  if (!p || n < 14 || std::memcmp(p, "ICC_PROFILE\0", 12) != 0) return;
  const uint8_t seq = p[12], count = p[13];
  // Taken before the checks below, so even a chunk that is then refused changes the count Assemble
  // goes by.
  lastCount_ = count;
  if (seq == 0 || seq > count || n == 14 || data_[seq]) return;
  data_[seq] = p + 14;
  length_[seq] = n - 14;
  ++stored_;
}

std::vector<uint8_t> JpegIccChunks::Assemble() const {
  std::vector<uint8_t> profile;
  if (lastCount_ == 0 || lastCount_ != stored_) return profile;
  size_t total = 0;
  for (uint32_t s = 1; s <= lastCount_; ++s) {
    // The totals can agree while a number is missing: chunk 3 of 3 followed by chunk 1 of 2 stores
    // two chunks with a count of 2, but slot 2 is empty.
    if (!data_[s]) return profile;
    total += length_[s];
  }
  try {
    profile.reserve(total);
    for (uint32_t s = 1; s <= lastCount_; ++s) profile.insert(profile.end(), data_[s], data_[s] + length_[s]);
  } catch (...) {
    // Running out of memory gives the same empty result as an incomplete profile.
    profile.clear();
  }
  return profile;
}

// out is not cleared here. The tests that keep the first EXIF, XMP or MPF look at what it already
// holds, so pass a fresh JpegMarkers.
bool ReadJpegMarkers(const uint8_t* d, size_t n, JpegMarkers& out) {
  if (!d || n < 4 || d[0] != 0xFF || d[1] != 0xD8) return false;
  JpegIccChunks icc;
  bool haveFrame = false;
  size_t pos = 2;
  while (pos + 4 <= n) {
    if (d[pos] != 0xFF) {
      ++pos;  // tolerate junk between segments
      continue;
    }
    const uint8_t m = d[pos + 1];
    if (m == 0xFF) {
      ++pos;
      continue;
    }
    if (m == 0x00) {
      pos += 2;  // a stuffed zero, no marker: libjpeg passes it over as junk (found by fuzzing)
      continue;
    }
    if (m == 0xD9 || m == 0xDA) break;
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      pos += 2;
      continue;
    }
    const size_t len = bytes::Be16(d + pos + 2);
    // The length counts its own two bytes but not the marker. A segment that runs past the end
    // stops the walk, and what was found before it still counts.
    if (len < 2 || pos + 2 + len > n) break;
    const uint8_t* p = d + pos + 4;
    const size_t pl = len - 2;
    // C4, C8 and CC lie in the range of the frame headers but are not frames: they are Huffman
    // tables, a reserved code and arithmetic conditioning.
    if ((m >= 0xC0 && m <= 0xCF) && m != 0xC4 && m != 0xC8 && m != 0xCC && pl >= 6) {
      out.height = bytes::Be16(p + 1);
      out.width = bytes::Be16(p + 3);
      out.components = p[5];
      out.progressive = m == 0xC2 || m == 0xC6 || m == 0xCA || m == 0xCE;
      haveFrame = true;
    } else if (m == 0xE0 && pl >= 12 && std::memcmp(p, "JFIF\0", 5) == 0) {
      out.densityUnit = p[7];
      out.densityX = bytes::Be16(p + 8);
      out.densityY = bytes::Be16(p + 10);
    } else if (m == 0xE1 && pl > 6 && std::memcmp(p, "Exif\0\0", 6) == 0 && !out.exif) {
      out.exif = p + 6;
      out.exifSize = pl - 6;
      out.exifFacts = ReadExif(out.exif, out.exifSize);
    } else if (m == 0xE1 && pl > sizeof kXmpSig && std::memcmp(p, kXmpSig, sizeof kXmpSig) == 0) {
      out.xmp.emplace_back(reinterpret_cast<const char*>(p + sizeof kXmpSig), pl - sizeof kXmpSig);
      if (out.xmpMain.empty()) out.xmpMain = out.xmp.back();
    } else if (m == 0xE1 && pl > sizeof kXmpExtSig + 40 && std::memcmp(p, kXmpExtSig, sizeof kXmpExtSig) == 0) {
      const size_t skip = sizeof kXmpExtSig + 32 + 8;  // GUID, full length, offset
      out.xmp.emplace_back(reinterpret_cast<const char*>(p + skip), pl - skip);
    } else if (m == 0xE2 && pl >= 14 && std::memcmp(p, "ICC_PROFILE\0", 12) == 0) {
      icc.Add(p, pl);
    } else if (m == 0xE2 && pl > 8 && std::memcmp(p, "MPF\0", 4) == 0 && !out.mpfSecondOffset) {
      // MPF offsets count from the TIFF block's first byte.
      const size_t base = size_t(p + 4 - d);
      if (out.mpf.empty()) {
        out.mpf = std::string_view(reinterpret_cast<const char*>(p + 4), pl - 4);
        out.mpfOffset = base;
      }
      const size_t rel = MpfSecond(p + 4, pl - 4);
      // The four bytes at the target must lie inside the file. Until an offset passes, later MPF
      // segments are tried too, while mpf and mpfOffset stay with the first.
      if (rel && base + rel + 4 <= n) out.mpfSecondOffset = base + rel;
    }
    // This stands outside the chain above so that it looks at each APP2 segment, including those
    // already taken as ICC or MPF.
    if (m == 0xE2 && pl > 26 && Contains(p, pl < 64 ? pl : 64, kIsoUrn, sizeof kIsoUrn - 1)) out.isoUrnInHead = true;
    if (m == 0xE2 && pl >= sizeof kIsoUrn && std::memcmp(p, kIsoUrn, sizeof kIsoUrn) == 0) {
      out.isoGainMap = std::string_view(reinterpret_cast<const char*>(p + sizeof kIsoUrn), pl - sizeof kIsoUrn);
    } else if (m == 0xEE && pl >= 12 && std::memcmp(p, "Adobe", 5) == 0) {
      out.adobe = true;
      out.adobeTransform = p[11];
    }
    pos += 2 + len;
  }
  out.icc = icc.Assemble();
  return haveFrame && out.width > 0 && out.height > 0;
}

}  // namespace plat::formats
