// Helpers of the decoder and loader tests: fixtures made by real tools, GIF layouts built
// byte by byte where no tool writes them, and a look at the diagnostic log.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/Pellcore.h"
#include "tests/support/TestSupport.h"

namespace dectest {

// Runs "cd dir && command"; a failing command fails the test.
void MustRunIn(const testsupport::TempDir& dir, const std::string& command);
// Runs the command in dir and returns the bytes of the file it wrote there.
std::vector<uint8_t> MakeFile(const testsupport::TempDir& dir, const std::string& command, const std::string& name);

// A GIF89a with a two-colour palette (red, blue) and `frames` frames of w x h, each with a
// graphic control block of delayCs hundredths. lzw: the image data of every frame (minimum
// code size byte, sub-blocks and terminator); empty means one red 1 x 1 pixel.
std::vector<uint8_t> BuildGif(uint16_t screenW, uint16_t screenH, size_t frames, uint16_t frameW, uint16_t frameH,
                              uint16_t delayCs, const std::vector<uint8_t>& lzw = {});

// Pixel (x, y) of an image as B, G, R, A.
struct Bgra {
  int b = 0, g = 0, r = 0, a = 0;
};
Bgra PixelAt(const pellcore::ImageData& image, uint32_t x, uint32_t y);

// Starts the diagnostic log into a scratch folder for this process (once per process).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  // Lines logged so far that contain text.
  std::vector<std::string> Find(const std::string& text) const;

 private:
  testsupport::TempDir dir_;
  testsupport::ScopedEnv state_;
  testsupport::ScopedEnv config_;
};

}  // namespace dectest
