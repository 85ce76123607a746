// Hostile drawings through both executables (thumbnails at three sizes): what the markup screen refuses
// and what only the render helper's limits stop both end in our one error line, with
// nothing of librsvg's, pango's or GLib's on the executable's output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/ql/QlTestUtil.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Quote;

std::string Svg(const std::string& body) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100\" height=\"100\">" + body + "</svg>";
}

TEST(SvgHostileExecutablesTest, FailedDrawingsGiveOurLineOnly) {
  testsupport::TempDir dir;
  struct Case {
    const char* file;
    std::string markup;
  };
  const Case cases[] = {
      // Refused by the screen.
      {"font.svg", Svg("<text x=\"10\" y=\"50\" font-size=\"1e9\">A</text>")},
      {"octaves.svg", Svg("<filter id=\"f\"><feTurbulence baseFrequency=\"0.05\" numOctaves=\"1e9\"/></filter>"
                          "<rect width=\"100\" height=\"100\" filter=\"url(#f)\"/>")},
      // Within every bound the screen reads, yet 9e6 px once the percentages compound: librsvg
      // panics in the helper at 64 px and pango complains at the other sizes.
      {"compound.svg", Svg("<g font-size=\"90000\"><g font-size=\"10000%\"><text x=\"10\" y=\"50\">A</text></g></g>")},
  };
  for (const Case& c : cases) testsupport::WriteText(dir.path() / c.file, c.markup);
  struct Exe {
    const char* name;
    std::vector<std::string> sizes;
    const char* out;
  };
  const Exe exes[] = {{"PelloraThumbnail", {"-s 32", "-s 64", ""}, "out.png"}, {"PelloraPreview", {""}, "out.tiff"}};
  for (const Exe& exe : exes) {
    const std::string bin = (testsupport::BinaryDir() / "bin" / exe.name).string();
    for (const Case& c : cases) {
      for (const std::string& size : exe.sizes) {
        SCOPED_TRACE(std::string(exe.name) + " " + c.file + " " + size);
        const fs::path out = dir.path() / exe.out;
        const auto r = testsupport::Run(Quote(bin) + " " + size + " " + Quote((dir.path() / c.file).string()) + " " +
                                        Quote(out.string()) + " 2>&1");
        // A drawing pango drew without the glyph is a success; anything else is our error line.
        if (r.exitCode == 0) {
          EXPECT_EQ(r.output, "");
          continue;
        }
        EXPECT_EQ(r.exitCode, 7);
        EXPECT_EQ(r.output, "com.pellora.quicklook error 7: decode failed\n");
      }
    }
  }
}

}  // namespace
