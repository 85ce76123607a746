/*
 * Makes image fixtures by running shell tools, opens them as image sources and compares decoded
 * pixels.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/platform/imageio/ImageioTestUtil.h"

namespace imageiotest {

Px At(const plat::Image& img, size_t x, size_t y) {
  const uint8_t* p = img.row(y) + x * 4;
  return {p[0], p[1], p[2], p[3]};
}

// The tolerance is inclusive and applies to each channel separately, so 0 demands an exact match.
bool Near(Px g, Px w, int t) {
  return std::abs(g.b - w.b) <= t && std::abs(g.g - w.g) <= t && std::abs(g.r - w.r) <= t && std::abs(g.a - w.a) <= t;
}

std::string Show(Px p) {
  return "bgra(" + std::to_string(p.b) + "," + std::to_string(p.g) + "," + std::to_string(p.r) + "," +
         std::to_string(p.a) + ")";
}

std::string MustRun(const std::string& cmd) {
  auto r = testsupport::Run(cmd);
  // Non-fatal: after a failed command the test goes on and the caller still gets the output.
  EXPECT_EQ(r.exitCode, 0) << cmd << "\n" << r.output;
  return r.output;
}

std::filesystem::path Convert(const testsupport::TempDir& dir, const std::string& args, const std::string& name) {
  const auto out = dir / name;
  // Only the output path is quoted here; args reach the shell as written, so callers must escape
  // them.
  MustRun("/usr/bin/convert " + args + " " + testsupport::Quote(out.string()));
  return out;
}

std::string CardArgs() {
  // Lime fills the card first, so (4,12), below both squares, stays lime.
  return "-size 16x16 xc:lime \\( -size 8x8 xc:red \\) -geometry +0+0 -composite "
         "\\( -size 8x8 xc:blue \\) -geometry +8+0 -composite";
}

std::shared_ptr<plat::ImageSource> OpenFile(const std::filesystem::path& p) {
  return plat::ImageSource::CreateWithPath(p.string());
}

std::shared_ptr<plat::ImageSource> OpenBytes(const std::vector<uint8_t>& bytes) {
  // Copies the bytes, so the caller's vector need not outlive this call.
  return plat::ImageSource::CreateWithData(std::make_shared<const std::vector<uint8_t>>(bytes));
}

}  // namespace imageiotest
