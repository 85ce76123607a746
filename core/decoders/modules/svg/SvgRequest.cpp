#include "core/decoders/modules/svg/SvgRequest.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace pellcore::svgrender {
namespace {

constexpr char kPrefix[] = "pellora-svg 1 ";

// Decimal digits only, no sign, no leading zero, no overflow.
bool ReadUnsigned(const char*& p, const char* end, uint64_t max, uint64_t& out) {
  if (p >= end || *p < '0' || *p > '9' || (*p == '0' && p + 1 < end && p[1] >= '0' && p[1] <= '9')) return false;
  uint64_t v = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    const uint64_t d = uint64_t(*p - '0');
    if (d > max || v > (max - d) / 10) return false;
    v = v * 10 + d;
    ++p;
  }
  out = v;
  return true;
}

bool Expect(const char*& p, const char* end, char c) {
  if (p >= end || *p != c) return false;
  ++p;
  return true;
}

}  // namespace

std::string FormatRequest(const Request& r) {
  char text[160];
  std::snprintf(text, sizeof text, "%s%u %u %" PRIu64 " %" PRIu64 " %u\n", kPrefix, r.boxW, r.boxH, r.markupBytes,
                r.replyBytes, r.text ? 1u : 0u);
  return text;
}

bool ParseRequest(const char* text, size_t size, Request& r) {
  if (!text || size < sizeof kPrefix - 1 || std::memcmp(text, kPrefix, sizeof kPrefix - 1) != 0) return false;
  const char* p = text + sizeof kPrefix - 1;
  const char* end = text + size;
  uint64_t w = 0, h = 0, markup = 0, reply = 0, withText = 0;
  if (!ReadUnsigned(p, end, kMaxSide, w) || !Expect(p, end, ' ') || !ReadUnsigned(p, end, kMaxSide, h) ||
      !Expect(p, end, ' ') || !ReadUnsigned(p, end, uint64_t(1) << 40, markup) || !Expect(p, end, ' ') ||
      !ReadUnsigned(p, end, uint64_t(1) << 40, reply) || !Expect(p, end, ' ') || !ReadUnsigned(p, end, 1, withText) ||
      !Expect(p, end, '\n') || p != end)
    return false;
  // Room for at least one pixel, and never more than the whole box needs.
  if (w == 0 || h == 0 || markup == 0 || reply < kReplyHeader + 4 || reply - kReplyHeader > w * h * 4) return false;
  r.boxW = uint32_t(w);
  r.boxH = uint32_t(h);
  r.markupBytes = markup;
  r.replyBytes = reply;
  r.text = withText == 1;
  return true;
}

bool ReadReply(const uint8_t* file, size_t size, const Request& r, Reply& out) {
  if (!file || size < kReplyHeader || size != r.replyBytes) return false;
  Reply got;
  std::memcpy(&got.magic, file, 4);
  std::memcpy(&got.width, file + 4, 4);
  std::memcpy(&got.height, file + 8, 4);
  std::memcpy(&got.done, file + 12, 4);
  std::memcpy(&got.naturalW, file + 16, 8);
  std::memcpy(&got.naturalH, file + 24, 8);
  if (got.magic != kReplyMagic || got.done != 1) return false;
  if (got.width == 0 || got.height == 0 || got.width > r.boxW || got.height > r.boxH) return false;
  if (uint64_t(got.width) * got.height * 4 > size - kReplyHeader) return false;
  if (!(got.naturalW > 0) || !(got.naturalH > 0) || !std::isfinite(got.naturalW) || !std::isfinite(got.naturalH))
    return false;
  out = got;
  return true;
}

void WriteReplyHeader(uint8_t* file, const Reply& reply) {
  std::memcpy(file, &reply.magic, 4);
  std::memcpy(file + 4, &reply.width, 4);
  std::memcpy(file + 8, &reply.height, 4);
  std::memcpy(file + 16, &reply.naturalW, 8);
  std::memcpy(file + 24, &reply.naturalH, 8);
  // The mark last: the parent reads the rows only after it.
  __atomic_store_n(reinterpret_cast<uint32_t*>(file + 12), reply.done, __ATOMIC_RELEASE);
}

}  // namespace pellcore::svgrender
