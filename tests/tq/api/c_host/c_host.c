/* A host of the archiver written in C: it sees nothing but the public header. */
#include "c_host.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tq/tq.h"

/* Plays a plain C program that uses the archiver: it opens archives from a path and from bytes,
   lists, reads, extracts and cancels, and passes null handles and bad arguments. Each expectation
   goes through CHECK, which leaves the enclosing function with its own line number, so it fits
   only functions that return int and mean success by 0. check_listing holds what both passes of
   host_list share, and host_list hands its line number up unchanged. No handle outlives a
   successful call. */
#define CHECK(cond)      \
  do {                   \
    if (!(cond)) return __LINE__; \
  } while (0)

int host_library_info(void) {
  CHECK(strcmp(tq_version(), "1.1.0") == 0);
  const int32_t* pages = tq_codepage_list();
  int n = 0;
  while (pages[n] != 0) {
    CHECK(tq_codepage_name(pages[n])[0] != '\0');
    ++n;
  }
  /* The count is tested first, so && keeps pages[17] from being read when the list ends sooner; 17
     is the last index of 18 entries. */
  CHECK(n == 18 && pages[0] == 65001 && pages[17] == 866);
  CHECK(strcmp(tq_codepage_name(949), "Korean (CP949)") == 0);
  CHECK(strcmp(tq_codepage_name(0), "Automatic") == 0);
  CHECK(tq_codepage_name(20127)[0] == '\0');
  CHECK(tq_cpu_count() > 0);
  CHECK(tq_system_codepage() > 0);
  const char* info = tq_7zip_info();
  CHECK(tq_has_7zip() == (info[0] != '\0'));
  CHECK(tq_7zip_info() == info);
  tq_set_default_threads(3);
  tq_set_default_threads(0);
  tq_set_create_gate(2);
  tq_set_create_gate(0);
  return 0;
}

int host_null_handles(void) {
  tq_item_info item;
  tq_archive* a = (tq_archive*)1;
  CHECK(tq_archive_open(NULL, NULL, NULL, &a) == TQ_INVALID_ARGUMENT);
  CHECK(tq_archive_open("x", NULL, NULL, NULL) == TQ_INVALID_ARGUMENT);
  /* Set again to a non-null marker, since the opens above may have changed it; the next check
     could not otherwise tell that a failed open stores NULL. */
  a = (tq_archive*)1;
  CHECK(tq_archive_open_memory("PK", 0, NULL, NULL, NULL, &a) == TQ_NOT_ARCHIVE && a == NULL);
  /* The pointer decides: no bytes at a valid address is merely no archive, but a null address with
     a size of 5 is a bad argument. */
  CHECK(tq_archive_open_memory(NULL, 5, NULL, NULL, NULL, &a) == TQ_INVALID_ARGUMENT);
  CHECK(tq_archive_open("/nonexistent/x.zip", NULL, NULL, &a) == TQ_CANNOT_OPEN && a == NULL);
  CHECK(tq_archive_count(NULL) == 0);
  CHECK(!tq_archive_item(NULL, 0, &item));
  CHECK(tq_archive_format(NULL) == 0);
  CHECK(strcmp(tq_archive_format_name(NULL), "") == 0);
  CHECK(tq_archive_flags(NULL) == 0);
  CHECK(strcmp(tq_archive_path(NULL), "") == 0);
  CHECK(strcmp(tq_archive_comment(NULL), "") == 0);
  CHECK(tq_archive_volume_count(NULL) == 0);
  CHECK(strcmp(tq_archive_volume_path(NULL, 0), "") == 0);
  /* Null counts as changed, where the getters above answer with 0, false or an empty string. */
  CHECK(tq_archive_changed(NULL));
  CHECK(tq_archive_set_codepage(NULL, 949) == TQ_INVALID_ARGUMENT);
  uint8_t* data = NULL;
  uint64_t size = 0;
  CHECK(tq_archive_read_item(NULL, 0, 10, NULL, NULL, &data, &size, NULL) == TQ_INVALID_ARGUMENT);
  CHECK(tq_archive_extract(NULL, NULL, NULL, 0, NULL, NULL, NULL) == TQ_INVALID_ARGUMENT);
  CHECK(tq_archive_test(NULL, NULL, NULL, 0, NULL, NULL, NULL) == TQ_INVALID_ARGUMENT);
  tq_archive_close(NULL);
  tq_free(NULL);
  tq_archive_add_password(NULL, "x");
  return 0;
}

/* The caller frees the result. NULL means the file did not open, memory ran out or fewer bytes
   arrived than ftell counted; the length comes from seeking to the end and back. */
static unsigned char* slurp(const char* path, uint64_t* size) {
  FILE* f = fopen(path, "rb");
  if (!f) return NULL;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  /* malloc(0) may return NULL, which would pass for a failure, so an empty file gets one byte. */
  unsigned char* b = malloc(n > 0 ? (size_t)n : 1);
  if (b && fread(b, 1, (size_t)n, f) != (size_t)n) {
    free(b);
    b = NULL;
  }
  fclose(f);
  *size = (uint64_t)n;
  return b;
}

static int check_listing(tq_archive* a, uint64_t count, const char* first) {
  tq_item_info item;
  CHECK(tq_archive_count(a) == count);
  CHECK(tq_archive_item(a, 0, &item));
  CHECK(strcmp(item.path, first) == 0);
  /* Indexes run from 0 to count - 1: with 3 items, index 3 is refused. */
  CHECK(!tq_archive_item(a, count, &item));
  CHECK(tq_archive_format(a) == TQ_FORMAT_ZIP);
  CHECK(strcmp(tq_archive_format_name(a), "ZIP") == 0);
  return 0;
}

