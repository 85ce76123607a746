/*
 * Test support that makes input pictures, by running shell commands in a temporary folder or by
 * assembling and patching bytes, and then measures what a decoder made of them. Colour checks go
 * through one pixel reader, which the comparison with an ImageMagick reference also uses. Log
 * checks need a capture object alive around the decode, because it starts and ends the log session
 * they read.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "core/PerfLog.h"
#include "platform/modules/Modules.h"
#include "tests/core/decoders/DecoderTestUtil.h"

namespace dectest {

// A failed ASSERT returns from this function only, so callers such as MakeFile still go on to read
// their output file.
void MustRunIn(const testsupport::TempDir& dir, const std::string& command) {
  const auto r = testsupport::Run("cd " + testsupport::Quote(dir.path().string()) + " && " + command);
  ASSERT_EQ(r.exitCode, 0) << command << "\n" << r.output;
}

std::vector<uint8_t> MakeFile(const testsupport::TempDir& dir, const std::string& command, const std::string& name) {
  MustRunIn(dir, command);
  return testsupport::ReadBytes(dir / name);
}

std::vector<uint8_t> BuildGif(uint16_t screenW, uint16_t screenH, size_t frames, uint16_t frameW, uint16_t frameH,
                              uint16_t delayCs, const std::vector<uint8_t>& lzw) {
  std::vector<uint8_t> g = {'G', 'I', 'F', '8', '9', 'a'};
  auto le16 = [&](uint16_t v) {
    g.push_back(uint8_t(v));
    g.push_back(uint8_t(v >> 8));
  };
  le16(screenW);
  le16(screenH);
  g.insert(g.end(), {0x80, 0, 0});                    // global table of 2 colours
  g.insert(g.end(), {0xFF, 0, 0, 0, 0, 0xFF});         // red, blue
  // The first 2 is the minimum code size, so codes start at 3 bits, low bits first: 0x44 0x01
  // gives 4, 0, 5. This covers one pixel whatever the frame size; data passed in lzw needs its own
  // size byte and closing zero block.
  static const std::vector<uint8_t> kRedPixel = {2, 2, 0x44, 0x01, 0};  // clear, 0, end
  const std::vector<uint8_t>& data = lzw.empty() ? kRedPixel : lzw;
  for (size_t i = 0; i < frames; ++i) {
    g.insert(g.end(), {0x21, 0xF9, 4, 0});
    le16(delayCs);
    g.insert(g.end(), {0, 0});
    g.push_back(0x2C);
    le16(0);
    le16(0);
    le16(frameW);
    le16(frameH);
    g.push_back(0);
    g.insert(g.end(), data.begin(), data.end());
  }
  g.push_back(0x3B);
  return g;
}

Bgra PixelAt(const pellcore::ImageData& image, uint32_t x, uint32_t y) {
  const uint8_t* p = image.pixels.get() + size_t(y) * image.stride + size_t(x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// The environment overrides are members, so they are in place before the body starts the session.
LogCapture::LogCapture()
    : state_("XDG_STATE_HOME", (dir_.path() / "state").string()),
      config_("XDG_CONFIG_HOME", (dir_.path() / "config").string()) {
  pellcore::perf::ResetForTesting();  // each fixture starts its own session
  pellcore::perf::StartSession(L"decoder-test", nullptr, true);
}

LogCapture::~LogCapture() { pellcore::perf::Shutdown(); }

std::vector<std::string> LogCapture::Find(const std::string& text) const {
  std::vector<std::string> lines, found;
  pellcore::perf::SnapshotRecent(lines, 4096);
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) found.push_back(l);
  return found;
}

}  // namespace dectest

namespace dectest {

std::vector<uint8_t> ReferenceRgba(const testsupport::TempDir& dir, const std::string& file) {
  MustRunIn(dir, "/usr/bin/convert " + testsupport::Quote(file) + " -depth 8 rgba:" +
                     testsupport::Quote(file + ".rgba"));
  return testsupport::ReadBytes(dir / (file + ".rgba"));
}

int MaxDiffToReference(const pellcore::ImageData& image, const std::vector<uint8_t>& rgba) {
  // 1000 is beyond any real difference, which is at most 255, so an invalid or wrongly sized
  // picture fails any sensible tolerance.
  if (!image.Valid() || rgba.size() != size_t(image.width) * image.height * 4) return 1000;
  int worst = 0;
  for (uint32_t y = 0; y < image.height; ++y) {
    for (uint32_t x = 0; x < image.width; ++x) {
      const uint8_t* r = &rgba[(size_t(y) * image.width + x) * 4];
      const Bgra got = PixelAt(image, x, y);
      const int a = r[3];
      // The reference has straight alpha and the picture premultiplied: 200 at alpha 128 becomes
      // (25600 + 127) / 255 = 100.
      const auto pm = [a](int v) { return (v * a + 127) / 255; };
      worst = std::max({worst, std::abs(got.r - pm(r[0])), std::abs(got.g - pm(r[1])), std::abs(got.b - pm(r[2])),
                        std::abs(got.a - a)});
    }
  }
  return worst;
}

std::vector<uint8_t> WithIspe(std::vector<uint8_t> file, uint32_t w, uint32_t h) {
  static const char kIspe[] = "ispe";
  const auto at = std::search(file.begin(), file.end(), kIspe, kIspe + 4);
  EXPECT_NE(at, file.end());
  // Type, version and flags, width and height take 4 bytes each, hence 16.
  if (at == file.end() || file.end() - at < 16) return file;
  uint8_t* p = &*at + 8;  // past the type and the version and flags
  // Big-endian: a width of 300 is stored as 0, 0, 1, 0x2C.
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(w >> (24 - 8 * i)), p[4 + i] = uint8_t(h >> (24 - 8 * i));
  return file;
}

void ExpectHelperMustBeATrustedFile(const std::string& helper, const std::vector<HelperFileCase>& cases,
                                    const std::function<bool()>& work) {
  const auto built = testsupport::BinaryDir() / "lib" / "pellora";
  LogCapture log;
  for (const HelperFileCase& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir folder;
    // Mode 0 stands for a helper that is absent from the folder.
    if (c.mode != 0) {
      std::filesystem::copy_file(built / helper, folder.path() / helper);
      std::filesystem::permissions(folder.path() / helper, std::filesystem::perms(c.mode));
    }
    plat::SetModuleFolderForTest(folder.path().string());
    // The log spans all cases, so each is judged by the one line it adds.
    const size_t before = c.logged ? log.Find(c.logged).size() : 0;
    const bool ok = work();
    // Restored before the checks and before the temporary folder goes away.
    plat::SetModuleFolderForTest(built.string());
    EXPECT_EQ(ok, c.works);
    if (c.logged) { EXPECT_EQ(log.Find(c.logged).size(), before + 1); }
  }
}

}  // namespace dectest
