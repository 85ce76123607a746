// Files whose headers claim pictures far larger than their data, and legal large pictures,
// through the loader and both executables. Each decode runs in a child process whose peak
// memory is measured: a claim over the budget is refused before anything is allocated for
// it, and a thumbnail of a large picture costs a small fixed amount whatever its size.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <functional>

#include "tests/ql/QlTestUtil.h"

namespace {

using testsupport::Quote;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kBudgetMiB = 64;

void PutLe(Bytes& b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
// A PNG of w x h RGBA whose one IDAT holds the first `rows` rows (zeros) or, with rows = h,
// the whole picture.
Bytes Png(uint32_t w, uint32_t h, uint32_t rows, bool apng = false) {
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  testsupport::AppendBe32(ihdr, w);
  testsupport::AppendBe32(ihdr, h);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  testsupport::AppendPngChunk(b, "IHDR", ihdr);
  if (apng) {
    Bytes actl;
    testsupport::AppendBe32(actl, 1);
    testsupport::AppendBe32(actl, 0);
    testsupport::AppendPngChunk(b, "acTL", actl);
    Bytes fctl;
    testsupport::AppendBe32(fctl, 0);
    testsupport::AppendBe32(fctl, w);
    testsupport::AppendBe32(fctl, h);
    testsupport::AppendBe32(fctl, 0);
    testsupport::AppendBe32(fctl, 0);
    fctl.insert(fctl.end(), {0, 1, 0, 10, 0, 0});
    testsupport::AppendPngChunk(b, "fcTL", fctl);
  }
  const Bytes raw(size_t(rows) * (size_t(w) * 4 + 1), 0);
  uLongf zn = compressBound(uLong(raw.size()));
  Bytes z(zn);
  compress2(z.data(), &zn, raw.data(), uLong(raw.size()), 9);
  z.resize(zn);
  testsupport::AppendPngChunk(b, "IDAT", z);
  testsupport::AppendPngChunk(b, "IEND", {});
  return b;
}

// A BMP header of w x h at 24 bits with no pixel data.
Bytes HeaderOnlyBmp(uint32_t w, uint32_t h) {
  Bytes b = {'B', 'M'};
  PutLe(b, 54, 4);
  PutLe(b, 0, 4);
  PutLe(b, 54, 4);
  PutLe(b, 40, 4);
  PutLe(b, w, 4);
  PutLe(b, h, 4);
  PutLe(b, 1, 2);
  PutLe(b, 24, 2);
  for (int i = 0; i < 6; ++i) PutLe(b, 0, 4);
  return b;
}

// An icon directory with one entry holding png.
Bytes IcoWithPng(const Bytes& png) {
  Bytes b = {0, 0, 1, 0, 1, 0};
  b.insert(b.end(), {0, 0, 0, 0});  // 256 x 256, no palette
  PutLe(b, 1, 2);
  PutLe(b, 32, 2);
  PutLe(b, png.size(), 4);
  PutLe(b, 22, 4);
  b.insert(b.end(), png.begin(), png.end());
  return b;
}

// A little-endian TIFF of w x h RGB 8-bit; every strip or tile points at one block of
// zeros of `block` bytes, so the file is small whatever it claims.
Bytes Tiff(uint32_t w, uint32_t h, bool tiled, uint32_t unit, uint32_t block) {
  const uint32_t across = tiled ? (w + unit - 1) / unit : 1;
  const uint32_t down = (h + unit - 1) / unit;
  const uint32_t chunks = across * down;
  Bytes b = {'I', 'I', 42, 0};
  PutLe(b, 8, 4);
  struct Tag {
    uint16_t tag, type;
    uint32_t count, value;
  };
  const uint32_t nTags = 10;
  const uint32_t ifdEnd = 8 + 2 + nTags * 12 + 4;
  const uint32_t bpsAt = ifdEnd, offsetsAt = bpsAt + 6, countsAt = offsetsAt + chunks * 4;
  const uint32_t dataAt = countsAt + chunks * 4;
  std::vector<Tag> tags = {{256, 4, 1, w}, {257, 4, 1, h}, {258, 3, 3, bpsAt}, {259, 3, 1, 1}, {262, 3, 1, 2},
                           {277, 3, 1, 3}};
  if (tiled) {
    tags.push_back({322, 4, 1, unit});
    tags.push_back({323, 4, 1, unit});
    tags.push_back({324, 4, chunks, offsetsAt});
    tags.push_back({325, 4, chunks, countsAt});
  } else {
    tags.push_back({273, 4, chunks, chunks == 1 ? dataAt : offsetsAt});
    tags.push_back({278, 4, 1, unit});
    tags.push_back({279, 4, chunks, chunks == 1 ? block : countsAt});
    tags.push_back({284, 3, 1, 1});
  }
  PutLe(b, nTags, 2);
  for (const Tag& t : tags) {
    PutLe(b, t.tag, 2);
    PutLe(b, t.type, 2);
    PutLe(b, t.count, 4);
    PutLe(b, t.value, 4);
  }
  PutLe(b, 0, 4);
  PutLe(b, 8, 2);
  PutLe(b, 8, 2);
  PutLe(b, 8, 2);
  for (uint32_t i = 0; i < chunks; ++i) PutLe(b, dataAt, 4);
  for (uint32_t i = 0; i < chunks; ++i) PutLe(b, block, 4);
  b.resize(b.size() + block, 0);
  return b;
}

// Patches the frame size of the first SOF marker of a JPEG.
Bytes JpegClaiming(Bytes jpeg, uint16_t w, uint16_t h) {
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
      jpeg[i + 5] = uint8_t(h >> 8);
      jpeg[i + 6] = uint8_t(h);
      jpeg[i + 7] = uint8_t(w >> 8);
      jpeg[i + 8] = uint8_t(w);
      break;
    }
  }
  return jpeg;
}

