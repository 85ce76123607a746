/*
 * Answers the plug-in's questions while it writes an archive, runs one such write into an output
 * place, and repeats it without sources that failed. make_without_bad measures sources and calls
 * an attempt; the attempt reaches write_archive, which hands the callback to UpdateItems and then
 * commits or discards the output. The callback and the source streams record trouble in the
 * attempt's SourceLog under the entry's number. write_archive turns that log into a result, and
 * the retry loop reads the same log to choose what to leave out, so an entry's number has to be
 * its position in the retry's list.
 */
#include "tq/sevenzip/sz_update.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "tq/ops/output_report.h"
#include "tq/ops/parallel.h"
#include "tq/ops/progress.h"
#include "tq/ops/report.h"
#include "tq/sevenzip/sz_out_stream.h"
#include "tq/sevenzip/sz_password.h"
#include "tq/sevenzip/sz_values.h"

namespace tq::sz {

namespace {

constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr int kMaxAttempts = 10;
const char kChanged[] = "file changed while compressing";
const char kNameLost[] = "name cannot be stored: it holds a character kept for raw name bytes";

bool cancelled(OpEnv& env) { return env.progress->cancelled(); }

// The file a new entry's data comes from.
const std::string& source_of(const UpdEntry& e) {
  // The input's disk path counts only while source is empty; an entry with both is read from
  // source. GetStream, the check for empty files and the retry's measuring go through here, so
  // they agree on the file.
  return e.source.empty() && e.input ? e.input->disk_path : e.source;
}

}  // namespace

// The entry list is held by reference and must outlive the callback, while the password is a copy
// of its own. A zero denominator becomes 1, so the progress ratio stays defined.
UpdateCallback::UpdateCallback(const std::vector<UpdEntry>& entries_, Kind7 kind_,
                               IInArchive* existing_, OpEnv& env_, const std::string& password_,
                               PwState* pw_state_, SourceLog* log_, uint64_t progress_num,
                               uint64_t progress_den)
    : num(progress_num),
      den(progress_den ? progress_den : 1),
      entries(entries_),
      kind(kind_),
      existing(existing_),
      env(env_),
      password(password_),
      pw_state(pw_state_),
      log(log_) {}

UpdateCallback::~UpdateCallback() { wipe(password); }

// Used only when the plug-in drives progress. The total is set, not added, on top of what stood
// there before the operation: base 100 and a plug-in total of 50 give 150.
HRESULT UpdateCallback::SetTotal(uint64_t total) {
  if (plugin_progress) {
    plugin_total = total;
    env.progress->bytes_total.store(total + base);
  }
  return S_OK;
}

// Also the place where a pause holds the write and where a cancel reaches the plug-in, as E_ABORT.
HRESULT UpdateCallback::SetCompleted(const uint64_t* completed) {
  if (cancelled(env) || env.progress->wait_if_paused()) return E_ABORT;
  if (plugin_progress && completed) {
    // The plug-in counts from zero, so its figure is capped at its own total and moved up by the
    // bytes done before the pass: start 100, total 50 and a report of 70 give 150. Until SetTotal
    // is called the cap is all ones and has no effect.
    const uint64_t target = std::min(plugin_total, *completed) + start;
    std::atomic<uint64_t>& done = env.progress->bytes_done;
    uint64_t now = done.load();
    // Raises the counter and never lowers it. A failed exchange reloads now, so the loop also ends
    // when another thread has stored a higher figure.
    while (now < target && !done.compare_exchange_weak(now, target)) {
    }
  }
  return S_OK;
}

// New data answers 1, 1 and an all-ones index. A kept item answers 0 for data, its old index, and
// 1 for properties only when it is renamed, so its packed data can be carried over.
HRESULT UpdateCallback::GetUpdateItemInfo(uint32_t index, int32_t* newData, int32_t* newProps,
                                          uint32_t* indexInArchive) {
  if (index >= entries.size()) return E_INVALIDARG;
  const UpdEntry& e = entries[index];
  const bool fresh = e.index < 0;
  if (newData) *newData = fresh ? 1 : 0;
  if (newProps) *newProps = fresh ? 1 : (e.new_props ? 1 : 0);
  if (indexInArchive) *indexInArchive = fresh ? 0xFFFFFFFFu : static_cast<uint32_t>(e.index);
  return S_OK;
}

uint32_t input_attributes(const InputEntry& in, Kind7 kind) {
  // The upper half carries the Unix mode and 0x8000 says that it is there. A regular file with
  // mode 0100644 (0x81A4) gives 0x81A48020 for 7z, with 0x20 from the last step; the same file
  // gives plain 0x20 for wim.
  uint32_t a = kind == kKindWim ? 0 : (in.mode << 16) | 0x8000;
  if ((in.mode & 0x92) == 0) a += 1;  // no write bit: read-only
  a += in.is_dir ? 0x10 : 0x20;
  return a;
}

// GetProperty has cleared the value before this call, so a case that sets nothing answers "empty".
// That is how tar gets its mode through kpidPosixAttrib and no attribute word, and the other kinds
// the reverse.
HRESULT UpdateCallback::answer_new_input(const UpdEntry& e, PROPID id, PROPVARIANT& v) const {
  const InputEntry& in = *e.input;
  switch (id) {
    case kpidPath:
      return prop_set_str(v, e.name);
    case kpidIsDir:
      prop_set_bool(v, in.is_dir);
      return S_OK;
    case kpidSize:
      // A link's size is the length of its target, which is the data GetStream supplies for it
      // outside tar.
      prop_set_u64(v, in.is_dir ? 0 : in.is_link ? in.link_target.size() : in.size);
      return S_OK;
    case kpidAttrib:
      if (kind != kKindTar) prop_set_u32(v, input_attributes(in, kind));
      return S_OK;
    case kpidMTime:
      prop_set_unix_time(v, in.mtime);
      return S_OK;
    case kpidIsAnti:
      prop_set_bool(v, false);
      return S_OK;
    case kpidPosixAttrib:
      if (kind == kKindTar) prop_set_u32(v, in.mode);
      return S_OK;
    case kpidSymLink:
      if (kind == kKindTar && in.is_link) return prop_set_str(v, in.link_target);
      return S_OK;
    default:
      return S_OK;
  }
}

// A kept item answers its path and the anti flag here, since the path may be new, and passes other
// questions on to the existing archive. A new entry answers from its input, or from its own fields
// when it has none. Exceptions stop here because they must not cross the plug-in's interface.
HRESULT UpdateCallback::GetProperty(uint32_t index, PROPID id, PROPVARIANT* value) {
  if (!value) return E_INVALIDARG;
  prop_clear(*value);
  if (index >= entries.size()) return E_INVALIDARG;
  try {
    const UpdEntry& e = entries[index];
    if (e.index >= 0) {
      if (id == kpidPath) return prop_set_str(*value, e.name);
      if (id == kpidIsAnti) {
        prop_set_bool(*value, false);
        return S_OK;
      }
      return existing ? existing->GetProperty(static_cast<uint32_t>(e.index), id, value) : S_OK;
    }
    if (e.input) return answer_new_input(e, id, *value);
    switch (id) {
      case kpidPath:
        return prop_set_str(*value, e.name);
      case kpidIsDir:
      case kpidIsAnti:
        prop_set_bool(*value, false);
        break;
      case kpidSize:
        prop_set_u64(*value, e.size);
        break;
      case kpidMTime:
        prop_set_unix_time(*value, e.mtime);
        break;
      default:
        break;
    }
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

// Success with a null stream means that there is no data to read: a kept item, a folder, or a link
// in a tar. The stream pointer is cleared first, so each early return leaves it null.
HRESULT UpdateCallback::GetStream(uint32_t index, ISequentialInStream** stream) {
  if (stream) *stream = nullptr;
  if (cancelled(env)) return E_ABORT;
  if (index >= entries.size() || !stream) return E_INVALIDARG;
  const UpdEntry& e = entries[index];
  if (e.index >= 0) return S_OK;
  try {
    env.progress->set_current(e.name);
    if (e.source.empty() && e.input) {
      if (e.input->is_dir) return S_OK;
      if (e.input->is_link) {
        // A tar carries the target as a property; other formats store it as the data.
        if (kind == kKindTar) return S_OK;
        MemInStream* m = MemInStream::make(e.input->link_target);
        if (!m) return E_OUTOFMEMORY;
        // This reference belongs to the plug-in, which releases it when it has read the data.
        m->AddRef();
        *stream = m;
        return S_OK;
      }
    }
    const std::string& path = source_of(e);
    struct stat st;
    const int fd = open_input(path, st);
    if (fd < 0) {
      // Saved before the lock and the map insertion, either of which may change errno.
      const int err = errno;
      if (log) {
        std::lock_guard<std::mutex> guard(log->lock);
        log->open_errors.emplace(e.number, std::strerror(err));
      }
      // S_FALSE lets the write go on without this entry. That will not do for one that replaces an
      // old item, as the old item is already left out of the list and both would be lost; E_FAIL
      // ends the pass instead.
      return (e.input && e.input->replaces) || kind == kKindOther ? E_FAIL : S_FALSE;
    }
    const uint64_t expected = e.source.empty() && e.input ? e.input->size : e.size;
    SourceStream* s = SourceStream::make(fd, st, path, expected, env.progress, e.number, log);
    if (!s) return E_OUTOFMEMORY;
    // When the plug-in reports progress itself, the stream's share is 0, so the same bytes are not
    // counted twice.
    s->set_scale(plugin_progress ? 0 : num, den);
    s->AddRef();
    *stream = s;
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

// The result is ignored; the call only counts a finished item. make_without_bad puts the counter
// back before each attempt.
HRESULT UpdateCallback::SetOperationResult(int32_t) {
  env.progress->items_done.fetch_add(1);
  return S_OK;
}

// The password for data being written. An empty one is reported as not defined, yet the text is
// still filled in.
HRESULT UpdateCallback::CryptoGetTextPassword2(int32_t* defined, BSTR* text) {
  if (defined) *defined = password.empty() ? 0 : 1;
  if (!text) return S_OK;
  *text = password_bstr(password);
  return *text ? S_OK : E_OUTOFMEMORY;
}

// The password for reading the existing archive, which can differ from the one used for writing.
// With a password state that holds none, the answer is E_ABORT; nobody is asked at this point.
HRESULT UpdateCallback::CryptoGetTextPassword(BSTR* text) {
  if (text) *text = nullptr;
  const std::string* answer = &password;
  if (pw_state) {
    if (!pw_state->has_password) return E_ABORT;
    answer = &pw_state->password;
  }
  if (!text) return E_OUTOFMEMORY;
  *text = password_bstr(*answer);
  return *text ? S_OK : E_OUTOFMEMORY;
}

// ----- the write pass -----

tq_result write_archive(IOutArchive* archive, const std::vector<UpdEntry>& entries, Kind7 kind,
                        IInArchive* existing, const OutputPlace& place, uint64_t volume_size,
                        OpEnv& env, const std::string& password, PwState* pw_state,
                        SourceLog& log, uint64_t progress_num, uint64_t progress_den,
                        uint64_t progress_base) {
  Ref<OutArcStream> out(OutArcStream::make());
  if (!out) return TQ_NO_MEMORY;
  if (tq_result rc = out->open(place, volume_size); rc != TQ_OK) return rc;
  Ref<UpdateCallback> cb;
  try {
    cb = Ref<UpdateCallback>(new UpdateCallback(entries, kind, existing, env, password, pw_state,
                                                &log, progress_num, progress_den));
  } catch (const std::bad_alloc&) {
    // The output is already open here, so it has to be dropped before leaving.
    out->discard();
    return TQ_NO_MEMORY;
  }
  // With a base the plug-in's own reports drive the progress, and the bytes done so far become
  // their starting point.
  if (progress_base != UINT64_MAX) {
    cb->plugin_progress = true;
    cb->base = progress_base;
    cb->start = env.progress->bytes_done.load();
  }
  const HRESULT hr = archive->UpdateItems(static_cast<ISequentialOutStream*>(out.get()),
                                          static_cast<uint32_t>(entries.size()),
                                          static_cast<IArchiveUpdateCallback*>(cb.get()));

  if (kind == kKind7z && hr == S_OK) {
    // A file recorded as empty is stored without reading it; one that holds data after all
    // changed on the way.
    std::vector<size_t> empty;
    for (size_t i = 0; i < entries.size(); ++i) {
      const UpdEntry& e = entries[i];
      if (e.index >= 0) continue;
      if (e.source.empty() ? e.input && e.input->size == 0 && !e.input->is_dir && !e.input->is_link
                           : e.size == 0)
        empty.push_back(i);
    }
    for_each_parallel(empty.size(), env, [&](size_t k) {
      const UpdEntry& e = entries[empty[k]];
      struct stat st;
      const int fd = open_input(source_of(e), st);
      // A file that cannot be opened now is passed over: it was recorded as empty and has been
      // stored that way.
      if (fd < 0) return;
      const bool data = data_at(fd, 0);
      ::close(fd);
      if (!data) return;
      // The checks run in parallel and share one log.
      std::lock_guard<std::mutex> guard(log.lock);
      log.changed.insert(e.number);
    });
  }

  bool bad = !log.read_errors.empty();
  bool wrote_new = false;
  for (const UpdEntry& e : entries) {
    if (e.index >= 0) continue;
    const bool open_failed = log.open_errors.count(e.number) != 0;
    // A replacement that is missing or changed midway fails the whole pass, because committing
    // would give up the old item for it. For a plain new entry the same trouble is only logged.
    if (e.input && e.input->replaces && (open_failed || log.changed.count(e.number))) bad = true;
    if (open_failed) continue;
    // In a new archive a folder does not count as content. One folder plus one file that cannot be
    // opened leaves wrote_new false, and the pass fails instead of placing an archive of nothing
    // but the folder.
    if (existing || !e.input || !e.input->is_dir) wrote_new = true;
  }
  if (!wrote_new && !log.open_errors.empty()) bad = true;

  if (hr != S_OK || bad) {
    // Read before the discard. The order of the checks below matters: a cancel or a full disk also
    // makes the plug-in fail, so the more exact cause is tested before its result code.
    const int write_error = out->error();
    out->discard();
    if (cancelled(env)) return TQ_CANCELLED;
    if (write_error) return TQ_CANNOT_WRITE;
    if (bad || !log.open_errors.empty() || !log.changed.empty()) return TQ_CANNOT_READ;
    switch (hr) {
      case E_NOTIMPL:
        return TQ_UNSUPPORTED;
      case E_ABORT:
        return TQ_CANCELLED;
      case E_INVALIDARG:
        return TQ_INVALID_ARGUMENT;
      case E_OUTOFMEMORY:
        return TQ_NO_MEMORY;
      default:
        return TQ_INTERNAL_ERROR;
    }
  }
  if (tq_result rc = out->commit(); rc != TQ_OK) {
    out->discard();
    return rc;
  }
  report_output(env, out->place());
  // Ends the count at the full total, whatever figure the plug-in reported last.
  if (progress_base != UINT64_MAX) env.progress->bytes_done.store(env.progress->bytes_total.load());
  return TQ_OK;
}

// ----- the retry without bad sources -----

tq_result make_without_bad(std::vector<UpdEntry>& entries, std::vector<bool>& bad, OpEnv& env,
                           const std::function<tq_result(SourceLog&)>& attempt) {
  // The vectors below are indexed by position and the logs by entry number; the two must be equal.
  const size_t n = entries.size();
  bad.resize(n, false);
  std::vector<std::string> reason(n);
  std::vector<uint32_t> seen_changed(n, 0);
  std::set<uint64_t> to_report;
  tq_progress& progress = *env.progress;
  const uint64_t bytes_at_start = progress.bytes_done.load();
  const uint64_t items_at_start = progress.items_done.load();
  // Keeps the first reason and returns true only for a newly bad entry, which tells the loop
  // whether the next attempt would differ from this one.
  auto mark = [&](uint64_t number, const std::string& why) {
    if (number >= n || bad[number]) return false;
    bad[number] = true;
    reason[number] = why;
    return true;
  };
  // Stores a measured size and moves the total by the difference.
  auto store_size = [&](UpdEntry& e, uint64_t size) {
    uint64_t& held = e.input ? e.input->size : e.size;
    if (held == size) return;
    // Both sizes are unsigned, so the smaller is taken from the larger: 100 held and 130 measured
    // add 30 to the total.
    if (size > held)
      progress.bytes_total.fetch_add(size - held);
    else
      progress.bytes_total.fetch_sub(held - size);
    held = size;
  };

  for (size_t i = 0; i < n; ++i)
    if (entries[i].input && !name_survives(entries[i].name)) mark(i, kNameLost);

  tq_result result = TQ_CANNOT_READ;
  for (int round = 0; round < kMaxAttempts; ++round) {
    bool usable = false;
    for (size_t i = 0; i < n; ++i) {
      if (bad[i]) continue;
      UpdEntry& e = entries[i];
      const bool file_input = e.input && !e.input->is_dir && !e.input->is_link;
      const bool has_file = !e.source.empty() || file_input;
      // The first round measures only replacements and inputs flagged unreadable, to find a bad
      // one before the costly write. Later rounds measure every file again, since a changed size
      // may be what failed the last attempt.
      const bool measure =
          has_file && (round > 0 || (e.input && (e.input->replaces || e.input->unreadable)));
      if (measure) {
        struct stat st;
        const int fd = open_input(source_of(e), st);
        uint64_t size = 0;
        if (fd < 0 || real_size(fd, st, size) != 0) {
          // Taken before close, which may overwrite errno.
          const int err = errno;
          if (fd >= 0) ::close(fd);
          mark(i, std::strerror(err));
          continue;
        }
        ::close(fd);
        store_size(e, size);
      } else if (has_file && (e.input ? e.input->size : e.size) == 0) {
        // A file recorded as empty may have grown since; a plain stat is enough to correct its
        // size. If the stat fails the entry stays in.
        struct stat st;
        if (::stat(source_of(e).c_str(), &st) == 0 && S_ISREG(st.st_mode))
          store_size(e, static_cast<uint64_t>(st.st_size));
      }
      usable = true;
    }
    if (!usable) {
      result = TQ_CANNOT_READ;
      break;
    }
    // Each attempt writes everything from the beginning, so the counters return to where they
    // stood before the first.
    progress.bytes_done.store(bytes_at_start);
    progress.items_done.store(items_at_start);
    SourceLog log;
    result = attempt(log);
    if (result == TQ_OK) {
      // The pass succeeded without these entries; marking them keeps the caller from counting them
      // as stored.
      for (const auto& [number, why] : log.open_errors) mark(number, why);
      to_report = log.changed;
      break;
    }
    if (result == TQ_CANCELLED) return TQ_CANCELLED;
    to_report = log.changed;
    if (result != TQ_CANNOT_READ) break;
    bool marked = false;
    // mark stands on the left of the "or" so that it runs for every entry, even after marked is
    // true.
    for (const auto& [number, why] : log.read_errors) marked = mark(number, why) || marked;
    for (const auto& [number, why] : log.open_errors) marked = mark(number, why) || marked;
    for (uint64_t number : log.changed) {
      if (number >= n) continue;
      // One change is forgiven. An entry that changes in round 0 raises its count to 1 and is
      // tried again; if it changes in round 1 too it is marked, and round 2 runs without it.
      if (seen_changed[number]++ > 0 && !bad[number]) marked = mark(number, kChanged) || marked;
    }
    // With no new bad entry and no changed source, another attempt would fail in the same way.
    if (log.changed.empty() && !marked) break;
  }

  for (size_t i = 0; i < n; ++i) {
    if (bad[i])
      env.report->add(entries[i].name, TQ_PROBLEM_INPUT, reason[i], false, 0, 0);
    else if (result == TQ_OK && to_report.count(i))
      env.report->add(entries[i].name, TQ_PROBLEM_INPUT, kChanged, false, 0, 0);
  }
  return result;
}

}  // namespace tq::sz
