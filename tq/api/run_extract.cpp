// Extraction and testing through the C interface, and the sweep of stale temporaries.
#include "tq/api/run_extract.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>

#include "tq/api/handle.h"
#include "tq/core/files.h"
#include "tq/core/names.h"
#include "tq/core/unicode.h"
#include "tq/ops/name_filters.h"
#include "tq/tq.h"

namespace tq {
namespace {

// Runs extraction and testing over an open archive and clears old temporary files from
// destinations. tq_archive_extract and tq_archive_test translate their arguments into a SinkConfig
// and share run_extract, which builds the item list, creates the sink, lets the archive feed it
// and weighs the outcome. Before extracting, the destination is swept, with the last sweep of each
// folder remembered in a map shared by all threads. The sweep and the public cleanup call use the
// same removal code.
constexpr int64_t kSweepEvery = 3600;
constexpr size_t kSweepKeys = 4096;
constexpr int64_t kStaleAge = 86400;

// Guards both the map and the replaceable clock below.
std::mutex sweep_lock;
std::map<std::string, int64_t> sweep_times;
std::function<int64_t()> sweep_clock;

int64_t sweep_now() {
  return sweep_clock ? sweep_clock() : static_cast<int64_t>(time(nullptr));
}

std::string last_component(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return base_name(p);
}

std::string without_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  size_t lead = 0;
  while (lead < s.size() && s[lead] == '/') ++lead;
  // Outer slashes go and inner ones stay: "/docs/a/" becomes "docs/a", and a string of slashes
  // becomes empty.
  return s.substr(lead);
}

}  // namespace

size_t report_size(const tq_report& report) {
  std::lock_guard<std::mutex> guard(report.lock);
  return report.entries.size();
}

bool only_password_problems(const tq_report& report, size_t first, const Archive& archive,
                            const std::vector<uint32_t>& indices, const SinkConfig& config) {
  std::set<std::string> paths;
  {
    std::lock_guard<std::mutex> guard(report.lock);
    for (size_t i = first; i < report.entries.size(); ++i) {
      const tq_report::Entry& e = report.entries[i];
      // Skips and notes are not failures, so they neither prove nor disprove a password problem.
      if (e.kind == TQ_PROBLEM_SKIPPED || e.kind == TQ_PROBLEM_NOTE) continue;
      if (e.kind == TQ_PROBLEM_PASSWORD || (e.flags & TQ_ENTRY_MAYBE_PASSWORD))
        paths.insert(e.path);
      else
        return false;
    }
  }
  // Without a single password entry the answer is no, so the loop below cannot turn other outcomes
  // into a bad password.
  if (paths.empty()) return false;
  for (uint32_t i : indices) {
    if (i >= archive.items.size()) continue;
    const Item& it = archive.items[i];
    // An encrypted file with content but no entry did not fail on its password, so the archive as
    // a whole is not locked: with two such files and one failure the answer is false. Files the
    // configuration skips are left out, because their missing entry says nothing about the
    // password.
    if ((it.flags & kItemEncrypted) && !(it.flags & kItemFolder) && it.size != 0 &&
        !paths.count(it.path) && !config.skips_file(it.path))
      return false;
  }
  return true;
}

void set_sweep_clock(std::function<int64_t()> clock) {
  std::lock_guard<std::mutex> guard(sweep_lock);
  sweep_clock = std::move(clock);
}

void sweep_stale_temps(const std::string& folder) {
  const std::string dir = folder.empty() ? "." : folder;
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::string key = dir;
  // A path cannot contain a zero byte, so it separates the path cleanly from the device and inode.
  // With those in the key, a different folder found later at the same path gets its own sweep.
  key.push_back('\0');
  key += std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  {
    std::lock_guard<std::mutex> guard(sweep_lock);
    const int64_t now = sweep_now();
    // The map is pruned only once it has outgrown its limit, and only entries whose hour has
    // passed go, since these no longer hold back a sweep.
    if (sweep_times.size() > kSweepKeys)
      for (auto it = sweep_times.begin(); it != sweep_times.end();)
        it = now - it->second >= kSweepEvery ? sweep_times.erase(it) : std::next(it);
    int64_t& last = sweep_times[key];
    // A new key starts at 0, which means never swept. A clock set back makes now smaller than last
    // and lets the sweep run instead of blocking it. After a sweep at 10000, a call at 13599
    // returns here and one at 13600 sweeps.
    if (last != 0 && now >= last && now - last < kSweepEvery) return;
    // Recorded before the sweep itself, so a second thread with the same folder returns at once.
    // The lock is released before the directory is read, and a slow folder does not hold up the
    // others.
    last = now;
  }
  tq_remove_stale_temps(dir.c_str(), kStaleAge);
}

