// The process's one store of Little CMS transforms. The engine's colour management and the
// image codec both take their transforms here, so a profile converted by both is built once.
// Entries live until Shutdown: a thread may still run a transform it took earlier.
#pragma once
#include <cstddef>
#include <cstdint>

namespace plat::color {

// Where a transform goes: the display profile (sRGB until one is set) or sRGB.
enum class Dest : uint8_t { Display, Srgb };

// The pixel form a transform reads and writes; part of the key, since one profile pair gives
// a different transform per form.
enum class Form : uint8_t { Bgra8, Bgra8Premul, Cmyk8, Cmyk8Inverted };

// An object built for a key: a cmsHTRANSFORM or a caller's own wrapper, with its deleter.
// A null object means "no conversion" and is cached like any other.
struct Entry {
  void* object = nullptr;
  void (*destroy)(void*) = nullptr;
};

// FNV-1a of the profile bytes: the key of a profile.
uint64_t ProfileKey(const uint8_t* data, size_t size);

// build(dst, ctx) makes the entry on a miss; dst is the destination profile (a
// cmsHPROFILE). For Display, an entry built while the display profile changed is dropped and
// built again for the new one.
using BuildFn = Entry (*)(void* dst, void* ctx);
void* Acquire(uint64_t key, Form form, Dest dest, BuildFn build, void* ctx);

// Makes profile (a cmsHPROFILE, owned from here on; null means sRGB) the display
// destination. Display entries built so far are retired, not freed.
void SetDisplayProfile(void* profile);

// The built-in sRGB profile (a cmsHPROFILE the caller closes), serialised and opened again
// so it behaves like an embedded one; null without memory.
void* SrgbProfileFromMemory();

// True while the display destination is the built-in sRGB profile (none set, or null given).
bool DisplayIsBuiltinSrgb();

// Frees every cached and retired entry and profile; call when no conversion runs.
void Shutdown();

// Entries held now (cached, not retired), for tests.
size_t CachedCountForTesting();

// Test seam: called after a display entry was built and before it is cached.
void SetDisplayBuiltHook(void (*hook)());

}  // namespace plat::color
