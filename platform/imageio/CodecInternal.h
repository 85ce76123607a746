// The per-format readers behind plat::ImageSource. Each turns its bytes into images of
// premultiplied BGRA8 in sRGB at the size asked for (the full size or a reduction).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/formats/FrameRect.h"
#include "platform/graphics/Image.h"
#include "platform/imageio/ImageProperties.h"

namespace plat::imageio {

class Codec {
 public:
  virtual ~Codec() = default;
  virtual const char* Type() const = 0;
  virtual size_t Count() const = 0;
  virtual size_t Primary() const { return 0; }
  virtual SourceProperties Properties() const { return {}; }
  virtual std::optional<ImageProperties> PropertiesAt(size_t index) const = 0;
  // Image index at outW x outH (at most its size, same proportions). Null on failure or when
  // a buffer would break the engine's limits.
  virtual ImageRef Decode(size_t index, uint32_t outW, uint32_t outH) = 0;
  // The thumbnail stored in the file for that image, at its own size, or null.
  virtual ImageRef EmbeddedThumbnail(size_t index) { return nullptr; }
  // An HDR rendition (float RGBA, extended linear sRGB), or null when there is none.
  virtual ImageRef DecodeHdr(size_t index) { return nullptr; }
  // Frame rectangles of an animation whose frames are all opaque or fully transparent
  // pixels laid over the canvas (GIF); empty for any other.
  virtual std::vector<formats::FrameRect> FrameRects() const { return {}; }
  // The rectangle (x, y, w, h), inside the canvas, of the canvas after frame index, into dst
  // (rows of stride bytes). False when the format gives no such regions or a buffer breaks the limits.
  virtual bool CopyCanvasRegion(size_t index, uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint8_t* dst,
                                size_t stride) {
    return false;
  }
  // The bytes are a read-only mapping of a file: a reader may give back the pages it has
  // passed (touching them again reads them from the file).
  void SetBytesAreFileMapping() { fileMapping_ = true; }

 protected:
  bool fileMapping_ = false;
};

// Gives back the whole pages of a read-only file mapping from done up to end, and moves done
// past them; nothing when mapped is false.
void DropPagesBehind(bool mapped, const uint8_t*& done, const uint8_t* end);

// Each returns null when the bytes are not of its format (after a sniff by the caller).
std::unique_ptr<Codec> OpenJpeg(const uint8_t* data, size_t size);
std::unique_ptr<Codec> OpenPng(const uint8_t* data, size_t size);
std::unique_ptr<Codec> OpenGif(const uint8_t* data, size_t size);
std::unique_ptr<Codec> OpenTiff(const uint8_t* data, size_t size);
std::unique_ptr<Codec> OpenBmpIco(const uint8_t* data, size_t size, const char* type);

// A BGRA8 premultiplied sRGB output bitmap, allocated within the engine's limits.
struct Bitmap {
  std::unique_ptr<uint8_t[]> pixels;
  uint32_t width = 0;
  uint32_t height = 0;
  size_t stride() const { return size_t(width) * 4; }
  uint8_t* row(uint32_t y) { return pixels.get() + size_t(y) * stride(); }
  // False when the size breaks the limits or memory runs out. Pixels start zeroed.
  bool Allocate(uint32_t w, uint32_t h);
  ImageRef ToImage();
};

// Reduces top-down rows of premultiplied BGRA8 to an output bitmap while they arrive, by
// averaging boxes; the output is never larger than the input.
class RowScaler {
 public:
  bool Start(uint32_t srcW, uint32_t srcH, Bitmap* out);
  // Row y of the source (rows come in order; skipped rows count as transparent).
  void PutRow(uint32_t y, const uint8_t* bgra);
  void Finish();

 private:
  void FlushTo(uint32_t y);
  void EmitRow();
  uint32_t srcW_ = 0, srcH_ = 0;
  Bitmap* out_ = nullptr;
  bool direct_ = false;
  std::vector<uint32_t> xStart_;
  std::vector<uint64_t> acc_;
  uint32_t outRow_ = 0;     // output row being accumulated
  uint32_t rowEnd_ = 0;     // first source row after the current output row's box
  uint32_t rowBegin_ = 0;
  uint32_t nextSrc_ = 0;    // next source row expected
};

// Thumbnail size: the longest side becomes maxPixel (never enlarged), the other keeps the
// proportion (at least 1).
void FitSize(uint32_t w, uint32_t h, uint32_t maxPixel, uint32_t& outW, uint32_t& outH);

// Off: GIF frames drawn in order are decoded only on the drawing thread, none ahead (tests
// compare the two roads).
void SetGifDecodeAheadForTesting(bool on);
// Called on a helper before it decodes frame `frame` ahead; what it throws stands for the
// helper's own work failing (null: none).
void SetGifHelperHookForTesting(void (*hook)(size_t frame));
// Tests only: the drawing thread waits for a frame already queued for the helpers instead of
// decoding it itself, so the helpers see every frame they were given.
void SetGifAwaitHelpersForTesting(bool on);

}  // namespace plat::imageio
