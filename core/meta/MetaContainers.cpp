/*
 * Recognises an image in memory by its leading bytes, walks its segments or chunks and hands each
 * metadata block to its reader. ParseExifFull dispatches; MRW and RAF are first reduced to the
 * TIFF block or JPEG they embed. The JPEG, PNG and WebP walkers fill a shared ExifInfo, and pass
 * XMP and ICC data on only when given a dump. AI text is settled by a Finish call after the walk.
 * A block that overruns the data ends the walk, and what was found before it is kept.
 */
#include "core/meta/MetaContainers.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/meta/AiMetadata.h"
#include "core/meta/IccSummary.h"
#include "core/meta/Isobmff.h"
#include "core/meta/LegacyText.h"
#include "core/meta/MetaDump.h"
#include "core/meta/TiffDirectories.h"
#include "core/meta/XmpFlatten.h"
#include "platform/formats/PngChunks.h"

namespace pellcore {
namespace {

constexpr char kXmpHeader[] = "http://ns.adobe.com/xap/1.0/";             // + NUL: 29 bytes
constexpr char kXmpExtendedHeader[] = "http://ns.adobe.com/xmp/extension/";  // + NUL: 35 bytes
constexpr char kXmpPngKeyword[] = "XML:com.adobe.xmp";
// Segments beyond this number are ignored, which bounds the memory needed to join a JPEG profile.
constexpr size_t kIccChunkLimit = 64;
constexpr uint64_t kIccMin = 132;
// 8 MiB. Only the joined JPEG profile is held to this upper bound; WebP checks just the lower one.
constexpr uint64_t kIccMax = 8388608;

using plat::bytes::Be32;
using plat::bytes::Le32;

// The length test comes first, so the comparison stays inside the n bytes.
bool StartsWith(const uint8_t* p, uint64_t n, const void* prefix, size_t len) {
  return n >= len && std::memcmp(p, prefix, len) == 0;
}

// Position of the first NUL in [from, n), or n.
uint64_t FindNul(const uint8_t* p, uint64_t from, uint64_t n) {
  if (from >= n) return n;
  const void* z = std::memchr(p + from, 0, static_cast<size_t>(n - from));
  return z ? static_cast<uint64_t>(static_cast<const uint8_t*>(z) - p) : n;
}

void StoreCut(std::string& slot, const uint8_t* p, uint64_t n) {
  slot.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(std::min<uint64_t>(n, kAiTextLimit)));
}

// Expects an iTXt payload: keyword and NUL (18 bytes), compression flag, method, language and NUL,
// translated keyword and NUL, then the packet.
void DumpPngXmp(const uint8_t* c, uint64_t n, MetaDump& dump) {
  if (n < 21 || std::memcmp(c, kXmpPngKeyword, 18) != 0) return;  // the keyword and its NUL
  // A compressed packet is not inflated, only recorded; its count takes in everything after the
  // method byte.
  if (c[18] != 0) {
    dump.hasXmp = true;
    dump.xmpBytes += n - 20;
    return;
  }
  const uint64_t lang = FindNul(c, 20, n);
  if (lang == n) return;
  const uint64_t translated = FindNul(c, lang + 1, n);
  if (translated == n) return;
  FlattenXmpPacket(c + translated + 1, static_cast<size_t>(n - translated - 1), dump);
}

// Payload: profile name, NUL, method byte, compressed profile. The profile is not inflated, so its
// name serves as the description and iccBytes is the compressed size.
void DumpPngIcc(const uint8_t* c, uint64_t n, MetaDump& dump) {
  if (dump.hasIcc) return;
  const uint64_t k = FindNul(c, 0, n);
  // Also catches a missing NUL: FindNul then returns n, and n + 2 exceeds n.
  if (k + 2 > n) return;
  dump.hasIcc = true;
  dump.iccCompressed = true;
  dump.iccBytes = n - k - 2;
  std::wstring name = AcpOrUtf8ToWide(c, static_cast<size_t>(k));
  if (!name.empty()) dump.icc.emplace_back(L"desc", std::move(name));
}

// Segments may stand in the file in any order, so they are sorted by sequence number before
// joining; equal numbers keep file order. Offsets must already have been checked against data, as
// ParseJpegContainer does.
void SummarizeJpegIcc(const uint8_t* data, std::vector<IccChunk>& chunks, MetaDump& dump) {
  std::stable_sort(chunks.begin(), chunks.end(),
                   [](const IccChunk& a, const IccChunk& b) { return a.seq < b.seq; });
  uint64_t total = 0;
  for (const IccChunk& c : chunks) total += c.length;  // at most 64 segments of 64 KiB
  if (total < kIccMin || total > kIccMax) return;
  std::vector<uint8_t> profile;
  profile.reserve(static_cast<size_t>(total));
  for (const IccChunk& c : chunks) profile.insert(profile.end(), data + c.offset, data + c.offset + c.length);
  SummarizeIccProfile(profile.data(), profile.size(), dump);
}

}  // namespace

