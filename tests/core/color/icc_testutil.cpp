#include "icc_testutil.h"

#include <stdexcept>

namespace colortest {

std::vector<uint8_t> SaveAndClose(cmsHPROFILE profile) {
  if (!profile) throw std::runtime_error("no profile");
  cmsUInt32Number n = 0;
  cmsSaveProfileToMem(profile, nullptr, &n);
  std::vector<uint8_t> bytes(n);
  cmsSaveProfileToMem(profile, bytes.data(), &n);
  cmsCloseProfile(profile);
  return bytes;
}

std::vector<uint8_t> SrgbProfileBytes() { return SaveAndClose(cmsCreate_sRGBProfile()); }

std::vector<uint8_t> RgbProfileBytes(const cmsCIExyYTRIPLE& primaries, cmsToneCurve* curve,
                                     double version) {
  static const cmsCIExyY kD65 = {0.3127, 0.3290, 1.0};
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE p = cmsCreateRGBProfile(&kD65, &primaries, curves);
  cmsSetProfileVersion(p, version);
  cmsFreeToneCurve(curve);
  return SaveAndClose(p);
}

std::vector<uint8_t> WideGamutProfileBytes() {
  const cmsCIExyYTRIPLE adobe = {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
  return RgbProfileBytes(adobe, cmsBuildGamma(nullptr, 2.2));
}

std::vector<uint8_t> DisplayP3ProfileBytes() {
  const cmsCIExyYTRIPLE p3 = {{0.68, 0.32, 1.0}, {0.265, 0.69, 1.0}, {0.15, 0.06, 1.0}};
  const cmsFloat64Number srgb[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
  return RgbProfileBytes(p3, cmsBuildParametricToneCurve(nullptr, 4, srgb));
}

std::vector<uint8_t> LcmsReference(const std::vector<uint8_t>& pixels, cmsHPROFILE src,
                                   cmsHPROFILE dst) {
  cmsHTRANSFORM t = cmsCreateTransform(src, TYPE_BGRA_8, dst, TYPE_BGRA_8, INTENT_PERCEPTUAL,
                                       cmsFLAGS_NOCACHE);
  if (!t) throw std::runtime_error("no reference transform");
  std::vector<uint8_t> out = pixels;
  cmsDoTransform(t, pixels.data(), out.data(), static_cast<cmsUInt32Number>(pixels.size() / 4));
  cmsDeleteTransform(t);
  return out;
}

std::vector<uint8_t> LcmsReferenceFrom(const std::vector<uint8_t>& pixels, cmsHPROFILE src,
                                       const std::vector<uint8_t>* dstProfile) {
  cmsHPROFILE dst = dstProfile ? cmsOpenProfileFromMem(dstProfile->data(),
                                                       static_cast<cmsUInt32Number>(dstProfile->size()))
                               : cmsCreate_sRGBProfile();
  auto out = LcmsReference(pixels, src, dst);
  cmsCloseProfile(src);
  cmsCloseProfile(dst);
  return out;
}

std::vector<uint8_t> LcmsReference(const std::vector<uint8_t>& pixels,
                                   const std::vector<uint8_t>& srcProfile,
                                   const std::vector<uint8_t>* dstProfile) {
  return LcmsReferenceFrom(
      pixels, cmsOpenProfileFromMem(srcProfile.data(), static_cast<cmsUInt32Number>(srcProfile.size())),
      dstProfile);
}

std::vector<uint8_t> TestPixels(uint32_t width, uint32_t height) {
  std::vector<uint8_t> px(static_cast<size_t>(width) * height * 4);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &px[(static_cast<size_t>(y) * width + x) * 4];
      p[0] = static_cast<uint8_t>(x * 7 + y * 3);
      p[1] = static_cast<uint8_t>(x * 3 + y * 11);
      p[2] = static_cast<uint8_t>(255 - x * 5 - y);
      p[3] = static_cast<uint8_t>(128 + (x + y) % 128);
    }
  return px;
}

}  // namespace colortest
