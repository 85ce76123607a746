// What the JPEG XL decoder asks of its decode helper (pellcore-jxl-decode, beside the modules)
// and what the helper leaves behind. A picture whose in-process count is over the decode
// budget is decoded there: libjxl's working set depends on how the file was encoded, which
// the header does not tell, so the helper is held to the budget by its resident size instead
// of the decoder guessing. Both sides check what they read: the request arrives from outside
// the helper, and the reply from a process that decoded a hostile file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/modules/HelperRequest.h"

namespace pellcore::jxlhelper {

// The helper: the file on descriptor 3, the reply file on 4, the request text on standard input.
inline constexpr const char* kHelperName = "pellcore-jxl-decode";
inline constexpr uint32_t kReplyMagic = 0x4C584A50;  // "PJXL"
inline constexpr size_t kReplyHeader = 32;
inline constexpr uint32_t kMaxSide = 65536;
// Exit codes: libjxl refused or failed, a request or descriptors out of line, over the budget.
inline constexpr int kExitFailed = 1, kExitBadRequest = 2, kExitOverBudget = 3;

struct Request {
  uint32_t width = 0, height = 0;  // the picture's sides as the basic info gives them
  uint32_t channels = 3;           // asked of libjxl: 3 or 4
  uint32_t boxW = 0, boxH = 0;     // the sides of the reply's picture, within the picture's
  bool weighted = false;           // straight alpha: colours averaged weighted by alpha
  uint64_t inputBytes = 0;         // the file
  uint64_t residentBytes = 0;      // the helper stops itself past this resident size
  uint64_t replyBytes = 0;         // kReplyHeader + boxW x boxH x 4
};

// The reply file: kReplyHeader bytes of header, then boxH rows of boxW x 4 bytes, straight
// B G R A (alpha-weighted averages; the decoded pixels as they are when the box is the whole
// picture). done is written last, 1 once the rows are whole.
struct Reply : plat::HelperReplyHead {};

std::string FormatRequest(const Request& r);
// False for anything but exactly what FormatRequest writes, with values in range.
bool ParseRequest(const char* text, size_t size, Request& r);

// The header of the reply file (size bytes), checked against the request.
bool ReadReply(const uint8_t* file, size_t size, const Request& r, Reply& out);
void WriteReplyHeader(uint8_t* file, const Reply& reply);

// The helper's body: decodes the file into reply (r.replyBytes, zero-filled). False when
// libjxl refuses or fails or the picture is not the one asked for.
bool Decode(const uint8_t* file, size_t size, const Request& r, uint8_t* reply);

}  // namespace pellcore::jxlhelper
