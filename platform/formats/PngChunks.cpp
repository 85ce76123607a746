/*
 * Turns a PNG's bytes into one layout record and judges whether its image data can fill the
 * claimed picture. ReadPngLayout takes IHDR first, then sorts the chunks of a single walk into the
 * record; an iCCP payload is inflated on the way, while the frame chunks build a table that is
 * judged only after the walk. Chunk records point into the caller's bytes, which must outlive the
 * layout. PngImageDataCanHold needs a layout that ReadPngLayout accepted.
 */
#include "platform/formats/PngChunks.h"

#include <libdeflate.h>

#include "platform/formats/ExifReader.h"

#include <algorithm>
#include <cstring>

namespace plat::formats {
namespace {

using bytes::Be16;
using bytes::Be32;

// Packs the letters in the order Be32 reads them, so a type compares as one number.
constexpr uint32_t Tag(const char* t) {
  return uint32_t(uint8_t(t[0])) << 24 | uint32_t(uint8_t(t[1])) << 16 | uint32_t(uint8_t(t[2])) << 8 | uint8_t(t[3]);
}

bool ValidHeader(int depth, int ct) {
  switch (ct) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2: case 4: case 6: return depth == 8 || depth == 16;
    default: return false;
  }
}

}  // namespace

// Builds the profile in a local buffer and swaps it in on success, so a failure leaves out empty.
// With a 4-byte name the NUL is at 4, the method at 5 and the zlib data at 6.
bool InflateIccpPayload(const uint8_t* body, size_t len, std::vector<uint8_t>& out) {
  out.clear();
  if (!body || len == 0) return false;
  const void* nul = std::memchr(body, 0, len);
  if (!nul) return false;
  const size_t nameLen = size_t(static_cast<const uint8_t*>(nul) - body);
  if (nameLen < 1 || nameLen > 79) return false;
  if (nameLen + 1 >= len || body[nameLen + 1] != 0) return false;  // compression method
  const size_t zOff = nameLen + 2;
  if (zOff >= len) return false;  // no compressed data
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  if (!d) return false;
  bool ok = false;
  std::vector<uint8_t> buf;
  // 64 KiB, doubled while the output does not fit, up to 4 MiB.
  for (size_t cap = 64 * 1024;; cap *= 2) {
    try {
      buf.resize(cap);
    } catch (...) {
      // Leaves the loop, not the function, so the decompressor is still freed.
      break;
    }
    size_t got = 0;
    const libdeflate_result r = libdeflate_zlib_decompress(d, body + zOff, len - zOff, buf.data(), cap, &got);
    if (r == LIBDEFLATE_SUCCESS) {
      if (got > 0) {
        buf.resize(got);
        out.swap(buf);
        ok = true;
      }
      break;
    }
    // Only a buffer that is too small earns another round. 2 MiB still doubles to 4 MiB, and a
    // failure there ends the loop.
    if (r != LIBDEFLATE_INSUFFICIENT_SPACE || cap > 2 * 1024 * 1024) break;
  }
  libdeflate_free_decompressor(d);
  return ok;
}

// Each row takes one filter byte plus its pixel bits rounded up to bytes. 100 x 100 RGB at depth 8
// gives rows of 301 bytes, 30100 in all: 30 packed bytes pass (30960), 29 do not (29928).
bool PngImageDataCanHold(const PngLayout& l) {
  // Indexed by colour type, which must have passed ValidHeader: a value over 6 would read past the
  // table.
  static const int kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
  const uint64_t bits = uint64_t(l.depth) * kChannels[l.colorType];
  const uint64_t raw = uint64_t(l.height) * (1 + (uint64_t(l.width) * bits + 7) / 8);
  uint64_t packed = 0;
  for (const auto& c : l.idat) packed += c.len;
  return packed * 1032 >= raw;
}

