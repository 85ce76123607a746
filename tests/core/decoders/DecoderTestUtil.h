// Helpers of the decoder and loader tests: fixtures made by real tools, GIF layouts built
// byte by byte where no tool writes them, and a look at the diagnostic log.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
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

// A picture file written by a reference tool (heif-convert, avifdec, djxl, ...) as straight
// 8-bit RGBA rows, read back through ImageMagick.
std::vector<uint8_t> ReferenceRgba(const testsupport::TempDir& dir, const std::string& file);
// Largest difference of any channel between image and the reference (premultiplied here);
// 1000 when the sizes do not match.
int MaxDiffToReference(const pellcore::ImageData& image, const std::vector<uint8_t>& rgba);
// Sets the first "ispe" box (the size property of ISO base-media pictures) to w x h.
std::vector<uint8_t> WithIspe(std::vector<uint8_t> file, uint32_t w, uint32_t h);
// A token whose generation moved after the request: stale from the start.
struct StaleToken {
  std::atomic<uint64_t> now{2};
  pellcore::CancelToken token;
  StaleToken() {
    token.generationNow = &now;
    token.generationAtRequest = 1;
  }
};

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

// A helper executable a decoder runs, copied from the build tree with the case's mode (0: not
// copied) into a folder that stands for the module folder while work() runs. work() must
// succeed as the case says, and a refusal logs the case's line once.
struct HelperFileCase {
  const char* name;
  int mode;
  bool works;
  const char* logged;
};
void ExpectHelperMustBeATrustedFile(const std::string& helper, const std::vector<HelperFileCase>& cases,
                                    const std::function<bool()>& work);

}  // namespace dectest
