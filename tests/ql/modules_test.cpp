// Decoder modules seen from the thumbnail executable: which libraries a request maps, and
// what a missing, broken or untrustworthy module does to it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "tests/ql/QlTestUtil.h"
#include "tests/support/IccProfiles.h"
#include "tests/support/PictureHeaderBytes.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Quote;

class ModulesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    testsupport::WriteBytes(dir_->path() / "wide.icc", testsupport::WideGamutProfileBytes());
    qltest::MustRunIn(*dir_,
                      "/usr/bin/convert -size 64x48 gradient:red-blue -quality 80 pic.jpg && "
                      "/usr/bin/convert pic.jpg -profile wide.icc wide.jpg && jpegtran -copy none wide.jpg > bare.jpg && "
                      "/usr/bin/convert -size 64x48 gradient:red-blue pic.png && cwebp -quiet pic.png -o pic.webp && "
                      "/usr/bin/convert -size 64x48 gradient:red-blue pic.gif && "
                      "/usr/bin/convert -size 64x48 gradient:red-blue pic.tiff && "
                      // 16-bit bit fields go to FreeImage; plain 24-bit rows are read without it.
                      "/usr/bin/convert -size 64x48 gradient:red-blue -define bmp:subtype=RGB565 pic.bmp && "
                      "/usr/bin/convert -size 64x48 gradient:red-blue BMP3:plain.bmp && "
                      "/usr/bin/convert -size 32x32 gradient:red-blue pic.ico && "
                      "cp " + Quote((testsupport::SourceDir() / "samples").string()) + "/sketch.clip . && cp " +
                          Quote((testsupport::SourceDir() / "samples").string()) + "/emblem.svg . && "
                      "heif-enc pic.png -o pic.heic >/dev/null && avifenc -s 10 pic.png pic.avif >/dev/null && "
                      "cjxl pic.png pic.jxl >/dev/null 2>&1 && cp " +
                          Quote((testsupport::SourceDir() / "samples").string()) + "/camera.dng . && cp " +
                          Quote((testsupport::SourceDir() / "samples").string()) + "/sprite.qoi . && cp " +
                          Quote((testsupport::SourceDir() / "samples").string()) + "/studio.exr . && cp " +
                          Quote((testsupport::SourceDir() / "samples").string()) + "/dusk.jxr . && "
                      "/usr/bin/convert -size 64x48 gradient:red-blue pic.psd && "
                      "opj_compress -i pic.png -o pic.jp2 -n 4 >/dev/null && cp " +
                          Quote((testsupport::SourceDir() / "fuzz/corpus/bpg").string()) + "/yuv420.bpg pic.bpg");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path In(const char* name) { return dir_->path() / name; }
  static testsupport::TempDir* dir_;
};
testsupport::TempDir* ModulesTest::dir_ = nullptr;

// The libraries the dynamic loader mapped while the command ran (LD_DEBUG=files), and the
// modules the engine reported loading.
struct Mapped {
  int exitCode = -1;
  std::string output;
  std::vector<std::string> files;
  std::set<std::string> modules;
};

Mapped RunMapped(const std::string& commandLine) {
  Mapped m;
  const auto r = testsupport::Run("PELLORA_QL_LOG=1 LD_DEBUG=files " + commandLine);
  m.exitCode = r.exitCode;
  m.output = r.output;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("file=");
    const size_t end = line.find(" [", at);
    if (at != std::string::npos && end != std::string::npos) m.files.push_back(line.substr(at + 5, end - at - 5));
    const size_t mod = line.find("pellcore-");
    const size_t so = line.find(".so loaded from ");
    if (mod != std::string::npos && so != std::string::npos && mod < so) m.modules.insert(line.substr(mod, so + 3 - mod));
  }
  return m;
}

bool MapsAny(const Mapped& m, const char* part) {
  for (const auto& f : m.files)
    if (f.find(part) != std::string::npos) return true;
  return false;
}

