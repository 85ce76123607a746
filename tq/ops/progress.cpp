/*
 * The locked parts of the progress object, and the cut that shortens a name at a UTF-8 boundary.
 */
#include "tq/ops/progress.h"

void tq_progress::set_current(const std::string& name) {
  std::lock_guard<std::mutex> guard(lock);
  current = name;
}

bool tq_progress::wait_if_paused() {
  if ((paused.load() & 1) == 0) return cancelled();
  std::unique_lock<std::mutex> guard(lock);
  wake.wait(guard, [this] { return (paused.load() & 1) == 0 || cancelled(); });
  return cancelled();
}

namespace tq {

// Steps back over continuation bytes: "é" (C3 A9) with capacity 1 gives 0, not half a character.
size_t progress_name_cut(const std::string& name, size_t capacity) {
  size_t n = name.size() < capacity ? name.size() : capacity;
  while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace tq
