// The engine's diagnostic log captured for a test: started into a scratch home for the
// object's life, and searched through the recent-lines snapshot.
#pragma once
#include <string>

#include "tests/support/TestSupport.h"

namespace testsupport {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  bool Has(const std::string& part) const;
  std::string All() const;

 private:
  TempDir home_;
};

}  // namespace testsupport
