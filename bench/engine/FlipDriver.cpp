// Flips through a list as a viewer host does: navigate, wait for the full-quality publish,
// look for STEP_MS, go on. Prints the milliseconds from each Navigate to its full publish,
// one line per page.
//   bench_engine_flip PATH on|off [PAGES] [STEP_MS]
// PATH is the first image of a folder or a .cbz; the target is a 1920 x 1080 fit.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "arc/ArchivePool.h"
#include "bench/BenchEnumerate.h"
#include "core/PlatformUtil.h"
#include "core/browse/FileList.h"
#include "core/engine/Engine.h"

namespace {

// Measures page turns with a single consumer thread: main navigates, drains the engine's events
// under the host mutex, and sleeps on the condition variable until Wake raises the counter. Events
// are matched by epoch and index, so leftovers from an earlier page cannot end the wait for the
// present one. The list must be enumerated before the engine starts, since the page count comes
// from it.
struct Host {
  std::mutex mutex;
  std::condition_variable cv;
  uint64_t wakes = 0;
  static void Wake(void* user) {
    auto* self = static_cast<Host*>(user);
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      ++self->wakes;
    }
    self->cv.notify_all();
  }
};

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PATH on|off [PAGES] [STEP_MS]\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  const bool preload = std::string(argv[2]) == "on";
  const int pagesWanted = argc > 3 ? std::atoi(argv[3]) : 200;
  const int stepMs = argc > 4 ? std::atoi(argv[4]) : 250;

  // Declared before the engine and the list, which are handed pointers to the host and the pool,
  // so both outlive their users.
  Host host;
  pellarc::ArchivePool pool(2);
  pellcore::FileList list;
  if (EndsWith(path, ".cbz"))
    list.SetAnchorArchive(pellcore::PathToWide(path), &pool);
  else
    list.SetAnchor(pellcore::PathToWide(path), pellcore::Recurse::Off);
  bench::EnumerateAndWait(list);
  const int pages = std::min<int>(pagesWanted, static_cast<int>(list.Count()));
  // Covers an empty list as well as a PAGES of zero, below zero or not a number, which atoi turns
  // into 0.
  if (pages <= 0) {
    std::fprintf(stderr, "no pages in %s\n", path.c_str());
    return 1;
  }

  pellcore::Engine engine(&Host::Wake, &host);
  engine.SetPreloadWorkersOffForTesting(!preload);
  engine.SetDecodeFitRule(true, false, nullptr);
  engine.SetTargetSize(1920, 1080);
  engine.Start(&list);
  engine.SignalFolderEnumDone();

  int failures = 0;
  for (int i = 0; i < pages; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    engine.Navigate(i, 1);
    const uint64_t epoch = engine.Epoch();
    bool published = false;
    std::unique_lock<std::mutex> lock(host.mutex);
    const auto deadline = t0 + std::chrono::seconds(30);
    while (!published) {
      pellcore::Event e;
      while (engine.PollEvent(e)) {
        if (e.epoch != epoch || e.index != i) continue;
        if (e.kind == pellcore::EventKind::ImagePublished && e.value == 0) published = true;
        if (e.kind == pellcore::EventKind::DecodeFailed) {
          ++failures;
          published = true;
        }
      }
      if (published) break;
      // The mutex is held from the last empty poll into the wait, so a Wake in between blocks
      // until the wait releases it and then changes the counter; no wake is lost.
      const uint64_t wakes = host.wakes;
      if (!host.cv.wait_until(lock, deadline, [&] { return host.wakes != wakes; })) break;
    }
    // Released before the sleep, or each Wake would block for the whole step.
    lock.unlock();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // A failed decode also ends the wait and prints its time; -1.000 appears only when 30 seconds
    // pass without either event.
    std::printf("%.3f\n", published ? ms : -1.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
  }
  engine.Shutdown();
  list.Shutdown();
  if (failures) std::fprintf(stderr, "%d pages failed to decode\n", failures);
  return failures ? 1 : 0;
}
