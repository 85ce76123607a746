// Numeric toolbox of the HDR code: transfer functions (sRGB, BT.709, PQ, HLG), the tone
// curves that bring HDR values into SDR, gamut matrices into BT.709, ICC-driven helpers,
// shared lookup tables and the tone mappers that write premultiplied 8-bit BGRA.
// Values are linear light relative to SDR white; in PQ arithmetic SDR white is 203 nits.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/Pellcore.h"
#include "core/color/HdrSideChannel.h"

namespace pellcore::hdr {

float SrgbToLinear(float x);
float Rec709ToLinear(float x);
float PqToLinearNits(float e);
float LinearNitsToPq(float nits);
float HlgToLinearScene(float x);
float RollOffToSdr(float x);
float RwtmoToSdr(float x);
float RollOffToHeadroom(float x, float headroom);
float RollOffToHeadroomPeak(float x, float headroom, float peak);

// Row-major 3x3 matrices, source linear RGB to BT.709 linear RGB.
extern const float kBt2020ToBt709[9];
extern const float kP3ToBt709[9];
// BT.2020 for 9, Display P3 for 11 and 12, null (taken as BT.709) otherwise.
const float* CicpPrimariesToBt709(uint16_t primaries);

// Matrix from an ICC profile's colorant tags, accepted only when white maps to white
// within 8 % in every row.
bool IccToBt709Matrix(const uint8_t* icc, size_t size, float out[9]);
// Linear value of each 8-bit code through the profile's red tone curve (sRGB when unusable).
void IccToLinearLut8(const uint8_t* icc, size_t size, float out[256]);
// The 8-bit code to linear light and the gamut into BT.709 of a picture: from its ICC profile
// when it has one (iccSize above 0), else from its CICP transfer and primaries. gamut is
// matrix, a shared table or null (BT.709).
void LinearLut8AndGamut(const uint8_t* icc, size_t iccSize, uint16_t transfer, uint16_t primaries, float lut[256],
                        float matrix[9], const float*& gamut);

const uint8_t* SrgbEncodeLut();     // 16384 entries: 8-bit sRGB code of i / 16383
const uint16_t* SrgbEncodeLut16();  // 16384 entries: the same in 8.8 fixed point
const uint8_t* BlueNoise64();       // 64 x 64 threshold mask, every byte value 16 times

// One pixel of scene-linear float to B, G, R bytes; nothing when out is null.
void TonemapSceneLinearToBgr(float r, float g, float b, uint8_t* out);
void TonemapSceneLinearToBgrRwtmo(float r, float g, float b, uint8_t* out);

// Renders the image's side channel as premultiplied BGRA8 (side width x side height).
bool TonemapSideToBgra8(const ImageData& image, uint8_t* out, size_t outStride);

// PQ (16) or HLG (18) rows of 3 or 4 channels to premultiplied BGRA8.
bool TonemapCicpToBgra8(uint8_t* out, size_t outStride, const uint8_t* src, size_t srcStride,
                        uint32_t width, uint32_t height, uint32_t channels, CicpSample sample,
                        int bitDepth, uint16_t transfer, uint16_t primaries, const char* tag,
                        const CancelToken* token);

namespace detail {
// Highlight roll-off in the PQ domain that maps `level` onto `headroom` (level > headroom).
struct PqKnee {
  float srcPq = 0;
  float maxLum = 0;
  float ks = 0;
  float headroom = 1;
};
bool MakePqKnee(float level, float headroom, PqKnee& out);
// Value above SDR white after the knee, capped at the headroom.
float ApplyPqKnee(const PqKnee& knee, float x);
}  // namespace detail

}  // namespace pellcore::hdr
