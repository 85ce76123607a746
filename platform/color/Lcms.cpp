/*
 * Fetches the function table once and caches it.
 */
#include "platform/color/Lcms.h"

namespace plat::color {

// A null result is kept too, without retrying.
const LcmsTable* LcmsLibrary() {
  static const LcmsTable* const table = ModuleTable<LcmsTable>(kLcmsFamily, kLcmsTableName);
  return table;
}

}  // namespace plat::color
