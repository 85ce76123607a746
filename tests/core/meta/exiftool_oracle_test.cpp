// Real files from real tools, tagged by exiftool, read back and compared with what exiftool
// itself reports for the same files.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/PlatformUtil.h"
#include "core/meta/MetaContainers.h"
#include "core/meta/TiffDirectories.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::Quote;


// Makes seven small images with command-line tools, tags them with exiftool, parses each with
// ParseExifFull and compares the result field by field with exiftool's own JSON answer for the
// same file. Tags supplies the values written, ExifToolJson reads them back as text or plain
// numbers, and W turns a JSON field into the wide string that ExifInfo holds. The HEIC and AVIF
// files are encoded from JPEGs that already carry tags, so the tagging has to come first. The test
// is skipped unless every tool in this list is found.
const char* const kTools[] = {"/usr/bin/convert", "exiftool", "cjpeg", "cwebp", "heif-enc", "avifenc"};

// Coordinates are written as positive magnitudes, so the hemisphere rests on the two reference
// letters: 35.681236 with S has to come back as -35.681236.
std::string Tags(const std::string& make, const char* latRef, const char* lonRef) {
  return " -Make=" + Quote(make) + " -Model='P 1' -LensModel='Lens 24-70mm F2.8'" +
         " -DateTimeOriginal='2024:05:01 10:20:30' -ISO=400 -FNumber=2.8 -ExposureTime=1/250" +
         " -GPSLatitude=35.681236 -GPSLatitudeRef=" + latRef + " -GPSLongitude=139.767125 -GPSLongitudeRef=" + lonRef +
         " -GPSAltitude=40 -GPSAltitudeRef=0";
}

// With numeric set, -n makes exiftool give plain values, 0.004 where the default text is 1/250.
// Error output is dropped so that it cannot mix with the JSON.
nlohmann::json ExifToolJson(const std::filesystem::path& file, bool numeric) {
  const auto r = testsupport::Run(std::string("exiftool -j") + (numeric ? " -n" : "") +
                     " -EXIF:Make -EXIF:Model -EXIF:LensModel -EXIF:DateTimeOriginal -EXIF:ISO -EXIF:FNumber"
                     " -EXIF:ExposureTime -Composite:GPSLatitude -Composite:GPSLongitude " +
                     Quote(file.string()) + " 2>/dev/null");
  // Parsing without exceptions gives a discarded value on bad output. That is not an array, so the
  // caller gets a null value, on which contains is false.
  nlohmann::json j = nlohmann::json::parse(r.output, nullptr, false);
  if (!j.is_array() || j.empty()) return {};
  return j[0];
}

// ISO arrives as a JSON number, so dump turns it into the text 400; a missing key gives an empty
// string.
std::wstring W(const nlohmann::json& j, const char* key) {
  return j.contains(key) ? pellcore::Utf8ToWide(j[key].is_string() ? j[key].get<std::string>() : j[key].dump()) : L"";
}

TEST(ExifToolOracle, TaggedFilesOfEveryContainerReadAsExifToolReadsThem) {
  for (const char* tool : kTools)
    if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " missing";
  testsupport::TempDir dir;
  auto sh = [&](const std::string& cmd) {
    const auto r = testsupport::Run("cd " + Quote(dir.path().string()) + " && " + cmd + " 2>&1");
    ASSERT_EQ(r.exitCode, 0) << cmd << "\n" << r.output;
  };
  sh("/usr/bin/convert -size 24x16 gradient:red-blue base.png && /usr/bin/convert base.png base.ppm");
  sh("/usr/bin/convert base.png im.jpg && cjpeg -quality 80 base.ppm > cj.jpg");
  sh("/usr/bin/convert base.png -compress none im.tif && cp base.png im.png && cwebp -quiet base.png -o im.webp");
  sh("exiftool -q -overwrite_original" + Tags("Pellcam", "N", "E") + " im.jpg");
  sh("exiftool -q -overwrite_original" + Tags("Caf\xC3\xA9 Optics", "S", "W") + " cj.jpg");
  sh("exiftool -q -overwrite_original" + Tags("TiffCo", "N", "W") + " im.tif");
  sh("exiftool -q -overwrite_original" + Tags("PngCo", "S", "E") + " im.png");
  sh("exiftool -q -overwrite_original" + Tags("WebCo", "N", "E") + " im.webp");
  sh("heif-enc -q 60 im.jpg -o im.heic > /dev/null");
  sh("avifenc -s 10 cj.jpg im.avif > /dev/null");

  for (const char* name : {"im.jpg", "cj.jpg", "im.tif", "im.png", "im.webp", "im.heic", "im.avif"}) {
    const auto path = dir / name;
    const std::vector<uint8_t> bytes = testsupport::ReadBytes(path);
    pellcore::ExifInfo info;
    ASSERT_TRUE(pellcore::ParseExifFull(bytes.data(), bytes.size(), nullptr, info)) << name;
    const nlohmann::json text = ExifToolJson(path, false), num = ExifToolJson(path, true);
    ASSERT_TRUE(text.contains("Make")) << name << " was not tagged";
    EXPECT_EQ(info.make, W(text, "Make")) << name;
    EXPECT_EQ(info.model, W(text, "Model")) << name;
    EXPECT_EQ(info.lensModel, W(text, "LensModel")) << name;
    EXPECT_EQ(info.dateTimeOriginal, W(text, "DateTimeOriginal")) << name;
    EXPECT_EQ(info.dateTime, W(text, "DateTimeOriginal")) << name;  // no IFD0 DateTime written
    EXPECT_EQ(info.exposureTime, W(text, "ExposureTime") + L" sec") << name;
    EXPECT_EQ(info.iso, W(num, "ISO")) << name;
    EXPECT_EQ(num["FNumber"].get<double>(), 2.8) << name;
    EXPECT_EQ(info.fNumber, L"f/2.8") << name;
    ASSERT_TRUE(info.hasGps) << name;
    const double lat = num["GPSLatitude"].get<double>(), lon = num["GPSLongitude"].get<double>();
    // Half a unit of the sixth decimal, the last digit of the coordinates written.
    EXPECT_NEAR(info.latitude, lat, 5e-7) << name;
    EXPECT_NEAR(info.longitude, lon, 5e-7) << name;
    // The text shows a magnitude and a letter, so the sign of exiftool's number picks the letter.
    EXPECT_EQ(info.gpsLatitude, std::wstring(L"35.681236\u00B0 ") + (lat < 0 ? L'S' : L'N')) << name;
    EXPECT_EQ(info.gpsLongitude, std::wstring(L"139.767125\u00B0 ") + (lon < 0 ? L'W' : L'E')) << name;
    EXPECT_EQ(info.gpsAltitude, L"40 m") << name;
    EXPECT_TRUE(info.reserved.empty()) << name;
    EXPECT_TRUE(info.containerParsed) << name;
  }
}

}  // namespace
