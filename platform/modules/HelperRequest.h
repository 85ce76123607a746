// What a helper beside the modules and its caller say to each other. The helper reads its
// whole request from standard input before it works: the launcher writes it only once the
// helper's limits are in force, so nothing of the library it drives runs unbounded. The reply
// file starts with the same 16 bytes for every helper. Each side reads the other's words as
// untrusted. Header only: the helpers link no more than they need.
#pragma once
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace plat {

// Standard input to its end into text (capacity bytes); false when it holds capacity bytes
// or more, which no request of ours does.
inline bool ReadHelperRequest(char* text, size_t capacity, size_t& got) {
  got = 0;
  for (;;) {
    const ssize_t n = read(0, text + got, capacity - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    got += size_t(n);
    if (got == capacity) return false;
  }
}

// The request line, exactly: prefix, then fields decimal numbers apart by one space, then a
// newline and nothing after it. A number is digits only (no sign, no leading zero) and at most
// its max.
inline bool ParseHelperRequestLine(const char* text, size_t size, const char* prefix, const uint64_t* max,
                                   uint64_t* values, size_t fields) {
  const size_t n = std::strlen(prefix);
  if (!text || size < n || std::memcmp(text, prefix, n) != 0) return false;
  const char* p = text + n;
  const char* end = text + size;
  for (size_t i = 0; i < fields; ++i) {
    if (i > 0 && (p >= end || *p++ != ' ')) return false;
    if (p >= end || *p < '0' || *p > '9' || (*p == '0' && p + 1 < end && p[1] >= '0' && p[1] <= '9')) return false;
    uint64_t v = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
      const uint64_t d = uint64_t(*p - '0');
      if (d > max[i] || v > (max[i] - d) / 10) return false;
      v = v * 10 + d;
    }
    values[i] = v;
  }
  return p < end && *p == '\n' && p + 1 == end;
}

// The helper's two files, mapped: the input on descriptor 3 read-only, the reply on 4 shared.
// False unless each is exactly the size the request gives it.
inline bool MapHelperFiles(uint64_t inputBytes, uint64_t replyBytes, const uint8_t*& input, uint8_t*& reply) {
  struct stat in, out;
  if (fstat(3, &in) != 0 || fstat(4, &out) != 0 || uint64_t(in.st_size) != inputBytes ||
      uint64_t(out.st_size) != replyBytes)
    return false;
  void* i = mmap(nullptr, size_t(inputBytes), PROT_READ, MAP_PRIVATE, 3, 0);
  void* o = mmap(nullptr, size_t(replyBytes), PROT_READ | PROT_WRITE, MAP_SHARED, 4, 0);
  if (i == MAP_FAILED || o == MAP_FAILED) return false;
  input = static_cast<const uint8_t*>(i);
  reply = static_cast<uint8_t*>(o);
  return true;
}

// The reply file's first 16 bytes: magic, width, height and the done mark, which is written
// last so that the caller reads the rows only after it. Each helper's reply extends it.
struct HelperReplyHead {
  uint32_t magic = 0, width = 0, height = 0, done = 0;
};

// The head of a reply file of size bytes: false unless the file is the expected size, holds
// the header bytes, carries the magic and is marked done.
inline bool ReadHelperReplyHead(const uint8_t* file, size_t size, uint64_t expected, size_t header, uint32_t magic,
                                HelperReplyHead& h) {
  if (!file || header < 16 || size < header || size != expected) return false;
  std::memcpy(&h.magic, file, 4);
  std::memcpy(&h.width, file + 4, 4);
  std::memcpy(&h.height, file + 8, 4);
  std::memcpy(&h.done, file + 12, 4);
  return h.magic == magic && h.done == 1;
}

inline void WriteHelperReplyHead(uint8_t* file, const HelperReplyHead& h) {
  std::memcpy(file, &h.magic, 4);
  std::memcpy(file + 4, &h.width, 4);
  std::memcpy(file + 8, &h.height, 4);
  __atomic_store_n(reinterpret_cast<uint32_t*>(file + 12), h.done, __ATOMIC_RELEASE);
}

}  // namespace plat
