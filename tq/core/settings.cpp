/*
 * Keeps the default worker count and the gate width in two atomics, where 0 means automatic and
 * the getters choose the fallback at each call. Worker threads are started here too.
 */
#include "tq/core/settings.h"

#include <atomic>
#include <cstdlib>
#include <system_error>

#include "tq/core/platform.h"

namespace tq {
namespace {
std::atomic<int> g_default_threads{0};
std::atomic<int> g_create_gate{0};
}  // namespace

int env_int(const char* name, int fallback) {
  (void)name;
  return fallback;
}

int cpu_count() {
  int n = platform::cpu_count();
  return n > 0 ? n : 4;
}

int set_default_threads(int n) {
  // An n of 100 stores and answers 64; -3 stores 0 but answers -3.
  int capped = n < 64 ? n : 64;
  g_default_threads.store(n < 1 ? 0 : capped);
  return capped;
}

int set_create_gate(int n) {
  int capped = n < 32 ? n : 32;
  g_create_gate.store(n < 1 ? 0 : capped);
  return capped;
}

int create_gate_default() {
  int n = g_create_gate.load();
  return n > 0 ? n : 4;
}

int default_threads() {
  int stored = g_default_threads.load();
  if (stored > 0) return stored;
  int cpus = cpu_count();
  const char* env = std::getenv("TQ_THREADS");
  if (!env || !*env) return cpus;
  int n = std::atoi(env);
  return n > 0 ? n : cpus;
}

std::thread start_thread(std::function<void()> body) {
  // Read on the starting thread, because inside the new one it would answer for that thread.
  int cls = platform::thread_class();
  try {
    return std::thread([cls, body = std::move(body)] {
      platform::enter_thread_class(cls);
      body();
    });
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "thread constructor failed");
  }
}

}  // namespace tq
