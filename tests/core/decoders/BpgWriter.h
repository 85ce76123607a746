// BPG files for the tests, built from the format apart from the reader: x265 encodes the
// planes the test gives (no Debian tool writes BPG), and the muxer keeps x265's slices,
// turns its sequence parameter set into the container's compact header and drops the
// parameter sets the container leaves out.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include <filesystem>

namespace dectest {

// Container fields as written; the sides and the planes must agree with the pixel format.
struct BpgFields {
  uint32_t pixelFormat = 1;  // 0 grey, 1 4:2:0, 3 4:4:4
  bool alpha1 = false;
  bool alpha2 = false;
  uint32_t bitDepth = 8;
  uint32_t colorSpace = 0;
  bool limitedRange = false;
  bool animation = false;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> extensions;
};

// 8-bit planes handed to x265: Y, then Cb and Cr at the pixel format's size; alpha (when
// the fields ask for it) at full size.
struct BpgPlanes {
  std::vector<uint8_t> y, cb, cr, alpha;
};

// Every function answers an empty result when x265 fails or writes what the container
// cannot hold (a picture parameter set other than the one it implies, reference sets,
// scaling lists).
// x265's Annex B stream of one picture, made in dir; chroma "i420", "i444" or "i400".
std::vector<uint8_t> EncodeHevc(const std::filesystem::path& dir, uint32_t width, uint32_t height, const char* chroma,
                                const std::vector<uint8_t>& yuv, int qp);

// The container's compact header of an x265 stream (its length first), from its SPS.
std::vector<uint8_t> CompactHevcHeader(const std::vector<uint8_t>& annexB);
// The stream's NAL units other than parameter sets and SEI, with start codes, at layer.
std::vector<uint8_t> SliceNals(const std::vector<uint8_t>& annexB, uint32_t layer);

// The container around compact headers and NAL units given as they are.
std::vector<uint8_t> MuxBpg(const BpgFields& fields, const std::vector<uint8_t>& alphaHeader,
                            const std::vector<uint8_t>& colourHeader, const std::vector<uint8_t>& data);

// Encodes the planes and writes the file.
std::vector<uint8_t> MakeBpg(const std::filesystem::path& dir, const BpgFields& fields, const BpgPlanes& planes,
                             int qp = 4);

}  // namespace dectest
