// The one walk over a PNG's chunks, shared by the codec and the engine: the header facts,
// colour chunks, the image data and the APNG frame table (acTL, fcTL, fdAT), which libpng
// does not read, and the embedded profile.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/formats/ByteOrder.h"
#include "platform/formats/FrameRect.h"

namespace plat::formats {

// A chunk as the walk meets it.
struct PngChunkView {
  const uint8_t* type;     // 4 bytes
  const uint8_t* payload;
  uint32_t length;         // as the chunk claims it
  size_t offset;           // of the chunk's length field
  bool complete;           // payload and CRC lie inside the data
};

// Visits the chunks from the one after the signature, in order, while visit answers true.
// The first chunk that the data cuts short is visited (complete false) and ends the walk.
template <class Visit>
void WalkPngChunks(const uint8_t* data, size_t size, Visit&& visit) {
  if (!data) return;
  size_t pos = 8;
  while (pos <= size && size - pos >= 8) {
    const uint32_t length = bytes::Be32(data + pos);
    const bool complete = size - pos - 8 >= 4 && size - pos - 12 >= length;
    if (!visit(PngChunkView{data + pos + 4, data + pos + 8, length, pos, complete}) || !complete) return;
    pos += size_t(length) + 12;
  }
}

// The header chunk, which comes first after the signature: its claimed length and fields.
struct PngHeader {
  uint32_t length = 0;  // 13 in a valid file
  uint32_t width = 0, height = 0;
  int depth = 0, colorType = 0, interlace = 0;  // 0 when the data ends before them
};

// The one read of IHDR. False when there are fewer than minSize bytes (at least the 24 up to
// the sides), the signature is wrong (where checked) or the first chunk is no IHDR; the fields
// are those bytes as they stand, unchecked.
inline bool ReadPngHeader(const uint8_t* data, size_t size, PngHeader& out, bool checkSignature = true,
                          size_t minSize = 33) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (!data || size < minSize || size < 24 || (checkSignature && std::memcmp(data, kSignature, 8) != 0) ||
      std::memcmp(data + 12, "IHDR", 4) != 0)
    return false;
  out.length = bytes::Be32(data + 8);
  out.width = bytes::Be32(data + 16);
  out.height = bytes::Be32(data + 20);
  if (size >= 29) {
    out.depth = data[24];
    out.colorType = data[25];
    out.interlace = data[28];
  }
  return true;
}

// The profile of an iCCP payload: a name of 1 to 79 bytes, its NUL, compression method 0 and
// a zlib stream that inflates to at most 4 MiB. False (out empty) otherwise.
bool InflateIccpPayload(const uint8_t* payload, size_t length, std::vector<uint8_t>& out);

struct PngChunk {
  const uint8_t* whole = nullptr;  // length, type, payload and CRC as in the file
  size_t wholeLen = 0;
  const uint8_t* payload = nullptr;  // image data (for fdAT: after the sequence number)
  uint32_t len = 0;
};

struct ApngFrame {
  FrameRect rect;
  double delay = 0;  // seconds
  std::vector<PngChunk> data;
};

struct PngLayout {
  uint8_t ihdr[13] = {};
  uint32_t width = 0, height = 0;
  int depth = 0, colorType = 0, interlace = 0;
  std::vector<PngChunk> header;  // chunks every frame's stream repeats (palette, transparency, colour)
  std::vector<PngChunk> idat;
  bool trns = false;
  bool srgb = false;
  std::vector<uint8_t> iccp;  // inflated profile
  bool cicp = false;
  uint8_t cicpPrimaries = 0, cicpTransfer = 0, cicpMatrix = 0, cicpFullRange = 0;
  int orientation = 0;  // from an eXIf chunk, 0 = none
  int physUnit = 0;
  uint32_t physX = 0, physY = 0;
  bool animated = false;  // a valid APNG frame table of at least one frame
  uint32_t numPlays = 0;
  std::vector<ApngFrame> frames;
};

// False when the bytes are no PNG (signature, IHDR) or the header is invalid.
bool ReadPngLayout(const uint8_t* data, size_t size, PngLayout& out);

// Deflate packs at most about 1032 bytes into one, so image data shorter than the filtered
// rows over that ratio cannot be the picture the header claims: it is cut short, and the
// picture is not worth a buffer of the claimed size.
bool PngImageDataCanHold(const PngLayout& layout);

}  // namespace plat::formats
