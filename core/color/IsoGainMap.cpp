/*
 * Applies a gain map to a base picture in either direction. ParseMetadata turns the binary
 * metadata into Params, whose headrooms decide which entry point applies:
 * BuildIsoGainMapSideChannel composes float rows for the HDR side channel when the alternate has
 * more headroom, and RenderSdrRendition writes dithered, premultiplied BGRA8 from a PQ base when
 * the base has more. Both check the plane first, turn its samples into gains through GainTables
 * and place them over the base with GainSampler. Light is linear with SDR white at 1.
 */
#include "core/color/IsoGainMap.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/color/HdrSideChannel.h"
#include "core/color/HdrTransfer.h"
#include "core/color/RowBands.h"
#include "platform/formats/ByteOrder.h"
#include "platform/imageio/GainMap.h"

namespace pellcore::iso21496 {
namespace {

constexpr int kPqEntries = 16384;
constexpr float kInvSdrWhite = 0.0049261083f;  // 1 / 203 nits

// The negated comparison also rejects NaN, so a stored parameter is finite.
bool StoreFloat(double v, float& out) {
  if (!(std::fabs(v) <= double(FLT_MAX))) return false;
  out = float(v);
  return true;
}

// Later code relies on these checks: Axis computes mapSize - 1, which would wrap for an empty map,
// and the channel count indexes three tables.
bool PlaneUsable(const GainPlane& plane) {
  return plane.data && plane.width && plane.height && (plane.channels == 1 || plane.channels == 3) &&
         (plane.bitsPerSample == 8 || plane.bitsPerSample == 16);
}

// One table per map channel; sdrToHdr picks the sign of the exponent.
struct GainTables {
  std::vector<float> table[3];
  uint32_t count = 0;  // tables built (1 for a single-channel map)
  bool wide = false;

