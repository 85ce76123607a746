// What the ALZ and EGG extractions share around their format's own item step: the asked
// items counted into the progress, folders handed to the sink, and the run of a job over
// the work list on the workers, then over the items that share an output name.
#pragma once
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "tq/ops/archive.h"
#include "tq/ops/extract_schedule.h"
#include "tq/ops/extract_sink.h"
#include "tq/ops/op_env.h"
#include "tq/ops/progress.h"
#include "tq/codec/block_decoder.h"
#include "tq/core/password_book.h"

namespace tq {

// A password pick whose bytes are wiped when it goes.
struct WipedPick : PasswordPick {
  ~WipedPick() { wipe_string(bytes); }
};

// What each extraction worker keeps between items.
struct ExtractWorker {
  Decompressor decompressor;
  std::vector<uint8_t> buffer;
};

// The sink's view of the file at `index`: its name, size and time.
inline SinkItem file_sink_item(const Item& item, uint32_t index) {
  SinkItem si;
  si.name = item.path;
  si.size = item.size;
  si.mtime = item.mtime;
  si.index = static_cast<int32_t>(index);
  return si;
}

// Runs one item's step; running out of memory or any other throw is that item's problem alone.
template <typename Step>
void guard_item(ExtractSink& sink, const std::string& path, Step step) {
  try {
    step();
  } catch (const std::bad_alloc&) {
    sink.report(path, TQ_PROBLEM_NOT_EXTRACTED, "not enough memory");
  } catch (...) {
    sink.report(path, TQ_PROBLEM_NOT_EXTRACTED, "internal error");
  }
}

// A decoded piece into a streamed output, counted; false (and `failed`) when the output refuses it.
inline bool write_counted(OutFile& out, const uint8_t* data, size_t n, bool& failed, uint64_t& written,
                          tq_progress& progress) {
  if (!out.write(data, n)) {
    failed = true;
    return false;
  }
  written += n;
  progress.bytes_done += n;
  return true;
}

// The files among ids (in their order), after the folders went to the sink.
template <typename IsFolder>
std::vector<uint32_t> start_extraction(const std::vector<uint32_t>& ids, const std::vector<Item>& items,
                                       IsFolder is_folder, ExtractSink& sink, OpEnv& env) {
  tq_progress& progress = *env.progress;
  uint64_t total = 0;
  for (uint32_t i : ids)
    if (i < items.size() && !is_folder(i)) total += items[i].size;
  progress.items_total += ids.size();
  progress.bytes_total += total;
  progress.state.store(TQ_STATE_WORKING);
  std::vector<uint32_t> files;
  for (uint32_t i : ids) {
    if (i >= items.size()) continue;
    if (!is_folder(i)) {
      files.push_back(i);
      continue;
    }
    SinkItem si;
    si.name = items[i].path;
    si.mtime = items[i].mtime;
    si.mode = items[i].mode;
    si.is_dir = true;
    sink.add_dir(si);
  }
  return files;
}

// Runs job.run_entry over the ordered list on the workers (each with its own Job::Worker,
// whose decoder gives up a budget wait on cancel), then over `same` on the calling thread
// with `last_phase` set.
template <typename Job>
tq_result run_extraction(Job& job, const std::vector<uint32_t>& list, const std::vector<uint32_t>& same,
                         int workers, bool& last_phase, OpEnv& env) {
  std::vector<typename Job::Worker> state(static_cast<size_t>(workers));
  for (typename Job::Worker& w : state) w.decompressor.cancel = &env.progress->cancel;
  // A full disk ends the run: the items left are counted once, by the caller of the sink.
  run_work_list(list.size(), workers, env, [&](size_t pos, int w) {
    if (!job.sink.disk_full()) job.run_entry(list[pos], state[static_cast<size_t>(w)]);
  });
  last_phase = true;
  run_work_list(same.size(), 1, env, [&](size_t pos, int) {
    if (!job.sink.disk_full()) job.run_entry(same[pos], state[0]);
  });
  return env.progress->cancelled() ? TQ_CANCELLED : TQ_OK;
}

}  // namespace tq
