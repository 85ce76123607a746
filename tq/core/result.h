/* Result codes of the archiver's operations (the C interface is tq/tq.h). */
#ifndef TQ_CORE_RESULT_H
#define TQ_CORE_RESULT_H

#include <stdint.h>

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

#endif /* TQ_CORE_RESULT_H */
