// Both extension executables run end to end on real files, as Quick Look's host would.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <tuple>

#include "tests/ql/QlTestUtil.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Quote;

std::string Bin(const std::string& name) { return (testsupport::BinaryDir() / "bin" / name).string(); }

// Runs one of the executables; `options` stand before the input and the output.
testsupport::CommandResult Tool(const std::string& name, const std::string& options, const fs::path& in,
                                const fs::path& out) {
  return testsupport::Run(Quote(Bin(name)) + " " + (options.empty() ? "" : options + " ") + Quote(in.string()) + " " +
                          Quote(out.string()));
}

class ExecutablesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    const testsupport::TempDir& d = *dir_;
    qltest::MustRunIn(d, "/usr/bin/convert -size 640x480 gradient:red-blue -quality 80 photo.jpg");
    qltest::MustRunIn(d, "/usr/bin/convert -size 600x400 gradient:red-blue turned.jpg && "
                         "exiftool -q -overwrite_original -Orientation=6 -n turned.jpg");
    qltest::MustRunIn(d, "/usr/bin/convert -size 300x200 xc:'srgba(0,0,255,0.5)' PNG32:alpha.png");
    qltest::MustRunIn(d, "/usr/bin/convert -seed 1 -size 800x600 plasma: src.png && cwebp -quiet -q 70 src.png -o pic.webp");
    qltest::MustRunIn(d, "/usr/bin/convert -size 160x120 xc:red -size 160x120 xc:blue -set delay 10 anim.gif");
    qltest::MustRunIn(d, "/usr/bin/convert -size 200x150 gradient:gray10-gray90 scan.tiff");
    qltest::MustRunIn(d, "head -c 2000 pic.webp > truncated.webp && head -c 500 /dev/urandom > broken.png");
    qltest::MustRunIn(d, "mkdir album && mkfifo stream.png && echo hello > notes.txt");
    qltest::MustRunIn(d, "cp pic.webp 'with space.webp'");
    // A name that is not UTF-8 reaches open() as the same bytes.
    qltest::MustRunIn(d, "cp pic.webp \"$(printf 'bad_\\377\\376_name.webp')\"");
    qltest::MustRunIn(d, "truncate -s 600M huge.jpg");  // sparse: over the thumbnail limit
    qltest::MustRunIn(d, "cp " + Quote((testsupport::SourceDir() / "samples").string()) + "/sketch.clip .");
    qltest::MustRunIn(d, "cp " + Quote((testsupport::SourceDir() / "samples").string()) + "/emblem.svg . && "
                         "gzip -n -c emblem.svg > emblem.svgz");
    qltest::MustRunIn(d, "heif-enc -q 50 src.png -o pic.heic >/dev/null && avifenc -s 10 src.png pic.avif >/dev/null && "
                         "cjxl -d 2 src.png pic.jxl >/dev/null 2>&1 && opj_compress -i src.png -o pic.jp2 -r 20 >/dev/null");
    qltest::MustRunIn(d, "cp " + Quote((testsupport::SourceDir() / "samples").string()) + "/camera.dng .");
    // No tool writes BPG: the fuzz seed the tests' muxer made over x265.
    qltest::MustRunIn(d, "cp " + Quote((testsupport::SourceDir() / "fuzz/corpus/bpg").string()) + "/yuv420.bpg pic.bpg");
    for (const char* sample : {"layers.psd", "texture.tga", "paint.pcx", "scan.ppm", "sky.hdr", "sprite.qoi", "crate.dds", "studio.exr", "dusk.jxr"})
      qltest::MustRunIn(d, "cp " + Quote((testsupport::SourceDir() / "samples" / sample).string()) + " .");
    qltest::MustRunIn(d, "/usr/bin/convert -size 320x240 xc:'#00ff00' 001.png && /usr/bin/convert -size 320x240 "
                         "xc:'#0000ff' 002.png && zip -q -X anim.ugoira 001.png 002.png");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static testsupport::TempDir* dir_;
};
testsupport::TempDir* ExecutablesTest::dir_ = nullptr;

