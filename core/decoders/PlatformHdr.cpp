/*
 * Tells from the bytes whether a JPEG or HEIF carries a gain map, and turns the platform codec's
 * HDR picture into an image's side channel. BuildSideChannelFromSource checks the picture, sets up
 * a BandBatcher and hands FetchRow to hdr::BuildSideChannel as its source of upright float rows.
 * FetchRow serves rows from one of two batch buffers while a thread fills the other through
 * RenderBatch, which splits a batch into parallel bands. Rising row order suits it, since the
 * batch drawn ahead is the one that follows. DecodeGainMapContainerLinear bypasses all this and
 * asks the HEIF module.
 */
#include "core/decoders/PlatformHdr.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <thread>
#include <vector>

#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/color/HdrSideChannel.h"
#include "core/decoders/DecoderModules.h"
#include "core/decoders/modules/heif/HeifTable.h"
#include "platform/imageio/ImageSource.h"
#include "platform/formats/JpegMarkers.h"

namespace pellcore {
namespace machdr {
namespace {

constexpr std::string_view kGainMapNs = "http://ns.adobe.com/hdr-gain-map/1.0/";
constexpr size_t kHeifProbeBytes = 262144;
constexpr uint32_t kMaxHdrSide = 16384;

bool SegmentsHaveMarker(const plat::formats::JpegMarkers& mk) {
  if (mk.isoUrnInHead) return true;
  for (std::string_view x : mk.xmp)
    // x is the payload after the 29-byte signature.
    if ((x.size() + 29 > 36 && x.find(kGainMapNs) != std::string_view::npos) ||
        x.find("hdrgm:") != std::string_view::npos)
      return true;
  return false;
}

// Runs task(0..count-1) at once, the first on the calling thread; a task whose thread cannot
// start runs here too.
template <class Task>
void RunConcurrently(uint32_t count, Task&& task) {
  std::vector<std::thread> threads;
  // A failed reserve is harmless: emplace_back below then grows the vector itself or throws into
  // its own handler.
  try {
    threads.reserve(count > 0 ? count - 1 : 0);
  } catch (const std::bad_alloc&) {
  }
  // Tasks from inline_from up have no thread. With count 8 and a failed start at j = 5, threads
  // run 1 to 4 and this thread runs 0, 5, 6 and 7.
  uint32_t inline_from = count;
  for (uint32_t j = 1; j < count; ++j) {
    try {
      threads.emplace_back(task, j);
    } catch (...) {
      inline_from = j;
      break;
    }
  }
  if (count > 0) task(0);
  for (uint32_t j = inline_from; j < count; ++j) task(j);
  // The tasks hold the caller's locals by reference, so no thread may outlive this call.
  for (auto& t : threads) t.join();
}

// Two batch buffers used in turn, plus a scratch buffer for orientations 5 to 8. While prefetch
// runs, it owns the buffer that is not current together with that buffer's batchStart and batchOk;
// FetchRow reads those only after Wait, which is why there is no lock.
struct BandBatcher {
  plat::ImageRef image;
  uint32_t outWidth = 0, outHeight = 0;
  uint32_t imageWidth = 0, imageHeight = 0;
  uint32_t orientation = 1;
  uint32_t rowsPerBand = 0, bandsPerBatch = 0, rowsPerBatch = 0;
  std::unique_ptr<float[]> buffers[3];
  // First output row held by each buffer; -1 marks it empty.
  int32_t batchStart[2] = {-1, -1};
  bool batchOk[2] = {false, false};
  std::thread prefetch;  // joining it is waiting for the group
  int current = 0;
  bool prefetchPending = false;
  bool failed = false;

