// The engine tests' host: it owns a file list and an engine, is woken through a condition
// variable by the wake callback and drains the event ring on its own thread, as a real host
// does. Also the seams the tests steer the engine by: a hold on the decode thread, a clock,
// free memory, the diagnostic log, and real image files.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/browse/FileList.h"
#include "core/PlatformUtil.h"
#include "core/engine/Engine.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

namespace enginetest {

using pellcore::Engine;
using pellcore::Event;
using pellcore::EventKind;

class TestHost {
 public:
  TestHost();
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  // Drains the ring until an event matching pred arrives (true) or timeoutMs pass (false);
  // each wait looks only at events after the one the previous wait matched.
  bool WaitFor(const std::function<bool(const Event&)>& pred, int timeoutMs = 20000, Event* got = nullptr);
  bool WaitPublished(int index, int demoted, int timeoutMs = 20000);
  // Lists the folder of first (anchored at it), waits for the listing and starts the engine.
  void StartOn(const std::filesystem::path& first);
  // The list index of a path, -1 when it is not listed.
  int IndexOf(const std::filesystem::path& path) const;
  // Every event drained so far, in order.
  std::vector<Event> Seen();
  void DrainNow();

  pellcore::FileList list;
  Engine engine;

 private:
  static void Wake(void* user);
  void DrainLocked();

  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t wakes_ = 0;
  std::vector<Event> seen_;
  size_t cursor_ = 0;
};

// Holds the decode thread at one point until released; counts arrivals at every point.
// It must outlive the engine's decode thread.
class DecodeGate {
 public:
  explicit DecodeGate(Engine::DecodeHold point, bool open = false);
  // Closes the gate at point.
  void HoldAt(Engine::DecodeHold point);
  std::function<void(Engine::DecodeHold)> Hook();
  // Waits until the thread has arrived at the point n times in all.
  bool WaitArrivals(Engine::DecodeHold point, int n, int timeoutMs = 20000);
  int Arrivals(Engine::DecodeHold point);
  void Open();
  void Close();

 private:
  void Arrive(Engine::DecodeHold point);
  Engine::DecodeHold point_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_;
  int arrivals_[4] = {};  // by hold point
};

// Holds a worker that reaches one list index until opened.
class IndexHold {
 public:
  explicit IndexHold(int index) : index_(index) {}
  ~IndexHold() { Open(); }
  std::function<void(int worker, int index)> WorkerHook();
  std::function<void(int index)> Hook();
  bool WaitArrived(int timeoutMs = 20000);
  void Open();
  void SetIndex(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    index_ = index;
  }

 private:
  void Arrive(int index);
  int index_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool arrived_ = false, open_ = false;
};

// Replaces the engine clock while alive; the time moves only through Set and Advance.
class FakeClock {
 public:
  explicit FakeClock(double startMs = 100000.0);
  ~FakeClock();
  void Set(double ms);
  void Advance(double ms);
};

// Replaces the free-memory answer while alive; Fail makes the query fail.
class FakeMemory {
 public:
  explicit FakeMemory(uint64_t bytes);
  ~FakeMemory();
  void Set(uint64_t bytes);
  void Fail();
};

using testsupport::LogCapture;

// A w x h image written by /usr/bin/convert (format from the extension).
std::filesystem::path MakeImage(const std::filesystem::path& dir, const std::string& name, int w, int h,
                                const std::string& colour = "red");
// Polls the log until a line holding part arrives (true) or timeoutMs pass; many lines are
// written just after the event they describe is pushed.
bool WaitLog(const LogCapture& log, const std::string& part, int timeoutMs = 20000);
// How often part occurs in text.
size_t CountOf(const std::string& text, const std::string& part);
// Polls cond every 2 ms until it holds (true) or timeoutMs pass (false).
bool WaitUntil(const std::function<bool()>& cond, int timeoutMs = 20000);
// Enumerates and returns once the worker has finished.
void Enumerate(pellcore::FileList& list);
// An image record of the given charged size, for cache tests (the cache never reads pixels).
pellcore::ImageData FakeImage(uint64_t bytes, uint32_t width = 64, uint32_t sourceWidth = 0);

constexpr uint64_t kMiB = 1048576;

}  // namespace enginetest
