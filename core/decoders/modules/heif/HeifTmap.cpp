/*
 * Finds the gain map that a HEIF or AVIF carries for its primary image and hands it, with the base
 * pixels and parsed metadata, to the iso21496 functions that build an HDR side channel or an SDR
 * rendition. The entry points open a libheif context, look for the tmap item whose base is the
 * primary, and decode its gain image without transformations. The HEIF road decodes its own
 * upright base, so it turns the gain plane to match; the two AVIF roads share one opening step and
 * take the base from the caller. The plane handed on is only a view, so the storage behind it has
 * to live until the iso21496 call returns.
 */
#include "core/decoders/modules/heif/HeifTmap.h"

#include <libheif/heif.h>
#include <libheif/heif_items.h>
#include <libheif/heif_properties.h>
#include <libyuv/convert_argb.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/color/ColorManagement.h"
#include "core/color/HdrTransfer.h"
#include "core/color/IsoGainMap.h"
#include "core/decoders/modules/heif/HeifContext.h"
#include "core/decoders/modules/heif/HeifHandles.h"
#include "core/decoders/modules/heif/HeifItemRefs.h"

namespace pellcore {
namespace {

constexpr uint32_t kTmap = heif_fourcc('t', 'm', 'a', 'p');
constexpr uint32_t kDimg = heif_fourcc('d', 'i', 'm', 'g');
constexpr int kMostItems = 1000;
// Sizes the property array on FoldItem's stack, so the count from libheif is held to it before the
// array is filled.
constexpr int kMostTransformations = 16;

bool Ok(const heif_error& e) { return e.code == heif_error_Ok; }

using Handle = HeifHandle;
using Image = HeifImage;

// gain is set only after the metadata has parsed, while params is written by the parser directly,
// so a Tmap means something only when FindTmap returned true.
struct Tmap {
  heif_item_id gain = 0;
  iso21496::Params params;
};

// The tmap item whose base is the primary, with its metadata; false (with a log line naming
// why) when the file has none that can be used.
bool FindTmap(const heif_context* ctx, heif_item_id primary, const char* name, Tmap& found) {
  const int n = heif_context_get_number_of_items(ctx);
  // The count comes from the file, so it is bounded before it sizes the id list.
  if (n < 1 || n > kMostItems) return false;
  std::vector<heif_item_id> ids;
  try {
    ids.resize(size_t(n));
  } catch (...) {
    return false;
  }
  const int got = heif_context_get_list_of_item_IDs(ctx, ids.data(), n);
  // Both bounds are needed: got may be less than n, and ids holds n entries.
  for (int i = 0; i < got && i < n; ++i) {
    if (heif_item_get_item_type(ctx, ids[size_t(i)]) != kTmap) continue;
    const heif_item_id tmap = ids[size_t(i)];
    heif_item_id base = 0, gain = 0;
    // References come in groups, one list of target ids per type. The index r walks the groups
    // until libheif reports an empty one, and each list is released before the next is asked for.
    for (int r = 0;; ++r) {
      uint32_t type = 0;
      heif_item_id* to = nullptr;
      const size_t count = heif_context_get_item_references(ctx, tmap, r, &type, &to);
      if (count == 0) break;
      if (type == kDimg && to) {
        base = to[0];
        // A dimg list with a single entry leaves gain at 0, which is refused below once the base
        // is known to be the primary.
        gain = count >= 2 ? to[1] : 0;
      }
      heif_release_item_references(ctx, &to);
    }
    // A tmap made for another picture is passed over. The first one whose base is the primary
    // decides the result either way; later items are not tried after it fails.
    if (base != primary) continue;
    // A gain reference that names a tmap item is refused as well, so DecodeGain is never asked for
    // a tmap.
    if (!gain || heif_item_get_item_type(ctx, gain) == kTmap) {
      perf::Log("hdr", "%s tmap 게인 이미지 없음 — SDR 유지", name);
      return false;
    }
    heif_metadata_compression compression = heif_metadata_compression_off;
    uint8_t* bytes = nullptr;
    size_t size = 0;
    bool parsed = false;
    // The item data has to be stored uncompressed, and size > 1 leaves at least one byte for the
    // parser after the version byte.
    if (Ok(heif_item_get_item_data(ctx, tmap, &compression, &bytes, &size)) && bytes) {
      // One version byte (0), then the ISO 21496-1 block.
      parsed = compression == heif_metadata_compression_off && size > 1 && bytes[0] == 0 &&
               iso21496::ParseMetadata(bytes + 1, size - 1, found.params);
    }
    // Released before the parse result is looked at, so the failing and the succeeding path both
    // free the data.
    if (bytes) heif_release_item_data(ctx, &bytes);
    if (!parsed) {
      perf::Log("hdr", "%s tmap 메타데이터 무효 (%zu bytes) — SDR 유지", name, size);
      return false;
    }
    found.gain = gain;
    return true;
  }
  return false;
}

// The transformations of an item folded into one: k quarter turns anticlockwise, then a
// left-right mirror when flip.
struct Fold {
  // Kept in 0..3; it indexes the table in Exif and selects the case in TurnPlane.
  int turns = 0;
  bool flip = false;
  int Exif() const {
    // The row is the mirror, the column the quarter turns. One turn without a mirror gives 8; two
    // turns and a mirror give 4, which is a top-bottom flip.
    static constexpr int kExif[2][4] = {{1, 8, 3, 6}, {2, 7, 4, 5}};
    return kExif[flip][turns];
  }
};

// Applies the item's rotations and mirrors to fold in the order libheif lists them, because a turn
// and a mirror do not commute. Other property types are passed over. When it returns false, fold
// may hold part of the sequence and must not be used.
bool FoldItem(const heif_context* ctx, heif_item_id item, Fold& fold) {
  // With a null list libheif only reports how many transformations there are.
  const int n = heif_item_get_transformation_properties(ctx, item, nullptr, 0);
  if (n < 0 || n > kMostTransformations) return false;
  heif_property_id props[kMostTransformations];
  const int got = heif_item_get_transformation_properties(ctx, item, props, n);
  // The fold keeps its mirror last, so a turn that arrives after a mirror is moved in front of it
  // and changes direction: three turns are added instead of one. A mirror followed by 90 degrees
  // gives turns = 3 with flip, Exif 5.
  auto turn = [&] { fold.turns = (fold.turns + (fold.flip ? 3 : 1)) % 4; };
  for (int i = 0; i < got && i < n; ++i) {
    const heif_item_property_type type = heif_item_get_property_type(ctx, item, props[i]);
    if (type == heif_item_property_type_transform_rotation) {
      const int angle = heif_item_get_property_transform_rotation_ccw(ctx, item, props[i]);
      // Only 0, 90, 180 and 270 pass; 270 runs turn three times. A negative angle is libheif's
      // error answer.
      if (angle < 0 || angle % 90 != 0 || angle >= 360) return false;
      for (int q = 0; q < angle / 90; ++q) turn();
    } else if (type == heif_item_property_type_transform_mirror) {
      const heif_transform_mirror_direction d = heif_item_get_property_transform_mirror(ctx, item, props[i]);
      if (d == heif_transform_mirror_direction_horizontal) {
        fold.flip = !fold.flip;
      } else if (d == heif_transform_mirror_direction_vertical) {
        // A top-bottom mirror equals a half turn followed by a left-right mirror. From an empty
        // fold this gives turns = 2 with flip, Exif 4.
        turn();
        turn();
        fold.flip = !fold.flip;
      } else {
        return false;
      }
    }
  }
  return true;
}

// The gain image's samples as stored (8-bit grey, or 8-bit RGB otherwise).
struct GainPixels {
  // Owns the samples that plane.data points to, so it may be reset only when the plane is no
  // longer read.
  Image image;
  iso21496::GainPlane plane;
};

bool DecodeGain(heif_context* ctx, heif_item_id id, GainPixels& out) {
  heif_image_handle* raw = nullptr;
  if (!Ok(heif_context_get_image_handle(ctx, id, &raw)) || !raw) return false;
  Handle h(raw);
  const int w = heif_image_handle_get_width(h.get()), hgt = heif_image_handle_get_height(h.get());
  // The declared size has to pass the buffer check before libheif decodes anything.
  if (w <= 0 || hgt <= 0 || SafeCalcImageBuffer(uint32_t(w), uint32_t(hgt)) == 0) return false;
  heif_colorspace space = heif_colorspace_undefined;
  heif_chroma chroma = heif_chroma_undefined;
  // Grey is chosen only when libheif answers and says monochrome; a failed query falls back to
  // interleaved RGB.
  const bool grey = Ok(heif_image_handle_get_preferred_decoding_colorspace(h.get(), &space, &chroma)) &&
                    space == heif_colorspace_monochrome;
  heif_decoding_options* options = heif_decoding_options_alloc();
  if (!options) return false;
  // The gain image's own rotation and mirror are left out, so its samples stay as stored and the
  // primary's fold is the only turn applied to them.
  options->ignore_transformations = 1;
  heif_image* img = nullptr;
  const heif_error e = heif_decode_image(h.get(), &img, grey ? heif_colorspace_monochrome : heif_colorspace_RGB,
                                         grey ? heif_chroma_monochrome : heif_chroma_interleaved_RGB, options);
  heif_decoding_options_free(options);
  if (!Ok(e) || !img) {
    if (img) heif_image_release(img);
    return false;
  }
  out.image.reset(img);
  int stride = 0;
  const uint8_t* p =
      heif_image_get_plane_readonly(img, grey ? heif_channel_Y : heif_channel_interleaved, &stride);
  // The size is read from the decoded image, since the handle reports the size after
  // transformations and these were ignored.
  const int dw = heif_image_get_width(img, grey ? heif_channel_Y : heif_channel_interleaved);
  const int dh = heif_image_get_height(img, grey ? heif_channel_Y : heif_channel_interleaved);
  if (!p || stride <= 0 || dw <= 0 || dh <= 0) return false;
  out.plane.data = p;
  out.plane.rowBytes = uint64_t(stride);
  out.plane.width = uint32_t(dw);
  out.plane.height = uint32_t(dh);
  out.plane.channels = grey ? 1 : 3;
  out.plane.bitsPerSample = 8;
  return true;
}

// The plane turned as the fold says, into storage.
bool TurnPlane(const iso21496::GainPlane& in, const Fold& fold, std::vector<uint8_t>& storage,
               iso21496::GainPlane& out) {
  const uint32_t W = in.width, H = in.height, c = in.channels;
  // An odd number of quarter turns exchanges width and height.
  const bool swap = fold.turns % 2 == 1;
  const uint32_t ow = swap ? H : W, oh = swap ? W : H;
  try {
    storage.resize(size_t(ow) * oh * c);
  } catch (...) {
    return false;
  }
  // Walks the output and looks up the source of each pixel, so every output pixel is written once.
  // With W = 3, H = 2 and one turn the output is 2 x 3, and its pixel (0, 0) comes from source (2,
  // 0): the top right corner moves to the top left.
  for (uint32_t y = 0; y < oh; ++y) {
    for (uint32_t x0 = 0; x0 < ow; ++x0) {
      const uint32_t x = fold.flip ? ow - 1 - x0 : x0;  // the mirror comes after the turns
      uint32_t sx = x, sy = y;
      switch (fold.turns) {
        case 1: sx = W - 1 - y; sy = x; break;
        case 2: sx = W - 1 - x; sy = H - 1 - y; break;
        case 3: sx = y; sy = H - 1 - x; break;
        default: break;
      }
      // Copies one pixel of c one-byte samples. The source is addressed by its own row stride,
      // while the output rows are packed without padding.
      std::memcpy(&storage[(size_t(y) * ow + x0) * c], in.data + size_t(sy) * in.rowBytes + size_t(sx) * c, c);
    }
  }
  // Carries over the channel count and sample depth, then replaces what the turn changed. out
  // points into storage, which must outlive it and not be resized.
  out = in;
  out.data = storage.data();
  out.rowBytes = uint64_t(ow) * c;
  out.width = ow;
  out.height = oh;
  return true;
}

// The 8-bit code to linear light of the primary's colour description.
void LinearTable(const heif_image_handle* h, std::vector<uint8_t>& icc, float lut[256], float matrix[9],
                 const float*& gamut) {
  gamut = nullptr;
  const heif_color_profile_type type = heif_image_handle_get_color_profile_type(h);
  if (type == heif_color_profile_type_prof || type == heif_color_profile_type_rICC) {
    const size_t n = heif_image_handle_get_raw_color_profile_size(h);
    // The profile size comes from the file, so it is capped before it sizes the buffer. A profile
    // that is absent, too large or unreadable leaves icc empty.
    if (n >= 1 && n <= 16u * 1024 * 1024) {
      try {
        icc.resize(n);
        if (!Ok(heif_image_handle_get_raw_color_profile(h, icc.data()))) icc.clear();
      } catch (...) {
        icc.clear();
      }
    }
  }
  // 2 is the unspecified code for both fields, and it stays when the image has no nclx profile.
  uint16_t transfer = 2, primaries = 2;
  heif_color_profile_nclx* nclx = nullptr;
  if (Ok(heif_image_handle_get_nclx_color_profile(h, &nclx)) && nclx) {
    transfer = uint16_t(nclx->transfer_characteristics);
    primaries = uint16_t(nclx->color_primaries);
  }
  if (nclx) heif_nclx_color_profile_free(nclx);
  // The ICC bytes and the nclx codes are both handed over; the choice between them is made in this
  // call.
  hdr::LinearLut8AndGamut(icc.data(), icc.size(), transfer, primaries, lut, matrix, gamut);
}

// The context, the primary's tmap and its gain image decoded, as both AVIF roads open them;
// false when any is missing, with a log line ending in gainTail when the gain does not decode.
bool OpenAvifTmap(const uint8_t* data, size_t size, const char* name, const char* gainTail, const CancelToken* token,
                  HeifContextRef& ctx, Tmap& tmap, GainPixels& gain) {
  ctx = ReadHeifContext(data, size, true);
  if (!ctx) return false;
  heif_item_id primary = 0;
  if (!Ok(heif_context_get_primary_image_ID(ctx.get(), &primary))) return false;
  // Cancellation is tested here, before the gain image is decoded.
  if (!FindTmap(ctx.get(), primary, name, tmap) || IsStale(token)) return false;
  if (!DecodeGain(ctx.get(), tmap.gain, gain)) {
    perf::Log("hdr", "%s tmap 게인 이미지 디코드 실패 — %s", name, gainTail);
    return false;
  }
  return true;
}

}  // namespace

bool HeifTmapSideChannel(const uint8_t* data, size_t size, ImageData& image, float displayBoost,
                         const CancelToken* token) {
  constexpr const char* kName = "imageio-heif-gainmap";
  // An image that already has an HDR side channel is left alone.
  if (!data || size == 0 || !image.Valid() || image.hdrSide) return false;
  // These checks work on the raw bytes and come before libheif reads the file.
  if (!HeifItemCountsFit(data, size) || !HeifDerivedReferencesResolve(data, size) ||
      !HeifPrimaryCanvasFits(data, size, kHeifMaxPixels) || !HeifCodedSizesFit(data, size) ||
      !HeifCodedItemsHoldData(data, size))
    return false;
  HeifContextRef ctx = ReadHeifContext(data, size, false);
  if (!ctx) return false;
  heif_item_id primary = 0;
  if (!Ok(heif_context_get_primary_image_ID(ctx.get(), &primary))) return false;
  Tmap tmap;
  if (!FindTmap(ctx.get(), primary, kName, tmap) || IsStale(token)) return false;
  Fold fold;
  // The base decoded below comes out with the primary's rotation and mirror applied, while the
  // gain does not. Without a readable fold the two could not be lined up, so the picture stays
  // SDR.
  if (!FoldItem(ctx.get(), primary, fold)) {
    perf::Log("hdr", "imageio-heif-gainmap skip — irot/imir 를 읽지 못함 (SDR 표시 유지)");
    return false;
  }
  heif_image_handle* raw = nullptr;
  if (!Ok(heif_context_get_primary_image_handle(ctx.get(), &raw)) || !raw) return false;
  Handle h(raw);
  ChooseTileThreads(ctx.get(), h.get());
  const bool alpha = heif_image_handle_has_alpha_channel(h.get()) != 0;
  // The base again as decoded, upright, before any colour conversion of the shown picture.
  heif_image* baseRaw = nullptr;
  // Null options mean libheif's defaults, which apply the transformations.
  if (!Ok(heif_decode_image(h.get(), &baseRaw, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr)) ||
      !baseRaw) {
    if (baseRaw) heif_image_release(baseRaw);
    return false;
  }
  Image base(baseRaw);
  int stride = 0;
  uint8_t* rgba = heif_image_get_plane(baseRaw, heif_channel_interleaved, &stride);
  const int bw = heif_image_get_primary_width(baseRaw), bh = heif_image_get_primary_height(baseRaw);
  if (!rgba || stride <= 0 || bw <= 0 || bh <= 0 || IsStale(token)) return false;
  // libyuv names formats by the little-endian word, so this turns R, G, B, A bytes into B, G, R,
  // A, in place.
  libyuv::ABGRToARGB(rgba, stride, rgba, stride, bw, bh);
  GainPixels gain;
  if (!DecodeGain(ctx.get(), tmap.gain, gain)) {
    perf::Log("hdr", "%s tmap 게인 이미지 디코드 실패 — SDR 유지", kName);
    return false;
  }
  std::vector<uint8_t> turned;
  iso21496::GainPlane plane;
  if (!TurnPlane(gain.plane, fold, turned, plane)) return false;
  // The turned plane has its own storage, so the decoded gain can be freed before the side channel
  // is built.
  gain.image.reset();
  std::vector<uint8_t> icc;
  float lut[256], matrix[9];
  const float* gamut = nullptr;
  LinearTable(h.get(), icc, lut, matrix, gamut);
  // The false after alpha says that the base colours are not premultiplied, the place the AVIF
  // call fills from its TmapBase.
  const bool ok = iso21496::BuildIsoGainMapSideChannel(image, rgba, uint32_t(bw), uint32_t(bh), uint32_t(stride), lut,
                                                       gamut, alpha, false, plane, tmap.params, displayBoost, kName,
                                                       token);
  perf::Log("hdr", "%s tmap o=%d gain %ux%u ok=%d", kName, fold.Exif(), plane.width, plane.height, ok ? 1 : 0);
  return ok;
}

bool AvifTmapSideChannel(const uint8_t* data, size_t size, const TmapBase& base, ImageData& image,
                         float displayBoost, const CancelToken* token) {
  constexpr const char* kName = "avif-gainmap";
  if (!data || size == 0 || !base.pixels || !base.width || !base.height || !base.linearLut) return false;
  HeifContextRef ctx;
  Tmap tmap;
  GainPixels gain;
  // ctx, tmap and gain belong to this function because gain.plane points into gain.image until the
  // build below returns.
  if (!OpenAvifTmap(data, size, kName, "SDR 유지", token, ctx, tmap, gain)) return false;
  // The base may be only part of the area the map spans, so the caller's cover size travels with
  // the plane; zeros stand for the base's own size.
  gain.plane.coverWidth = base.coverWidth;
  gain.plane.coverHeight = base.coverHeight;
  if (base.coverWidth || base.coverHeight)
    perf::Log("hdr", "avif-gainmap clap cover %ux%u gain %ux%u", base.coverWidth, base.coverHeight, gain.plane.width,
              gain.plane.height);
  return iso21496::BuildIsoGainMapSideChannel(image, base.pixels, base.width, base.height, base.stride, base.linearLut,
                                              base.gamutMatrix, base.hasAlpha, base.premultiplied, gain.plane,
                                              tmap.params, displayBoost, kName, token);
}

bool AvifTmapRendition(const uint8_t* data, size_t size, uint8_t* out, size_t outStride, const uint8_t* base,
                       size_t baseStride, uint32_t width, uint32_t height, uint32_t channels, uint16_t primaries,
                       uint32_t coverWidth, uint32_t coverHeight, const CancelToken* token) {
  constexpr const char* kName = "avif-rendition";
  if (!data || size == 0 || !out || !base) return false;
  HeifContextRef ctx;
  Tmap tmap;
  GainPixels gain;
  // Nothing has been written to out when this fails.
  if (!OpenAvifTmap(data, size, kName, "톤맵", token, ctx, tmap, gain)) return false;
  gain.plane.coverWidth = coverWidth;
  gain.plane.coverHeight = coverHeight;
  // The base samples are 16-bit, and the caller's primaries code selects the matrix into BT.709.
  return iso21496::RenderSdrRendition(out, outStride, base, baseStride, width, height, channels,
                                      iso21496::BaseSample::Uint16, 16, hdr::CicpPrimariesToBt709(primaries), gain.plane,
                                      tmap.params, kName, token);
}

}  // namespace pellcore
