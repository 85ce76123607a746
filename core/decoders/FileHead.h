// The first bytes of a regular file. The file is opened without blocking, so a FIFO
// without a writer or a device is refused instead of hanging the reader.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace pellcore {

// False when the path is not a regular file that can be opened or a read fails; got is the
// number of bytes read (at most capacity, fewer for a short file).
bool ReadRegularFileHead(const std::string& utf8Path, uint8_t* buffer, size_t capacity, size_t& got);

}  // namespace pellcore
