/*
 * Converts decoded BGRA pixels in place to the display's colours, or to sRGB for artifact decodes.
 * Each Apply function checks the switch and its arguments, then asks the transform cache for a
 * Little CMS transform; on a miss the cache calls back here to build one from ICC bytes, CICP
 * codes or built-in sRGB. A null transform means the pixels stay as they are and the result is
 * false. Artifact mode and captured profile are thread-local, so setting the mode, decoding and
 * collecting the profile belong on one thread.
 */
#include "core/color/ColorManagement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/color/RowBands.h"
#include "platform/color/Lcms.h"
#include "platform/color/TransformCache.h"
#include "platform/formats/PngChunks.h"

namespace pellcore {
namespace {

namespace lcms = plat::color::lcms;

// Host threads switch this while decoders read it, so it is atomic (no lock on the read path).
std::atomic<bool> g_cmEnabled{true};

thread_local int tl_artifactMode = 0;
thread_local std::vector<uint8_t> tl_artifactIcc;

constexpr uint64_t kSrgbKey = 0xa55c000000000001ull;
// The ICC header alone takes 128 bytes, so a shorter blob is refused before it is keyed or opened.
constexpr size_t kMinIccSize = 128;
constexpr off_t kMaxMonitorProfileBytes = 0x3ffffff;

// red, green, blue, orange, grey 32, grey 128, grey 200, white (BGRA)
constexpr uint8_t kProbe[32] = {0,   0,   255, 255, 0,   255, 0,   255, 255, 0,   0,
                                255, 0,   128, 255, 255, 32,  32,  32,  255, 128, 128,
                                128, 255, 200, 200, 200, 255, 255, 255, 255, 255};

constexpr cmsCIExyY kD65WhitePoint = {0.3127, 0.329, 1.0};

using Cache = plat::color::Dest;

cmsHPROFILE SrgbFromMemory() { return static_cast<cmsHPROFILE>(plat::color::SrgbProfileFromMemory()); }

// Runs the eight probe colours through t and accepts one step of rounding per byte: 200 to 201
// still counts as identity, 200 to 202 does not.
bool TransformIsIdentity(cmsHTRANSFORM t) {
  uint8_t out[sizeof(kProbe)];
  // Little CMS leaves alpha alone unless told to copy it, so out needs the probe's alpha
  // beforehand; otherwise the comparison would read uninitialised bytes.
  std::memcpy(out, kProbe, sizeof(kProbe));
  lcms::DoTransform(t, kProbe, out, 8);
  for (size_t i = 0; i < sizeof(kProbe); ++i) {
    int d = static_cast<int>(out[i]) - static_cast<int>(kProbe[i]);
    if (d > 1 || d < -1) return false;
  }
  return true;
}

// The no-cache flag drops Little CMS's one-pixel cache, state inside the transform that would stop
// several threads from using it at once.
cmsHTRANSFORM CreateBgraTransform(cmsHPROFILE src, cmsHPROFILE dst) {
  return lcms::CreateTransform(src, TYPE_BGRA_8, dst, TYPE_BGRA_8, INTENT_PERCEPTUAL,
                            cmsFLAGS_NOCACHE);
}

// Takes src (closes it); null when the transform would leave the pixels as they are.
cmsHTRANSFORM BuildFromSource(cmsHPROFILE src, cmsHPROFILE dst) {
  if (!src) return nullptr;
  cmsHTRANSFORM t = CreateBgraTransform(src, dst);
  // A Little CMS transform does not need its profiles once made, so src can go now, whether or not
  // the build worked; dst is borrowed and stays open.
  lcms::CloseProfile(src);
  if (t && TransformIsIdentity(t)) {
    lcms::DeleteTransform(t);
    t = nullptr;
  }
  return t;
}

void DeleteTransform(void* t) { lcms::DeleteTransform(static_cast<cmsHTRANSFORM>(t)); }

// build(dst) makes the transform for a cache miss; null means no conversion is needed or
// possible, and is cached like a transform.
template <class Build>
cmsHTRANSFORM AcquireCached(uint64_t key, Cache which, const Build& build) {
  // Acquire takes a plain function and a context pointer, so the builder travels through this
  // stack object. The callback may run more than once in one Acquire, so build must be repeatable.
  struct Call {
    const Build* build;
    uint64_t key;
    int calls;
  } call{&build, key, 0};
  return static_cast<cmsHTRANSFORM>(plat::color::Acquire(
      key, plat::color::Form::Bgra8, which,
      [](void* dst, void* ctx) -> plat::color::Entry {
        auto* c = static_cast<Call*>(ctx);
        if (c->calls++ > 0)
          perf::Log("convert", "dst-gen race retry key=%016llx", static_cast<unsigned long long>(c->key));
        return {(*c->build)(static_cast<cmsHPROFILE>(dst)), DeleteTransform};
      },
      &call));
}

// The lambda captures the pointer, not the bytes, so icc must stay valid for the whole call.
cmsHTRANSFORM AcquireTransform(uint64_t key, const uint8_t* icc, size_t size, Cache which) {
  return AcquireCached(key, which, [icc, size](cmsHPROFILE dst) -> cmsHTRANSFORM {
    if (size > UINT32_MAX) return nullptr;
    return BuildFromSource(lcms::OpenProfileFromMem(icc, static_cast<cmsUInt32Number>(size)), dst);
  });
}

cmsHTRANSFORM AcquireAssumedSrgbTransform() {
  // sRGB onto the built-in sRGB display leaves pixels as they are; building the transform only
  // to find that out costs a few milliseconds of tone-curve set-up in every process.
  if (plat::color::DisplayIsBuiltinSrgb()) return nullptr;
  return AcquireCached(kSrgbKey, Cache::Display, [](cmsHPROFILE dst) -> cmsHTRANSFORM {
    return BuildFromSource(SrgbFromMemory(), dst);
  });
}

// Goes row by row because stride may exceed width * 4. The offset is computed in size_t: row
// 20,000 at a stride of 240,000 starts at byte 4,800,000,000, beyond 32 bits.
void RunTransformRows(cmsHTRANSFORM t, uint8_t* pixels, uint32_t width, uint32_t height,
                      uint32_t stride) {
  color::RunRowBands(width, height, [=](uint32_t begin, uint32_t end) {
    for (uint32_t y = begin; y < end; ++y) {
      uint8_t* row = pixels + static_cast<size_t>(y) * stride;
      lcms::DoTransform(t, row, row, width);
    }
  });
}

bool PixelsUsable(const uint8_t* pixels, uint32_t width, uint32_t height) {
  return pixels != nullptr && width != 0 && height != 0;
}

// Reads a monitor profile file: a regular file of 1..0x3ffffff bytes that opens as a profile.
cmsHPROFILE LoadProfileFile(const std::string& path) {
  // Non-blocking: a FIFO in the profile's place must not hold up the caller.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  cmsHPROFILE profile = nullptr;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 1 &&
      st.st_size <= kMaxMonitorProfileBytes) {
    std::vector<uint8_t> bytes;
    try {
      bytes.resize(static_cast<size_t>(st.st_size));
    } catch (...) {
      bytes.clear();
    }
    size_t got = 0;
    while (!bytes.empty() && got < bytes.size()) {
      ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      // An interrupted read is retried; end of file or another error leaves got short of the size,
      // and the profile is then refused.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (!bytes.empty() && got == bytes.size())
      profile = lcms::OpenProfileFromMem(bytes.data(), static_cast<cmsUInt32Number>(bytes.size()));
  }
  ::close(fd);
  return profile;
}

// Source profile for CICP primaries and transfer; null for pairs this path does not handle.
cmsHPROFILE BuildCicpProfile(uint16_t primaries, uint16_t transfer) {
  cmsCIExyYTRIPLE prim;
  // In H.273, 1 is BT.709, 12 is Display P3 and 9 is BT.2020. An unknown code returns before a
  // curve exists, so there is nothing to free.
  switch (primaries) {
    case 1: prim = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}}; break;
    case 12: prim = {{0.68, 0.32, 1.0}, {0.265, 0.69, 1.0}, {0.15, 0.06, 1.0}}; break;
    case 9: prim = {{0.708, 0.292, 1.0}, {0.170, 0.797, 1.0}, {0.131, 0.046, 1.0}}; break;
    default: return nullptr;
  }
  cmsToneCurve* curve = nullptr;
  switch (transfer) {
    // These codes share the sRGB curve, Little CMS parametric type 4: ((x + 0.055) / 1.055)^2.4
    // from 0.04045 up and x / 12.92 below, so 0.5 becomes about 0.214.
    case 1: case 6: case 13: case 14: case 15: {
      const cmsFloat64Number p[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
      curve = lcms::BuildParametricToneCurve(nullptr, 4, p);
      break;
    }
    case 4: curve = lcms::BuildGamma(nullptr, 2.2); break;
    case 5: curve = lcms::BuildGamma(nullptr, 2.8); break;
    case 8: curve = lcms::BuildGamma(nullptr, 1.0); break;
    // PQ (16) and HLG (18) end here too, so this path leaves such pixels unconverted.
    default: return nullptr;
  }
  if (!curve) return nullptr;
  // The three channels share one curve object, so it is freed once, after the profile has been
  // made from it.
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE p = lcms::CreateRGBProfile(&kD65WhitePoint, &prim, curves);
  lcms::FreeToneCurve(curve);
  return p;
}

bool IsSrgbTransfer(uint16_t t) { return t == 1 || t == 2 || t == 6 || t == 13 || t == 14 || t == 15; }

bool ConvertAssumedSrgb(uint8_t* pixels, uint32_t width, uint32_t height, uint32_t stride) {
  cmsHTRANSFORM t = AcquireAssumedSrgbTransform();
  if (!t) return false;
  double start = QpcNowMs();
  RunTransformRows(t, pixels, width, height, stride);
  perf::Log("convert", "untagged-srgb %ux%u %.2fms", width, height, QpcNowMs() - start);
  return true;
}

}  // namespace

