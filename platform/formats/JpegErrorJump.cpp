/*
 * Sets up libjpeg to decode from memory with errors that jump instead of exiting, and judges raw
 * JPEG bytes without the library. A decoder calls JumpOnJpegError first, then setjmp on the same
 * JpegErrorJump, and only then OpenJpegMemory, since creating the decompressor can already raise
 * an error.
 */
#include "platform/formats/JpegErrorJump.h"

#include <cstring>

namespace plat::formats {
namespace {

// The cast holds only while pub is the first member of JpegErrorJump: cinfo->err points at pub,
// which then shares the struct's address.
void OnError(j_common_ptr cinfo) { longjmp(reinterpret_cast<JpegErrorJump*>(cinfo->err)->jump, 1); }
void Silent(j_common_ptr) {}

}  // namespace

void JumpOnJpegError(jpeg_decompress_struct& cinfo, JpegErrorJump& err) {
  // jpeg_std_error fills in every handler, so the two replacements must come after it.
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = OnError;
  err.pub.output_message = Silent;
}

bool OpenJpegMemory(jpeg_decompress_struct& cinfo, const uint8_t* data, size_t size) {
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  if (jpeg_read_header(&cinfo, TRUE) == JPEG_HEADER_OK) return true;
  jpeg_destroy_decompress(&cinfo);
  return false;
}

bool JpegDataCanHoldFrame(size_t size, uint32_t width, uint32_t height) {
  // Sides round up to whole blocks: 17 x 9 gives 3 * 2 = 6 blocks, which one byte (8 bits) can
  // hold.
  const uint64_t blocks = ((uint64_t(width) + 7) / 8) * ((uint64_t(height) + 7) / 8);
  return blocks <= uint64_t(size) * 8;
}

size_t JpegBytesWithinScanLimit(const uint8_t* d, size_t n, int limit) {
  if (!d || n < 4 || d[0] != 0xFF || d[1] != 0xD8) return n;
  int scans = 0;
  size_t pos = 2;
  while (pos + 4 <= n) {
    if (d[pos] != 0xFF) return n;
    const uint8_t m = d[pos + 1];
    if (m == 0xFF) {
      ++pos;
      continue;
    }
    if (m == 0xD9) return n;
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      pos += 2;
      continue;
    }
    // With a limit of 100 the 101st scan header returns its own position, so the cut falls just
    // before that marker.
    if (m == 0xDA && ++scans > limit) return pos;
    const size_t len = size_t(d[pos + 2]) << 8 | d[pos + 3];
    if (len < 2 || len > n - pos - 2) return n;
    pos += 2 + len;
    if (m != 0xDA) continue;
    // Entropy-coded data: a marker is 0xFF followed by neither a stuffed 0 nor a restart.
    for (;;) {
      const void* ff = std::memchr(d + pos, 0xFF, n - pos);
      if (!ff) return n;
      pos = size_t(static_cast<const uint8_t*>(ff) - d);
      if (pos + 1 >= n) return n;
      const uint8_t next = d[pos + 1];
      if (next == 0x00 || (next >= 0xD0 && next <= 0xD7) || next == 0xFF) {
        // After a second 0xFF only one byte is skipped, because that 0xFF may itself begin the
        // marker.
        pos += next == 0xFF ? 1 : 2;
        continue;
      }
      break;
    }
  }
  return n;
}

}  // namespace plat::formats
