/*
 * Puts password and conflict questions to the caller's callbacks, one at a time under a
 * process-wide mutex. ConflictAsker adds a memory for answers: ask tries the fixed action, then on
 * request the answer kept for the same path, then an answer given for all, and only then the
 * callback.
 */
#include "tq/core/callbacks.h"

#include <cstring>

#include "platform/crypto/Crypto.h"

namespace tq {

std::mutex& callback_mutex() {
  static std::mutex m;
  return m;
}

bool ask_password(const tq_callbacks* callbacks, const std::string& archive,
                  const std::string& item, int attempt, std::string& password, bool& remember) {
  if (!callbacks || !callbacks->password) return false;
  std::lock_guard<std::mutex> lock(callback_mutex());
  // One fixed buffer for the process, guarded by the callback mutex; it is zero between
  // calls, so a callback that kept the pointer finds nothing in it afterwards.
  static char buffer[kPasswordBufferSize];
  // Declared after the lock, so the wipe runs before the mutex is released, on every exit.
  struct Wipe {
    ~Wipe() { plat::WipeMemory(buffer, sizeof buffer); }
  } wipe;
  std::memset(buffer, 0, sizeof buffer);
  remember = true;
  bool answered = callbacks->password(callbacks->user, archive.c_str(),
                                      item.empty() ? nullptr : item.c_str(), attempt,
                                      buffer, kPasswordBufferSize, &remember);
  // strnlen bounds the copy if the callback left no terminating NUL. A refusal leaves password
  // unchanged.
  if (answered) password.assign(buffer, strnlen(buffer, kPasswordBufferSize));
  return answered;
}

tq_conflict_action ask_conflict(const tq_callbacks* callbacks, const tq_conflict_info& info,
                                bool& apply_to_all) {
  std::lock_guard<std::mutex> lock(callback_mutex());
  return callbacks->conflict(callbacks->user, &info, &apply_to_all);
}

ConflictAsker::ConflictAsker(const tq_callbacks* callbacks_, int fixed)
    : callbacks(callbacks_), fixed_action(fixed) {}

namespace {
tq_conflict_action counted(tq_conflict_action a) {
  return a == 0 ? TQ_CONFLICT_SKIP : a;
}
}  // namespace

tq_conflict_action ConflictAsker::ask(const tq_conflict_info& info, bool use_remembered) {
  if (fixed_action != 0) return static_cast<tq_conflict_action>(fixed_action);
  // Held during the callback too, so a second thread in ask waits and then finds an answer given
  // for all.
  std::lock_guard<std::mutex> lock(mutex);
  const bool named = info.existing_path != nullptr;
  if (use_remembered && named) {
    auto it = per_name.find(info.existing_path);
    if (it != per_name.end()) return it->second;
  }
  tq_conflict_action answer;
  if (apply_all.load()) {
    answer = static_cast<tq_conflict_action>(all_action.load());
  } else if (!callbacks || !callbacks->conflict) {
    answer = TQ_CONFLICT_SKIP;
  } else {
    bool all = false;
    answer = counted(ask_conflict(callbacks, info, all));
    // A stop is never remembered for all: the next conflict is asked again.
    if (all && answer != TQ_CONFLICT_STOP) {
      // The action is stored before the flag, because ask_new reads both without taking the mutex
      // here.
      all_action.store(answer);
      apply_all.store(true);
    }
  }
  // Kept per path only while no answer for all stands; a stop or a default skip is kept as well.
  if (named && !apply_all.load()) per_name[info.existing_path] = answer;
  return answer;
}

tq_conflict_action ConflictAsker::ask_new(const tq_conflict_info& info) {
  if (apply_all.load()) return static_cast<tq_conflict_action>(all_action.load());
  if (!callbacks || !callbacks->conflict) return TQ_CONFLICT_SKIP;
  bool all = false;
  tq_conflict_action answer = counted(ask_conflict(callbacks, info, all));
  if (all && answer != TQ_CONFLICT_STOP) {
    all_action.store(answer);
    apply_all.store(true);
  }
  return answer;
}

// Tells whether the outcome is known without asking. On false, the callback would have to be asked
// and action is left untouched.
bool ConflictAsker::settled(tq_conflict_action& action) {
  if (fixed_action != 0) {
    action = static_cast<tq_conflict_action>(fixed_action);
    return true;
  }
  std::lock_guard<std::mutex> lock(mutex);
  if (apply_all.load()) {
    action = static_cast<tq_conflict_action>(all_action.load());
    return true;
  }
  if (!callbacks || !callbacks->conflict) {
    action = TQ_CONFLICT_SKIP;
    return true;
  }
  return false;
}

}  // namespace tq
