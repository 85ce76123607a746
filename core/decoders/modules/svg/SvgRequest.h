// What the SVG decoder asks of its render helper, and what the helper leaves behind. The
// helper draws with librsvg in a process of its own (pellcore-svg-render, beside the
// modules), so that a panic, a render without end or a library that grows past the budget
// ends that process only. Both sides check what they read: the request arrives from outside
// the helper, and the reply from a process that may have been running hostile markup.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/modules/HelperRequest.h"

namespace pellcore::svgrender {

// The helper: markup on descriptor 3 (markupBytes long), the reply file on 4 (replyBytes long),
// the request text on standard input.
inline constexpr const char* kHelperName = "pellcore-svg-render";
inline constexpr uint32_t kReplyMagic = 0x47565350;  // "PSVG"
inline constexpr size_t kReplyHeader = 64;
inline constexpr uint32_t kMaxSide = 65536;

struct Request {
  uint32_t boxW = 0, boxH = 0;  // the box the drawing is fitted into, both non-zero
  uint64_t markupBytes = 0;
  uint64_t replyBytes = 0;      // kReplyHeader and room for at most this many pixel bytes
  bool text = false;            // the markup holds "<text": register the fonts first
};

// The reply file: kReplyHeader bytes of header, then rows of width x 4 bytes (premultiplied
// BGRA8). done is written last, 1 once the pixels are whole.
struct Reply : plat::HelperReplyHead {
  double naturalW = 0, naturalH = 0;
};

std::string FormatRequest(const Request& r);
// False for anything but exactly what FormatRequest writes, with values in range.
bool ParseRequest(const char* text, size_t size, Request& r);

// The header at the start of the reply file (size bytes mapped), checked against the
// request: the sides fit the box, the rows fit the file, the natural size is finite.
bool ReadReply(const uint8_t* file, size_t size, const Request& r, Reply& out);
void WriteReplyHeader(uint8_t* file, const Reply& reply);

// The helper's body, also run in the fuzz target: draws markup per the request into
// reply (r.replyBytes long, zero-filled). False when librsvg refuses or fails.
bool Render(const uint8_t* markup, size_t size, const Request& r, uint8_t* reply);

}  // namespace pellcore::svgrender
