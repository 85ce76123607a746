// bench_tq_create OUTPUT.zip INPUT...: a new ZIP at level 6 on every thread, replacing OUTPUT.
#include <cstdio>

#include "tq/tq.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUTPUT.zip INPUT...\n", argv[0]);
    return 64;
  }
  tq_create_options o;
  tq_create_options_default(&o);
  o.existing = 1;
  const tq_result rc = tq_create(argv[1], argv + 2, static_cast<size_t>(argc - 2), &o, nullptr,
                                 nullptr, nullptr);
  if (rc != TQ_OK) std::fprintf(stderr, "tq_create: %d\n", rc);
  return rc;
}
