// The openers of the ALZ and EGG readers, as the format dispatcher calls them.
#pragma once
#include <memory>

#include "tq/ops/c_types.h"

namespace tq {

class Archive;
struct OpenParams;

// 0 with the archive in `out`; any other result leaves `out` untouched.
tq_result open_alz(const OpenParams& params, std::unique_ptr<Archive>& out);
tq_result open_egg(const OpenParams& params, std::unique_ptr<Archive>& out);

}  // namespace tq
