/*
 * Builds one ZIP archive in a fixed order: check the password, claim the output place, scan the
 * inputs, compress them through ZipWriter into VolumeWriter, then commit. The place comes before
 * the scan because the scan must leave out the files the place replaces. Once the volumes are
 * open, a failure or a cancel before the commit discards them.
 */
#include "tq/zip/zip_create.h"

#include "tq/core/volume_writer.h"
#include "tq/ops/input_scan.h"
#include "tq/ops/op_env.h"
#include "tq/ops/output_report.h"
#include "tq/zip/zip_writer.h"

namespace tq {

std::atomic<bool> zip_test_any_password{false};

bool zip_password_usable(const std::string& password) {
  // An empty password passes, as the loop has nothing to refuse. An accented letter in UTF-8, such
  // as C3 A9, fails on its first byte.
  for (unsigned char c : password)
    if (c < 0x20 || c > 0x7F) return false;
  return true;
}

tq_result create_zip(const std::string& target, const std::vector<std::string>& inputs,
                     const tq_create_options& options, OpEnv& env) {
  ZipWriteOptions w;
  w.level = options.level;
  w.password = options.password ? options.password : "";
  if (!zip_test_any_password.load() && !zip_password_usable(w.password))
    return TQ_ZIP_PASSWORD_NOT_ASCII;
  // Without a password the encryption option is ignored; with one, 0 becomes 1, so a given
  // password is not dropped silently.
  w.encryption = w.password.empty() ? 0 : options.encryption == 0 ? 1 : static_cast<uint32_t>(options.encryption);
  w.threads = options.threads > 0 ? options.threads : static_cast<int32_t>(env.threads);
  w.comment = options.comment ? options.comment : "";

  // The report may already hold problems, so later tests compare with this count.
  const uint64_t serious = env.report->serious();
  ScanOptions scan = ScanOptions::from(options);

  OutputPlace place;
  int error = 0;
  const OutputMode mode = options.existing == 1   ? OutputMode::Replace
                          : options.existing == 2 ? OutputMode::Update
                                                  : OutputMode::New;
  if (tq_result rc = place.prepare(target, options.volume_size != 0, mode, error); rc != TQ_OK) return rc;
  // The archive never takes in itself or the file it replaces.
  scan.set_outputs(place.replaced());

  std::vector<InputEntry> entries;
  tq_result scanned = scan_inputs(inputs, scan, env, entries);
  if (scanned == TQ_CANCELLED || scanned == TQ_INVALID_ARGUMENT) return scanned;
  // A partly failed scan goes on with whatever entries it found.
  if (entries.empty()) return scanned != TQ_OK ? scanned : TQ_INVALID_ARGUMENT;
  settle_sizes(entries, env, true);
  if (env.progress->cancelled()) return TQ_CANCELLED;

  VolumeWriter volumes;
  if (tq_result rc = volumes.open(place, options.volume_size); rc != TQ_OK) return rc;
  ZipWriter zip(volumes, w, env);
  if (int rc = zip.add_inputs(entries); rc != TQ_OK) {
    volumes.discard();
    return rc;
  }
  if (zip.files_added() == 0 && env.report->serious() > serious) {
    volumes.discard();
    return TQ_CANNOT_READ;
  }
  if (!zip.finish()) {
    volumes.discard();
    return TQ_CANNOT_WRITE;
  }
  // Last point where a cancel is honoured.
  if (env.progress->cancelled()) {
    volumes.discard();
    return TQ_CANCELLED;
  }
  if (tq_result rc = volumes.commit(); rc != TQ_OK) return rc;
  report_output(env, volumes.place());
  env.progress->state.store(TQ_STATE_DONE);
  return env.report->serious() > serious ? TQ_FINISHED_WITH_ERRORS : TQ_OK;
}

}  // namespace tq
