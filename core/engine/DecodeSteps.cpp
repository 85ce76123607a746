/*
 * Halves 32-bit images and reads picture sizes out of a file's first bytes, so that callers learn
 * a size without decoding. ProbeHeaderDims loads the head through ReadFileHead, tries PNG through
 * ReadPngDimensions, then tells JPEG, BMP and GIF apart by their leading bytes. The functions
 * share no state, so they need no order of calls. Failure comes back as false or, when halving, as
 * an image left as it was.
 */
#include "core/engine/DecodeSteps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/PlatformUtil.h"
#include "core/decoders/JpegDecoder.h"
#include "platform/formats/ByteOrder.h"
#include "platform/formats/PngChunks.h"

namespace pellcore {
namespace {

using plat::bytes::Le16;
using plat::bytes::Le32;

}  // namespace

// Sides round down, so an odd last row or column is dropped: 5 x 3 becomes 2 x 1, made from
// columns 0 to 3 and rows 0 and 1.
void BoxFilterHalf(ImageData& image) {
  if (!image.Valid()) return;
  const uint32_t w = image.width, h = image.height;
  const uint32_t nw = std::max(1u, w / 2), nh = std::max(1u, h / 2);
  const uint64_t bytes = SafeCalcImageBuffer(nw, nh);
  if (bytes == 0) return;
  SharedBytes out = AllocateSharedBytes(size_t(bytes));
  if (!out) return;
  const uint32_t stride = image.stride ? image.stride : w * 4;
  const uint8_t* src = image.pixels.get();
  for (uint32_t y = 0; y < nh; ++y) {
    const uint8_t* r0 = src + size_t(2 * y) * stride;
    // The clamp matters for an image one pixel high, where row 0 is averaged with itself; c1 does
    // the same for width.
    const uint8_t* r1 = src + size_t(std::min(2 * y + 1, h - 1)) * stride;
    uint8_t* d = out.get() + size_t(y) * nw * 4;
    for (uint32_t x = 0; x < nw; ++x) {
      const size_t c0 = size_t(2 * x) * 4, c1 = size_t(std::min(2 * x + 1, w - 1)) * 4;
      // The sum is at most 4 * 255 = 1020, held in an int, so the shifted result fits a byte.
      for (int c = 0; c < 4; ++c)
        d[x * 4 + c] = uint8_t((r0[c0 + c] + r0[c1 + c] + r1[c0 + c] + r1[c1 + c]) >> 2);
    }
  }
  image.pixels = std::move(out);
  image.width = nw;
  image.height = nh;
  image.stride = nw * 4;
}

bool ReadFileHead(const std::wstring& path, size_t size, std::vector<uint8_t>& out) {
  out.clear();
  // Not blocking on open, and regular files only: a FIFO under an image's name must not stall.
  const int fd = open(WideToPath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  out.resize(size);
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t r = read(fd, out.data() + got, out.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      close(fd);
      out.clear();
      return false;
    }
    // End of file before size bytes is no error; the buffer is cut to what arrived.
    if (r == 0) break;
    got += size_t(r);
  }
  close(fd);
  out.resize(got);
  return got > 0;
}

bool ReadPngDimensions(const uint8_t* bytes, size_t length, uint32_t& width, uint32_t& height) {
  plat::formats::PngHeader h;
  if (!plat::formats::ReadPngHeader(bytes, length, h)) return false;
  width = h.width;
  height = h.height;
  return width != 0 && height != 0;
}

bool ProbeHeaderDims(const std::wstring& path, uint32_t& width, uint32_t& height) {
  width = height = 0;
  std::vector<uint8_t> head;
  // 24 bytes cover the fixed offsets read below, except the BMP height at 22 to 25, hence that
  // branch's n >= 26.
  if (!ReadFileHead(path, kFileHeadBytes, head) || head.size() < 24) return false;
  const uint8_t* b = head.data();
  const size_t n = head.size();
  uint32_t w = 0, h = 0;
  if (ReadPngDimensions(b, n, w, h)) {
    // falls through to the answer below
  } else if (b[0] == 0xFF && b[1] == 0xD8) {
    if (!ReadJpegDimensions(b, n, w, h) || w == 0 || h == 0) return false;
    const uint32_t o = ParseJpegExif(b, n).orientation;
    // Orientations 5 to 8 include a quarter turn: a stored 4000 x 3000 is reported as 3000 x 4000.
    if (o >= 5 && o <= 8) std::swap(w, h);
  } else if (b[0] == 'B' && b[1] == 'M' && n >= 26) {
    const uint32_t headerSize = Le32(b + 14);
    if (headerSize == 12) {
      w = Le16(b + 18);
      h = Le16(b + 20);
    } else if (headerSize >= 40) {
      const int32_t sw = int32_t(Le32(b + 18)), sh = int32_t(Le32(b + 22));
      // A negative height marks rows stored top down and is negated below; INT32_MIN has no
      // positive counterpart.
      if (sw <= 0 || sh == 0 || sh == INT32_MIN) return false;
      w = uint32_t(sw);
      h = uint32_t(sh < 0 ? -sh : sh);
    } else {
      return false;
    }
  } else if (std::memcmp(b, "GIF8", 4) == 0) {
    w = Le16(b + 6);
    h = Le16(b + 8);
  } else {
    return false;
  }
  if (w == 0 || h == 0) return false;
  width = w;
  height = h;
  return true;
}

}  // namespace pellcore
