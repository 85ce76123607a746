/*
 * Builds the half-float HDR picture that an image carries beside its SDR pixels. Linear rows, with
 * 1.0 as SDR white, arrive through a callback; CicpRow is one, decoding PQ, HLG or linear samples.
 * BuildSideChannel stores the rows as halves while measuring brightness, then compresses
 * highlights in a second pass and touches the image only on success. Gate and boost are
 * process-wide atomics, and neither builder tests the gate itself.
 */
#include "core/color/HdrSideChannel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/color/HdrTransfer.h"

namespace pellcore::hdr {
namespace {

// Written by host threads while decoders read them on theirs: atomics, never a lock.
std::atomic<bool> g_gateEnabled{false};
std::atomic<float> g_maxDisplayBoost{4.0f};
std::atomic<float> g_pqAbsoluteBoost{0.0f};

// A depth, not a flag, so with nested scopes the gate works again only after the outermost one
// leaves.
thread_local int t_sideChannelOff = 0;

constexpr int kBins = 192;
constexpr float kSdrWhiteNits = 203.0f;

// The exponent is rebased by 127 - 15 = 112, so 0x3c00 (exponent 15) becomes 1.0. NaN and infinity
// turn into finite values, so table readers never meet either.
float HalfBitsToFloat(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  const uint32_t exp = (h >> 10) & 0x1f;
  const uint32_t mant = h & 0x3ff;
  float v;
  if (exp == 0) {
    v = static_cast<float>(mant) * 0x1p-24f;  // zero or subnormal, exact
    return sign ? -v : v;
  }
  if (exp == 31) {
    if (mant != 0) return sign ? -0.0f : 0.0f;  // NaN
    return sign ? -65504.0f : 65504.0f;          // infinity
  }
  uint32_t bits = sign | ((exp + 112) << 23) | (mant << 13);
  std::memcpy(&v, &bits, 4);
  return v;
}

struct HalfTable {
  float v[65536];
  HalfTable() {
    for (uint32_t h = 0; h < 65536; ++h) v[h] = HalfBitsToFloat(static_cast<uint16_t>(h));
  }
};

float Clamp01(float a) { return a < 0.0f ? 0.0f : (a > 1.0f ? 1.0f : a); }

// There are 16 bins per doubling: m = 2 lands in bin 16, and m = 1.5 in bin 9 (16 * 0.585 = 9.36).
int HistogramBin(float m) {
  if (!(m < 4096.0f)) return kBins - 1;  // also a product that overflowed to infinity
  int bin = static_cast<int>(std::floor(std::log2(m) * 16.0f));
  return std::clamp(bin, 0, kBins - 1);
}

// Asks only on rows 63, 127 and so on, to keep the check out of most rows.
bool RowCheckpoint(uint32_t y, const CancelToken* token) {
  return (y & 63u) == 63u && IsStale(token);
}

}  // namespace

// The gate is stored last, with release order, so a thread that reads this value in GateEnabled
// also sees the boost stored before it. NaN and boosts below 1 become 1.
void SetGate(bool enabled, float maxBoost) {
  float boost = std::isnan(maxBoost) ? 1.0f : std::max(maxBoost, 1.0f);
  g_maxDisplayBoost.store(boost, std::memory_order_relaxed);
  g_gateEnabled.store(enabled, std::memory_order_release);
}

bool GateEnabled() {
  return g_gateEnabled.load(std::memory_order_acquire) && t_sideChannelOff == 0;
}

float MaxDisplayBoost() { return g_maxDisplayBoost.load(std::memory_order_relaxed); }

void SetPqAbsolute(float boost) {
  g_pqAbsoluteBoost.store(boost >= 0.0f ? boost : 0.0f, std::memory_order_relaxed);
}

float PqAbsoluteBoost() { return g_pqAbsoluteBoost.load(std::memory_order_relaxed); }

ScopedSideChannelOff::ScopedSideChannelOff() { EnterSideChannelOff(); }
ScopedSideChannelOff::~ScopedSideChannelOff() { LeaveSideChannelOff(); }
void EnterSideChannelOff() { ++t_sideChannelOff; }
void LeaveSideChannelOff() { --t_sideChannelOff; }

const float* HalfToFloatTable() {
  static const HalfTable table;  // built once, kept for the process
  return table.v;
}

// Rounds to nearest, ties to even: 1 + 1/2048 lies midway and stays 0x3c00, while 1 + 3/2048 goes
// from 0x3c01 up to 0x3c02.
uint16_t FloatToHalf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000);
  const uint32_t abs = bits & 0x7fffffffu;
  if (abs >= 0x47800000u) return sign | 0x7bff;  // 65536 and above, infinities and NaN
  if (abs < 0x38800000u) return sign;            // below 2^-14: no subnormal halves
  const uint32_t exp = (abs >> 23) - 112;
  const uint32_t mant = abs & 0x7fffffu;
  uint32_t h = (exp << 10) | (mant >> 13);
  const uint32_t rest = mant & 0x1fffu;
  if (rest > 0x1000u || (rest == 0x1000u && (h & 1u))) ++h;  // may carry into the exponent
  return static_cast<uint16_t>(sign | h);
}

