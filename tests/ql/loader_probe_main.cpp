// A child process for peak-memory tests: loads one file through the loader with a square
// box (0 = none) in thumbnail mode, or at full quality with "full". Exit 0 when it decoded,
// 1 when it did not, 64 on misuse.
#include <cstdlib>
#include <string>

#include "core/loader/ImageLoader.h"
#include "core/PlatformUtil.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return 64;
  const auto mode = argc == 4 && std::string(argv[3]) == "full" ? pellcore::ScaleMode::FullQuality
                                                                 : pellcore::ScaleMode::Thumbnail;
  const uint32_t box = uint32_t(std::strtoul(argv[2], nullptr, 10));
  pellcore::ImageData image;
  const bool ok = pellcore::LoadImageFile(pellcore::Utf8ToWide(argv[1]), box, box, mode, image, nullptr, nullptr, -1, nullptr);
  return ok && image.Valid() ? 0 : 1;
}
