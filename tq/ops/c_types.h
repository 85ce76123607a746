/* The C types of the archive operations: format ids, progress, report, archive handles,
   items and the options of reading, extracting and creating (the calls are in tq/tq.h). */
#ifndef TQ_OPS_C_TYPES_H
#define TQ_OPS_C_TYPES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "tq/core/callback_types.h"
#include "tq/core/problem.h"
#include "tq/core/result.h"

/* ---- Formats ---- */

typedef int32_t tq_format;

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

/* ---- Report ---- */

typedef struct tq_report tq_report;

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

/* ---- Reading items into memory ---- */

typedef struct tq_read_options {
  uint64_t max_bytes; /* larger items are refused; 0: no limit */
  uint32_t threads;   /* 0: the library default */
  const char* password;
} tq_read_options;

/* The block belongs to the host and is released with tq_free; an empty item arrives as
   null and 0. False cancels the rest. */
typedef bool (*tq_item_callback)(void* user, uint32_t index, uint8_t* data, uint64_t size);

/* ---- Extraction ---- */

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

#endif /* TQ_OPS_C_TYPES_H */
