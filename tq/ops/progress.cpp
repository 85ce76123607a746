#include "tq/ops/progress.h"

#include <cstring>
#include <new>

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

size_t progress_name_cut(const std::string& name, size_t capacity) {
  size_t n = name.size() < capacity ? name.size() : capacity;
  while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace tq

extern "C" {

tq_progress* tq_progress_new(void) { return new (std::nothrow) tq_progress; }

void tq_progress_free(tq_progress* progress) { delete progress; }

void tq_progress_cancel(tq_progress* progress) {
  if (!progress) return;
  progress->cancel.fetch_or(1);
  // Notified under the lock, so a worker between its check and its wait cannot miss it.
  std::lock_guard<std::mutex> guard(progress->lock);
  progress->wake.notify_all();
}

void tq_progress_set_paused(tq_progress* progress, bool paused) {
  if (!progress) return;
  progress->paused.store(paused ? 1 : 0);
  std::lock_guard<std::mutex> guard(progress->lock);
  progress->wake.notify_all();
}

void tq_progress_get(const tq_progress* progress, tq_progress_info* info) {
  if (!progress || !info) return;
  info->bytes_done = progress->bytes_done.load();
  info->bytes_total = progress->bytes_total.load();
  info->items_done = progress->items_done.load();
  info->items_total = progress->items_total.load();
  info->state = progress->state.load();
  info->paused = (progress->paused.load() & 1) ? 1 : 0;
  info->cancelled = progress->cancelled() ? 1 : 0;
  std::lock_guard<std::mutex> guard(progress->lock);
  size_t n = tq::progress_name_cut(progress->current, sizeof info->current - 1);
  std::memcpy(info->current, progress->current.data(), n);
  info->current[n] = '\0';
}

}  // extern "C"
