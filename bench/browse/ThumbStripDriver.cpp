// Strip thumbnails of a whole folder through the engine, as a viewer opening its grid pays
// them, and the peer's side of the warm read: freedesktop PNG thumbnails read with libpng.
//   bench_browse_thumbs engine FOLDER           every picture of the folder through the engine
//   bench_browse_thumbs fdread FOLDER N         every PNG of FOLDER decoded on N threads
//   bench_browse_thumbs fdlookup PICS LARGE N   every picture of PICS looked up as a freedesktop
//                                               consumer does (stat, MD5 of the URI, the PNG of
//                                               LARGE decoded into an image it keeps), N threads
// Prints one line: the counts, then "ms=" (elapsed, the figure compared) and "cpu_ms=" (user
// and system time of the whole process over the same span).
#include <dirent.h>
#include <openssl/evp.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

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

double CpuMs() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// The host's wake: like a UI loop that posts one message while one is pending, a wake that
// finds one already posted costs the producer nothing.
struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  std::atomic<bool> posted{false};
  static void Wake(void* user) {
    auto* self = static_cast<Waiter*>(user);
    if (self->posted.exchange(true, std::memory_order_acq_rel)) return;
    { std::lock_guard<std::mutex> lock(self->m); }
    self->cv.notify_one();
  }
  // Waits up to ms for a posted wake and takes it; true when one came.
  bool Take(int ms) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::milliseconds(ms),
                       [&] { return posted.exchange(false, std::memory_order_acq_rel); });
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
  const double c1 = CpuMs();
  for (int i = 0; i < n; ++i) engine.RequestThumbnail(i, pellcore::ThumbPriority(i));
  // A grid host: a wake posts one repaint, and a repaint runs at most once a frame. It drains
  // the events; the ring holds 32 and drops thumbnail events when the host falls behind, so a
  // full drain, or a quiet spell, makes it look at every missing cell, and a long quiet spell
  // asks again for what is still missing, as a grid re-requests its visible cells.
  constexpr auto kFrame = std::chrono::milliseconds(4);
  std::vector<char> ready(size_t(n), 0);
  int got = 0, failed = 0, asked = 0;
  pellcore::ImageData thumb;
  double firstMs = -1, halfMs = -1;
  auto take = [&](int i) {
    if (ready[size_t(i)]) return;
    ready[size_t(i)] = 1;
    ++got;
    if (got == 1 || got == n / 2) {
      const double at = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t1).count();
      (got == 1 ? firstMs : halfMs) = at;
    }
  };
  int quiet = 0;
  for (;;) {
    const auto frame = std::chrono::steady_clock::now();
    size_t events = 0;
    pellcore::Event e;
    while (engine.PollEvent(e)) {
      ++events;
      if (e.kind == pellcore::EventKind::ThumbnailReady && e.index >= 0 && e.index < n) take(e.index);
    }
    if (got + failed >= n) break;
    bool sweep = events >= pellcore::Engine::kEventRing;
    if (!sweep) {
      std::this_thread::sleep_until(frame + kFrame);
      if (waiter.Take(20)) {
        quiet = 0;
      } else {
        sweep = true;
        ++quiet;
      }
    }
    if (!sweep) continue;
    failed = 0;
    for (int i = 0; i < n; ++i) {
      if (ready[size_t(i)]) continue;
      if (engine.TryGetThumb(i, thumb)) {
        take(i);
      } else if (engine.ThumbFailed(i)) {
        ++failed;
      } else if (quiet >= 3) {
        engine.RequestThumbnail(i, pellcore::ThumbPriority(i));
        ++asked;
      }
    }
    if (quiet >= 3) quiet = 0;
    if (got + failed >= n) break;
  }
  const auto t2 = std::chrono::steady_clock::now();
  const double c2 = CpuMs();
  engine.Shutdown();
  list.Shutdown();
  const double total = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  // The compared figure is the work alone (first request to last thumbnail), as the peer's read is timed.
  std::printf("%d thumbnails %d failed %d asked again, process %.1f ms, first %.1f ms, half %.1f ms, ms=%.1f cpu_ms=%.1f\n",
              got, failed, asked, total, firstMs, halfMs, std::chrono::duration<double, std::milli>(t2 - t1).count(), c2 - c1);
  return failed == 0 ? 0 : 1;
}

// BGRA pixels into rgba, resized to the picture.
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

std::vector<std::string> Listed(const char* folder, const char* suffix) {
  std::vector<std::string> files;
  const size_t n = std::strlen(suffix);
  if (DIR* d = opendir(folder)) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0) files.push_back(std::string(folder) + "/" + name);
    }
    closedir(d);
  }
  return files;
}

int RunFdRead(const char* folder, int threads) {
  const std::vector<std::string> files = Listed(folder, ".png");
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = CpuMs();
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
  std::printf("%d thumbnails %zu failed ms=%.1f cpu_ms=%.1f\n", ok.load(), files.size() - size_t(ok.load()), ms,
              CpuMs() - c0);
  return 0;
}

// What a freedesktop consumer does per picture: the source's status (its modification time
// decides whether the thumbnail is current), the MD5 of its file URI, and the PNG decoded into
// pixels it keeps to show.
int RunFdLookup(const char* pics, const char* large, int threads) {
  std::vector<std::string> files = Listed(pics, ".jpg");
  std::sort(files.begin(), files.end());
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = CpuMs();
  std::atomic<size_t> next{0};
  std::atomic<int> ok{0};
  std::vector<std::vector<uint8_t>> kept(files.size());
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < files.size();) {
        struct stat st;
        if (stat(files[i].c_str(), &st) != 0) continue;
        const std::string uri = "file://" + files[i];
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int mdLen = 0;
        if (!EVP_Digest(uri.data(), uri.size(), md, &mdLen, EVP_md5(), nullptr)) continue;
        char hex[2 * EVP_MAX_MD_SIZE + 1];
        for (unsigned int b = 0; b < mdLen; ++b) std::snprintf(hex + 2 * b, 3, "%02x", md[b]);
        ok += DecodePng(std::string(large) + "/" + hex + ".png", kept[i]);
      }
    });
  for (auto& t : pool) t.join();
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%d thumbnails %zu failed ms=%.1f cpu_ms=%.1f\n", ok.load(), files.size() - size_t(ok.load()), ms,
              CpuMs() - c0);
  return ok.load() == int(files.size()) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "engine") == 0) return RunEngine(argv[2]);
  if (argc >= 4 && std::strcmp(argv[1], "fdread") == 0) return RunFdRead(argv[2], std::atoi(argv[3]));
  if (argc >= 5 && std::strcmp(argv[1], "fdlookup") == 0) return RunFdLookup(argv[2], argv[3], std::atoi(argv[4]));
  std::fprintf(stderr, "usage: %s engine FOLDER | fdread FOLDER THREADS | fdlookup PICS LARGE THREADS\n", argv[0]);
  return 2;
}