tq_result run_extract(tq_archive* handle, SinkConfig config, const uint32_t* indices,
                      uint64_t count, const tq_callbacks* callbacks, tq_progress* progress,
                      tq_report* report, uint32_t threads, uint32_t order, bool conclude) {
  Archive& archive = *handle->archive;
  OpEnv env(callbacks, progress, report, threads, order);
  archive.settle_late_times();

  const std::vector<Item>& items = archive.items;
  std::vector<uint32_t> list;
  const bool whole = !indices || count == 0;
  if (whole) {
    for (uint32_t i = 0; i < items.size(); ++i) list.push_back(i);
  } else {
    std::vector<bool> marked(items.size(), false);
    std::set<std::string> folders;
    for (uint64_t k = 0; k < count; ++k) {
      if (indices[k] >= items.size()) continue;
      marked[indices[k]] = true;
      if (items[indices[k]].flags & kItemFolder) folders.insert(items[indices[k]].path);
    }
    if (!folders.empty())
      for (uint32_t i = 0; i < items.size(); ++i) {
        if (marked[i]) continue;
        const std::string& p = items[i].path;
        // Tries each parent path in turn: for a/b/c.txt these are a and a/b. Cutting only at
        // slashes keeps a selected folder a from bringing in ab/x.
        for (size_t slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1))
          if (folders.count(p.substr(0, slash))) {
            marked[i] = true;
            break;
          }
      }
    // Walking the marks gives ascending order and lists an item once, even if it was selected both
    // directly and through its folder.
    for (uint32_t i = 0; i < items.size(); ++i)
      if (marked[i]) list.push_back(i);
  }

  config.archive_path = archive.path;
  if (!config.test_only) {
    config.volume_paths = archive.volume_paths();
    config.source_ids = archive.remembered_ids();
  }
  const size_t first = report_size(*env.report);
  env.report->error_number = 0;
  ExtractSink sink(config, env);
  // An unusable destination ends the run before any item is read. The errno goes into the report,
  // where tq_report_reason finds it.
  if (!config.test_only && sink.dest_errno != 0) {
    env.report->error_number = sink.dest_errno;
    env.progress->state = TQ_STATE_DONE;
    return TQ_CANNOT_WRITE;
  }
  archive.passwords.begin_operation();
  // The progress object may carry counts from earlier work, so the items of this run are measured
  // as a difference.
  const uint64_t done_before = env.progress->items_done.load();
  const tq_result r = archive.extract(list, sink, env);
  // Damage is reported only when the whole archive was asked for; a selection is judged by its own
  // items.
  if (whole && (archive.flags & kArchiveDamaged) && !env.progress->cancelled())
    env.report->add(last_component(archive.path), TQ_PROBLEM_ARCHIVE,
                    archive.damage_note.empty()
                        ? "the archive is damaged or truncated: some items may be missing"
                        : archive.damage_note,
                    false, 0, 0);
  const tq_result finished = sink.finish();
  if (const int32_t full = sink.disk_full_errno(); full != 0 && r != TQ_CANCELLED) {
    // One rule for every format: the first full disk ends the extraction, and what was never
    // reached is one entry, not one per item.
    const uint64_t done = env.progress->items_done.load() - done_before;
    // The test also keeps the unsigned subtraction from wrapping. With 10 items listed and 7 done
    // the entry says "3 items not extracted".
    if (done < list.size()) {
      const uint64_t left = list.size() - done;
      env.report->add(last_component(archive.path), TQ_PROBLEM_WRITE,
                      std::string(strerror(full)) + ": " + std::to_string(left) +
                          (left == 1 ? " item" : " items") + " not extracted",
                      false, 0, full);
    }
    env.report->error_number = full;
    env.progress->state = TQ_STATE_DONE;
    return TQ_CANNOT_WRITE;
  }
  if (r != TQ_OK && r != TQ_FINISHED_WITH_ERRORS) return r;
  // Only callers that pass conclude get the errors condensed into TQ_BAD_PASSWORD; the others see
  // TQ_FINISHED_WITH_ERRORS.
  if (finished == TQ_FINISHED_WITH_ERRORS && conclude &&
      only_password_problems(*env.report, first, archive, list, config))
    return TQ_BAD_PASSWORD;
  return finished;
}

}  // namespace tq