bool BuildSideChannel(ImageData& image, uint32_t width, uint32_t height, uint32_t channels,
                      SideRowFn rowFn, void* context, const float* matrix, float headroom,
                      bool premultiply, const char* tag, const CancelToken* token) {
  if ((channels != 3 && channels != 4) || width == 0 || height == 0 || !rowFn) return false;
  const char* name = tag ? tag : "?";
  if (width > kMaxSideChannelSide || height > kMaxSideChannelSide) {
    perf::Log("hdr", "%s skip size %ux%u (>%u)", name, width, height, kMaxSideChannelSide);
    return false;
  }
  if (IsStale(token)) return false;
  const double start = QpcNowMs();
  const size_t pixelCount = static_cast<size_t>(width) * height;
  SharedBytes buffer = AllocateSharedBytes(pixelCount * 8);
  if (!buffer) return false;
  uint16_t* halves = reinterpret_cast<uint16_t*>(buffer.get());
  const float* h2f = HalfToFloatTable();
  uint32_t histogram[kBins] = {};
  float maxComp = 0.0f;
  float minComp = 0.0f;

  for (uint32_t y = 0; y < height; ++y) {
    const float* src = rowFn(context, y);
    if (!src) return false;
    uint16_t* dst = halves + static_cast<size_t>(y) * width * 4;
    for (uint32_t x = 0; x < width; ++x, src += channels, dst += 4) {
      // Replaced before the matrix, where one NaN would spread to all three channels; a non-finite
      // alpha counts as opaque.
      float r = std::isfinite(src[0]) ? src[0] : 0.0f;
      float g = std::isfinite(src[1]) ? src[1] : 0.0f;
      float b = std::isfinite(src[2]) ? src[2] : 0.0f;
      float a = 1.0f;
      if (channels == 4) a = std::isfinite(src[3]) ? Clamp01(src[3]) : 1.0f;
      if (matrix) {
        const float r2 = matrix[0] * r + matrix[1] * g + matrix[2] * b;
        const float g2 = matrix[3] * r + matrix[4] * g + matrix[5] * b;
        const float b2 = matrix[6] * r + matrix[7] * g + matrix[8] * b;
        r = r2;
        g = g2;
        b = b2;
      }
      dst[0] = FloatToHalf(r);
      dst[1] = FloatToHalf(g);
      dst[2] = FloatToHalf(b);
      dst[3] = FloatToHalf(a);
      const float m = std::max(r, std::max(g, b));
      if (m > 1.0f) ++histogram[HistogramBin(m)];
      maxComp = std::max(maxComp, m);
      minComp = std::min(minComp, std::min(r, std::min(g, b)));
    }
    if (RowCheckpoint(y, token)) return false;
  }

  if (!(maxComp > 1.02f)) {
    perf::Log("hdr", "%s no-headroom maxComp=%.3f (SDR 표시 유지)", name, maxComp);
    return false;
  }

  // Bright level: the brightest 0.1 % of the pixels, read from the histogram.
  const uint64_t threshold = pixelCount / 1000;
  // The scan runs down from the brightest bin until it has passed more than a thousandth of the
  // pixels, then takes that bin's upper edge. For 1,000,000 pixels the limit is 1000; if bin 31
  // crosses it, level is 2^(32/16) = 4, capped at maxComp. With too few bright pixels, level stays
  // at headroom and no knee is made.
  float level = headroom;
  bool levelFound = false;
  uint64_t sum = 0;
  for (int j = kBins - 1; j >= 0; --j) {
    sum += histogram[j];
    if (sum > threshold) {
      level = std::min(std::exp2(static_cast<float>(j + 1) / 16.0f), maxComp);
      levelFound = true;
      break;
    }
  }
  detail::PqKnee knee;
  const bool rollOff = levelFound && level > headroom && detail::MakePqKnee(level, headroom, knee);

  // One entry per half bit pattern, so the knee is not recomputed for each pixel. Values up to 1.0
  // pass unchanged; without a knee, brighter ones are cut at headroom.
  std::unique_ptr<float[]> table(new (std::nothrow) float[65536]);
  if (!table) return false;
  for (uint32_t h = 0; h < 65536; ++h) {
    const float x = h2f[h];
    if (!(x > 1.0f))
      table[h] = x;
    else
      table[h] = rollOff ? detail::ApplyPqKnee(knee, x) : std::min(headroom, x);
  }

  float peak = 0.0f;
  for (uint32_t y = 0; y < height; ++y) {
    uint16_t* px = halves + static_cast<size_t>(y) * width * 4;
    for (uint32_t x = 0; x < width; ++x, px += 4) {
      float c[3] = {h2f[px[0]], h2f[px[1]], h2f[px[2]]};
      const float a = h2f[px[3]];
      int top;
      if (c[0] < c[1])
        top = c[1] < c[2] ? 2 : 1;
      else
        top = c[0] < c[2] ? 2 : 0;
      bool changed = false;
      const float v = c[top];
      const float w = table[px[top]];
      if (v > 1.0f && w < v) {
        // One ratio for all channels keeps the hue, and mixing in the separately mapped channels
        // lets strong highlights lose saturation. Cut at headroom 4, (8, 2, 1) has ratio 0.5 and
        // mix 0.5 and becomes (4, 1.5, 0.75). px must still hold the old bits here, as they index
        // the table.
        const float ratio = w / v;
        const float mix = std::min(1.0f - ratio, 0.5f);
        for (int i = 0; i < 3; ++i) c[i] = c[i] * ratio + mix * (table[px[i]] - c[i] * ratio);
        changed = true;
      }
      if (premultiply && a < 1.0f) {
        for (float& ch : c) ch *= a;
        changed = true;
      }
      if (changed) {
        for (int i = 0; i < 3; ++i) {
          px[i] = FloatToHalf(c[i]);
          // Read back after rounding, so that peak describes the stored halves.
          c[i] = h2f[px[i]];
        }
      }
      peak = std::max(peak, std::max(c[0], std::max(c[1], c[2])));
    }
    if (RowCheckpoint(y, token)) return false;
  }

  // Tested again because roll-off and premultiplying can bring a picture that passed the first
  // test down to SDR level.
  if (peak > 1.02f) {
    image.hdrSide = std::move(buffer);
    image.hdrSideWidth = width;
    image.hdrSideHeight = height;
    image.hdrHeadroom = peak;
    perf::Log("hdr", "%s %ux%u maxComp=%.3f minComp=%.3f peak=%.3f eff=%.3f gamut=%d roll<=%.2f %.1fms",
              name, width, height, peak, minComp, maxComp, level, matrix ? 1 : 0, headroom,
              QpcNowMs() - start);
    return true;
  }
  perf::Log("hdr", "%s no-headroom maxComp=%.3f (SDR 표시 유지)", name, peak);
  return false;
}

