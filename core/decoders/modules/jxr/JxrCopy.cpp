/*
 * Carries a copy request as seven comma-separated numbers and runs jxrlib's decode for it.
 * CopyDecoded opens the file from memory, replaces the decoder's parameters with the request's,
 * and lets jxrlib write the rows into the caller's buffer.
 */
#include "core/decoders/modules/jxr/JxrCopy.h"

#include <cinttypes>
#include <cstdio>

#include <JXRGlue.h>

namespace pellcore::macjxr {

std::string FormatCopyRequest(const CopyRequest& r) {
  char text[160];
  std::snprintf(text, sizeof text, "%u,%u,%u,%u,%u,%u,%u", r.decodedW, r.decodedH, r.colorFormat, r.bitDepth,
                r.bitsPerUnit, r.alphaMode, r.stride);
  return text;
}

bool ParseCopyRequest(const char* text, CopyRequest& r) {
  if (!text) return false;
  // Catches anything after the seventh number: even a newline makes sscanf return 8, and the
  // request is refused.
  char tail = 0;
  if (std::sscanf(text, "%u,%u,%u,%u,%u,%u,%u%c", &r.decodedW, &r.decodedH, &r.colorFormat, &r.bitDepth,
                  &r.bitsPerUnit, &r.alphaMode, &r.stride, &tail) != 7)
    return false;
  // Compared in bits, so formats under a byte a pixel work too: 100 pixels of 24 bits need 2400,
  // which a stride of 300 meets and 299 does not.
  return r.decodedW >= 1 && r.decodedH >= 1 && r.bitsPerUnit >= 1 && r.bitsPerUnit <= 128 &&
         (r.alphaMode == 0 || r.alphaMode == 2) && uint64_t(r.stride) * 8 >= uint64_t(r.decodedW) * r.bitsPerUnit;
}

bool CopyDecoded(const uint8_t* data, size_t size, const CopyRequest& r, uint8_t* out) {
  WMPStream* stream = nullptr;
  PKImageDecode* d = nullptr;
  // The process ends after one copy: what jxrlib leaves on failure goes with it.
  if (CreateWS_Memory(&stream, const_cast<uint8_t*>(data), size) != WMP_errSuccess || !stream) return false;
  if (PKImageDecode_Create_WMP(&d) != WMP_errSuccess || !d) return false;
  if (d->Initialize(d, stream) != WMP_errSuccess) return false;
  // These follow Initialize, which fills the same fields from the file's header and would
  // overwrite them.
  d->WMP.wmiI.cfColorFormat = COLORFORMAT(r.colorFormat);
  d->WMP.wmiI.bdBitDepth = BITDEPTH_BITS(r.bitDepth);
  d->WMP.wmiI.cBitsPerUnit = r.bitsPerUnit;
  d->WMP.wmiI.cThumbnailWidth = r.decodedW;
  d->WMP.wmiI.cThumbnailHeight = r.decodedH;
  d->WMP.wmiI.cROILeftX = 0;
  d->WMP.wmiI.cROITopY = 0;
  d->WMP.wmiI.cROIWidth = r.decodedW;
  d->WMP.wmiI.cROIHeight = r.decodedH;
  d->WMP.wmiI.bSkipFlexbits = FALSE;
  d->WMP.wmiI.oOrientation = O_NONE;
  d->WMP.wmiI.cPostProcStrength = 0;
  d->WMP.wmiSCP.bVerbose = FALSE;
  d->WMP.wmiSCP.sbSubband = SB_ALL;
  d->WMP.bIgnoreOverlap = FALSE;
  d->WMP.wmiSCP.uAlphaMode = r.alphaMode;
  PKRect rect = {0, 0, I32(r.decodedW), I32(r.decodedH)};
  return d->Copy(d, &rect, out, U32(r.stride)) == WMP_errSuccess;
}

}  // namespace pellcore::macjxr
