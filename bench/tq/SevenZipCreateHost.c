/* bench_tq_create_sz FORMAT LEVEL OUTPUT INPUT...: a new archive of a tq_format id through
   the C interface on every thread, replacing OUTPUT. */
#include <stdio.h>
#include <stdlib.h>

#include "tq/tq.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: %s FORMAT LEVEL OUTPUT INPUT...\n", argv[0]);
    return 64;
  }
  tq_create_options o;
  tq_create_options_default(&o);
  o.format = atoi(argv[1]);
  o.level = atoi(argv[2]);
  o.existing = 1;
  const tq_result rc = tq_create(argv[3], (const char* const*)(argv + 4), (size_t)(argc - 4), &o,
                                 NULL, NULL, NULL);
  if (rc != TQ_OK) fprintf(stderr, "tq_create: %d (%s)\n", rc, tq_result_name(rc));
  return rc;
}
