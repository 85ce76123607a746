// Reading every item of an archive from memory into memory through the 7-Zip plug-in,
// each under a 1 MiB limit: the cover road of non-ZIP comic archives.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz/tq/SzFuzz.h"
#include "tq/ops/op_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::unique_ptr<tq::Archive> a = fuzztq::OpenSevenZip(data, size, "pw");
  if (!a) return 0;
  uint64_t sum = 0;
  for (size_t i = 0; i < a->items.size() && i < 64; ++i) {
    tq::OpEnv env(nullptr, nullptr, nullptr);
    tq::ItemBytes out;
    bool truncated = false;
    (void)a->read_item(i, 1 << 20, env, out, truncated);
    sum += out.size();
  }
  return sum == 1 ? 1 : 0;
}