  // The thread reads image and writes buffers, so it has to end before the members are destroyed.
  ~BandBatcher() { Wait(); }
  void Wait() {
    if (prefetch.joinable()) prefetch.join();
  }
  float* Row(int k, uint32_t y) const { return buffers[k].get() + size_t(y) * outWidth * 4; }
};

// Copies the crop (x, y, w, rows) of the float picture into dst; rowFloats 0 = w x 4.
bool DrawUpright(const plat::Image& picture, float* dst, uint32_t w, uint32_t rows, size_t rowFloats, uint32_t cx,
                 uint32_t cy) {
  // The copy below moves 16 bytes per pixel, which is right only for four floats.
  if (picture.pixelFormat() != plat::PixelFormat::kRGBAFloatPremultiplied) return false;
  if (uint64_t(cx) + w > picture.width() || uint64_t(cy) + rows > picture.height()) return false;
  if (rowFloats == 0) rowFloats = size_t(w) * 4;
  for (uint32_t r = 0; r < rows; ++r)
    std::memcpy(dst + r * rowFloats, picture.row(cy + r) + size_t(cx) * 16, size_t(w) * 16);
  return true;
}

// count must be at least 1, as count - 1 wraps at 0. On one row this mirrors it; on a whole band
// it turns the band by 180 degrees.
void ReversePixels(float* p, size_t count) {
  for (size_t i = 0, j = count - 1; i < j; ++i, --j)
    for (int c = 0; c < 4; ++c) std::swap(p[i * 4 + c], p[j * 4 + c]);
}

// Draws the batch starting at output row y0, which must be below outHeight, into buffer k. The
// last batch may be short: 300 rows in batches of 128 leave n = 44 at y0 = 256.
bool RenderBatch(BandBatcher& b, int k, uint32_t y0) {
  bool ok = true;
  const uint32_t n = std::min(b.outHeight - y0, b.rowsPerBatch);
  const uint32_t o = b.orientation;
  const uint32_t W = b.imageWidth, H = b.imageHeight;
  if (o <= 4) {
    // char and not bool: vector<bool> packs its bits, so threads writing neighbouring entries
    // would race.
    std::vector<char> bandOk(b.bandsPerBatch, 1);
    RunConcurrently(b.bandsPerBatch, [&](uint32_t j) {
      const uint32_t row0 = y0 + j * b.rowsPerBand;
      if (row0 >= b.outHeight || j * b.rowsPerBand >= n) return;
      const uint32_t rows = std::min(b.outHeight - row0, b.rowsPerBand);
      float* dst = b.Row(k, j * b.rowsPerBand);
      // Orientations 3 and 4 take rows from the bottom up. With H = 100 and 16-row bands, the
      // first band reads stored rows 84 to 99 and the last one, 4 rows long, starts at row 0.
      const uint32_t cy = (o <= 2) ? row0 : H - row0 - rows;
      if (!DrawUpright(*b.image, dst, W, rows, 0, 0, cy)) {
        bandOk[j] = 0;
        return;
      }
      if (o == 2) {
        for (uint32_t r = 0; r < rows; ++r) ReversePixels(dst + size_t(r) * W * 4, W);
      } else if (o == 3) {
        ReversePixels(dst, size_t(rows) * W);
      } else if (o == 4) {
        for (uint32_t r = 0; r < rows / 2; ++r)
          std::swap_ranges(dst + size_t(r) * W * 4, dst + size_t(r + 1) * W * 4, dst + size_t(rows - 1 - r) * W * 4);
      }
    });
    for (char c : bandOk) ok = ok && c;
  } else {
    // The n output rows are n columns of the stored picture, drawn into the scratch first.
    const uint32_t x0 = (o == 5 || o == 6) ? y0 : W - y0 - n;
    // The scratch picture is n wide and H high. It fits because outWidth equals H for these
    // orientations and n is at most rowsPerBatch.
    float* scratch = b.buffers[2].get();
    const uint32_t slices = std::max<uint32_t>(1, std::min(H, b.bandsPerBatch));
    // Rounding up can leave slices with nothing to do: H = 5 in 4 slices gives 2, 2, 1 and none,
    // hence the row >= H test.
    const uint32_t perSlice = (H + slices - 1) / slices;
    std::vector<char> sliceOk(slices, 1);
    RunConcurrently(slices, [&](uint32_t s) {
      const uint32_t row = s * perSlice;
      if (row >= H) return;
      const uint32_t rows = std::min(perSlice, H - row);
      if (!DrawUpright(*b.image, scratch + size_t(row) * n * 4, n, rows, size_t(n) * 4, x0, row)) sliceOk[s] = 0;
    });
    for (char c : sliceOk) ok = ok && c;
    if (ok) {
      RunConcurrently(b.bandsPerBatch, [&](uint32_t j) {
        const uint32_t first = j * b.rowsPerBand;
        if (first >= n) return;
        const uint32_t last = std::min(n, first + b.rowsPerBand);
        // Eight output rows at a time, so each step reads up to eight adjacent scratch pixels
        // instead of jumping a whole scratch row for every pixel.
        for (uint32_t ty = first; ty < last; ty += 8) {
          const uint32_t tyEnd = std::min(last, ty + 8);
          for (uint32_t X = 0; X < b.outWidth; ++X) {
            const uint32_t srow = (o == 5 || o == 8) ? X : H - 1 - X;
            for (uint32_t Y = ty; Y < tyEnd; ++Y) {
              // Orientation 8 with W = 100, y0 = 0 and n = 16 has x0 = 84, so output row 0 takes
              // scratch column 15, which is stored column 99.
              const uint32_t scol = (o == 5 || o == 6) ? Y : n - 1 - Y;
              std::memcpy(b.Row(k, Y) + size_t(X) * 4, scratch + (size_t(srow) * n + scol) * 4, 16);
            }
          }
        }
      });
    }
  }
  // Set on failure too, so that FetchRow finds the batch and then sees batchOk false.
  b.batchStart[k] = int32_t(y0);
  b.batchOk[k] = ok;
  return ok;
}

// A returned row stays valid until a row outside its batch is asked for, because its buffer is
// then given to the next batch. Calls must not overlap.
const float* FetchRow(void* context, uint32_t y) {
  auto* b = static_cast<BandBatcher*>(context);
  if (b->failed || y >= b->outHeight) return nullptr;
  auto covers = [b](int k, uint32_t row) {
    return b->batchStart[k] >= 0 && row >= uint32_t(b->batchStart[k]) &&
           row < uint32_t(b->batchStart[k]) + b->rowsPerBatch;
  };
  if (covers(b->current, y)) return b->Row(b->current, y - uint32_t(b->batchStart[b->current]));
  if (b->prefetchPending) {
    b->Wait();
    b->prefetchPending = false;
  }
  // With 128-row batches, row 0 is drawn into buffer 1 and rows from 128 are drawn ahead into
  // buffer 0. Asking for row 128 makes buffer 0 current and gives buffer 1 to row 256.
  const int other = 1 - b->current;
  if (!covers(other, y)) {
    if (!RenderBatch(*b, other, y)) {
      b->failed = true;
      return nullptr;
    }
  }
  if (!b->batchOk[other]) {
    b->failed = true;
    return nullptr;
  }
  b->current = other;
  const int old = 1 - b->current;
  b->batchStart[old] = -1;
  const uint32_t next = uint32_t(b->batchStart[b->current]) + b->rowsPerBatch;
  if (next < b->outHeight) {
    try {
      b->prefetch = std::thread([b, old, next] { RenderBatch(*b, old, next); });
      b->prefetchPending = true;
    } catch (...) {
      // No thread: the batch is drawn when it is needed.
    }
  }
  return b->Row(b->current, y - uint32_t(b->batchStart[b->current]));
}

double SinceMs(double t0) { return QpcNowMs() - t0; }

}  // namespace

namespace detail {

uint32_t RowsPerBand(uint32_t outWidth, uint32_t outHeight) {
  // About 1 MiB of pixels at 16 bytes each: width 4000 gives 1048576 / 64000 = 16 rows. The width
  // must not be 0.
  const uint32_t rows = outWidth <= 8192 ? 1048576u / (outWidth * 16u) : 8u;
  return std::min(rows, outHeight);
}

bool AxesContradict(uint64_t ow, uint64_t oh, uint64_t sw, uint64_t sh) {
  // Each picture must be over 5% longer on the opposite axis: 4000x3000 contradicts 3000x4000,
  // while 1000x1040 is too close to square to contradict anything.
  return (ow * 100 > oh * 105 && sh * 100 > sw * 105) || (oh * 100 > ow * 105 && sw * 100 > sh * 105);
}

}  // namespace detail

bool HdrDecodeAvailable() { return plat::CurrentSystemVersion().major >= 14; }

bool ProbeJpegGainMap(const uint8_t* data, size_t size) {
  if (!data || size <= 3 || data[0] != 0xFF || data[1] != 0xD8) return false;
  plat::formats::JpegMarkers primary;
  plat::formats::ReadJpegMarkers(data, size, primary);  // the facts stand without a frame header
  if (SegmentsHaveMarker(primary)) return true;
  // The offset counts from the start of data, and 0 means there is no second image.
  if (!primary.mpfSecondOffset || primary.mpfSecondOffset >= size) return false;
  plat::formats::JpegMarkers second;
  plat::formats::ReadJpegMarkers(data + primary.mpfSecondOffset, size - primary.mpfSecondOffset, second);
  return SegmentsHaveMarker(second);
}

bool ProbeHeifGainMap(const uint8_t* data, size_t size) {
  if (!data || size < 16 || std::memcmp(data + 4, "ftyp", 4) != 0) return false;
  const std::string_view head(reinterpret_cast<const char*>(data), std::min(size, kHeifProbeBytes));
  // A plain byte search, so the four letters match wherever they stand; a hit is a hint, not
  // proof.
  return head.find("tmap") != std::string_view::npos;
}

bool BuildSideChannelFromSource(const plat::ImageSource* source, ImageData& image, float displayBoost,
                                const char* name, const CancelToken* token, int orientation) {
  if (!name) name = "imageio-hdr";
  if (!HdrDecodeAvailable() || !source || source->Count() == 0 || IsStale(token)) return false;
  const double t0 = QpcNowMs();
  plat::ImageOptions options;
  options.decodeRequest = plat::DecodeRequest::kToHDR;
  options.shouldCacheImmediately = true;
  plat::ImageRef picture = source->CreateImageAtIndex(source->PrimaryImageIndex(), options);
  const double decodeMs = SinceMs(t0);
  if (!picture) {
    perf::Log("hdr", "%s FAIL decode", name);
    return false;
  }
  // One of these signs is enough. Without any, the codec gave an SDR picture and no side channel
  // is built from it.
  const bool isHdr = picture->colorSpace().UsesITUR2100TF() || picture->colorSpace().UsesExtendedRange() ||
                     (picture->bitmapInfo().flags & plat::kFloatComponents) != 0;
  if (!isHdr) {
    perf::Log("hdr", "%s no-hdr colorspace (SDR 표시 유지) %.1fms", name, decodeMs);
    return false;
  }
  const float contentHeadroom = plat::CurrentSystemVersion().major >= 15 ? picture->contentHeadroom() : 0.0f;
  const size_t w = picture->width(), h = picture->height();
  if (w < 1 || h < 1 || w > kMaxHdrSide || h > kMaxHdrSide) {
    perf::Log("hdr", "%s skip size %zux%zu", name, w, h);
    return false;
  }
  const int o = orientation >= 1 && orientation <= 8 ? orientation : 1;
  const size_t outW = o <= 4 ? w : h, outH = o <= 4 ? h : w;
  // Skipped when image has no pixels, as there is then nothing to compare with.
  if (image.Valid() && image.width && image.height &&
      detail::AxesContradict(outW, outH, image.width, image.height)) {
    perf::Log("hdr", "%s skip axes hdr %zux%zu (o=%d) vs sdr %ux%u", name, outW, outH, o, image.width, image.height);
    return false;
  }
  if (IsStale(token)) return false;

  BandBatcher b;
  b.image = std::move(picture);
  b.outWidth = uint32_t(outW);
  b.outHeight = uint32_t(outH);
  b.imageWidth = uint32_t(w);
  b.imageHeight = uint32_t(h);
  b.orientation = uint32_t(o);
  b.rowsPerBand = detail::RowsPerBand(b.outWidth, b.outHeight);
  // hardware_concurrency may return 0. The result is between 2 and 16 bands at once.
  uint32_t workers = std::min(std::max(1u, std::thread::hardware_concurrency()), 16u);
  if (workers < 3) workers = 2;
  const uint32_t bands = (b.outHeight + b.rowsPerBand - 1) / b.rowsPerBand;
  // A 4000x3000 upright picture with 8 workers has 188 bands of 16 rows, so a batch is 8 bands or
  // 128 rows, about 8 MB per buffer.
  b.bandsPerBatch = std::max(1u, std::min(bands, workers));
  b.rowsPerBatch = b.bandsPerBatch * b.rowsPerBand;
  const size_t floats = size_t(b.outWidth) * b.rowsPerBatch * 4;
  for (int k = 0; k < (o >= 5 ? 3 : 2); ++k) {
    b.buffers[k].reset(new (std::nothrow) float[floats]);
    if (!b.buffers[k]) return false;
  }
  const bool built = hdr::BuildSideChannel(image, b.outWidth, b.outHeight, 4, FetchRow, &b, nullptr, displayBoost,
                                           false, name, token);
  // The builder can return with a batch still being drawn ahead, for instance when it stops before
  // the last row.
  b.Wait();
  const bool ok = built && !b.failed;
  perf::Log("hdr", "%s %zux%zu o=%d Hc=%.3f roll<=%.2f decode %.1fms total %.1fms ok=%d", name, outW, outH, o,
            contentHeadroom, displayBoost, decodeMs, SinceMs(t0), int(built));
  return ok;
}

bool BuildSideChannelFromMemory(const uint8_t* data, size_t size, ImageData& image, float displayBoost,
                                const char* name, const CancelToken* token, int orientation) {
  if (!HdrDecodeAvailable() || !data || size == 0) return false;
  auto source = plat::ImageSource::CreateWithData(data, size);
  if (!source) return false;
  return BuildSideChannelFromSource(source.get(), image, displayBoost, name, token, orientation);
}

}  // namespace machdr

bool DecodeUltraHdrLinear(const uint8_t* data, size_t size, ImageData& image, float displayBoost,
                          const CancelToken* token) {
  if (!image.Valid()) return false;
  // With 1.0f as the first argument, std::max turns a NaN boost into 1 as well as a low one.
  return machdr::BuildSideChannelFromMemory(data, size, image, std::max(1.0f, displayBoost), "imageio-gainmap",
                                            token, 1);
}

bool DecodeGainMapContainerLinear(const uint8_t* data, size_t size, ImageData& image, float displayBoost,
                                  const CancelToken* token) {
  if (!data || size == 0 || !image.Valid() || image.hdrSide) return false;
  // Probed first, so the module is asked for only when the name turns up.
  if (!machdr::ProbeHeifGainMap(data, size)) return false;
  // The platform codec reads no HEIF here: the HEIF module composes the "tmap" rendition
  // with the ISO 21496-1 code, the gain map turned by the primary's transformations.
  const auto* t = DecoderModule<HeifTable>("heif");
  if (!t) return false;
  return t->heifTmapSideChannel(data, size, image, std::max(1.0f, displayBoost), token);
}

}  // namespace pellcore
