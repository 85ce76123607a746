// The BPG files of run_bpg_bench.sh, from the tests' muxer over x265: a small picture, a real
// 2048 x 1536 one, and the junk slice of a picture claiming 16384 x 16384.
//   bpg_bench_files DIR
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/core/decoders/BpgWriter.h"

namespace {

// Builds three files from computed planes, with no source pictures. The small and real ones go
// through the muxer whole; the junk one borrows the header and first slice bytes of a genuine 64 x
// 48 encode, then pairs them with filler and a far larger claimed size.
bool Save(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  return !b.empty();
}

dectest::BpgPlanes Planes(uint32_t w, uint32_t h) {
  dectest::BpgPlanes p;
  // The sum may pass 255 and wraps in the cast: at (63, 47) of 64 x 48 it is 40 + 229 + 3 = 272,
  // stored as 16.
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) p.y.push_back(uint8_t(40 + (2 * x + y) * 255 / (3 * w) + (x * y) % 17));
  for (uint32_t y = 0; y < h / 2; ++y)
    for (uint32_t x = 0; x < w / 2; ++x) {
      p.cb.push_back(uint8_t(100 + x * 50 / w));
      p.cr.push_back(uint8_t(170 - y * 50 / h));
    }
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  const std::filesystem::path scratch = dir + "/x265";
  std::filesystem::create_directories(scratch);
  dectest::BpgFields f;
  f.width = 64;
  f.height = 48;
  bool ok = Save(dir + "/small.bpg", dectest::MakeBpg(scratch, f, Planes(64, 48)));
  f.width = 2048;
  f.height = 1536;
  // Save stands left of && so that this file is written even when the one before failed.
  ok = Save(dir + "/real.bpg", dectest::MakeBpg(scratch, f, Planes(2048, 1536), 20)) && ok;
  const dectest::BpgPlanes p = Planes(64, 48);
  std::vector<uint8_t> yuv = p.y;
  yuv.insert(yuv.end(), p.cb.begin(), p.cb.end());
  yuv.insert(yuv.end(), p.cr.begin(), p.cr.end());
  const auto colour = dectest::EncodeHevc(scratch, 64, 48, "i420", yuv, 4);
  auto slices = dectest::SliceNals(colour, 0);
  slices.resize(12);
  // Setting the low bit keeps every filler byte nonzero, so the filler cannot form a start code's
  // zero run.
  for (uint32_t i = 0; i < 4096; ++i) slices.push_back(uint8_t((i * 2654435761u) >> 13) | 1);
  f.width = f.height = 16384;
  ok = Save(dir + "/junk16k.bpg", dectest::MuxBpg(f, {}, dectest::CompactHevcHeader(colour), slices)) && ok;
  return ok ? 0 : 1;
}
