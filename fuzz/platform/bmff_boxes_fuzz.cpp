// The ISO base media box reader the probes, the metadata readers and the HEIF checks share,
// over any bytes: every box it gives lies inside its range, children inside their parent, and
// the walk moves forward.
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "platform/formats/BmffBoxes.h"

namespace pf = plat::formats;

namespace {

// Boxes whose body is boxes, with the bytes before the first child (a full box's version and
// flags, and iinf's item count).
bool Container(const uint8_t* data, const pf::BmffBox& b, uint64_t& skip) {
  skip = 0;
  if (b.Is("moov") || b.Is("trak") || b.Is("mdia") || b.Is("minf") || b.Is("stbl") || b.Is("iprp") ||
      b.Is("ipco") || b.Is("dinf") || b.Is("jp2h"))
    return true;
  unsigned version = 0;
  uint32_t flags = 0;
  if (!pf::ReadBmffFullBox(data + b.body(), b.bodySize(), version, flags)) return false;
  if (b.Is("meta") || b.Is("iref")) skip = 4;
  if (b.Is("iinf")) skip = version == 0 ? 6 : 8;
  return skip != 0;
}

uint64_t Walk(const uint8_t* data, uint64_t end, uint64_t from, int depth, uint64_t limit) {
  uint64_t boxes = 0, last = from;
  for (const pf::BmffBox& b : pf::BmffBoxes(data, end, from, limit)) {
    if (b.offset != last || b.size < b.header || b.size > end - b.offset || b.end() > end) __builtin_trap();
    last = b.end();
    ++boxes;
    unsigned version = 0;
    uint32_t flags = 0;
    if (pf::ReadBmffFullBox(data + b.body(), b.bodySize(), version, flags)) {
      if (version > 255 || flags > 0xFFFFFF) __builtin_trap();
      for (size_t width : {0, 1, 2, 4, 8})
        if (b.bodySize() >= width) (void)pf::BmffField(data + b.body(), width);
    }
    uint64_t skip = 0;
    if (depth < 8 && Container(data, b, skip) && b.bodySize() >= skip)
      boxes += Walk(data, b.end(), b.body() + skip, depth + 1, limit);
  }
  return boxes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return -1;
  const uint64_t all = Walk(data, size, 0, 0, pf::kBmffNoBoxLimit);
  // A limit holds: the walk never gives more boxes than asked for at one level.
  uint64_t top = 0;
  for (const pf::BmffBox& b : pf::BmffBoxes(data, size, 0, 3)) top += b.size != 0;
  if (top > 3) __builtin_trap();
  return all != 0 ? 0 : -1;
}
