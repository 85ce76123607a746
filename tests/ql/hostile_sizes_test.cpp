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
#include "tests/support/PictureHeaderBytes.h"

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
    // A refusal is the engine's "not drawn" (7, the loader's 1), with no output written.
    std::filesystem::remove(*dir_ / "out.png");
    std::filesystem::remove(*dir_ / "out.tiff");
    const Peak thumb = RunChild({Bin("PelloraThumbnail"), path.string(), (*dir_ / "out.png").string()});
    EXPECT_EQ(thumb.status, 7);
    EXPECT_FALSE(std::filesystem::exists(*dir_ / "out.png"));
    EXPECT_LT(thumb.kib - std::min(thumb.kib, baseThumb_), limitKib) << "thumbnail peak " << thumb.kib << " KiB";
    const Peak preview = RunChild({Bin("PelloraPreview"), path.string(), (*dir_ / "out.tiff").string()});
    EXPECT_EQ(preview.status, 7);
    EXPECT_FALSE(std::filesystem::exists(*dir_ / "out.tiff"));
    EXPECT_LT(preview.kib - std::min(preview.kib, basePreview_), limitKib) << "preview peak " << preview.kib << " KiB";
    for (const char* box : {"256", "0"}) {
      const Peak loader = RunChild({LOADER_PROBE, path.string(), box});
      EXPECT_EQ(loader.status, 1);
      EXPECT_LT(loader.kib - std::min(loader.kib, baseLoader_), limitKib) << "loader, box " << box << ": " << loader.kib;
    }
  }
}

void PutBe(Bytes& b, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}

// A TGA header of w x h at 24 bits (type 2: uncompressed true colour) and `data` zero bytes.
Bytes Tga(uint16_t w, uint16_t h, size_t data) {
  Bytes b = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  PutLe(b, w, 2);
  PutLe(b, h, 2);
  b.insert(b.end(), {24, 0});
  b.resize(b.size() + data, 0);
  return b;
}

// A PCX header of w x h, 8 bits, one plane, run-length, and two runs.
Bytes Pcx(uint16_t w, uint16_t h) {
  Bytes b(128, 0);
  b[0] = 10, b[1] = 5, b[2] = 1, b[3] = 8;
  b[8] = uint8_t(w - 1), b[9] = uint8_t((w - 1) >> 8), b[10] = uint8_t(h - 1), b[11] = uint8_t((h - 1) >> 8);
  b[65] = 1, b[66] = uint8_t(w), b[67] = uint8_t(w >> 8);
  b.insert(b.end(), {0xC1, 0, 0xC1, 0});
  return b;
}

// A DDS header of w x h, DXT1 or 32-bit uncompressed RGB, and `data` zero bytes.
Bytes Dds(uint32_t w, uint32_t h, bool dxt1, size_t data) {
  Bytes b = {'D', 'D', 'S', ' '};
  PutLe(b, 124, 4);
  PutLe(b, 0x1007, 4);
  PutLe(b, h, 4);
  PutLe(b, w, 4);
  b.resize(76, 0);
  PutLe(b, 32, 4);
  if (dxt1) {
    PutLe(b, 4, 4);
    b.insert(b.end(), {'D', 'X', 'T', '1'});
    b.resize(108, 0);
  } else {
    PutLe(b, 0x41, 4);
    PutLe(b, 0, 4);
    for (uint32_t v : {32u, 0xFF0000u, 0xFF00u, 0xFFu, 0xFF000000u}) PutLe(b, v, 4);
  }
  PutLe(b, 0x1000, 4);
  b.resize(128 + data, 0);
  return b;
}

