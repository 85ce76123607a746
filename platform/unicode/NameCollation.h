// The system's standard order of file names as a person reads them: digit runs compare by
// their numeric value ("2" before "10") and case does not count.
#pragma once
#include <string_view>

namespace plat {

// Negative, 0 or positive as a sorts before, with or after b (UTF-8 text).
int LocalizedStandardCompare(std::string_view a, std::string_view b);

}  // namespace plat
