// Helpers of the codec tests: fixtures made by real tools, pixel reads.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/graphics/Image.h"
#include "platform/imageio/ImageSource.h"
#include "tests/support/TestSupport.h"

namespace imageiotest {

struct Px {
  int b = 0, g = 0, r = 0, a = 0;
};
Px At(const plat::Image& img, size_t x, size_t y);
bool Near(Px got, Px want, int tolerance);
std::string Show(Px p);

// Runs a shell command line that must succeed (fails the test otherwise); returns its output.
std::string MustRun(const std::string& commandLine);
// /usr/bin/convert with the given arguments writing `name` in dir; returns the path.
std::filesystem::path Convert(const testsupport::TempDir& dir, const std::string& args, const std::string& name);
// A 16 x 16 picture: left top red, right top blue, bottom green (the quadrant test card).
std::string CardArgs();

std::shared_ptr<plat::ImageSource> OpenFile(const std::filesystem::path& p);
// Bytes of a file kept alive for the source made over them.
std::shared_ptr<plat::ImageSource> OpenBytes(const std::vector<uint8_t>& bytes);

}  // namespace imageiotest
