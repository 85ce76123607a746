/* What the C host does, callable from the test driver. Each answers 0 when every check
   held, else the line of the first one that did not. */
#ifndef C_HOST_H
#define C_HOST_H
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int host_library_info(void);
int host_null_handles(void);
/* Opens the file and counts its items, nothing more. */
int host_open_count(const char* path, uint64_t count);
/* Opens the file and the same bytes in memory; both list `count` items, the first named
   `first`. */
int host_list(const char* path, uint64_t count, const char* first);
int host_cancelled_open(const char* path);
/* Opens the file and its bytes in memory through the format dispatch: `count` items, the
   first named `first`, and the format's id and name. */
int host_list_format(const char* path, uint64_t count, const char* first, int32_t format,
                     const char* format_name);
int host_extract(const char* path, const char* dest, uint32_t threads, int32_t* result);
/* Reads item `index` under `limit`; the size and truncation go to the out values. */
int host_read(const char* path, uint64_t index, uint64_t limit, int32_t* result, uint64_t* size,
              int* truncated);

#ifdef __cplusplus
}
#endif
#endif
