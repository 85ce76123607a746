#include "core/decoders/modules/raw/LibRawDecoder.h"

#include <libraw/libraw.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/SourceRead.h"
#include "core/decoders/JpegDecoder.h"

namespace pellcore {
namespace {

// LibRaw's own allocations for the sensor data are held to the decode budget.
unsigned MaxRawMemoryMb() {
  const uint64_t mb = ImageDecodeBudgetBytes() >> 20;
  return unsigned(std::clamp<uint64_t>(mb, 1, 3072));
}

// The most sensor pixels one byte of a file can carry (a deflated floating-point DNG comes
// nearest; lossless JPEG needs a bit a pixel): a header claiming more has no data for them.
constexpr uint64_t kMostRawPixelsPerByte = 1024;

// A processor that notes where LibRaw reports data it cannot read (a short or corrupt
// stream). LibRaw's own handler prints to standard error; this one logs to the diagnostic log.
class TrackedRaw final : public LibRaw {
 public:
  TrackedRaw() : LibRaw(0) {}
  bool damaged = false;
};

void OnDataError(void* context, const char* file, const int offset) {
  if (auto* p = static_cast<TrackedRaw*>(context)) p->damaged = true;
  if (offset < 0) perf::Log("decode", "libraw %s: Unexpected end of file", file ? file : "?");
  else perf::Log("decode", "libraw %s: Corrupt data near 0x%x", file ? file : "?", unsigned(offset));
}

// The bytes in memory, as open_buffer reads them, clearing the sensor buffer when LibRaw
// first touches the data after making it: a decoder that stops early (a damaged lossless
// JPEG tile ends its loop unreported) leaves zeros there instead of whatever the heap held.
class ClearingBufferStream final : public LibRaw_buffer_datastream {
 public:
  ClearingBufferStream(const uint8_t* data, size_t size)
      : LibRaw_buffer_datastream(const_cast<uint8_t*>(data), size) {}
  void Arm(LibRaw* processor) { armed_ = processor; }
  LibRaw* owner = nullptr;
  int read(void* ptr, size_t sz, size_t nmemb) override {
    Clear();
    return LibRaw_buffer_datastream::read(ptr, sz, nmemb);
  }
  int seek(INT64 o, int whence) override {
    Clear();
    return LibRaw_buffer_datastream::seek(o, whence);
  }
  int get_char() override {
    Clear();
    return LibRaw_buffer_datastream::get_char();
  }
  char* gets(char* s, int sz) override {
    Clear();
    return LibRaw_buffer_datastream::gets(s, sz);
  }
  int scanf_one(const char* fmt, void* val) override {
    Clear();
    return LibRaw_buffer_datastream::scanf_one(fmt, val);
  }

