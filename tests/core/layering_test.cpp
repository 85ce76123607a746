// The engine reaches the platform codec only through its public headers; the byte readers
// both share live in platform/formats.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "tests/support/TestSupport.h"

namespace {

TEST(Layering, EngineIncludesOnlyTheCodecsPublicHeaders) {
  // The codec's interface: sources and destinations with their properties, the FreeImage
  // module's table, the gain-map metadata both HDR roads read and the PNG row decoder both
  // PNG roads run on.
  const std::set<std::string> publicHeaders = {"ImageSource.h", "ImageDestination.h", "ImageProperties.h",
                                               "FreeImageTable.h", "GainMap.h", "PngRows.h"};
  const std::regex codec(R"re(^\s*#\s*include\s*"platform/imageio/([A-Za-z0-9_]+\.h)")re");
  int files = 0;
  for (const char* top : {"core", "ql"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(testsupport::SourceDir() / top)) {
      const auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
      ++files;
      std::ifstream in(entry.path());
      std::string line;
      std::smatch m;
      for (int n = 1; std::getline(in, line); ++n)
        if (std::regex_search(line, m, codec)) {
          EXPECT_TRUE(publicHeaders.count(m[1].str())) << entry.path().string() << ":" << n << ": " << line;
        }
    }
  }
  EXPECT_GT(files, 50);
}

}  // namespace
