// Anchors a file list at a folder, enumerates it in one sort mode and prints the time and
// the item count: a whole process, as a viewer opening the folder pays it.
//   bench_browse_enum FOLDER MODE [--phases] [--helpers N]
// --phases also prints where the walk spent its time and the date collection's own line
// (its diagnostic log goes where the engine's goes); --helpers sets the number of status
// read helpers (0: the walk's own thread reads every status).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <vector>

#include "bench/BenchEnumerate.h"
#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/browse/FileList.h"

int main(int argc, char** argv) {
  bool phases = false;
  int helpers = -1;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--phases") == 0)
      phases = true;
    else if (std::strcmp(argv[i], "--helpers") == 0 && i + 1 < argc)
      helpers = std::atoi(argv[++i]);
    else
      argc = 0;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FOLDER MODE [--phases] [--helpers N]\n", argv[0]);
    return 2;
  }
  if (phases) pellcore::perf::StartSession(L"bench", L"bench-enum.log", true);
  const auto t0 = std::chrono::steady_clock::now();
  pellcore::filelist::SetStatHelpersForTest(helpers);
  // Left to the process exit, as ls leaves its names: a viewer keeps its list, so freeing
  // every path is no part of opening the folder.
  pellcore::FileList& list = *new pellcore::FileList;
  list.SetSortMode(std::atoi(argv[2]), false);
  list.SetAnchor(pellcore::Utf8ToWide(argv[1]) + L"/.", pellcore::Recurse::Off);
  bench::EnumerateAndWait(list);
  list.Shutdown();
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%zu items %.1f ms\n", list.Count(), ms);
  if (phases) {
    const pellcore::FileList::WalkTimes t = list.LastWalkTimes();
    std::printf(
        "read %.1f status %.1f gather %.1f keys %.1f sort %.1f finish %.1f ms; status work %.1f conversion work %.1f "
        "ms over %u helpers and the walk\n",
        t.read, t.status, t.gather, t.keys, t.sort, t.finish, t.statusWork, t.convertWork, t.helpers);
    std::vector<std::string> lines;
    pellcore::perf::SnapshotRecent(lines, 64);
    for (const auto& l : lines)
      if (l.find("date-taken") != std::string::npos) std::printf("%s\n", l.c_str());
    pellcore::perf::Shutdown();
  }
  return 0;
}
