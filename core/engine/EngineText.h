// Small text helpers shared by the engine's source files.
#pragma once
#include <cstdint>
#include <string>

namespace pellcore {

// An environment hook's value: true when text is non-empty, at most 15 characters and
// wholly base-10 digits.
bool ParseWholeDecimal(const char* text, uint64_t& out);

}  // namespace pellcore
