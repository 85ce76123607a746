// Shared lookup tables and the tone mappers that turn HDR values into 8-bit BGRA.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/color/HdrTransfer.h"
#include "core/color/RowBands.h"

namespace pellcore::hdr {
namespace {

// The step constants, table constructors and index clamps all assume 2048 gain and 16384 encode
// entries, written as 2047 and 16383. A change of size has to reach each of those numbers, also in
// code that indexes the encode tables.
constexpr int kGainEntries = 2048;
constexpr int kEncodeEntries = 16384;
constexpr float kSceneToneStep = 629.8461f;  // 2047 / 3.25
constexpr float kRwtmoStep = 521.3814f;      // 2047 / 3.9261084
constexpr float kRwtmoTop = 4.9261084f;

float SrgbEncode(float v) {
  return v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
}

// SceneTone gains with the 8-bit sRGB table right behind them, in one allocation.
struct SceneToneTables {
  float gains[kGainEntries];
  uint8_t srgb8[kEncodeEntries];
  SceneToneTables() {
    for (int i = 0; i < kGainEntries; ++i) {
      // Samples run from the knee at 0.75 to 4.0, the bounds SceneToneScale tests before it
      // indexes. At 4.0 the curve is practically 1, so the last gain of about 0.25 meets the 1 / m
      // branch without a visible step.
      const float x = 0.75f + static_cast<float>(i) * 3.25f / 2047.0f;
      gains[i] = i == 0 ? 1.0f : RollOffToSdr(x) / x;
    }
    for (int i = 0; i < kEncodeEntries; ++i) {
      const float v = static_cast<float>(i) / 16383.0f;
      srgb8[i] = v <= 0.0f ? 0
                 : v >= 1.0f ? 255
                             : static_cast<uint8_t>(std::floor(255.0f * SrgbEncode(v) + 0.5f));
    }
  }
};

struct RwtmoTable {
  float gains[kGainEntries];
  RwtmoTable() {
    for (int i = 0; i < kGainEntries; ++i) {
      const float x = 1.0f + static_cast<float>(i) * 3.9261084f / 2047.0f;
      gains[i] = RwtmoToSdr(x) / x;
    }
  }
};

struct Encode16Table {
  uint16_t v[kEncodeEntries];
  Encode16Table() {
    for (int i = 0; i < kEncodeEntries; ++i) {
      const double x = static_cast<double>(i) / 16383.0;
      double s = x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1.0 / 2.4) - 0.055;
      // 65280 is 255 in 8.8 fixed point. With that as maximum a caller can add a threshold of up
      // to 255 and still get a valid byte: (65280 + 255) >> 8 = 255.
      double q = std::floor(s * 255.0 * 256.0 + 0.5);
      v[i] = static_cast<uint16_t>(std::clamp(q, 0.0, 65280.0));
    }
  }
};

// 64 x 64 blue-noise thresholds by void and cluster on a torus; rank / 16 gives every byte
// value exactly 16 times. The scratch arrays live in the (static) object: nothing to allocate.
struct BlueNoiseMask {
  static constexpr int kN = 64, kS = kN * kN;
  uint8_t v[kS];
  float kernel[kS];
  float energy[kS];
  float initialEnergy[kS];
  uint8_t on[kS];
  uint8_t initialOn[kS];
  int rank[kS];

  // Switches cell i and adds or removes its Gaussian across the field, so energy stays the sum of
  // the kernels of the cells that are on. The masks wrap offsets round the torus and need kN to be
  // a power of two: (0 - 63) & 63 = 1.
  void Toggle(int i, float sign) {
    on[i] = sign > 0;
    const int ix = i % kN, iy = i / kN;
    for (int y = 0; y < kN; ++y) {
      const float* krow = &kernel[((y - iy) & (kN - 1)) * kN];
      float* erow = &energy[y * kN];
      for (int x = 0; x < kN; ++x) erow[x] += sign * krow[(x - ix) & (kN - 1)];
    }
  }
  // The most crowded cell that is on; ties go to the lowest index, which keeps the mask
  // reproducible. The result is -1 when no cell is on, so a caller that indexes with it needs at
  // least one.
  int Tightest() const {
    int best = -1;
    for (int i = 0; i < kS; ++i)
      if (on[i] && (best < 0 || energy[i] > energy[best])) best = i;
    return best;
  }
  int LargestVoid() const {
    int best = -1;
    for (int i = 0; i < kS; ++i)
      if (!on[i] && (best < 0 || energy[i] < energy[best])) best = i;
    return best;
  }

