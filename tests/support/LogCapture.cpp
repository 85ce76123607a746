/*
 * Runs the performance log inside a scratch home folder and searches its recent lines. The
 * environment has to point at that folder before the session starts.
 */
#include "tests/support/LogCapture.h"

#include <cstdlib>
#include <vector>

#include "core/PerfLog.h"

namespace testsupport {

LogCapture::LogCapture() {
  setenv("HOME", home_.path().c_str(), 1);
  setenv("XDG_STATE_HOME", (home_.path() / "state").c_str(), 1);
  pellcore::perf::ResetForTesting();
  pellcore::perf::StartSession(L"test", L"perf.log", true);
}

// The session ends in the destructor body because home_, a member, is removed only after the body
// has run.
LogCapture::~LogCapture() {
  pellcore::perf::Shutdown();
  pellcore::perf::ResetForTesting();
}

bool LogCapture::Has(const std::string& part) const {
  std::vector<std::string> all;
  pellcore::perf::SnapshotRecent(all, 4096);
  for (const auto& l : all)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

std::string LogCapture::All() const {
  std::vector<std::string> all;
  pellcore::perf::SnapshotRecent(all, 4096);
  std::string s;
  for (const auto& l : all) s += l + "\n";
  return s;
}

}  // namespace testsupport