int host_open_count(const char* path, uint64_t count) {
  tq_archive* a = NULL;
  CHECK(tq_archive_open(path, NULL, NULL, &a) == TQ_OK);
  CHECK(tq_archive_count(a) == count);
  tq_archive_close(a);
  return 0;
}

int host_list(const char* path, uint64_t count, const char* first) {
  tq_archive* a = NULL;
  CHECK(tq_archive_open(path, NULL, NULL, &a) == TQ_OK);
  int r = check_listing(a, count, first);
  if (r) return r;
  CHECK(tq_archive_flags(a) & TQ_ARCHIVE_MODIFIABLE);
  CHECK(strcmp(tq_archive_path(a), path) == 0);
  /* Volume 0 has no path until the volumes have been counted: the same call gives an empty string
     here and the path after tq_archive_volume_count, so these three checks must keep their order. */
  CHECK(strcmp(tq_archive_volume_path(a, 0), "") == 0);
  CHECK(tq_archive_volume_count(a) == 1);
  CHECK(strcmp(tq_archive_volume_path(a, 0), path) == 0);
  CHECK(!tq_archive_changed(a));
  CHECK(tq_archive_set_codepage(a, 949) == TQ_OK);
  tq_archive_close(a);

  uint64_t size = 0;
  unsigned char* bytes = slurp(path, &size);
  CHECK(bytes != NULL);
  a = NULL;
  CHECK(tq_archive_open_memory(bytes, size, "in memory.zip", NULL, NULL, &a) == TQ_OK);
  r = check_listing(a, count, first);
  if (r) return r;
  CHECK((tq_archive_flags(a) & TQ_ARCHIVE_MODIFIABLE) == 0);
  CHECK(tq_archive_file_size(a) == size);
  CHECK(tq_archive_volume_count(a) == 0);
  tq_archive_close(a);
  /* Freed after the close, so the bytes outlast the handle opened on them. */
  free(bytes);
  return 0;
}

int host_cancelled_open(const char* path) {
  tq_progress* p = tq_progress_new();
  /* Cancelled before the open starts, so the outcome does not depend on timing. */
  tq_progress_cancel(p);
  tq_open_options o;
  memset(&o, 0, sizeof o);
  o.progress = p;
  tq_archive* a = (tq_archive*)1;
  CHECK(tq_archive_open(path, &o, NULL, &a) == TQ_CANCELLED && a == NULL);
  tq_progress_free(p);
  return 0;
}

int host_extract(const char* path, const char* dest, uint32_t threads, int32_t* result) {
  tq_archive* a = NULL;
  CHECK(tq_archive_open(path, NULL, NULL, &a) == TQ_OK);
  tq_extract_options o;
  tq_extract_options_default(&o);
  CHECK(o.keep_mode == 1 && o.keep_times == 1 && o.skip_mac_meta == 1 && o.download_mark == 1);
  o.destination = dest;
  o.threads = threads;
  tq_report* report = tq_report_new();
  tq_progress* progress = tq_progress_new();
  *result = tq_archive_extract(a, &o, NULL, 0, NULL, progress, report);
  tq_progress_info info;
  tq_progress_get(progress, &info);
  /* A failed extraction may stop short of its total or write no file, so both counts are judged
     only on success; the result itself goes to the caller. */
  CHECK(*result != TQ_OK || info.bytes_done == info.bytes_total);
  CHECK(*result != TQ_OK || tq_report_files(report) > 0);
  tq_progress_free(progress);
  tq_report_free(report);
  tq_archive_close(a);
  return 0;
}

int host_read(const char* path, uint64_t index, uint64_t limit, int32_t* result, uint64_t* size,
              int* truncated) {
  tq_archive* a = NULL;
  CHECK(tq_archive_open(path, NULL, NULL, &a) == TQ_OK);
  uint8_t* data = NULL;
  bool cut = false;
  *result = tq_archive_read_item(a, index, limit, NULL, NULL, &data, size, &cut);
  *truncated = cut;
  /* A successful read of nothing, such as a folder, must still give a non-null buffer. */
  CHECK(*result != TQ_OK || data != NULL);
  tq_free(data);
  tq_archive_close(a);
  return 0;
}

int host_list_format(const char* path, uint64_t count, const char* first, int32_t format,
                     const char* format_name) {
  tq_archive* a = NULL;
  tq_item_info item;
  CHECK(tq_archive_open(path, NULL, NULL, &a) == TQ_OK);
  CHECK(tq_archive_count(a) == count);
  CHECK(tq_archive_item(a, 0, &item));
  CHECK(strcmp(item.path, first) == 0);
  CHECK(tq_archive_format(a) == format);
  CHECK(strcmp(tq_archive_format_name(a), format_name) == 0);
  tq_archive_close(a);

  uint64_t size = 0;
  unsigned char* bytes = slurp(path, &size);
  CHECK(bytes != NULL);
  a = NULL;
  CHECK(tq_archive_open_memory(bytes, size, path, NULL, NULL, &a) == TQ_OK);
  CHECK(tq_archive_count(a) == count);
  CHECK(tq_archive_format(a) == format);
  CHECK(tq_archive_volume_count(a) == 0);
  tq_archive_close(a);
  free(bytes);
  return 0;
}
