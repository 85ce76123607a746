/*
 * Writes the path an output really got into the operation's report, and adds a note when it
 * differs from the requested one.
 */
#include "tq/ops/output_report.h"

#include <mutex>

#include "tq/core/names.h"
#include "tq/ops/op_env.h"

namespace tq {

void report_output(OpEnv& env, const OutputPlace& place) {
  if (place.mode == OutputMode::Update) return;
  const std::string output =
      place.split && !place.single_volume ? OutputPlace::part_name(place.path, 0) : place.path;
  {
    // Held for the assignment alone: add() below locks the same non-recursive mutex.
    std::lock_guard<std::mutex> guard(env.report->lock);
    env.report->output = output;
  }
  if (place.path != place.requested)
    env.report->add(base_name(place.requested), TQ_PROBLEM_NOTE, base_name(place.path), false, 0,
                    0);
}

}  // namespace tq
