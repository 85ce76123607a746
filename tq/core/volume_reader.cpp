/*
 * Joins files end to end into one range of bytes, or serves a block of memory the same way.
 * Opening works out which files belong together from the name it is given, and appends them in
 * order, so their start offsets never decrease and the running total is the start of the next one.
 * Reads rely on that order to find the volume by binary search and to cross from one volume into
 * the next. They use positioned reads and leave the members unchanged, while opening and adding
 * change them without a lock and so must be finished before reads begin.
 */
#include "tq/core/volume_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tq/core/files.h"
#include "tq/core/names.h"

namespace tq {
namespace {

// Linux moves at most about 2 GiB in one read call, so longer reads are cut into pieces of 1 GiB.
constexpr uint64_t kMaxRead = uint64_t(1) << 30;
constexpr int kMaxPieces = 99999;
constexpr int kMaxDisks = 999;
constexpr uint64_t kEndRecordSize = 22;
// The comment after the end record has a 16-bit length, so the record starts at most 65557 bytes
// before the end of the file.
constexpr uint64_t kEndSearch = 65535 + kEndRecordSize;

// O_NONBLOCK keeps a FIFO under an archive's name from hanging the open; it changes
// nothing for regular files.
int open_input(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

// stat follows symbolic links, so a link to a regular file counts, while a folder or FIFO ends the
// search for members.
bool is_regular(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string join(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// The width is a minimum: stem "a", prefix "z" and width 2 give "a.z01" for 1 and "a.z100" for
// 100.
std::string numbered(const std::string& stem, const char* prefix, int width, int n) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%0*d", width, n);
  return stem + "." + prefix + digits;
}

bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Short reads are continued and interrupted ones repeated. Reaching the end of the file early is a
// failure, and dest may then be partly filled.
bool read_fully(int fd, uint8_t* dest, uint64_t length, uint64_t offset) {
  while (length > 0) {
    size_t piece = static_cast<size_t>(std::min(length, kMaxRead));
    ssize_t n = ::pread(fd, dest, piece, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    dest += n;
    offset += static_cast<uint64_t>(n);
    length -= static_cast<uint64_t>(n);
  }
  return true;
}

// The end record of a ZIP disk says disk 0: the archive is whole in that one file.
// Anything that cannot be read counts as split.
bool says_disk_zero(const std::string& path) {
  int fd = open_input(path);
  if (fd < 0) return false;
  struct stat st;
  bool zero = false;
  if (read_side_fstat(fd, path, st) == 0 && static_cast<uint64_t>(st.st_size) >= kEndRecordSize) {
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const uint64_t want = std::min(size, kEndSearch);
    std::vector<uint8_t> tail(want);
    if (read_fully(fd, tail.data(), want, size - want)) {
      // Scans backwards from the last place a record fits. The test comes before the decrement, so
      // the unsigned p never wraps inside the body: with want = 22 it runs once, with p = 0.
      for (uint64_t p = want - kEndRecordSize + 1; p-- > 0;) {
        const uint8_t* r = tail.data() + p;
        if (r[0] != 0x50 || r[1] != 0x4b || r[2] != 0x05 || r[3] != 0x06) continue;
        const uint64_t comment = r[20] | (uint64_t(r[21]) << 8);
        // The signature bytes can also turn up by chance, so a match whose comment would run past
        // the end of the file is passed over.
        if (p + kEndRecordSize + comment > want) continue;
        zero = (r[4] | (r[5] << 8)) == 0;
        break;
      }
    }
  }
  ::close(fd);
  return zero;
}

}  // namespace

VolumeReader::~VolumeReader() {
  for (Volume& v : volumes)
    if (v.fd >= 0) ::close(v.fd);
}

bool VolumeReader::add(const std::string& path) {
  int fd = open_input(path);
  if (fd < 0) return false;
  struct stat st;
  if (read_side_fstat(fd, path, st) != 0) {
    ::close(fd);
    return false;
  }
  Volume v;
  v.start = total;
  v.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  v.path = path;
  // The file was opened even when its descriptor is not kept, so a member that cannot be opened is
  // noticed here and not at the first read.
  if (volumes.size() >= kOpenVolumes) ::close(fd);
  else v.fd = fd;
  volumes.push_back(std::move(v));
  total += volumes.back().size;
  return true;
}

tq_result VolumeReader::open(const std::string& path) {
  const std::string folder = dir_name(path);
  const std::string base = base_name(path);
  const std::string ext = ext_lower(base);
  const std::string stem = ext.empty() ? base : base.substr(0, base.size() - ext.size() - 1);
  auto add_all = [&](const std::vector<std::string>& names) {
    for (const std::string& name : names)
      if (!add(name)) return TQ_CANNOT_OPEN;
    return TQ_OK;
  };

  // For "a.7z.003" the stem is "a.7z" and the width 3, so the search starts at "a.7z.001" and
  // stops at the first number that is not there.
  if (ext.size() >= 3 && all_digits(ext)) {
    const int width = static_cast<int>(ext.size());
    std::vector<std::string> pieces;
    for (int n = 1; n <= kMaxPieces; ++n) {
      std::string candidate = join(folder, numbered(stem, "", width, n));
      if (!is_regular(candidate)) break;
      pieces.push_back(std::move(candidate));
    }
    // A lone first piece counts only when it is the file asked for. Otherwise a name that merely
    // ends in digits is opened by itself below.
    const bool is_first = base == stem + "." + std::string(width - 1, '0') + "1";
    if (pieces.size() >= 2 || (pieces.size() == 1 && is_first)) return add_all(pieces);
  } else if (ext == "zip" || (ext.size() == 3 && ext[0] == 'z' && all_digits(ext.substr(1)))) {
    // ext is in lower case, so the case of the sibling names is taken from the original spelling
    // in base.
    const bool upper = base[base.size() - ext.size()] == 'Z';
    std::vector<std::string> disks;
    for (int n = 1; n <= kMaxDisks; ++n) {
      std::string candidate = join(folder, numbered(stem, upper ? "Z" : "z", 2, n));
      if (!is_regular(candidate)) break;
      disks.push_back(std::move(candidate));
    }
    const std::string last = join(folder, stem + (upper ? ".ZIP" : ".zip"));
    if (!disks.empty() && is_regular(last)) {
      int probe = open_input(last);
      // says_disk_zero also answers false for a file it cannot open, so this probe keeps an
      // unreadable file from being taken for a split set.
      if (probe >= 0) {
        ::close(probe);
        if (!says_disk_zero(last)) {
          disk_numbered = true;
          disks.push_back(last);
          return add_all(disks);
        }
      }
    }
  }
  return add(path) ? TQ_OK : TQ_CANNOT_OPEN;
}

tq_result VolumeReader::open_memory(const void* data, uint64_t size) {
  if (!data) return TQ_INVALID_ARGUMENT;
  for (Volume& v : volumes)
    if (v.fd >= 0) ::close(v.fd);
  volumes.clear();
  disk_numbered = false;
  memory = static_cast<const uint8_t*>(data);
  total = size;
  return TQ_OK;
}

bool VolumeReader::pread(void* dest, uint64_t length, uint64_t offset) const {
  uint8_t* out = static_cast<uint8_t*>(dest);
  if (memory) {
    // Subtracting after the first test avoids offset + length, which could overflow.
    if (offset > total || total - offset < length) return false;
    if (length) std::memcpy(out, memory + offset, static_cast<size_t>(length));
    return true;
  }
  while (length > 0) {
    if (offset >= total) return false;
    // The last volume starting at or before the offset; empty volumes are passed over.
    auto it = std::upper_bound(volumes.begin(), volumes.end(), offset,
                               [](uint64_t off, const Volume& v) { return off < v.start; });
    // An offset below total means there is a volume, and the first starts at 0, so there is an
    // element before it. With sizes 100, 0 and 150, offset 100 lands in the third.
    const Volume& v = *(it - 1);
    const uint64_t within = offset - v.start;
    if (within >= v.size) return false;
    const uint64_t piece = std::min(length, v.size - within);
    int fd = v.fd;
    // The descriptor stays in a local and is not stored in the volume, so reads running at the
    // same time do not share it.
    if (fd < 0 && (fd = open_input(v.path)) < 0) return false;
    const bool ok = read_fully(fd, out, piece, within);
    if (v.fd < 0) ::close(fd);
    if (!ok) return false;
    out += piece;
    offset += piece;
    length -= piece;
  }
  return true;
}

uint64_t VolumeReader::disk_start(uint32_t disk) const {
  if (!disk_numbered) return 0;
  // A disk number past the last volume gives the total, where a read of one byte or more fails.
  return disk < volumes.size() ? volumes[disk].start : total;
}

}  // namespace tq
