/*
 * Turns Little CMS profile handles into byte vectors. The makers create a handle and pass it on to
 * SaveAndClose, which owns it from then on and closes it whether or not saving works. A handle
 * that could not be created is passed on as well and becomes an exception there.
 */
#include "tests/support/IccProfiles.h"

#include <stdexcept>

namespace testsupport {

std::vector<uint8_t> SaveAndClose(cmsHPROFILE profile) {
  if (!profile) throw std::runtime_error("no profile");
  // With a null buffer the call only reports the size needed; the second call fills a buffer of
  // that size.
  cmsUInt32Number n = 0;
  std::vector<uint8_t> bytes;
  bool ok = cmsSaveProfileToMem(profile, nullptr, &n) && n > 0;
  if (ok) {
    bytes.resize(n);
    ok = cmsSaveProfileToMem(profile, bytes.data(), &n);
  }
  cmsCloseProfile(profile);
  if (!ok) throw std::runtime_error("profile does not save");
  return bytes;
}

std::vector<uint8_t> SrgbProfileBytes() { return SaveAndClose(cmsCreate_sRGBProfile()); }

std::vector<uint8_t> RgbProfileBytes(const cmsCIExyYTRIPLE& primaries, cmsToneCurve* curve, double version) {
  static const cmsCIExyY kD65 = {0.3127, 0.3290, 1.0};
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE p = cmsCreateRGBProfile(&kD65, &primaries, curves);
  if (p) cmsSetProfileVersion(p, version);
  // The profile holds its own copies of the curve, so the one handle, used for three channels, is
  // freed once.
  cmsFreeToneCurve(curve);
  return SaveAndClose(p);
}

std::vector<uint8_t> WideGamutProfileBytes() {
  const cmsCIExyYTRIPLE adobe = {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
  return RgbProfileBytes(adobe, cmsBuildGamma(nullptr, 2.2));
}

std::vector<uint8_t> DisplayP3ProfileBytes() {
  const cmsCIExyYTRIPLE p3 = {{0.68, 0.32, 1.0}, {0.265, 0.69, 1.0}, {0.15, 0.06, 1.0}};
  // Type 4 takes gamma, a, b, c, d: (a*x + b)^gamma from d upwards, c*x below it.
  const cmsFloat64Number srgb[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
  return RgbProfileBytes(p3, cmsBuildParametricToneCurve(nullptr, 4, srgb));
}

}  // namespace testsupport
