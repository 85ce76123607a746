// JPEG XR (HD Photo) through jxrlib: the codestream's header tables checked before jxrlib
// walks them, one of jxrlib's reduced-resolution decodes (1/2 to 1/16) chosen from the box
// and the decode budget, the 39 pixel formats turned into premultiplied BGRA8 (HDR formats
// through the tone curve), the container's orientation reported (pixels not rotated), the
// result scaled to the box, and the "jxr-hdr" side channel of full-resolution HDR decodes.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/Pellcore.h"

namespace pellcore::macjxr {

bool DecodeJxr(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode, ImageData& out,
               const CancelToken* token);

// The reduced-resolution step and the target size for a picture and a box (budget 0: none).
struct JxrPlan {
  uint32_t shift = 0;
  uint32_t targetW = 0, targetH = 0;
  uint32_t decodedW = 0, decodedH = 0;
};
JxrPlan PlanJxrDecode(uint32_t width, uint32_t height, uint32_t bitsPerPixel, uint32_t maxW, uint32_t maxH,
                      uint64_t budget, bool hdr);

// The container's first directory lies inside the data and holds no value jxrlib would
// assert on (an orientation beyond 7, descriptive metadata not of its own type).
bool ContainerLooksSane(const uint8_t* data, size_t size);

// One directory entry of descriptive metadata has the form the container format gives it
// (jxrlib asserts on any other): ASCII text ending with its NUL (document and page name,
// description, make, model, software, date, artist, host, copyright), two SHORTs for the page
// number, one SHORT for each rating, and the caption's UTF-16 text in BYTE or UNDEFINED units
// ending with a NUL unit; the value lies inside the data. Other tags pass.
bool DescriptiveEntryLooksSane(const uint8_t* data, size_t size, uint32_t tag, uint32_t type, uint32_t count,
                               uint32_t value);

// The codestream's tile table: v and h boundaries after the first (at most 4,095 and fewer
// than the macroblock columns and rows), positions never decreasing and inside the picture.
bool TileTableLooksSane(uint64_t v, const uint32_t* tileX, uint64_t h, const uint32_t* tileY, uint64_t width,
                        uint64_t height);

// Every 16 x 16 macroblock of a plane codes at least one bit (its DC, at any quality and
// subband choice), so bytes of data hold a plane of at most 8 x bytes macroblocks.
uint64_t Macroblocks(uint64_t width, uint64_t height);
bool PlaneFitsData(uint64_t width, uint64_t height, uint64_t bytes);

// The CPU seconds the copy helper may spend on that many macroblocks (of all planes decoded):
// well above what real files take, so only a fault in jxrlib reaches it.
uint32_t CopyCpuSeconds(uint64_t macroblocks);
// Tests: that many seconds in place of CopyCpuSeconds' answer (0: its own again).
void SetCopyCpuSecondsForTest(uint32_t seconds);

// EXIF orientation of the container's orientation value.
uint32_t JxrOrientationToExif(bool stated, uint32_t value);

}  // namespace pellcore::macjxr
