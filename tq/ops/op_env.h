// Context of one long operation: the caller's callbacks, a progress object and a report
// (the operation's own when the caller gives none), and the worker settings.
#pragma once
#include <cstdint>

#include "tq/ops/c_types.h"
#include "tq/ops/progress.h"
#include "tq/ops/report.h"

namespace tq {

struct OpEnv {
  OpEnv(const tq_callbacks* callbacks_, tq_progress* progress_, tq_report* report_,
        uint32_t threads_ = 0, uint32_t order_ = 0)
      : callbacks(callbacks_),
        progress(progress_ ? progress_ : &own_progress),
        report(report_ ? report_ : &own_report),
        threads(threads_),
        order(order_) {}
  OpEnv(const OpEnv&) = delete;
  OpEnv& operator=(const OpEnv&) = delete;

  const tq_callbacks* callbacks;
  tq_progress* progress;  // never null
  tq_report* report;      // never null
  uint32_t threads;       // 0: the library default
  uint32_t order;         // tq_extract_order
  tq_progress own_progress;
  tq_report own_report;
};

}  // namespace tq
