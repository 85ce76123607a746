// JPEG 2000 through OpenJPEG, from memory: bare codestreams and JP2 files, decoded with up to
// eight threads (fewer for a small decode). A box smaller than the picture picks the lowest resolution level that still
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
  // A stale token stops the decode, not the file read before it.
  J2kDecoder() : IDecoder(false) {}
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

// The size of OpenJPEG's stream buffer; its larger reads bypass it. It is small: the stream
// can end after the kept levels' packets only past what the header's reads buffered.
inline constexpr size_t kStreamBuffer = size_t(4) << 10;
// OpenJPEG's threads for a box (0 x 0: none) on that many cores (0: unknown): one per
// kPixelsPerThread of the largest level the box can be given (four times its pixels), at least
// 1, at most the cores and 8; without a box, the cores up to 8.
inline constexpr uint64_t kPixelsPerThread = uint64_t(64) << 10;
unsigned ThreadsFor(uint32_t maxW, uint32_t maxH, unsigned cores);

// The bytes of a JP2 file or codestream that hold everything a decode with `reduce` levels
// dropped reads: up to the end of the last packet of the kept resolutions (with none dropped,
// of every packet of the tile-part). 0 when the layout
// does not put those packets first (several tiles, an order by position or
// component, several layers before the resolutions, coding styles split per component or into
// several segments, packed packet headers, end of packet header markers) or the kept packets
// do not lie in a first tile-part whole within the data, or the walk would keep state for too
// many code-blocks.
// claim: what the format table read of the same bytes (their codestream is not looked for again).
size_t KeptLevelsEnd(const uint8_t* data, size_t size, uint32_t reduce,
                     const plat::formats::J2kClaim* claim = nullptr) noexcept;

}  // namespace j2k

}  // namespace pellcore
