// The format dispatcher of opening.
#pragma once
#include <memory>

#include "tq/ops/archive.h"

namespace tq {

// 0 with a complete archive in `out`; on any other result `out` holds nothing new.
tq_result open_any(const OpenParams& params, std::unique_ptr<Archive>& out);

}  // namespace tq