void CollectPngAiText(const char* type, const uint8_t* c, uint64_t n, AiChunks& chunks) {
  const uint64_t k = FindNul(c, 0, n);
  if (k == n) return;
  const size_t slot = AiSlotOfKeyword(std::string_view(reinterpret_cast<const char*>(c), static_cast<size_t>(k)));
  // The first chunk that fills a slot wins; later ones with the same keyword are ignored.
  if (slot == kAiSlotCount || !chunks.slots[slot].empty()) return;
  std::string& out = chunks.slots[slot];
  if (std::memcmp(type, "tEXt", 4) == 0) {
    if (k < n) StoreCut(out, c + k + 1, n - k - 1);
  } else if (std::memcmp(type, "zTXt", 4) == 0) {
    if (k + 2 <= n && c[k + 1] == 0) InflateBounded(c + k + 2, static_cast<size_t>(n - k - 2), out);
  } else if (k + 3 < n) {  // iTXt
    // After the keyword come flag, method, language and NUL, translated keyword and NUL, then the
    // text, which is plain when the flag is 0.
    const uint8_t flag = c[k + 1], method = c[k + 2];
    const uint64_t lang = FindNul(c, k + 3, n);
    if (lang == n) return;
    const uint64_t translated = FindNul(c, lang + 1, n);
    if (translated == n) return;
    const uint64_t text = translated + 1;
    if (flag == 0)
      StoreCut(out, c + text, n - text);
    else if (method == 0)
      InflateBounded(c + text, static_cast<size_t>(n - text), out);
  }
}

bool ParseJpegContainer(const uint8_t* d, uint64_t n, ExifInfo& info, MetaDump* dump) {
  if (!d || n < 4 || d[0] != 0xFF || d[1] != 0xD8) return false;
  std::vector<IccChunk> icc;
  if (n >= 6) {
    uint64_t p = 2;
    while (p <= n - 4 && d[p] == 0xFF) {
      const uint8_t m = d[p + 1];
      // EOI or SOS: what follows SOS is image data, not a chain of length-prefixed segments.
      if (m == 0xD9 || m == 0xDA) break;
      // The stored length counts its own two bytes but not the marker. A length of 16 means 14
      // payload bytes and the next marker at p + 18.
      const uint64_t len = static_cast<uint64_t>(d[p + 2]) << 8 | d[p + 3];
      if (len < 2 || len > n - p - 2) break;
      const uint8_t* c = d + p + 4;
      const uint64_t cn = len - 2;
      // The TIFF block starts after marker (2), length (2) and "Exif\0\0" (6), hence p + 10; len -
      // 8 removes the length field and that prefix.
      if (m == 0xE1 && len >= 14 && StartsWith(c, cn, "Exif\0\0", 6)) {
        ParseTiffBlock(d + p + 10, len - 8, info, dump);
      } else if (m == 0xE1 && dump && len >= 31 && StartsWith(c, cn, kXmpHeader, sizeof kXmpHeader)) {
        FlattenXmpPacket(d + p + 33, static_cast<size_t>(len - 31), *dump);
      } else if (m == 0xE1 && dump && len >= 37 &&
                 StartsWith(c, cn, kXmpExtendedHeader, sizeof kXmpExtendedHeader)) {
        dump->xmpExtended = true;
      } else if (m == 0xE2 && dump && len >= 16 && StartsWith(c, cn, "ICC_PROFILE", 12)) {
        // After the 12-byte identifier come the sequence number, c[12], and the segment total,
        // which is not used. Profile bytes start at c + 14, which is p + 18.
        if (icc.size() < kIccChunkLimit) icc.push_back({c[12], p + 18, len - 16});
      } else if (m == 0xFE && len != 2 && info.aiRaw.empty()) {
        // Generation parameters go to aiRaw, other text to the comment if that is still empty.
        // Once aiRaw is filled, later comment segments are skipped.
        std::wstring text = AcpOrUtf8ToWide(c, static_cast<size_t>(cn));
        if (text.find(L"Steps:") != std::wstring::npos || text.find(L"Negative prompt:") != std::wstring::npos)
          info.aiRaw = std::move(text);
        else if (!text.empty() && info.comment.empty())
          info.comment = std::move(text);
      }
      p += 2 + len;
    }
  }
  if (dump && !icc.empty() && !dump->hasIcc) SummarizeJpegIcc(d, icc, *dump);
  FinishNonPngAi(info);
  info.containerParsed = true;
  return true;
}

