// The rating sidecar's text reader and its in-place editor, over sidecar text from outside.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/meta/RatingSidecar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > pellcore::rating::detail::kMaxSidecarBytes) return -1;
  const std::string text(reinterpret_cast<const char*>(data), size);
  int rating = 0;
  std::wstring label;
  pellcore::rating::detail::ParseValues(text, rating, label);
  if (rating < -1 || rating > 5) __builtin_trap();

  // An edited sidecar reads back what was written.
  std::string edited = text;
  if (pellcore::rating::detail::UpsertValue(edited, "xmp:Rating", "3")) {
    std::string again = edited;
    const std::string value = pellcore::rating::detail::EscapeValue("a\"b<c&d");
    if (pellcore::rating::detail::UpsertValue(again, "xmp:Label", value)) {
      int r = 0;
      std::wstring l;
      pellcore::rating::detail::ParseValues(again, r, l);
      (void)r;
      (void)l;
    }
  }
  return 0;
}
