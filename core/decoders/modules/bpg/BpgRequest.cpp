/*
 * Carries a decode job to the helper process as one line of text, and the result back as a binary
 * header ahead of the pixels. The helper parses the line and refuses fields that are out of range
 * or contradict each other before it maps the files. The decoder checks the reply header against
 * the request it sent before it takes the pixels.
 */
#include "core/decoders/modules/bpg/BpgRequest.h"

#include "platform/modules/HelperRequest.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace pellcore::bpgdecode {
namespace {

constexpr char kPrefix[] = "pellora-bpg 1 ";

}  // namespace

std::string FormatRequest(const Request& r) {
  // The longest line is 140 characters: 14 of prefix, 114 digits, 11 spaces and the newline.
  char text[200];
  std::snprintf(text, sizeof text, "%s%u %u %u %u %u %u %u %u %u %" PRIu64 " %" PRIu64 " %" PRIu64 "\n", kPrefix,
                r.width, r.height, r.bitDepth, r.chromaFormatIdc, r.colorSpace, r.limitedRange ? 1u : 0u,
                r.alpha ? 1u : 0u, r.premultiplied ? 1u : 0u, r.reduced ? 1u : 0u, r.colourBytes, r.alphaBytes,
                r.replyBytes);
  return text;
}

bool ParseRequest(const char* text, size_t size, Request& r) {
  // Each field's largest value; the streams stay below the 2 GiB libde265 takes in one push.
  constexpr uint64_t kMaxStream = (uint64_t(1) << 31) - 1;
  // Same order as the fields in FormatRequest; the two must change together.
  const uint64_t max[] = {kMaxSide, kMaxSide, 14, 3, 4, 1, 1, 1, 1, kMaxStream, kMaxStream, uint64_t(1) << 40};
  uint64_t v[12] = {};
  if (!plat::ParseHelperRequestLine(text, size, kPrefix, max, v, 12)) return false;
  const uint64_t w = v[0], h = v[1];
  if (w == 0 || h == 0 || v[2] < 8 || v[9] == 0) return false;
  if ((v[6] == 1) != (v[10] != 0) || (v[7] == 1 && v[6] == 0)) return false;
  // Each length is below 2^31, so the sum cannot wrap.
  if (v[9] + v[10] > kMaxStream) return false;
  // The reply holds the header and the whole picture, no more and no less.
  if (v[11] != kReplyHeader + w * h * 4) return false;
  r.width = uint32_t(w);
  r.height = uint32_t(h);
  r.bitDepth = uint32_t(v[2]);
  r.chromaFormatIdc = uint32_t(v[3]);
  r.colorSpace = uint32_t(v[4]);
  r.limitedRange = v[5] == 1;
  r.alpha = v[6] == 1;
  r.premultiplied = v[7] == 1;
  r.reduced = v[8] == 1;
  r.colourBytes = v[9];
  r.alphaBytes = v[10];
  r.replyBytes = v[11];
  return true;
}

bool ReadReply(const uint8_t* file, size_t size, const Request& r, Reply& out) {
  Reply got;
  if (!plat::ReadHelperReplyHead(file, size, r.replyBytes, kReplyHeader, kReplyMagic, got)) return false;
  std::memcpy(&got.conversionMs, file + 16, 8);
  if (got.width == 0 || got.height == 0 || got.width != r.width || got.height != r.height) return false;
  if (uint64_t(got.width) * got.height * 4 > uint64_t(size) - kReplyHeader) return false;
  // A NaN passes the sign test alone, so finiteness is checked first.
  if (!std::isfinite(got.conversionMs) || got.conversionMs < 0) return false;
  out = got;
  return true;
}

void WriteReplyHeader(uint8_t* file, const Reply& reply) {
  // The time goes in before the shared head, which carries done.
  std::memcpy(file + 16, &reply.conversionMs, 8);
  plat::WriteHelperReplyHead(file, reply);
}

}  // namespace pellcore::bpgdecode
