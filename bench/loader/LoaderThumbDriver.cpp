// One thumbnail-mode load through the image loader, as a whole process:
//   bench_loader_thumb INPUT BOX
// Exit status 0 when an image came out; the decoder's name and size go to standard error.
#include <cstdio>
#include <cstdlib>

#include "core/loader/ImageLoader.h"
#include "core/PlatformUtil.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s INPUT BOX\n", argv[0]);
    return 64;
  }
  const uint32_t box = uint32_t(std::strtoul(argv[2], nullptr, 10));
  pellcore::ImageData image;
  pellcore::DecodeStats stats;
  if (!pellcore::LoadImageFile(pellcore::Utf8ToWide(argv[1]), box, box, pellcore::ScaleMode::Thumbnail, image, &stats,
                               nullptr, -1, nullptr))
    return 1;
  if (std::getenv("BENCH_VERBOSE"))
    std::fprintf(stderr, "%s %ux%u read %.2fms decode %.2fms convert %.2fms\n", stats.decoder, image.width,
                 image.height, stats.readMs, stats.decodeMs, stats.convertMs);
  return 0;
}
