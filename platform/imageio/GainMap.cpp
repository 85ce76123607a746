/*
 * Finds the gain map stored as a second JPEG behind a picture, reads its parameters and multiplies
 * them into the base to give linear float pixels. ReadGainMapInfo comes first: it takes the binary
 * ISO block when that parses and otherwise the XMP text, and marks its result present only when
 * the values are usable. ApplyGainMap refuses a result that is not present, then decodes the map
 * and turns its codes into gains through FillGainTable. The result keeps a pointer into the file's
 * bytes, so these must outlive it.
 */
#include "platform/imageio/GainMap.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/graphics/PixelConvert.h"
#include "platform/imageio/CodecInternal.h"
#include "platform/formats/ByteOrder.h"
#include "platform/formats/JpegMarkers.h"

namespace plat::imageio {

using namespace plat::formats;
namespace {

constexpr std::string_view kHdrgmNs = "http://ns.adobe.com/hdr-gain-map/1.0/";

// Text after the number is ignored, as strtod stops there; text with no number, an infinity or a
// NaN fails and leaves v as it was. The copy gives strtod the terminating zero a view lacks.
bool ParseFloat(std::string_view s, float& v) {
  std::string t(s);
  char* end = nullptr;
  const double d = std::strtod(t.c_str(), &end);
  if (end == t.c_str() || !std::isfinite(d)) return false;
  v = float(d);
  return true;
}

bool HasGainMapXmp(const JpegMarkers& mk) {
  for (auto x : mk.xmp)
    if (x.find(kHdrgmNs) != std::string_view::npos || x.find("hdrgm:") != std::string_view::npos) return true;
  return false;
}

}  // namespace

// The capacity is a log2 value: 2 gives a headroom of 4.
double GainMapInfo::Headroom() const { return std::exp2(double(hdrCapacityMax)); }

int ReadXmpFloats(std::string_view xmp, std::string_view name, float out[3]) {
  const std::string tag = "hdrgm:" + std::string(name);
  // The search matches prefixes too: a longer name that starts with this one is followed by
  // neither '=' nor '>', so the loop moves on to the next hit.
  for (size_t pos = 0; (pos = xmp.find(tag, pos)) != std::string_view::npos; pos += tag.size()) {
    size_t p = pos + tag.size();
    if (p >= xmp.size()) break;
    if (xmp[p] == '=' && p + 1 < xmp.size() && (xmp[p + 1] == '"' || xmp[p + 1] == '\'')) {
      const char q = xmp[p + 1];
      const size_t end = xmp.find(q, p + 2);
      if (end == std::string_view::npos) return 0;
      if (!ParseFloat(xmp.substr(p + 2, end - p - 2), out[0])) return 0;
      // An attribute holds one number, which serves all three channels; 1 is returned so callers
      // can tell it from a sequence.
      out[1] = out[2] = out[0];
      return 1;
    }
    if (xmp[p] != '>') continue;
    const std::string close = "</" + tag + ">";
    const size_t end = xmp.find(close, p);
    if (end == std::string_view::npos) return 0;
    std::string_view body = xmp.substr(p + 1, end - p - 1);
    int n = 0;
    for (size_t li = 0; n < 3 && (li = body.find("<rdf:li", li)) != std::string_view::npos;) {
      const size_t gt = body.find('>', li);
      const size_t lt = gt == std::string_view::npos ? gt : body.find('<', gt);
      if (lt == std::string_view::npos) break;
      if (!ParseFloat(body.substr(gt + 1, lt - gt - 1), out[n])) return 0;
      ++n;
      li = lt;
    }
    // No list items were found, so the element's own text is the number.
    if (n == 0) {
      if (!ParseFloat(body, out[0])) return 0;
      n = 1;
    }
    // Channels without an item take the first one's value: items 1.5 and 2 give 1.5, 2, 1.5.
    for (int i = n; i < 3; ++i) out[i] = out[n == 3 ? i : 0];
    return n;
  }
  return 0;
}

bool ReadIsoGainMapFields(std::string_view b, IsoGainMapFields& out) {
  const auto* p = reinterpret_cast<const uint8_t*>(b.data());
  const size_t n = b.size();
  size_t pos = 0;
  // Reads the next big-endian word and moves pos on, or fails without moving when fewer than four
  // bytes are left.
  auto u32 = [&](uint32_t& v) {
    if (pos + 4 > n) return false;
    v = plat::bytes::Be32(p + pos);
    pos += 4;
    return true;
  };
  // Two 16-bit versions and the flags byte have to be there before anything is read.
  if (n < 5) return false;
  const uint32_t minVersion = plat::bytes::Be16(p);
  if (minVersion != 0) return false;
  out.writerVersion = plat::bytes::Be16(p + 2);
  pos = 4;
  out.flags = p[pos++];
  out.channels = (out.flags & 0x80) ? 3 : 1;
  const bool common = (out.flags & 0x08) != 0;
  // num is 64 bits wide so that signed and unsigned 32-bit numerators both pass through unchanged.
  auto frac = [](int64_t num, uint32_t den, double& v) {
    if (den == 0) return false;
    v = double(num) / double(den);
    return true;
  };
  uint32_t den = 0, a = 0, c = 0, d2 = 0;
  // The common form stores its one denominator first, then bare numerators; the other form follows
  // each numerator with its own denominator. The reads must keep this order, since each moves pos.
  if (common) {
    if (!u32(den) || !u32(a) || !u32(c) || !frac(a, den, out.baseHeadroom) || !frac(c, den, out.alternateHeadroom))
      return false;
  } else {
    if (!u32(a) || !u32(den) || !frac(a, den, out.baseHeadroom) || !u32(c) || !u32(d2) ||
        !frac(c, d2, out.alternateHeadroom))
      return false;
  }
  for (int ch = 0; ch < out.channels; ++ch) {
    uint32_t v[10];
    const int fields = common ? 5 : 10;
    for (int f = 0; f < fields; ++f)
      if (!u32(v[f])) return false;
    // Each field as (numerator index, its denominator); the common form shares one.
    auto d = [&](int f) { return common ? den : v[2 * f + 1]; };
    auto n = [&](int f) { return common ? v[f] : v[2 * f]; };
    // Minimum, maximum and both offsets may be negative, so their words are reinterpreted as
    // signed; gamma stays unsigned. With a common denominator of 100, a word of 150 gives 1.5.
    const bool ok = frac(int32_t(n(0)), d(0), out.gainMapMin[ch]) && frac(int32_t(n(1)), d(1), out.gainMapMax[ch]) &&
                    frac(n(2), d(2), out.gamma[ch]) && frac(int32_t(n(3)), d(3), out.baseOffset[ch]) &&
                    frac(int32_t(n(4)), d(4), out.alternateOffset[ch]);
    if (!ok) return false;
  }
  return true;
}

bool ReadIsoGainMapMetadata(std::string_view b, GainMapInfo& info) {
  IsoGainMapFields f;
  if (!ReadIsoGainMapFields(b, f)) return false;
  // The backward direction (an HDR base with an SDR alternate) is not rebuilt here.
  if (f.flags & 0x04) return false;
  for (int ch = 0; ch < 3; ++ch) {
    // A single-channel block has its channel 0 copied to all three.
    const int from = ch < f.channels ? ch : 0;
    // ApplyGainMap divides by gamma, so zero is refused.
    if (!(float(f.gamma[from]) > 0)) return false;
    info.gainMapMin[ch] = float(f.gainMapMin[from]);
    info.gainMapMax[ch] = float(f.gainMapMax[from]);
    info.gamma[ch] = float(f.gamma[from]);
    info.offsetSdr[ch] = float(f.baseOffset[from]);
    info.offsetHdr[ch] = float(f.alternateOffset[from]);
  }
  info.hdrCapacityMin = float(f.baseHeadroom);
  info.hdrCapacityMax = float(f.alternateHeadroom);
  return info.hdrCapacityMax > info.hdrCapacityMin;
}

GainMapInfo ReadGainMapInfo(const uint8_t* data, size_t size, const JpegMarkers& primary) {
  GainMapInfo info;
  // An offset of 0 means no second picture; one at or past the end would make the size below wrap
  // around.
  if (!primary.mpfSecondOffset || primary.mpfSecondOffset >= size) return info;
  const bool primaryHint = HasGainMapXmp(primary) || !primary.isoGainMap.empty();
  const uint8_t* map = data + primary.mpfSecondOffset;
  const size_t mapSize = size - primary.mpfSecondOffset;
  JpegMarkers second;
  if (!ReadJpegMarkers(map, mapSize, second)) return info;
  bool ok = false;
  if (second.isoGainMap.size() > 8 && ReadIsoGainMapMetadata(second.isoGainMap, info)) ok = true;
  for (auto x : second.xmp) {
    if (ok) break;
    float v[3];
    // GainMapMax is the one value an XMP packet must have; a packet without it is passed over, and
    // other values left out keep what info holds.
    if (!ReadXmpFloats(x, "GainMapMax", v)) continue;
    std::copy(v, v + 3, info.gainMapMax);
    if (ReadXmpFloats(x, "GainMapMin", v)) std::copy(v, v + 3, info.gainMapMin);
    if (ReadXmpFloats(x, "Gamma", v)) std::copy(v, v + 3, info.gamma);
    if (ReadXmpFloats(x, "OffsetSDR", v)) std::copy(v, v + 3, info.offsetSdr);
    if (ReadXmpFloats(x, "OffsetHDR", v)) std::copy(v, v + 3, info.offsetHdr);
    info.hdrCapacityMin = ReadXmpFloats(x, "HDRCapacityMin", v) ? v[0] : 0;
    // Without a stated capacity the largest channel maximum stands in: 1, 2 and 1.5 give 2.
    info.hdrCapacityMax = ReadXmpFloats(x, "HDRCapacityMax", v)
                              ? v[0]
                              : std::max({info.gainMapMax[0], info.gainMapMax[1], info.gainMapMax[2]});
    ok = info.gamma[0] > 0 && info.gamma[1] > 0 && info.gamma[2] > 0;
  }
  // The primary must announce a gain map too, as a second picture alone may be something else. A
  // fresh struct is returned so that no half-read values get out.
  if (!ok || !primaryHint || !(info.hdrCapacityMax > 0)) return GainMapInfo{};
  info.present = true;
  info.map = map;
  info.mapSize = mapSize;
  return info;
}

// Needs at least two entries, since codes are divided by entries - 1. With logMin 0, logMax 2 and
// invGamma 1, the last code gives 4 towards HDR and 0.25 towards SDR.
void FillGainTable(float* table, uint32_t entries, float logMin, float logMax, float invGamma, bool towardsHdr) {
  const float maxCode = float(entries - 1);
  for (uint32_t k = 0; k < entries; ++k) {
    float v = float(k) / maxCode;
    if (invGamma != 1.0f) v = std::pow(v, invGamma);
    const float e = logMin + (logMax - logMin) * v;
    table[k] = std::exp2(towardsHdr ? e : -e);
  }
}

ImageRef ApplyGainMap(const Image& base, const GainMapInfo& info) {
  // The loops below read four bytes a pixel in B, G, R order, so no other format is accepted.
  if (!info.present || base.pixelFormat() != PixelFormat::kBGRA8Premultiplied) return nullptr;
  auto codec = OpenJpeg(info.map, info.mapSize);
  if (!codec) return nullptr;
  auto props = codec->PropertiesAt(0);
  if (!props) return nullptr;
  const uint32_t mw = uint32_t(*props->pixelWidth), mh = uint32_t(*props->pixelHeight);
  // A map is never larger than its base: one that is adds nothing and costs a decode.
  if (mw > base.width() || mh > base.height()) return nullptr;
  ImageRef map = codec->Decode(0, mw, mh);
  if (!map) return nullptr;
  const size_t w = base.width(), h = base.height();
  const size_t bytes = w * h * 16;
  std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[bytes]);
  if (!out) return nullptr;
  const float* lut = SrgbToLinearTable();
  // One table per channel keeps pow and exp2 out of the pixel loop.
  float gammaLut[3][256];
  for (int c = 0; c < 3; ++c)
    FillGainTable(gammaLut[c], 256, info.gainMapMin[c], info.gainMapMax[c], 1.0f / info.gamma[c], true);
  // The map covers the whole picture: sample it at the nearest position (maps are smooth).
  for (size_t y = 0; y < h; ++y) {
    const uint8_t* s = base.row(y);
    float* d = reinterpret_cast<float*>(out.get() + y * w * 16);
    // Maps the centre of the pixel row into the map: with 8 rows over a map of 2, row 3 gives 14 /
    // 16 = 0 and row 4 gives 18 / 16 = 1.
    const size_t my = std::min<size_t>(mh - 1, (y * 2 + 1) * mh / (h * 2));
    const uint8_t* mrow = map->row(my);
    for (size_t x = 0; x < w; ++x, s += 4, d += 4) {
      const size_t mx = std::min<size_t>(mw - 1, (x * 2 + 1) * mw / (w * 2));
      const uint8_t* g = mrow + mx * 4;
      // Base and map are both stored B, G, R; both are turned to R, G, B here to match the
      // parameters and the output.
      const float sdr[3] = {lut[s[2]], lut[s[1]], lut[s[0]]};
      const uint8_t gv[3] = {g[2], g[1], g[0]};
      for (int c = 0; c < 3; ++c)
        d[c] = std::max(0.0f, (sdr[c] + info.offsetSdr[c]) * gammaLut[c][gv[c]] - info.offsetHdr[c]);
      d[3] = 1.0f;
    }
  }
  Image::Desc desc;
  desc.width = w;
  desc.height = h;
  desc.bitsPerComponent = 32;
  desc.bitsPerPixel = 128;
  desc.bytesPerRow = w * 16;
  desc.colorSpace = ColorSpace(ColorSpaceName::kExtendedLinearSRGB);
  desc.bitmapInfo = kRGBAFloatInfo;
  // The map was applied at full strength, so the headroom is that of the full capacity.
  desc.contentHeadroom = float(info.Headroom());
  return Image::CreateOwned(desc, std::move(out), bytes);
}

}  // namespace plat::imageio
