// The progress object behind the C handle: counters many workers add to, the state, and
// the cancel and pause flags that every worker honours.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "tq/ops/c_types.h"

struct tq_progress {
  std::atomic<uint64_t> bytes_done{0};
  std::atomic<uint64_t> bytes_total{0};
  std::atomic<uint64_t> items_done{0};
  std::atomic<uint64_t> items_total{0};
  std::atomic<uint32_t> state{TQ_STATE_INITIAL};
  std::atomic<uint8_t> cancel{0};
  std::atomic<uint8_t> paused{0};
  mutable std::mutex lock;  // guards `current` and the pause wait
  std::condition_variable wake;
  std::string current;

  void set_current(const std::string& name);
  bool cancelled() const { return (cancel.load() & 1) != 0; }
  // Blocks while paused and not cancelled; answers whether the operation is cancelled.
  bool wait_if_paused();
};

namespace tq {
// Longest current name a snapshot holds, never cut inside a UTF-8 character.
size_t progress_name_cut(const std::string& name, size_t capacity);
}  // namespace tq
