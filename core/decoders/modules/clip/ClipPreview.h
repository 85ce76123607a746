// CLIP Studio paintings shown by the preview picture their SQLite database stores, not by
// their layers.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/Pellcore.h"

namespace pellcore {

// The largest PNG of the file's CanvasPreview table, decoded by the loader into the box.
bool DecodeClipPreview(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode,
                       ImageData& out, const CancelToken* token);

namespace clip {
// Where the database lies in a CLIP container; false when there is none of at least 512 bytes.
bool LocateDatabase(const uint8_t* data, size_t size, size_t& offset, size_t& length);
// Test seam: the in-memory route fails as if SQLite had refused the buffer.
void SetDeserializeFailsForTesting(bool fails);
}  // namespace clip

}  // namespace pellcore
