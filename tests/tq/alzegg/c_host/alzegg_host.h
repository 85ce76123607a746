/* An ALZ or EGG archive seen by a host written in C. */
#ifndef ALZEGG_HOST_H
#define ALZEGG_HOST_H
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the file and the same bytes in memory (both list `count` items, the first named
   `first`, of format `format`), extracts everything to `dest` and reads item `index`,
   which must hold exactly `expect`. Answers 0, else the line of the first check that
   failed. */
int alzegg_host_run(const char* path, int32_t format, uint64_t count, const char* first,
                    const char* dest, uint64_t index, const unsigned char* expect,
                    uint64_t expect_size);

#ifdef __cplusplus
}
#endif
#endif