using namespace tq;

extern "C" {

void tq_extract_options_default(tq_extract_options* o) {
  if (!o) return;
  *o = tq_extract_options{};
  o->download_mark = 1;
  o->keep_mode = 1;
  o->keep_times = 1;
  o->skip_mac_meta = 1;
}

tq_result tq_archive_extract(tq_archive* a, const tq_extract_options* o, const uint32_t* indices,
                             uint64_t count, const tq_callbacks* callbacks, tq_progress* progress,
                             tq_report* report) {
  if (!a || !o || !o->destination || !o->destination[0]) return TQ_INVALID_ARGUMENT;
  return guarded([&]() -> tq_result {
    if (o->password && o->password[0]) a->archive->passwords.add(o->password, true, false);
    SinkConfig config;
    config.destination = o->destination;
    config.conflict = o->conflict;
    config.flat = o->flat != 0;
    // A null sub path counts as empty. NFC and the trimmed slashes make different spellings of the
    // same folder, such as "/docs/" and "docs", equal.
    config.sub_path = without_slashes(to_nfc(o->sub_path ? o->sub_path : ""));
    config.download_mark = o->download_mark != 0;
    config.keep_mode = o->keep_mode != 0;
    config.keep_times = o->keep_times != 0;
    config.skip_mac_meta = o->skip_mac_meta != 0;
    config.skip_windows_meta = o->skip_windows_meta != 0;
    config.allow_unsafe_links = o->allow_unsafe_links != 0;
    sweep_stale_temps(o->destination);
    // An order value other than 1 is treated as 0.
    return run_extract(a, config, indices, count, callbacks, progress, report, o->threads,
                       o->order == 1 ? 1 : 0, true);
  });
}

tq_result tq_archive_test(tq_archive* a, const char* password, const uint32_t* indices,
                          uint64_t count, const tq_callbacks* callbacks, tq_progress* progress,
                          tq_report* report) {
  if (!a) return TQ_INVALID_ARGUMENT;
  return guarded([&]() -> tq_result {
    if (password && password[0]) a->archive->passwords.add(password, true, false);
    SinkConfig config;
    config.download_mark = false;
    config.keep_mode = true;
    config.keep_times = true;
    config.skip_mac_meta = false;
    // Makes run_extract skip the destination check and the lookup of volume paths and source ids.
    config.test_only = true;
    return run_extract(a, config, indices, count, callbacks, progress, report, 0, 0, true);
  });
}

uint64_t tq_remove_stale_temps(const char* folder, int64_t max_age) {
  if (!folder || !folder[0]) return 0;
  const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  // On success the directory stream owns the descriptor and closedir closes it, so it is closed by
  // hand only when fdopendir fails. It stays usable for the calls relative to the folder below.
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return 0;
  }
  // A negative age counts as 0. The comparison below is strict: at time 100000 with an age of
  // 86400 the cutoff is 13600, so a file stamped 13599 goes and one stamped 13600 stays.
  const int64_t cutoff = static_cast<int64_t>(time(nullptr)) - (max_age > 0 ? max_age : 0);
  uint64_t removed = 0;
  while (struct dirent* d = readdir(dir)) {
    const std::string name = d->d_name;
    if (!is_temp_name(name)) continue;
    struct stat st;
    // Links are not followed and only regular files qualify, so a symbolic link or folder with a
    // matching name stays.
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (static_cast<int64_t>(st.st_mtime) >= cutoff) continue;
    // Files registered as unfinished are spared whatever their age; device and inode identify them
    // even after a rename.
    if (unfinished_has(st.st_dev, st.st_ino)) continue;
    if (unlinkat(fd, name.c_str(), 0) == 0) ++removed;
  }
  closedir(dir);
  return removed;
}

uint64_t tq_remove_unfinished_files(void) {
  // Exceptions must not leave a C function, so a failure is reported as 0 files removed.
  try {
    return unfinished_remove_all();
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
