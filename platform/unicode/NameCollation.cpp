#include "platform/unicode/NameCollation.h"

#include "platform/unicode/NameCollationTable.h"

namespace plat {

int LocalizedStandardCompare(std::string_view a, std::string_view b) {
  // Null when the module is missing or unusable (the loader logs why, once): names then
  // compare by their bytes.
  static const CollationTable* const icu = ModuleTable<CollationTable>(kIcuFamily, kCollationTableName);
  int order = 0;
  if (icu && icu->compare(a.data(), a.size(), b.data(), b.size(), &order)) return order;
  const int bytes = a.compare(b);
  return bytes < 0 ? -1 : bytes > 0 ? 1 : 0;
}

}  // namespace plat
