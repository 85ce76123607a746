/*
 * Wraps libde265 as two libheif decoder plugins that share their code and differ in priority and
 * worker count, and registers either one on a context. libheif drives them through the function
 * tables: it creates a Decoder, pushes length-prefixed NAL units, asks for the picture and frees
 * the Decoder. A picture size read from a parameter set is held to the buffer rule before libde265
 * gets the unit, and the decoded picture is measured again before its planes are copied into a
 * libheif image.
 */
#include "core/decoders/modules/heif/HevcPlugin.h"

#include <libde265/de265.h>
#include <libheif/heif.h>
#include <libheif/heif_plugin.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <thread>

#include "core/decoders/modules/heif/HevcSps.h"
#include "platform/limits/ImageBudget.h"

namespace pellcore {
namespace {

constexpr heif_error kOk = {heif_error_Ok, heif_suberror_Unspecified, "Success"};

// heif_error carries only the message pointer, so message must outlive the call; the callers pass
// string literals.
heif_error Fail(heif_error_code code, heif_suberror_code sub, const char* message) { return {code, sub, message}; }

int WorkerCount() {
  // Worked out once. hardware_concurrency may answer 0, which the clamp lifts to 1; 16 hardware
  // threads give 8.
  static const int n = int(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  return n;
}

struct Decoder {
  de265_decoder_context* ctx = nullptr;
  // A width of 0 means that no size has been read yet.
  uint64_t width = 0, height = 0;  // the picture size of the first parameter set
  ~Decoder() {
    if (ctx) de265_free_decoder(ctx);
  }
};

const char* Name() { return "libde265 HEVC decoder, threaded"; }
void Nothing() {}

// Above libheif's own libde265 plugin (100).
int Supports(heif_compression_format format) { return format == heif_compression_HEVC ? 200 : 0; }

// Sets out only on success; a Decoder whose libde265 context could not be made is deleted here,
// and its destructor copes with the null ctx.
heif_error NewDecoderWith(void** out, int workers) {
  auto* d = new (std::nothrow) Decoder;
  if (!d) return Fail(heif_error_Memory_allocation_error, heif_suberror_Unspecified, "Out of memory");
  d->ctx = de265_new_decoder();
  if (!d->ctx) {
    delete d;
    return Fail(heif_error_Memory_allocation_error, heif_suberror_Unspecified, "No HEVC decoder");
  }
  // Without workers libde265 still decodes, on the calling thread.
  de265_start_worker_threads(d->ctx, workers);
  *out = d;
  return kOk;
}

heif_error NewDecoder(void** out) { return NewDecoderWith(out, WorkerCount()); }
// Tiles decode side by side on libheif's threads: each takes half the workers.
heif_error NewTileDecoder(void** out) { return NewDecoderWith(out, std::max(1, WorkerCount() / 2)); }
// Higher than the 200 of Supports, so this plugin wins on a context that has both.
int SupportsForTiles(heif_compression_format format) { return format == heif_compression_HEVC ? 210 : 0; }

void FreeDecoder(void* d) { delete static_cast<Decoder*>(d); }

// libheif hands over the parameter sets and the picture as NAL units, each after a 32-bit
// big-endian length.
heif_error PushData(void* raw, const void* data, size_t size) {
  auto* d = static_cast<Decoder*>(raw);
  const auto* p = static_cast<const uint8_t*>(data);
  size_t off = 0;
  while (off < size) {
    // Fewer than four bytes left cannot hold a length.
    if (size - off < 4)
      return Fail(heif_error_Decoder_plugin_error, heif_suberror_End_of_data, "NAL length cut short");
    // Each byte is widened before its shift, so a high first byte cannot overflow an int. The
    // bytes 00 00 01 02 give 258.
    const uint64_t len = uint64_t(p[off]) << 24 | uint64_t(p[off + 1]) << 16 | uint64_t(p[off + 2]) << 8 | p[off + 3];
    off += 4;
    // Compared with what is left rather than by adding to off, so the sum cannot wrap. The second
    // test is there because libde265 takes the length as an int.
    if (len > size - off || len > uint64_t(INT_MAX))
      return Fail(heif_error_Decoder_plugin_error, heif_suberror_End_of_data, "NAL runs past the data");
    // libde265 allocates its pictures at the size a parameter set declares: hold it to the
    // buffer rule before libde265 sees it, and one item holds pictures of one size. libde265
    // refuses an empty size itself.
    uint64_t w = 0, h = 0;
    // Units other than a readable base layer parameter set answer false and go straight on to
    // libde265.
    if (HevcSpsPictureSize(p + off, size_t(len), w, h) && w && h) {
      if (!plat::limits::WithinBufferRule(w, h))
        return Fail(heif_error_Memory_allocation_error, heif_suberror_Security_limit_exceeded,
                    "Picture larger than allowed");
      // A repeated parameter set passes when it declares the same size as the first.
      if (d->width && (w != d->width || h != d->height))
        return Fail(heif_error_Decoder_plugin_error, heif_suberror_Unspecified, "Parameter sets of two picture sizes");
      d->width = w;
      d->height = h;
    }
    if (!de265_isOK(de265_push_NAL(d->ctx, p + off, int(len), 0, nullptr)))
      return Fail(heif_error_Decoder_plugin_error, heif_suberror_Unspecified, "NAL refused");
    off += size_t(len);
  }
  return kOk;
}

// Copies a libde265 picture into a new libheif image, plane by plane. out is set only when every
// plane has been copied; each failure after the image exists releases it first.
heif_error ToHeifImage(const de265_image* picture, heif_image** out) {
  const de265_chroma chroma = de265_get_chroma_format(picture);
  const bool mono = chroma == de265_chroma_mono;
  heif_chroma heifChroma = heif_chroma_monochrome;
  if (chroma == de265_chroma_420) heifChroma = heif_chroma_420;
  if (chroma == de265_chroma_422) heifChroma = heif_chroma_422;
  if (chroma == de265_chroma_444) heifChroma = heif_chroma_444;
  heif_image* image = nullptr;
  const int width = de265_get_image_width(picture, 0), height = de265_get_image_height(picture, 0);
  // Checked again because PushData lets a parameter set through when its size could not be read,
  // and this stands before libheif allocates.
  if (width <= 0 || height <= 0 || !plat::limits::WithinBufferRule(uint64_t(width), uint64_t(height)))
    return Fail(heif_error_Memory_allocation_error, heif_suberror_Security_limit_exceeded,
                "Picture larger than allowed");
  heif_error err = heif_image_create(width, height,
                                     mono ? heif_colorspace_monochrome : heif_colorspace_YCbCr, heifChroma, &image);
  if (err.code != heif_error_Ok) return err;
  static constexpr heif_channel kChannels[3] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
  for (int c = 0; c < (mono ? 1 : 3); ++c) {
    // Depth and size are asked for each plane, since chroma may differ from luma in both.
    const int bits = de265_get_bits_per_pixel(picture, c);
    const int w = de265_get_image_width(picture, c), h = de265_get_image_height(picture, c);
    int inStride = 0;
    const uint8_t* in = de265_get_image_plane(picture, c, &inStride);
    if (!in || w <= 0 || h <= 0 || bits < 1 || bits > 16) {
      heif_image_release(image);
      return Fail(heif_error_Decoder_plugin_error, heif_suberror_Unspecified, "Picture without its planes");
    }
    err = heif_image_add_plane(image, kChannels[c], w, h, bits);
    int outStride = 0;
    uint8_t* plane = err.code == heif_error_Ok ? heif_image_get_plane(image, kChannels[c], &outStride) : nullptr;
    // Samples deeper than 8 bits take two bytes: at 10 bits a row of 4032 samples is 8064 bytes.
    const size_t rowBytes = size_t(w) * size_t((bits + 7) / 8);
    // Both strides have to hold a full row, or the copy below would run past a plane.
    if (!plane || size_t(outStride) < rowBytes || size_t(inStride) < rowBytes) {
      heif_image_release(image);
      return err.code != heif_error_Ok ? err
                                       : Fail(heif_error_Memory_allocation_error, heif_suberror_Unspecified,
                                              "No plane for the picture");
    }
    // Row by row, because the two libraries may pad their rows differently.
    for (int y = 0; y < h; ++y)
      std::memcpy(plane + size_t(y) * size_t(outStride), in + size_t(y) * size_t(inStride), rowBytes);
  }
  *out = image;
  return kOk;
}

// An image item holds one picture; the last one decoded is kept, as libheif's own plugin does.
heif_error DecodeImage(void* raw, heif_image** out) {
  auto* d = static_cast<Decoder*>(raw);
  *out = nullptr;
  // Tells libde265 that no more data will come, so it hands out the pictures it still holds back.
  if (!de265_isOK(de265_flush_data(d->ctx)))
    return Fail(heif_error_Decoder_plugin_error, heif_suberror_Unspecified, "Flush refused");
  int more = 1;
  // libde265 sets more while there is work left. An error other than a full buffer ends the loop,
  // and a picture converted before it is still returned.
  while (more) {
    more = 0;
    const de265_error err = de265_decode(d->ctx, &more);
    // A full picture buffer only asks for the pictures to be taken before going on.
    if (err != DE265_OK && err != DE265_ERROR_IMAGE_BUFFER_FULL) break;
    while (const de265_image* picture = de265_get_next_picture(d->ctx)) {
      if (*out) heif_image_release(*out);
      *out = nullptr;
      // The copy has to be finished before the picture is released to libde265 on the next line.
      // On failure out is still null, so the caller receives no image with the error.
      const heif_error made = ToHeifImage(picture, out);
      de265_release_next_picture(d->ctx);
      if (made.code != heif_error_Ok) return made;
    }
  }
  if (!*out) return Fail(heif_error_Decoder_plugin_error, heif_suberror_Unspecified, "No picture decoded");
  return kOk;
}

// The strict setting is accepted and has no effect.
void SetStrict(void*, int) {}

// The entries are positional, in the order of libheif's struct, and start with the plugin API
// version. The last one is the id that tells the two plugins apart.
const heif_decoder_plugin kPlugin = {
    3,           Name,     Nothing,     Nothing,     Supports, NewDecoder, FreeDecoder, PushData, DecodeImage,
    SetStrict,   "pellora-de265",
};

// Differs from kPlugin only in its support answer, its way of making a decoder and its id.
const heif_decoder_plugin kTilePlugin = {
    3,           Name,     Nothing,     Nothing,     SupportsForTiles, NewTileDecoder, FreeDecoder, PushData, DecodeImage,
    SetStrict,   "pellora-de265-tiles",
};

}  // namespace

const heif_decoder_plugin& HevcThreadedPlugin() { return kPlugin; }

// libheif keeps the pointer it is given, so the table has to outlive the context; both tables are
// constants that live as long as the module.
bool UseTileHevc(heif_context* context) {
  return heif_register_decoder(context, &kTilePlugin).code == heif_error_Ok;
}

bool UseThreadedHevc(heif_context* context) {
  return heif_register_decoder(context, &kPlugin).code == heif_error_Ok;
}

}  // namespace pellcore
