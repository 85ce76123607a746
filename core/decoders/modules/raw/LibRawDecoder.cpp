#include "core/decoders/modules/raw/LibRawDecoder.h"

#include <libraw/libraw.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/SourceRead.h"
#include "core/decoders/JpegDecoder.h"

namespace pellcore {
namespace {

constexpr unsigned kMaxRawMemoryMb = 3072;

struct FullSize {
  uint32_t w = 0, h = 0;
  bool unadjusted = false;  // the sensor's own size stood in for an adjusted one
};

// The size LibRaw's development produces without shrinking, from the opened file's fields.
FullSize ComputeFullSize(LibRaw& p) {
  const libraw_image_sizes_t& s = p.imgdata.sizes;
  const uint32_t w = s.width, h = s.height;
  if (w == 0 || h == 0) return {w, h, true};
  uint32_t fw = w, fh = h;
  if (p.imgdata.params.use_fuji_rotate) {
    const int f = p.is_fuji_rotated();
    if (f != 0) {
      if (f != 1 && uint32_t(f - 1) < h) {
        fw = uint16_t(uint32_t((f - 1) / std::sqrt(0.5)));
        fh = uint16_t(uint32_t((h - f + 1) / std::sqrt(0.5)));
      }
    } else {
      const double aspect = s.pixel_aspect;
      if (aspect > 0 && aspect < 0.995) fh = uint16_t(uint32_t(h / aspect + 0.5));
      else if (aspect > 1.005) fw = uint16_t(uint32_t(w * aspect + 0.5));
    }
  }
  if (fw == 0 || fh == 0) return {w, h, true};
  return {fw, fh, false};
}

uint32_t PreviewOrientation(int flip) {
  switch (flip) {
    case 3: return 3;
    case 6: return 6;
    case 5: return 8;
    default: return 1;
  }
}

std::unique_ptr<LibRaw> OpenProcessor(const uint8_t* data, size_t size) {
  std::unique_ptr<LibRaw> p(new (std::nothrow) LibRaw(0));
  if (!p) return nullptr;
  p->imgdata.params.max_raw_memory_mb = kMaxRawMemoryMb;
  if (p->open_buffer(const_cast<uint8_t*>(data), size) != LIBRAW_SUCCESS) return nullptr;
  return p;
}

struct MemImage {
  libraw_processed_image_t* image = nullptr;
  ~MemImage() {
    if (image) LibRaw::dcraw_clear_mem(image);
  }
};

void ResetImage(ImageData& out) { out = ImageData{}; }

}  // namespace

namespace raw {

bool IsGreyPreview(const ImageData& image) {
  if (!image.Valid()) return false;
  const uint64_t n = uint64_t(image.width) * image.height;
  const uint64_t step = n > 65536 ? n / 65536 : 1;
  uint64_t sum = 0, samples = 0;
  for (uint64_t i = 0; i < n; i += step) {
    const uint8_t* px = image.pixels.get() + (i / image.width) * image.stride + (i % image.width) * 4;
    sum += uint64_t(std::max({px[0], px[1], px[2]}) - std::min({px[0], px[1], px[2]}));
    ++samples;
  }
  return samples > 0 && 2 * sum < 3 * samples;
}

}  // namespace raw

bool DecodeThumbFromProcessor(LibRaw& p, uint32_t maxW, uint32_t maxH, ScaleMode mode, ImageData& out,
                              const CancelToken* token) {
  const FullSize full = ComputeFullSize(p);
  const int flip = p.imgdata.sizes.flip;
  if (p.unpack_thumb() != LIBRAW_SUCCESS) return false;
  int err = 0;
  MemImage thumb{p.dcraw_make_mem_thumb(&err)};
  if (!thumb.image) return false;
  if (thumb.image->type != LIBRAW_IMAGE_JPEG || thumb.image->data_size == 0) return false;
  const bool display = mode == ScaleMode::DisplayTarget;
  const bool quarter = flip == 5 || flip == 6;
  JpegTurboDecoder jpeg;
  const bool ok = jpeg.DecodeMemory(thumb.image->data, thumb.image->data_size, display && quarter ? maxH : maxW,
                                    display && quarter ? maxW : maxH,
                                    display ? ScaleMode::DisplayTarget : ScaleMode::FullQuality, out, token);
  if (ok) {
    out.originalWidth = full.w;
    out.originalHeight = full.h;
    out.orientation = PreviewOrientation(flip);
  }
  return ok;
}

bool LibRawDecoder::Decode(const std::wstring& path, uint32_t maxW, uint32_t maxH, ScaleMode mode, ImageData& out,
                           const CancelToken* token) {
  std::vector<uint8_t> bytes;
  if (!ReadFileToMemory(path, bytes, nullptr, token)) return false;
  return DecodeMemory(bytes.data(), bytes.size(), maxW, maxH, mode, out, token);
}

bool LibRawDecoder::DecodeMemory(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode,
                                 ImageData& out, const CancelToken* token) {
  conversionMs = 0;
  if (!data || size == 0) return false;
  std::unique_ptr<LibRaw> p = OpenProcessor(data, size);
  if (!p) return false;
  FullSize full = ComputeFullSize(*p);
  if ((p->imgdata.sizes.flip & 4) && !full.unadjusted) std::swap(full.w, full.h);
  const bool box = maxW != 0 || maxH != 0;
  const int colors = p->imgdata.idata.colors;

  ImageData preview;
  if (box && DecodeThumbFromProcessor(*p, maxW, maxH, mode, preview, token)) {
    const uint32_t longPreview = std::max(preview.width, preview.height);
    const uint32_t longFull = std::max(full.w, full.h);
    bool accepted = (full.w == 0 && full.h == 0) || preview.originalWidth == 0 ||
                    uint64_t(longPreview) * 2 >= longFull;
    if (!accepted) {
      accepted = mode == ScaleMode::DisplayTarget
                     ? preview.CoversFitBox(maxW, maxH)
                     : maxW != 0 && preview.width >= maxW && preview.height >= maxH;
    }
    if (accepted && colors > 2 && raw::IsGreyPreview(preview)) {
      perf::Log("decode", "raw-preview gray-demote %ux%u colors=%d", preview.width, preview.height, colors);
      accepted = false;
    }
    if (accepted) {
      out = std::move(preview);
      return true;
    }
  }

  auto fallback = [&]() {
    if (!preview.Valid() || IsStale(token)) return false;
    out = std::move(preview);
    return true;
  };

  if (IsStale(token)) return fallback();
  libraw_output_params_t& params = p->imgdata.params;
  params.half_size = box ? 1 : 0;
  params.use_camera_wb = 1;
  params.highlight = 2;
  params.use_auto_wb = 0;
  params.output_bps = 8;
  params.output_color = 1;
  if (box) params.user_qual = 0;
  // The developed size is known from the header: refuse it before LibRaw allocates for it.
  {
    const uint32_t w = p->imgdata.sizes.width, h = p->imgdata.sizes.height;
    const uint64_t need = SafeCalcImageBuffer(box ? (w + 1) / 2 : w, box ? (h + 1) / 2 : h);
    if (need == 0 || need > ImageDecodeBudgetBytes()) return fallback();
  }
  if (p->unpack() != LIBRAW_SUCCESS || IsStale(token)) return fallback();
  if (p->dcraw_process() != LIBRAW_SUCCESS || IsStale(token)) return fallback();
  int err = 0;
  MemImage developed{p->dcraw_make_mem_image(&err)};
  libraw_processed_image_t* img = developed.image;
  if (!img || img->colors != 3 || img->bits != 8 ||
      uint64_t(img->data_size) < uint64_t(img->width) * img->height * 3)
    return fallback();
  const uint64_t bytes = SafeCalcImageBuffer(img->width, img->height);
  if (bytes == 0 || bytes > ImageDecodeBudgetBytes()) return fallback();
  SharedBytes pixels = AllocateSharedBytes(size_t(bytes));
  if (!pixels) return fallback();

  const double t0 = QpcNowMs();
  const uint8_t* src = img->data;
  uint8_t* dst = pixels.get();
  for (size_t i = 0, n = size_t(img->width) * img->height; i < n; ++i, src += 3, dst += 4) {
    dst[0] = src[2];
    dst[1] = src[1];
    dst[2] = src[0];
    dst[3] = 255;
  }
  conversionMs = QpcNowMs() - t0;

  out.pixels = std::move(pixels);
  out.width = img->width;
  out.height = img->height;
  out.stride = uint32_t(img->width) * 4;
  out.originalWidth = full.w ? full.w : img->width;
  out.originalHeight = full.h ? full.h : img->height;
  out.orientation = 1;  // LibRaw has turned the picture upright
  out.animated = false;
  return !IsStale(token);
}

bool LibRawDecoder::LoadEmbeddedPreview(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH,
                                        ImageData& out, const CancelToken* token) {
  if (!data || size == 0) return false;
  std::unique_ptr<LibRaw> p = OpenProcessor(data, size);
  if (!p) return false;
  bool ok = DecodeThumbFromProcessor(*p, maxW, maxH, ScaleMode::FullQuality, out, token);
  if (ok && p->imgdata.idata.colors > 2 && raw::IsGreyPreview(out)) {
    perf::Log("decode", "raw-preview gray-demote (fast-stage) %ux%u", out.width, out.height);
    ResetImage(out);
    ok = false;
  }
  return ok;
}

}  // namespace pellcore
