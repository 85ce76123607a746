// Summary of an embedded ICC profile (description, version, class, spaces) for a tag dump,
// read from the header and tag table without a colour-management library.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace pellcore {

struct MetaDump;

void SummarizeIccProfile(const uint8_t* data, size_t size, MetaDump& dump);
// Printable bytes of a four-character code, trailing blanks removed ("RGB " gives "RGB").
std::wstring IccFourcc(const uint8_t* four);

}  // namespace pellcore