TEST_F(ModulesTest, ThumbnailProcessMapsOnlyTheModuleItsFormatNeeds) {
  const std::string bin = (testsupport::BinaryDir() / "bin" / "PelloraThumbnail").string();
  struct Case {
    const char* input;
    std::set<std::string> modules;
  };
  const Case cases[] = {
      {"pic.jpg", {}},
      {"wide.jpg", {"pellcore-lcms.so"}},  // only a profile to convert maps the colour library
      {"pic.png", {}},
      {"pic.webp", {}},
      {"pic.gif", {}},
      {"pic.tiff", {}},
      {"pic.bmp", {"pellcore-freeimage.so"}},
      {"plain.bmp", {}},
      {"pic.ico", {"pellcore-freeimage.so"}},
      {"sketch.clip", {"pellcore-clip.so"}},
      {"emblem.svg", {"pellcore-svg.so"}},
      {"pic.heic", {"pellcore-heif.so"}},
      {"pic.avif", {"pellcore-avif.so"}},
      {"pic.jxl", {"pellcore-jxl.so", "pellcore-lcms.so"}},  // the decoder hands over the picture's profile
      {"camera.dng", {"pellcore-raw.so"}},
      {"pic.psd", {"pellcore-freeimage.so"}},
      {"pic.jp2", {"pellcore-j2k.so"}},
      {"pic.bpg", {"pellcore-bpg.so"}},
      {"sprite.qoi", {}},  // the reference decoder is part of the engine
      {"studio.exr", {"pellcore-exr.so"}},  // FreeImage only for files tinyexr cannot read
      {"dusk.jxr", {"pellcore-jxr.so"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const fs::path out = dir_->path() / "out.png";
    const Mapped m = RunMapped(Quote(bin) + " -s 64 " + Quote(In(c.input).string()) + " " + Quote(out.string()));
    ASSERT_EQ(m.exitCode, 0) << m.output.substr(m.output.size() > 4000 ? m.output.size() - 4000 : 0);
    ASSERT_FALSE(m.files.empty()) << "LD_DEBUG gave no lines";
    EXPECT_EQ(m.modules, c.modules);
    // A module is mapped through its descriptor, so every such load is one of the above.
    size_t byDescriptor = 0;
    for (const auto& f : m.files) byDescriptor += f.rfind("/proc/self/fd/", 0) == 0 && f.size() < 40;
    EXPECT_EQ(byDescriptor > 0, !c.modules.empty());
    EXPECT_EQ(MapsAny(m, "libfreeimage"), c.modules.count("pellcore-freeimage.so") == 1);
    // librsvg (whose XML parser brings ICU along) runs in the SVG module's render helper only;
    // nothing maps either into the thumbnail process.
    EXPECT_FALSE(MapsAny(m, "libicu"));
    EXPECT_EQ(MapsAny(m, "libsqlite3"), c.modules.count("pellcore-clip.so") == 1);
    EXPECT_FALSE(MapsAny(m, "librsvg"));
    EXPECT_EQ(MapsAny(m, "libheif"), c.modules.count("pellcore-heif.so") == 1);
    EXPECT_EQ(MapsAny(m, "libavif"), c.modules.count("pellcore-avif.so") == 1);
    EXPECT_EQ(MapsAny(m, "libjxl"), c.modules.count("pellcore-jxl.so") == 1);
    EXPECT_EQ(MapsAny(m, "libraw_r"), c.modules.count("pellcore-raw.so") == 1);
    if (c.modules.count("pellcore-lcms.so") == 1) {
      EXPECT_TRUE(MapsAny(m, "liblcms2"));
    }
    // libde265 decodes BPG in the BPG module's decode helper only, HEIF in the HEIF module.
    EXPECT_EQ(MapsAny(m, "libde265"), c.modules.count("pellcore-heif.so") == 1);
    // FreeImage brings its own use of OpenJPEG.
    EXPECT_EQ(MapsAny(m, "libopenjp2"),
              c.modules.count("pellcore-j2k.so") == 1 || c.modules.count("pellcore-freeimage.so") == 1);
    // The archiver and what it brings are for archives only (a module may link libacl or
    // libutf8proc through the engine code it carries; ISA-L is the PNG decoder's inflater).
    EXPECT_FALSE(MapsAny(m, "libtq"));
#if PELLORA_STATIC_CXX_RUNTIME && !PELLORA_SANITIZED  // the sanitizer runtimes bring the shared one
    // The executable carries its C++ runtime; a module of engine code brings the shared one with
    // its libraries (the colour module carries none, the JPEG 2000 module its own).
    bool sharedRuntime = false;
    for (const std::string& module : c.modules)
      sharedRuntime = sharedRuntime || (module != "pellcore-lcms.so" && module != "pellcore-j2k.so");
    EXPECT_EQ(MapsAny(m, "libstdc++"), sharedRuntime);
#endif
    if (c.modules.empty()) {
      for (const char* lib : {"libbz2", "libutf8proc", "libacl", "libcrypto", "liblcms2"})
        EXPECT_FALSE(MapsAny(m, lib)) << lib;
    }
  }
}

// The executables carry the libraries of the formats they decode themselves (from their static
// archives), so a JPEG, PNG, WebP, GIF or TIFF process maps none of them as a shared object.
TEST_F(ModulesTest, LinkedFormatsMapNoSharedFormatLibrary) {
#if !PELLORA_STATIC_FORMAT_LIBS
  GTEST_SKIP() << "built with the shared format libraries";
#endif
  const char* const shared[] = {"libjpeg.so",  "libturbojpeg.so", "libpng16.so", "libtiff.so", "libwebp.so",
                                "libwebpdemux.so", "libwebpmux.so", "libgif.so", "libyuv.so",  "libdeflate.so",
                                "libzstd.so",  "liblzma.so",      "libLerc.so",  "libjbig.so",  "libz.so",
                                "liblcms2.so"};  // the colour library comes with its module
  for (const char* exe : {"PelloraThumbnail", "PelloraPreview"})
    for (const std::string& lib : qltest::NeededLibraries(testsupport::BinaryDir() / "bin" / exe)) {
      for (const char* s : shared) EXPECT_NE(lib.rfind(s, 0), 0u) << exe << " needs " << lib;
#if PELLORA_STATIC_CXX_RUNTIME
      EXPECT_NE(lib.rfind("libstdc++.so", 0), 0u) << exe << " needs " << lib;
#endif
    }
  const std::string bin = (testsupport::BinaryDir() / "bin" / "PelloraThumbnail").string();
  for (const char* input : {"pic.jpg", "pic.png", "pic.webp", "pic.gif", "pic.tiff"}) {
    SCOPED_TRACE(input);
    const fs::path out = dir_->path() / "linked.png";
    fs::remove(out);
    const Mapped m = RunMapped(Quote(bin) + " -s 64 " + Quote(In(input).string()) + " " + Quote(out.string()));
    ASSERT_EQ(m.exitCode, 0) << m.output.substr(m.output.size() > 4000 ? m.output.size() - 4000 : 0);
    ASSERT_FALSE(m.files.empty()) << "LD_DEBUG gave no lines";
    EXPECT_TRUE(fs::exists(out));
    for (const char* s : shared) EXPECT_FALSE(MapsAny(m, s)) << s;
  }
}

// A copy of the build tree's executable and modules, changed one module at a time.
TEST_F(ModulesTest, MissingBrokenOrUntrustedModuleMeansNoDecoderAndOneLogLine) {
  testsupport::TempDir tree;
  fs::create_directories(tree / "bin");
  fs::create_directories(tree / "lib" / "pellora");
  fs::copy_file(testsupport::BinaryDir() / "bin" / "PelloraThumbnail", tree / "bin" / "PelloraThumbnail");
  const fs::path module = tree / "lib" / "pellora" / "pellcore-freeimage.so";
  const fs::path built = testsupport::BinaryDir() / "lib" / "pellora" / "pellcore-freeimage.so";
  const std::string moduleQ = Quote(module.string()), builtQ = Quote(built.string());

  struct Case {
    const char* name;
    std::string setup;  // shell commands that put the module in its state
    const char* message;  // in the log line; null when the module loads
    bool needsRoot;
  };
  const Case cases[] = {
      {"intact", "cp " + builtQ + " " + moduleQ, nullptr, false},
      {"renamed away", "cp " + builtQ + " " + moduleQ + " && mv " + moduleQ + " " + moduleQ + ".away", "not found in", false},
      {"not a shared object", "head -c 4096 /dev/urandom > " + moduleQ, "not a shared object", false},
      {"truncated", "head -c $(($(stat -c %s " + builtQ + ") / 2)) " + builtQ + " > " + moduleQ, "truncated (a segment runs past its end)", false},
      {"another library", "cp -L /lib/x86_64-linux-gnu/libz.so.1 " + moduleQ, "no entry \"pellcore_module\"", false},
      {"group-writable", "cp " + builtQ + " " + moduleQ + " && chmod 664 " + moduleQ, "writable by group or others", false},
      {"world-writable", "cp " + builtQ + " " + moduleQ + " && chmod 646 " + moduleQ, "writable by group or others", false},
      {"owned by another user", "cp " + builtQ + " " + moduleQ + " && chown 65534 " + moduleQ,
       "owned by another user", true},
      {"a FIFO", "mkfifo " + moduleQ, "not a regular file", false},
      {"a folder", "mkdir " + moduleQ, "not a regular file", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && geteuid() != 0) continue;
    ASSERT_EQ(testsupport::Run("rm -rf " + moduleQ + " " + moduleQ + ".away && " + c.setup).exitCode, 0);
    const fs::path out = tree / "out.png";
    fs::remove(out);
    const auto r = testsupport::Run("PELLORA_QL_LOG=1 timeout 60 " + Quote((tree / "bin" / "PelloraThumbnail").string()) +
                                    " -s 32 " + Quote(In("pic.bmp").string()) + " " + Quote(out.string()));
    size_t lines = 0;
    for (size_t at = 0; (at = r.output.find("module pellcore-freeimage.so not loaded: ", at)) != std::string::npos; ++at)
      ++lines;
    if (!c.message) {
      EXPECT_EQ(r.exitCode, 0) << r.output;
      EXPECT_EQ(lines, 0u) << r.output;
      continue;
    }
    // The bitmap road ends as a failed decode does: the system cannot draw the file.
    EXPECT_EQ(r.exitCode, 7) << r.output;
    EXPECT_NE(r.output.find("the system could not draw the file"), std::string::npos) << r.output;
    EXPECT_EQ(lines, 1u) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(out));
  }
}

// The colour module converts a picture's profile; without it the picture keeps the values it
// was decoded with, the thumbnail is still made and the loader says once why.
TEST_F(ModulesTest, ProfileConversionNeedsTheColourModuleOnly) {
  testsupport::TempDir tree;
  fs::create_directories(tree / "bin");
  fs::create_directories(tree / "lib" / "pellora");
  fs::copy_file(testsupport::BinaryDir() / "bin" / "PelloraThumbnail", tree / "bin" / "PelloraThumbnail");
  const fs::path built = testsupport::BinaryDir() / "lib" / "pellora" / "pellcore-lcms.so";
  const auto thumbnail = [&](const char* input, const char* output) {
    return testsupport::Run("PELLORA_QL_LOG=1 " + Quote((tree / "bin" / "PelloraThumbnail").string()) + " -s 64 " +
                            Quote(In(input).string()) + " " + Quote((tree / output).string()));
  };
  const auto same = [&](const char* a, const char* b) {
    return testsupport::Run("cmp -s " + Quote((tree / a).string()) + " " + Quote((tree / b).string())).exitCode == 0;
  };
  // The same coefficients without the profile.
  const auto plain = thumbnail("bare.jpg", "plain.png");
  ASSERT_EQ(plain.exitCode, 0) << plain.output;

  const auto missing = thumbnail("wide.jpg", "unconverted.png");
  EXPECT_EQ(missing.exitCode, 0) << missing.output;
  size_t lines = 0;
  for (size_t at = 0; (at = missing.output.find("module pellcore-lcms.so not loaded: ", at)) != std::string::npos; ++at)
    ++lines;
  EXPECT_EQ(lines, 1u) << missing.output;
  EXPECT_TRUE(same("plain.png", "unconverted.png"));

  fs::copy_file(built, tree / "lib" / "pellora" / "pellcore-lcms.so");
  const auto present = thumbnail("wide.jpg", "converted.png");
  EXPECT_EQ(present.exitCode, 0) << present.output;
  EXPECT_EQ(present.output.find("not loaded"), std::string::npos) << present.output;
  EXPECT_FALSE(same("plain.png", "converted.png"));
}

// A header claiming more than the budget is refused from its bytes: the module behind the
// format is never mapped. At a budget the claim fits, the same file does open the module
// (whose decoder then fails on the missing data), so the probe is what kept it closed.
TEST_F(ModulesTest, ClaimOverTheBudgetNeverMapsTheModule) {
  namespace ts = testsupport;
  const std::string bin = (testsupport::BinaryDir() / "bin" / "PelloraThumbnail").string();
  struct Case {
    const char* file;
    std::vector<uint8_t> bytes;
    const char* module;  // opened once the claim fits
  };
  const Case cases[] = {
      {"claim.heic", ts::IsoBmffStill("heic", 3000, 3000), "pellcore-heif.so"},
      {"claim.avif", ts::IsoBmffStill("avif", 3000, 3000), "pellcore-avif.so"},
      // No JPEG XL row: a JPEG XL picture larger than the box is reduced into it by a helper
      // held to the budget, so its claim is the box (the loader's probe table shows it).
      {"claim.j2k", ts::J2kHeader(4000, 4000, 3, 0), "pellcore-j2k.so"},
      {"claim.jp2", ts::J2kHeader(4000, 4000, 3, 0, true), "pellcore-j2k.so"},
      {"claim.bpg", ts::BpgHeader(4000, 3000), "pellcore-bpg.so"},
      {"claim.exr", ts::ExrHeader(3000, 3000, 3), "pellcore-exr.so"},
      {"claim.ppm", ts::PnmHeader("P6\n4000 4000\n255\n"), "pellcore-freeimage.so"},
      {"claim.pcx", ts::PcxHeader(4000, 4000, 8, 3), "pellcore-freeimage.so"},
      {"claim.tga", ts::TgaHeader(4000, 4000, 24), "pellcore-freeimage.so"},
      {"claim.hdr", ts::RadianceHeader(3000, 3000), "pellcore-freeimage.so"},
      {"claim.psd", ts::PsdHeader(4000, 4000, 3, 8), "pellcore-freeimage.so"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    testsupport::WriteBytes(In(c.file), c.bytes);
    const fs::path out = dir_->path() / "out.png";
    for (const char* budget : {"64", "1024"}) {
      SCOPED_TRACE(budget);
      fs::remove(out);
      const Mapped m = RunMapped(std::string("PELLORA_IMAGE_BUDGET_MB=") + budget + " " + Quote(bin) + " -s 64 " +
                                 Quote(In(c.file).string()) + " " + Quote(out.string()));
      ASSERT_FALSE(m.files.empty()) << "LD_DEBUG gave no lines";
      if (std::string(budget) != "64") {
        // FreeImage draws some of these cut files as they are; the module is what matters here.
        EXPECT_EQ(m.modules.count(c.module), 1u);
        continue;
      }
      EXPECT_NE(m.exitCode, 0);
      EXPECT_FALSE(fs::exists(out));
      EXPECT_EQ(m.modules, std::set<std::string>{});
      for (const char* lib : {"libheif", "libavif", "libjxl", "libopenjp2", "libde265", "libfreeimage"})
        EXPECT_FALSE(MapsAny(m, lib)) << lib;
    }
  }
}

// A module links the engine code it calls: the host's exported copy serves it at run time, but
// a module that left an engine function to the host would fail to load beside a host that
// lacks it.
TEST(ModuleLinks, NoModuleLeavesAnEngineSymbolToTheHost) {
  int modules = 0;
  for (const auto& entry : fs::directory_iterator(testsupport::BinaryDir() / "lib" / "pellora")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("pellcore-", 0) != 0 || entry.path().extension() != ".so") continue;
    ++modules;
    const auto r = testsupport::Run("nm -D --undefined-only " + Quote(entry.path().string()) + " | awk '{print $2}'");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::istringstream lines(r.output);
    for (std::string symbol; std::getline(lines, symbol);)
      EXPECT_TRUE(symbol.rfind("_ZN8pellcore", 0) != 0 && symbol.rfind("_ZN4plat", 0) != 0 &&
                  symbol.rfind("_ZNK8pellcore", 0) != 0 && symbol.rfind("_ZNK4plat", 0) != 0)
          << name << " leaves " << symbol << " to the host";
  }
  EXPECT_GE(modules, 10);
}

}  // namespace
