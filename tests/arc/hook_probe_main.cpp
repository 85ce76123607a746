// Opens an archive the way the environment hooks watch: "open PATH" times one handle open;
// "pool PATH N" makes N pool acquisitions of PATH, each in a fresh pool, and prints the
// results.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "arc/ArchivePool.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  std::wstring path;
  for (const char* p = argv[2]; *p; ++p) path += static_cast<wchar_t>(static_cast<unsigned char>(*p));
  if (mode == "open") {
    const auto start = std::chrono::steady_clock::now();
    pellarc::Archive a;
    const int r = static_cast<int>(a.Open(path, nullptr, nullptr, false));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("result %d ms %lld\n", r, static_cast<long long>(ms.count()));
    return 0;
  }
  if (mode == "pool" && argc == 4) {
    for (int i = 0; i < std::atoi(argv[3]); ++i) {
      pellarc::ArchivePool pool(2);
      pellarc::ArcResult r;
      auto lease = pool.Acquire(path, &r, nullptr, nullptr);
      std::printf("%d", static_cast<int>(r));
    }
    std::printf("\n");
    return 0;
  }
  return 2;
}
