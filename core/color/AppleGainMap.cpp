/*
 * Turns an SDR base picture and its decoded gain map into a linear HDR side channel, and finds the
 * headroom that scales the map. The headroom comes either from a text scan of an XMP packet or
 * from two maker-note values in an EXIF block; both paths leave the caller's value untouched when
 * they fail. The composer first builds one 256-entry table for base codes and one for gain codes.
 * It then hands a row callback to the side-channel builder, and that callback enlarges the map
 * bilinearly to the base size and multiplies the two.
 */
#include "core/color/AppleGainMap.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/color/HdrSideChannel.h"
#include "core/color/HdrTransfer.h"
#include "platform/formats/TiffIfd.h"

namespace pellcore {
namespace {

constexpr char kHeadroomKey[] = "HDRGainMapHeadroom";
constexpr size_t kHeadroomKeyLen = sizeof kHeadroomKey - 1;

bool NumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'E' || c == 'e';
}

namespace pf = plat::formats;

// Tag `tag` of the IFD at `ifd`: entry count 1..maxEntries, every entry inside the block.
bool FindIfdEntry(const pf::TiffView& b, uint64_t ifd, uint32_t maxEntries, uint16_t tag, pf::TiffIfdEntry& out) {
  pf::TiffIfd dir;
  if (!pf::ReadTiffIfd(b, ifd, dir) || dir.count < 1 || dir.count > maxEntries || !dir.Fits()) return false;
  return pf::FindTiffEntry(b, dir, tag, out);
}

// A RATIONAL or SRATIONAL maker-note value.
bool MakerRational(const pf::TiffView& note, uint16_t tag, float& out) {
  // The directory starts at byte 14 of the note, behind the signature and the byte order mark at
  // 12. The entry's field holds an offset to the eight value bytes, counted from the note's start.
  pf::TiffIfdEntry e;
  if (!FindIfdEntry(note, 14, 256, tag, e)) return false;
  if ((e.type != 5 && e.type != 10) || e.count < 1) return false;
  const uint64_t at = note.U32(e.field);
  if (!note.Has(at, 8)) return false;
  const uint32_t n = note.U32(at), d = note.U32(at + 4);
  if (d == 0) return false;
  // Type 10 is signed, so the raw words are reinterpreted first: 0xFFFFFFFF over 2 gives -0.5,
  // where type 5 would give about 2.1 billion.
  const double v = e.type == 5 ? double(n) / double(d) : double(int32_t(n)) / double(int32_t(d));
  if (!std::isfinite(v)) return false;
  out = float(v);
  return std::isfinite(out);
}

// Context for ComposeRow. The pixel and table pointers are borrowed and must outlive the
// composing; row is the one output buffer, overwritten by each call.
struct AppleRows {
  const uint8_t* base;
  uint32_t baseWidth, baseHeight, baseStride;
  const uint8_t* gain;
  uint32_t gainWidth, gainHeight, gainStride;
  const float* baseTable;
  const float* gainTable;
  std::vector<float> row;
};

// Maps the centre of base pixel i to two neighbouring map samples and the weight of the second.
// With 4 map samples over 8 pixels, i = 3 gives 0.5 * 3.5 - 0.5 = 1.25, so samples 1 and 2 with
// weight 0.25. At i = 0 the position -0.25 is clamped to 0, and at the far edge i1 stays on the
// last sample.
void GainAxis(uint32_t mapSize, uint32_t baseSize, uint32_t i, uint32_t& i0, uint32_t& i1, float& w) {
  float f = float(mapSize) / float(baseSize) * (float(i) + 0.5f) - 0.5f;
  f = std::clamp(f, 0.0f, float(mapSize - 1));
  i0 = uint32_t(f);
  i1 = std::min(i0 + 1, mapSize - 1);
  w = f - float(i0);
}

const float* ComposeRow(void* context, uint32_t y) {
  auto* c = static_cast<AppleRows*>(context);
  if (y >= c->baseHeight) return nullptr;
  uint32_t y0, y1;
  float wy;
  GainAxis(c->gainHeight, c->baseHeight, y, y0, y1, wy);
  const uint8_t* g0 = c->gain + size_t(y0) * c->gainStride;
  const uint8_t* g1 = c->gain + size_t(y1) * c->gainStride;
  const uint8_t* px = c->base + size_t(y) * c->baseStride;
  float* out = c->row.data();
  for (uint32_t x = 0; x < c->baseWidth; ++x, px += 4, out += 3) {
    uint32_t x0, x1;
    float wx;
    GainAxis(c->gainWidth, c->baseWidth, x, x0, x1, wx);
    // Blends the linear gains from the table, not the map's codes, because the table is not a
    // straight line. Just the first byte of each map pixel is read.
    const float* t = c->gainTable;
    const float top = t[g0[x0 * 4]] + (t[g0[x1 * 4]] - t[g0[x0 * 4]]) * wx;
    const float bottom = t[g1[x0 * 4]] + (t[g1[x1 * 4]] - t[g1[x0 * 4]]) * wx;
    const float gain = top + (bottom - top) * wy;
    // The base is stored as BGRA and the output row is RGB, hence the reversed indices.
    out[0] = c->baseTable[px[2]] * gain;
    out[1] = c->baseTable[px[1]] * gain;
    out[2] = c->baseTable[px[0]] * gain;
  }
  return c->row.data();
}

}  // namespace