// A QOI header of w x h, RGBA, and its end marker: no pixels at all.
Bytes Qoi(uint32_t w, uint32_t h) {
  Bytes b = {'q', 'o', 'i', 'f'};
  PutBe(b, w, 4);
  PutBe(b, h, 4);
  b.insert(b.end(), {4, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  return b;
}

// A 16 x 16 RGBA TIFF whose one tile is `tile` pixels square, deflated zeros (padded past
// libtiff's own ratio check): small on disk, a gigabyte in a tile buffer.
Bytes TiffWithHugeTile(uint32_t tile) {
  const uint64_t raw = uint64_t(tile) * tile * 4;
  z_stream z{};
  deflateInit(&z, 9);
  const Bytes zeros(1 << 24, 0);
  Bytes packed;
  Bytes out(1 << 20);
  for (uint64_t done = 0; done < raw;) {
    const uint64_t n = std::min<uint64_t>(zeros.size(), raw - done);
    done += n;
    z.next_in = const_cast<Bytef*>(zeros.data());
    z.avail_in = uInt(n);
    do {
      z.next_out = out.data();
      z.avail_out = uInt(out.size());
      deflate(&z, done == raw ? Z_FINISH : Z_NO_FLUSH);
      packed.insert(packed.end(), out.data(), out.data() + (out.size() - z.avail_out));
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  packed.resize(std::max<size_t>(packed.size(), size_t(raw / 900)), 0);
  struct Tag {
    uint16_t tag, type;
    uint32_t count, value;
  };
  const std::vector<Tag> tags = {{256, 4, 1, 16}, {257, 4, 1, 16}, {258, 3, 4, 0}, {259, 3, 1, 8},
                                 {262, 3, 1, 2}, {277, 3, 1, 4}, {284, 3, 1, 1}, {322, 4, 1, tile},
                                 {323, 4, 1, tile}, {324, 4, 1, 0}, {325, 4, 1, uint32_t(packed.size())},
                                 {338, 3, 1, 2}};
  const uint32_t bpsAt = 8 + 2 + uint32_t(tags.size()) * 12 + 4, dataAt = bpsAt + 8;
  Bytes b = {'I', 'I', 42, 0};
  PutLe(b, 8, 4);
  PutLe(b, tags.size(), 2);
  for (const Tag& t : tags) {
    PutLe(b, t.tag, 2);
    PutLe(b, t.type, 2);
    PutLe(b, t.count, 4);
    PutLe(b, t.tag == 258 ? bpsAt : t.tag == 324 ? dataAt : t.value, 4);
  }
  PutLe(b, 0, 4);
  for (int i = 0; i < 4; ++i) PutLe(b, 8, 2);
  b.insert(b.end(), packed.begin(), packed.end());
  return b;
}

// A 16 x 16 RGB PSD, its pixels stored, with a JPEG thumbnail resource (1036) when given.
Bytes Psd(const Bytes& thumbnail) {
  Bytes b = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0};
  PutBe(b, 3, 2);
  PutBe(b, 16, 4);
  PutBe(b, 16, 4);
  PutBe(b, 8, 2);
  PutBe(b, 3, 2);
  PutBe(b, 0, 4);
  Bytes resource;
  if (!thumbnail.empty()) {
    Bytes body;
    for (uint32_t v : {1u, 16u, 16u, 48u, 768u, uint32_t(thumbnail.size())}) PutBe(body, v, 4);
    PutBe(body, 24, 2);
    PutBe(body, 1, 2);
    body.insert(body.end(), thumbnail.begin(), thumbnail.end());
    if (body.size() % 2) body.push_back(0);
    resource = {'8', 'B', 'I', 'M', 0x04, 0x0C, 0, 0};
    PutBe(resource, body.size(), 4);
    resource.insert(resource.end(), body.begin(), body.end());
  }
  PutBe(b, resource.size(), 4);
  b.insert(b.end(), resource.begin(), resource.end());
  PutBe(b, 0, 4);
  PutBe(b, 0, 2);
  b.resize(b.size() + 3 * 16 * 16, 0x80);
  return b;
}

// A progressive JPEG whose last scan is sent again `times` times.
Bytes RepeatLastScan(const Bytes& jpeg, int times) {
  size_t last = 0;
  for (size_t i = 2; i + 1 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) last = i;
  Bytes b(jpeg.begin(), jpeg.end() - 2);
  for (int k = 0; k < times; ++k) b.insert(b.end(), jpeg.begin() + long(last), jpeg.end() - 2);
  b.insert(b.end(), {0xFF, 0xD9});
  return b;
}

// A DNG of one IFD: a w x h 16-bit Bayer sensor, uncompressed, with 64 bytes of data.
Bytes DngClaiming(uint32_t w, uint32_t h) {
  auto le = [](uint64_t v, int n) {
    Bytes b;
    PutLe(b, v, n);
    return b;
  };
  const std::vector<testsupport::TiffTag> tags = {
      {254, 4, 1, le(0, 4)},          {256, 4, 1, le(w, 4)},        {257, 4, 1, le(h, 4)},
      {258, 3, 1, le(16, 2)},         {259, 3, 1, le(1, 2)},        {262, 3, 1, le(32803, 2)},
      {271, 2, 6, {'C', 'a', 'n', 'o', 'n', 0}},                    {272, 2, 6, {'M', 'o', 'd', 'e', 'l', 0}},
      {273, 4, 1, {}},                {277, 3, 1, le(1, 2)},        {278, 4, 1, le(h, 4)},
      {279, 4, 1, le(64, 4)},         {33421, 3, 2, le(0x00020002, 4)}, {33422, 1, 4, {0, 1, 1, 2}},
      {50706, 1, 4, {1, 4, 0, 0}},    {50708, 2, 6, {'M', 'o', 'd', 'e', 'l', 0}}};
  return testsupport::LittleTiff(tags, Bytes(64, 0));
}

// Headers claiming pictures their data cannot hold, and embedded pictures a library decodes
// on its own, under a budget that would let each claim through: every one is refused early,
// in little memory, by both executables. A PSD whose thumbnail is an ordinary JPEG still
// draws.
TEST_F(HostileSizes, ClaimsTheDataCannotHoldAreRefusedInLittleMemory) {
  const auto& d = *dir_;
  qltest::MustRunIn(d, "/usr/bin/convert -size 4000x3000 xc:'#808080' flat.ppm && cjpeg -progressive flat.ppm > "
                       "flat.jpg && /usr/bin/convert -size 16x16 xc:'#808080' t.ppm && cjpeg -progressive t.ppm > t.jpg");
  const Bytes flat = testsupport::ReadBytes(d / "flat.jpg"), small = testsupport::ReadBytes(d / "t.jpg");
  constexpr uint64_t kLooseBudgetMiB = 2048;
  const uint64_t limitKib = 64 * 1024;
  struct Case {
    const char* name;
    Bytes file;
    bool draws = false;
  };
  const std::string ppm = "P6\n12000 12000\n255\n";
  const Case cases[] = {
      {"claim.ppm", Bytes(ppm.begin(), ppm.end())},
      {"claim.tga", Tga(12000, 12000, 4)},
      {"claim-10000.tga", Tga(10000, 10000, 300)},
      {"claim.pcx", Pcx(12000, 12000)},
      {"claim-dxt1.dds", Dds(12000, 12000, true, 16)},
      {"claim-rgb.dds", Dds(16384, 16384, false, 100)},
      {"claim.qoi", Qoi(12000, 12000)},
      {"huge-tile.tiff", TiffWithHugeTile(16384)},
      {"claim.dng", DngClaiming(32000, 16000)},
      {"thumbnail-scans.psd", Psd(RepeatLastScan(flat, 4000))},
      {"thumbnail-claim.psd", Psd(JpegClaiming(small, 65496, 8192))},
      {"thumbnail.psd", Psd(small), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = d / c.name;
    testsupport::WriteBytes(path, c.file);
    const Peak thumb = RunChild({Bin("PelloraThumbnail"), path.string(), (d / "out.png").string()}, kLooseBudgetMiB);
    const Peak preview = RunChild({Bin("PelloraPreview"), path.string(), (d / "out.tiff").string()}, kLooseBudgetMiB);
    EXPECT_EQ(thumb.status == 0, c.draws) << "thumbnail status " << thumb.status;
    EXPECT_EQ(preview.status == 0, c.draws) << "preview status " << preview.status;
    EXPECT_GT(thumb.status, -1) << "killed";
    EXPECT_LT(thumb.kib - std::min(thumb.kib, baseThumb_), limitKib) << "thumbnail peak " << thumb.kib << " KiB";
    EXPECT_LT(preview.kib - std::min(preview.kib, basePreview_), limitKib) << "preview peak " << preview.kib << " KiB";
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
