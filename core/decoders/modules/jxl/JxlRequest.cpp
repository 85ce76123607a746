#include "core/decoders/modules/jxl/JxlRequest.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace pellcore::jxlhelper {
namespace {

constexpr char kPrefix[] = "pellora-jxl 1 ";
constexpr size_t kFields = 9;

// Decimal digits only: no sign, no leading zero, nothing above max.
bool ReadNumber(const char*& p, const char* end, uint64_t max, uint64_t& out) {
  if (p >= end || *p < '0' || *p > '9') return false;
  if (*p == '0' && p + 1 < end && p[1] >= '0' && p[1] <= '9') return false;
  uint64_t v = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    const uint64_t d = uint64_t(*p - '0');
    if (d > max || v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

}  // namespace

std::string FormatRequest(const Request& r) {
  char text[256];
  std::snprintf(text, sizeof text, "%s%u %u %u %u %u %u %" PRIu64 " %" PRIu64 " %" PRIu64 "\n", kPrefix, r.width,
                r.height, r.channels, r.boxW, r.boxH, r.weighted ? 1u : 0u, r.inputBytes, r.residentBytes,
                r.replyBytes);
  return text;
}

bool ParseRequest(const char* text, size_t size, Request& r) {
  if (!text || size < sizeof kPrefix - 1 || std::memcmp(text, kPrefix, sizeof kPrefix - 1) != 0) return false;
  const char* p = text + sizeof kPrefix - 1;
  const char* end = text + size;
  constexpr uint64_t kMaxBytes = uint64_t(1) << 40;
  const uint64_t max[kFields] = {kMaxSide, kMaxSide, 4, kMaxSide, kMaxSide, 1, kMaxBytes, kMaxBytes, kMaxBytes};
  uint64_t v[kFields] = {};
  for (size_t i = 0; i < kFields; ++i) {
    if (i > 0) {
      if (p >= end || *p != ' ') return false;
      ++p;
    }
    if (!ReadNumber(p, end, max[i], v[i])) return false;
  }
  if (p >= end || *p != '\n' || p + 1 != end) return false;
  if (v[0] == 0 || v[1] == 0 || (v[2] != 3 && v[2] != 4) || v[3] == 0 || v[4] == 0) return false;
  if (v[3] > v[0] || v[4] > v[1] || (v[5] == 1 && v[2] != 4) || v[6] == 0 || v[7] == 0) return false;
  // The reply holds the header and the box's rows, no more and no less.
  if (v[8] != kReplyHeader + v[3] * v[4] * 4) return false;
  r.width = uint32_t(v[0]);
  r.height = uint32_t(v[1]);
  r.channels = uint32_t(v[2]);
  r.boxW = uint32_t(v[3]);
  r.boxH = uint32_t(v[4]);
  r.weighted = v[5] == 1;
  r.inputBytes = v[6];
  r.residentBytes = v[7];
  r.replyBytes = v[8];
  return true;
}

bool ReadReply(const uint8_t* file, size_t size, const Request& r, Reply& out) {
  if (!file || size < kReplyHeader || size != r.replyBytes) return false;
  Reply got;
  std::memcpy(&got.magic, file, 4);
  std::memcpy(&got.width, file + 4, 4);
  std::memcpy(&got.height, file + 8, 4);
  std::memcpy(&got.done, file + 12, 4);
  if (got.magic != kReplyMagic || got.done != 1 || got.width != r.boxW || got.height != r.boxH) return false;
  if (uint64_t(got.width) * got.height * 4 != uint64_t(size) - kReplyHeader) return false;
  out = got;
  return true;
}

void WriteReplyHeader(uint8_t* file, const Reply& reply) {
  std::memcpy(file, &reply.magic, 4);
  std::memcpy(file + 4, &reply.width, 4);
  std::memcpy(file + 8, &reply.height, 4);
  // The mark last: the caller reads the rows only after it.
  __atomic_store_n(reinterpret_cast<uint32_t*>(file + 12), reply.done, __ATOMIC_RELEASE);
}

}  // namespace pellcore::jxlhelper
