// Writing a file in one piece: the bytes go to a fresh name beside the target and the file
// is moved over it, so readers see the old file or the new one, never a part.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

// The temporary name is made by mkstemp (O_EXCL, mode 0600, then 0644): a file or link
// planted beside the target is never opened or followed, and two writers of one target
// each write their own file. flush: fsync the data before the move. False with errno set
// (nothing left behind) when a step fails.
bool WriteFileReplacing(const std::string& path, const std::vector<uint8_t>& bytes, bool flush);

}  // namespace plat
