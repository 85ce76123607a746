// JPEG 2000 through OpenJPEG, from memory: bare codestreams and JP2 files, decoded with up to
// eight threads. A box smaller than the picture picks the lowest resolution level that still
// covers it; the first three components are R, G, B, colour spaces and profiles are not read.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/Pellcore.h"
#include "core/decoders/IDecoder.h"

namespace pellcore {

class J2kDecoder final : public IDecoder {
 public:
  bool Decode(const std::wstring& path, uint32_t maxW, uint32_t maxH, ScaleMode mode, ImageData& out,
              const CancelToken* token) override;
  bool DecodeMemory(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode,
                    ImageData& out, const CancelToken* token) override;
};

namespace j2k {

// The memory stream OpenJPEG reads through.
struct MemoryStream {
  const uint8_t* data;
  uint64_t size;
  uint64_t position;
};
// OpenJPEG's stream callbacks over a MemoryStream: read gives (size_t)-1 once the position
// is at the end; seek takes 0..size; skip is clamped to 0..size and answers the distance moved.
size_t StreamRead(void* buffer, size_t bytes, void* stream);
int64_t StreamSkip(int64_t offset, void* stream);
int StreamSeek(int64_t offset, void* stream);

// Resolution levels to drop (each halves both sides, rounding up) for a w x h picture of
// `levels` resolution levels: as many as keep the picture at least as big as its fit into the
// box (no box: none), then more while its BGRA bytes exceed budget (0: no budget).
uint32_t ReduceFor(uint32_t w, uint32_t h, uint32_t levels, uint32_t maxW, uint32_t maxH, uint64_t budget);

}  // namespace j2k

}  // namespace pellcore
