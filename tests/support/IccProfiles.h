// ICC profiles built with Little CMS, as bytes, for tests that embed or apply one.
#pragma once
#include <lcms2.h>

#include <cstdint>
#include <vector>

namespace testsupport {

// Serialises a profile and closes it; throws when there is no profile or it does not save.
std::vector<uint8_t> SaveAndClose(cmsHPROFILE profile);

// The Little CMS built-in sRGB profile.
std::vector<uint8_t> SrgbProfileBytes();

// RGB profile with a D65 white, the given primaries and one curve (freed here) on all channels.
std::vector<uint8_t> RgbProfileBytes(const cmsCIExyYTRIPLE& primaries, cmsToneCurve* curve,
                                     double version = 4.3);

// Adobe-RGB-like primaries with gamma 2.2: a clearly non-sRGB source.
std::vector<uint8_t> WideGamutProfileBytes();
// Display P3 primaries with the sRGB curve.
std::vector<uint8_t> DisplayP3ProfileBytes();

}  // namespace testsupport
