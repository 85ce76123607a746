// Profiles built with Little CMS for the colour tests, and Little CMS itself as the oracle.
#pragma once
#include <lcms2.h>

#include <cstdint>
#include <vector>

namespace colortest {

// Serialises a profile (and closes it).
std::vector<uint8_t> SaveAndClose(cmsHPROFILE profile);

// The Little CMS built-in sRGB profile as bytes.
std::vector<uint8_t> SrgbProfileBytes();

// RGB profile with a D65 white, the given primaries and one curve on all channels.
std::vector<uint8_t> RgbProfileBytes(const cmsCIExyYTRIPLE& primaries, cmsToneCurve* curve,
                                     double version = 4.3);

// Adobe-RGB-like primaries with gamma 2.2: a clearly non-sRGB source.
std::vector<uint8_t> WideGamutProfileBytes();
// Display P3 primaries with the sRGB curve.
std::vector<uint8_t> DisplayP3ProfileBytes();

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