// Patches the canvas of an extended WebP (VP8X) to w x h.
Bytes WebpClaiming(Bytes webp, uint32_t w, uint32_t h) {
  if (webp.size() > 30 && std::memcmp(webp.data() + 12, "VP8X", 4) == 0) {
    for (int i = 0; i < 3; ++i) {
      webp[24 + size_t(i)] = uint8_t((w - 1) >> (8 * i));
      webp[27 + size_t(i)] = uint8_t((h - 1) >> (8 * i));
    }
  }
  return webp;
}

struct Peak {
  int status = -1;  // exit status, or -1 when killed
  uint64_t kib = 0;
};

// Runs argv in a child with the budget set and answers its exit status and peak RSS.
Peak RunChild(const std::vector<std::string>& argv, uint64_t budgetMiB = kBudgetMiB) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("PELLORA_IMAGE_BUDGET_MB", std::to_string(budgetMiB).c_str(), 1);
    // Freed blocks stay resident in the sanitizer's quarantine; keep it small so the peak
    // shows what the decode holds.
    setenv("ASAN_OPTIONS", "quarantine_size_mb=4:detect_leaks=0", 1);
    execv(args[0], args.data());
    _exit(127);
  }
  Peak p;
  int st = 0;
  rusage ru{};
  if (pid > 0 && wait4(pid, &st, 0, &ru) == pid) {
    p.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    p.kib = uint64_t(ru.ru_maxrss);
  }
  return p;
}

std::string Bin(const std::string& name) { return (testsupport::BinaryDir() / "bin" / name).string(); }

class HostileSizes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    const auto& d = *dir_;
    testsupport::WriteBytes(d / "small.png", Png(8, 8, 8));
    qltest::MustRunIn(d, "/usr/bin/convert -size 64x48 gradient:red-blue -quality 80 small.jpg");
    qltest::MustRunIn(d, "/usr/bin/convert -size 16x16 xc:red -size 16x16 xc:blue -set delay 10 two.gif && "
                         "gif2webp -quiet two.gif -o two.webp");
    baseThumb_ = RunChild({Bin("PelloraThumbnail"), (d / "small.png").string(), (d / "base.png").string()}).kib;
    basePreview_ = RunChild({Bin("PelloraPreview"), (d / "small.png").string(), (d / "base.tiff").string()}).kib;
    baseLoader_ = RunChild({LOADER_PROBE, (d / "small.png").string(), "0"}).kib;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static testsupport::TempDir* dir_;
  static uint64_t baseThumb_, basePreview_, baseLoader_;
};
testsupport::TempDir* HostileSizes::dir_ = nullptr;
uint64_t HostileSizes::baseThumb_ = 0;
uint64_t HostileSizes::basePreview_ = 0;
uint64_t HostileSizes::baseLoader_ = 0;

struct Claim {
  const char* name;
  std::function<Bytes(const testsupport::TempDir&)> make;
};

const Claim kClaims[] = {
    {"canvas.webp",
     [](const testsupport::TempDir& d) { return WebpClaiming(testsupport::ReadBytes(d / "two.webp"), 16000, 16000); }},
    {"bomb.png", [](const testsupport::TempDir&) { return Png(16384, 16384, 4); }},
    {"bomb-anim.png", [](const testsupport::TempDir&) { return Png(16384, 16384, 4, true); }},
    {"screen.gif",
     [](const testsupport::TempDir&) {
       Bytes g = {'G', 'I', 'F', '8', '9', 'a', 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0, 0, 0xFF, 0, 0, 0, 0, 0xFF};
       for (int i = 0; i < 2; ++i) {
         g.insert(g.end(), {0x21, 0xF9, 4, 0, 10, 0, 0, 0, 0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 0x01, 0});
       }
       g.push_back(0x3B);
       return g;
     }},
    {"strips.tiff", [](const testsupport::TempDir&) { return Tiff(40000, 40000, false, 40000, 4096); }},
    {"tiles.tiff", [](const testsupport::TempDir&) { return Tiff(16384, 16384, true, 256, 4096); }},
    {"huge.jpg",
     [](const testsupport::TempDir& d) { return JpegClaiming(testsupport::ReadBytes(d / "small.jpg"), 65000, 65000); }},
    {"header.bmp", [](const testsupport::TempDir&) { return HeaderOnlyBmp(30000, 30000); }},
    {"bomb.ico", [](const testsupport::TempDir&) { return IcoWithPng(Png(16384, 16384, 4)); }},
};

