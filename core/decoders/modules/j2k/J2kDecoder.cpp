#include "core/decoders/modules/j2k/J2kDecoder.h"

#include <openjpeg.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/SourceRead.h"
#include "core/decoders/PackedImage.h"

namespace pellcore {

namespace j2k {

size_t StreamRead(void* buffer, size_t bytes, void* stream) {
  auto* s = static_cast<MemoryStream*>(stream);
  if (s->position >= s->size) return size_t(-1);
  const size_t n = size_t(std::min<uint64_t>(bytes, s->size - s->position));
  std::memcpy(buffer, s->data + s->position, n);
  s->position += n;
  return n;
}

int64_t StreamSkip(int64_t offset, void* stream) {
  auto* s = static_cast<MemoryStream*>(stream);
  const int64_t from = int64_t(s->position);
  int64_t to;
  if (offset < 0)
    to = offset < -from ? 0 : from + offset;
  else
    to = uint64_t(offset) > s->size - s->position ? int64_t(s->size) : from + offset;
  s->position = uint64_t(to);
  return to - from;
}

int StreamSeek(int64_t offset, void* stream) {
  auto* s = static_cast<MemoryStream*>(stream);
  if (offset < 0 || uint64_t(offset) > s->size) return 0;
  s->position = uint64_t(offset);
  return 1;
}

uint32_t ReduceFor(uint32_t w, uint32_t h, uint32_t levels, uint32_t maxW, uint32_t maxH, uint64_t budget) {
  if (w == 0 || h == 0 || levels <= 1) return 0;
  const auto side = [](uint32_t v, uint32_t r) { return uint32_t((uint64_t(v) + (uint64_t(1) << r) - 1) >> r); };
  uint32_t r = 0;
  if (maxW != 0 && maxH != 0) {
    const double scale = std::min(double(maxW) / w, double(maxH) / h);
    if (scale < 1.0) {
      const double needW = std::max(1.0, w * scale), needH = std::max(1.0, h * scale);
      while (r + 1 < levels && r + 1 < 32 && side(w, r + 1) >= needW && side(h, r + 1) >= needH) ++r;
    }
  }
  if (budget != 0)
    while (r + 1 < levels && r + 1 < 32 && uint64_t(side(w, r)) * side(h, r) * 4 > budget) ++r;
  return r;
}

unsigned ThreadsFor(uint32_t maxW, uint32_t maxH, unsigned cores) {
  const unsigned most = std::clamp(cores, 1u, 8u);
  if (maxW == 0 || maxH == 0) return most;
  // The level decoded for a box covers its fit with less than twice its sides: at most four
  // times the box's pixels. Starting threads costs more than they save on so little.
  const uint64_t pixels = uint64_t(maxW) * maxH * 4;
  return unsigned(std::clamp<uint64_t>(pixels / kPixelsPerThread, 1, most));
}

}  // namespace j2k

namespace {

void OpjErrorCallback(const char* message, void*) {
  if (!message) {
    perf::Log("decode", "j2k error: %s", "?");
    return;
  }
  // OpenJPEG ends its messages with a newline.
  size_t n = std::strlen(message);
  while (n > 0 && (message[n - 1] == '\n' || message[n - 1] == '\r')) --n;
  perf::Log("decode", "j2k error: %.*s", int(n), message);
}

void OpjQuietCallback(const char*, void*) {}

void ReleaseStream(void* stream) { delete static_cast<j2k::MemoryStream*>(stream); }

// A sample brought to 8 bits: shifted up from fewer bits, down from more, then clamped.
struct To8 {
  uint32_t up = 0, down = 0;
  explicit To8(uint32_t precision)
      : up(precision <= 8 ? 8 - precision : 0), down(precision > 8 ? std::min<uint32_t>(precision - 8, 31) : 0) {}
  uint32_t operator()(int32_t v) const { return uint32_t(std::clamp(int32_t(uint32_t(v) << up) >> down, 0, 255)); }
};

// Straight alpha to premultiplied, rounded to nearest.
inline uint8_t Premultiply(uint32_t c, uint32_t a) {
  const uint32_t t = c * a + 128;
  return uint8_t((t + (t >> 8)) >> 8);
}

bool ConvertToBgra(const opj_image_t* image, ImageData& out, const CancelToken* token, double& conversionMs) {
  if (!image || image->numcomps == 0 || !image->comps || !image->comps[0].data) return false;
  const uint32_t count = image->numcomps;
  const uint32_t used = count >= 4 ? 4 : count;
  const opj_image_comp_t* c = image->comps;
  const uint32_t w = c[0].w, h = c[0].h;
  for (uint32_t i = 0; i < used; ++i)
    if (!c[i].data || c[i].w != w || c[i].h != h) return false;
  const uint64_t bytes = SafeCalcImageBuffer(w, h);
  if (bytes == 0) return false;
  SharedBytes bgra = AllocateSharedBytes(size_t(bytes));
  if (!bgra) return false;
  const double t0 = QpcNowMs();
  const opj_image_comp_t* r = &c[0];
  const opj_image_comp_t* g = used >= 3 ? &c[1] : &c[0];
  const opj_image_comp_t* b = used >= 3 ? &c[2] : &c[0];
  const opj_image_comp_t* a = used == 2 ? &c[1] : used == 4 ? &c[3] : nullptr;
  const To8 r8(r->prec), g8(g->prec), b8(b->prec), a8(a ? a->prec : 8);
  // One pass: alpha is premultiplied as the pixel is written (opaque pixels stay as they are).
  for (uint32_t y = 0; y < h; ++y) {
    if (y % 256 == 0 && IsStale(token)) return false;
    uint8_t* d = bgra.get() + size_t(y) * w * 4;
    const size_t row = size_t(y) * w;
    const int32_t *rs = r->data + row, *gs = g->data + row, *bs = b->data + row;
    if (!a) {
      for (uint32_t x = 0; x < w; ++x, d += 4) {
        d[0] = uint8_t(b8(bs[x]));
        d[1] = uint8_t(g8(gs[x]));
        d[2] = uint8_t(r8(rs[x]));
        d[3] = 255;
      }
      continue;
    }
    const int32_t* as = a->data + row;
    for (uint32_t x = 0; x < w; ++x, d += 4) {
      const uint32_t alpha = a8(as[x]);
      d[0] = Premultiply(b8(bs[x]), alpha);
      d[1] = Premultiply(g8(gs[x]), alpha);
      d[2] = Premultiply(r8(rs[x]), alpha);
      d[3] = uint8_t(alpha);
    }
  }
  conversionMs = QpcNowMs() - t0;
  SetPackedImage(out, std::move(bgra), w, h, w, h);
  return true;
}

// The resolution levels of the main header's first component; 1 when unknown.
uint32_t ResolutionLevels(opj_codec_t* codec) {
  opj_codestream_info_v2_t* info = opj_get_cstr_info(codec);
  if (!info) return 1;
  uint32_t levels = 1;
  if (info->m_default_tile_info.tccp_info && info->nbcomps > 0)
    levels = std::max<uint32_t>(1, info->m_default_tile_info.tccp_info[0].numresolutions);
  opj_destroy_cstr_info(&info);
  return levels;
}

uint32_t Side(uint32_t a0, uint32_t a1, uint32_t r) {
  const auto up = [r](uint32_t v) { return uint32_t((uint64_t(v) + (uint64_t(1) << r) - 1) >> r); };
  return up(a1) - up(a0);
}

struct Attempt {
  opj_stream_t* stream = nullptr;
  opj_codec_t* codec = nullptr;
  opj_image_t* image = nullptr;
  ~Attempt() {
    if (image) opj_image_destroy(image);
    if (codec) opj_destroy_codec(codec);
    if (stream) opj_stream_destroy(stream);
  }
};

// mayEndEarly: the stream may end after the kept levels' packets. ended tells the caller it did,
// so a failure can be tried again over the whole stream.
// claim: the format table's reading of the same bytes, or null.
bool DecodeWithFormat(const uint8_t* data, size_t size, OPJ_CODEC_FORMAT format, uint32_t maxW, uint32_t maxH,
                      ImageData& out, const CancelToken* token, double& conversionMs, bool mayEndEarly,
                      bool& ended, const plat::formats::J2kClaim* claim) {
  ended = false;
  Attempt at;
  // Reads larger than the stream's buffer go straight into OpenJPEG's own buffers, so a small
  // buffer spares a copy of the whole file.
  at.stream = opj_stream_create(std::min<size_t>(size, j2k::kStreamBuffer), OPJ_TRUE);
  if (!at.stream) return false;
  auto* record = new (std::nothrow) j2k::MemoryStream{data, uint64_t(size), 0};
  if (!record) return false;
  opj_stream_set_user_data(at.stream, record, ReleaseStream);
  opj_stream_set_user_data_length(at.stream, size);
  opj_stream_set_read_function(at.stream, j2k::StreamRead);
  opj_stream_set_skip_function(at.stream, j2k::StreamSkip);
  opj_stream_set_seek_function(at.stream, j2k::StreamSeek);
  at.codec = opj_create_decompress(format);
  if (!at.codec) return false;
  opj_set_error_handler(at.codec, OpjErrorCallback, nullptr);
  opj_set_warning_handler(at.codec, OpjQuietCallback, nullptr);
  opj_set_info_handler(at.codec, OpjQuietCallback, nullptr);
  opj_dparameters_t params;
  opj_set_default_decoder_parameters(&params);
  if (!opj_setup_decoder(at.codec, &params)) return false;
  // OpenJPEG takes its thread count only before the header is read.
  opj_codec_set_threads(at.codec, int(j2k::ThreadsFor(maxW, maxH, std::thread::hardware_concurrency())));
  if (!opj_read_header(at.stream, at.codec, &at.image) || !at.image) return false;
  if (IsStale(token)) return false;
  const opj_image_t* im = at.image;
  if (im->x1 <= im->x0 || im->y1 <= im->y0) return false;
  // Size the result from the header, before OpenJPEG allocates anything for the pixels.
  const uint32_t fullW = im->x1 - im->x0, fullH = im->y1 - im->y0;
  // A claim beyond the buffer rule is refused even when a reduced resolution would fit: OpenJPEG
  // still walks the full tile grid, and a short codestream with such a claim is a hostile one.
  if (SafeCalcImageBuffer(fullW, fullH) == 0) {
    perf::Log("decode", "j2k refused %ux%u", fullW, fullH);
    return false;
  }
  const uint32_t reduce = j2k::ReduceFor(fullW, fullH, ResolutionLevels(at.codec), maxW, maxH,
                                         ImageDecodeBudgetBytes());
  const uint32_t w = Side(im->x0, im->x1, reduce), h = Side(im->y0, im->y1, reduce);
  const uint64_t bytes = SafeCalcImageBuffer(w, h);
  const uint64_t budget = ImageDecodeBudgetBytes();
  // OpenJPEG holds a 32-bit sample of every component beside the result, also of those past
  // the fourth that the result does not show.
  const uint64_t held = bytes + bytes * uint64_t(im->numcomps);
  if (bytes == 0 || (budget != 0 && held > budget)) {
    perf::Log("decode", "j2k refused %ux%u (reduce %u)", w, h, reduce);
    return false;
  }
  if (reduce != 0 && !opj_set_decoded_resolution_factor(at.codec, reduce)) return false;
  if (reduce != 0 && mayEndEarly) {
    // Where the kept levels' packets come first, the stream ends after them: OpenJPEG then
    // neither copies nor parses the packets of the levels it drops. It takes such an end only
    // when it is not strict about streams ending early, and the end must lie past the bytes
    // its header reads buffered.
    const size_t kept = j2k::KeptLevelsEnd(data, size, reduce, claim);
    if (kept != 0 && kept < size && kept >= record->position) {
      record->size = kept;
      opj_stream_set_user_data_length(at.stream, kept);
      opj_decoder_set_strict_mode(at.codec, OPJ_FALSE);
      // A failure here is not the file's: the whole stream is decoded again, and reports its own.
      opj_set_error_handler(at.codec, OpjQuietCallback, nullptr);
      ended = true;
    }
  }
  if (!opj_decode(at.codec, at.stream, at.image) || !opj_end_decompress(at.codec, at.stream)) return false;
  if (IsStale(token)) return false;
  ImageData made;
  if (!ConvertToBgra(at.image, made, token, conversionMs)) return false;
  made.originalWidth = fullW;
  made.originalHeight = fullH;
  out = std::move(made);
  return true;
}

}  // namespace

bool J2kDecoder::DecodeMemory(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode,
                              ImageData& out, const CancelToken* token) {
  conversionMs = 0.0;
  const PictureHeader* read = TakenHeader(data, size);
  if (!data || size == 0) return false;
  // A full-quality request keeps every resolution level.
  if (mode == ScaleMode::FullQuality) maxW = maxH = 0;
  const plat::formats::J2kClaim* claim = read ? &read->j2k : nullptr;
  const auto decode = [&](OPJ_CODEC_FORMAT format) {
    bool ended = false;
    if (DecodeWithFormat(data, size, format, maxW, maxH, out, token, conversionMs, true, ended, claim)) return true;
    if (!ended || IsStale(token)) return false;
    return DecodeWithFormat(data, size, format, maxW, maxH, out, token, conversionMs, false, ended, claim);
  };
  if (size >= 4 && data[0] == 0xFF && data[1] == 0x4F && data[2] == 0xFF && data[3] == 0x51)
    return decode(OPJ_CODEC_J2K);
  if (decode(OPJ_CODEC_JP2)) return true;
  if (IsStale(token)) return false;
  return decode(OPJ_CODEC_J2K);
}

}  // namespace pellcore