void SetColorManagementEnabled(bool enabled) { g_cmEnabled.store(enabled, std::memory_order_relaxed); }

bool ColorManagementEnabled() { return g_cmEnabled.load(std::memory_order_relaxed); }

// In mode 1 the transform is still looked up: the profile is captured only when converting it to
// sRGB would change the pixels, and the result is false because nothing is written.
bool ApplyIccToBgra(uint8_t* pixels, uint32_t width, uint32_t height, uint32_t stride,
                    const uint8_t* icc, size_t iccSize) {
  if (!ColorManagementEnabled() || iccSize < kMinIccSize || !icc ||
      !PixelsUsable(pixels, width, height))
    return false;
  double start = QpcNowMs();
  uint64_t key = plat::color::ProfileKey(icc, iccSize);
  const int mode = tl_artifactMode;
  cmsHTRANSFORM t = AcquireTransform(key, icc, iccSize, mode == 0 ? Cache::Display : Cache::Srgb);
  if (!t) return false;
  if (mode == 1) {
    try {
      tl_artifactIcc.assign(icc, icc + iccSize);
    } catch (...) {
      // The copy failed, so the storage is dropped and the capture reads as empty.
      std::vector<uint8_t>().swap(tl_artifactIcc);
    }
    return false;
  }
  RunTransformRows(t, pixels, width, height, stride);
  double ms = QpcNowMs() - start;
  if (mode == 0)
    perf::Log("convert", "icc %ux%u %.2fms (key=%016llx)", width, height, ms,
              static_cast<unsigned long long>(key));
  else
    perf::Log("convert", "icc→srgb(artifact) %ux%u %.2fms (key=%016llx)", width, height, ms,
              static_cast<unsigned long long>(key));
  return true;
}

