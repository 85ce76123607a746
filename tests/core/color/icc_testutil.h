// Profiles built with Little CMS for the colour tests, and Little CMS itself as the oracle.
#pragma once
#include <lcms2.h>

#include <cstdint>
#include <vector>

#include "tests/support/IccProfiles.h"

namespace colortest {

// The profile builders every test folder may use.
using testsupport::DisplayP3ProfileBytes;
using testsupport::RgbProfileBytes;
using testsupport::SaveAndClose;
using testsupport::SrgbProfileBytes;
using testsupport::WideGamutProfileBytes;

// What Little CMS makes of BGRA pixels from src to dst (null dst = built-in sRGB).
std::vector<uint8_t> LcmsReference(const std::vector<uint8_t>& pixels,
                                   const std::vector<uint8_t>& srcProfile,
                                   const std::vector<uint8_t>* dstProfile = nullptr);
std::vector<uint8_t> LcmsReference(const std::vector<uint8_t>& pixels, cmsHPROFILE src,
                                   cmsHPROFILE dst);
// From a source profile made in memory (closed here) to dst bytes (null = built-in sRGB).
std::vector<uint8_t> LcmsReferenceFrom(const std::vector<uint8_t>& pixels, cmsHPROFILE src,
                                       const std::vector<uint8_t>* dstProfile);

// A BGRA test picture: a ramp through many hues, alpha varying.
std::vector<uint8_t> TestPixels(uint32_t width, uint32_t height);

}  // namespace colortest
