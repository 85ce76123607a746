// The C calls over the progress object (tq/ops/progress.h).
#include <cstring>
#include <mutex>
#include <new>

#include "tq/ops/progress.h"
#include "tq/tq.h"

extern "C" {

// Creates, steers and reads the progress object that a host shares with running work. Cancel and
// pause change their flag first and then wake the waiters under the lock, while the getter needs
// the lock only for the current name. A failed allocation gives null, not an exception.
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
  // Each counter is loaded on its own, so the values need not belong to one moment.
  info->bytes_total = progress->bytes_total.load();
  info->items_done = progress->items_done.load();
  info->items_total = progress->items_total.load();
  info->state = progress->state.load();
  info->paused = (progress->paused.load() & 1) ? 1 : 0;
  info->cancelled = progress->cancelled() ? 1 : 0;
  std::lock_guard<std::mutex> guard(progress->lock);
  // One byte of the buffer is kept back for the terminator.
  size_t n = tq::progress_name_cut(progress->current, sizeof info->current - 1);
  std::memcpy(info->current, progress->current.data(), n);
  info->current[n] = '\0';
}

}  // extern "C"
