// The decoders' operations beyond the interface and the HDR producers the build holds, and the
// slot a decoder is built in. Which decoder takes which format, and its factory, is the format
// table's (core/loader/ImageFormats.h). An operation whose decoder is not part of the build yet
// answers false, so its road ends as a failed decode and falls back to the platform decoder.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/Pellcore.h"
#include "core/decoders/IDecoder.h"

namespace pellcore {

class IAnimProducer;
struct AnimFrame;

// FreeImage format numbers the loader passes as a hint.
inline constexpr int kFreeImageNoFormat = -1;
inline constexpr int kFreeImageTga = 17;
// Not a FreeImage format: bytes the QOI row sniffed, for the reference QOI decoder.
inline constexpr int kFreeImageQoi = -2;

// Stack room for one decoder; destroys what it holds.
class DecoderSlot {
 public:
  static constexpr size_t kBytes = 256;

  DecoderSlot() = default;
  ~DecoderSlot() { Reset(); }
  DecoderSlot(const DecoderSlot&) = delete;
  DecoderSlot& operator=(const DecoderSlot&) = delete;

  template <class T, class... Args>
  T* Emplace(Args&&... args) {
    static_assert(std::is_base_of_v<IDecoder, T>);
    static_assert(sizeof(T) <= kBytes && alignof(T) <= alignof(std::max_align_t));
    Reset();
    T* made = new (storage_) T(std::forward<Args>(args)...);
    live_ = made;
    return made;
  }
  IDecoder* get() const { return live_; }
  void Reset() {
    if (live_) live_->~IDecoder();
    live_ = nullptr;
  }

 private:
  alignas(std::max_align_t) unsigned char storage_[kBytes];
  IDecoder* live_ = nullptr;
};

// Operations beyond the interface; each answers false while its decoder is not built.
// 16-bit RGBA, not premultiplied, rows of width x 8 bytes.
bool DecodePngRgba16(const uint8_t* data, size_t size, SharedBytes& rgba, uint32_t& width,
                     uint32_t& height, const CancelToken* token);
// The legacy bit-mask road of the DDS decoder held in slot.
bool DecodeDdsLegacyMasked(IDecoder& dds, const uint8_t* data, size_t size, ImageData& out,
                           const CancelToken* token);
bool LoadRawEmbeddedPreview(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH,
                            ImageData& out, const CancelToken* token);
// A camera RAW's embedded preview from an open file, when a decode of the whole file would
// deliver it; false otherwise (and while the RAW module is missing).
bool DecodeRawPreviewFromFile(int fd, uint64_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode,
                              ImageData& out, const CancelToken* token);
bool DecodeClipStudioPreview(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH,
                             ScaleMode mode, ImageData& out, const CancelToken* token);
bool DecodeJpegXr(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode,
                  ImageData& out, const CancelToken* token);
void ShutdownFreeImageDecoder();

// AVIF sequences through the AVIF module (false or null while it is missing): the image count
// and coded size of the first image, a stream producer over the bytes, and every frame at
// once as whole canvases with the canvas of the last.
bool AvifSequencePrescan(const uint8_t* data, size_t size, uint32_t& count, uint32_t& width, uint32_t& height);
std::unique_ptr<IAnimProducer> CreateAvifAnimProducer(SharedBytes data, size_t size);
bool DecodeAvifSequenceFrames(const uint8_t* data, size_t size, std::vector<AnimFrame>& frames, uint32_t& canvasWidth,
                              uint32_t& canvasHeight, const CancelToken* token);

}  // namespace pellcore
