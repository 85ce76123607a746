// The colour module: Little CMS, built into pellcore-lcms.so.
#include <cstring>

#include "platform/color/Lcms.h"

namespace {

const plat::color::LcmsTable kLcms = {
    {plat::kModuleAbi, sizeof(plat::color::LcmsTable)},
#define PELLORA_LCMS_ENTRY(name) &::cms##name,
    PELLORA_LCMS_FUNCTIONS(PELLORA_LCMS_ENTRY)
#undef PELLORA_LCMS_ENTRY
};

}  // namespace

// The table holds the library's own functions and no engine state, so any host may take it;
// the module carries no engine code, and so no C++ runtime of its own to map.
PELLORA_MODULE_ENTRY(const char* table, const void*) {
  if (!table) return nullptr;
  if (std::strcmp(table, plat::color::kLcmsTableName) == 0) return &kLcms.head;
  return nullptr;
}