bool ReadPngLayout(const uint8_t* d, size_t n, PngLayout& out) {
  PngHeader h;
  if (!ReadPngHeader(d, n, h) || h.length != 13) return false;
  std::memcpy(out.ihdr, d + 16, 13);
  out.width = h.width;
  out.height = h.height;
  out.depth = h.depth;
  out.colorType = h.colorType;
  out.interlace = h.interlace;
  if (!out.width || !out.height || out.width > 0x7fffffff || out.height > 0x7fffffff ||
      !ValidHeader(out.depth, out.colorType) || out.interlace > 1)
    return false;

  bool haveActl = false, seenIdat = false, badApng = false;
  uint32_t numFrames = 0;
  // Points into out.frames, so it is set again after each push_back, which may move the frames.
  ApngFrame* cur = nullptr;
  bool curIsDefault = false;
  WalkPngChunks(d, n, [&](const PngChunkView& v) {
    const uint32_t len = v.length;
    const uint32_t type = Be32(v.type);
    const uint8_t* payload = v.payload;
    if (type == Tag("IHDR")) return true;
    // A chunk cut short by the end of the file keeps what is there.
    const size_t avail = std::min<size_t>(len, n - v.offset - 8);
    const size_t whole = std::min<size_t>(size_t(len) + 12, n - v.offset);
    PngChunk c{d + v.offset, whole, payload, uint32_t(avail)};
    if (type == Tag("IEND")) return false;
    if (type == Tag("IDAT")) {
      seenIdat = true;
      out.idat.push_back(c);
      // A frame whose fcTL came before the first IDAT is the still image itself and takes its data
      // from IDAT.
      if (cur && curIsDefault) cur->data.push_back(c);
    } else if (!seenIdat && (type == Tag("PLTE") || type == Tag("tRNS") || type == Tag("gAMA") ||
                             type == Tag("cHRM") || type == Tag("sBIT") || type == Tag("sRGB") ||
                             type == Tag("iCCP"))) {
      if (avail == len) out.header.push_back(c);
      if (type == Tag("tRNS")) out.trns = true;
      if (type == Tag("sRGB")) out.srgb = true;
      if (type == Tag("iCCP") && avail == len && out.iccp.empty()) {
        InflateIccpPayload(payload, avail, out.iccp);
      }
    } else if (type == Tag("cICP") && avail >= 4 && !seenIdat) {
      out.cicp = true;
      out.cicpPrimaries = payload[0];
      out.cicpTransfer = payload[1];
      out.cicpMatrix = payload[2];
      out.cicpFullRange = payload[3];
    } else if (type == Tag("eXIf") && avail == len && !out.orientation) {
      out.orientation = ReadExif(payload, avail).orientation;
    } else if (type == Tag("pHYs") && avail >= 9) {
      out.physX = Be32(payload);
      out.physY = Be32(payload + 4);
      out.physUnit = payload[8];
    } else if (type == Tag("acTL") && avail >= 8 && !seenIdat && !haveActl) {
      haveActl = true;
      numFrames = Be32(payload);
      out.numPlays = Be32(payload + 4);
    } else if (type == Tag("fcTL") && haveActl && avail >= 26) {
      ApngFrame f;
      f.rect.width = Be32(payload + 4);
      f.rect.height = Be32(payload + 8);
      f.rect.x = Be32(payload + 12);
      f.rect.y = Be32(payload + 16);
      const uint16_t num = Be16(payload + 20), den = Be16(payload + 22);
      // A zero denominator counts as 100: 5 over 0 gives 0.05 seconds.
      f.delay = double(num) / double(den ? den : 100);
      const uint8_t dispose = payload[24], blend = payload[25];
      f.rect.disposal = dispose == 1 ? Disposal::kBackground : dispose == 2 ? Disposal::kPrevious : Disposal::kNone;
      f.rect.blendOver = blend == 1;
      // The sums are in 64 bits, so a huge offset cannot wrap back inside the canvas. A bad frame
      // does not stop the walk, because the still image is wanted all the same.
      if (!f.rect.width || !f.rect.height || uint64_t(f.rect.x) + f.rect.width > out.width ||
          uint64_t(f.rect.y) + f.rect.height > out.height || dispose > 2 || blend > 1)
        badApng = true;
      out.frames.push_back(std::move(f));
      cur = &out.frames.back();
      curIsDefault = !seenIdat;
    } else if (type == Tag("fdAT") && haveActl && avail > 4) {
      // The 4-byte sequence number is skipped without a check: data joins the latest frame in file
      // order.
      if (cur && !curIsDefault) cur->data.push_back({c.whole, c.wholeLen, payload + 4, uint32_t(avail - 4)});
    }
    return true;
  });
  if (out.idat.empty()) return false;
  if (haveActl && !badApng && !out.frames.empty() && numFrames >= 1) {
    // The first frame must be the whole canvas (it is shown where APNG is not read).
    const FrameRect& f0 = out.frames[0].rect;
    bool ok = f0.x == 0 && f0.y == 0 && f0.width == out.width && f0.height == out.height;
    // Frames beyond the acTL count go before the data check, so 5 found of 3 claimed are judged by
    // the first 3. Fewer than claimed are accepted.
    if (out.frames.size() > numFrames) out.frames.resize(numFrames);
    for (const auto& f : out.frames) ok = ok && !f.data.empty();
    out.animated = ok;
  }
  if (!out.animated) out.frames.clear();
  return true;
}

}  // namespace plat::formats
