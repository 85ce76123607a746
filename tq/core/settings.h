// Process-wide worker-count and file-creation-gate settings, and worker threads.
#pragma once
#include <functional>
#include <thread>

namespace tq {

// Always answers the default: the named settings are fixed in this build.
int env_int(const char* name, int fallback);
// Active processors, 4 when unknown.
int cpu_count();
// Stores 0 (automatic) when n < 1, else min(n, 64); answers min(n, 64).
int set_default_threads(int n);
// Stores 0 when n < 1, else min(n, 32); answers min(n, 32).
int set_create_gate(int n);
// The stored gate width, or 4.
int create_gate_default();
// The stored default, else a positive "TQ_THREADS", else the CPU count.
int default_threads();

// Starts a thread that first takes on the starting thread's quality-of-service class.
// Throws std::system_error "thread constructor failed" when no thread can be made.
std::thread start_thread(std::function<void()> body);

}  // namespace tq
