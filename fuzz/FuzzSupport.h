// Shared set-up of the fuzz targets: a small decode budget, so that a file claiming a huge
// picture is refused (or decoded) within the budget quickly instead of filling memory.
#pragma once
#include <cstdlib>

namespace pellfuzz {

inline void UseSmallDecodeBudget() { setenv("PELLORA_IMAGE_BUDGET_MB", "64", 1); }

}  // namespace pellfuzz
