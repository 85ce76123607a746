#include "tests/core/browse/browse_testutil.h"

#include <cstdlib>
#include <thread>
#include <vector>

#include "core/PerfLog.h"

namespace browsetest {

LogCapture::LogCapture() {
  setenv("HOME", home_.path().c_str(), 1);
  setenv("XDG_STATE_HOME", (home_.path() / "state").c_str(), 1);
  pellcore::perf::ResetForTesting();
  pellcore::perf::StartSession(L"test", L"perf.log", true);
}

LogCapture::~LogCapture() {
  pellcore::perf::Shutdown();
  pellcore::perf::ResetForTesting();
}

bool LogCapture::Has(const std::string& part) const {
  std::vector<std::string> all;
  pellcore::perf::SnapshotRecent(all, 512);
  for (const auto& l : all)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

std::string LogCapture::All() const {
  std::vector<std::string> all;
  pellcore::perf::SnapshotRecent(all, 512);
  std::string s;
  for (const auto& l : all) s += l + "\n";
  return s;
}

std::function<void()> Signal::Fn() {
  return [this] {
    std::lock_guard<std::mutex> lock(m_);
    ++n_;
    cv_.notify_all();
  };
}

void Signal::Wait(int n) {
  std::unique_lock<std::mutex> lock(m_);
  cv_.wait(lock, [&] { return n_ >= n; });
}

int Signal::Count() {
  std::lock_guard<std::mutex> lock(m_);
  return n_;
}

void Enumerate(pellcore::FileList& list) {
  Signal s;
  list.EnumerateAsync(s.Fn());
  s.Wait(1);
  while (list.EnumInProgress()) std::this_thread::yield();
}

}  // namespace browsetest
