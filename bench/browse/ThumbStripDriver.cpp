// Strip thumbnails of a whole folder through the engine, as a viewer opening its grid pays
// them, and the peer's side of the warm read: freedesktop PNG thumbnails read with libpng.
//   bench_browse_thumbs engine FOLDER        every picture of the folder through the engine
//   bench_browse_thumbs fdread FOLDER N      every PNG of FOLDER decoded on N threads
// Prints the count and the elapsed milliseconds (the last figure of the line is the one compared).
#include <dirent.h>
#include <png.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/PlatformUtil.h"
#include "core/browse/FileList.h"
#include "core/engine/Engine.h"

namespace {

struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  uint64_t wakes = 0;
  static void Wake(void* user) {
    auto* self = static_cast<Waiter*>(user);
    {
      std::lock_guard<std::mutex> lock(self->m);
      ++self->wakes;
    }
    self->cv.notify_all();
  }
};

int RunEngine(const char* folder) {
  const auto t0 = std::chrono::steady_clock::now();
  Waiter waiter;
  pellcore::FileList list;
  list.SetAnchor(pellcore::Utf8ToWide(folder) + L"/.", pellcore::Recurse::Off);
  bool listed = false;
  std::mutex lm;
  std::condition_variable lcv;
  list.EnumerateAsync([&] {
    std::lock_guard<std::mutex> lock(lm);
    listed = true;
    lcv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(lm);
    lcv.wait(lock, [&] { return listed; });
  }
  const int n = int(list.Count());
  pellcore::Engine engine(&Waiter::Wake, &waiter);
  engine.Start(&list);
  const auto t1 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) engine.RequestThumbnail(i, pellcore::ThumbPriority(i));
  std::vector<char> ready(size_t(n), 0);
  int got = 0, failed = 0;
  while (got + failed < n) {
    pellcore::Event e;
    bool any = false;
    while (engine.PollEvent(e)) {
      any = true;
      if (e.kind == pellcore::EventKind::ThumbnailReady && e.index >= 0 && e.index < n && !ready[size_t(e.index)]) {
        ready[size_t(e.index)] = 1;
        ++got;
      }
    }
    if (!any) {
      failed = 0;
      for (int i = 0; i < n; ++i) failed += !ready[size_t(i)] && engine.ThumbFailed(i);
      std::unique_lock<std::mutex> lock(waiter.m);
      const uint64_t w = waiter.wakes;
      waiter.cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return waiter.wakes != w; });
    }
  }
  const auto t2 = std::chrono::steady_clock::now();
  engine.Shutdown();
  list.Shutdown();
  const double total = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  // The last figure is the work alone (first request to last thumbnail), as the peer's read is timed.
  std::printf("%d thumbnails %d failed, process %.1f ms, requests %.1f ms\n", got, failed, total,
              std::chrono::duration<double, std::milli>(t2 - t1).count());
  return failed == 0 ? 0 : 1;
}

bool DecodePng(const std::string& path, std::vector<uint8_t>& rgba) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  image.format = PNG_FORMAT_BGRA;
  rgba.resize(PNG_IMAGE_SIZE(image));
  const bool ok = png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return ok;
}

int RunFdRead(const char* folder, int threads) {
  std::vector<std::string> files;
  if (DIR* d = opendir(folder)) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0) files.push_back(std::string(folder) + "/" + name);
    }
    closedir(d);
  }
  const auto t0 = std::chrono::steady_clock::now();
  std::atomic<size_t> next{0};
  std::atomic<int> ok{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      std::vector<uint8_t> px;
      for (size_t i; (i = next.fetch_add(1)) < files.size();) ok += DecodePng(files[i], px);
    });
  for (auto& t : pool) t.join();
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%d thumbnails %zu failed %.1f ms\n", ok.load(), files.size() - size_t(ok.load()), ms);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "engine") == 0) return RunEngine(argv[2]);
  if (argc >= 4 && std::strcmp(argv[1], "fdread") == 0) return RunFdRead(argv[2], std::atoi(argv[3]));
  std::fprintf(stderr, "usage: %s engine FOLDER | fdread FOLDER THREADS\n", argv[0]);
  return 2;
}
