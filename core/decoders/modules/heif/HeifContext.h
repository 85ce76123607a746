// libheif contexts as every HEIF road opens them: the library checked once, its codec
// plug-ins left unloaded (the module brings its own HEVC decoder; the AV1 one is loaded only
// for the gain maps of AVIF files), and the security limits set before the file is read.
#pragma once
#include <libheif/heif.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace pellcore {

inline constexpr uint64_t kHeifMaxPixels = uint64_t(1) << 29;

struct HeifContextFree {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
using HeifContextRef = std::shared_ptr<heif_context>;

// A context over the bytes (not copied: they must outlive it) with the security limits and
// the decoder for the file's codec; null when the library, the limits or the read refuse.
// av1 loads libheif's AV1 decoder plug-in, once per process.
HeifContextRef ReadHeifContext(const uint8_t* data, size_t size, bool av1);

// Grid tiles decode on up to 8 of libheif's threads; tiles under 64 pixels on a side on the
// calling thread, since libheif 1.19 pastes those into the canvas in an order that differs
// from run to run (pixels differ at the tile edges).
void ChooseTileThreads(heif_context* context, const heif_image_handle* primary);

// The libheif version the module was built against and the one it runs with.
const char* HeifBuiltVersion();

}  // namespace pellcore
