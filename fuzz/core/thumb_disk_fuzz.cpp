// The disk thumbnail cache's reader over one planted cache file: the full read with its
// alpha plane and the header-only size probe; and the engine's picture-size probes over
// the same file as a PNG, JPEG, BMP or GIF head.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/PlatformUtil.h"
#include "core/browse/ThumbDiskCache.h"
#include "core/engine/DecodeSteps.h"
#include "fuzz/FuzzSupport.h"

namespace {

std::string g_root;

void RemoveCache() {
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
}

std::string SetUpCache() {
  pellfuzz::UseSmallDecodeBudget();
  char dir[] = "/tmp/pellfuzz-thumb-XXXXXX";
  if (!mkdtemp(dir)) std::abort();
  setenv("XDG_CACHE_HOME", dir, 1);
  pellcore::thumbdisk::Initialize();
  if (pellcore::thumbdisk::CacheFolder().empty()) std::abort();
  g_root = dir;
  std::atexit(RemoveCache);
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = SetUpCache();
  (void)root;
  // The stored key2 is taken from the input, so the reader gets past the key check.
  pellcore::thumbdisk::ThumbKey key{0x1234567890abcdefull, 1};
  if (size >= 16) {
    key.key2 = 0;
    for (int i = 0; i < 8; ++i) key.key2 |= uint64_t(data[8 + i]) << (8 * i);
    if (key.key2 == 0) key.key2 = 1;
  }
  const std::string path = pellcore::WideToPath(pellcore::thumbdisk::PathForKey(key));
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);

  uint32_t w = 0, h = 0;
  (void)pellcore::thumbdisk::PeekDims(key, w, h);
  pellcore::ImageData img;
  if (pellcore::thumbdisk::Get(key, img, nullptr)) {
    // A read image is one the cache could have written.
    if (!img.Valid() || img.width > 2048 || img.height > 2048 || img.stride < img.width * 4) __builtin_trap();
  }
  uint32_t pw = 0, ph = 0;
  if (pellcore::ProbeHeaderDims(pellcore::PathToWide(path), pw, ph) && (pw == 0 || ph == 0)) __builtin_trap();
  (void)pellcore::ReadPngDimensions(data, size, pw, ph);
  unlink(path.c_str());
  return 0;
}
