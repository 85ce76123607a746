// librsvg and cairo, run only inside the render helper (and the fuzz target).
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/decoders/modules/svg/SvgRequest.h"

namespace pellcore::svgrender {
namespace {

double NowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Fontconfig serves the system's fonts to the renderer. The font inventory is read once
// (a configuration of its own, released again), which also brings fontconfig's cache files
// in before the render needs them; the line goes to the parent's diagnostic log.
void RegisterSystemFonts() {
  const double t0 = NowMs();
  size_t faces = 0;
  if (FcConfig* config = FcInitLoadConfigAndFonts()) {
    if (FcFontSet* set = FcConfigGetFonts(config, FcSetSystem)) faces = size_t(std::max(0, set->nfont));
    FcConfigDestroy(config);
  }
  std::fprintf(stderr, "svg fonts registered faces=%zu residentMB=%.1f %.1fms\n", faces, 0.0, NowMs() - t0);
}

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

bool Render(const uint8_t* markup, size_t size, const Request& r, uint8_t* reply) {
  constexpr double kFallbackSide = 1024;
  if (!markup || size == 0 || !reply || r.replyBytes < kReplyHeader) return false;
  if (r.text) RegisterSystemFonts();
  // No base file: librsvg then loads nothing the document names (files, URLs, XInclude)
  // except data: URLs inside it.
  GInputStream* stream = g_memory_input_stream_new_from_data(markup, gssize(size), nullptr);
  if (!stream) return false;
  GError* error = nullptr;
  HandleGuard h;
  h.handle = rsvg_handle_new_from_stream_sync(stream, nullptr, RSVG_HANDLE_FLAGS_NONE, nullptr, &error);
  g_object_unref(stream);
  if (error) g_error_free(error);
  error = nullptr;
  if (!h.handle) return false;

  double w = kFallbackSide, hgt = kFallbackSide;
  if (!NaturalSize(h.handle, w, hgt)) w = hgt = kFallbackSide;
  float s = std::min(float(double(r.boxW) / w), float(double(r.boxH) / hgt));
  if (!(s > 0) || !std::isfinite(s)) s = 1;
  const double outWd = std::max(1.0, std::trunc(w * s + 0.5));
  const double outHd = std::max(1.0, std::trunc(hgt * s + 0.5));
  if (outWd > r.boxW || outHd > r.boxH) return false;
  const uint32_t outW = uint32_t(outWd), outH = uint32_t(outHd);
  if (uint64_t(outW) * outH * 4 > r.replyBytes - kReplyHeader) return false;

  // Cairo's ARGB32 is premultiplied and native-endian: B, G, R, A in memory here.
  cairo_surface_t* surface = cairo_image_surface_create_for_data(reply + kReplyHeader, CAIRO_FORMAT_ARGB32, int(outW),
                                                                 int(outH), int(outW * 4));
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return false;
  }
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, s, s);
  const RsvgRectangle viewport = {0, 0, w, hgt};
  const bool drawn = rsvg_handle_render_document(h.handle, cr, &viewport, &error);
  if (error) g_error_free(error);
  const bool whole = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  cairo_surface_destroy(surface);
  if (!drawn || !whole) return false;
  Reply out;
  out.magic = kReplyMagic;
  out.width = outW;
  out.height = outH;
  out.naturalW = w;
  out.naturalH = hgt;
  out.done = 1;
  WriteReplyHeader(reply, out);
  return true;
}

}  // namespace pellcore::svgrender