namespace {

// row is one scratch line of width * channels floats, reused by each call, so a returned row is
// valid only until the next.
struct CicpRows {
  const uint8_t* data;
  size_t rowStride;
  uint32_t width;
  uint32_t channels;
  bool floats;
  float scale;
  uint16_t transfer;
  float* row;
};

// Samples are copied with memcpy because data may be unaligned. Transfer 8 is linear already and
// skips both curves; alpha is scaled but gets no curve.
const float* CicpRow(void* context, uint32_t y) {
  auto* c = static_cast<CicpRows*>(context);
  const uint8_t* src = c->data + static_cast<size_t>(y) * c->rowStride;
  const size_t n = static_cast<size_t>(c->width) * c->channels;
  for (size_t i = 0; i < n; ++i) {
    float v;
    if (c->floats) {
      std::memcpy(&v, src + i * 4, 4);
    } else {
      uint16_t s;
      std::memcpy(&s, src + i * 2, 2);
      v = static_cast<float>(s) * c->scale;
    }
    c->row[i] = v;
  }
  float* px = c->row;
  for (uint32_t x = 0; x < c->width; ++x, px += c->channels) {
    if (c->transfer == 16) {
      // 1000 nits become about 4.93.
      for (int i = 0; i < 3; ++i) px[i] = px[i] <= 0.0f ? 0.0f : PqToLinearNits(px[i]) / kSdrWhiteNits;
    } else if (c->transfer == 18) {
      // HLG's display step multiplies by luminance^0.2, here for a 1000-nit peak: scene grey 0.5
      // gets a gain of 0.871 * 4.926 = 4.29 and ends near 2.14.
      for (int i = 0; i < 3; ++i) px[i] = HlgToLinearScene(px[i]);
      const float lum = 0.2627f * px[0] + 0.678f * px[1] + 0.0593f * px[2];
      const float gain = lum > 0.0f ? std::pow(lum, 0.2f) * 1000.0f / kSdrWhiteNits : 0.0f;
      for (int i = 0; i < 3; ++i) px[i] *= gain;
    }
  }
  return c->row;
}

}  // namespace

