// Camera RAW through LibRaw (thread-safe build): the JPEG preview the camera embedded when it
// is good enough for the box, else the sensor data developed to 8-bit sRGB, at half size
// when a box is given. A failed development still delivers the preview it had decoded.
#pragma once
#include "core/decoders/IDecoder.h"

class LibRaw;

namespace pellcore {

class LibRawDecoder final : public IDecoder {
 public:
  bool DecodeMemory(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode,
                    ImageData& out, const CancelToken* token) override;
  // What DecodeMemory answers over the whole file when it takes the embedded preview, read
  // from the open file (only the header and the preview); false when the preview would not
  // be taken, so the caller develops from the whole file.
  static bool DecodeAcceptedPreviewFile(int fd, uint64_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode,
                                        ImageData& out, const CancelToken* token);
  // The embedded preview alone; a grey placeholder counts as none.
  static bool LoadEmbeddedPreview(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ImageData& out,
                                  const CancelToken* token);
};

// The embedded JPEG preview of an opened processor, with the sensor's developed size as the
// original size and the camera's rotation as the orientation (the pixels stay as stored).
bool DecodeThumbFromProcessor(LibRaw& processor, uint32_t maxW, uint32_t maxH, ScaleMode mode, ImageData& out,
                              const CancelToken* token);

namespace raw {
// A colour camera's placeholder preview: the sampled pixels' mean spread under 1.5 levels.
bool IsGreyPreview(const ImageData& image);
}  // namespace raw

}  // namespace pellcore
