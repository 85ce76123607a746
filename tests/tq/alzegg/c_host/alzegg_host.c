/* Sees nothing of the library but its public header. */
#include "alzegg_host.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tq/tq.h"

/* Leaves the enclosing function with the line number, which is never 0, so 0 is free to mean that
   the checks held. */
#define CHECK(cond)               \
  do {                            \
    if (!(cond)) return __LINE__; \
  } while (0)

static unsigned char* slurp(const char* path, uint64_t* size) {
  FILE* f = fopen(path, "rb");
  if (!f) return NULL;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  /* malloc(0) may answer NULL, which would look like a failure, so an empty file still gets one
     byte. The caller frees the buffer. */
  unsigned char* b = malloc(n > 0 ? (size_t)n : 1);
  if (b && fread(b, 1, (size_t)n, f) != (size_t)n) {
    free(b);
    b = NULL;
  }
  fclose(f);
  *size = (uint64_t)n;
  return b;
}

static int listing(tq_archive* a, int32_t format, uint64_t count, const char* first) {
  tq_item_info item;
  CHECK(tq_archive_format(a) == format);
  CHECK(tq_archive_count(a) == count);
  CHECK(tq_archive_item(a, 0, &item));
  CHECK(strcmp(item.path, first) == 0);
  /* Items count from 0, so `count` itself is the first index that must be refused. */
  CHECK(!tq_archive_item(a, count, &item));
  return 0;
}

int alzegg_host_run(const char* path, int32_t format, uint64_t count, const char* first,
                    const char* dest, uint64_t index, const unsigned char* expect,
                    uint64_t expect_size) {
  tq_archive* a = NULL;
  CHECK(tq_archive_open(path, NULL, NULL, &a) == TQ_OK);
  int r = listing(a, format, count, first);
  if (r) return r;

  tq_extract_options o;
  tq_extract_options_default(&o);
  o.destination = dest;
  o.download_mark = 0;
  tq_report* report = tq_report_new();
  CHECK(tq_archive_extract(a, &o, NULL, 0, NULL, NULL, report) == TQ_OK);
  CHECK(tq_report_serious_count(report) == 0);
  tq_report_free(report);

  uint8_t* data = NULL;
  uint64_t size = 0;
  bool cut = true;
  /* The limit is one byte above the expected size: an item that should hold 300 bytes is read with
     limit 301, so a longer one shows up as a wrong size or a cut. */
  CHECK(tq_archive_read_item(a, index, expect_size + 1, NULL, NULL, &data, &size, &cut) == TQ_OK);
  CHECK(!cut && size == expect_size);
  /* An empty item may come with a null pointer, which memcmp must not be given. */
  CHECK(size == 0 || memcmp(data, expect, (size_t)size) == 0);
  tq_free(data);
  tq_archive_close(a);

  uint64_t bytes_size = 0;
  unsigned char* bytes = slurp(path, &bytes_size);
  CHECK(bytes != NULL);
  a = NULL;
  CHECK(tq_archive_open_memory(bytes, bytes_size, "in memory", NULL, NULL, &a) == TQ_OK);
  r = listing(a, format, count, first);
  if (r) return r;
  CHECK(tq_archive_volume_count(a) == 0);
  tq_archive_close(a);
  /* Freed only after the close, so the order is right whether or not the archive still points into
     the buffer. */
  free(bytes);
  return 0;
}
