// Small DNG files written with libtiff for the camera RAW tests: 16-bit RGGB sensor data in
// a SubIFD and, in IFD0, a JPEG-compressed preview, with an Orientation tag.
#pragma once
#include <cstdint>
#include <filesystem>
#include <vector>

namespace dngtest {

struct DngSpec {
  uint32_t sensorW = 600, sensorH = 400;
  uint32_t previewW = 300, previewH = 200;  // 0: no preview
  bool greyPreview = false;                 // a flat mid-grey placeholder
  uint16_t orientation = 1;
  bool monochrome = false;                  // one-colour sensor (LinearRaw) instead of CFA
};

// False (with the reason on standard error) when libtiff refused a step.
bool WriteDng(const std::filesystem::path& path, const DngSpec& spec);
std::vector<uint8_t> MakeDng(const std::filesystem::path& path, const DngSpec& spec);

}  // namespace dngtest