  // A 16-bit map gets 4096 entries, not 65536, and Lookup drops the low four bits to match: 65535
  // >> 4 = 4095. A gamma of zero or less counts as 1, which avoids a division by zero.
  bool Build(const GainPlane& plane, const Params& p, bool sdrToHdr) {
    wide = plane.bitsPerSample == 16;
    count = plane.channels;
    const uint32_t entries = wide ? 4096 : 256;
    try {
      for (uint32_t c = 0; c < count; ++c) {
        table[c].resize(entries);
        const float invGamma = p.gamma[c] > 0 ? 1.0f / p.gamma[c] : 1.0f;
        plat::imageio::FillGainTable(table[c].data(), entries, p.gainMapMin[c], p.gainMapMax[c], invGamma, sdrToHdr);
      }
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  float Lookup(uint32_t c, const uint8_t* sample) const {
    if (!wide) return table[c][*sample];
    uint16_t s;
    std::memcpy(&s, sample, 2);
    return table[c][s >> 4];
  }
};

// Gains of pixel (x, y) of a width x height base for each of R, G, B.
struct GainSampler {
  const GainPlane* plane;
  const GainTables* tables;
  // Extent the map spans in base pixels, at least the base size. A 1024-wide map covering 4096
  // over a 4000-wide base is read at a quarter step, and its last columns stay unused.
  uint32_t coverW, coverH;
  bool direct;
  size_t bytesPerSample;

  // Keeps pointers to the plane and the tables, so both have to outlive the sampler.
  GainSampler(const GainPlane& p, const GainTables& t, uint32_t width, uint32_t height)
      : plane(&p), tables(&t), coverW(std::max(p.coverWidth, width)), coverH(std::max(p.coverHeight, height)),
        direct(p.width == coverW && p.height == coverH), bytesPerSample(p.bitsPerSample == 16 ? 2 : 1) {}

  const uint8_t* Sample(uint32_t x, uint32_t y) const {
    return plane->data + size_t(y) * plane->rowBytes + size_t(x) * plane->channels * bytesPerSample;
  }
  void Gains(const uint8_t* s, float g[3]) const {
    if (plane->channels == 1) {
      g[0] = g[1] = g[2] = tables->Lookup(0, s);
      return;
    }
    for (uint32_t c = 0; c < 3; ++c) g[c] = tables->Lookup(c, s + c * bytesPerSample);
  }
  // Aligns pixel centres. With a map of 100 over 400 pixels, i = 5 gives 0.25 * 5.5 - 0.5 = 0.875:
  // entries 0 and 1 with weight 0.875. The clamp repeats the border entries, as for i = 0, which
  // comes out at -0.375.
  static void Axis(uint32_t mapSize, uint32_t cover, uint32_t i, uint32_t& i0, uint32_t& i1, float& w) {
    float f = float(mapSize) / float(cover) * (float(i) + 0.5f) - 0.5f;
    f = std::clamp(f, 0.0f, float(mapSize - 1));
    i0 = uint32_t(f);
    i1 = std::min(i0 + 1, mapSize - 1);
    w = f - float(i0);
  }
  // Interpolates the decoded gains and not the raw map samples. When map and cover have equal
  // size, one sample is read and no blending takes place.
  void At(uint32_t x, uint32_t y, float g[3]) const {
    if (direct) {
      Gains(Sample(x, y), g);
      return;
    }
    uint32_t x0, x1, y0, y1;
    float wx, wy;
    Axis(plane->width, coverW, x, x0, x1, wx);
    Axis(plane->height, coverH, y, y0, y1, wy);
    float a[3], b[3], c[3], d[3];
    Gains(Sample(x0, y0), a);
    Gains(Sample(x1, y0), b);
    Gains(Sample(x0, y1), c);
    Gains(Sample(x1, y1), d);
    for (int k = 0; k < 3; ++k) {
      const float top = a[k] + (b[k] - a[k]) * wx;
      const float bottom = c[k] + (d[k] - c[k]) * wx;
      g[k] = top * (1.0f - wy) + bottom * wy;
    }
  }
};

// Context of ComposeRow. Everything except row is borrowed. The single row buffer is overwritten
// by each call, so a returned pointer holds its data until the next one, and two threads cannot
// share a context.
struct SideRows {
  const uint8_t* base;
  uint32_t width, height, stride;
  bool hasAlpha;
  const float* lut;
  const GainSampler* gains;
  const float* baseOffset;
  const float* alternateOffset;
  std::vector<float> row;
};

const float* ComposeRow(void* context, uint32_t y) {
  auto* c = static_cast<SideRows*>(context);
  if (y >= c->height) return nullptr;
  const uint8_t* px = c->base + size_t(y) * c->stride;
  float* out = c->row.data();
  const uint32_t step = c->hasAlpha ? 4 : 3;
  for (uint32_t x = 0; x < c->width; ++x, px += 4, out += step) {
    float g[3];
    c->gains->At(x, y, g);
    // The base bytes are B, G, R, A while lut results, offsets and gains run R, G, B, hence the
    // reversed px index. The offsets are added before the gain and taken off after it.
    out[0] = (c->lut[px[2]] + c->baseOffset[0]) * g[0] - c->alternateOffset[0];
    out[1] = (c->lut[px[1]] + c->baseOffset[1]) * g[1] - c->alternateOffset[1];
    out[2] = (c->lut[px[0]] + c->baseOffset[2]) * g[2] - c->alternateOffset[2];
    if (c->hasAlpha) out[3] = px[3] * 0.003921569f;
  }
  return c->row.data();
}

// The flag leads to a log line and changes no arithmetic: gains are applied in the base's own
// primaries either way, before the gamut matrix.
void LogBaseColourSpace(const Params& params, const char* name) {
  if (!params.useBaseColourSpace)
    perf::Log("hdr", "%s useBaseColorSpace=0 — base 공간 적용으로 근사 (헤더 주석)", name);
}

}  // namespace

// Bit 7 of byte 4 selects three channels, which raises the minimum size from 61 to 141 bytes. A
// false return can leave params partly filled, so the caller should discard them.
bool ParseMetadata(const uint8_t* data, size_t size, Params& params) {
  if (!data || size <= 60) return false;
  if (plat::bytes::Be16(data) != 0) return false;
  const uint32_t channels = (data[4] & 0x80) ? 3 : 1;
  if (size < 21 + 40 * size_t(channels)) return false;
  plat::imageio::IsoGainMapFields f;
  if (!plat::imageio::ReadIsoGainMapFields(std::string_view(reinterpret_cast<const char*>(data), size), f))
    return false;
  params.useBaseColourSpace = (f.flags & 0x40) != 0;
  if (!StoreFloat(f.baseHeadroom, params.baseHdrHeadroom) ||
      !StoreFloat(f.alternateHeadroom, params.alternateHdrHeadroom))
    return false;
  for (uint32_t c = 0; c < channels; ++c) {
    if (!StoreFloat(f.gainMapMin[c], params.gainMapMin[c]) || !StoreFloat(f.gainMapMax[c], params.gainMapMax[c]) ||
        !StoreFloat(f.gamma[c], params.gamma[c]) || !StoreFloat(f.baseOffset[c], params.baseOffset[c]) ||
        !StoreFloat(f.alternateOffset[c], params.alternateOffset[c]))
      return false;
  }
  // A single-channel map repeats its values, so later code can index three channels without asking
  // how many the map has.
  for (uint32_t c = channels; c < 3; ++c) {
    params.gainMapMin[c] = params.gainMapMin[0];
    params.gainMapMax[c] = params.gainMapMax[0];
    params.gamma[c] = params.gamma[0];
    params.baseOffset[c] = params.baseOffset[0];
    params.alternateOffset[c] = params.alternateOffset[0];
  }
  return true;
}

bool BuildIsoGainMapSideChannel(ImageData& image, const uint8_t* base, uint32_t width, uint32_t height,
                                uint32_t baseStride, const float* linearLut, const float* gamutMatrix, bool hasAlpha,
                                bool alphaPremultiplied, const GainPlane& plane, const Params& params,
                                float displayBoost, const char* name, const CancelToken* token) {
  if (!name) name = "iso-gm";
  if (!width || !height || !base || !linearLut || !PlaneUsable(plane)) return false;
  // The negated test also turns away equal headrooms and NaN.
  if (!(params.alternateHdrHeadroom > params.baseHdrHeadroom)) {
    perf::Log("hdr", "%s skip direction baseHr=%.3f altHr=%.3f (base=HDR — SDR 렌디션 모드 몫)", name,
              params.baseHdrHeadroom, params.alternateHdrHeadroom);
    return false;
  }
  LogBaseColourSpace(params, name);
  const double t0 = QpcNowMs();
  GainTables tables;
  if (!tables.Build(plane, params, true)) return false;
  const GainSampler sampler(plane, tables, width, height);
  SideRows rows{base, width, height, baseStride, hasAlpha, linearLut, &sampler, params.baseOffset,
                params.alternateOffset, {}};
  try {
    rows.row.resize(size_t(3 + hasAlpha) * width);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Premultiplication is requested for straight alpha alone; doing it to premultiplied colour
  // would darken edges twice. ComposeRow's step has to match the channel count of 3 or 4 passed
  // here.
  const bool ok = hdr::BuildSideChannel(image, width, height, 3 + hasAlpha, ComposeRow, &rows, gamutMatrix,
                                        displayBoost, hasAlpha && !alphaPremultiplied, name, token);
  perf::Log("hdr", "%s base %ux%u gain %ux%u ch=%u depth=%d altHr=2^%.2f Hd=%.2f %.1fms ok=%d", name, width, height,
            plane.width, plane.height, plane.channels, int(plane.bitsPerSample), params.alternateHdrHeadroom,
            displayBoost, QpcNowMs() - t0, int(ok));
  return ok;
}

// Undoes the gain on a PQ base to reach the SDR picture. The token is read before the tables are
// built and again after the last row, so a cancelled call may still have written out.
bool RenderSdrRendition(uint8_t* out, size_t outStride, const uint8_t* base, size_t baseStride, uint32_t width,
                        uint32_t height, uint32_t baseChannels, BaseSample sample, uint16_t transfer,
                        const float* gamutMatrix, const GainPlane& plane, const Params& params, const char* name,
                        const CancelToken* token) {
  if (!name) name = "iso-gm-sdr";
  if (!out || !base || !width || !height || (baseChannels != 3 && baseChannels != 4) ||
      outStride < size_t(width) * 4 || !PlaneUsable(plane))
    return false;
  if (!(params.baseHdrHeadroom > params.alternateHdrHeadroom)) {
    perf::Log("hdr", "%s skip direction baseHr=%.3f altHr=%.3f (base=SDR — 사이드 채널 모드 몫)", name,
              params.baseHdrHeadroom, params.alternateHdrHeadroom);
    return false;
  }
  if (transfer != 16) {
    perf::Log("hdr", "%s skip tf=%u (PQ base 만 지원 — 톤맵 폴백)", name, unsigned(transfer));
    return false;
  }
  LogBaseColourSpace(params, name);
  if (IsStale(token)) return false;
  const double t0 = QpcNowMs();
  std::unique_ptr<float[]> pq(new (std::nothrow) float[kPqEntries]);
  GainTables tables;
  if (!pq || !tables.Build(plane, params, false)) return false;
  // PQ code to linear light with 203 nits at 1, so the last entry is about 49.26.
  for (int i = 0; i < kPqEntries; ++i) pq[i] = hdr::PqToLinearNits(float(i) / 16383.0f) * kInvSdrWhite;
  const uint16_t* encode = hdr::SrgbEncodeLut16();
  const uint8_t* noise = hdr::BlueNoise64();
  const GainSampler sampler(plane, tables, width, height);
  const bool floats = sample != BaseSample::Uint16;
  const size_t sampleBytes = floats ? 4 : 2;
  // Workers count in locals and add once per band. Relaxed order is enough, since the totals are
  // read after RunRowBands has returned.
  std::atomic<uint64_t> negTotal{0}, srcTotal{0}, clipTotal{0};

  auto toByte = [encode](float v, uint8_t n) -> uint8_t {
    if (!(v > 0)) return 0;
    if (v >= 1) return 255;
    const uint32_t code = (uint32_t(encode[int(v * 16383.0f + 0.5f)]) + n) >> 8;
    return uint8_t(std::min<uint32_t>(255, code));
  };
  auto rowsWorker = [&](uint32_t begin, uint32_t end) {
    uint64_t neg = 0, src = 0, clip = 0;
    for (uint32_t y = begin; y < end; ++y) {
      const uint8_t* in = base + size_t(y) * baseStride;
      uint8_t* o = out + size_t(y) * outStride;
      for (uint32_t x = 0; x < width; ++x, in += baseChannels * sampleBytes, o += 4) {
        float g[3];
        sampler.At(x, y, g);
        float lin[3];
        float alpha = 1;
        bool badSource = false;
        for (uint32_t c = 0; c < 3; ++c) {
          int index;
          if (floats) {
            float s;
            std::memcpy(&s, in + c * 4, 4);
            // Negative and NaN samples are counted for the log and decode as index 0, black.
            if (!(s >= 0)) badSource = true;
            index = s >= 1 ? 16383 : (s > 0 ? int(s * 16383.0f + 0.5f) : 0);
          } else {
            uint16_t s;
            std::memcpy(&s, in + c * 2, 2);
            // 0.2499886 is 16383 / 65535, so 32768 becomes index 8192 and 65535 becomes 16383.
            index = std::min(16383, int(float(s) * 0.2499886f + 0.5f));
          }
          lin[c] = pq[index];
        }
        if (badSource) ++src;
        if (baseChannels == 4) {
          if (floats) {
            std::memcpy(&alpha, in + 12, 4);
          } else {
            uint16_t s;
            std::memcpy(&s, in + 6, 2);
            alpha = float(s) * (1.0f / 65535.0f);
          }
        }
        float v[3];
        // The tables were built with sdrToHdr false, so the same formula as in ComposeRow now runs
        // from HDR towards SDR.
        for (int c = 0; c < 3; ++c) v[c] = (lin[c] + params.baseOffset[c]) * g[c] - params.alternateOffset[c];
        if (gamutMatrix) {
          const float r = gamutMatrix[0] * v[0] + gamutMatrix[1] * v[1] + gamutMatrix[2] * v[2];
          const float gg = gamutMatrix[3] * v[0] + gamutMatrix[4] * v[1] + gamutMatrix[5] * v[2];
          const float b = gamutMatrix[6] * v[0] + gamutMatrix[7] * v[1] + gamutMatrix[8] * v[2];
          v[0] = r;
          v[1] = gg;
          v[2] = b;
        }
        if (v[0] < 0 || v[1] < 0 || v[2] < 0) ++neg;
        // Dividing by the peak keeps the channel ratios where a plain clip would shift the hue:
        // (2, 1, 0.5) becomes (1, 0.5, 0.25).
        const float peak = std::max(v[0], std::max(v[1], v[2]));
        if (peak > 1) {
          for (float& c : v) c /= peak;
          ++clip;
        }
        const uint8_t n = noise[(y & 63) * 64 + (x & 63)];
        uint8_t rgb[3] = {toByte(v[0], n), toByte(v[1], n), toByte(v[2], n)};
        float a = std::isfinite(alpha) ? std::clamp(alpha, 0.0f, 1.0f) : 1.0f;
        // Coverage is applied to the encoded bytes, with rounding: code 200 at A = 128 becomes
        // 100. At 255 the bytes would not change.
        const uint32_t A = uint32_t(a * 255.0f + 0.5f);
        if (A < 255)
          for (uint8_t& c : rgb) c = uint8_t((uint32_t(c) * A + 127) / 255);
        o[0] = rgb[2];
        o[1] = rgb[1];
        o[2] = rgb[0];
        o[3] = uint8_t(A);
      }
    }
    negTotal.fetch_add(neg, std::memory_order_relaxed);
    srcTotal.fetch_add(src, std::memory_order_relaxed);
    clipTotal.fetch_add(clip, std::memory_order_relaxed);
  };
  unsigned threads = 1;
  try {
    threads = color::RunRowBands(width, height, rowsWorker);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // A hundredth of the pixel count, so dividing a counter by it gives percent: for 1920 x 1080 it
  // is 20736.
  const double pixels = double(width) * height / 100.0;
  perf::Log("hdr",
            "%s sdr-rendition %ux%u gain %ux%u ch=%u depth=%d baseHr=2^%.2f→altHr=2^%.2f thr=%d neg=%.2f%% "
            "src=%.2f%% clip=%.2f%% %.1fms",
            name, width, height, plane.width, plane.height, plane.channels, int(plane.bitsPerSample),
            params.baseHdrHeadroom, params.alternateHdrHeadroom, int(threads), double(negTotal.load()) / pixels,
            double(srcTotal.load()) / pixels, double(clipTotal.load()) / pixels, QpcNowMs() - t0);
  return !IsStale(token);
}

}  // namespace pellcore::iso21496