  // energy and on have to start at zero because Toggle accumulates into them, and the kernel has
  // to be complete before the first Toggle.
  BlueNoiseMask() : energy(), on() {
    for (int dy = 0; dy < kN; ++dy)
      for (int dx = 0; dx < kN; ++dx) {
        const int tx = std::min(dx, kN - dx), ty = std::min(dy, kN - dy);
        kernel[dy * kN + dx] = std::exp(-static_cast<float>(tx * tx + ty * ty) / (2.0f * 1.5f * 1.5f));
      }
    // Initial pattern: a tenth of the cells from a fixed pseudo-random sequence, then
    // clusters moved into voids until the pattern settles.
    uint32_t seed = 0x2545f491u;
    int ones = 0;
    while (ones < kS / 10) {
      seed = seed * 1664525u + 1013904223u;
      const int i = static_cast<int>((seed >> 8) % kS);
      if (!on[i]) {
        Toggle(i, 1.0f);
        ++ones;
      }
    }
    // If the largest void is the cell just removed, the pattern is stable and the loop ends;
    // otherwise kS passes bound it.
    for (int iter = 0; iter < kS; ++iter) {
      const int c = Tightest();
      Toggle(c, -1.0f);
      const int vo = LargestVoid();
      Toggle(vo, 1.0f);
      if (vo == c) break;
    }
    std::memcpy(initialOn, on, sizeof on);
    std::memcpy(initialEnergy, energy, sizeof energy);
    // Ranks the initial 409 cells by removing them, most crowded first, from 408 down to 0. This
    // empties the pattern, so the saved copy is restored before the other cells get ranks 409 to
    // 4095 by filling voids.
    for (int r = ones - 1; r >= 0; --r) {
      const int c = Tightest();
      Toggle(c, -1.0f);
      rank[c] = r;
    }
    std::memcpy(on, initialOn, sizeof on);
    std::memcpy(energy, initialEnergy, sizeof energy);
    for (int r = ones; r < kS; ++r) {
      const int vo = LargestVoid();
      Toggle(vo, 1.0f);
      rank[vo] = r;
    }
    for (int i = 0; i < kS; ++i) v[i] = static_cast<uint8_t>(rank[i] >> 4);
  }
};

// Built once on first use (thread-safe static initialisation) and kept for the process.
const SceneToneTables& SceneTone() {
  static const SceneToneTables t;
  return t;
}
const RwtmoTable& RwtmoTone() {
  static const RwtmoTable t;
  return t;
}

float Sanitize(float c) { return (std::isfinite(c) && c > 0.0f) ? c : 0.0f; }

// Gain for a pixel whose largest channel is m: none up to 0.75, from the table up to 4, then 1 / m
// so that the peak lands on 1. For m = 2 the index is 787 and the gain about 0.499.
float SceneToneScale(float m) {
  if (!(m > 0.75f)) return 1.0f;
  if (m >= 4.0f) return 1.0f / m;
  const int i = std::clamp(static_cast<int>((m - 0.75f) * kSceneToneStep + 0.5f), 0, kGainEntries - 1);
  return SceneTone().gains[i];
}

// Halves everything up to SDR white, which leaves the upper half of the output to highlights. For
// m = 2 the index is 521 and the gain about 0.373, so the peak becomes about 0.745.
float RwtmoScale(float m, const float* gains) {
  if (m <= 1.0f) return 0.5f;
  if (m >= kRwtmoTop) return 1.0f / m;
  const int i = std::clamp(static_cast<int>((m - 1.0f) * kRwtmoStep + 0.5f), 0, kGainEntries - 1);
  return gains[i];
}

// The two range tests keep the index within 0 to 16383. NaN passes both, so c has to be sanitised
// before the call.
uint8_t Encode8(float c, const uint8_t* lut) {
  if (c <= 0.0f) return 0;
  if (c >= 1.0f) return 255;
  return lut[static_cast<int>(c * 16383.0f + 0.5f)];
}

// Rounds to nearest: 200 at alpha 128 gives (25600 + 127) / 255 = 100. Alpha 255 returns c
// unchanged, so callers can skip it.
uint8_t Premultiply(uint8_t c, uint32_t alpha) {
  return static_cast<uint8_t>((c * alpha + 127) / 255);
}

}  // namespace

const uint8_t* SrgbEncodeLut() { return SceneTone().srgb8; }

const uint16_t* SrgbEncodeLut16() {
  static const Encode16Table t;
  return t.v;
}

const uint8_t* BlueNoise64() {
  static const BlueNoiseMask t;
  return t.v;
}