bool BuildCicpSideChannel(ImageData& image, const uint8_t* data, size_t rowStride,
                          uint32_t width, uint32_t height, uint32_t channels, CicpSample sample,
                          int bitDepth, uint16_t transfer, uint16_t primaries, const char* tag,
                          const CancelToken* token) {
  if (!data || (transfer != 8 && transfer != 16 && transfer != 18) ||
      (channels != 3 && channels != 4))
    return false;
  // Refuse sizes the builder refuses before allocating the row buffer for them.
  if (width == 0 || height == 0) return false;
  const bool floats = sample != CicpSample::Uint16;
  float scale = 1.0f;
  // 10 bits divide by 1023 and 16 by 65535; a depth outside 8..16 is read as 10 bits.
  if (!floats)
    scale = (bitDepth >= 8 && bitDepth <= 16) ? 1.0f / static_cast<float>((1u << bitDepth) - 1)
                                              : 1.0f / 1023.0f;
  std::unique_ptr<float[]> row;
  // For a wider picture row stays null: BuildSideChannel refuses the size, and logs it, before it
  // calls CicpRow.
  if (width <= kMaxSideChannelSide) {
    row.reset(new (std::nothrow) float[static_cast<size_t>(width) * channels]);
    if (!row) return false;
  }
  const float absolute = transfer == 16 ? PqAbsoluteBoost() : 0.0f;
  const float* matrix = CicpPrimariesToBt709(primaries);
  const float headroom = absolute > 0.0f ? absolute : MaxDisplayBoost();
  CicpRows ctx{data, rowStride, width, channels, floats, scale, transfer, row.get()};
  const bool ok = BuildSideChannel(image, width, height, channels, CicpRow, &ctx, matrix, headroom,
                                   true, tag, token);
  if (ok) image.hdrPqHint = absolute > 0.0f ? 2.5375f : 0.0f;
  return ok;
}

}  // namespace pellcore::hdr
