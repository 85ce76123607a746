// Libraries that print their own messages to standard error (libjxl's failure traces): while
// a capture is alive, file descriptor 2 points at an anonymous file, and when the last one
// ends each line it caught goes to the sink instead, so standard error carries only the
// caller's own line. Process-wide and safe from any thread: captures that overlap share one
// file, and the last to end hands on every line. Never blocks a writer.
#pragma once

namespace plat {

using StderrSink = void (*)(const char* library, const char* line);

class StderrCapture {
 public:
  StderrCapture(const char* library, StderrSink sink);
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

 private:
  const char* library_;
  StderrSink sink_;
  bool active_ = false;
};

}  // namespace plat
