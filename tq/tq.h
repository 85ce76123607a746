/* The archiver's C interface. */
#ifndef TQ_TQ_H
#define TQ_TQ_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/* The types are in headers of their own, which the library's lower floors use too. */
#include "tq/core/callback_types.h"
#include "tq/core/problem.h"
#include "tq/core/result.h"
#include "tq/ops/c_types.h"

/* The library is built with hidden visibility; only these functions are exported. */
#if defined(__GNUC__)
#define TQ_API __attribute__((visibility("default")))
#else
#define TQ_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Result names and format detection ---- */

/* English message of a result; "unknown" for any other code. Static text. */
TQ_API const char* tq_result_name(tq_result code);
/* From the first 512 bytes and the name; TQ_FORMAT_NONE for a null path. */
TQ_API tq_format tq_detect_format(const char* path);
/* A null name counts as "". */
TQ_API tq_format tq_detect_format_memory(const void* data, uint64_t size, const char* name);
/* The name's extension is one archives use (split parts such as .z01 and .r00 included). */
TQ_API bool tq_is_archive_name(const char* name);

/* ---- Progress ---- */

TQ_API tq_progress* tq_progress_new(void);
TQ_API void tq_progress_free(tq_progress* progress);
TQ_API void tq_progress_cancel(tq_progress* progress);
TQ_API void tq_progress_set_paused(tq_progress* progress, bool paused);
TQ_API void tq_progress_get(const tq_progress* progress, tq_progress_info* info);

/* ---- Report ---- */

TQ_API tq_report* tq_report_new(void);
TQ_API void tq_report_free(tq_report* report);
TQ_API uint64_t tq_report_count(const tq_report* report);
/* The strings stay valid until the report changes or is freed. */
TQ_API bool tq_report_get(const tq_report* report, uint64_t index, const char** path,
                          int32_t* kind, const char** detail);
TQ_API bool tq_report_get_flags(const tq_report* report, uint64_t index, int32_t* flags);
TQ_API bool tq_report_get_reason(const tq_report* report, uint64_t index, int32_t* reason);
TQ_API int32_t tq_report_reason(const tq_report* report);
TQ_API uint64_t tq_report_files(const tq_report* report);
TQ_API uint64_t tq_report_dirs(const tq_report* report);
TQ_API uint64_t tq_report_bytes(const tq_report* report);
TQ_API uint64_t tq_report_serious_count(const tq_report* report);
TQ_API const char* tq_report_output(const tq_report* report);

/* ---- Archive handles ---- */

TQ_API tq_result tq_archive_open(const char* path, const tq_open_options* options,
                                 const tq_callbacks* callbacks, tq_archive** out);
/* The block must stay unchanged and alive until the handle is closed. */
TQ_API tq_result tq_archive_open_memory(const void* data, uint64_t size, const char* name,
                                        const tq_open_options* options,
                                        const tq_callbacks* callbacks, tq_archive** out);
TQ_API void tq_archive_close(tq_archive* archive);

TQ_API uint64_t tq_archive_count(const tq_archive* archive);
TQ_API bool tq_archive_item(const tq_archive* archive, uint64_t index, tq_item_info* out);
TQ_API tq_format tq_archive_format(const tq_archive* archive);
TQ_API const char* tq_archive_format_name(const tq_archive* archive);
TQ_API uint32_t tq_archive_flags(const tq_archive* archive);
TQ_API int32_t tq_archive_codepage(const tq_archive* archive);
TQ_API bool tq_archive_has_legacy_names(const tq_archive* archive);
TQ_API uint64_t tq_archive_file_size(const tq_archive* archive);
TQ_API const char* tq_archive_path(const tq_archive* archive);
TQ_API const char* tq_archive_comment(const tq_archive* archive);
/* Refills the cache tq_archive_volume_path reads. */
TQ_API uint64_t tq_archive_volume_count(tq_archive* archive);
TQ_API const char* tq_archive_volume_path(const tq_archive* archive, uint64_t index);
TQ_API void tq_archive_add_password(tq_archive* archive, const char* password);
TQ_API tq_result tq_archive_set_codepage(tq_archive* archive, int32_t codepage);
/* True for a null handle. */
TQ_API bool tq_archive_changed(const tq_archive* archive);

/* ---- Library information ---- */

