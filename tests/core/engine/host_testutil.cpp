/*
 * Lets a test play the engine's host and control when its threads move on, what time it reads and
 * how much memory it sees. The engine's wake callback only counts and signals; the thread that
 * waits or asks for events pulls them from the ring under the host's mutex and appends them to one
 * list, which later waits search from a cursor. Gates and index holds block the calling thread
 * inside a hook until the test opens them. The fake clock and fake memory keep their values in
 * process-wide atomics, so two live objects of one kind would share them.
 */
#include "tests/core/engine/host_testutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/PlatformUtil.h"
#include "platform/time/SystemFacts.h"

namespace enginetest {

TestHost::TestHost() : engine(&TestHost::Wake, this) {}

// The engine stops before the list it reads. Both must stop here in the body: mutex_ and cv_ are
// declared after engine and so are destroyed before it, and Wake uses them.
TestHost::~TestHost() {
  engine.Shutdown();
  list.Shutdown();
}

void TestHost::Wake(void* user) {
  auto* self = static_cast<TestHost*>(user);
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    // A count, not a flag, lets each waiter compare against its own snapshot, with nothing to
    // reset.
    ++self->wakes_;
  }
  self->cv_.notify_all();
}

// The caller must hold mutex_, which guards seen_ and keeps two threads from polling at once.
void TestHost::DrainLocked() {
  Event e;
  while (engine.PollEvent(e)) seen_.push_back(e);
}

void TestHost::DrainNow() {
  std::lock_guard<std::mutex> lock(mutex_);
  DrainLocked();
}

// A match at position 2 sets cursor_ to 3, so events passed over on the way are not offered to
// later waits, though Seen still returns them. A timeout leaves cursor_ alone and the next wait
// checks the same events again. pred runs with mutex_ held and must not call back into Seen,
// DrainNow or a wait.
bool TestHost::WaitFor(const std::function<bool(const Event&)>& pred, int timeoutMs, Event* got) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock<std::mutex> lock(mutex_);
  size_t checked = cursor_;
  for (;;) {
    DrainLocked();
    for (; checked < seen_.size(); ++checked) {
      if (!pred(seen_[checked])) continue;
      if (got) *got = seen_[checked];
      cursor_ = checked + 1;
      return true;
    }
    // Taken under the same lock as the drain. Wake needs that lock to count, so a wake arriving
    // after the drain changes wakes_ only once the wait has released it, and is not lost.
    const uint64_t wakes = wakes_;
    if (!cv_.wait_until(lock, deadline, [&] { return wakes_ != wakes; })) {
      // One last look, for an event that reached the ring around the deadline without a wake being
      // seen.
      DrainLocked();
      for (; checked < seen_.size(); ++checked)
        if (pred(seen_[checked])) {
          if (got) *got = seen_[checked];
          cursor_ = checked + 1;
          return true;
        }
      return false;
    }
  }
}

bool TestHost::WaitPublished(int index, int demoted, int timeoutMs) {
  return WaitFor(
      [&](const Event& e) { return e.kind == EventKind::ImagePublished && e.index == index && e.value == demoted; },
      timeoutMs);
}

void TestHost::StartOn(const std::filesystem::path& first) {
  list.SetAnchor(pellcore::PathToWide(first.string()), pellcore::Recurse::Off);
  Enumerate(list);
  engine.Start(&list);
}

int TestHost::IndexOf(const std::filesystem::path& path) const {
  const std::wstring wanted = pellcore::PathToWide(path.string());
  for (size_t i = 0; i < list.Count(); ++i)
    if (list.PathAt(i) == wanted) return int(i);
  return -1;
}

bool WaitLog(const LogCapture& log, const std::string& part, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!log.Has(part)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Moves on by one character after each hit, so overlapping hits count: "aa" occurs twice in "aaa".
size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::vector<Event> TestHost::Seen() {
  std::lock_guard<std::mutex> lock(mutex_);
  DrainLocked();
  return seen_;
}

DecodeGate::DecodeGate(Engine::DecodeHold point, bool open) : point_(point), open_(open) {}

std::function<void(Engine::DecodeHold)> DecodeGate::Hook() {
  return [this](Engine::DecodeHold p) { Arrive(p); };
}

// The arrival is counted and announced before the thread blocks, so WaitArrivals can return while
// it is held. Other points are counted and passed. A held thread waits for open_ alone, so moving
// the point with HoldAt does not free it.
void DecodeGate::Arrive(Engine::DecodeHold p) {
  std::unique_lock<std::mutex> lock(mutex_);
  ++arrivals_[static_cast<size_t>(p)];
  cv_.notify_all();
  if (p == point_) cv_.wait(lock, [&] { return open_; });
}

// Counts are never reset: to see a second arrival, ask for n = 2.
bool DecodeGate::WaitArrivals(Engine::DecodeHold p, int n, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [&] { return arrivals_[static_cast<size_t>(p)] >= n; });
}