bool ParsePngContainer(const uint8_t* d, uint64_t n, ExifInfo& info, MetaDump* dump) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (!d || n < 20 || std::memcmp(d, kSignature, 8) != 0) return false;
  AiChunks chunks;
  plat::formats::WalkPngChunks(d, size_t(n), [&](const plat::formats::PngChunkView& chunk) {
    // Returning false ends the walk, here at a truncated chunk and below after IEND.
    if (!chunk.complete) return false;
    const uint64_t len = chunk.length;
    const char* type = reinterpret_cast<const char*>(chunk.type);
    const uint8_t* c = chunk.payload;
    if (std::memcmp(type, "eXIf", 4) == 0) {
      if (len >= 8) ParseTiffBlock(c, len, info, dump);
    } else if (dump && std::memcmp(type, "iTXt", 4) == 0) {
      DumpPngXmp(c, len, *dump);
    } else if (dump && std::memcmp(type, "iCCP", 4) == 0) {
      DumpPngIcc(c, len, *dump);
    }
    // An iTXt chunk is offered here even after DumpPngXmp has seen it; the keyword decides who
    // uses it.
    const bool text = std::memcmp(type, "tEXt", 4) == 0 || std::memcmp(type, "zTXt", 4) == 0 ||
                      std::memcmp(type, "iTXt", 4) == 0;
    if (text && len > 0) CollectPngAiText(type, c, len, chunks);
    return std::memcmp(type, "IEND", 4) != 0;
  });
  FinishPngAi(chunks, info, dump);
  info.containerParsed = true;
  return true;
}

bool ParseWebPContainer(const uint8_t* d, uint64_t n, ExifInfo& info, MetaDump* dump) {
  if (!d || n < 16 || std::memcmp(d, "RIFF", 4) != 0 || std::memcmp(d + 8, "WEBP", 4) != 0) return false;
  uint64_t pos = 12;
  while (pos <= n - 8) {
    const uint8_t* type = d + pos;
    const uint64_t b = Le32(d + pos + 4);
    const uint64_t at = pos + 8;
    if (b > n - at) break;
    const uint8_t* c = d + at;
    const bool exif = std::memcmp(type, "EXIF", 4) == 0 && b >= 8;
    if (exif) {
      // The TIFF block may come with or without the JPEG-style prefix, so both forms are accepted.
      if (StartsWith(c, b, "Exif\0\0", 6))
        ParseTiffBlock(c + 6, b - 6, info, dump);
      else
        ParseTiffBlock(c, b, info, dump);
      // Without a dump no other chunk type is of use, so the walk can end at the first Exif chunk.
      if (!dump) break;
    } else if (dump && std::memcmp(type, "XMP ", 4) == 0 && b > 0) {
      FlattenXmpPacket(c, static_cast<size_t>(b), *dump);
    } else if (dump && std::memcmp(type, "ICCP", 4) == 0 && b >= kIccMin && !dump->hasIcc) {
      SummarizeIccProfile(c, static_cast<size_t>(b), *dump);
    }
    // RIFF pads chunks to even length: a 5-byte chunk is followed by one pad byte.
    pos = at + b + (b & 1);
  }
  FinishNonPngAi(info);
  info.containerParsed = true;
  return true;
}

