#include "tq/sevenzip/backend.h"

namespace tq {

// Creation through the plug-in is not built yet: it answers as when the plug-in cannot serve.
tq_result create_sevenzip(const std::string&, const std::vector<std::string>&,
                          const tq_create_options& options, OpEnv&) {
  const tq_format f = options.format;
  if (!((f >= TQ_FORMAT_7Z && f <= TQ_FORMAT_XZ) || (f >= TQ_FORMAT_ZSTD && f <= TQ_FORMAT_TAR_ZSTD)))
    return TQ_UNSUPPORTED;
  return TQ_NO_SEVENZIP;
}

}  // namespace tq
