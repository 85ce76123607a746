#include "core/decoders/modules/heif/HeifContext.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "core/PerfLog.h"
#include "core/decoders/modules/heif/HevcPlugin.h"

#ifndef PELLORA_LIBHEIF_BUILT
#define PELLORA_LIBHEIF_BUILT LIBHEIF_VERSION
#endif

namespace pellcore {
namespace {

struct Library {
  bool usable = false;
  std::string pluginFolder;  // libheif's own, read before it is switched off
};

// Whether the calling thread is the process's only one: no other can start meanwhile.
bool OnlyThread() {
  std::FILE* f = std::fopen("/proc/self/stat", "r");
  if (!f) return false;
  char buf[1024];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // The name in parentheses may hold spaces; the thread count is the 18th field after it.
  const char* p = std::strrchr(buf, ')');
  if (!p) return false;
  for (int field = 0; field < 18 && p; ++field) p = std::strchr(p + 1, ' ');
  return p && std::strtol(p + 1, nullptr, 10) == 1;
}

// libheif loads every codec plug-in of its folder (encoders included, with libaom and x265)
// when the first context is made, which a thumbnail process pays on every file. The folder
// can only be changed by its environment variable, read by heif_init: point it at no folder
// for that call, unless the user set one. This runs once, before this module's first libheif
// call; heif_init stays paired with nothing, as libheif's own first use would leave it.
const Library& Init() {
  static Library lib;
  static std::once_flag once;
  std::call_once(once, [] {
    // A library older than the one built against lacks calls this module makes.
    lib.usable = heif_get_version_number() >= uint32_t(LIBHEIF_NUMERIC_VERSION & 0xFFFF0000u);
    if (const char* const* dirs = heif_get_plugin_directories()) {
      if (dirs[0]) lib.pluginFolder = dirs[0];
      heif_free_plugin_directories(dirs);
    }
    // libheif reads the variable in heif_init only; it is taken away again at once, so that no
    // program this process starts (heif-enc in the tests) finds its plug-ins missing. setenv and
    // unsetenv rewrite the environment under any other thread's getenv, so this happens only
    // while this thread is the process's only one; a process already
    // running other threads pays for the plug-ins once instead.
    const bool switchOff = std::getenv("LIBHEIF_PLUGIN_PATH") == nullptr && OnlyThread();
    if (switchOff) setenv("LIBHEIF_PLUGIN_PATH", "/dev/null", 0);
    heif_init(nullptr);
    if (switchOff) unsetenv("LIBHEIF_PLUGIN_PATH");
    perf::Log("decode", "heif libheif built=%s run=%s usable=%d", PELLORA_LIBHEIF_BUILT, heif_get_version(),
              lib.usable ? 1 : 0);
  });
  return lib;
}

bool LoadAv1Decoder(const Library& lib) {
  static bool loaded = false;
  static std::once_flag once;
  std::call_once(once, [&] {
    if (lib.pluginFolder.empty()) return;
    for (const char* name : {"/libheif-dav1d.so", "/libheif-aomdec.so"}) {
      const heif_plugin_info* info = nullptr;
      if (heif_load_plugin((lib.pluginFolder + name).c_str(), &info).code == heif_error_Ok) {
        loaded = true;
        return;
      }
    }
  });
  return loaded;
}

}  // namespace

void ChooseTileThreads(heif_context* context, const heif_image_handle* primary) {
  static const int threads = int(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  heif_image_tiling tiling{};
  tiling.version = 1;
  const bool small = heif_image_handle_get_image_tiling(primary, 0, &tiling).code == heif_error_Ok &&
                     uint64_t(tiling.num_columns) * tiling.num_rows > 1 &&
                     (tiling.tile_width < 64 || tiling.tile_height < 64);
  const bool tiled = !small && threads >= 2 && uint64_t(tiling.num_columns) * tiling.num_rows > 1;
  heif_context_set_max_decoding_threads(context, tiled ? threads : 0);
  if (tiled) UseTileHevc(context);
}

const char* HeifBuiltVersion() { return PELLORA_LIBHEIF_BUILT; }

HeifContextRef ReadHeifContext(const uint8_t* data, size_t size, bool av1) {
  const Library& lib = Init();
  if (!lib.usable || !data || size == 0) return nullptr;
  if (av1 && !LoadAv1Decoder(lib)) return nullptr;
  heif_context* raw = heif_context_alloc();
  if (!raw) return nullptr;
  HeifContextRef ctx;
  try {
    ctx = HeifContextRef(raw, HeifContextFree());
  } catch (...) {
    heif_context_free(raw);
    return nullptr;
  }
  heif_security_limits* limits = heif_context_get_security_limits(raw);
  if (!limits) return nullptr;
  if (limits->max_image_size_pixels == 0 || limits->max_image_size_pixels > kHeifMaxPixels)
    limits->max_image_size_pixels = kHeifMaxPixels;
  // libheif's own HEVC plug-in is not loaded; ours decodes on its worker threads.
  if (!UseThreadedHevc(raw) && !av1) return nullptr;
  if (heif_context_read_from_memory_without_copy(raw, data, size, nullptr).code != heif_error_Ok) return nullptr;
  return ctx;
}

}  // namespace pellcore