namespace applegm {

bool XmpFloat(const uint8_t* packet, size_t size, float& value) {
  if (!packet || size < kHeadroomKeyLen + 2) return false;
  const char* p = reinterpret_cast<const char*>(packet);
  for (size_t at = 0; at + kHeadroomKeyLen + 2 <= size; ++at) {
    if (std::memcmp(p + at, kHeadroomKey, kHeadroomKeyLen) != 0) continue;
    size_t i = at + kHeadroomKeyLen;
    while (i < size && (p[i] == ' ' || p[i] == '"' || p[i] == '=' || p[i] == '>')) ++i;
    // strtod needs a terminated string, which the packet need not be, so at most 31 characters are
    // copied out.
    char digits[32];
    size_t n = 0;
    while (i < size && n < 31 && NumberChar(p[i])) digits[n++] = p[i++];
    digits[n] = 0;
    // A mention without a usable number, such as a closing tag, does not end the search; the scan
    // goes on to the next one.
    if (n == 0) continue;
    char* end = nullptr;
    const double v = std::strtod(digits, &end);
    if (end == digits || !(v > 0) || !std::isfinite(v) || !(v < 1000)) continue;
    value = float(v);
    return true;
  }
  return false;
}

bool XmpContains(const uint8_t* packet, size_t size) {
  static constexpr char kName[] = "hdrgainmap";
  constexpr size_t len = sizeof kName - 1;
  if (!packet || size < len) return false;
  for (size_t i = 0; i + len <= size; ++i)
    if (std::memcmp(packet + i, kName, len) == 0) return true;
  return false;
}

}  // namespace applegm

bool AppleHeadroomFromXmp(const uint8_t* xmp, size_t size, float& headroom) {
  if (!xmp || size == 0) return false;
  float v = 0;
  // The first value XmpFloat accepts decides: 0.8 followed by a later 3.0 still fails here.
  if (!applegm::XmpFloat(xmp, size, v) || !(v > 1)) return false;
  headroom = v;
  return true;
}

