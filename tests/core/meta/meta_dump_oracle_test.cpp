// The tag dump of real files tagged by exiftool, against what exiftool lists for them:
// directory entries, XMP values and ICC profile summaries.
#include <gtest/gtest.h>

#include <lcms2.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "core/PlatformUtil.h"
#include "core/meta/MetaDump.h"
#include "tests/support/IccProfiles.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::Quote;

// The convert entry is a full path because the commands below call ImageMagick by that same path;
// the others are looked up by name.
const char* const kTools[] = {"/usr/bin/convert", "exiftool", "cwebp", "heif-enc"};

class DumpOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP leaves SetUp at once and the test body does not run, so a machine without one of
    // the tools reports a skip and not a failure.
    for (const char* tool : kTools)
      if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " missing";
  }
  // Commands run inside the temporary folder, so tests can use bare file names. ASSERT needs a
  // void function, and its failure returns from Sh only: the calling test goes on.
  void Sh(const std::string& cmd) {
    const auto r = testsupport::Run("cd " + Quote(dir_.path().string()) + " && " + cmd + " 2>&1");
    ASSERT_EQ(r.exitCode, 0) << cmd << "\n" << r.output;
  }
  // exiftool -j prints an array with one object per file, hence j[0]. Stderr is dropped to keep
  // warnings out of the JSON. Parsing is told not to throw, so unusable output gives an empty
  // object, and Field then reports "<missing>".
  nlohmann::json ExifTool(const std::string& args, const std::string& file) {
    const auto r = testsupport::Run("exiftool -j " + args + " " + Quote((dir_ / file).string()) + " 2>/dev/null");
    nlohmann::json j = nlohmann::json::parse(r.output, nullptr, false);
    return j.is_array() && !j.empty() ? j[0] : nlohmann::json::object();
  }
  // The extension is passed empty, which leaves the parser just the bytes to recognise the format
  // by. EXPECT is used because ASSERT cannot return from a function with a result.
  pellcore::MetaDump Dump(const std::string& file) {
    const std::vector<uint8_t> bytes = testsupport::ReadBytes(dir_ / file);
    pellcore::MetaDump d;
    EXPECT_TRUE(pellcore::ParseMetaDump(bytes.data(), bytes.size(), L"", d)) << file;
    return d;
  }
  testsupport::TempDir dir_;
};

// A JSON string is taken without its quotes, which dump() would keep; a number goes through
// dump(), so a Rating of 5 becomes "5".
std::string Field(const nlohmann::json& j, const char* key) {
  if (!j.contains(key)) return "<missing>";
  return j[key].is_string() ? j[key].get<std::string>() : j[key].dump();
}

TEST_F(DumpOracle, DirectoryEntriesAreTheOnesExifToolLists) {
  // The date holds a space, so that argument carries its own shell quotes.
  const std::string tags =
      " -Make=Pellcam -Model=P1 -Software=tool -Artist=me -ISO=200 -FNumber=4 -ExposureTime=1/60"
      " '-DateTimeOriginal=2024:05:01 10:20:30' -UserComment=hello -LensModel=L -GPSLatitude=1.5 -GPSLatitudeRef=S"
      " -GPSLongitude=2.5 -GPSLongitudeRef=E -GPSAltitude=10 -GPSAltitudeRef=0 -InteropIndex=R98 -XPTitle=Title";
  Sh("/usr/bin/convert -size 32x24 gradient:red-blue base.png && /usr/bin/convert base.png thumb.jpg");
  Sh("/usr/bin/convert base.png a.jpg && /usr/bin/convert base.png -compress none a.tif && cp base.png a.png");
  Sh("cwebp -quiet base.png -o a.webp");
  for (const char* f : {"a.jpg", "a.tif", "a.png", "a.webp"}) Sh("exiftool -q -overwrite_original" + tags + " " + f);
  // The "<=" form reads the value from a file, and the quotes stop the shell from taking "<" as a
  // redirection. The thumbnail brings IFD1 into a.jpg, so this must precede the HEIC encoding,
  // which takes its metadata from a.jpg.
  Sh("exiftool -q -overwrite_original '-ThumbnailImage<=thumb.jpg' a.jpg");
  Sh("heif-enc -q 50 a.jpg -o a.heic > /dev/null");
  // The numbers are the values of MetaTagRow::group.
  const std::map<std::string, int> groups = {{"IFD0", 0}, {"ExifIFD", 1}, {"GPS", 2}, {"InteropIFD", 3}, {"IFD1", 4}};
  for (const char* file : {"a.jpg", "a.tif", "a.png", "a.webp", "a.heic"}) {
    // -G1 puts the directory before the tag name, -D turns each value into an object with its
    // numeric id, and -a and -u keep duplicate and unknown tags. "IFD0:Make" with id 271 thus
    // becomes the pair (0, 271).
    const nlohmann::json j = ExifTool("-a -u -D -G1", file);
    std::set<std::pair<int, unsigned>> expected, ours;
    for (auto it = j.begin(); it != j.end(); ++it) {
      const std::string key = it.key();
      const size_t colon = key.find(':');
      // Keys without a group, such as SourceFile, and tags whose id is not a number are no
      // directory entries.
      if (colon == std::string::npos || !it->is_object() || !(*it)["id"].is_number()) continue;
      auto g = groups.find(key.substr(0, colon));
      if (g != groups.end()) expected.emplace(g->second, (*it)["id"].get<unsigned>());
    }
    // Both sides are sets, so order and repeated tags play no part in the comparison.
    for (const auto& row : Dump(file).rows) ours.emplace(row.group, row.tag);
    // Without this floor, two empty sets would compare equal and the test would pass on untagged
    // files.
    EXPECT_GT(expected.size(), 15u) << file;
    EXPECT_EQ(ours, expected) << file;
  }
}

