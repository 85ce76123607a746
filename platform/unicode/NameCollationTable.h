// What natural name order takes from the ICU module ("pellcore-icu.so"). Only archive
// covers compare names, so ICU and its 30 MB of data are mapped by those processes alone.
#pragma once
#include <cstddef>

#include "platform/modules/Modules.h"

namespace plat {

inline constexpr const char* kIcuFamily = "icu";
inline constexpr const char* kCollationTableName = "collation";

struct CollationTable {
  ModuleTableHead head;
  // Negative, 0 or positive as UTF-8 text a sorts before, with or after b, numeric runs by
  // value and case ignored; false when the text cannot be compared (then nothing is set).
  bool (*compare)(const char* a, size_t aSize, const char* b, size_t bSize, int* order);
};

}  // namespace plat
