// The ICC tag-table reader over any bytes as a profile, under the rules of each of its callers:
// a tag it finds lies inside the profile and keeps to those rules.
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "platform/formats/IccTags.h"

namespace pf = plat::formats;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 132) return -1;
  for (const pf::IccTagRules* rules : {&pf::kIccTextRules, &pf::kIccColourRules}) {
    for (const uint32_t sig : {pf::IccSignature("desc"), pf::IccSignature("rTRC"), pf::IccSignature("rXYZ"),
                               pf::IccSignature("chad"), pf::IccSignature("wtpt")}) {
      pf::IccTag tag;
      if (!pf::FindIccTag(data, size, sig, *rules, tag)) continue;
      const uint64_t off = uint64_t(tag.data - data);
      if (off > size || tag.size > size - off || tag.size < rules->minTagBytes || off < rules->minTagOffset)
        __builtin_trap();
    }
  }
  return 0;
}