// Artifact modes refuse because untagged pixels already count as sRGB, the destination of those
// modes.
bool ApplyAssumedSrgbToBgra(uint8_t* pixels, uint32_t width, uint32_t height, uint32_t stride) {
  if (!ColorManagementEnabled() || tl_artifactMode != 0 || !PixelsUsable(pixels, width, height))
    return false;
  return ConvertAssumedSrgb(pixels, width, height, stride);
}

// A first call may build the transform and leave it cached for the conversion that follows.
bool AssumedSrgbTransformActive() {
  if (!ColorManagementEnabled() || tl_artifactMode != 0) return false;
  return AcquireAssumedSrgbTransform() != nullptr;
}

bool ApplyCicpToBgra(uint8_t* pixels, uint32_t width, uint32_t height, uint32_t stride,
                     const CicpInfo& cicp) {
  if (!ColorManagementEnabled() || !PixelsUsable(pixels, width, height)) return false;
  const uint16_t p = cicp.colourPrimaries;
  const uint16_t tc = cicp.transferCharacteristics;
  const int mode = tl_artifactMode;
  // Code 2 means unspecified, so primaries 2 with an sRGB-like transfer are handled like an
  // untagged image; with another transfer there is no colour space to build.
  if ((p == 1 || p == 2) && IsSrgbTransfer(tc)) {
    if (mode != 0) return false;
    return ConvertAssumedSrgb(pixels, width, height, stride);
  }
  if (p == 2) return false;
  double start = QpcNowMs();
  // A fixed tag fills the top 16 bits, primaries start at bit 16 and transfer takes the low bits,
  // so p=12 and tc=13 give 0xc1c90000000c000d.
  uint64_t key = (uint64_t{0xc1c9} << 48) | (uint64_t{p} << 16) | tc;
  cmsHTRANSFORM t = AcquireCached(key, mode == 0 ? Cache::Display : Cache::Srgb,
                                  [p, tc](cmsHPROFILE dst) -> cmsHTRANSFORM {
                                    cmsHPROFILE src = BuildCicpProfile(p, tc);
                                    if (!src) return nullptr;
                                    cmsHTRANSFORM t = CreateBgraTransform(src, dst);
                                    lcms::CloseProfile(src);
                                    return t;
                                  });
  if (!t) return false;
  RunTransformRows(t, pixels, width, height, stride);
  perf::Log("convert", "cicp p=%u t=%u %ux%u %.2fms", unsigned{p}, unsigned{tc}, width, height,
            QpcNowMs() - start);
  return true;
}

