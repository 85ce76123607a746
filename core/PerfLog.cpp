/*
 * Queues formatted text lines under a lock and lets one background thread write them to a file, so
 * Log itself does no file work. StartSession fixes the names and the time origin and starts the
 * writer if force, the environment or the stored setting asks for it; SetDiagLog can switch it
 * later. Log goes through LogV, which adds each line to both the queue and a ring of recent lines
 * that SnapshotRecent reads. The writer swaps the queue out, writes it and rotates the file once
 * it is large enough. Stopping drains the queue before the file is closed.
 */
#include "core/PerfLog.h"

#include <algorithm>
#include <atomic>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <locale.h>
#include <mutex>
#include <pwd.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "core/PlatformUtil.h"
#include "core/Settings.h"

namespace pellcore::perf {
namespace {

constexpr uint64_t kRotateBytes = 20971520;  // 20 MiB
constexpr uint64_t kRetryRotateBytes = 1048576;
constexpr size_t kMessageBytes = 2048;
constexpr size_t kPrefixBytes = 128;
// 2037 bytes of text plus the 10-byte mark make 2047, which is what a 2048-byte buffer holds
// beside its terminator.
constexpr size_t kCutAt = 2037;
constexpr size_t kRecentLines = 512;
constexpr const char kTruncMark[] = "\xE2\x80\xA6[trunc]";  // U+2026 then "[trunc]"

// Read when the writer starts and after a successful rotation, so a new value leaves the current
// rotateAt as it is.
std::atomic<uint64_t> g_rotateLimit{kRotateBytes};
constexpr int kEnvUnread = -2;
std::atomic<int> g_envDecision{kEnvUnread};  // PELLORA_PERFLOG: 1 on, 0 off, -1 no say

// Control calls hold controlMutex throughout, so start and stop cannot interleave; logging threads
// take only queueMutex. A stopped log keeps recent, which stays readable.
struct State {
  std::mutex queueMutex;    // queue, recent, recentHead, writerActive
  std::mutex controlMutex;  // start, switch and stop; taken before queueMutex
  std::condition_variable wake;
  std::condition_variable writerReady;  // the writer has queued its own line
  bool writerGreeted = false;
  std::vector<std::string> queue;
  std::vector<std::string> recent;
  unsigned recentHead = 0;
  std::thread writer;
  // Touched by the writer while it runs, by the control side only before it starts and
  // after it was joined.
  FILE* file = nullptr;
  uint64_t bytesWritten = 0;
  uint64_t rotateAt = kRotateBytes;
  bool writerActive = false;
  // A lock-free early exit for loggers; writerActive, checked under queueMutex, has the last word
  // on whether a line is queued.
  std::atomic<bool> enabled{false};
  std::atomic<double> startMs{0.0};
  std::wstring component = L"?";
  std::wstring path;
  std::wstring asidePath;
  bool configured = false;
  bool shutDown = false;
  bool openedBefore = false;
};

// Never destroyed: a host that exits without Shutdown leaves the writer running, and the
// record must outlive it (the last queued lines may then be lost).
State& S() {
  static State* s = new State;
  return *s;
}

// Lines are formatted with a UTF-8 character type so that "%ls" gives UTF-8. The locale is
// set for the formatting thread only; the process locale is left alone.
locale_t Utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

__attribute__((format(printf, 3, 0))) int FormatV(char* buf, size_t cap, const char* format,
                                                  va_list args) {
  // uselocale acts on the calling thread, which may belong to the host, so the old locale must be
  // put back. If C.UTF-8 is unavailable, formatting goes on in the thread's current locale.
  locale_t loc = Utf8Locale();
  locale_t old = loc ? uselocale(loc) : static_cast<locale_t>(0);
  int n = vsnprintf(buf, cap, format, args);
  if (loc) uselocale(old);
  return n;
}

__attribute__((format(printf, 3, 4))) int Format(char* buf, size_t cap, const char* format,
                                                 ...) {
  va_list args;
  va_start(args, format);
  int n = FormatV(buf, cap, format, args);
  va_end(args);
  return n;
}

// A line built in a buffer of cap bytes, or empty when it could not be formatted or did
// not fit.
template <typename... A>
std::string FormatWhole(size_t cap, const char* format, A... args) {
  std::string buf(cap, '\0');
  int n = Format(buf.data(), cap, format, args...);
  if (n <= 0 || static_cast<size_t>(n) >= cap) return {};
  buf.resize(static_cast<size_t>(n));
  return buf;
}

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Removes runs of CR and LF; a run inside the text that has no blank on either side
// becomes one space. Trailing blanks go too.
std::string FoldLineBreaks(std::string_view m) {
  if (m.find_first_of("\r\n") == std::string_view::npos) return std::string(m);
  std::string out;
  out.reserve(m.size());
  const size_t n = m.size();
  size_t i = 0;
  while (i < n) {
    char c = m[i];
    if (c != '\r' && c != '\n') {
      out += c;
      ++i;
      continue;
    }
    size_t start = i;
    while (i < n && (m[i] == '\r' || m[i] == '\n')) ++i;
    // A run at either end vanishes; inside, "a\r\nb" and "a \nb" both become "a b", so one message
    // stays one line in the file.
    if (start == 0 || i == n) continue;
    char before = out.empty() ? '\0' : out.back();
    char after = m[i];
    if (before != ' ' && before != '\t' && after != ' ' && after != '\t') out += ' ';
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
  return out;
}

// With queueMutex held.
void AddRecentLocked(State& s, std::string_view lineWithoutFeed) {
  if (s.recent.size() < kRecentLines) {
    s.recent.emplace_back(lineWithoutFeed);
  } else {
    // Once the ring is full, recentHead is the oldest entry: it is overwritten and the head moves
    // on, from 511 back to 0.
    s.recent[s.recentHead].assign(lineWithoutFeed);
    s.recentHead = (s.recentHead + 1) % kRecentLines;
  }
}

std::string_view WithoutFeed(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return line;
}

void WriteBatch(State& s, const std::vector<std::string>& batch) {
  if (!s.file) return;  // a failed reopen drops lines until the log is switched again
  for (const std::string& line : batch) s.bytesWritten += fwrite(line.data(), 1, line.size(), s.file);
  fflush(s.file);
}

// Keeps one older file: rename replaces the previous aside. The writer calls this between batches,
// so no line is split between two files, though a large batch can carry the file past the limit.
void Rotate(State& s) {
  fclose(s.file);
  std::string path = WideToUtf8(s.path);
  std::string aside = WideToUtf8(s.asidePath);
  bool moved = rename(path.c_str(), aside.c_str()) == 0;
  s.file = fopen(path.c_str(), moved ? "we" : "ae");
  if (moved) {
    s.bytesWritten = 0;
    s.rotateAt = g_rotateLimit.load(std::memory_order_relaxed);
  } else {
    // Without the added 1 MiB a failing rename would be tried again after every batch; failing at
    // 20971600 bytes sets the next attempt at 22020176.
    s.rotateAt = s.bytesWritten + kRetryRotateBytes;
  }
  if (!s.file) return;
  std::string line =
      FormatWhole(kPrefixBytes, "t=%.3f [startup] log rotated moved=%d\n", NowMs(), moved ? 1 : 0);
  if (line.empty()) return;
  s.bytesWritten += fwrite(line.data(), 1, line.size(), s.file);
  fflush(s.file);
}

void WriterMain() {
  State& s = S();
  std::string hello = FormatWhole(96, "t=%.3f [startup] perf writer tid=%llu\n", NowMs(),
                                  static_cast<unsigned long long>(ThreadIdForLog()));
  {
    std::lock_guard<std::mutex> lock(s.queueMutex);
    if (s.writerActive && !hello.empty()) {
      s.queue.push_back(hello);
      AddRecentLocked(s, WithoutFeed(hello));
    }
    s.writerGreeted = true;
  }
  s.writerReady.notify_all();
  for (;;) {
    std::vector<std::string> batch;
    bool active;
    {
      std::unique_lock<std::mutex> lock(s.queueMutex);
      s.wake.wait(lock, [&] { return !s.writerActive || !s.queue.empty(); });
      // Swapping takes the whole queue at once, so the file is written with the lock released and
      // loggers are not held up.
      batch.swap(s.queue);
      active = s.writerActive;
    }
    // A stop with lines still queued takes one more round: the batch is written, then the next
    // wait returns at once with an empty one.
    if (batch.empty() && !active) break;  // every queued line has been written
    WriteBatch(s, batch);
    if (s.file && s.bytesWritten >= s.rotateAt) Rotate(s);
  }
}

// With controlMutex held.
void StartWriterLocked(State& s, const std::string& firstLine) {
  if (s.path.empty()) return;
  std::filesystem::path path(WideToUtf8(s.path));
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // The first open empties the log left by an earlier run; switching off and on again within the
  // process appends.
  FILE* f = fopen(path.c_str(), s.openedBefore ? "ae" : "we");
  if (!f) return;
  // An appended file counts its existing size towards rotation: reopening at 19 MiB leaves 1 MiB
  // before the default limit.
  off_t pos = (fseeko(f, 0, SEEK_END) == 0) ? ftello(f) : -1;
  s.file = f;
  s.bytesWritten = pos < 0 ? 0 : static_cast<uint64_t>(pos);
  s.rotateAt = g_rotateLimit.load(std::memory_order_relaxed);
  s.openedBefore = true;
  {
    std::lock_guard<std::mutex> lock(s.queueMutex);
    s.writerActive = true;
    if (!firstLine.empty()) {
      s.queue.push_back(firstLine);
      AddRecentLocked(s, WithoutFeed(firstLine));
    }
  }
  try {
    // Must be cleared before the thread starts, or the wait below could pass on the greeting of an
    // earlier writer.
    s.writerGreeted = false;
    s.writer = std::thread(WriterMain);
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(s.queueMutex);
    s.writerActive = false;
    s.queue.clear();
    fclose(s.file);
    s.file = nullptr;
    return;
  }
  {
    // The writer's own line comes right after the first line, before anyone else's.
    std::unique_lock<std::mutex> lock(s.queueMutex);
    s.writerReady.wait(lock, [&] { return s.writerGreeted; });
  }
  // Only now can other threads queue lines, which keeps the two opening lines first.
  s.enabled.store(true, std::memory_order_release);
  s.wake.notify_all();
}

// With controlMutex held.
void StopWriterLocked(State& s) {
  {
    std::lock_guard<std::mutex> lock(s.queueMutex);
    if (!s.writerActive) return;
    s.writerActive = false;
  }
  s.wake.notify_all();
  // The join runs without queueMutex, which the writer needs to drain the queue, and must come
  // before the file is closed.
  if (s.writer.joinable()) s.writer.join();
  if (s.file) {
    fclose(s.file);
    s.file = nullptr;
  }
}

std::string HomeFolder() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return {};
}

}  // namespace

std::wstring LogFolder() {
  std::string home = HomeFolder();
  if (home.empty()) return {};
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/')
    return Utf8ToWide(state) + L"/Pellora";
  return Utf8ToWide(home) + L"/.local/state/Pellora";
}

bool DiagLogForcedByEnv(bool* on) {
  // Read once per process, like every environment setting of the engine (again only after
  // ResetForTesting).
  int decision = g_envDecision.load(std::memory_order_acquire);
  if (decision == kEnvUnread) {
    const char* v = std::getenv("PELLORA_PERFLOG");
    const std::wstring w = v ? Utf8ToWide(v) : std::wstring();
    // Only the exact values 1 and 0 decide; anything else is no say and leaves the stored setting
    // in charge.
    const int read = !v ? -1 : w == L"1" ? 1 : w == L"0" ? 0 : -1;
    // Threads racing on the first read agree on the first value stored.
    g_envDecision.compare_exchange_strong(decision, read, std::memory_order_acq_rel);
    decision = g_envDecision.load(std::memory_order_acquire);
  }
  if (decision < 0) return false;
  if (on) *on = decision == 1;
  return true;
}

bool DiagLogWanted() {
  uint32_t value = 0;
  return reg::ReadDword(L"DiagLog", value) && value != 0;
}

void StartSession(const wchar_t* component, const wchar_t* fileName, bool force) {
  State& s = S();
  std::lock_guard<std::mutex> control(s.controlMutex);
  if (s.configured) return;
  // Set even when the log stays off, so that SetDiagLog can start it later with these names; a
  // second StartSession changes nothing.
  s.configured = true;
  s.component = component ? component : L"?";
  std::wstring folder = LogFolder();
  if (!folder.empty()) {
    std::wstring name = (fileName && *fileName) ? fileName : L"perf.log";
    size_t dot = name.rfind(L'.');
    // The suffix goes before the last extension: perf.log is set aside as perf.old.log, and a name
    // without a dot, trace, as trace.old.
    std::wstring aside = dot == std::wstring::npos
                             ? name + L".old"
                             : name.substr(0, dot) + L".old" + name.substr(dot);
    s.path = folder + L"/" + name;
    s.asidePath = folder + L"/" + aside;
  }
  s.startMs.store(QpcNowMs(), std::memory_order_relaxed);
  // force outranks the environment, which outranks the stored DiagLog value.
  if (!force) {
    bool on = false;
    if (DiagLogForcedByEnv(&on)) {
      if (!on) return;
    } else if (!DiagLogWanted()) {
      return;
    }
  }
  StartWriterLocked(
      s, FormatWhole(256, "t=0.000 [startup] session component=%ls\n", s.component.c_str()));
}

void SetDiagLog(bool on, bool persist) {
  State& s = S();
  std::lock_guard<std::mutex> control(s.controlMutex);
  // Stored before the checks below, so a choice made while the environment rules can still count
  // for a later session.
  if (persist) reg::WriteDword(L"DiagLog", on ? 1 : 0);
  if (DiagLogForcedByEnv(nullptr) || !s.configured || s.shutDown) return;
  bool active;
  {
    std::lock_guard<std::mutex> lock(s.queueMutex);
    active = s.writerActive;
  }
  if (on && !active) {
    StartWriterLocked(s, FormatWhole(256, "t=%.3f [startup] session component=%ls (diag log on)\n",
                                     NowMs(), s.component.c_str()));
  } else if (!on && active) {
    // Must be logged while enabled is still set; the stop then drains it to the file.
    Log("startup", "diag log off (user)");
    s.enabled.store(false, std::memory_order_release);
    StopWriterLocked(s);
  }
}

// After this, SetDiagLog can store its choice but no longer starts the writer. Clearing enabled
// first turns new lines away early; those already queued are drained before the call returns.
void Shutdown() {
  State& s = S();
  std::lock_guard<std::mutex> control(s.controlMutex);
  s.shutDown = true;
  s.enabled.store(false, std::memory_order_release);
  StopWriterLocked(s);
}

void ResetForTesting() {
  State& s = S();
  std::lock_guard<std::mutex> control(s.controlMutex);
  s.enabled.store(false, std::memory_order_release);
  StopWriterLocked(s);
  {
    std::lock_guard<std::mutex> lock(s.queueMutex);
    s.queue.clear();
    s.recent.clear();
    s.recentHead = 0;
    s.writerGreeted = false;
  }
  s.bytesWritten = 0;
  g_rotateLimit.store(kRotateBytes, std::memory_order_relaxed);
  s.rotateAt = kRotateBytes;
  s.component = L"?";
  s.path.clear();
  s.asidePath.clear();
  s.configured = false;
  s.shutDown = false;
  s.openedBefore = false;
  g_envDecision.store(kEnvUnread, std::memory_order_release);
}

void Log(const char* tag, const char* format, ...) {
  if (!S().enabled.load(std::memory_order_acquire)) return;
  va_list args;
  va_start(args, format);
  LogV(tag, format, args);
  va_end(args);
}

void LogV(const char* tag, const char* format, va_list args) {
  State& s = S();
  if (!s.enabled.load(std::memory_order_acquire)) return;
  char buf[kMessageBytes];
  va_list copy;
  va_copy(copy, args);
  int n = format ? FormatV(buf, sizeof buf, format, copy) : (buf[0] = 0, 0);
  va_end(copy);
  if (n < 0) return;  // could not be formatted (for example a character with no UTF-8 form)

  std::string message;
  if (static_cast<size_t>(n) >= kMessageBytes) {
    size_t cut = std::min(static_cast<size_t>(n), kCutAt);
    // Never split a character: step back to the start of the one that straddles the cut.
    for (int back = 0; back < 3 && cut > 0 && IsContinuation(buf[cut]); ++back) --cut;
    message.assign(buf, cut);
    message += kTruncMark;
  } else {
    message.assign(buf, static_cast<size_t>(n));
  }
  message = FoldLineBreaks(message);

  char prefix[kPrefixBytes];
  int pn = snprintf(prefix, sizeof prefix, "t=%.3f [%s] ", NowMs(), tag ? tag : "?");
  if (pn <= 0) return;
  std::string line;
  line.reserve(static_cast<size_t>(pn) + message.size() + 1);
  line.append(prefix, std::min(static_cast<size_t>(pn), kPrefixBytes - 1));
  line += message;
  line += '\n';

  {
    std::lock_guard<std::mutex> lock(s.queueMutex);
    // The log may have been stopped since the first check; a line queued now would have no writer
    // and would surface in the next session.
    if (!s.writerActive) return;
    AddRecentLocked(s, WithoutFeed(line));
    s.queue.push_back(std::move(line));
  }
  s.wake.notify_one();
}

bool IsActive() { return S().enabled.load(std::memory_order_acquire); }

size_t SnapshotRecent(std::vector<std::string>& out, size_t max) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.queueMutex);
  out.clear();
  size_t held = s.recent.size();
  size_t n = std::min(held, max);
  out.reserve(n);
  // A full ring is read from n slots before the oldest: with recentHead 10 and max 3, slots 7, 8
  // and 9 come out, oldest first.
  if (held == kRecentLines) {
    for (size_t k = 0; k < n; ++k)
      out.push_back(s.recent[(s.recentHead + kRecentLines - n + k) % kRecentLines]);
  } else {
    for (size_t k = held - n; k < held; ++k) out.push_back(s.recent[k]);
  }
  return n;
}

double NowMs() { return QpcNowMs() - S().startMs.load(std::memory_order_relaxed); }

uint64_t ThreadIdForLog() { return static_cast<uint64_t>(gettid()); }

// Both pointers are kept, not the text, so tag and label must outlive the timer.
ScopeTimer::ScopeTimer(const char* tag, const char* label)
    : tag_(tag), label_(label), startMs_(QpcNowMs()) {}

ScopeTimer::~ScopeTimer() {
  if (!IsActive()) return;
  // Uses QpcNowMs at both ends, so a session started inside the scope, which moves the origin of
  // NowMs, does not distort the elapsed time.
  Log(tag_, "%s %.3fms", label_ ? label_ : "", QpcNowMs() - startMs_);
}

void SetRotateLimitForTesting(uint64_t bytes) {
  g_rotateLimit.store(bytes, std::memory_order_relaxed);
}

}  // namespace pellcore::perf
