// Reading items into memory: one item under a byte limit, or a batch handed to the host's
// callback as each item finishes.
#include <cstdlib>
#include <cstring>

#include "tq/api/handle.h"
#include "tq/api/run_extract.h"
#include "tq/ops/extract_sink.h"
#include "tq/ops/op_env.h"
#include "tq/tq.h"

using namespace tq;

extern "C" {

// Reads items into memory in two ways. tq_archive_read_item fills one block that the host then
// owns and gives back through tq_free. tq_archive_read_items builds a list of plain files, runs
// the archive's extract with a sink that passes the bytes to the host's callback, and derives the
// result from the sink and the new report entries.
void tq_read_options_default(tq_read_options* options) {
  if (!options) return;
  options->max_bytes = 1073741824ull;
  options->threads = 0;
  options->password = nullptr;
}

void tq_free(void* block) { free(block); }

tq_result tq_archive_read_item(tq_archive* a, uint64_t index, uint64_t max_bytes,
                               const tq_callbacks* callbacks, tq_progress* progress,
                               uint8_t** data, uint64_t* size, bool* truncated) {
  if (!a || !data || !size) return TQ_INVALID_ARGUMENT;
  *data = nullptr;
  *size = 0;
  return guarded([&]() -> tq_result {
    OpEnv env(callbacks, progress, nullptr, 0, 0);
    a->archive->settle_late_times();
    ItemBytes bytes;
    bool cut = false;
    const tq_result r = a->archive->read_item(index, max_bytes, env, bytes, cut);
    // Set before the checks below, so the host learns of a cut even when the call returns an
    // error.
    if (truncated) *truncated = cut;
    // Cancellation wins even over a finished read; the host then sees a null block and size 0.
    if (env.progress->cancelled()) return TQ_CANCELLED;
    // A failed read that still produced bytes hands them over together with its error, so the host
    // has a block to free even when the result is not TQ_OK.
    if (r != TQ_OK && bytes.empty()) return r;
    // The block the item was read into is the host's; an empty item still gets one.
    if (bytes.empty()) bytes.reserve(1);
    bytes.shrink_to_fit();
    *size = bytes.size();
    *data = bytes.release();
    return r;
  });
}

tq_result tq_archive_read_items(tq_archive* a, const uint32_t* indices, uint64_t count,
                                const tq_read_options* options, tq_item_callback callback,
                                void* user, const tq_callbacks* callbacks, tq_progress* progress,
                                tq_report* report) {
  if (!a || !callback) return TQ_INVALID_ARGUMENT;
  return guarded([&]() -> tq_result {
    tq_read_options o;
    tq_read_options_default(&o);
    if (options) o = *options;
    Archive& archive = *a->archive;
    if (o.password && o.password[0]) archive.passwords.add(o.password, true, false);

    const std::vector<Item>& items = archive.items;
    auto is_file = [&](uint64_t i) {
      return (items[i].flags & (kItemFolder | kItemSymlink)) == 0;
    };
    std::vector<uint32_t> list;
    if (!indices || count == 0) {
      for (uint32_t i = 0; i < items.size(); ++i)
        if (is_file(i)) list.push_back(i);
    } else {
      // Marking first and walking the items afterwards gives an ascending list without duplicates:
      // indices 5, 2, 5 become 2, 5. Indices past the end, folders and symbolic links are dropped
      // silently.
      std::vector<bool> marked(items.size(), false);
      for (uint64_t k = 0; k < count; ++k)
        if (indices[k] < items.size() && is_file(indices[k])) marked[indices[k]] = true;
      for (uint32_t i = 0; i < items.size(); ++i)
        if (marked[i]) list.push_back(i);
    }

    SinkConfig config;
    config.download_mark = false;
    config.keep_mode = false;
    config.keep_times = false;
    config.skip_mac_meta = false;
    config.memory_limit = o.max_bytes;
    config.memory_sink = [callback, user](uint32_t index, uint8_t* bytes, uint64_t n) {
      return callback(user, index, bytes, n);
    };
    OpEnv env(callbacks, progress, report, o.threads, 0);
    archive.settle_late_times();
    // The host's report may already hold entries from earlier calls; only those from here on
    // decide whether passwords were the sole problem.
    const size_t first = report_size(*env.report);
    env.report->error_number = 0;
    if (env.progress->cancelled()) return TQ_CANCELLED;
    // Nothing to read is a success, for example when only folders were selected. The state is set
    // by hand because no sink is created.
    if (list.empty()) {
      env.progress->state = TQ_STATE_DONE;
      return TQ_OK;
    }
    ExtractSink sink(config, env);
    archive.passwords.begin_operation();
    const tq_result r = archive.extract(list, sink, env);
    // The sink is finished before the result of extract is looked at, so this happens after a
    // failed run too.
    const tq_result finished = sink.finish();
    if (r != TQ_OK && r != TQ_FINISHED_WITH_ERRORS) return r;
    if (finished == TQ_FINISHED_WITH_ERRORS &&
        only_password_problems(*env.report, first, archive, list, config))
      return TQ_BAD_PASSWORD;
    return finished;
  });
}

}  // extern "C"
