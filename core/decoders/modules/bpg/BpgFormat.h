// The BPG container read by our own parser: the picture header, the extension tags and the
// one or two compact HEVC headers, from which the parameter sets the stream leaves out are
// rebuilt, so each plane can be handed to an HEVC decoder as a complete Annex B stream.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/formats/PictureHeaders.h"

namespace pellcore::bpg {

// The sequence fields a BPG file keeps of each HEVC stream.
struct HevcHeader {
  uint32_t log2MinCbMinus3 = 0;
  uint32_t log2DiffMaxMinCb = 0;
  uint32_t log2MinTbMinus2 = 0;
  uint32_t log2DiffMaxMinTb = 0;
  uint32_t maxTransformDepthIntra = 0;
  bool sao = false;
  bool pcm = false;
  uint32_t pcmBitDepthLumaMinus1 = 0;
  uint32_t pcmBitDepthChromaMinus1 = 0;
  uint32_t log2MinPcmCbMinus3 = 0;
  uint32_t log2DiffMaxMinPcmCb = 0;
  bool pcmLoopFilterDisabled = false;
  bool strongIntraSmoothing = false;
  bool rangeExtension = false;
  uint32_t rangeExtensionBits = 0;  // the nine flags, first in the top bit
};

struct Extension {
  uint32_t tag = 0;  // 1 EXIF, 2 ICC profile, 3 XMP, 4 thumbnail, 5 animation control
  size_t offset = 0;  // of its data in the file
  size_t length = 0;
};

struct Header {
  uint32_t pixelFormat = 0;  // 0 grey, 1 4:2:0, 2 4:2:2, 3 4:4:4, 4 4:2:0 and 5 4:2:2 with video siting
  bool alpha1 = false;
  bool alpha2 = false;
  uint32_t bitDepth = 8;
  uint32_t colorSpace = 0;  // 0 YCbCr BT.601, 1 RGB, 2 YCgCo, 3 BT.709, 4 BT.2020, 5 BT.2020 constant luminance
  bool limitedRange = false;
  bool animation = false;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<Extension> extensions;
  bool hasAlphaPlane = false;  // alpha1: a second, monochrome stream
  HevcHeader alphaHevc;
  HevcHeader colourHevc;
  size_t dataOffset = 0;  // the HEVC NAL units of both planes
  size_t dataLength = 0;

  bool Premultiplied() const { return alpha1 && alpha2; }
  // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4 as HEVC counts them.
  uint32_t ChromaFormatIdc() const {
    static constexpr uint32_t kIdc[6] = {0, 1, 2, 3, 1, 2};
    return kIdc[pixelFormat];
  }
};

// Reads the container up to the HEVC data. False for anything the format does not allow or
// that runs past the data (pixel format above 5, bit depth above 14, alpha2 without alpha1
// meaning CMYK, a zero side, lengths beyond the end).
bool ParseHeader(const uint8_t* data, size_t size, Header& out);
// The same from the fixed fields the format table read already (plat::formats::ReadBpgClaim
// of the same bytes): the header is read on from their end.
bool ParseHeader(const uint8_t* data, size_t size, const plat::formats::BpgClaim& fields, Header& out);

// VPS, SPS and PPS of one plane, Annex B with start codes: monochrome when chromaFormatIdc is 0.
std::vector<uint8_t> BuildParameterSets(const HevcHeader& hevc, uint32_t width, uint32_t height, uint32_t bitDepth,
                                        uint32_t chromaFormatIdc);

// The NAL units of the data split by layer: layer 0 the colour picture, layer 1 the alpha
// plane (its layer id cleared so a decoder takes it as a picture of its own). False when the
// data holds a parameter set of its own, a layer above 1, or no NAL unit.
struct Planes {
  std::vector<uint8_t> colour;
  std::vector<uint8_t> alpha;
};
bool SplitPlanes(const uint8_t* data, size_t size, Planes& out);

}  // namespace pellcore::bpg
