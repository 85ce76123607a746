/* The archiver's C interface. */
#ifndef TQ_TQ_H
#define TQ_TQ_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/* The library is built with hidden visibility; only these functions are exported. */
#if defined(__GNUC__)
#define TQ_API __attribute__((visibility("default")))
#else
#define TQ_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Results and formats ---- */

typedef int32_t tq_result;
enum {
  TQ_OK = 0,
  TQ_CANCELLED = 1,
  TQ_CANNOT_OPEN = 2,
  TQ_NOT_ARCHIVE = 3,
  TQ_BAD_PASSWORD = 4,
  TQ_FINISHED_WITH_ERRORS = 5,
  TQ_CANNOT_WRITE = 6,
  TQ_UNSUPPORTED = 7,
  TQ_NO_MEMORY = 8,
  TQ_INVALID_ARGUMENT = 9,
  TQ_INTERNAL_ERROR = 10,
  TQ_NO_SEVENZIP = 11,
  TQ_CANNOT_READ = 12,
  TQ_ARCHIVE_CHANGED = 13,
  TQ_ZIP_PASSWORD_NOT_ASCII = 14,
  TQ_OUTPUT_EXISTS = 15,
  TQ_SHARED_DATA = 16
};

typedef int32_t tq_format;

/* ---- Result names and format detection ---- */

enum {
  TQ_FORMAT_NONE = 0, /* no data to look at */
  TQ_FORMAT_ZIP = 1,
  TQ_FORMAT_7Z = 2,
  TQ_FORMAT_TAR = 3,
  TQ_FORMAT_TAR_GZIP = 4,
  TQ_FORMAT_TAR_BZIP2 = 5,
  TQ_FORMAT_TAR_XZ = 6,
  TQ_FORMAT_GZIP = 7,
  TQ_FORMAT_BZIP2 = 8,
  TQ_FORMAT_XZ = 9,
  TQ_FORMAT_RAR = 10,
  TQ_FORMAT_EGG = 11,
  TQ_FORMAT_ALZ = 12,
  TQ_FORMAT_OTHER = 13, /* readable only through the 7-Zip library */
  TQ_FORMAT_ZSTD = 14,
  TQ_FORMAT_WIM = 15,
  TQ_FORMAT_TAR_ZSTD = 16
};

/* English message of a result; "unknown" for any other code. Static text. */
TQ_API const char* tq_result_name(tq_result code);
/* From the first 512 bytes and the name; TQ_FORMAT_NONE for a null path. */
TQ_API tq_format tq_detect_format(const char* path);
/* A null name counts as "". */
TQ_API tq_format tq_detect_format_memory(const void* data, uint64_t size, const char* name);
/* The name's extension is one archives use (split parts such as .z01 and .r00 included). */
TQ_API bool tq_is_archive_name(const char* name);

/* ---- User callbacks ---- */

/* What to do when an output already exists. */
typedef enum tq_conflict_action {
  TQ_CONFLICT_REPLACE = 1,
  TQ_CONFLICT_SKIP = 2,
  TQ_CONFLICT_KEEP_BOTH = 3,   /* the new item under a free name " (n)" */
  TQ_CONFLICT_MOVE_ASIDE = 4,  /* the existing entry to a free name, the new item in its place */
  TQ_CONFLICT_STOP = 5
} tq_conflict_action;

typedef struct tq_conflict_info {
  const char* existing_path;
  const char* item_name;
  uint64_t item_size;
  int64_t item_mtime; /* Unix seconds */
  uint64_t existing_size;
  int64_t existing_mtime;
  bool existing_is_folder;
} tq_conflict_info;

typedef struct tq_callbacks {
  void* user;
  /* Writes a NUL-terminated password into buffer (capacity 4096, zero-filled; wiped after
     the call) and answers true, or false to give up. *remember is preset to true; false
     keeps the password for the current operation only. */
  bool (*password)(void* user, const char* archive, const char* item, int32_t attempt,
                   char* buffer, uint64_t capacity, bool* remember);
  /* *apply_to_all is preset to false; set with any answer but stop, the answer holds for
     the rest of the operation. 0 counts as skip. */
  tq_conflict_action (*conflict)(void* user, const tq_conflict_info* info, bool* apply_to_all);
} tq_callbacks;

/* ---- Progress ---- */

typedef struct tq_progress tq_progress;

typedef enum tq_progress_state {
  TQ_STATE_INITIAL = 0,
  TQ_STATE_WORKING = 1,
  TQ_STATE_FINISHING = 2,
  TQ_STATE_DONE = 3
} tq_progress_state;

typedef struct tq_progress_info {
  uint64_t bytes_done;
  uint64_t bytes_total;
  uint64_t items_done;
  uint64_t items_total;
  uint32_t state;
  uint8_t paused;
  uint8_t cancelled;
  char current[1024]; /* NUL-terminated UTF-8, never cut inside a character */
} tq_progress_info;

TQ_API tq_progress* tq_progress_new(void);
TQ_API void tq_progress_free(tq_progress* progress);
TQ_API void tq_progress_cancel(tq_progress* progress);
TQ_API void tq_progress_set_paused(tq_progress* progress, bool paused);
TQ_API void tq_progress_get(const tq_progress* progress, tq_progress_info* info);

/* ---- Report ---- */

typedef struct tq_report tq_report;

