// Seams of the engine's lazily started threads (dual page, EXIF): a gate that holds them at
// chosen points, and real files tagged by exiftool.
#pragma once
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "core/engine/Engine.h"

namespace enginetest {

// Holds a thread at each closed point until opened; counts arrivals per point. It must outlive
// the engine's threads.
class SideGate {
 public:
  using Point = pellcore::Engine::SideHold;
  std::function<void(Point)> Hook();
  void Close(Point p);
  void Open(Point p);
  void OpenAll();
  bool WaitArrivals(Point p, int n, int timeoutMs = 20000);
  int Arrivals(Point p);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::set<Point> closed_;
  std::map<Point, int> arrivals_;
};

// A w x h JPEG written by /usr/bin/convert and given the make, model and ISO by exiftool.
std::filesystem::path MakeTaggedJpeg(const std::filesystem::path& dir, const std::string& name, int w, int h,
                                     const std::string& make);
// What exiftool reads as the file's EXIF make.
std::wstring ExifToolMake(const std::filesystem::path& file);
// Runs the command in dir; the test fails on a non-zero exit.
void RunIn(const std::filesystem::path& dir, const std::string& command);
// Polls until pred holds or timeoutMs pass.
bool Eventually(const std::function<bool()>& pred, int timeoutMs = 20000);

}  // namespace enginetest
