/*
 * Writes and reads the two messages between the SVG decoder and its render helper: a one-line text
 * request and a binary reply header. The decoder calls FormatRequest and later ReadReply, the
 * helper ParseRequest and WriteReplyHeader, so each pair must agree on field order and offsets.
 * Both readers fill their result only after all checks have passed.
 */
#include "core/decoders/modules/svg/SvgRequest.h"

#include "platform/modules/HelperRequest.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace pellcore::svgrender {
namespace {

constexpr char kPrefix[] = "pellora-svg 1 ";

}  // namespace

std::string FormatRequest(const Request& r) {
  // The longest line takes 80 characters: 14 of prefix, two 10-digit and two 20-digit numbers, the
  // flag, four spaces and the newline.
  char text[160];
  std::snprintf(text, sizeof text, "%s%u %u %" PRIu64 " %" PRIu64 " %u\n", kPrefix, r.boxW, r.boxH, r.markupBytes,
                r.replyBytes, r.text ? 1u : 0u);
  return text;
}

bool ParseRequest(const char* text, size_t size, Request& r) {
  // Upper bounds in the order FormatRequest prints the fields. With sides up to 65536, w * h * 4
  // below stays within 2^34.
  const uint64_t max[] = {kMaxSide, kMaxSide, uint64_t(1) << 40, uint64_t(1) << 40, 1};
  uint64_t v[5] = {};
  if (!plat::ParseHelperRequestLine(text, size, kPrefix, max, v, 5)) return false;
  const uint64_t w = v[0], h = v[1], markup = v[2], reply = v[3], withText = v[4];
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
  Reply got;
  if (!plat::ReadHelperReplyHead(file, size, r.replyBytes, kReplyHeader, kReplyMagic, got)) return false;
  std::memcpy(&got.naturalW, file + 16, 8);
  std::memcpy(&got.naturalH, file + 24, 8);
  if (got.width == 0 || got.height == 0 || got.width > r.boxW || got.height > r.boxH) return false;
  if (uint64_t(got.width) * got.height * 4 > size - kReplyHeader) return false;
  // Written as a negated comparison so that NaN is refused too.
  if (!(got.naturalW > 0) || !(got.naturalH > 0) || !std::isfinite(got.naturalW) || !std::isfinite(got.naturalH))
    return false;
  out = got;
  return true;
}

void WriteReplyHeader(uint8_t* file, const Reply& reply) {
  std::memcpy(file + 16, &reply.naturalW, 8);
  std::memcpy(file + 24, &reply.naturalH, 8);
  plat::WriteHelperReplyHead(file, reply);
}

}  // namespace pellcore::svgrender
