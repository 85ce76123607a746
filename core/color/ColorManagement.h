// Colour management of decoded 8-bit BGRA pixels: from an embedded ICC profile, CICP code
// points or assumed sRGB to the display profile (sRGB until the host sets one), in place,
// through Little CMS transforms cached for the life of the process.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pellcore {

// ITU-T H.273 code points of a source; matrix and range are carried, not used here.
struct CicpInfo {
  uint16_t colourPrimaries = 2;
  uint16_t transferCharacteristics = 2;
  uint16_t matrixCoefficients = 2;
  bool fullRange = false;
};

void SetColorManagementEnabled(bool enabled);
bool ColorManagementEnabled();

// Each returns true only when the pixels were converted; false leaves them untouched.
// Rows are `width` BGRA pixels, `stride` bytes apart; the alpha byte is never written.
bool ApplyIccToBgra(uint8_t* pixels, uint32_t width, uint32_t height, uint32_t stride,
                    const uint8_t* icc, size_t iccSize);
bool ApplyAssumedSrgbToBgra(uint8_t* pixels, uint32_t width, uint32_t height, uint32_t stride);
bool ApplyCicpToBgra(uint8_t* pixels, uint32_t width, uint32_t height, uint32_t stride,
                     const CicpInfo& cicp);
// True when an untagged image would actually be converted (the display is not sRGB).
bool AssumedSrgbTransformActive();

// Makes the ICC file at path the destination of later conversions; a null or empty path, or
// a file that is not a readable profile of 1..67,108,863 bytes, means sRGB (result false).
bool SetMonitorProfile(const wchar_t* path);

// Frees every cached and retired transform and profile; call when no conversion runs.
void ShutdownColorManagement();

// Per-thread artifact mode: 0 normal, 1 capture the source ICC profile and leave the pixels,
// 2 convert to sRGB instead of the display profile. Setting it empties the captured profile.
void SetArtifactDecodeThreadMode(int mode);
int ArtifactDecodeThreadMode();
std::vector<uint8_t> TakeArtifactCapturedIcc();

// Inflates the iCCP profile of a PNG held in memory into out.
bool ExtractPngIcc(const uint8_t* data, size_t size, std::vector<uint8_t>& out);

namespace detail {
// Test seam: called after a display transform was built and before it is cached.
void SetDisplayTransformBuiltHook(void (*hook)());
}  // namespace detail

}  // namespace pellcore
