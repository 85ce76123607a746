// The only place that calls the caller's password and conflict callbacks. Every call runs
// under one process-wide mutex, so callbacks never run two at a time.
#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>

#include "tq/core/callback_types.h"

namespace tq {

constexpr size_t kPasswordBufferSize = 4096;

std::mutex& callback_mutex();

// False without a password function or when the user gave up. The callback's buffer is
// wiped after the call on every path.
bool ask_password(const tq_callbacks* callbacks, const std::string& archive,
                  const std::string& item, int attempt, std::string& password, bool& remember);
// The conflict function's answer; the caller checks that the function exists.
tq_conflict_action ask_conflict(const tq_callbacks* callbacks, const tq_conflict_info& info,
                                bool& apply_to_all);

// Answers to existing-output conflicts during one extraction or add operation.
class ConflictAsker {
 public:
  // fixed: an action chosen in advance (0 = ask).
  ConflictAsker(const tq_callbacks* callbacks, int fixed);

  tq_conflict_action ask(const tq_conflict_info& info, bool use_remembered);
  // Without the per-name memory.
  tq_conflict_action ask_new(const tq_conflict_info& info);
  // True with the action when it is known without asking.
  bool settled(tq_conflict_action& action);

 private:
  std::unordered_map<std::string, tq_conflict_action> per_name;
  const tq_callbacks* callbacks;
  int fixed_action;
  std::mutex mutex;
  // Atomic because ask_new reads and sets them without the asker's mutex.
  std::atomic<bool> apply_all{false};
  std::atomic<int> all_action{TQ_CONFLICT_SKIP};
};

}  // namespace tq
