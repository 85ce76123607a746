/*
 * Forwards decoder operations that do not fit the IDecoder interface. PNG, DDS and FreeImage calls
 * go straight to their classes, while RAW, Clip Studio, JPEG XR and AVIF calls ask for their
 * module's table each time and go through its function pointers. A null table ends the call early
 * with false or a null producer, so a caller cannot tell a missing module from a failed decode.
 */
#include "core/decoders/DecoderRoster.h"

#include "core/decoders/DdsDecoder.h"
#include "core/decoders/DecoderModules.h"
#include "core/decoders/FreeImageDecoder.h"
#include "core/decoders/PngDecoder.h"
#include "core/decoders/modules/avif/AvifTable.h"
#include "core/decoders/modules/clip/ClipTable.h"
#include "core/decoders/modules/jxr/JxrTable.h"
#include "core/decoders/modules/raw/RawTable.h"

namespace pellcore {

bool DecodePngRgba16(const uint8_t* data, size_t size, SharedBytes& rgba, uint32_t& width, uint32_t& height,
                     const CancelToken* token) {
  return WuffsPngDecoder().DecodeMemoryRgba16(data, size, rgba, width, height, token);
}

bool DecodeDdsLegacyMasked(IDecoder& dds, const uint8_t* data, size_t size, ImageData& out,
                           const CancelToken* token) {
  // The cast is unchecked: dds must really be a DdsDecoder, since any other IDecoder here is
  // undefined behaviour.
  return static_cast<DdsDecoder&>(dds).DecodeLegacyMasked(data, size, out, token);
}

bool LoadRawEmbeddedPreview(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ImageData& out,
                            const CancelToken* token) {
  auto* t = DecoderModule<RawTable>("raw");
  // With no table the call is skipped and out stays as the caller passed it.
  return t && t->loadEmbeddedPreview(data, size, maxW, maxH, out, token);
}

bool DecodeRawPreviewFromFile(int fd, uint64_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode,
                              ImageData& out, const CancelToken* token) {
  auto* t = DecoderModule<RawTable>("raw");
  return t && t->decodeAcceptedPreviewFile(fd, size, maxW, maxH, mode, out, token);
}

bool DecodeClipStudioPreview(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode,
                             ImageData& out, const CancelToken* token) {
  auto* t = DecoderModule<ClipTable>("clip");
  return t && t->decodePreview(data, size, maxW, maxH, mode, out, token);
}

bool DecodeJpegXr(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode, ImageData& out,
                  const CancelToken* token) {
  auto* t = DecoderModule<JxrTable>("jxr");
  return t && t->decode(data, size, maxW, maxH, mode, out, token);
}

// Does not load the module just to shut it down: Shutdown returns at once when it was never
// opened.
void ShutdownFreeImageDecoder() { FreeImageDecoder::Shutdown(); }

bool AvifSequencePrescan(const uint8_t* data, size_t size, uint32_t& count, uint32_t& width, uint32_t& height) {
  // Cleared before the table is asked for, so a missing module leaves zeros rather than the
  // caller's old values.
  count = width = height = 0;
  auto* t = DecoderModule<AvifTable>("avif");
  return t && t->sequencePrescan(data, size, count, width, height);
}

std::unique_ptr<IAnimProducer> CreateAvifAnimProducer(SharedBytes data, size_t size) {
  auto* t = DecoderModule<AvifTable>("avif");
  // The table hands back a raw pointer, which the unique_ptr owns from here on.
  return std::unique_ptr<IAnimProducer>(t ? t->createProducer(std::move(data), size) : nullptr);
}

bool DecodeAvifSequenceFrames(const uint8_t* data, size_t size, std::vector<AnimFrame>& frames, uint32_t& canvasWidth,
                              uint32_t& canvasHeight, const CancelToken* token) {
  auto* t = DecoderModule<AvifTable>("avif");
  return t && t->decodeFrames(data, size, frames, canvasWidth, canvasHeight, token);
}

}  // namespace pellcore
