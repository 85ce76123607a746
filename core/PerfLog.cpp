// Placeholder until the diagnostic log lands: the log stays off, so every call is a no-op.
#include "core/PerfLog.h"

namespace pellcore::perf {

void StartSession(const wchar_t*, const wchar_t*, bool) {}
void SetDiagLog(bool, bool) {}
void Shutdown() {}
void Log(const char*, const char*, ...) {}
void LogV(const char*, const char*, va_list) {}
bool IsActive() { return false; }
size_t SnapshotRecent(std::vector<std::string>& out, size_t) { out.clear(); return 0; }
double NowMs() { return 0; }
uint64_t ThreadIdForLog() { return 0; }
std::wstring LogFolder() { return {}; }
bool DiagLogForcedByEnv(bool*) { return false; }
bool DiagLogWanted() { return false; }
ScopeTimer::ScopeTimer(const char* tag, const char* label) : tag_(tag), label_(label), startMs_(0) {}
ScopeTimer::~ScopeTimer() {}

}  // namespace pellcore::perf
