// The report object behind the C handle: per-item problems and notes, the final output
// path, counters, and the errno of the failure that stopped writing an output.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tq/ops/c_types.h"

struct tq_report {
  struct Entry {
    std::string path;    // item path, input path, or the archive's base name
    uint32_t kind = 0;   // tq_problem
    std::string detail;  // English explanation
    bool flag = false;   // the problem is put down to the item's password
    uint32_t flags = 0;  // TQ_ENTRY_MAYBE_PASSWORD, TQ_ENTRY_RENAMED
    int32_t error_number = 0;
  };

  mutable std::mutex lock;  // guards entries and output
  std::vector<Entry> entries;
  std::string output;
  std::atomic<uint64_t> files{0};
  std::atomic<uint64_t> dirs{0};
  std::atomic<uint64_t> bytes{0};
  // ("errno" itself is a macro.) Reset to 0 by every operation that takes the report.
  std::atomic<int32_t> error_number{0};

  void add(const std::string& path, tq_problem kind, const std::string& detail, bool flag,
           uint32_t flags, int error);
  // Entries of kinds other than skipped (8) and note (10).
  uint64_t serious() const;
};

namespace tq {
// The failure reason of an errno (tq_reason).
int32_t reason_of_errno(int error);
// For a write problem without errno: the reason of the first system message in the detail.
int32_t reason_of_detail(const std::string& detail);
}  // namespace tq