 private:
  void Clear() {
    LibRaw* p = armed_;
    if (!p) return;
    armed_ = nullptr;
    libraw_rawdata_t& r = p->imgdata.rawdata;
    const uint64_t pixels = uint64_t(p->imgdata.sizes.raw_width) * p->imgdata.sizes.raw_height;
    uint64_t bytes = 0;
    if (!r.raw_alloc) return;
    if (r.raw_alloc == r.raw_image) bytes = pixels * sizeof(r.raw_image[0]);
    else if (r.raw_alloc == r.color4_image) bytes = pixels * sizeof(r.color4_image[0]);
    else if (r.raw_alloc == r.color3_image) bytes = pixels * sizeof(r.color3_image[0]);
    if (bytes) std::memset(r.raw_alloc, 0, size_t(bytes));
  }
  LibRaw* armed_ = nullptr;
};

int OnProgress(void* context, enum LibRaw_progress stage, int iteration, int) {
  // Called as unpack starts, before it allocates; the stream clears at its next access.
  if (stage == LIBRAW_PROGRESS_LOAD_RAW && iteration == 0 && context) {
    auto* stream = static_cast<ClearingBufferStream*>(context);
    stream->Arm(stream->owner);
  }
  return 0;
}

// The processor and its stream; LibRaw keeps a pointer to the stream, which outlives it.
struct Processor {
  std::unique_ptr<ClearingBufferStream> stream;
  std::unique_ptr<TrackedRaw> raw;
  LibRaw* operator->() const { return raw.get(); }
  LibRaw& operator*() const { return *raw; }
  explicit operator bool() const { return bool(raw); }
};

Processor NewProcessor() {
  Processor p;
  p.raw.reset(new (std::nothrow) TrackedRaw);
  if (!p.raw) return {};
  p.raw->imgdata.params.max_raw_memory_mb = MaxRawMemoryMb();
  p.raw->set_dataerror_handler(OnDataError, p.raw.get());
  return p;
}

// LibRaw reported data it could not read since the processor was made.
bool DataDamaged(const LibRaw& p) {
  const auto* tracked = dynamic_cast<const TrackedRaw*>(&p);
  return tracked && tracked->damaged;
}

// The sensor the header claims could be in a file of this size.
bool RawFitsFile(LibRaw& p, uint64_t fileSize) {
  const uint64_t pixels = uint64_t(p.imgdata.sizes.raw_width) * p.imgdata.sizes.raw_height;
  return pixels / kMostRawPixelsPerByte <= fileSize;
}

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

Processor OpenProcessor(const uint8_t* data, size_t size) {
  Processor p = NewProcessor();
  if (!p) return {};
  p.stream.reset(new (std::nothrow) ClearingBufferStream(data, size));
  if (!p.stream) return {};
  p.stream->owner = p.raw.get();
  p->set_progress_handler(OnProgress, p.stream.get());
  if (p->open_datastream(p.stream.get()) != LIBRAW_SUCCESS) return {};
  return p;
}

// A file read on demand, answering exactly as LibRaw's memory stream does over the same
// bytes (clamped seeks, rounded item counts), so opening from it sees what open_buffer sees.
// A read error or a file that shrank reads as its end.
class FileStream final : public LibRaw_abstract_datastream {
 public:
  FileStream(int fd, uint64_t size) : fd_(fd), size_(size) {}
  int valid() override { return fd_ >= 0; }
  int read(void* ptr, size_t sz, size_t nmemb) override {
    if (sz == 0 || nmemb == 0) return 0;
    const uint64_t want = nmemb > (UINT64_MAX / sz) ? UINT64_MAX : uint64_t(sz) * nmemb;
    const uint64_t n = std::min(want, size_ - pos_);
    const uint64_t got = Copy(static_cast<uint8_t*>(ptr), n);
    return int((got + sz - 1) / sz);
  }
  int seek(INT64 o, int whence) override {
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return 0;
    const int64_t size = int64_t(size_);
    const int64_t base = whence == SEEK_CUR ? int64_t(pos_) : whence == SEEK_END ? size : 0;
    if (o < -base) pos_ = 0;
    else if (o > size - base) pos_ = size_;
    else pos_ = uint64_t(base + o);
    return 0;
  }
  INT64 tell() override { return INT64(pos_); }
  INT64 size() override { return INT64(size_); }
  int get_char() override {
    if (pos_ >= size_ || !Fill()) return -1;
    return buffer_[pos_++ - bufferStart_];
  }
  char* gets(char* s, int sz) override {
    if (!s || sz <= 0 || pos_ >= size_) return nullptr;
    int i = 0;
    while (i < sz - 1) {
      const int c = get_char();
      if (c < 0) break;
      s[i++] = char(c);
      if (c == '\n') break;
    }
    s[i] = 0;
    return s;
  }
  int scanf_one(const char* fmt, void* val) override {
    if (pos_ > size_) return 0;
    char text[40] = {};
    const uint64_t start = pos_;
    Copy(reinterpret_cast<uint8_t*>(text), std::min<uint64_t>(sizeof(text) - 1, size_ - pos_));
    pos_ = start;  // sscanf decides how far the number went
    const int r = sscanf(text, fmt, val);
    if (r > 0) {
      for (int n = 1; pos_ < size_; ++n) {
        ++pos_;
        const uint64_t at = pos_ - start;
        const char c = at < sizeof(text) - 1 ? text[at] : 0;
        if (c == 0 || c == ' ' || c == '\t' || c == '\n' || n > 24) break;
      }
    }
    return r;
  }
  int eof() override { return pos_ >= size_; }
  void* make_jas_stream() override { return nullptr; }
  int jpeg_src(void*) override { return -1; }

 private:
  static constexpr size_t kBuffer = 65536;

  // The buffer holds pos_ afterwards, unless the file ends or fails there.
  bool Fill() {
    if (pos_ >= bufferStart_ && pos_ < bufferStart_ + bufferLen_) return true;
    bufferStart_ = pos_;
    bufferLen_ = 0;
    const size_t want = size_t(std::min<uint64_t>(kBuffer, size_ - pos_));
    while (bufferLen_ < want) {
      const ssize_t n = pread(fd_, buffer_ + bufferLen_, want - bufferLen_, off_t(pos_ + bufferLen_));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      bufferLen_ += size_t(n);
    }
    return bufferLen_ > 0;
  }
  // Copies up to n bytes from pos_ on; fewer when the file ends early or a read fails.
  uint64_t Copy(uint8_t* dst, uint64_t n) {
    uint64_t done = 0;
    while (done < n) {
      if (n - done >= kBuffer) {
        const ssize_t r = pread(fd_, dst + done, size_t(std::min<uint64_t>(n - done, 1u << 30)), off_t(pos_));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += uint64_t(r);
        pos_ += uint64_t(r);
        continue;
      }
      if (!Fill()) break;
      const uint64_t k = std::min<uint64_t>(n - done, bufferStart_ + bufferLen_ - pos_);
      std::memcpy(dst + done, buffer_ + (pos_ - bufferStart_), size_t(k));
      done += k;
      pos_ += k;
    }
    return done;
  }

