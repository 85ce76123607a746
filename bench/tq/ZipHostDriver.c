/* A small host of the archiver's C interface, timed as a whole process:
     list ZIP           every item's path to stdout, as unzip -Z1 lists names
     extract ZIP DEST   everything into DEST
     read ZIP INDEX     one item into memory, thrown away */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tq/tq.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s list|extract|read ZIP [DEST|INDEX]\n", argv[0]);
    return 2;
  }
  tq_archive* a = NULL;
  tq_result r = tq_archive_open(argv[2], NULL, NULL, &a);
  if (r != TQ_OK) {
    fprintf(stderr, "open: %s\n", tq_result_name(r));
    return 1;
  }
  if (strcmp(argv[1], "list") == 0) {
    uint64_t n = tq_archive_count(a);
    for (uint64_t i = 0; i < n; ++i) {
      tq_item_info info;
      tq_archive_item(a, i, &info);
      fputs(info.path, stdout);
      putchar('\n');
    }
  } else if (strcmp(argv[1], "extract") == 0 && argc > 3) {
    tq_extract_options o;
    tq_extract_options_default(&o);
    o.destination = argv[3];
    o.download_mark = 0;
    r = tq_archive_extract(a, &o, NULL, 0, NULL, NULL, NULL);
  } else if (strcmp(argv[1], "read") == 0 && argc > 3) {
    uint8_t* data = NULL;
    uint64_t size = 0;
    r = tq_archive_read_item(a, strtoull(argv[3], NULL, 10), UINT64_MAX, NULL, NULL, &data, &size,
                             NULL);
    tq_free(data);
  }
  tq_archive_close(a);
  if (r != TQ_OK) fprintf(stderr, "%s\n", tq_result_name(r));
  return r == TQ_OK ? 0 : 1;
}
