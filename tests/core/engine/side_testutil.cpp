/*
 * Test helpers that hold engine threads at chosen points, and build and read back tagged JPEGs
 * through shell tools. A test closes a point, lets the engine run into the hook, waits for the
 * arrival, then opens the point. One mutex guards both the closed set and the counts, and one
 * condition variable signals changes to either.
 */
#include "tests/core/engine/side_testutil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/PlatformUtil.h"
#include "tests/support/TestSupport.h"

namespace enginetest {

std::function<void(SideGate::Point)> SideGate::Hook() {
  return [this](Point p) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counted before the wait and under the same lock, so once WaitArrivals sees an arrival at a
    // closed point, that thread is already waiting.
    ++arrivals_[p];
    cv_.notify_all();
    // Rechecks the set on each wake: a point closed again before the thread wakes keeps holding
    // it.
    cv_.wait(lock, [&] { return closed_.count(p) == 0; });
  };
}

void SideGate::Close(Point p) {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_.insert(p);
}

void SideGate::Open(Point p) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_.erase(p);
  }
  cv_.notify_all();
}

void SideGate::OpenAll() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_.clear();
  }
  cv_.notify_all();
}

bool SideGate::WaitArrivals(Point p, int n, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts are totals that are not reset: after two arrivals, waiting for the next one takes n =
  // 3. Returns false on timeout.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return arrivals_[p] >= n; });
}

int SideGate::Arrivals(Point p) {
  std::lock_guard<std::mutex> lock(mutex_);
  return arrivals_[p];
}

void RunIn(const std::filesystem::path& dir, const std::string& command) {
  const auto r = testsupport::Run("cd " + testsupport::Quote(dir.string()) + " && " + command + " 2>&1");
  // A failed ASSERT returns from this function only; the caller carries on.
  ASSERT_EQ(r.exitCode, 0) << command << "\n" << r.output;
}

std::filesystem::path MakeTaggedJpeg(const std::filesystem::path& dir, const std::string& name, int w, int h,
                                     const std::string& make) {
  RunIn(dir, "/usr/bin/convert -size " + std::to_string(w) + "x" + std::to_string(h) + " gradient:red-blue " +
                 testsupport::Quote(name) + " && exiftool -q -overwrite_original -Make=" + testsupport::Quote(make) +
                 " -Model='P 1' -ISO=400 " + testsupport::Quote(name));
  return dir / name;
}

std::wstring ExifToolMake(const std::filesystem::path& file) {
  const auto r = testsupport::Run("exiftool -s3 -EXIF:Make " + testsupport::Quote(file.string()) + " 2>/dev/null");
  std::string out = r.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return pellcore::Utf8ToWide(out);
}

bool Eventually(const std::function<bool()>& pred, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Tests pred before the deadline, so it runs at least once even with a zero timeout.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace enginetest
