// The C interface of creation and modification: options, new archives, additions and
// removals, and the questions a host asks first.
#include <cstdio>
#include <mutex>

#include "tq/api/handle.h"
#include "tq/ops/op_env.h"
#include "tq/api/run_extract.h"
#include "tq/core/files.h"
#include "tq/core/names.h"
#include "tq/core/output_place.h"
#include "tq/core/unicode.h"
#include "tq/sevenzip/backend.h"
#include "tq/zip/zip_create.h"
#include "tq/tq.h"

extern "C" {

// The whole struct is value-initialised before the named options are set, so memory the host left
// uninitialised ends up defined. A null pointer is ignored.
TQ_API void tq_create_options_default(tq_create_options* options) {
  if (!options) return;
  *options = tq_create_options{};
  options->format = TQ_FORMAT_ZIP;
  options->level = 6;
  options->mac_cleanup = 1;
  options->keep_links = 1;
  options->solid = 1;
}

// Builds a new archive. Missing arguments are refused before anything is touched; the rest runs
// inside guarded, which turns an exception into a result code instead of letting it cross the C
// boundary.
TQ_API tq_result tq_create(const char* output_path, const char* const* inputs, size_t input_count,
                           const tq_create_options* options, const tq_callbacks* callbacks,
                           tq_progress* progress, tq_report* report) {
  if (!output_path || !inputs || !options || input_count == 0 || !*output_path)
    return TQ_INVALID_ARGUMENT;
  return tq::guarded([&]() -> tq_result {
    // A thread count of zero or below is passed on as 0, so a negative value never becomes a huge
    // unsigned one.
    tq::OpEnv env(callbacks, progress, report,
                  options->threads > 0 ? static_cast<uint32_t>(options->threads) : 0);
    std::vector<std::string> paths;
    // Null and empty entries are skipped rather than refused: {"a", null, ""} archives "a" alone,
    // and only a list with nothing usable is an invalid argument.
    for (size_t i = 0; i < input_count; ++i)
      if (inputs[i] && *inputs[i]) paths.emplace_back(inputs[i]);
    if (paths.empty()) return TQ_INVALID_ARGUMENT;
    tq::raise_fd_limit();
    // A host may pass the same report again, so the output of the previous run is dropped, under
    // the lock that guards it.
    if (report) {
      std::lock_guard<std::mutex> guard(report->lock);
      report->output.clear();
    }
    const std::string output = output_path;
    const std::string folder = tq::dir_name(output);
    // A bare name such as "out.zip" has no folder part; the sweep then takes the current
    // directory.
    tq::sweep_stale_temps(folder.empty() ? "." : folder);
    env.report->error_number = 0;
    // The watch holds the address of error_number, so the field is zeroed first, and env, declared
    // earlier, outlives it.
    tq::FailureWatch watch(&env.report->error_number);
    const bool password = options->password && *options->password;
    // An empty password counts as none. A real one is accepted for ZIP and 7z alone; any other
    // format is refused here, before a writer starts.
    if (password && options->format != TQ_FORMAT_ZIP && options->format != TQ_FORMAT_7Z)
      return TQ_UNSUPPORTED;
    // ZIP is dispatched before the 7-Zip test, so it can be created where 7-Zip is not available.
    if (options->format == TQ_FORMAT_ZIP) return tq::create_zip(output, paths, *options, env);
    if (!tq::sevenzip_available()) return TQ_NO_SEVENZIP;
    return tq::create_sevenzip(output, paths, *options, env);
  });
}

namespace {

// What add and delete check first: a modifiable archive on disk that nobody changed.
tq_result ready_to_modify(tq_archive* archive, tq::OpEnv& env) {
  // Runs before the callers set up their FailureWatch, because it also zeroes the error number
  // that the watch observes.
  tq::Archive& a = *archive->archive;
  if (a.memory || !(a.flags & tq::kArchiveModifiable)) return TQ_UNSUPPORTED;
  a.settle_late_times();
  if (a.changed_on_disk()) return TQ_ARCHIVE_CHANGED;
  const std::string folder = tq::dir_name(a.path);
  tq::sweep_stale_temps(folder.empty() ? "." : folder);
  env.report->error_number = 0;
  return TQ_OK;
}

}  // namespace

TQ_API tq_result tq_archive_add(tq_archive* archive, const char* const* inputs, size_t input_count,
                                const char* folder, const tq_create_options* options,
                                const tq_callbacks* callbacks, tq_progress* progress,
                                tq_report* report) {
  if (!archive || !archive->archive || !inputs || input_count == 0) return TQ_INVALID_ARGUMENT;
  return tq::guarded([&]() -> tq_result {
    tq_create_options o;
    // Works on a copy, so the caller's options stay untouched, and null options get the same
    // defaults a host would obtain from tq_create_options_default.
    if (options) o = *options;
    else tq_create_options_default(&o);
    tq::OpEnv env(callbacks, progress, report, o.threads > 0 ? static_cast<uint32_t>(o.threads) : 0);
    std::vector<std::string> paths;
    for (size_t i = 0; i < input_count; ++i)
      if (inputs[i] && *inputs[i]) paths.emplace_back(inputs[i]);
    if (tq_result rc = ready_to_modify(archive, env); rc != TQ_OK) return rc;
    tq::FailureWatch watch(&env.report->error_number);
    const std::string inside = folder ? tq::to_nfc(folder) : std::string();
    const tq_result result = archive->archive->add(paths, inside, o, env);
    // The addition itself altered the file, so its state is remembered anew; otherwise the next
    // ready_to_modify could take our own change for a foreign one. A run that finished with errors
    // counts too.
    if (result == TQ_OK || result == TQ_FINISHED_WITH_ERRORS) archive->archive->remember_files(true);
    return result;
  });
}

TQ_API tq_result tq_archive_delete(tq_archive* archive, const uint32_t* indices, size_t count,
                                   const tq_callbacks* callbacks, tq_progress* progress,
                                   tq_report* report) {
  if (!archive || !archive->archive || !indices || count == 0) return TQ_INVALID_ARGUMENT;
  return tq::guarded([&]() -> tq_result {
    tq::OpEnv env(callbacks, progress, report, 0);
    const std::vector<uint32_t> list(indices, indices + count);
    if (tq_result rc = ready_to_modify(archive, env); rc != TQ_OK) return rc;
    tq::FailureWatch watch(&env.report->error_number);
    const tq_result result = archive->archive->remove(list, env);
    if (result == TQ_OK || result == TQ_FINISHED_WITH_ERRORS) archive->archive->remember_files(true);
    return result;
  });
}

// Returns how many outputs exist and copies the first path into the buffer when there is one. The
// buffer is emptied up front, so every return leaves it terminated; an exception gives 0.
TQ_API uint64_t tq_existing_outputs(const char* path, bool split, char* first, size_t first_size) {
  const bool usable = first && first_size > 0;
  if (usable) first[0] = 0;
  if (!path || !*path) return 0;
  try {
    const std::vector<std::string> list = tq::existing_outputs(tq::nfc_name(path), split);
    // A long path is cut to fit, terminator included: "/tmp/a.zip" in a buffer of 8 becomes
    // "/tmp/a.", while the returned count is unaffected.
    if (usable && !list.empty()) std::snprintf(first, first_size, "%s", list[0].c_str());
    return list.size();
  } catch (...) {
    return 0;
  }
}

// Null means no password and is therefore usable.
TQ_API bool tq_zip_password_usable(const char* password) {
  return !password || tq::zip_password_usable(password);
}

}  // extern "C"
