// Until the EGG reader lands, its archives are of a kind this build cannot read.
#include "tq/alzegg/openers.h"

namespace tq {

tq_result open_egg(const OpenParams&, std::unique_ptr<Archive>&) { return TQ_UNSUPPORTED; }

}  // namespace tq
