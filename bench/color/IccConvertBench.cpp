// ICC conversion of a 24-megapixel BGRA image: the engine's banded conversion on one thread
// and on all threads, beside one plain cmsDoTransform over the whole image.
#include <benchmark/benchmark.h>
#include <lcms2.h>

#include <cstdint>
#include <vector>

#include "core/color/ColorManagement.h"
#include "core/color/RowBands.h"

namespace {

// Times in-place conversion of one synthetic picture that carries a wide-gamut profile, by the
// engine and by lcms2. Each benchmark builds its profile and pixels before the timed loop, so only
// the conversion is measured, and ends in Rate, which turns iterations into megapixels per second.
// The two engine runs differ only in a thread setting that outlives EngineConvert.
constexpr uint32_t kWidth = 6000, kHeight = 4000;  // 24 MP

std::vector<uint8_t> P3Profile() {
  const cmsCIExyY d65 = {0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE p3 = {{0.68, 0.32, 1.0}, {0.265, 0.69, 1.0}, {0.15, 0.06, 1.0}};
  // Parametric type 4 takes g, a, b, c, d: (a * x + b)^g from d up and c * x below, so x = 0.02
  // gives 0.02 / 12.92 = 0.00155.
  const cmsFloat64Number srgb[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
  cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, srgb);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE p = cmsCreateRGBProfile(&d65, &p3, curves);
  cmsFreeToneCurve(curve);
  cmsUInt32Number n = 0;
  cmsSaveProfileToMem(p, nullptr, &n);
  std::vector<uint8_t> bytes(n);
  cmsSaveProfileToMem(p, bytes.data(), &n);
  cmsCloseProfile(p);
  return bytes;
}

std::vector<uint8_t> Picture() {
  std::vector<uint8_t> px(static_cast<size_t>(kWidth) * kHeight * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    // The product cut to 32 bits scatters neighbouring pixels: i = 4 gives 0x78DDE6C4, stored as B
    // E6, G DD, R 78.
    const uint32_t v = static_cast<uint32_t>(i * 2654435761u);
    px[i] = uint8_t(v >> 8), px[i + 1] = uint8_t(v >> 16), px[i + 2] = uint8_t(v >> 24), px[i + 3] = 255;
  }
  return px;
}

void Rate(benchmark::State& state) {
  state.counters["MP/s"] = benchmark::Counter(
      static_cast<double>(kWidth) * kHeight / 1e6 * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}

void EngineConvert(benchmark::State& state, unsigned threads) {
  const std::vector<uint8_t> icc = P3Profile();
  std::vector<uint8_t> px = Picture();
  pellcore::color::SetRowBandHardwareThreads(threads);
  for (auto _ : state) {
    bool ok = pellcore::ApplyIccToBgra(px.data(), kWidth, kHeight, kWidth * 4, icc.data(), icc.size());
    benchmark::DoNotOptimize(ok);
    if (!ok) state.SkipWithError("no conversion");
  }
  // Back to 0, the value the all-threads run passes, so a limit of one does not carry into later
  // benchmarks.
  pellcore::color::SetRowBandHardwareThreads(0);
  Rate(state);
}

void BM_EngineIcc_OneThread(benchmark::State& state) { EngineConvert(state, 1); }
void BM_EngineIcc_AllThreads(benchmark::State& state) { EngineConvert(state, 0); }

void BM_LcmsSingleTransform(benchmark::State& state) {
  const std::vector<uint8_t> icc = P3Profile();
  std::vector<uint8_t> px = Picture();
  cmsHPROFILE src = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
  cmsHPROFILE dst = cmsCreate_sRGBProfile();
  cmsHTRANSFORM t = cmsCreateTransform(src, TYPE_BGRA_8, dst, TYPE_BGRA_8, INTENT_PERCEPTUAL,
                                       cmsFLAGS_NOCACHE);
  for (auto _ : state) {
    cmsDoTransform(t, px.data(), px.data(), kWidth * kHeight);
    benchmark::ClobberMemory();
  }
  cmsDeleteTransform(t);
  cmsCloseProfile(src);
  cmsCloseProfile(dst);
  Rate(state);
}

// Wall time, because work on other threads would not show in the calling thread's CPU time.
BENCHMARK(BM_LcmsSingleTransform)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EngineIcc_OneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EngineIcc_AllThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