// One gain, taken from the largest channel, scales all three, so the ratios between channels
// survive the roll-off. Three bytes are written; alpha is left to the caller.
void TonemapSceneLinearToBgr(float r, float g, float b, uint8_t* out) {
  if (!out) return;
  r = Sanitize(r), g = Sanitize(g), b = Sanitize(b);
  const float s = SceneToneScale(std::max(r, std::max(g, b)));
  const uint8_t* lut = SceneTone().srgb8;
  out[0] = Encode8(b * s, lut);
  out[1] = Encode8(g * s, lut);
  out[2] = Encode8(r * s, lut);
}

void TonemapSceneLinearToBgrRwtmo(float r, float g, float b, uint8_t* out) {
  if (!out) return;
  r = Sanitize(r), g = Sanitize(g), b = Sanitize(b);
  const float s = RwtmoScale(std::max(r, std::max(g, b)), RwtmoTone().gains);
  const uint8_t* lut = SceneTone().srgb8;
  out[0] = Encode8(b * s, lut);
  out[1] = Encode8(g * s, lut);
  out[2] = Encode8(r * s, lut);
}

bool TonemapSideToBgra8(const ImageData& image, uint8_t* out, size_t outStride) {
  const uint32_t w = image.hdrSideWidth, h = image.hdrSideHeight;
  if (!image.hdrSide || w == 0 || h == 0 || !out || outStride < static_cast<size_t>(w) * 4)
    return false;
  const double start = QpcNowMs();
  const float* h2f = HalfToFloatTable();
  const uint16_t* side = reinterpret_cast<const uint16_t*>(image.hdrSide.get());
  const unsigned threads = color::RunRowBands(w, h, [=](uint32_t begin, uint32_t end) {
    for (uint32_t y = begin; y < end; ++y) {
      const uint16_t* px = side + static_cast<size_t>(y) * w * 4;
      uint8_t* dst = out + static_cast<size_t>(y) * outStride;
      for (uint32_t x = 0; x < w; ++x, px += 4, dst += 4) {
        float r = h2f[px[0]], g = h2f[px[1]], b = h2f[px[2]], a = h2f[px[3]];
        if (a < 1.0f) {
          if (!std::isfinite(a)) a = 1.0f;
          a = std::clamp(a, 0.0f, 1.0f);
          // The tone curve is not linear, so it has to see straight colour: premultiplied 0.5 at
          // alpha 0.5 is tone-mapped as 1.0. Coverage is multiplied back in after sRGB encoding.
          // Alpha 0 would divide by zero and becomes black.
          if (a > 0.0f) {
            r /= a, g /= a, b /= a;
          } else {
            r = g = b = 0.0f;
          }
        } else {
          a = 1.0f;  // a side channel never holds more than full coverage
        }
        TonemapSceneLinearToBgr(r, g, b, dst);
        const uint32_t alpha = static_cast<uint32_t>(a * 255.0f + 0.5f);
        if (alpha != 255)
          for (int i = 0; i < 3; ++i) dst[i] = Premultiply(dst[i], alpha);
        dst[3] = static_cast<uint8_t>(alpha);
      }
    }
  });
  perf::Log("hdr", "boost-tonemap %ux%u maxComp=%.3f thr=%d %.1fms", w, h, image.hdrHeadroom,
            static_cast<int>(threads), QpcNowMs() - start);
  return true;
}

