// Levelled log lines of one subsystem and category, the Quick Look layer's system log.
// Lines go to syslog(3) at LOG_INFO or LOG_DEBUG, and also to standard error when the
// environment variable PELLORA_QL_LOG is "1" (read once per process).
#pragma once
#include <string>

namespace plat {

struct LogHandle {
  std::string subsystem;
  std::string category;
};

LogHandle LogCreate(const char* subsystem, const char* category);

void LogInfo(const LogHandle& log, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogDebug(const LogHandle& log, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Whether lines are mirrored to standard error ("PELLORA_QL_LOG" = "1", read once).
bool LogMirrorsToStderr();
// Makes the next call read the environment again, as a fresh process would.
void RereadLogEnvironmentForTesting();

}  // namespace plat
