/* The caller's password and conflict callbacks (the C interface is tq/tq.h). */
#ifndef TQ_CORE_CALLBACK_TYPES_H
#define TQ_CORE_CALLBACK_TYPES_H

#include <stdbool.h>
#include <stdint.h>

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

#endif /* TQ_CORE_CALLBACK_TYPES_H */
