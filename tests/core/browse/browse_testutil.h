// Helpers shared by the file-list tests: the diagnostic log, done callbacks, enumeration.
#pragma once
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "core/browse/FileList.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

namespace browsetest {

using testsupport::LogCapture;

// Counts calls of its callback; Wait returns once n have run.
class Signal {
 public:
  std::function<void()> Fn();
  void Wait(int n);
  int Count();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Enumerates and returns once the worker has finished.
void Enumerate(pellcore::FileList& list);

}  // namespace browsetest