std::string SizeOf(const std::filesystem::path& p) {
  const auto r = testsupport::Run("/usr/bin/identify -format '%wx%h' " + Quote(p.string()) + "[0]");
  return r.exitCode == 0 ? r.output : "unreadable";
}

struct Case {
  const char* input;
  const char* options;  // thumbnail only
  int previewStatus;
  const char* previewSize;  // or the message on failure
  int thumbnailStatus;
  const char* thumbnailSize;
};

TEST_F(ExecutablesTest, Table) {
  // The messages the executables print on failure.
  const char* const kDecodeFailed = "com.pellora.quicklook error 7: decode failed";
  const char* const kNotDrawn = "com.pellora.quicklook error 7: the system could not draw the file";
  const char* const kNotRegular = "com.pellora.quicklook error 4: not a regular file";
  const char* const kUnsupported = "com.pellora.quicklook error 1: unsupported extension";
  const Case cases[] = {
      // System-drawn types: the file itself, upright, within the box (never enlarged).
      {"photo.jpg", "", 0, "640x480", 0, "256x192"},
      {"turned.jpg", "", 0, "400x600", 0, "171x256"},
      {"alpha.png", "", 0, "300x200", 0, "256x171"},
      {"anim.gif", "", 0, "160x120", 0, "160x120"},
      {"scan.tiff", "-s 100", 0, "200x150", 0, "100x75"},
      // Rendered by the engine: TIFF of the render, thumbnails drawn into the context.
      {"pic.webp", "", 0, "800x600", 0, "256x192"},
      {"pic.webp", "-s 128 --scale 2", 0, "800x600", 0, "256x192"},
      {"pic.webp", "-s 1024", 0, "800x600", 0, "1024x768"},  // drawn enlarged into the context
      {"pic.webp", "-s 64 --min 100", 0, "800x600", 0, "64x64"},
      {"sketch.clip", "", 0, "160x120", 0, "256x192"},  // its stored preview
      {"emblem.svg", "", 0, "4096x2731", 0, "256x171"},  // drawn to fill the box
      {"emblem.svgz", "-s 64", 0, "4096x2731", 0, "64x43"},
      {"pic.heic", "", 0, "800x600", 0, "256x192"},
      {"pic.avif", "", 0, "800x600", 0, "256x192"},
      {"pic.jxl", "", 0, "800x600", 0, "256x192"},
      {"pic.jp2", "", 0, "800x600", 0, "256x192"},  // thumbnail from a reduced resolution
      {"pic.bpg", "-s 32", 0, "64x64", 0, "32x32"},
      {"camera.dng", "", 0, "80x60", 0, "256x192"},  // the embedded preview
      {"anim.ugoira", "", 0, "320x240", 0, "256x192"},  // its first frame
      {"camera.dng", "-s 40", 0, "80x60", 0, "40x30"},
      {"layers.psd", "-s 96", 0, "48x32", 0, "96x64"},
      {"texture.tga", "-s 96", 0, "48x32", 0, "96x64"},
      {"paint.pcx", "-s 48", 0, "96x64", 0, "48x32"},
      {"scan.ppm", "-s 96", 0, "48x32", 0, "96x64"},
      {"sky.hdr", "-s 48", 0, "96x64", 0, "48x32"},
      {"sprite.qoi", "-s 96", 0, "48x32", 0, "96x64"},
      {"crate.dds", "-s 32", 0, "64x64", 0, "32x32"},
      {"studio.exr", "-s 96", 0, "48x32", 0, "96x64"},
      {"dusk.jxr", "-s 24", 0, "48x32", 0, "24x16"},
      {"truncated.webp", "", 7, kDecodeFailed, 7, kDecodeFailed},
      {"broken.png", "", 7, kNotDrawn, 7, kNotDrawn},
      {"album", "", 4, kNotRegular, 4, kNotRegular},
      {"stream.png", "", 4, kNotRegular, 4, kNotRegular},
      {"notes.txt", "", 1, kUnsupported, 1, kUnsupported},
      {"missing.webp", "", 4, kNotRegular, 4, kNotRegular},
      // The system's road answers with the same codes as the engine's.
      {"missing.png", "", 4, kNotRegular, 4, kNotRegular},
      {"huge.jpg", "", 7, kNotDrawn, 3,
       "com.pellora.quicklook error 3: file 629145600 bytes over 536870912"},
      {"bad_\xff\xfe_name.webp", "", 0, "800x600", 0, "256x192"},
  };
  const auto& d = *dir_;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " " + c.options);
    const struct {
      const char* tool;
      const char* options;
      fs::path out;
      int status;
      const char* expected;  // the size, or the message on failure
    } runs[] = {
        {"PelloraPreview", "", d / ("p" + std::to_string(n) + ".tiff"), c.previewStatus, c.previewSize},
        {"PelloraThumbnail", c.options, d / ("t" + std::to_string(n) + ".png"), c.thumbnailStatus, c.thumbnailSize},
    };
    ++n;
    for (const auto& run : runs) {
      SCOPED_TRACE(run.tool);
      const auto r = Tool(run.tool, run.options, d / c.input, run.out);
      EXPECT_EQ(r.exitCode, run.status) << r.output;
      if (run.status == 0) {
        EXPECT_EQ(SizeOf(run.out), run.expected);
      } else {
        EXPECT_EQ(r.output, std::string(run.expected) + "\n");
        EXPECT_FALSE(std::filesystem::exists(run.out));
      }
    }
  }
}

