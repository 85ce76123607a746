// DirectDraw Surface textures: the DX10 header's DXGI formats, the numeric float FourCC codes
// and the BC4/BC5 FourCC codes, block-compressed (BC1 to BC7), packed and float, at the
// texture's size (the box and the mode are not used). Only the top mip level of the first
// image is shown; a complete cube map is laid out as a horizontal cross. Float formats are
// tone-mapped and, with the HDR gate open, get the "hdr-dds" side channel. DXT1 to DXT5 and
// textures without a FourCC are left to FreeImage; the uncompressed bit-mask layouts
// FreeImage cannot read go to DecodeLegacyMasked.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/Pellcore.h"
#include "core/decoders/IDecoder.h"

namespace pellcore {

class DdsDecoder final : public IDecoder {
 public:
  bool DecodeMemory(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode,
                    ImageData& out, const CancelToken* token) override;
  // Uncompressed textures described by bit masks (legacy header without a FourCC).
  bool DecodeLegacyMasked(const uint8_t* data, size_t size, ImageData& out, const CancelToken* token);
};

}  // namespace pellcore