TEST_F(HostileSizes, ClaimsOverTheBudgetAreRefusedBeforeAllocation) {
  testsupport::ScopedEnv budget("PELLORA_IMAGE_BUDGET_MB", std::to_string(kBudgetMiB));
  const uint64_t limitKib = 2 * kBudgetMiB * 1024;
  for (const Claim& c : kClaims) {
    SCOPED_TRACE(c.name);
    const auto path = *dir_ / c.name;
    testsupport::WriteBytes(path, c.make(*dir_));
    const Peak thumb = RunChild({Bin("PelloraThumbnail"), path.string(), (*dir_ / "out.png").string()});
    EXPECT_GE(thumb.status, 0) << "killed";
    EXPECT_LT(thumb.kib - std::min(thumb.kib, baseThumb_), limitKib) << "thumbnail peak " << thumb.kib << " KiB";
    const Peak preview = RunChild({Bin("PelloraPreview"), path.string(), (*dir_ / "out.tiff").string()});
    EXPECT_GE(preview.status, 0) << "killed";
    EXPECT_LT(preview.kib - std::min(preview.kib, basePreview_), limitKib) << "preview peak " << preview.kib << " KiB";
    for (const char* box : {"256", "0"}) {
      const Peak loader = RunChild({LOADER_PROBE, path.string(), box});
      EXPECT_GE(loader.status, 0) << "killed";
      EXPECT_LT(loader.kib - std::min(loader.kib, baseLoader_), limitKib) << "loader, box " << box << ": " << loader.kib;
    }
  }
}

// Inserts a cICP chunk (BT.2020 primaries, PQ, full range) after the header of a PNG.
Bytes WithPqCicp(Bytes png) {
  Bytes chunk;
  testsupport::AppendPngChunk(chunk, "cICP", {9, 16, 0, 1});
  png.insert(png.begin() + 33, chunk.begin(), chunk.end());
  return png;
}

// Legal pictures of 24 megapixels (96 MB as BGRA; the PQ one 6 megapixels, 96 MB as the
// floats it is tone-mapped from): a thumbnail streams, so its cost stays far below one
// full-size copy; a 1:1 picture holds one full-size copy and little more.
TEST_F(HostileSizes, LargeLegalPicturesInBoundedMemory) {
  const auto& d = *dir_;
  // One colour: the memory a decode needs does not depend on the content, and these make fast.
  qltest::MustRunIn(d, "/usr/bin/convert -size 6000x4000 xc:'#3366cc' -depth 8 -define png:color-type=2 big.png && "
                       "/usr/bin/convert big.png -compress lzw -define tiff:rows-per-strip=4000 big-strip.tiff && "
                       "/usr/bin/convert -size 3000x2000 xc:'#3366cc' -depth 16 -define png:color-type=2 big16.png && "
                       "/usr/bin/convert big.png -type truecolor BMP3:big.bmp && "
                       "/usr/bin/convert big.png -interlace PNG big-adam7.png");
  testsupport::WriteBytes(d / "big-pq.png", WithPqCicp(testsupport::ReadBytes(d / "big16.png")));
  constexpr uint64_t kFullKib = 6000 * 4000 * 4 / 1024;
  constexpr uint64_t kSmallKib = 48 * 1024;
  struct Case {
    const char* name;
    bool preview;  // 1:1 through the loader, else a 256-pixel thumbnail by the executable
    uint64_t boundKib;
  } cases[] = {
      {"big.png", false, kSmallKib},     {"big-strip.tiff", false, kSmallKib}, {"big-pq.png", false, kSmallKib},
      {"big.bmp", false, kSmallKib},     {"big-adam7.png", false, kSmallKib},
      {"big-strip.tiff", true, kFullKib + kSmallKib},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.preview ? " 1:1" : " thumbnail"));
    const Peak run = c.preview ? RunChild({LOADER_PROBE, (d / c.name).string(), "0", "full"}, 1024)
                               : RunChild({Bin("PelloraThumbnail"), (d / c.name).string(), (d / "out.png").string()});
    EXPECT_EQ(run.status, 0);
    // The file is mapped: the pages read count in the peak too.
    const uint64_t fileKib = std::filesystem::file_size(d / c.name) / 1024;
    const uint64_t base = c.preview ? baseLoader_ : baseThumb_;
    EXPECT_LT(run.kib - std::min(run.kib, base), c.boundKib + fileKib) << "peak " << run.kib << " KiB";
  }
}

}  // namespace
