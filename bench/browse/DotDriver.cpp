// Throughput of the int8 dot product over a library of vectors on each implementation, a
// plain scalar loop and a memcpy of the same bytes, in GB/s of vector bytes read.
//   bench_browse_dot [VECTORS] [DIM]   (default 1,000,000 x 512)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "core/browse/SemanticSim.h"
#include "core/browse/SemanticSimPaths.h"

namespace {

using namespace pellcore::semanticsim;
using detail::DotPath;

// What a straightforward implementation would write, kept from being vectorised.
__attribute__((optimize("no-tree-vectorize"))) int32_t PlainLoop(const int8_t* a, const int8_t* b, int n) {
  int32_t sum = 0;
  for (int i = 0; i < n; ++i) sum += int32_t(a[i]) * int32_t(b[i]);
  return sum;
}

template <typename Fn>
double BestGbps(size_t bytes, Fn&& fn) {
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::max(best, double(bytes) / s / 1e9);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? size_t(std::atoll(argv[1])) : 1000000;
  const int dim = argc > 2 ? std::atoi(argv[2]) : 512;
  const size_t bytes = count * size_t(dim);
  std::vector<int8_t> lib(bytes), copy(bytes);
  std::vector<int8_t> query(static_cast<size_t>(dim));
  std::mt19937 rng(3);
  for (auto& v : lib) v = int8_t(int(rng() % 255) - 127);
  for (auto& v : query) v = int8_t(int(rng() % 255) - 127);
  std::memcpy(copy.data(), lib.data(), bytes);  // touch the destination once

  struct Row {
    const char* name;
    int32_t (*fn)(const int8_t*, const int8_t*, int);
    bool supported;
  };
  const Row rows[] = {
      {"DotI8 (dispatch)", DotI8, true},
      {"avx2", detail::DotAvx2, detail::PathSupported(DotPath::Avx2)},
      {"sse2", detail::DotSse2, detail::PathSupported(DotPath::Sse2)},
      {"portable (DotI8Ref)", DotI8Ref, true},
      {"plain scalar loop", PlainLoop, true},
  };
  const double memcpyGbps = BestGbps(bytes, [&] { std::memcpy(copy.data(), lib.data(), bytes); });
  std::printf("%zu vectors x %d, dispatch path %s\n", count, dim, ActivePath());
  std::printf("%-22s %8s %14s\n", "implementation", "GB/s", "ratio to memcpy");
  volatile int64_t sink = 0;
  for (const Row& r : rows) {
    if (!r.supported) {
      std::printf("%-22s %8s\n", r.name, "n/a");
      continue;
    }
    const double g = BestGbps(bytes, [&] {
      int64_t s = 0;
      for (size_t i = 0; i < count; ++i) s += r.fn(query.data(), lib.data() + i * size_t(dim), dim);
      sink = sink + s;
    });
    std::printf("%-22s %8.2f %13.2fx\n", r.name, g, g / memcpyGbps);
  }
  std::printf("%-22s %8.2f %13.2fx\n", "memcpy", memcpyGbps, 1.0);
  return 0;
}