// The preview's offset and length are big-endian at bytes 84 and 88. A length running past the
// data is cut to fit, and the outputs are set only on success.
bool FindRafJpegSpan(const uint8_t* d, size_t n, uint64_t& offset, uint64_t& length) {
  if (!d || n < 92 || std::memcmp(d, "FUJIFILMCCD-RAW ", 16) != 0) return false;
  const uint64_t off = Be32(d + 84), stored = Be32(d + 88);
  if (off < 92 || stored < 8) return false;
  // off >= n is tested first because n - off would wrap otherwise.
  if (off >= n || n - off < 2 || d[off] != 0xFF || d[off + 1] != 0xD8) return false;
  const uint64_t len = std::min<uint64_t>(n - off, stored);
  if (len < 8) return false;
  offset = off;
  length = len;
  return true;
}

// Walks blocks made of a 4-byte name, a big-endian length and a payload, looking for TTW. The
// 64-bit 8ull keeps the header size from overflowing when added.
bool FindMrwTiffBlock(const uint8_t* d, uint64_t n, uint64_t& offset, uint64_t& length) {
  static const uint8_t kMagic[4] = {0x00, 'M', 'R', 'M'};
  static const uint8_t kTtw[4] = {0x00, 'T', 'T', 'W'};
  if (!d || n < 16 || std::memcmp(d, kMagic, 4) != 0) return false;
  const uint64_t areaEnd = std::min<uint64_t>(n, 8ull + Be32(d + 4));
  uint64_t pos = 8;
  // Empty blocks still advance by 8, and the count bounds the walk.
  for (int i = 0; i < 32; ++i) {
    if (pos > areaEnd || areaEnd - pos < 8) return false;
    const uint64_t blen = Be32(d + pos + 4);
    const uint64_t start = pos + 8;
    if (std::memcmp(d + pos, kTtw, 4) == 0) {
      // TTW is cut at the end of the data, not at areaEnd, whereas a block to be skipped must fit
      // within areaEnd.
      const uint64_t len = std::min<uint64_t>(blen, n - start);
      if (len < 8) return false;
      offset = start;
      length = len;
      return true;
    }
    if (blen > areaEnd - start) return false;
    pos = start + blen;
  }
  return false;
}

bool FindMrwTiffSpan(const uint8_t* d, size_t n, uint64_t& offset, uint64_t& length) {
  uint64_t off = 0, len = 0;
  if (!d || !FindMrwTiffBlock(d, n, off, len)) return false;
  offset = off;
  length = len;
  return true;
}

// The two-letter TIFF test leaves the finer check to ParseTiffBlock, whose result is returned. MRW
// and RAF start with 0x00 and 'F', so none of the letter tests takes them.
bool ParseExifFull(const uint8_t* d, size_t n, const std::wstring* path, ExifInfo& info) {
  if (!d || n < 8) return false;
  if (d[0] == 0x89 && d[1] == 0x50) return ParsePngContainer(d, n, info, nullptr);
  if (d[0] == 0xFF && d[1] == 0xD8) return ParseJpegContainer(d, n, info, nullptr);
  if (n >= 12 && std::memcmp(d, "RIFF", 4) == 0) return ParseWebPContainer(d, n, info, nullptr);
  if ((d[0] == 'M' && d[1] == 'M') || (d[0] == 'I' && d[1] == 'I')) return ParseTiffBlock(d, n, info, nullptr);
  if (IsIsobmffContainer(d, n)) {
    ParseIsobmffContainer(IsobmffSource{d, n, std::nullopt}, info, nullptr, nullptr);
    info.containerParsed = true;
    return true;
  }
  uint64_t off = 0, len = 0;
  if (FindMrwTiffBlock(d, n, off, len)) return ParseTiffBlock(d + off, len, info, nullptr);
  if (FindRafJpegSpan(d, n, off, len)) return ParseJpegContainer(d + off, len, info, nullptr);
  return false;
}

}  // namespace pellcore
