/*
 * Writes a small synthetic DNG with libtiff: a JPEG preview in the first directory and 16-bit
 * sensor data in a SubIFD. The two directories are filled strictly one after the other through the
 * same handle, since writing a directory finishes it and starts an empty one. The in-memory
 * variant writes the file first and then reads it back.
 */
#include <tiffio.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "tests/core/decoders/DngWriter.h"

namespace dngtest {
namespace {

bool WritePreview(TIFF* tif, const DngSpec& s) {
  TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, s.previewW);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, s.previewH);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // Must come before the two JPEG settings below, which libtiff knows only once the JPEG codec is
  // selected.
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
  TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 85);
  TIFFSetField(tif, TIFFTAG_JPEGTABLESMODE, 0);  // each strip a whole JPEG stream
  // One strip holds the whole preview, which makes it a single JPEG stream.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, s.previewH);
  std::vector<uint8_t> row(size_t(s.previewW) * 3);
  for (uint32_t y = 0; y < s.previewH; ++y) {
    for (uint32_t x = 0; x < s.previewW; ++x) {
      uint8_t* p = &row[size_t(x) * 3];
      if (s.greyPreview) {
        p[0] = p[1] = p[2] = 128;
      } else {
        // Red rises to the right and green downwards, so a flipped or rotated preview shows; at
        // width 4 red runs 0, 63, 127, 191.
        p[0] = uint8_t(255 * x / s.previewW);
        p[1] = uint8_t(255 * y / s.previewH);
        p[2] = 60;
      }
    }
    if (TIFFWriteScanline(tif, row.data(), y, 0) < 0) return false;
  }
  return true;
}

}  // namespace

// Returns false on any failed write, closing the handle on each path, though an incomplete file
// may stay at path.
bool WriteDng(const std::filesystem::path& path, const DngSpec& s) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (!tif) return false;
  static const uint8_t kVersion[4] = {1, 4, 0, 0};
  static const float kMatrix[9] = {0.8f, -0.2f, -0.1f, -0.4f, 1.2f, 0.2f, -0.1f, 0.2f, 0.6f};
  static const float kNeutral[3] = {0.5f, 1.0f, 0.7f};
  const bool preview = s.previewW && s.previewH;
  // IFD0: the preview (or, without one, nothing but the DNG tags and the SubIFD pointer).
  TIFFSetField(tif, TIFFTAG_DNGVERSION, kVersion);
  TIFFSetField(tif, TIFFTAG_DNGBACKWARDVERSION, kVersion);
  TIFFSetField(tif, TIFFTAG_MAKE, "Pellora");
  TIFFSetField(tif, TIFFTAG_MODEL, "Test Body");
  TIFFSetField(tif, TIFFTAG_UNIQUECAMERAMODEL, "Pellora Test Body");
  TIFFSetField(tif, TIFFTAG_ORIENTATION, s.orientation);
  TIFFSetField(tif, TIFFTAG_COLORMATRIX1, 9, kMatrix);
  TIFFSetField(tif, TIFFTAG_CALIBRATIONILLUMINANT1, 21);
  TIFFSetField(tif, TIFFTAG_ASSHOTNEUTRAL, 3, kNeutral);
  toff_t sub = 0;
  // Announces one SubIFD: libtiff links the next directory written here and fills in the offset,
  // so the zero is only a placeholder.
  TIFFSetField(tif, TIFFTAG_SUBIFD, 1, &sub);
  DngSpec p = s;
  // With either size zero, an 8 x 8 picture is still written, which also keeps WritePreview from
  // dividing by zero.
  if (!preview) p.previewW = 8, p.previewH = 8;
  if (!WritePreview(tif, p) || !TIFFWriteDirectory(tif)) {
    TIFFClose(tif);
    return false;
  }
  // The SubIFD: the sensor.
  TIFFSetField(tif, TIFFTAG_SUBFILETYPE, 0);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, s.sensorW);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, s.sensorH);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, s.sensorH);
  if (s.monochrome) {
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, 34892);  // linear raw, one channel
  } else {
    static const uint16_t kDim[2] = {2, 2};
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, 32803);  // colour filter array
    TIFFSetField(tif, TIFFTAG_CFAREPEATPATTERNDIM, kDim);
    // Red, green, green, blue; the count is passed because the string starts with a zero byte.
    TIFFSetField(tif, TIFFTAG_CFAPATTERN, 4, "\0\1\1\2");
  }
  std::vector<uint16_t> row(s.sensorW);
  for (uint32_t y = 0; y < s.sensorH; ++y) {
    for (uint32_t x = 0; x < s.sensorW; ++x) {
      // Must follow the same 2 x 2 layout as the pattern tag: even rows give 0, 1 and odd rows 1,
      // 2.
      const int c = s.monochrome ? 1 : ((y & 1) ? ((x & 1) ? 2 : 1) : ((x & 1) ? 1 : 0));
      // A warm scene: red strongest, blue weakest, brighter to the right.
      static const uint16_t kBase[3] = {30000, 16000, 7000};
      // Stays below 50000, so it fits 16 bits: red at x = 3 of 4 is 30000 + 15000 = 45000.
      row[x] = uint16_t(kBase[c] + 20000u * x / s.sensorW);
    }
    if (TIFFWriteScanline(tif, row.data(), y, 0) < 0) {
      TIFFClose(tif);
      return false;
    }
  }
  // Written explicitly because TIFFClose returns no result that could report a failure.
  const bool ok = TIFFWriteDirectory(tif) != 0;
  TIFFClose(tif);
  return ok;
}

std::vector<uint8_t> MakeDng(const std::filesystem::path& path, const DngSpec& spec) {
  // An empty result means the write failed, so a partial file is never handed on.
  if (!WriteDng(path, spec)) return {};
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace dngtest