TEST_F(ExecutablesTest, PreviewIsUncompressedTiffAt72Dpi) {
  const auto out = *dir_ / "preview.tiff";
  ASSERT_EQ(Tool("PelloraPreview", "", *dir_ / "pic.webp", out).exitCode, 0);
  const auto info = testsupport::Run("tiffinfo " + Quote(out.string()));
  EXPECT_NE(info.output.find("Image Width: 800 Image Length: 600"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("Compression Scheme: None"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("Resolution: 72, 72 pixels/inch"), std::string::npos) << info.output;
}

TEST_F(ExecutablesTest, ThumbnailKeepsTransparency) {
  qltest::MustRunIn(*dir_, "/usr/bin/convert -size 40x20 xc:'srgba(255,0,0,0.5)' PNG32:half.png && "
                           "cwebp -quiet -lossless -exact half.png -o half.webp");
  const auto out = *dir_ / "half.thumb.png";
  ASSERT_EQ(Tool("PelloraThumbnail", "-s 40", *dir_ / "half.webp", out).exitCode, 0);
  // 40 x 20 in 40 x 40 points: a transparent context with the image across its middle.
  EXPECT_EQ(SizeOf(out), "40x20");
  const auto mid = testsupport::Run("/usr/bin/convert " + Quote(out.string()) + " -format '%[pixel:p{20,10}]' info:");
  EXPECT_NE(mid.output.find("srgba(255,0,0,0.49"), std::string::npos) << mid.output;
}

// A Ugoira shows its first frame (green), not a later one (blue).
TEST_F(ExecutablesTest, UgoiraShowsItsFirstFrame) {
  const auto thumb = *dir_ / "ugoira.thumb.png";
  const auto preview = *dir_ / "ugoira.preview.tiff";
  ASSERT_EQ(Tool("PelloraThumbnail", "-s 64", *dir_ / "anim.ugoira", thumb).exitCode, 0);
  ASSERT_EQ(Tool("PelloraPreview", "", *dir_ / "anim.ugoira", preview).exitCode, 0);
  for (const auto& out : {thumb, preview}) {
    const auto px = testsupport::Run("/usr/bin/convert " + Quote(out.string()) + " -format '%[pixel:p{10,10}]' info:");
    EXPECT_NE(px.output.find("(0,255,0"), std::string::npos) << out << " " << px.output;
  }
}

// The pixels of an output, as ImageMagick reads them, or why they could not be read.
std::string PixelsOf(const fs::path& p) {
  const auto r = testsupport::Run("/usr/bin/convert " + Quote(p.string()) + "[0] -depth 8 RGBA:- | md5sum");
  return r.exitCode == 0 ? r.output : "unreadable";
}

// A picture named as a type the system reads but holding another is drawn by the engine from
// its bytes, as the correctly named file is; a file nothing reads keeps the system's answer.
TEST_F(ExecutablesTest, MislabelledPicturesAreDrawnFromTheirBytes) {
  testsupport::TempDir d;
  qltest::MustRunIn(d, "/usr/bin/convert -size 64x48 gradient:red-blue src.png && "
                       "cwebp -quiet src.png -o real.webp && cp real.webp webp.png && "
                       "avifenc -s 10 src.png real.avif >/dev/null && cp real.avif avif.jpg && "
                       "heif-enc -q 90 src.png -o real.heic >/dev/null && cp real.heic heic.png && "
                       "/usr/bin/convert src.png real.tga && cp real.tga tga.bmp && "
                       "cjxl src.png real.jxl >/dev/null 2>&1 && cp real.jxl jxl.jpg");
  const struct {
    const char* mislabelled;
    const char* real;
  } cases[] = {{"webp.png", "real.webp"}, {"avif.jpg", "real.avif"}, {"heic.png", "real.heic"},
               {"tga.bmp", "real.tga"},   {"jxl.jpg", "real.jxl"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mislabelled);
    for (const auto& [tool, options, suffix] : {std::tuple{"PelloraPreview", "", ".tiff"},
                                                std::tuple{"PelloraThumbnail", "-s 32", ".png"}}) {
      SCOPED_TRACE(tool);
      const fs::path got = d / (std::string(c.mislabelled) + suffix), want = d / (std::string(c.real) + suffix);
      const auto r = Tool(tool, options, d / c.mislabelled, got);
      ASSERT_EQ(r.exitCode, 0) << r.output;
      ASSERT_EQ(Tool(tool, options, d / c.real, want).exitCode, 0);
      EXPECT_EQ(SizeOf(got), SizeOf(want));
      EXPECT_EQ(PixelsOf(got), PixelsOf(want));
    }
  }
  // Neither the system nor the engine reads these: the system's code and text, as before.
  qltest::MustRunIn(d, "head -c 60 real.webp > cut.png && printf 'not a picture at all' > text.jpg");
  for (const char* name : {"cut.png", "text.jpg"})
    for (const char* tool : {"PelloraPreview", "PelloraThumbnail"}) {
      const auto r = Tool(tool, "", d / name, d / "none.out");
      EXPECT_EQ(r.exitCode, 7) << name << " " << tool;
      EXPECT_EQ(r.output, "com.pellora.quicklook error 7: the system could not draw the file\n") << name << " " << tool;
    }
}

// Colons belong to file names: a relative path with one is a file, not a URL, and a real file
// whose name holds "::" is that file, not an archive entry.
TEST_F(ExecutablesTest, NamesWithColonsAreFiles) {
  testsupport::TempDir d;
  // ImageMagick would read "x:" as a coder's name: the files are named after they are made.
  qltest::MustRunIn(d, "/usr/bin/convert -size 64x48 gradient:red-blue p.jpg && cwebp -quiet -q 80 p.jpg -o p.webp && "
                       "cp p.jpg 'x:y.jpg' && mv p.webp 'a::b.webp' && mv p.jpg 'c::d.jpg'");
  // The system draws a JPEG at its size; the engine's thumbnail of the WebP fills the box.
  for (const auto& [name, thumbSize] :
       {std::pair{"x:y.jpg", "64x48"}, std::pair{"a::b.webp", "256x192"}, std::pair{"c::d.jpg", "64x48"}})
    for (const auto& [tool, suffix] : {std::pair{"PelloraPreview", ".tiff"}, std::pair{"PelloraThumbnail", ".png"}}) {
      const auto r = testsupport::Run("cd " + Quote(d.path().string()) + " && " + Quote(Bin(tool)) + " " +
                                      Quote(name) + " out" + suffix);
      EXPECT_EQ(r.exitCode, 0) << name << " " << tool << ": " << r.output;
      EXPECT_EQ(SizeOf(d / (std::string("out") + suffix)), tool == std::string("PelloraPreview") ? "64x48" : thumbSize)
          << name << " " << tool;
      fs::remove(d / (std::string("out") + suffix));
    }
}

TEST_F(ExecutablesTest, InputAsFileUri) {
  const auto out = *dir_ / "uri.png";
  const std::string uri = "file://" + (dir_->path() / "with%20space.webp").string();
  const auto r = Tool("PelloraThumbnail", "-s 64", uri, out);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(SizeOf(out), "64x48");
}

TEST_F(ExecutablesTest, FailureLeavesTheOutputThatWasThere) {
  const auto out = *dir_ / "kept.png";
  testsupport::WriteText(out, "earlier result");
  const auto r = Tool("PelloraThumbnail", "", *dir_ / "truncated.webp", out);
  EXPECT_EQ(r.exitCode, 7);
  const auto bytes = testsupport::ReadBytes(out);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "earlier result");
}

// The output takes the place of whatever regular file was there, and nothing else is left
// beside it; a folder in its place is never moved.
TEST_F(ExecutablesTest, OutputReplacesAnEarlierFileButNeverAFolder) {
  testsupport::TempDir d;
  const fs::path in = *dir_ / "photo.jpg";
  testsupport::WriteText(d / "earlier.png", "earlier result");
  auto r = Tool("PelloraThumbnail", "-s 32", in, d / "earlier.png");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(SizeOf(d / "earlier.png"), "32x24");
  fs::create_directory(d / "album.png");
  testsupport::WriteText(d / "album.png" / "inside", "kept");
  r = Tool("PelloraThumbnail", "-s 32", in, d / "album.png");
  EXPECT_EQ(r.exitCode, 73) << r.output;
  EXPECT_TRUE(fs::exists(d / "album.png" / "inside"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(d.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"album.png", "earlier.png"}));
}

TEST_F(ExecutablesTest, BadUsage) {
  const std::string in = Quote((*dir_ / "pic.webp").string());
  const std::string out = Quote((*dir_ / "usage.out").string());
  const std::string preview = Quote(Bin("PelloraPreview")), thumb = Quote(Bin("PelloraThumbnail"));
  const std::string lines[] = {
      preview,
      preview + " " + in,
      preview + " " + in + " " + out + " extra",
      thumb + " " + in,
      thumb + " -s " + in + " " + out,
      thumb + " -s abc " + in + " " + out,
      thumb + " -s 0 " + in + " " + out,
      thumb + " --scale nan " + in + " " + out,
      thumb + " --bogus " + in + " " + out,
  };
  for (const auto& line : lines) {
    const auto r = testsupport::Run(line);
    EXPECT_EQ(r.exitCode, 64) << line << "\n" << r.output;
    EXPECT_NE(r.output.find("usage:"), std::string::npos) << line;
  }
  EXPECT_FALSE(std::filesystem::exists(*dir_ / "usage.out"));
}

TEST_F(ExecutablesTest, UnwritableOutput) {
  const auto r = Tool("PelloraPreview", "", *dir_ / "pic.webp", *dir_ / "no-such-folder" / "x.tiff");
  EXPECT_EQ(r.exitCode, 73) << r.output;
}

}  // namespace
