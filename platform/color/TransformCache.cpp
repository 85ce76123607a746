/*
 * Hands out colour transforms from two maps, one per destination, keyed by profile key and pixel
 * form. Acquire looks up under the mutex, builds with it released, then locks again to insert.
 * SetDisplayProfile moves the display entries and the old profile to retired lists and raises a
 * generation number, by which Acquire notices that its build is stale. Shutdown frees what the
 * maps and lists hold.
 */
#include "platform/color/TransformCache.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "platform/color/Lcms.h"

namespace plat::color {
namespace {

using Key = std::tuple<uint64_t, Form>;

std::mutex g_mutex;
// Never destroyed: entries live until Shutdown, also past static destruction at exit.
std::map<Key, Entry>& g_display = *new std::map<Key, Entry>;
std::map<Key, Entry>& g_srgb = *new std::map<Key, Entry>;
cmsHPROFILE g_dstProfile = nullptr;
bool g_dstIsBuiltinSrgb = true;
// Raised under g_mutex together with each change of g_dstProfile, so a profile and number read
// under one lock belong together.
uint64_t g_dstGen = 0;
cmsHPROFILE g_srgbProfile = nullptr;
// Another thread may still run an entry it took before a display change: keep them.
std::vector<Entry>& g_retired = *new std::vector<Entry>;
std::vector<cmsHPROFILE>& g_retiredProfiles = *new std::vector<cmsHPROFILE>;
std::atomic<void (*)()> g_builtHook{nullptr};

void Destroy(const Entry& e) {
  if (e.object && e.destroy) e.destroy(e.object);
}

}  // namespace

void* SrgbProfileFromMemory() {
  cmsHPROFILE builtIn = lcms::Create_sRGBProfile();
  if (!builtIn) return nullptr;
  cmsUInt32Number n = 0;
  cmsHPROFILE reopened = nullptr;
  // The call with a null buffer only yields the size; the second one fills the buffer.
  if (lcms::SaveProfileToMem(builtIn, nullptr, &n) && n > 0) {
    std::vector<uint8_t> bytes;
    try {
      bytes.resize(n);
    } catch (...) {
      // Zero skips the second save, so a failed allocation still reaches the close below.
      n = 0;
    }
    if (n > 0 && lcms::SaveProfileToMem(builtIn, bytes.data(), &n))
      reopened = lcms::OpenProfileFromMem(bytes.data(), n);
  }
  lcms::CloseProfile(builtIn);
  return reopened;
}

uint64_t ProfileKey(const uint8_t* data, size_t size) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < size; ++i) {
    h ^= data[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

void* Acquire(uint64_t key, Form form, Dest dest, BuildFn build, void* ctx) {
  auto& cache = dest == Dest::Display ? g_display : g_srgb;
  const Key k{key, form};
  for (;;) {
    cmsHPROFILE dst = nullptr;
    uint64_t gen = 0;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      auto it = cache.find(k);
      // A cached null is a hit too: a build that gave no conversion is not tried again.
      if (it != cache.end()) return it->second.object;
      if (dest == Dest::Display) {
        if (!g_dstProfile) g_dstProfile = lcms::Create_sRGBProfile();
        dst = g_dstProfile;
      } else {
        if (!g_srgbProfile) g_srgbProfile = static_cast<cmsHPROFILE>(SrgbProfileFromMemory());
        if (!g_srgbProfile) g_srgbProfile = lcms::Create_sRGBProfile();
        dst = g_srgbProfile;
      }
      gen = g_dstGen;
    }
    // Runs unlocked, so a slow build does not hold up other threads, though two may build the same
    // key at once. A display profile replaced meanwhile stays open on the retired list.
    Entry built = dst ? build(dst, ctx) : Entry{};
    if (dest == Dest::Display) {
      if (auto hook = g_builtHook.load()) hook();
    }
    std::unique_lock<std::mutex> lock(g_mutex);
    // Say gen was 3 and SetDisplayProfile made it 4: this entry targets the old profile, so it is
    // destroyed and the loop starts over with the new one.
    if (dest == Dest::Display && g_dstGen != gen) {
      lock.unlock();
      Destroy(built);
      continue;
    }
    try {
      auto [it, inserted] = cache.emplace(k, built);
      // Another thread cached this key first. Its object may already be in use, while ours has
      // been seen by nobody and can go.
      if (!inserted) {
        Destroy(built);
        return it->second.object;
      }
    } catch (...) {  // no memory for the entry: do without this transform
      Destroy(built);
      return nullptr;
    }
    return built.object;
  }
}

void SetDisplayProfile(void* profile) {
  cmsHPROFILE p = static_cast<cmsHPROFILE>(profile);
  const bool builtIn = p == nullptr;
  if (!p) p = lcms::Create_sRGBProfile();
  std::lock_guard<std::mutex> lock(g_mutex);
  try {
    for (auto& [key, e] : g_display)
      if (e.object) g_retired.push_back(e);
    if (g_dstProfile) g_retiredProfiles.push_back(g_dstProfile);
  } catch (...) {
    // The lists could not grow: these objects now live until the process ends.
  }
  // Entry has no destructor, so clearing forgets the records without freeing their objects.
  g_display.clear();
  g_dstProfile = p;
  g_dstIsBuiltinSrgb = builtIn;
  ++g_dstGen;
}

void Shutdown() {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (auto* cache : {&g_display, &g_srgb}) {
    for (auto& [key, e] : *cache) Destroy(e);
    cache->clear();
  }
  if (g_srgbProfile) lcms::CloseProfile(g_srgbProfile);
  // Nulled so that a later Acquire creates the profile afresh.
  g_srgbProfile = nullptr;
  for (const Entry& e : g_retired) Destroy(e);
  g_retired.clear();
  for (cmsHPROFILE p : g_retiredProfiles) lcms::CloseProfile(p);
  g_retiredProfiles.clear();
  if (g_dstProfile) lcms::CloseProfile(g_dstProfile);
  g_dstProfile = nullptr;
  g_dstIsBuiltinSrgb = true;
}

bool DisplayIsBuiltinSrgb() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_dstIsBuiltinSrgb;
}

size_t CachedCountForTesting() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_display.size() + g_srgb.size();
}

void SetDisplayBuiltHook(void (*hook)()) { g_builtHook.store(hook); }

}  // namespace plat::color
