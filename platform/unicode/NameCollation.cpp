#include "platform/unicode/NameCollation.h"

#include <unicode/ucol.h>
#include <unicode/uloc.h>

#include <cstring>
#include <mutex>

namespace plat {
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

}  // namespace

int LocalizedStandardCompare(std::string_view a, std::string_view b) {
  NameCollator& c = Collator();
  if (!c.collator) return a.compare(b);
  std::lock_guard<std::mutex> hold(c.lock);
  UErrorCode status = U_ZERO_ERROR;
  const UCollationResult r = ucol_strcollUTF8(c.collator, a.data(), int32_t(a.size()), b.data(),
                                              int32_t(b.size()), &status);
  if (U_FAILURE(status)) return a.compare(b);
  return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
}

}  // namespace plat
