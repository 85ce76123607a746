// The engine's diagnostic log: one process-wide, append-only text log of timings and events.
// Off until a host starts it; every call returns at once while it is off.
// Lines are UTF-8 whatever the process locale: "%ls" arguments are converted as UTF-8, and a
// line that cannot be formatted (a wide character with no UTF-8 form) is dropped.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pellcore::perf {

void StartSession(const wchar_t* component, const wchar_t* fileName, bool force);
void SetDiagLog(bool on, bool persist);
void Shutdown();

void Log(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogV(const char* tag, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

bool IsActive();
size_t SnapshotRecent(std::vector<std::string>& out, size_t max);
double NowMs();
uint64_t ThreadIdForLog();
std::wstring LogFolder();
bool DiagLogForcedByEnv(bool* on);
bool DiagLogWanted();

// Logs "<label> <elapsed>ms" under the tag when it goes out of scope.
class ScopeTimer {
 public:
  ScopeTimer(const char* tag, const char* label);
  ~ScopeTimer();
  ScopeTimer(const ScopeTimer&) = delete;
  ScopeTimer& operator=(const ScopeTimer&) = delete;

 private:
  const char* tag_;
  const char* label_;
  double startMs_;
};

// Replaces the 20 MiB rotation size, for the next start of the writer and every rotation.
void SetRotateLimitForTesting(uint64_t bytes);
// Returns the log to the state of a process that never started it (after a Shutdown too;
// the environment is read again, the rotation size is the default), so tests of one
// process can each start their own session.
void ResetForTesting();

}  // namespace pellcore::perf
