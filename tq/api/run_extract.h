// The body shared by extraction, testing and verification, and the sweep of stale
// temporary files in a destination.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tq/ops/extract_sink.h"

namespace tq {

// Entries of the report (under its lock).
size_t report_size(const tq_report& report);

// Every serious entry from `first` on is a password problem, and every encrypted, non-empty
// file that was to be extracted has one.
bool only_password_problems(const tq_report& report, size_t first, const Archive& archive,
                            const std::vector<uint32_t>& indices, const SinkConfig& config);

// Selection (a folder brings what lies below it), the sink, the archive's extract and the
// result. A null `indices` or a count of 0 selects the whole archive.
tq_result run_extract(tq_archive* handle, SinkConfig config, const uint32_t* indices,
                      uint64_t count, const tq_callbacks* callbacks, tq_progress* progress,
                      tq_report* report, uint32_t threads, uint32_t order, bool conclude);

// Removes this library's stale temporaries from the folder, at most once an hour per folder.
void sweep_stale_temps(const std::string& folder);
// The clock of the sweep (Unix seconds); tests set their own, an empty one restores the real.
void set_sweep_clock(std::function<int64_t()> clock);

}  // namespace tq
