// The ALZ/EGG span reader and header cursor over a memory image: spans laid from the
// input's own numbers (in or out of bounds), then fields and ranges read by position.
// Input: span count, (offset, length) pairs as 16-bit values, then the image.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tq/alzegg/span_reader.h"

namespace {
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t spans = data[0] % 8;
  const size_t head = 1 + spans * 4;
  if (size < head) return 0;
  tq::SpanReader reader;
  const int file = reader.open_memory(data + head, size - head);
  if (file < 0) return 0;
  for (size_t i = 0; i < spans; ++i) {
    const uint8_t* p = data + 1 + i * 4;
    reader.add_span(file, Le16(p), Le16(p + 2));
  }
  if (spans == 0) reader.add_span(file, 0, size - head);

  const uint64_t total = reader.total();
  std::vector<uint8_t> buf(static_cast<size_t>(total) + 8);
  (void)reader.pread(buf.data(), total, 0);
  for (uint64_t pos = 0; pos < total + 2; pos += 7) {
    (void)reader.find(pos);
    (void)reader.span_end(pos);
    (void)reader.pread(buf.data(), 5, pos);
  }
  (void)reader.pread_file(file, buf.data(), total, 0);

  // Small windows make the cursor refill across span boundaries.
  tq::HeaderCursor cursor(&reader, 16);
  for (int step = 0; step < 4096; ++step) {
    const uint64_t before = cursor.pos;
    uint8_t a;
    uint16_t b;
    uint32_t c;
    uint64_t d;
    bool ok;
    switch (step % 4) {
      case 0: ok = cursor.u8(a); break;
      case 1: ok = cursor.u16(b); break;
      case 2: ok = cursor.u32(c); break;
      default: ok = cursor.u64(d); break;
    }
    if (!ok) {
      if (cursor.pos != before) __builtin_trap();  // a failed read leaves the position
      if (!cursor.ensure(1)) break;
      ++cursor.pos;
    }
  }
  cursor.pos = total > 40 ? total - 40 : 0;
  (void)cursor.ensure(64);
  return 0;
}