bool SetMonitorProfile(const wchar_t* path) {
  const bool named = path != nullptr && path[0] != L'\0';
  cmsHPROFILE profile = named ? LoadProfileFile(WideToUtf8(path)) : nullptr;
  const bool ok = profile != nullptr;
  // Also called after a failed load: null puts sRGB in place of the earlier display profile.
  plat::color::SetDisplayProfile(profile);
  perf::Log("convert", "monitor-profile %s (%ls)", ok ? "set" : "srgb-fallback",
            named ? path : L"(none)");
  return ok;
}

void ShutdownColorManagement() { plat::color::Shutdown(); }

void SetArtifactDecodeThreadMode(int mode) {
  // Out-of-range modes become 0. Swapping with a temporary releases the buffer, whose capacity
  // clear() would keep.
  tl_artifactMode = (mode < 0 || mode > 2) ? 0 : mode;
  std::vector<uint8_t>().swap(tl_artifactIcc);
}

int ArtifactDecodeThreadMode() { return tl_artifactMode; }

// Swaps the capture out, so a second call returns an empty vector; call it on the decoding thread
// before the mode is set again.
std::vector<uint8_t> TakeArtifactCapturedIcc() {
  std::vector<uint8_t> out;
  out.swap(tl_artifactIcc);
  return out;
}

bool ExtractPngIcc(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
  out.clear();
  static constexpr uint8_t kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (!data || size <= 19 || std::memcmp(data, kSig, 8) != 0) return false;
  bool found = false;
  plat::formats::WalkPngChunks(data, size, [&](const plat::formats::PngChunkView& c) {
    // PNG requires iCCP before the image data, so the search can end at the first IDAT.
    if (!c.complete || std::memcmp(c.type, "IDAT", 4) == 0 || std::memcmp(c.type, "IEND", 4) == 0) return false;
    if (std::memcmp(c.type, "iCCP", 4) != 0) return true;
    found = plat::formats::InflateIccpPayload(c.payload, c.length, out);
    return false;
  });
  return found;
}

namespace detail {
void SetDisplayTransformBuiltHook(void (*hook)()) { plat::color::SetDisplayBuiltHook(hook); }
}  // namespace detail

}  // namespace pellcore
