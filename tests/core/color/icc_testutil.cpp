/*
 * Runs BGRA8 pixels through Little CMS with perceptual intent to get expected values, and
 * generates input pictures. The overload taking profile bytes opens the source and passes it to
 * LcmsReferenceFrom, which picks the destination, calls the handle overload and then closes both
 * handles. The handle overload leaves its profiles open for the caller.
 */
#include "icc_testutil.h"

#include <stdexcept>

namespace colortest {

std::vector<uint8_t> LcmsReference(const std::vector<uint8_t>& pixels, cmsHPROFILE src,
                                   cmsHPROFILE dst) {
  cmsHTRANSFORM t = cmsCreateTransform(src, TYPE_BGRA_8, dst, TYPE_BGRA_8, INTENT_PERCEPTUAL,
                                       cmsFLAGS_NOCACHE);
  if (!t) throw std::runtime_error("no reference transform");
  // Starts as a copy because Little CMS leaves the fourth byte untouched unless told to copy
  // alpha, so the source alpha survives here.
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
      // The casts wrap modulo 256, so the ramps repeat: x = 40, y = 0 gives 280, stored as 24.
      p[0] = static_cast<uint8_t>(x * 7 + y * 3);
      p[1] = static_cast<uint8_t>(x * 3 + y * 11);
      p[2] = static_cast<uint8_t>(255 - x * 5 - y);
      // Alpha stays within 128 to 255, so no pixel is transparent.
      p[3] = static_cast<uint8_t>(128 + (x + y) % 128);
    }
  return px;
}

}  // namespace colortest