TQ_API const char* tq_version(void);
TQ_API bool tq_has_7zip(void);
TQ_API const char* tq_7zip_info(void);
/* The codec modules handed to the 7-Zip library, or why RAR archives only list
   ("RAR listing only: ..."); empty without the library. */
TQ_API const char* tq_7zip_codecs_info(void);
/* Ended by 0. */
TQ_API const int32_t* tq_codepage_list(void);
TQ_API const char* tq_codepage_name(int32_t codepage);
TQ_API int32_t tq_cpu_count(void);
TQ_API void tq_set_default_threads(int32_t threads);
TQ_API void tq_set_create_gate(int32_t width);
TQ_API int32_t tq_system_codepage(void);

/* ---- Reading items into memory ---- */

TQ_API void tq_read_options_default(tq_read_options* options);
/* *data may be set together with an error (a partial item): free it whenever it is set. */
TQ_API tq_result tq_archive_read_item(tq_archive* archive, uint64_t index, uint64_t max_bytes,
                                      const tq_callbacks* callbacks, tq_progress* progress,
                                      uint8_t** data, uint64_t* size, bool* truncated);
TQ_API tq_result tq_archive_read_items(tq_archive* archive, const uint32_t* indices,
                                       uint64_t count, const tq_read_options* options,
                                       tq_item_callback callback, void* user,
                                       const tq_callbacks* callbacks, tq_progress* progress,
                                       tq_report* report);
TQ_API void tq_free(void* block);

/* ---- Extraction and testing ---- */

TQ_API void tq_extract_options_default(tq_extract_options* options);
TQ_API tq_result tq_archive_extract(tq_archive* archive, const tq_extract_options* options,
                                    const uint32_t* indices, uint64_t count,
                                    const tq_callbacks* callbacks, tq_progress* progress,
                                    tq_report* report);
TQ_API tq_result tq_archive_test(tq_archive* archive, const char* password,
                                 const uint32_t* indices, uint64_t count,
                                 const tq_callbacks* callbacks, tq_progress* progress,
                                 tq_report* report);
/* ---- Verification ---- */

/* Tests every item through the 7-Zip library, writing nothing. */
TQ_API tq_result tq_verify_with_7zip(const char* path, const char* password,
                                     const tq_callbacks* callbacks, tq_progress* progress,
                                     tq_report* report);
/* As tq_verify_with_7zip; a ZIP archive that only passwords stopped is tested again with the
   library's own reader (*used_own_reader = 1). passwords: null-terminated, or null. */
TQ_API tq_result tq_verify(const char* path, const char* password, const char* const* passwords,
                           const tq_callbacks* callbacks, tq_progress* progress,
                           tq_report* report, int* used_own_reader);
/* ---- Creation ---- */

TQ_API void tq_create_options_default(tq_create_options* options);
TQ_API tq_result tq_create(const char* output_path, const char* const* inputs, size_t input_count,
                           const tq_create_options* options, const tq_callbacks* callbacks,
                           tq_progress* progress, tq_report* report);
/* How many existing files writing the output would replace; the first one's path goes
   into first (cut to first_size - 1 bytes, always terminated). */
TQ_API uint64_t tq_existing_outputs(const char* path, bool split, char* first, size_t first_size);
/* Rewrites the archive with the inputs added under folder (null or empty: the root). */
TQ_API tq_result tq_archive_add(tq_archive* archive, const char* const* inputs, size_t input_count,
                                const char* folder, const tq_create_options* options,
                                const tq_callbacks* callbacks, tq_progress* progress,
                                tq_report* report);
/* Rewrites the archive without those items (a folder takes its contents with it). */
TQ_API tq_result tq_archive_delete(tq_archive* archive, const uint32_t* indices, size_t count,
                                   const tq_callbacks* callbacks, tq_progress* progress,
                                   tq_report* report);
/* Every byte printable ASCII or DEL (a null or empty password too). */
TQ_API bool tq_zip_password_usable(const char* password);

/* Removes this library's temporary files older than max_age seconds; the count removed. */
TQ_API uint64_t tq_remove_stale_temps(const char* folder, int64_t max_age);
TQ_API uint64_t tq_remove_unfinished_files(void);

#ifdef __cplusplus
}
#endif

#endif /* TQ_TQ_H */