  int fd_;
  uint64_t size_;
  uint64_t pos_ = 0;
  uint64_t bufferStart_ = 0;
  size_t bufferLen_ = 0;
  uint8_t buffer_[kBuffer];
};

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
  // Sample i sits at (i % width, i / width); the position moves on by the step rather than
  // being divided out per sample.
  uint64_t row = 0, col = 0;
  for (uint64_t i = 0; i < n; i += step) {
    const uint8_t* px = image.pixels.get() + row * image.stride + col * 4;
    sum += uint64_t(std::max({px[0], px[1], px[2]}) - std::min({px[0], px[1], px[2]}));
    ++samples;
    col += step;
    if (col >= image.width) {
      row += col / image.width;
      col %= image.width;
    }
  }
  return samples > 0 && 2 * sum < 3 * samples;
}

}  // namespace raw

bool DecodeThumbFromProcessor(LibRaw& p, uint32_t maxW, uint32_t maxH, ScaleMode mode, ImageData& out,
                              const CancelToken* token) {
  const FullSize full = ComputeFullSize(p);
  const int flip = p.imgdata.sizes.flip;
  if (p.unpack_thumb() != LIBRAW_SUCCESS || DataDamaged(p)) return false;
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

namespace {

// The size the full route delivers: the developed size, turned for flips 5 to 7.
FullSize DevelopedSize(LibRaw& p) {
  FullSize full = ComputeFullSize(p);
  if ((p.imgdata.sizes.flip & 4) && !full.unadjusted) std::swap(full.w, full.h);
  return full;
}

// The embedded preview when it serves the box: large enough against the developed size or
// covering the box, and not a colour camera's grey placeholder. preview keeps what was
// decoded either way (the full route falls back to it).
bool DecodeAcceptedPreview(LibRaw& p, const FullSize& full, uint32_t maxW, uint32_t maxH, ScaleMode mode,
                           ImageData& preview, const CancelToken* token, bool logDemotion) {
  if (!DecodeThumbFromProcessor(p, maxW, maxH, mode, preview, token)) return false;
  const uint32_t longPreview = std::max(preview.width, preview.height);
  const uint32_t longFull = std::max(full.w, full.h);
  bool accepted = (full.w == 0 && full.h == 0) || preview.originalWidth == 0 ||
                  uint64_t(longPreview) * 2 >= longFull;
  if (!accepted) {
    accepted = mode == ScaleMode::DisplayTarget ? preview.CoversFitBox(maxW, maxH)
                                                : maxW != 0 && preview.width >= maxW && preview.height >= maxH;
  }
  const int colors = p.imgdata.idata.colors;
  if (accepted && colors > 2 && raw::IsGreyPreview(preview)) {
    if (logDemotion)
      perf::Log("decode", "raw-preview gray-demote %ux%u colors=%d", preview.width, preview.height, colors);
    accepted = false;
  }
  return accepted;
}

}  // namespace

bool LibRawDecoder::DecodeAcceptedPreviewFile(int fd, uint64_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode,
                                              ImageData& out, const CancelToken* token) {
  if (fd < 0 || size == 0 || (maxW == 0 && maxH == 0)) return false;
  // The stream outlives the processor, which only borrows it.
  std::unique_ptr<FileStream> stream(new (std::nothrow) FileStream(fd, size));
  if (!stream) return false;
  Processor p = NewProcessor();
  if (!p || p->open_datastream(stream.get()) != LIBRAW_SUCCESS) return false;
  ImageData preview;
  // The full route's own log line tells of a demoted preview when it runs.
  if (!DecodeAcceptedPreview(*p, DevelopedSize(*p), maxW, maxH, mode, preview, token, false)) return false;
  out = std::move(preview);
  return true;
}

bool LibRawDecoder::DecodeMemory(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode,
                                 ImageData& out, const CancelToken* token) {
  conversionMs = 0;
  if (!data || size == 0) return false;
  Processor p = OpenProcessor(data, size);
  if (!p) return false;
  const FullSize full = DevelopedSize(*p);
  const bool box = maxW != 0 || maxH != 0;

  ImageData preview;
  if (box && DecodeAcceptedPreview(*p, full, maxW, maxH, mode, preview, token, true)) {
    out = std::move(preview);
    return true;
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
    if (need == 0 || need > ImageDecodeBudgetBytes() || !RawFitsFile(*p, size)) return fallback();
  }
  // Sensor data LibRaw could not read leaves its buffer partly unwritten: nothing is drawn
  // from it.
  if (p->unpack() != LIBRAW_SUCCESS || DataDamaged(*p) || IsStale(token)) return fallback();
  if (p->dcraw_process() != LIBRAW_SUCCESS || DataDamaged(*p) || IsStale(token)) return fallback();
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
  Processor p = OpenProcessor(data, size);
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
