// Seeds for the layouts no Debian tool writes: the ALZ bzip2 variant and AZO streams (through
// the unit tests' format writers), BPG pictures (the tests' muxer over x265) and ICC profiles
// (through Little CMS). Built and run by
// make-seeds.sh; the output is committed under fuzz/corpus/.
#include <lcms2.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "alz_bzip2_testutil.h"
#include "alz_writer_testutil.h"
#include "azo_testutil.h"
#include "egg_writer_testutil.h"
#include "tests/core/decoders/BpgWriter.h"
#include "tests/support/IccProfiles.h"

namespace {

std::string g_out;

void Put(const std::string& target, const std::string& name, const std::vector<uint8_t>& head,
         const std::vector<uint8_t>& body) {
  const std::string path = g_out + "/" + target + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::fwrite(head.data(), 1, head.size(), f);
  std::fwrite(body.data(), 1, body.size(), f);
  std::fclose(f);
}

// The block decoder targets start with the claimed unpacked size (24 bits).
std::vector<uint8_t> Size24(size_t n) {
  return {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16)};
}

std::vector<uint8_t> Text(size_t n, uint32_t seed) {
  static const char* const kWords[] = {"alz ", "egg ", "name ", "block ", "data ", "\x01\x02", "zzzzzzzz "};
  std::vector<uint8_t> v;
  uint32_t x = seed;
  while (v.size() < n) {
    x = x * 1103515245u + 12345u;
    for (const char* p = kWords[(x >> 16) % 7]; *p && v.size() < n; ++p) v.push_back(uint8_t(*p));
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  g_out = argv[1];
  using namespace tqtest;

  const std::vector<uint8_t> a = Text(1500, 1), b = Text(400, 7);
  Put("tq_block_alzbzip2", "text", Size24(a.size()), EncodeVariant(a));
  Put("tq_block_alzbzip2", "two_blocks", Size24(b.size()), EncodeVariant(b, 200));
  Put("tq_block_azo", "text", Size24(a.size()), AzoCompress(a));
  Put("tq_block_azo", "two_blocks_x86", Size24(b.size()), AzoCompress(b, 256, true));
  Put("tq_block_azo", "stored", Size24(b.size()), AzoStreamOf({{b, true}}));

  // ALZ archives: every method, ZipCrypto under the target's password, a folder, and the
  // first volume of a set.
  {
    alztest::Entry stored, deflated, variant, locked, folder;
    stored.name = "s.txt";
    stored.content = Text(300, 2);
    deflated.name = "d/deflated.txt";
    deflated.content = Text(600, 3);
    deflated.method = 2;
    variant.name = "v.txt";
    variant.content = Text(400, 4);
    variant.method = 1;
    locked.name = "locked.txt";
    locked.content = Text(200, 5);
    locked.method = 2;
    locked.password = "pw";
    folder.name = "d/";
    folder.attribute = 0x10;
    Put("tq_alz_reader", "methods", {}, alztest::Build({folder, stored, deflated, variant}));
    Put("tq_alz_reader", "zipcrypto", {}, alztest::Build({locked}));
    Put("tq_alz_reader", "first_volume", {}, alztest::Split(alztest::Build({stored, deflated}), 400)[0]);
  }

  // EGG archives: plain with a folder, parent ids and a comment; solid under AES; LEA and
  // ZipCrypto entries (the target's password); the first volume of a set.
  {
    eggtest::Archive plain;
    eggtest::File dir, a, b;
    dir.id = 1;
    dir.name = "d";
    dir.windows_attributes = 0x10 | 0x80;
    dir.no_blocks = true;
    a.id = 2;
    a.name = "a.txt";
    a.parent = 1;
    a.content = Text(500, 6);
    b.id = 3;
    b.name = "b.bin";
    b.content = Text(300, 7);
    b.method = 0;
    b.posix_mode = 0100644;
    plain.files = {dir, a, b};
    plain.comment = {'c', 'o', 'm'};
    Put("tq_egg_reader", "plain", {}, eggtest::Build(plain));
    eggtest::Archive solid = plain;
    solid.files = {a, b};
    solid.solid = true;
    solid.solid_block = 400;
    solid.crypt.method = 2;
    solid.crypt.password = "pw";
    Put("tq_egg_reader", "solid_aes", {}, eggtest::Build(solid));
    eggtest::Archive locked = plain;
    locked.files = {a, b};
    locked.files[0].crypt.method = 5;
    locked.files[0].crypt.password = "pw";
    locked.files[1].crypt.method = 0;
    locked.files[1].crypt.password = "pw";
    Put("tq_egg_reader", "lea_zipcrypto", {}, eggtest::Build(locked));
    Put("tq_egg_reader", "first_volume", {}, eggtest::Split(plain, 300)[0]);
  }

  // CICP prefix (BT.709 primaries, sRGB transfer, identity matrix, full range) and a profile.
  const std::vector<uint8_t> cicp = {1, 13, 0, 1}, pq = {9, 16, 9, 0}, hlg = {12, 18, 0, 1};
  Put("color_profile", "srgb_v4", cicp, testsupport::SaveAndClose(cmsCreate_sRGBProfile()));
  cmsToneCurve* g22 = cmsBuildGamma(nullptr, 2.2);
  Put("color_profile", "gray_g22", pq, testsupport::SaveAndClose(cmsCreateGrayProfile(cmsD50_xyY(), g22)));
  Put("color_profile", "lab_v4", hlg, testsupport::SaveAndClose(cmsCreateLab4Profile(nullptr)));
  cmsCIExyYTRIPLE wide = {{0.64, 0.33, 1}, {0.21, 0.71, 1}, {0.15, 0.06, 1}};
  cmsCIExyY d65 = {0.3127, 0.3290, 1};
  cmsToneCurve* curves[3] = {g22, g22, g22};
  cmsHPROFILE rgb = cmsCreateRGBProfile(&d65, &wide, curves);
  cmsSetProfileVersion(rgb, 2.1);
  Put("color_profile", "wide_v2", cicp, testsupport::SaveAndClose(rgb));
  const cmsFloat64Number params[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  cmsToneCurve* para = cmsBuildParametricToneCurve(nullptr, 4, params);
  cmsToneCurve* pcurves[3] = {para, para, para};
  Put("color_profile", "parametric", pq, testsupport::SaveAndClose(cmsCreateRGBProfile(&d65, &wide, pcurves)));
  cmsFreeToneCurve(para);
  cmsFreeToneCurve(g22);
  // BPG: 4:2:0, grey, 4:4:4 with a second alpha stream, 64 x 64 (one coding tree block),
  // encoded by x265 in a scratch folder.
  {
    char scratch[] = "/tmp/bpgseedXXXXXX";
    if (!mkdtemp(scratch)) return 1;
    const auto plane = [](uint32_t side, int base) {
      std::vector<uint8_t> v(size_t(side) * side);
      for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(base + int(i % side) + int(i / side));
      return v;
    };
    dectest::BpgFields f;
    f.width = f.height = 64;
    Put("bpg", "yuv420.bpg", {}, dectest::MakeBpg(scratch, f, {plane(64, 40), plane(32, 100), plane(32, 140), {}}, 36));
    f.pixelFormat = 0;
    Put("bpg", "grey.bpg", {}, dectest::MakeBpg(scratch, f, {plane(64, 40), {}, {}, {}}, 36));
    f.pixelFormat = 3;
    f.alpha1 = true;
    f.colorSpace = 3;
    f.limitedRange = true;
    f.extensions = {{1, {'I', 'I', 42, 0, 8, 0, 0, 0}}};
    Put("bpg", "yuv444_alpha.bpg", {},
        dectest::MakeBpg(scratch, f, {plane(64, 40), plane(64, 100), plane(64, 140), plane(64, 0)}, 36));
    std::filesystem::remove_all(scratch);
  }
  return 0;
}
