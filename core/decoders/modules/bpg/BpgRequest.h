// What the BPG decoder asks of its decode helper, and what the helper leaves behind. libde265
// decodes a whole slice in one call that cannot be stopped, so it runs in a process of its own
// (pellcore-bpg-decode, beside the modules) under the kernel's time and memory limits: a slice
// without end, a crash or a cancel ends that process only. Both sides check what they read:
// the request arrives from outside the helper, and the reply from a process that may have been
// decoding a hostile stream.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/modules/HelperRequest.h"

namespace pellcore::bpgdecode {

// The helper: the HEVC streams on descriptor 3 (the colour stream, then the alpha stream, each
// Annex B with its parameter sets), the reply file on 4, the request text on standard input.
inline constexpr const char* kHelperName = "pellcore-bpg-decode";
inline constexpr uint32_t kReplyMagic = 0x47504250;  // "PBPG"
inline constexpr size_t kReplyHeader = 64;
inline constexpr uint32_t kMaxSide = 65536;

struct Request {
  uint32_t width = 0, height = 0;  // the container's sides, both non-zero
  uint32_t bitDepth = 8;           // 8 to 14
  uint32_t chromaFormatIdc = 0;    // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
  uint32_t colorSpace = 0;         // 0 BT.601, 1 RGB, 2 YCgCo, 3 BT.709, 4 BT.2020
  bool limitedRange = false;
  bool alpha = false;              // a second, monochrome stream follows the colour one
  bool premultiplied = false;      // the colour is stored premultiplied by the alpha
  bool reduced = false;            // shown at half size or less: the in-loop filters are skipped
  uint64_t colourBytes = 0;
  uint64_t alphaBytes = 0;         // 0 exactly when there is no alpha
  uint64_t replyBytes = 0;         // kReplyHeader + width x height x 4

  uint64_t InputBytes() const { return colourBytes + alphaBytes; }
};

// The reply file: kReplyHeader bytes of header, then rows of width x 4 bytes (premultiplied
// BGRA8). done is written last, 1 once the pixels are whole.
struct Reply : plat::HelperReplyHead {
  double conversionMs = 0;  // the time the helper spent converting and premultiplying
};

std::string FormatRequest(const Request& r);
// False for anything but exactly what FormatRequest writes, with values in range.
bool ParseRequest(const char* text, size_t size, Request& r);

// The header at the start of the reply file (size bytes mapped), checked against the
// request: the sides are the request's, the rows fit the file, the time is a time.
bool ReadReply(const uint8_t* file, size_t size, const Request& r, Reply& out);
void WriteReplyHeader(uint8_t* file, const Reply& reply);

// The helper's body: decodes the streams (input, r.InputBytes() long) into reply
// (r.replyBytes long, zero-filled). False when libde265 refuses, reports damage, or gives a
// picture other than the one asked for.
bool Decode(const uint8_t* input, size_t size, const Request& r, uint8_t* reply);

}  // namespace pellcore::bpgdecode
