// The date taken of an image as 100-ns ticks since 1601-01-01 (read as UTC), and the facts of
// the file itself (name, size, modification time, format) for the display record.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/meta/ExifInfo.h"

namespace pellcore {

bool ExifDateTakenFromInfo(const ExifInfo& info, uint64_t& ticks);
bool ParseExifDateTaken(const uint8_t* data, size_t size, uint64_t& ticks);
// path: a file path or an archive-entry path ("archive::entry"); size: used when the file
// system is not consulted or cannot be.
void FillExifFileBasics(const std::wstring& path, uint64_t size, ExifInfo& info);

}  // namespace pellcore
