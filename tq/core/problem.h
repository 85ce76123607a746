/* Kinds of the problems an operation reports per item (the C interface is tq/tq.h). */
#ifndef TQ_CORE_PROBLEM_H
#define TQ_CORE_PROBLEM_H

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

#endif /* TQ_CORE_PROBLEM_H */