typedef enum tq_problem {
  TQ_PROBLEM_NONE = 0,
  TQ_PROBLEM_CRC = 1,
  TQ_PROBLEM_NOT_EXTRACTED = 2,
  TQ_PROBLEM_PASSWORD = 3,
  TQ_PROBLEM_UNSUPPORTED = 4,
  TQ_PROBLEM_WRITE = 5,
  TQ_PROBLEM_UNSAFE_LINK = 6,
  TQ_PROBLEM_DAMAGED = 7,
  TQ_PROBLEM_SKIPPED = 8,   /* not serious */
  TQ_PROBLEM_INPUT = 9,
  TQ_PROBLEM_NOTE = 10,     /* not serious */
  TQ_PROBLEM_ARCHIVE = 11,
  TQ_PROBLEM_TOO_LARGE = 12
} tq_problem;

/* Why writing failed, from an errno. */
typedef enum tq_reason {
  TQ_REASON_NONE = 0,
  TQ_REASON_PERMISSION = 1,
  TQ_REASON_READ_ONLY = 2,
  TQ_REASON_DISK_FULL = 3,
  TQ_REASON_TOO_LARGE = 4,
  TQ_REASON_NAME_TOO_LONG = 5
} tq_reason;

/* Entry flag bits. */
#define TQ_ENTRY_MAYBE_PASSWORD 0x1u
#define TQ_ENTRY_RENAMED 0x2u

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

typedef struct tq_archive tq_archive;

typedef struct tq_open_options {
  const char* password;    /* or null */
  int32_t codepage;        /* for legacy names; 0 automatic */
  const char** passwords;  /* further passwords, or null */
  uint64_t password_count;
  tq_progress* progress;   /* its cancel flag stops the open; or null */
} tq_open_options;

typedef struct tq_item_info {
  const char* path;  /* valid until the handle is closed or its names are decoded again */
  const char* method;
  uint64_t size;
  uint64_t packed_size;
  int64_t mtime; /* Unix seconds; INT64_MIN when unknown */
  uint32_t crc;
  uint32_t mode;
  uint32_t flags;
} tq_item_info;

/* Item flag bits. */
#define TQ_ITEM_FOLDER 0x01u
#define TQ_ITEM_ENCRYPTED 0x02u
#define TQ_ITEM_SYMLINK 0x04u
#define TQ_ITEM_CRC_KNOWN 0x08u
#define TQ_ITEM_FOREIGN_METHOD 0x10u
#define TQ_ITEM_LOSSY_NAME 0x20u
#define TQ_ITEM_MAC_META 0x40u
#define TQ_ITEM_NO_PACKED_SIZE 0x80u

/* Archive flag bits. */
#define TQ_ARCHIVE_SOLID 0x001u
#define TQ_ARCHIVE_ENCRYPTED_LIST 0x002u
#define TQ_ARCHIVE_MULTI_VOLUME 0x004u
#define TQ_ARCHIVE_MODIFIABLE 0x008u
#define TQ_ARCHIVE_HAS_ENCRYPTED 0x010u
#define TQ_ARCHIVE_PREFIX_DATA 0x020u
#define TQ_ARCHIVE_DAMAGED 0x040u
#define TQ_ARCHIVE_FOREIGN_METHODS 0x080u
#define TQ_ARCHIVE_TRAILING_DATA 0x100u
#define TQ_ARCHIVE_READ_ONLY 0x200u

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

typedef struct tq_read_options {
  uint64_t max_bytes; /* larger items are refused; 0: no limit */
  uint32_t threads;   /* 0: the library default */
  const char* password;
} tq_read_options;

/* The block belongs to the host and is released with tq_free; an empty item arrives as
   null and 0. False cancels the rest. */
typedef bool (*tq_item_callback)(void* user, uint32_t index, uint8_t* data, uint64_t size);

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

typedef enum tq_extract_order {
  TQ_ORDER_ARCHIVE = 0, /* the order of the items' data in the archive */
  TQ_ORDER_LARGEST_FIRST = 1
} tq_extract_order;

typedef struct tq_extract_options {
  const char* destination;
  uint32_t conflict; /* a fixed tq_conflict_action; 0 asks the callback */
  uint8_t flat;
  const char* sub_path;
  const char* password;
  uint32_t threads;
  uint8_t download_mark;
  uint8_t keep_mode;
  uint8_t keep_times;
  uint8_t skip_mac_meta;
  uint32_t order;
  uint8_t skip_windows_meta;
  uint8_t allow_unsafe_links;
} tq_extract_options;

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

typedef enum tq_encryption {
  TQ_ENCRYPTION_NONE = 0, /* with a password the ZIP writer uses AES-256 */
  TQ_ENCRYPTION_AES256 = 1,
  TQ_ENCRYPTION_ZIPCRYPTO = 2,
  TQ_ENCRYPTION_AES128 = 3,
  TQ_ENCRYPTION_AES192 = 4
} tq_encryption;

typedef struct tq_create_options {
  tq_format format;       /* TQ_FORMAT_ZIP by default */
  int32_t level;          /* 0 (store) to 9; 6 */
  const char* password;   /* UTF-8; null or empty: no encryption */
  int32_t encryption;     /* tq_encryption, when a password is given */
  uint8_t encrypt_names;  /* 7z: the item list too */
  uint64_t volume_size;   /* 0: one file */
  int32_t threads;        /* below 1: the default */
  uint8_t mac_cleanup;    /* 1: leave out macOS metadata, names in NFC */
  uint8_t keep_links;     /* 1: store symbolic links as links */
  uint8_t skip_hidden;    /* leave out names starting with '.' below the inputs */
  const char* comment;    /* ZIP: archive comment */
  uint8_t solid;          /* 7z; 1 */
  uint8_t rename_duplicates; /* clashing top-level names get a numbered variant */
  uint8_t reuse_password; /* adding to an encrypted ZIP: its password and encryption */
  const char* exclude;    /* patterns separated by ',', ';' or new lines */
  uint8_t existing;       /* 0 refuse (15), 1 replace, 2 write through a link */
  uint8_t yv_property;    /* 7z */
} tq_create_options;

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
