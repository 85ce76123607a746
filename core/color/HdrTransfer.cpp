// Transfer functions, tone curves, gamut matrices and the ICC-driven helpers.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/color/HdrTransfer.h"
#include "platform/formats/ByteOrder.h"
#include "platform/formats/IccTags.h"

namespace pellcore::hdr {
namespace {

// The PQ constants satisfy kC1 = kC3 - kC2 + 1, which makes signal 1 decode to 10000 nits. kInvM1
// and kInvM2 are the reciprocals of kM1 and kM2 and have to change with them.
constexpr float kM1 = 0.1593017578125f;
constexpr float kM2 = 78.84375f;
constexpr float kC1 = 0.8359375f;
constexpr float kC2 = 18.8515625f;
constexpr float kC3 = 18.6875f;
constexpr float kInvM2 = 0.012683313f;
constexpr float kInvM1 = 6.277395f;
constexpr float kRwtmoTop = 4.9261084f;

using plat::bytes::Be16;
using plat::bytes::Be32;
using plat::formats::IccSignature;
// The cast to signed comes before the division, so 0xFFFF0000 reads as -1.0 and not as 65535.
double S15Fixed16(const uint8_t* p) { return static_cast<int32_t>(Be32(p)) / 65536.0; }

// The first tag entry with the signature, when it lies inside the profile; else null.
const uint8_t* FindIccTag(const uint8_t* icc, size_t size, uint32_t signature, uint32_t& tagSize) {
  plat::formats::IccTag tag;
  if (!plat::formats::FindIccTag(icc, size, signature, plat::formats::kIccColourRules, tag)) return nullptr;
  tagSize = tag.size;
  return tag.data;
}

bool ReadXyzTag(const uint8_t* icc, size_t size, const char (&name)[5], double out[3]) {
  uint32_t len = 0;
  const uint8_t* t = FindIccTag(icc, size, IccSignature(name), len);
  if (!t || len < 20 || Be32(t) != IccSignature("XYZ ")) return false;
  for (int i = 0; i < 3; ++i) out[i] = S15Fixed16(t + 8 + 4 * i);
  return true;
}

void Mul3(const double a[9], const double b[9], double out[9]) {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      out[r * 3 + c] = a[r * 3] * b[c] + a[r * 3 + 1] * b[3 + c] + a[r * 3 + 2] * b[6 + c];
}

double Det3(const double m[9]) {
  return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
         m[2] * (m[3] * m[7] - m[4] * m[6]);
}

void Inverse3(const double m[9], double det, double out[9]) {
  out[0] = (m[4] * m[8] - m[5] * m[7]) / det;
  out[1] = (m[2] * m[7] - m[1] * m[8]) / det;
  out[2] = (m[1] * m[5] - m[2] * m[4]) / det;
  out[3] = (m[5] * m[6] - m[3] * m[8]) / det;
  out[4] = (m[0] * m[8] - m[2] * m[6]) / det;
  out[5] = (m[2] * m[3] - m[0] * m[5]) / det;
  out[6] = (m[3] * m[7] - m[4] * m[6]) / det;
  out[7] = (m[1] * m[6] - m[0] * m[7]) / det;
  out[8] = (m[0] * m[4] - m[1] * m[3]) / det;
}

constexpr double kBradfordD50ToD65[9] = {0.9555766, -0.0230393, 0.0631636, -0.0282895, 1.0099416,
                                         0.0210077, 0.0122982,  -0.0204830, 1.3299098};
constexpr double kXyzToBt709[9] = {3.2404542, -1.5371385, -0.4985314, -0.9692660, 1.8760108,
                                   0.0415560, 0.0556434,  -0.2040259, 1.0572252};

// Parametric curve of ICC function types 0..4 at x.
double ParaCurve(int type, const double* p, double x) {
  const double g = p[0], a = p[1], b = p[2], c = p[3], d = p[4], e = p[5], f = p[6];
  switch (type) {
    case 0:
      return x > 0 ? std::pow(x, g) : 0.0;
    case 1: {
      if (a == 0) return x;
      const double base = a * x + b;
      return (x >= -b / a && base > 0) ? std::pow(base, g) : 0.0;
    }
    case 2: {
      if (a == 0) return x;
      if (x < -b / a) return c;
      const double base = a * x + b;
      return (base > 0 ? std::pow(base, g) : 0.0) + c;
    }
    case 3: {
      if (x < d) return c * x;
      const double base = a * x + b;
      return base > 0 ? std::pow(base, g) : 0.0;
    }
    default: {
      if (x < d) return c * x + f;
      const double base = a * x + b;
      return (base > 0 ? std::pow(base, g) : 0.0) + e;
    }
  }
}

}  // namespace

// The rows of this matrix and of kP3ToBt709 each sum to 1 within rounding, so white and greys keep
// their value; an edit has to preserve that.
const float kBt2020ToBt709[9] = {1.6604910f,  -0.5876411f, -0.0728500f, -0.1245500f, 1.1329000f,
                                 -0.0083490f, -0.0181510f, -0.1005790f, 1.1187300f};
const float kP3ToBt709[9] = {1.2249399f, -0.2249400f, 0.0f,       -0.0420570f, 1.0420570f,
                             0.0f,       -0.0196380f, -0.0786360f, 1.0982740f};

float SrgbToLinear(float x) {
  return x <= 0.04045f ? x / 12.92f : std::pow((x + 0.055f) / 1.055f, 2.4f);
}

float Rec709ToLinear(float x) {
  return x < 0.081f ? x / 4.5f : std::pow((x + 0.099f) / 1.099f, 1.0f / 0.45f);
}

// Small signals can leave p below kC1, and the max stops a negative number from being raised to a
// fractional power. A denominator near zero returns the 10000-nit peak.
float PqToLinearNits(float e) {
  if (e <= 0.0f) return 0.0f;
  const float p = std::pow(e, kInvM2);
  const float d = kC2 - kC3 * p;
  if (d <= 1e-6f) return 10000.0f;
  return 10000.0f * std::pow(std::max(p - kC1, 0.0f) / d, kInvM1);
}

float LinearNitsToPq(float nits) {
  if (!(nits > 0.0f)) return 0.0f;
  const float y = std::min(nits, 10000.0f) / 10000.0f;
  const float ym = std::pow(y, kM1);
  return std::pow((kC1 + kC2 * ym) / (1.0f + kC3 * ym), kM2);
}

// The two pieces meet at 0.5, where both give 1 / 12, and signal 1 gives scene light 1.
float HlgToLinearScene(float x) {
  if (x <= 0.5f) return x * x / 3.0f;
  return (std::exp((x - 0.55991073f) / 0.17883277f) + 0.28466892f) / 12.0f;
}

// Identity up to 0.75, then an exponential that approaches 1. Its slope at the knee is 0.25 * 4 =
// 1, so there is no kink; x = 1 gives about 0.908.
float RollOffToSdr(float x) {
  return x > 0.75f ? 0.75f + 0.25f * (1.0f - std::exp(-4.0f * (x - 0.75f))) : x;
}

// Above SDR white, t runs from 0 at x = 1 to 1 at kRwtmoTop, and the quadratic in t then runs from
// 0.5 to 1, joining both outer branches.
float RwtmoToSdr(float x) {
  if (x <= 1.0f) return x / 2.0f;
  if (x >= kRwtmoTop) return 1.0f;
  const float t = (std::sqrt(1.69f + 10.504434f * (x - 1.0f)) - 1.3f) / 5.252217f;
  return 0.5f + 0.65f * t - 0.15f * t * t;
}

// Compresses the last quarter of the range above SDR white. With h = 4 the knee is 3.25 and x = 4
// gives 3.25 + 0.75 * (1 - 1/e), about 3.72; larger inputs approach h without passing it.
float RollOffToHeadroom(float x, float h) {
  if (x <= 1.0f) return x;
  if (h <= 1.0f) return 1.0f;
  const float knee = 1.0f + 0.75f * (h - 1.0f);
  if (x <= knee) return x;
  const float span = h - knee;
  if (span > 0.0f) return knee + span * (1.0f - std::exp(-(x - knee) / span));
  return knee;
}

float RollOffToHeadroomPeak(float x, float h, float peak) {
  if (x <= 1.0f) return x;
  if (h <= 1.0f) return 1.0f;
  detail::PqKnee knee;
  if (peak > h && detail::MakePqKnee(peak, h, knee)) return detail::ApplyPqKnee(knee, x);
  return std::min(h, x);
}

namespace detail {

// Level 4.926 (1000 nits) with headroom 2 (406 nits) gives PQ 0.752 and 0.654, so maxLum is about
// 0.87 and ks about 0.805. A PQ level above the PQ headroom keeps ks below 1, which ApplyPqKnee
// needs for its division by 1 - ks.
bool MakePqKnee(float level, float headroom, PqKnee& out) {
  const float srcNits = level * 203.0f;
  const float dstNits = headroom * 203.0f;
  const float srcPq = srcNits > 0.0f ? LinearNitsToPq(srcNits) : 0.0f;
  const float dstPq = dstNits > 0.0f ? LinearNitsToPq(dstNits) : 0.0f;
  if (!(srcPq > 0.0f)) return false;
  out.srcPq = srcPq;
  out.maxLum = dstPq / srcPq;
  out.ks = std::max(1.5f * out.maxLum - 0.5f, 0.0f);
  out.headroom = headroom;
  return true;
}

float ApplyPqKnee(const PqKnee& k, float x) {
  if (!(x > 1.0f)) return x;
  const float u = LinearNitsToPq(x * 203.0f) / k.srcPq;
  if (u <= k.ks) return x;
  // Hermite spline that leaves ks with slope 1 and arrives at maxLum with slope 0. At u = 1, s is
  // 1 and p equals maxLum, so the level lands on the headroom; brighter input is held there by the
  // min.
  const float s = (std::min(u, 1.0f) - k.ks) / (1.0f - k.ks);
  const float s2 = s * s, s3 = s2 * s;
  const float p = (2 * s3 - 3 * s2 + 1) * k.ks + (s3 - 2 * s2 + s) * (1 - k.ks) +
                  (-2 * s3 + 3 * s2) * k.maxLum;
  const float e = p * k.srcPq;
  const float nits = e <= 0.0f ? 0.0f : PqToLinearNits(e);
  return std::min(nits / 203.0f, k.headroom);
}

}  // namespace detail

const float* CicpPrimariesToBt709(uint16_t primaries) {
  if (primaries == 9) return kBt2020ToBt709;
  if (primaries == 11 || primaries == 12) return kP3ToBt709;
  return nullptr;
}

bool IccToBt709Matrix(const uint8_t* icc, size_t size, float out[9]) {
  double r[3], g[3], b[3];
  if (!ReadXyzTag(icc, size, "rXYZ", r) || !ReadXyzTag(icc, size, "gXYZ", g) ||
      !ReadXyzTag(icc, size, "bXYZ", b))
    return false;
  // Each colorant fills a column, so m takes the profile's linear RGB to D50 XYZ.
  const double m[9] = {r[0], g[0], b[0], r[1], g[1], b[1], r[2], g[2], b[2]};
  double adapted[9];
  bool viaChad = false;
  uint32_t len = 0;
  const uint8_t* chad = FindIccTag(icc, size, IccSignature("chad"), len);
  if (chad && len >= 44 && Be32(chad) == IccSignature("sf32")) {
    double c[9];
    for (int i = 0; i < 9; ++i) c[i] = S15Fixed16(chad + 8 + 4 * i);
    // The chad matrix adapts the original white to D50, so its inverse undoes that. A missing or
    // near-singular one falls back to the fixed Bradford matrix.
    const double det = Det3(c);
    if (std::fabs(det) > 1e-12) {
      double inv[9];
      Inverse3(c, det, inv);
      Mul3(inv, m, adapted);
      viaChad = true;
    }
  }
  if (!viaChad) Mul3(kBradfordD50ToD65, m, adapted);
  double res[9];
  Mul3(kXyzToBt709, adapted, res);
  for (int row = 0; row < 3; ++row) {
    // A row's sum is its output for white (1, 1, 1). Rejecting here leaves out untouched, so a
    // caller can fall back to other primaries.
    const double sum = res[row * 3] + res[row * 3 + 1] + res[row * 3 + 2];
    if (!(sum > 0.92 && sum < 1.08)) return false;
  }
  for (int i = 0; i < 9; ++i) out[i] = static_cast<float>(res[i]);
  return true;
}

// The kind starts as sRGB and changes when a curve passes its size and range checks, so a missing,
// short or unknown tag still fills the whole table.
void IccToLinearLut8(const uint8_t* icc, size_t size, float out[256]) {
  uint32_t len = 0;
  const uint8_t* t = FindIccTag(icc, size, IccSignature("rTRC"), len);
  enum { kSrgb, kIdentity, kGamma, kSampled, kPara } kind = kSrgb;
  double gamma = 1.0;
  uint32_t entries = 0;
  int paraType = 0;
  double params[7] = {1, 0, 0, 0, 0, 0, 0};
  if (t && len >= 12) {
    const uint32_t type = Be32(t);
    if (type == IccSignature("curv")) {
      entries = Be32(t + 8);
      if (entries == 0) {
        kind = kIdentity;
      } else if (entries == 1) {
        if (len >= 14) {
          // The exponent is 8.8 fixed point: 563 / 256 is about 2.199. A value outside the
          // accepted range leaves sRGB in place.
          gamma = Be16(t + 12) / 256.0;
          if (gamma > 0.05 && gamma < 10) kind = kGamma;
        }
      } else if (12 + 2ull * entries <= len) {
        // The size test is done in 64 bits, so a huge entry count cannot wrap and pass; the reads
        // below then stay inside the tag.
        kind = kSampled;
      }
    } else if (type == IccSignature("para")) {
      static constexpr int kNeed[5] = {1, 3, 4, 5, 7};
      paraType = Be16(t + 8);
      if (paraType <= 4 && 12u + 4u * kNeed[paraType] <= len) {
        for (int i = 0; i < kNeed[paraType]; ++i) params[i] = S15Fixed16(t + 12 + 4 * i);
        kind = kPara;
      }
    }
  }
  for (int k = 0; k < 256; ++k) {
    const double x = k / 255.0;
    double v;
    switch (kind) {
      case kIdentity: v = x; break;
      case kGamma: v = std::pow(x, gamma); break;
      case kSampled: {
        // With 1024 entries, code 128 falls at 513.506 and mixes entries 513 and 514 by 0.506. The
        // min on i1 keeps code 255 from reading past the last entry.
        const double pos = x * (entries - 1);
        const uint32_t i0 = static_cast<uint32_t>(pos);
        const uint32_t i1 = std::min(i0 + 1, entries - 1);
        const double frac = pos - i0;
        const double a = Be16(t + 12 + 2ull * i0), b = Be16(t + 12 + 2ull * i1);
        v = (a + (b - a) * frac) / 65535.0;
        break;
      }
      case kPara: v = ParaCurve(paraType, params, x); break;
      default: v = SrgbToLinear(static_cast<float>(x)); break;
    }
    if (!std::isfinite(v) || v < 0) v = 0;
    if (v > 4) v = 4;
    out[k] = static_cast<float>(v);
  }
}

// An ICC profile takes precedence over the CICP codes. When its matrix is rejected, gamut follows
// primaries while lut still comes from the profile. gamut may point at the caller's matrix, which
// then has to live as long as gamut is used.
void LinearLut8AndGamut(const uint8_t* icc, size_t iccSize, uint16_t transfer, uint16_t primaries, float lut[256],
                        float matrix[9], const float*& gamut) {
  if (iccSize >= 1) {
    IccToLinearLut8(icc, iccSize, lut);
    gamut = IccToBt709Matrix(icc, iccSize, matrix) ? matrix : CicpPrimariesToBt709(primaries);
    return;
  }
  gamut = CicpPrimariesToBt709(primaries);
  for (int i = 0; i < 256; ++i) {
    const float v = float(i) / 255.0f;
    if (transfer == 1 || transfer == 6 || transfer == 14 || transfer == 15) lut[i] = Rec709ToLinear(v);
    else if (transfer == 8) lut[i] = v;
    else lut[i] = SrgbToLinear(v);
  }
}

}  // namespace pellcore::hdr
