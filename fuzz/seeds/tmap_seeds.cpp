// Writes a HEIF or AVIF file with a tmap gain map from two single pictures heif-enc coded,
// with the HEIF tests' writer: fuzz seeds of the gain-map road.
//   tmap_seeds BASE GAIN OUT BRAND QUARTER_TURNS
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "tests/core/decoders/HeifWriter.h"

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  auto read = [](const char* path) {
    std::ifstream in(path, std::ios::binary);
    return dectest::HeifBytes(std::istreambuf_iterator<char>(in), {});
  };
  const auto base = dectest::ReadHeifPicture(read(argv[1])), gain = dectest::ReadHeifPicture(read(argv[2]));
  // Version byte, then the ISO 21496-1 block: one channel, SDR base, alternate headroom 2,
  // log2 gain 0..2, gamma 1, no offsets.
  dectest::HeifBytes metadata = {0, 0, 0, 0, 0, 0};
  auto u32 = [&](uint32_t v) {
    for (int i = 3; i >= 0; --i) metadata.push_back(uint8_t(v >> (8 * i)));
  };
  for (uint32_t v : {0u, 1u, 2u, 1u, 0u, 1u, 2u, 1u, 1u, 1u, 0u, 1u, 0u, 1u}) u32(v);
  std::vector<dectest::HeifBytes> turns;
  if (atoi(argv[5]) != 0) turns = {dectest::IrotBox(atoi(argv[5])), dectest::ImirBox(1)};
  const auto file = dectest::WriteTmapFile(base, &gain, metadata, turns, argv[4]);
  std::ofstream(argv[3], std::ios::binary).write(reinterpret_cast<const char*>(file.data()), long(file.size()));
  return 0;
}
