// The ICU module: the collator behind natural name order, built into pellcore-icu.so.
#include <unicode/ucol.h>
#include <unicode/uloc.h>

#include <climits>
#include <cstring>
#include <mutex>

#include "platform/unicode/NameCollationTable.h"

namespace {

// One collator for the process, opened on first use; ICU collators are not safe for
// concurrent use, so calls go through one lock.
struct NameCollator {
  UCollator* collator = nullptr;
  std::mutex lock;

  NameCollator() {
    UErrorCode status = U_ZERO_ERROR;
    // The C and POSIX locales give ICU "en_US_POSIX", whose order is byte-like (case at the
    // first level); names then follow the root order.
    const char* locale = uloc_getDefault();
    if (std::strstr(locale, "POSIX")) locale = "";
    collator = ucol_open(locale, &status);
    if (U_FAILURE(status)) {
      status = U_ZERO_ERROR;
      collator = ucol_open("", &status);
    }
    if (!collator) return;
    status = U_ZERO_ERROR;
    ucol_setAttribute(collator, UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
    ucol_setAttribute(collator, UCOL_STRENGTH, UCOL_SECONDARY, &status);
  }
};

NameCollator& Collator() {
  static NameCollator* const shared = new NameCollator();  // kept for the life of the process
  return *shared;
}

bool Compare(const char* a, size_t aSize, const char* b, size_t bSize, int* order) {
  if (aSize > INT32_MAX || bSize > INT32_MAX || !order) return false;
  NameCollator& c = Collator();
  if (!c.collator) return false;
  std::lock_guard<std::mutex> hold(c.lock);
  UErrorCode status = U_ZERO_ERROR;
  const UCollationResult r = ucol_strcollUTF8(c.collator, a, int32_t(aSize), b, int32_t(bSize), &status);
  if (U_FAILURE(status)) return false;
  *order = r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
  return true;
}

const plat::CollationTable kCollation = {{plat::kModuleAbi, sizeof(plat::CollationTable)}, Compare};

}  // namespace

PELLORA_MODULE_ENTRY(const char* table, const void* hostAnchor) {
  if (!ModuleSharesHost(hostAnchor) || !table) return nullptr;
  if (std::strcmp(table, plat::kCollationTableName) == 0) return &kCollation.head;
  return nullptr;
}
