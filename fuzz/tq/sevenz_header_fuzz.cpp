// The 7z header pre-scan over a memory image, never reaching the plug-in library.
// Input: a mode byte, then the bytes. Mode bit 0 clear: a plain header, scanned in place
// (bit 1: the detailed scan). Bit 0 set: a whole 7z archive whose start header points at an
// encoded header; its streams are parsed and, when packed with plain LZMA, unpacked by our
// decoder and scanned.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "tq/sevenzip/header_scan.h"
#include "tq/sevenzip/in_streams.h"

using namespace tq;

namespace {

uint64_t Le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const uint8_t* image = data + 1;
  const uint64_t length = size - 1;
  sz::Ref<sz::InFileStream> stream(sz::InFileStream::open_memory(image, length));
  if (!stream) return 0;
  sevenz::HeaderScan scan;
  scan.arc_size = length;
  if ((mode & 1) == 0) {
    scan.base_size = length;
    scan.detailed = (mode & 2) != 0;
    scan.item_limit = std::max<uint64_t>(1000000, 16 * length);
    sevenz::Reader r(stream.get(), 0, length);
    int v = scan.run(r);
    if (v < 0 || v > 2 || r.pos > length) __builtin_trap();
    return 0;
  }
  if (length < 33) return 0;
  const uint64_t next = Le64(image + 12), nextSize = Le64(image + 20);
  if (next > length - 32 || nextSize > length - 32 - next || nextSize < 1) return 0;
  const uint64_t at = 32 + next;
  if (image[at] != 23) return -1;
  sevenz::Streams s;
  sevenz::Reader r(stream.get(), at + 1, nextSize - 1);
  if (!sevenz::parse_streams(r, s) || s.too_many) return 0;
  const sevenz::Folder& f = s.first;
  // Any other coder layout is unpacked by the library, which this target leaves out.
  if (s.num_folders != 1 || f.num_packed != 1 || f.num_out != 1 || f.method != 0x030101) return 0;
  const uint64_t t = std::min(length, s.total);
  scan.base_size = t;
  scan.detailed = s.unpack_sum > sevenz::header_limit(t);
  scan.item_limit = t >= (1ULL << 60) ? UINT64_MAX : std::max<uint64_t>(1000000, 16 * t);
  bool failed = false;
  int v = sevenz::scan_encoded(stream.get(), 0, at, s, scan, nullptr, nullptr, failed);
  if (v < 0 || v > 3) __builtin_trap();
  // The dictionary buffer never exceeds the unpacked header, nor the limit of the scan.
  if (scan.lzma_buffer > std::max<uint64_t>(4096, s.first_sizes.empty() ? 0 : s.first_sizes[0]))
    __builtin_trap();
  return 0;
}
