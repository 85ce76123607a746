// The C calls over the report object (tq/ops/report.h).
#include <mutex>
#include <new>

#include "tq/ops/report.h"
#include "tq/tq.h"

namespace {

// Reads entry `index` under the lock; false without a report or past the last entry.
template <class Read>
bool read_entry(const tq_report* report, uint64_t index, const Read& read) {
  // The callback runs with the lock held, so it must not call anything that takes the report's
  // lock again: std::mutex is not recursive.
  if (!report) return false;
  std::lock_guard<std::mutex> guard(report->lock);
  if (index >= report->entries.size()) return false;
  read(report->entries[index]);
  return true;
}

}  // namespace

extern "C" {

tq_report* tq_report_new(void) { return new (std::nothrow) tq_report; }

void tq_report_free(tq_report* report) { delete report; }

uint64_t tq_report_count(const tq_report* report) {
  if (!report) return 0;
  std::lock_guard<std::mutex> guard(report->lock);
  return report->entries.size();
}

bool tq_report_get(const tq_report* report, uint64_t index, const char** path, int32_t* kind,
                   const char** detail) {
  return read_entry(report, index, [&](const tq_report::Entry& e) {
    // The host gets pointers into the entry's own strings, not copies. They hold only while the
    // entry is neither changed, moved nor freed, so they should be used before the report grows. A
    // null out pointer skips that field.
    if (path) *path = e.path.c_str();
    if (kind) *kind = static_cast<int32_t>(e.kind);
    if (detail) *detail = e.detail.c_str();
  });
}

bool tq_report_get_flags(const tq_report* report, uint64_t index, int32_t* flags) {
  // Cleared first, so a false return leaves 0 and not a stale value.
  if (flags) *flags = 0;
  return read_entry(report, index, [&](const tq_report::Entry& e) {
    if (flags) *flags = static_cast<int32_t>(e.flags);
  });
}

bool tq_report_get_reason(const tq_report* report, uint64_t index, int32_t* reason) {
  if (reason) *reason = 0;
  return read_entry(report, index, [&](const tq_report::Entry& e) {
    // Only write problems carry a reason: a stored errno decides it, and without one the detail
    // text does. An entry of another kind still returns true, with reason 0.
    if (reason && e.kind == TQ_PROBLEM_WRITE)
      *reason = e.error_number != 0 ? tq::reason_of_errno(e.error_number)
                                    : tq::reason_of_detail(e.detail);
  });
}

int32_t tq_report_reason(const tq_report* report) {
  return report ? tq::reason_of_errno(report->error_number.load()) : 0;
}

uint64_t tq_report_files(const tq_report* report) { return report ? report->files.load() : 0; }
uint64_t tq_report_dirs(const tq_report* report) { return report ? report->dirs.load() : 0; }
uint64_t tq_report_bytes(const tq_report* report) { return report ? report->bytes.load() : 0; }

uint64_t tq_report_serious_count(const tq_report* report) {
  return report ? report->serious() : 0;
}

// Gives an empty string without a report, so the host need not test for null. Otherwise the
// pointer belongs to the report and is valid only until the output text changes or the report is
// freed.
const char* tq_report_output(const tq_report* report) {
  if (!report) return "";
  std::lock_guard<std::mutex> guard(report->lock);
  return report->output.c_str();
}

}  // extern "C"
