// One thumbnail through the platform codec, as a whole process:
//   bench_imageio_thumb INPUT MAX_PIXEL [OUTPUT.png]
// Exit status 0 when a thumbnail came out.
#include <cstdio>
#include <cstdlib>

#include "platform/imageio/ImageDestination.h"
#include "platform/imageio/ImageSource.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s INPUT MAX_PIXEL [OUTPUT.png]\n", argv[0]);
    return 64;
  }
  auto src = plat::ImageSource::CreateWithPath(argv[1]);
  if (!src) return 1;
  plat::ThumbnailOptions o;
  o.createFromImageAlways = true;
  o.maxPixelSize = uint32_t(std::strtoul(argv[2], nullptr, 10));
  o.shouldCacheImmediately = true;
  auto thumb = src->CreateThumbnailAtIndex(0, o);
  if (!thumb) return 2;
  if (argc > 3) {
    auto dest = plat::ImageDestination::CreateWithPath(argv[3], plat::kTypePNG, 1);
    if (!dest || !dest->AddImage(thumb) || !dest->Finalize()) return 3;
  }
  return 0;
}
