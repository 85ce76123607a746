// The table pellcore-avif.so answers for kDecoderTableName: the factory table's members, then
// the AVIF sequence roads of the animation code.
#pragma once
#include <vector>

#include "core/AnimProducer.h"
#include "core/decoders/DecoderRoster.h"
#include "platform/modules/Modules.h"

namespace pellcore {

struct AvifTable {
  plat::ModuleTableHead head;
  IDecoder* (*build)(DecoderSlot& slot);
  // Image count and coded size of the first image (0 x 0 when parsing fails).
  bool (*sequencePrescan)(const uint8_t* data, size_t size, uint32_t& count, uint32_t& width, uint32_t& height);
  // A producer over the bytes (kept alive by it), or null.
  IAnimProducer* (*createProducer)(SharedBytes data, size_t size);
  // Every frame at once, whole canvases; the canvas of the last frame.
  bool (*decodeFrames)(const uint8_t* data, size_t size, std::vector<AnimFrame>& frames, uint32_t& canvasWidth,
                       uint32_t& canvasHeight, const CancelToken* token);
};

}  // namespace pellcore
