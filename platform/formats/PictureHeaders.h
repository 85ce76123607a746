// What the fixed headers of the formats behind decoder modules claim, read from the bytes
// alone: the loader holds the claim to the budget before any module is opened. Each reader
// answers false when the header is not whole or not of its format; it never allocates.
#pragma once
#include <cstddef>
#include <cstdint>

namespace plat::formats {

// Sides, components and stored bits of one picture, in 64 bits as the header gives them.
struct PictureClaim {
  uint64_t width = 0;
  uint64_t height = 0;
  uint32_t channels = 0;
  uint32_t bitsPerSample = 0;
};

// The primary item of a HEIF or AVIF file (ISO base media: meta, pitm, ipco, ipma): its
// sides: the clean aperture's where one is associated and whole (cropped is then set), else the
// ispe sides. cropped: a clean-aperture property is associated. sequence: the file has a
// movie box (an image sequence a decoder may read instead of the item).
struct IsoBmffPrimary {
  uint64_t width = 0;
  uint64_t height = 0;
  bool cropped = false;
  bool sequence = false;
};
bool ReadIsoBmffPrimary(const uint8_t* data, size_t size, IsoBmffPrimary& out);

// A JPEG XL size header, from a bare codestream or the first jxlc / jxlp box of a container.
bool ReadJxlSize(const uint8_t* data, size_t size, uint64_t& width, uint64_t& height);

// A JPEG 2000 codestream (bare or in the jp2c box): the SIZ image area, the component count
// and the decomposition levels of component 0 (COD, or a COC for it), from the main header.
struct J2kClaim {
  uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  uint32_t components = 0;
  uint32_t levels = 0;  // decomposition levels; resolutions are levels + 1
  size_t codestream = 0, codestreamSize = 0;  // where the codestream lies in the data
};
bool ReadJ2kClaim(const uint8_t* data, size_t size, J2kClaim& out);

// Where the codestream lies: all of a bare one (SOC first), else the body of the first jp2c
// box after a JP2 signature box. False when neither is whole.
bool FindJ2kCodestream(const uint8_t* data, size_t size, size_t& offset, size_t& length);

// The fixed part of a SIZ segment, from the body after its length field: the image area, the
// tile grid and the component count (the components' records follow it). False under 36 bytes.
struct J2kSiz {
  uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  uint32_t tileW = 0, tileH = 0, tileX0 = 0, tileY0 = 0;
  uint32_t components = 0;
};
bool ReadJ2kSiz(const uint8_t* body, size_t length, J2kSiz& out);

// A BPG header's fixed fields, through the sides: the BPG decoder reads the rest of the
// header from fieldsEnd on. grey: no chroma planes; alpha: an alpha plane (alpha1).
struct BpgClaim {
  uint32_t width = 0, height = 0;
  uint32_t bitDepth = 8;
  bool grey = false;
  bool alpha = false;
  uint32_t pixelFormat = 0;  // 0 grey, 1 4:2:0, 2 4:2:2, 3 4:4:4, 4 4:2:0 and 5 4:2:2 with video siting
  uint32_t colorSpace = 0;   // 0 YCbCr BT.601, 1 RGB, 2 YCgCo, 3 BT.709, 4 BT.2020, 5 BT.2020 constant luminance
  bool alpha2 = false;
  bool extensions = false;
  bool limitedRange = false;
  bool animation = false;
  size_t fieldsEnd = 0;  // the offset after the height
};
bool ReadBpgClaim(const uint8_t* data, size_t size, BpgClaim& out);
// A BPG number (ue7) at pos, moved past it: seven bits a byte, the top bit set on all but the
// last; at most five bytes and 32 bits, no leading zero group.
bool ReadBpgUe7(const uint8_t* data, size_t size, size_t& pos, uint32_t& value);

// A single-part OpenEXR image header: its data window and channel count. Multi-part and
// deep files answer false.
bool ReadExrClaim(const uint8_t* data, size_t size, PictureClaim& out);

// Fixed raster headers. bitsPerSample is per channel (PNM: 1, 8 or 16; PCX: bits per plane
// pixel with one channel per plane; TGA: the pixel depth over one channel).
bool ReadPsdClaim(const uint8_t* data, size_t size, PictureClaim& out);
bool ReadQoiClaim(const uint8_t* data, size_t size, PictureClaim& out);
bool ReadPnmClaim(const uint8_t* data, size_t size, PictureClaim& out);
bool ReadPcxClaim(const uint8_t* data, size_t size, PictureClaim& out);
bool ReadTgaClaim(const uint8_t* data, size_t size, PictureClaim& out);
// Radiance RGBE: the resolution line after the header's blank line (3 float channels).
bool ReadRadianceClaim(const uint8_t* data, size_t size, PictureClaim& out);
// DirectDraw Surface: the sides of the main surface, from the first 20 bytes (4 channels of
// 8 bits: the least any of its forms decodes to).
bool ReadDdsClaim(const uint8_t* data, size_t size, PictureClaim& out);

}  // namespace plat::formats