bool AppleHeadroomFromExif(const uint8_t* exif, size_t size, float& headroom) {
  if (!exif || size < 16) return false;
  pf::TiffView tiff;
  uint16_t magic = 0;
  if (!pf::ReadTiffHeader(exif, size, tiff, magic) || magic != 42) return false;
  pf::TiffIfdEntry pointer;
  if (!FindIfdEntry(tiff, tiff.U32(4), 512, 0x8769, pointer) || pointer.count < 1) return false;
  pf::TiffIfdEntry note;
  if (!FindIfdEntry(tiff, tiff.U32(pointer.field), 512, 0x927C, note)) return false;
  uint64_t noteAt = 0, bytes = 0;
  // Twenty bytes cover the signature and the byte order mark read below.
  if (!pf::LocateTiffValue(tiff, note, noteAt, bytes) || bytes < 20) return false;
  const uint8_t* m = exif + noteAt;
  if (std::memcmp(m, "Apple iOS\0", 10) != 0) return false;
  // The maker note's own offsets count from its start.
  pf::TiffView maker{m, bytes};
  if (!pf::ReadTiffByteOrder(m + 12, maker.bigEndian)) return false;
  float a = 0, b = 0;
  if (!MakerRational(maker, 33, a) || !MakerRational(maker, 48, b)) return false;
  // Comparisons with NaN fall to the a >= 1, b > 0.01 sides.
  const bool lowA = a < 1.0f;
  const bool lowB = b <= 0.01f;
  // The two values pick one of four lines giving the headroom in stops. For a = 0.5 and b = 1 the
  // result is -0.101 + 1.601 = 1.5 stops, a headroom of about 2.83.
  float stops;
  if (lowA)
    stops = lowB ? -20.0f * b + 1.8f : -0.101f * b + 1.601f;
  else
    stops = lowB ? -70.0f * b + 3.0f : -0.303f * b + 2.303f;
  // Limits the headroom to 1 to 16; exactly 0 stops means a headroom of 1, which is refused below.
  stops = std::clamp(stops, 0.0f, 4.0f);
  const float h = std::exp2(stops);
  if (!(h > 1.0f)) return false;
  headroom = h;
  return true;
}

bool ComposeAppleGainMapLinear(ImageData& image, const uint8_t* base, uint32_t baseWidth, uint32_t baseHeight,
                               uint32_t baseStride, const uint8_t* gain, uint32_t gainWidth, uint32_t gainHeight,
                               uint32_t gainStride, const uint8_t* icc, size_t iccSize, float headroom,
                               float displayBoost, const char* name, const CancelToken* token) {
  if (!name) name = "apple-gainmap";
  if (!base || !gain || !baseWidth || !baseHeight || !gainWidth || !gainHeight) return false;
  if (baseWidth > hdr::kMaxSideChannelSide || baseHeight > hdr::kMaxSideChannelSide) {
    perf::Log("hdr", "%s skip size %ux%u", name, baseWidth, baseHeight);
    return false;
  }
  if (!std::isfinite(headroom) || !(headroom > 1)) return false;
  const double t0 = QpcNowMs();
  float baseTable[256], gainTable[256], matrix[9];
  hdr::IccToLinearLut8(iccSize ? icc : nullptr, iccSize, baseTable);
  const bool haveMatrix = icc && iccSize && hdr::IccToBt709Matrix(icc, iccSize, matrix);
  // Code 0 leaves the base unchanged and code 255 multiplies it by the full headroom.
  for (int k = 0; k < 256; ++k) gainTable[k] = 1.0f + (headroom - 1.0f) * hdr::Rec709ToLinear(float(k) / 255.0f);
  AppleRows rows{base, baseWidth, baseHeight, baseStride, gain, gainWidth, gainHeight, gainStride, baseTable,
                 gainTable, {}};
  try {
    rows.row.resize(size_t(baseWidth) * 3);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // A display boost below 1, or NaN, becomes 1; the argument order matters for NaN.
  const float boost = std::max(1.0f, displayBoost);
  const bool ok = hdr::BuildSideChannel(image, baseWidth, baseHeight, 3, ComposeRow, &rows,
                                        haveMatrix ? matrix : nullptr, boost, false, name, token);
  perf::Log("hdr", "%s base %ux%u gain %ux%u Hc=%.3f Hd=%.3f icc=%d %.1fms ok=%d", name, baseWidth, baseHeight,
            gainWidth, gainHeight, headroom, boost, int(haveMatrix), QpcNowMs() - t0, int(ok));
  return ok;
}

}  // namespace pellcore
