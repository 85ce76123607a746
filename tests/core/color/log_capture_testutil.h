// Starts the diagnostic log into a scratch folder for one test and searches its recent lines.
#pragma once
#include <string>
#include <vector>

#include "core/PerfLog.h"
#include "tests/support/TestSupport.h"

namespace colortest {

class LogCapture {
 public:
  LogCapture() {
    pellcore::perf::ResetForTesting();  // each capture starts its own session
    pellcore::perf::StartSession(L"colour-test", nullptr, true);
  }
  ~LogCapture() { pellcore::perf::Shutdown(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines (prefix included) that contain the text.
  std::vector<std::string> Matching(const std::string& text) const {
    std::vector<std::string> lines, out;
    pellcore::perf::SnapshotRecent(lines, 512);
    for (auto& l : lines)
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
  bool Has(const std::string& text) const { return !Matching(text).empty(); }

 private:
  testsupport::TempDir dir_;
  testsupport::ScopedEnv home_{"HOME", (dir_.path() / "home").string()};
  testsupport::ScopedEnv state_{"XDG_STATE_HOME", (dir_.path() / "state").string()};
  testsupport::ScopedEnv config_{"XDG_CONFIG_HOME", (dir_.path() / "config").string()};
  testsupport::ScopedEnv env_{"PELLORA_PERFLOG", std::nullopt};
};

}  // namespace colortest