TEST_F(DumpOracle, XmpValuesAreTheOnesExifToolReads) {
  Sh("/usr/bin/convert -size 16x16 xc:green base.png && /usr/bin/convert base.png x.jpg && cp base.png x.png");
  Sh("/usr/bin/convert base.png -compress none x.tif && cwebp -quiet base.png -o x.webp");
  // "+=" adds to a list, so Subject ends up as the two items a and b.
  for (const char* f : {"x.jpg", "x.png", "x.tif", "x.webp"})
    Sh(std::string("exiftool -q -overwrite_original -xmp:Rating=5 -xmp-dc:Subject+=a -xmp-dc:Subject+=b") +
       " -xmp-dc:Title-x-default=Hello -xmp-dc:Title-de=Hallo " + f);
  for (const char* file : {"x.jpg", "x.png", "x.tif", "x.webp"}) {
    const nlohmann::json j = ExifTool("-xmp:all", file);
    const pellcore::MetaDump d = Dump(file);
    // Looking up an absent key in this map yields an empty string, so a missing row shows up as a
    // mismatch below.
    std::map<std::wstring, std::wstring> rows(d.xmp.begin(), d.xmp.end());
    ASSERT_TRUE(j.contains("Subject")) << file;
    std::string subject;
    // The dump joins list items with "; ", so the array a, b is expected as "a; b".
    for (const auto& s : j["Subject"]) subject += (subject.empty() ? "" : "; ") + s.get<std::string>();
    EXPECT_EQ(rows[L"xmp:Rating"], pellcore::Utf8ToWide(Field(j, "Rating"))) << file;
    EXPECT_EQ(rows[L"dc:subject"], pellcore::Utf8ToWide(subject)) << file;
    // The x-default title comes first, then the German one: "Hello; Hallo".
    EXPECT_EQ(rows[L"dc:title"], pellcore::Utf8ToWide(Field(j, "Title") + "; " + Field(j, "Title-de"))) << file;
    EXPECT_TRUE(d.hasXmp) << file;
    EXPECT_GT(d.xmpBytes, 100u) << file;
  }
}

TEST_F(DumpOracle, IccSummaryMatchesExifToolForVersion2And4Profiles) {
  testsupport::WriteBytes(dir_ / "v2.icc",
                          testsupport::RgbProfileBytes({{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}},
                                                       cmsBuildGamma(nullptr, 2.2), 2.1));
  testsupport::WriteBytes(dir_ / "v4.icc", testsupport::SrgbProfileBytes());
  Sh("/usr/bin/convert -size 16x16 xc:orange base.ppm");
  std::vector<std::string> files;
  for (const char* v : {"v2", "v4"})
    for (const char* ext : {"jpg", "tif"}) {
      const std::string f = std::string(v) + "." + ext;
      Sh("/usr/bin/convert base.ppm -profile " + std::string(v) + ".icc " + f);
      files.push_back(f);
    }
  for (const std::string& file : files) {
    // The description and version are compared in exiftool's readable form. -n gives the raw
    // signatures, such as "mntr" for the class, which is what the dump shows.
    const nlohmann::json text = ExifTool("-icc_profile:all", file), num = ExifTool("-n -icc_profile:all", file);
    const pellcore::MetaDump d = Dump(file);
    std::map<std::wstring, std::wstring> rows(d.icc.begin(), d.icc.end());
    // ICC signatures are four characters padded with spaces, so "RGB " must become "RGB" before it
    // is compared.
    auto trimmed = [](std::string s) {
      while (!s.empty() && s.back() == ' ') s.pop_back();
      return pellcore::Utf8ToWide(s);
    };
    ASSERT_TRUE(d.hasIcc) << file;
    EXPECT_EQ(rows[L"desc"], pellcore::Utf8ToWide(Field(text, "ProfileDescription"))) << file;
    EXPECT_EQ(rows[L"ver"], pellcore::Utf8ToWide(Field(text, "ProfileVersion"))) << file;
    EXPECT_EQ(rows[L"class"], trimmed(Field(num, "ProfileClass"))) << file;
    EXPECT_EQ(rows[L"cs"], trimmed(Field(num, "ColorSpaceData"))) << file;
    EXPECT_EQ(rows[L"pcs"], trimmed(Field(num, "ProfileConnectionSpace"))) << file;
  }
}

}  // namespace