// Decodes through a table, tone-maps in the source primaries, converts to BT.709 and dithers to
// bytes. The token is read once, at the end, so false can also mean a fully written picture that
// is no longer wanted.
bool TonemapCicpToBgra8(uint8_t* out, size_t outStride, const uint8_t* src, size_t srcStride,
                        uint32_t width, uint32_t height, uint32_t channels, CicpSample sample,
                        int bitDepth, uint16_t transfer, uint16_t primaries, const char* tag,
                        const CancelToken* token) {
  if (!out || !src || width == 0 || height == 0 || (transfer != 16 && transfer != 18) ||
      (channels != 3 && channels != 4) || outStride < static_cast<size_t>(width) * 4)
    return false;
  const double start = QpcNowMs();
  std::unique_ptr<float[]> decode(new (std::nothrow) float[kEncodeEntries]);
  if (!decode) return false;
  for (int i = 0; i < kEncodeEntries; ++i) {
    const float v = static_cast<float>(i) / 16383.0f;
    // PQ entries are display light with 203 nits at 1. HLG entries are still scene light, because
    // the step to display light needs the luminance of all three channels and follows per pixel.
    if (transfer == 16)
      decode[i] = v <= 0.0f ? 0.0f : PqToLinearNits(v) / 203.0f;
    else
      decode[i] = HlgToLinearScene(v);
  }
  const float* gains = RwtmoTone().gains;
  const float* matrix = CicpPrimariesToBt709(primaries);
  const uint16_t* lut16 = SrgbEncodeLut16();
  const uint8_t* noise = BlueNoise64();
  const bool floats = sample != CicpSample::Uint16;
  const float maxValue =
      (bitDepth >= 8 && bitDepth <= 16) ? static_cast<float>((1u << bitDepth) - 1) : 1023.0f;
  const bool hlg = transfer == 18;
  const float* dec = decode.get();

  auto read = [floats, src, srcStride](uint32_t y, size_t i) -> float {
    const uint8_t* row = src + static_cast<size_t>(y) * srcStride;
    if (floats) {
      float v;
      std::memcpy(&v, row + i * 4, 4);
      return v;
    }
    uint16_t s;
    std::memcpy(&s, row + i * 2, 2);
    return static_cast<float>(s);
  };
  // A 10-bit 512 gives 512 * 16383 / 1023 + 0.5, index 8200. The clamp catches integers above
  // maxValue.
  auto index = [floats, maxValue](float v) -> int {
    if (!floats)
      return std::clamp(static_cast<int>(v * 16383.0f / maxValue + 0.5f), 0, kEncodeEntries - 1);
    if (!(v > 0.0f)) return 0;  // NaN too
    if (v >= 1.0f) return kEncodeEntries - 1;
    return static_cast<int>(v * 16383.0f + 0.5f);
  };
  // Ordered dither: the threshold is added before the fraction is dropped. A value of 100.25 is
  // stored as 25664 and reaches 101 when n is 192 or more, a quarter of the mask. Values at or
  // beyond 0 and 1 bypass the noise.
  auto encode = [lut16](float c, uint32_t n) -> uint8_t {
    if (c <= 0.0f) return 0;
    if (c >= 1.0f) return 255;
    return static_cast<uint8_t>(std::min<uint32_t>(255, (lut16[static_cast<int>(c * 16383.0f + 0.5f)] + n) >> 8));
  };

  const unsigned threads = color::RunRowBands(width, height, [&](uint32_t begin, uint32_t end) {
    for (uint32_t y = begin; y < end; ++y) {
      uint8_t* dst = out + static_cast<size_t>(y) * outStride;
      const uint8_t* noiseRow = noise + (y % 64) * 64;
      for (uint32_t x = 0; x < width; ++x, dst += 4) {
        const size_t base = static_cast<size_t>(x) * channels;
        float r = dec[index(read(y, base))];
        float g = dec[index(read(y, base + 1))];
        float b = dec[index(read(y, base + 2))];
        float alpha = 1.0f;
        if (channels == 4) {
          alpha = read(y, base + 3);
          if (!floats) alpha /= maxValue;
          if (!std::isfinite(alpha)) alpha = 1.0f;
        }
        if (hlg) {
          // HLG system gamma of 1.2 for a 1000-nit display, applied through luminance so the
          // channel ratios stay. Peak white has lum 1 and becomes 1000 / 203 = 4.926, where
          // RwtmoScale brings it to exactly SDR white.
          const float lum = 0.2627f * r + 0.678f * g + 0.0593f * b;
          const float gain = lum > 0.0f ? std::pow(lum, 0.2f) * 1000.0f / 203.0f : 0.0f;
          r *= gain, g *= gain, b *= gain;
        }
        r = Sanitize(r), g = Sanitize(g), b = Sanitize(b);
        const float s = RwtmoScale(std::max(r, std::max(g, b)), gains);
        r *= s, g *= s, b *= s;
        if (matrix) {
          const float r2 = matrix[0] * r + matrix[1] * g + matrix[2] * b;
          const float g2 = matrix[3] * r + matrix[4] * g + matrix[5] * b;
          const float b2 = matrix[6] * r + matrix[7] * g + matrix[8] * b;
          r = r2, g = g2, b = b2;
        }
        // The channels share one threshold, so equal values stay equal and grey gets no coloured
        // noise. Indexing by picture coordinates keeps the pattern continuous across bands.
        const uint32_t n = noiseRow[x % 64];
        uint8_t cb = encode(b, n), cg = encode(g, n), cr = encode(r, n);
        const uint32_t w = static_cast<uint32_t>(std::clamp(alpha, 0.0f, 1.0f) * 255.0f + 0.5f);
        if (w != 255) {
          cb = Premultiply(cb, w), cg = Premultiply(cg, w), cr = Premultiply(cr, w);
        }
        dst[0] = cb, dst[1] = cg, dst[2] = cr, dst[3] = static_cast<uint8_t>(w);
      }
    }
  });
  perf::Log("hdr", "%s sdr-tonemap %ux%u tf=%u prim=%u thr=%d %.1fms", tag ? tag : "?", width,
            height, unsigned{transfer}, unsigned{primaries}, static_cast<int>(threads),
            QpcNowMs() - start);
  return !IsStale(token);
}

}  // namespace pellcore::hdr
