// Choosing the reader of an archive: the library's own ZIP, ALZ and EGG readers, else the
// 7-Zip backend, which also gives a second opinion when the ZIP reader is unsure.
#include "tq/api/open_any.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "tq/alzegg/openers.h"
#include "tq/api/detect.h"
#include "tq/sevenzip/backend.h"
#include "tq/zip/zip_archive.h"

namespace tq {
namespace {

// Names the format from the first bytes and the file name, then tries the readers in an order that
// depends on the answer. ALZ and EGG go straight to their own readers with no fallback; other
// non-ZIP input goes to the 7-Zip backend, and to the ZIP reader if that fails. ZIP-like input
// starts with the ZIP reader, and the backend is asked only when that reader fails or flags
// damage.
size_t read_head(const std::string& path, uint8_t* buf, size_t cap) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  size_t got = 0;
  while (got < cap) {
    const ssize_t n = ::read(fd, buf + got, cap - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return got;
}

// The backend's reading is taken over the ZIP reader's, with doubts.
void mark_uncertain(Archive& a) {
  a.flags |= kArchiveDamaged;
  a.flags &= ~kArchiveModifiable;
}

}  // namespace

tq_result open_any(const OpenParams& params, std::unique_ptr<Archive>& out) {
  uint8_t head[kSniffBytes];
  size_t count = 0;
  if (params.memory) {
    count = static_cast<size_t>(std::min<uint64_t>(params.memory_size, kSniffBytes));
    std::copy(params.memory, params.memory + count, head);
  } else {
    count = read_head(params.path, head, sizeof head);
  }
  bool zip_first = false;
  const tq_format id = sniff_bytes(head, count, params.path, zip_first);

  if (!zip_first && id != TQ_FORMAT_ZIP) {
    if (id == TQ_FORMAT_ALZ) return open_alz(params, out);
    if (id == TQ_FORMAT_EGG) return open_egg(params, out);
    if (sevenzip_available()) {
      const tq_result r7 = open_sevenzip(params, out);
      // These three results are final. After any other failure the ZIP reader gets a try, and if
      // it fails too, the backend's error is the one returned.
      if (r7 == TQ_OK || r7 == TQ_CANCELLED || r7 == TQ_BAD_PASSWORD) return r7;
      return open_zip(params, out) == TQ_OK ? TQ_OK : r7;
    }
    return open_zip(params, out) == TQ_OK ? TQ_OK : TQ_NO_SEVENZIP;
  }

  const tq_result rz = open_zip(params, out);
  if (rz == TQ_CANNOT_OPEN) return rz;
  if (rz == TQ_OK && !(out->flags & kArchiveDamaged)) return TQ_OK;
  if (!sevenzip_available()) return rz;
  std::unique_ptr<Archive> second;
  const tq_result r7 = open_sevenzip(params, second);
  if (r7 == TQ_CANCELLED) return TQ_CANCELLED;
  if (r7 == TQ_OK && rz != TQ_OK) {
    if (second->format() == TQ_FORMAT_ZIP || (second->flags & kArchivePrefixData))
      mark_uncertain(*second);
    out = std::move(second);
    return TQ_OK;
  }
  if (r7 == TQ_OK) {
    // Both readers opened the archive, so the backend must show strictly more distinct paths to
    // win: 12 against 10 replaces the archive, 10 against 10 keeps the ZIP reader's.
    if (distinct_paths(*second) > distinct_paths(*out)) {
      mark_uncertain(*second);
      out = std::move(second);
    }
    return TQ_OK;
  }
  return rz;
}

}  // namespace tq