int DecodeGate::Arrivals(Engine::DecodeHold p) {
  std::lock_guard<std::mutex> lock(mutex_);
  return arrivals_[static_cast<size_t>(p)];
}

void DecodeGate::Open() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
  }
  cv_.notify_all();
}

void DecodeGate::HoldAt(Engine::DecodeHold point) {
  std::lock_guard<std::mutex> lock(mutex_);
  point_ = point;
  open_ = false;
}

void DecodeGate::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = false;
}

std::function<void(int, int)> IndexHold::WorkerHook() {
  return [this](int, int index) { Arrive(index); };
}

std::function<void(int)> IndexHold::Hook() {
  return [this](int index) { Arrive(index); };
}

// Other indices pass at once and leave no trace. Nothing closes the hold again, so after Open the
// chosen index passes too.
void IndexHold::Arrive(int index) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (index != index_) return;
  arrived_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return open_; });
}

bool IndexHold::WaitArrived(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return arrived_; });
}

void IndexHold::Open() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = true;
  cv_.notify_all();
}

namespace {
// The decode road reads the disk thumbnail cache: keep the engine tests out of the user's
// cache folder unless a test (or a parent process) has chosen one.
struct CacheHomeForTests {
  std::string folder;
  // Runs during static initialisation, before any test starts. A child test process inherits the
  // variable and returns early with folder empty, so its destructor does not delete the parent's
  // cache.
  CacheHomeForTests() {
    if (std::getenv("XDG_CACHE_HOME")) return;
    char name[] = "/tmp/pellora-enginetest-XXXXXX";
    if (!mkdtemp(name)) return;
    folder = name;
    setenv("XDG_CACHE_HOME", name, 1);
  }
  ~CacheHomeForTests() {
    std::error_code ec;
    if (!folder.empty()) std::filesystem::remove_all(folder, ec);
  }
} g_cacheHome;
std::atomic<double> g_fakeNow{0.0};
double FakeNow() { return g_fakeNow.load(); }

std::atomic<uint64_t> g_fakeAvail{0};
std::atomic<bool> g_fakeAvailFails{false};
}  // namespace

FakeClock::FakeClock(double startMs) {
  // The time is set before the clock is installed, so no reader sees the value left by an earlier
  // fake.
  g_fakeNow = startMs;
  pellcore::SetClockMsForTesting(&FakeNow);
}
FakeClock::~FakeClock() { pellcore::SetClockMsForTesting(nullptr); }
void FakeClock::Set(double ms) { g_fakeNow = ms; }
void FakeClock::Advance(double ms) { g_fakeNow = g_fakeNow.load() + ms; }

FakeMemory::FakeMemory(uint64_t bytes) {
  Set(bytes);
  plat::SetMemoryProbeForTest([](uint64_t& out) {
    if (g_fakeAvailFails) return false;
    out = g_fakeAvail;
    return true;
  });
}
FakeMemory::~FakeMemory() { plat::SetMemoryProbeForTest({}); }
void FakeMemory::Set(uint64_t bytes) {
  g_fakeAvail = bytes;
  // Setting an amount also ends a failure begun by Fail.
  g_fakeAvailFails = false;
}
void FakeMemory::Fail() { g_fakeAvailFails = true; }

std::filesystem::path MakeImage(const std::filesystem::path& dir, const std::string& name, int w, int h,
                                const std::string& colour) {
  std::filesystem::path p = dir / name;
  auto r = testsupport::Run("/usr/bin/convert -size " + std::to_string(w) + "x" + std::to_string(h) + " xc:" + colour +
                            " " + testsupport::Quote(p.string()));
  // EXPECT, because gtest's ASSERT macros need a function returning void; the path is returned
  // even when convert fails.
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return p;
}

bool WaitUntil(const std::function<bool()>& cond, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The condition is tested before the deadline, so even a timeout of 0 checks it once.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void Enumerate(pellcore::FileList& list) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  list.EnumerateAsync([&] {
    std::lock_guard<std::mutex> lock(m);
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(m);
  cv.wait(lock, [&] { return done; });
  // The callback refers to locals of this function and needs m, so the lock is released before
  // waiting for the list to report that enumeration is over.
  lock.unlock();
  while (list.EnumInProgress()) std::this_thread::yield();
}

pellcore::ImageData FakeImage(uint64_t bytes, uint32_t width, uint32_t sourceWidth) {
  pellcore::ImageData img;
  img.pixels = pellcore::AllocateSharedBytes(16);
  img.width = width;
  img.height = 1;
  // With a height of 1 the stride alone carries the size, while the buffer has just 16 bytes. The
  // size must fit in 32 bits, and code that reads pixels needs a real buffer first.
  img.stride = static_cast<uint32_t>(bytes);
  img.originalWidth = sourceWidth;
  return img;
}

}  // namespace enginetest
