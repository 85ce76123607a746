/*
 * Writes a decode request as one line of decimal numbers, reads it back, and checks the head of
 * the reply against the request. ParseRequest bounds each number alone, then tests them against
 * each other. Both readers assign their output only after the last test, so a refused request or
 * reply leaves the caller's struct as it was.
 */
#include "core/decoders/modules/jxl/JxlRequest.h"

#include "platform/modules/HelperRequest.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace pellcore::jxlhelper {
namespace {

constexpr char kPrefix[] = "pellora-jxl 1 ";
constexpr size_t kFields = 9;

}  // namespace

std::string FormatRequest(const Request& r) {
  char text[256];
  std::snprintf(text, sizeof text, "%s%u %u %u %u %u %u %" PRIu64 " %" PRIu64 " %" PRIu64 "\n", kPrefix, r.width,
                r.height, r.channels, r.boxW, r.boxH, r.weighted ? 1u : 0u, r.inputBytes, r.residentBytes,
                r.replyBytes);
  return text;
}

bool ParseRequest(const char* text, size_t size, Request& r) {
  constexpr uint64_t kMaxBytes = uint64_t(1) << 40;
  // Upper bounds in the order FormatRequest prints the fields, so the two lists must change
  // together.
  const uint64_t max[kFields] = {kMaxSide, kMaxSide, 4, kMaxSide, kMaxSide, 1, kMaxBytes, kMaxBytes, kMaxBytes};
  uint64_t v[kFields] = {};
  if (!plat::ParseHelperRequestLine(text, size, kPrefix, max, v, kFields)) return false;
  if (v[0] == 0 || v[1] == 0 || (v[2] != 3 && v[2] != 4) || v[3] == 0 || v[4] == 0) return false;
  // The reply size tested next is exact: a 100 x 50 box needs 32 + 20000 = 20032 bytes.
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
  Reply got;
  if (!plat::ReadHelperReplyHead(file, size, r.replyBytes, kReplyHeader, kReplyMagic, got)) return false;
  if (got.width != r.boxW || got.height != r.boxH) return false;
  // Widened before multiplying, because two sides of 65536 give 2^34 bytes, past 32 bits.
  if (uint64_t(got.width) * got.height * 4 != uint64_t(size) - kReplyHeader) return false;
  out = got;
  return true;
}

void WriteReplyHeader(uint8_t* file, const Reply& reply) {
  plat::WriteHelperReplyHead(file, reply);
}

}  // namespace pellcore::jxlhelper
