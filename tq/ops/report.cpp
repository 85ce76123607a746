/*
 * Collects the problems of an operation under one lock and translates system errors into failure
 * reasons. When the error number was lost, its reason is won back by searching the message text
 * for the wording the system uses for the same errors.
 */
#include "tq/ops/report.h"

#include <errno.h>

#include <system_error>

void tq_report::add(const std::string& path, tq_problem kind, const std::string& detail,
                    bool flag, uint32_t flags, int error) {
  Entry e;
  e.path = path;
  e.kind = static_cast<uint32_t>(kind);
  e.detail = detail;
  e.flag = flag;
  e.flags = flags;
  e.error_number = error;
  // The entry is built before the lock is taken, so the strings are copied outside it.
  std::lock_guard<std::mutex> guard(lock);
  entries.push_back(std::move(e));
}

uint64_t tq_report::serious() const {
  std::lock_guard<std::mutex> guard(lock);
  uint64_t n = 0;
  for (const Entry& e : entries)
    if (e.kind != TQ_PROBLEM_SKIPPED && e.kind != TQ_PROBLEM_NOTE) ++n;
  return n;
}

namespace tq {

int32_t reason_of_errno(int error) {
  switch (error) {
    case EPERM:
    case EACCES: return TQ_REASON_PERMISSION;
    case EROFS: return TQ_REASON_READ_ONLY;
    case ENOSPC:
    case EDQUOT: return TQ_REASON_DISK_FULL;
    case EFBIG: return TQ_REASON_TOO_LARGE;
    case ENAMETOOLONG: return TQ_REASON_NAME_TOO_LONG;
    default: return TQ_REASON_NONE;
  }
}

int32_t reason_of_detail(const std::string& detail) {
  struct Message {
    int error;
    std::string text;
  };
  // Built once, on the first call; later calls share the list without a lock, as it is not changed
  // again.
  static const std::vector<Message> messages = [] {
    std::vector<Message> m;
    for (int e : {EACCES, EPERM, EROFS, ENOSPC, EDQUOT, EFBIG, ENAMETOOLONG})
      m.push_back({e, std::generic_category().message(e)});
    return m;
  }();
  // The order of the list decides when a detail holds several messages. An empty message would
  // match every detail, so it is passed over.
  for (const Message& m : messages)
    if (!m.text.empty() && detail.find(m.text) != std::string::npos) return reason_of_errno(m.error);
  return TQ_REASON_NONE;
}

}  // namespace tq
