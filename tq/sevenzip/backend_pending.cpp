// Until the archive object over the plug-in lands, the backend answers as it does without
// its library.
#include "tq/sevenzip/backend.h"

namespace tq {

tq_result open_sevenzip(const OpenParams&, std::unique_ptr<Archive>&) { return TQ_NO_SEVENZIP; }

tq_result sevenzip_extract_indices(const std::string&, const uint8_t*, uint64_t,
                                   const std::string&, const std::vector<uint32_t>&,
                                   const std::vector<Item>&, ExtractSink&, OpEnv&,
                                   PasswordBook&) {
  return TQ_NO_SEVENZIP;
}

}  // namespace tq
