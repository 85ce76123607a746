// Anchors a file list at a folder, enumerates it in one sort mode and prints the time and
// the item count: a whole process, as a viewer opening the folder pays it.
//   bench_browse_enum FOLDER MODE
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/BenchEnumerate.h"
#include "core/PlatformUtil.h"
#include "core/browse/FileList.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FOLDER MODE\n", argv[0]);
    return 2;
  }
  const auto t0 = std::chrono::steady_clock::now();
  pellcore::FileList list;
  list.SetSortMode(std::atoi(argv[2]), false);
  list.SetAnchor(pellcore::Utf8ToWide(argv[1]) + L"/.", pellcore::Recurse::Off);
  bench::EnumerateAndWait(list);
  list.Shutdown();
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%zu items %.1f ms\n", list.Count(), ms);
  return 0;
}
