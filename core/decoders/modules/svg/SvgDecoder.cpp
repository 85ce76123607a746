#include "core/decoders/modules/svg/SvgDecoder.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <libdeflate.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/SourceRead.h"
#include "core/decoders/modules/svg/SvgScan.h"

namespace pellcore {
namespace {

constexpr size_t kMaxInflated = size_t(256) << 20;
constexpr size_t kMinInflated = size_t(64) << 10;
constexpr size_t kMaxDeflateRatio = 1032;
constexpr double kFallbackSide = 1024;

std::once_flag g_fontOnce;

// Fontconfig serves the system's fonts to the renderer. The first document with text reads
// the font inventory once (a configuration of its own, released again), which also brings
// fontconfig's cache files in before the render needs them, and logs what it found.
void RegisterSystemFonts() {
  const double t0 = QpcNowMs();
  size_t faces = 0;
  if (FcConfig* config = FcInitLoadConfigAndFonts()) {
    if (FcFontSet* set = FcConfigGetFonts(config, FcSetSystem)) faces = size_t(std::max(0, set->nfont));
    FcConfigDestroy(config);
  }
  perf::Log("decode", "svg fonts registered faces=%zu residentMB=%.1f %.1fms", faces, 0.0, QpcNowMs() - t0);
}

uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// The drawing's own size in pixels: absolute width and height, else the viewBox, else none.
bool NaturalSize(RsvgHandle* handle, double& w, double& h) {
  if (rsvg_handle_get_intrinsic_size_in_pixels(handle, &w, &h) && w > 0 && h > 0 && std::isfinite(w) &&
      std::isfinite(h))
    return true;
  gboolean hasW = FALSE, hasH = FALSE, hasBox = FALSE;
  RsvgLength lw, lh;
  RsvgRectangle box;
  rsvg_handle_get_intrinsic_dimensions(handle, &hasW, &lw, &hasH, &lh, &hasBox, &box);
  if (hasBox && box.width > 0 && box.height > 0 && std::isfinite(box.width) && std::isfinite(box.height)) {
    w = box.width;
    h = box.height;
    return true;
  }
  return false;
}

struct HandleGuard {
  RsvgHandle* handle = nullptr;
  ~HandleGuard() {
    if (handle) g_object_unref(handle);
  }
};

}  // namespace

bool InflateSvgz(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
  if (!data || size < 18) return false;
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  if (!d) return false;
  size_t capacity = std::max<size_t>(size > kMaxInflated / 2 ? kMaxInflated : 2 * size, Le32(data + size - 4));
  // Deflate expands at most 1032:1, so a trailer claiming more than the stream can hold
  // does not reserve memory up front; a genuine stream still fits or grows by doubling.
  if (size < kMaxInflated / kMaxDeflateRatio) capacity = std::min(capacity, size * kMaxDeflateRatio);
  capacity = std::clamp(capacity, kMinInflated, kMaxInflated);
  bool ok = false;
  for (;;) {
    try {
      out.resize(capacity);
    } catch (const std::bad_alloc&) {
      break;
    }
    size_t got = 0;
    const libdeflate_result r = libdeflate_gzip_decompress(d, data, size, out.data(), capacity, &got);
    if (r == LIBDEFLATE_INSUFFICIENT_SPACE && capacity < kMaxInflated) {
      capacity = std::min(kMaxInflated, capacity * 2);
      continue;
    }
    if (r == LIBDEFLATE_SUCCESS && got > 0) {
      out.resize(got);
      ok = true;
    }
    break;
  }
  libdeflate_free_decompressor(d);
  if (!ok) out.clear();
  return ok;
}

bool SvgDecoder::Decode(const std::wstring& path, uint32_t maxW, uint32_t maxH, ScaleMode mode, ImageData& out,
                        const CancelToken* token) {
  std::vector<uint8_t> bytes;
  if (!ReadFileToMemory(path, bytes, nullptr, token)) return false;
  return DecodeMemory(bytes.data(), bytes.size(), maxW, maxH, mode, out, token);
}

bool SvgDecoder::DecodeMemory(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode,
                              ImageData& out, const CancelToken* token) {
  conversionMs = 0;
  if (!data || size == 0) return false;
  std::vector<uint8_t> inflated;
  const uint8_t* markup = data;
  size_t length = size;
  if (size >= 2 && data[0] == 0x1F && data[1] == 0x8B) {
    if (!InflateSvgz(data, size, inflated)) return false;
    markup = inflated.data();
    length = inflated.size();
  }
  if (IsStale(token)) return false;
  const double t0 = QpcNowMs();

  svgscan::ScanResult scan;
  if (const char* reason = svgscan::Scan(markup, length, scan)) {
    perf::Log("decode", "svg reject=%s depth=%u/%u refdepth=%u/%u elems=%llu expand=%llu/%llu %zuKB %.2fms", reason,
              scan.maxDepth, svgscan::kMaxNesting, scan.refDepth, svgscan::kMaxRefDepth,
              static_cast<unsigned long long>(scan.elems), static_cast<unsigned long long>(scan.expansion),
              static_cast<unsigned long long>(svgscan::kMaxExpansion), length / 1024, QpcNowMs() - t0);
    return false;
  }
  std::vector<uint8_t> patched;
  if (svgscan::AnyDashBelowFloor(length, scan)) {
    // The input stays untouched: a private copy gets the renamed properties.
    try {
      if (inflated.empty()) patched.assign(markup, markup + length);
    } catch (const std::bad_alloc&) {
      return false;
    }
    uint8_t* writable = inflated.empty() ? patched.data() : inflated.data();
    const size_t n = svgscan::NeutralizeDashes(writable, length, scan);
    markup = writable;
    perf::Log("decode", "svg dasharray neutralized=%zu/%zu floor=%.6g %.2fms", n, scan.dashes.size(),
              svgscan::DashFloor(scan), QpcNowMs() - t0);
  }
  if (IsStale(token)) return false;
  if (length >= 5 && memmem(markup, length, "<text", 5)) std::call_once(g_fontOnce, RegisterSystemFonts);

  // No base file: librsvg then loads nothing the document names (files, URLs, XInclude)
  // except data: URLs inside it.
  GInputStream* stream = g_memory_input_stream_new_from_data(markup, gssize(length), nullptr);
  if (!stream) return false;
  GError* error = nullptr;
  HandleGuard h;
  h.handle = rsvg_handle_new_from_stream_sync(stream, nullptr, RSVG_HANDLE_FLAGS_NONE, nullptr, &error);
  g_object_unref(stream);
  if (error) g_error_free(error);
  if (!h.handle) return false;

  double w = kFallbackSide, hgt = kFallbackSide;
  if (!NaturalSize(h.handle, w, hgt)) w = hgt = kFallbackSide;
  const double boxW = maxW && maxH ? double(maxW) : kFallbackSide;
  const double boxH = maxW && maxH ? double(maxH) : kFallbackSide;
  float s = std::min(float(boxW / w), float(boxH / hgt));
  if (!(s > 0) || !std::isfinite(s)) s = 1;
  const double outWd = std::max(1.0, std::trunc(w * s + 0.5));
  const double outHd = std::max(1.0, std::trunc(hgt * s + 0.5));
  if (outWd > 65536 || outHd > 65536) return false;
  const uint32_t outW = uint32_t(outWd), outH = uint32_t(outHd);
  const uint64_t bytes = SafeCalcImageBuffer(outW, outH);
  if (bytes == 0 || bytes > ImageDecodeBudgetBytes()) return false;
  SharedBytes pixels = AllocateSharedBytes(size_t(bytes));
  if (!pixels) return false;
  if (IsStale(token)) return false;
  std::memset(pixels.get(), 0, size_t(bytes));

  // Cairo's ARGB32 is premultiplied and native-endian: B, G, R, A in memory here.
  cairo_surface_t* surface =
      cairo_image_surface_create_for_data(pixels.get(), CAIRO_FORMAT_ARGB32, int(outW), int(outH), int(outW * 4));
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return false;
  }
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, s, s);
  const RsvgRectangle viewport = {0, 0, w, hgt};
  const bool drawn = rsvg_handle_render_document(h.handle, cr, &viewport, &error);
  if (error) g_error_free(error);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  cairo_surface_destroy(surface);
  if (!drawn) return false;

  out.pixels = std::move(pixels);
  out.width = outW;
  out.height = outH;
  out.stride = outW * 4;
  out.originalWidth = uint32_t(std::clamp(std::trunc(w + 0.5), 1.0, 4294967295.0));
  out.originalHeight = uint32_t(std::clamp(std::trunc(hgt + 0.5), 1.0, 4294967295.0));
  out.orientation = 1;
  out.animated = false;
  return !IsStale(token);
}

}  // namespace pellcore
