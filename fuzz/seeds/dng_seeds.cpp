// Writes small DNG files with the RAW tests' libtiff writer: fuzz seeds and the sample.
//   dng_seeds OUT.dng SENSOR_W SENSOR_H PREVIEW_W PREVIEW_H ORIENTATION GREY MONO
#include <cstdlib>

#include "tests/core/decoders/DngWriter.h"

int main(int argc, char** argv) {
  if (argc != 9) return 2;
  dngtest::DngSpec s;
  s.sensorW = uint32_t(atoi(argv[2]));
  s.sensorH = uint32_t(atoi(argv[3]));
  s.previewW = uint32_t(atoi(argv[4]));
  s.previewH = uint32_t(atoi(argv[5]));
  s.orientation = uint16_t(atoi(argv[6]));
  s.greyPreview = atoi(argv[7]) != 0;
  s.monochrome = atoi(argv[8]) != 0;
  return dngtest::WriteDng(argv[1], s) ? 0 : 1;
}
