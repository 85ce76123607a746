// Reading every item of an archive from memory into memory through the 7-Zip plug-in,
// each under a 1 MiB limit: the cover road of non-ZIP comic archives.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tq/api/op_env.h"
#include "tq/sevenzip/backend.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!tq::sevenzip_available()) return 0;
  tq::OpenParams p;
  p.path = "input";
  p.memory = data;
  p.memory_size = size;
  p.password = "pw";
  std::unique_ptr<tq::Archive> a;
  if (tq::open_sevenzip(p, a) != TQ_OK) return 0;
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
