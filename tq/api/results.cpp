// Result messages, format detection and the archive-name test of the C interface.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "tq/api/detect.h"
#include "tq/core/names.h"
#include "tq/tq.h"

namespace tq {
namespace {

// Tells archive formats apart and turns result codes into text. Both detection calls collect at
// most kSniffBytes and pass them with the name to sniff_bytes, which compares signatures first and
// falls back to the extension only when none matches. tq_is_archive_name looks at the name alone
// and opens nothing.
bool starts(const uint8_t* bytes, size_t count, std::string_view signature, size_t at = 0) {
  return count >= at + signature.size() &&
         std::memcmp(bytes + at, signature.data(), signature.size()) == 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

tq_format sniff_bytes(const uint8_t* bytes, size_t count, const std::string& name,
                      bool& zip_first) {
  using namespace std::string_view_literals;
  zip_first = false;
  const std::string ext = ext_lower(name);
  if (starts(bytes, count, "PK\x03\x04"sv) || starts(bytes, count, "PK\x05\x06"sv) ||
      starts(bytes, count, "PK\x07\x08"sv)) {
    zip_first = true;
    return TQ_FORMAT_ZIP;
  }
  if (starts(bytes, count, "EGGA"sv)) return TQ_FORMAT_EGG;
  if (starts(bytes, count, "ALZ\x01"sv)) return TQ_FORMAT_ALZ;
  if (starts(bytes, count, "7z\xbc\xaf\x27\x1c"sv)) return TQ_FORMAT_7Z;
  if (starts(bytes, count, "Rar!\x1a\x07"sv)) return TQ_FORMAT_RAR;
  // The gzip signature does not tell whether a tar lies inside, so the name decides: backup.tgz
  // and backup.tar.gz give TAR_GZIP, notes.gz gives GZIP.
  if (starts(bytes, count, "\x1f\x8b"sv))
    return ext == "tgz" || ends_with(lower_ascii(name), ".tar.gz") ? TQ_FORMAT_TAR_GZIP
                                                                   : TQ_FORMAT_GZIP;
  if (starts(bytes, count, "BZh"sv)) return TQ_FORMAT_BZIP2;
  // The literal is split after \xfd because the following 7 is a hex digit and would be read as
  // part of the escape.
  if (starts(bytes, count, "\xfd" "7zXZ\x00"sv)) return TQ_FORMAT_XZ;
  if (starts(bytes, count, "\x28\xb5\x2f\xfd"sv)) return TQ_FORMAT_ZSTD;
  // The tar mark sits at offset 257, so a match needs at least 262 bytes; a shorter head falls
  // through to the name.
  if (starts(bytes, count, "ustar"sv, 257)) return TQ_FORMAT_TAR;
  // The sv suffix counts the embedded zero bytes, so all 8 are compared; a length taken up to the
  // first zero would be 5.
  if (starts(bytes, count, "MSWIM\0\0\0"sv)) return TQ_FORMAT_WIM;
  if (starts(bytes, count, "MSCF\0\0\0\0"sv)) return TQ_FORMAT_OTHER;
  // No signature matched, so the extension decides from here, even for an empty or unreadable
  // file. The last test accepts split parts such as z01.
  if (ext == "zip" || ext == "zipx" || (ext.size() == 3 && ext[0] == 'z' && is_digit(ext[1]))) {
    zip_first = true;
    return TQ_FORMAT_ZIP;
  }
  if (ext == "egg") return TQ_FORMAT_EGG;
  if (ext == "alz") return TQ_FORMAT_ALZ;
  return count > 0 ? TQ_FORMAT_OTHER : TQ_FORMAT_NONE;
}

}  // namespace tq

const char* tq_result_name(tq_result code) {
  static const char* const kNames[] = {
      "ok",
      "cancelled",
      "cannot open",
      "not an archive or unknown format",
      "wrong or missing password",
      "finished with errors",
      "cannot write",
      "unsupported",
      "out of memory",
      "invalid argument",
      "internal error",
      "7-Zip library (7z.so) not found",
      "cannot read",
      "the archive was changed by another program",
      "a zip password can only have English letters, numbers and symbols",
      "the output file already exists",
      "other files in the archive (hard links) use the same data",
  };
  // The code is the index into the table, so the order of the strings must follow the numeric
  // values of tq_result. With 17 strings, 16 is the last code with a name.
  if (code < 0 || static_cast<size_t>(code) >= sizeof kNames / sizeof kNames[0]) return "unknown";
  return kNames[code];
}

tq_format tq_detect_format(const char* path) {
  if (!path) return TQ_FORMAT_NONE;
  uint8_t head[tq::kSniffBytes];
  size_t count = 0;
  // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    while (count < sizeof head) {
      ssize_t n = ::read(fd, head + count, sizeof head - count);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) count = 0;  // a failed read counts as nothing read
      if (n <= 0) break;
      count += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  bool zip_first;
  return tq::sniff_bytes(head, count, path, zip_first);
}

tq_format tq_detect_format_memory(const void* data, uint64_t size, const char* name) {
  // Null data with size 0 is allowed: no signature fits into zero bytes, so the pointer is not
  // read and the name decides.
  if (!data && size != 0) return TQ_FORMAT_NONE;
  const size_t count = static_cast<size_t>(std::min<uint64_t>(size, tq::kSniffBytes));
  bool zip_first;
  return tq::sniff_bytes(static_cast<const uint8_t*>(data), count, name ? name : "", zip_first);
}

bool tq_is_archive_name(const char* name) {
  if (!name) return false;
  static const char* const kExtensions[] = {
      "zip", "zipx", "7z",  "rar", "tar", "gz",  "tgz", "bz2", "tbz", "tbz2", "xz", "txz",
      "zst", "tzst", "lz",  "lzma", "z",  "egg", "alz", "cab", "iso", "wim",  "arj", "lzh",
      "lha", "cpio", "rpm", "deb", "xar", "pkg", "dmg", "jar", "apk", "001",
  };
  const std::string ext = tq::ext_lower(name);
  for (const char* e : kExtensions)
    if (ext == e) return true;
  // Numbered parts pass as well: z01 and r00 do, z1 and rab do not.
  return ext.size() == 3 && (ext[0] == 'z' || ext[0] == 'r') && tq::is_digit(ext[1]) &&
         tq::is_digit(ext[2]);
}
