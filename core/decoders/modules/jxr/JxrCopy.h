// The one jxrlib call that walks the entropy-coded data, run in a helper process of its own:
// a corrupt codestream that passes every header check can still make jxrlib fault, and that
// must not take the viewer or the thumbnailer down with it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace pellcore::macjxr {

// What the copy decodes: the reduced picture of decodedW x decodedH in the container's pixel
// form (colour format, bit depth and bits per unit as jxrlib numbers them), alpha mode 0 or 2,
// into rows of stride bytes with 16 rows to spare, as jxrlib writes past the last one.
struct CopyRequest {
  uint32_t decodedW = 0, decodedH = 0;
  uint32_t colorFormat = 0, bitDepth = 0, bitsPerUnit = 0, alphaMode = 0;
  uint32_t stride = 0;
  size_t Bytes() const { return size_t(stride) * (size_t(decodedH) + 16); }
};

// The request as the helper's arguments, and back; false for anything out of range.
std::string FormatCopyRequest(const CopyRequest& r);
bool ParseCopyRequest(const char* text, CopyRequest& r);

// jxrlib's decode of data into out (r.Bytes() bytes, zeroed by the caller), in this process.
// The helper's body; the engine calls it only through the helper.
bool CopyDecoded(const uint8_t* data, size_t size, const CopyRequest& r, uint8_t* out);

}  // namespace pellcore::macjxr
