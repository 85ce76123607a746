// The image loader: turns a file, an archive entry or a memory block into an ImageData. It
// sniffs the format from the first bytes (the extension is a hint where the bytes are not
// enough), runs the matching decoder, adds the JPEG orientation, colour management for JPEG
// and PNG and the HDR roads, and hands whatever the chosen decoder fails on to the platform
// decoder: from memory and, for plain files, once more by path, unless the request went stale.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/Pellcore.h"

namespace pellcore {

// extensionHint: lower-case extension without dot, or null / empty. out is not reset.
bool LoadImageFromMemory(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode,
                         ImageData& out, DecodeStats* stats, const CancelToken* token,
                         const wchar_t* extensionHint);
// path: a plain file or an archive-entry path ("archive::entry"); listIndex finds the entry in
// the read-ahead ring (-1 = none); a null source means the process default.
bool LoadImageFile(const std::wstring& path, uint32_t maxW, uint32_t maxH, ScaleMode mode, ImageData& out,
                   DecodeStats* stats, const CancelToken* token, int listIndex, const ArchiveSource* source);
// Picture size of a JPEG or PNG in memory without decoding.
bool ProbeImageDimensions(const uint8_t* data, size_t size, uint32_t& width, uint32_t& height);
// The thumbnail embedded in a file (ms: elapsed time, may be null).
bool LoadExifThumbnail(const std::wstring& path, ImageData& out, double* ms);
bool LoadExifThumbnailFromMemory(const uint8_t* data, size_t size, ImageData& out);
// Only the embedded preview of a camera RAW.
bool LoadRawPreviewFromMemory(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ImageData& out,
                              const CancelToken* token);
// Releases process-wide decoder state; for process end.
void ShutdownImageLoader();

namespace loader {

// Size from a PNG's IHDR; false when either side is 0.
bool PngHeaderDimensions(const uint8_t* data, size_t size, uint32_t& width, uint32_t& height);
// An "acTL" chunk before the image data.
bool PngHasAnimationControl(const uint8_t* data, size_t size);
// 16 (PQ), 18 (HLG) or 0 from the text of an ICC profile's description tag.
uint32_t IccDescHdrTransfer(const uint8_t* profile, size_t size);

}  // namespace loader

}  // namespace pellcore
