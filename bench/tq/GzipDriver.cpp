// bench_tq_gzip INPUT OUTPUT LEVEL THREADS: one file into a gzip file, replacing OUTPUT.
#include <cstdio>
#include <cstdlib>

#include "tq/core/output_place.h"
#include "tq/ops/gzip_writer.h"
#include "tq/ops/op_env.h"

// Compresses one file through a prepared output place and returns the writer's own result code, or
// 64 for bad usage and 2 when the output cannot be prepared.
int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s INPUT OUTPUT LEVEL THREADS\n", argv[0]);
    return 64;
  }
  tq::OpEnv env(nullptr, nullptr, nullptr);
  // Points into the report of env, so env is declared first and destroyed last.
  tq::FailureWatch watch(&env.report->error_number);
  tq::OutputPlace place;
  int error = 0;
  if (place.prepare(argv[2], false, tq::OutputMode::Replace, error) != TQ_OK) return 2;
  const tq_result rc = tq::gzip_compress_file(argv[1], place, std::atoi(argv[3]), std::atoi(argv[4]),
                                              0, "", 0, env, 1, 1);
  if (rc != TQ_OK) std::fprintf(stderr, "gzip_compress_file: %d\n", rc);
  return rc;
}
