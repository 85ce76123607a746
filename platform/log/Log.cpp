/*
 * Sends formatted messages to syslog and, when the environment asks for it, copies them to stderr.
 * LogInfo and LogDebug hand their arguments to Emit, which formats the message once and uses the
 * text for both outputs. The choice to mirror is read from the environment on first use and cached
 * in g_mirror, so a later change to the variable has no effect until the cache is reset.
 */
#include "platform/log/Log.h"

#include <atomic>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

namespace plat {
namespace {

constexpr size_t kLineBytes = 2048;

__attribute__((format(printf, 4, 0))) void Emit(const LogHandle& log, int priority,
                                                const char* level, const char* format,
                                                va_list args) {
  char message[kLineBytes];
  int n = format ? vsnprintf(message, sizeof message, format, args) : (message[0] = 0, 0);
  if (n < 0) return;  // nothing sensible to write
  syslog(LOG_USER | priority, "%s[%s] %s", log.subsystem.c_str(), log.category.c_str(), message);
  if (!LogMirrorsToStderr()) return;
  char line[kLineBytes + 256];
  int len = snprintf(line, sizeof line, "%s[%s] %s: %s\n", log.subsystem.c_str(),
                     log.category.c_str(), level, message);
  if (len <= 0) return;
  // snprintf returns the length the full line would have had, so it is capped at the 2303
  // characters that fit. A cut line has lost its newline, so its last character is replaced by
  // one.
  size_t total = std::min(static_cast<size_t>(len), sizeof line - 1);
  if (line[total - 1] != '\n') line[total - 1] = '\n';
  // One write per line, so lines of several threads do not interleave.
  size_t done = 0;
  while (done < total) {
    ssize_t w = write(STDERR_FILENO, line + done, total - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    done += static_cast<size_t>(w);
  }
}

}  // namespace

LogHandle LogCreate(const char* subsystem, const char* category) {
  return LogHandle{subsystem ? subsystem : "", category ? category : ""};
}

namespace {
constexpr int kMirrorUnread = -1;
std::atomic<int> g_mirror{kMirrorUnread};
}  // namespace

bool LogMirrorsToStderr() {
  int mirror = g_mirror.load(std::memory_order_acquire);
  if (mirror == kMirrorUnread) {
    const char* v = std::getenv("PELLORA_QL_LOG");
    // Threads may race here on first use; the exchange lets one value win, and the reload gives
    // the losers that value too.
    g_mirror.compare_exchange_strong(mirror, v && std::strcmp(v, "1") == 0 ? 1 : 0, std::memory_order_acq_rel);
    mirror = g_mirror.load(std::memory_order_acquire);
  }
  return mirror == 1;
}

void RereadLogEnvironmentForTesting() { g_mirror.store(kMirrorUnread, std::memory_order_release); }

void LogInfo(const LogHandle& log, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Emit(log, LOG_INFO, "info", format, args);
  va_end(args);
}

void LogDebug(const LogHandle& log, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Emit(log, LOG_DEBUG, "debug", format, args);
  va_end(args);
}

}  // namespace plat
