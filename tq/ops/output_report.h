// The final output of a writing operation, as its report tells it.
#pragma once
#include "tq/core/output_place.h"

namespace tq {

struct OpEnv;

// Except in update mode: the report's output path (the first volume of a split output),
// and a note when a free name had to be chosen.
void report_output(OpEnv& env, const OutputPlace& place);

}  // namespace tq
