// Until the extraction driver lands, extracting items another reader listed answers as it
// does without the library.
#include "tq/sevenzip/backend.h"

namespace tq {

tq_result sevenzip_extract_indices(const std::string&, const uint8_t*, uint64_t,
                                   const std::string&, const std::vector<uint32_t>&,
                                   const std::vector<Item>&, ExtractSink&, OpEnv&,
                                   PasswordBook&) {
  return TQ_NO_SEVENZIP;
}

}  // namespace tq
