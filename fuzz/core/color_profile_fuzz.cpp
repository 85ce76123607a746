// Colour conversion set-up from outside data: a random ICC profile through the cached
// display transform and the HDR matrix and curve readers, and random CICP code points.
// Input: primaries, transfer, matrix, range (one byte each), then the profile.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/color/ColorManagement.h"
#include "core/color/HdrTransfer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  constexpr uint32_t kW = 7, kH = 3, kStride = kW * 4 + 4;
  uint8_t pixels[kStride * kH];
  for (size_t i = 0; i < sizeof pixels; ++i) pixels[i] = static_cast<uint8_t>(i * 37);

  pellcore::CicpInfo cicp;
  cicp.colourPrimaries = data[0];
  cicp.transferCharacteristics = data[1];
  cicp.matrixCoefficients = data[2];
  cicp.fullRange = data[3] & 1;
  (void)pellcore::ApplyCicpToBgra(pixels, kW, kH, kStride, cicp);
  (void)pellcore::hdr::CicpPrimariesToBt709(data[0]);

  const uint8_t* icc = data + 4;
  const size_t iccSize = size - 4;
  (void)pellcore::ApplyIccToBgra(pixels, kW, kH, kStride, icc, iccSize);
  float m[9];
  (void)pellcore::hdr::IccToBt709Matrix(icc, iccSize, m);
  float lut[256];
  pellcore::hdr::IccToLinearLut8(icc, iccSize, lut);
  // Transforms are cached per profile for the process; hostile profiles are all distinct.
  pellcore::ShutdownColorManagement();
  return 0;
}
