// Verification: every item tested through the 7-Zip plug-in, and for a ZIP archive that only
// passwords stopped, a second test with the library's own reader.
#include "tq/api/verify.h"

#include <cstring>

#include "tq/api/handle.h"
#include "tq/api/run_extract.h"
#include "tq/core/names.h"
#include "tq/core/password_book.h"
#include "tq/ops/op_env.h"
#include "tq/ops/progress.h"
#include "tq/ops/report.h"
#include "tq/sevenzip/backend.h"
#include "tq/tq.h"

namespace tq {
namespace {

// Tests a whole archive without writing files, in one or two passes. The first opens it with the
// 7-Zip backend, reports into a private report and sends the host's callbacks through a Relay that
// remembers typed passwords. If only passwords stood in the way and the archive is a ZIP,
// tq_verify opens it again through tq_archive_open and tests it with run_extract, using the
// passwords gathered so far. Otherwise the private report is copied to the host's and the first
// result stands.
constexpr size_t kEnteredMax = 16;

// Nothing is written, modes, times and unsafe links are taken as they are: a verification
// reports what the archive holds, not what extraction would refuse.
SinkConfig verification_config() {
  SinkConfig config;
  config.test_only = true;
  config.keep_mode = true;
  config.keep_times = true;
  config.allow_unsafe_links = true;
  config.download_mark = false;
  config.skip_mac_meta = false;
  config.skip_windows_meta = false;
  return config;
}

// Stands between the caller and the 7-Zip pass: remembers what the user typed, and whether
// they refused, so the second pass neither asks again nor loses the answer.
struct Relay {
  // Must be set before either function below is called. tq_verify installs each of them only if
  // the host supplied the matching callback, so they call through without a null test.
  const tq_callbacks* caller = nullptr;
  std::vector<std::string> entered;
  bool declined = false;

  static bool password(void* user, const char* archive, const char* item, int32_t attempt,
                       char* buffer, uint64_t capacity, bool* remember) {
    Relay& self = *static_cast<Relay*>(user);
    const bool answer = self.caller->password(self.caller->user, archive, item, attempt, buffer,
                                              capacity, remember);
    if (!answer) {
      // One refusal sticks, even if another question was answered: the second pass then has no
      // password callback.
      self.declined = true;
    } else if (capacity > 0 && buffer && self.entered.size() < kEnteredMax) {
      // strnlen limits the read to the buffer if the host left out the terminator. Once
      // kEnteredMax answers are held, further ones still reach the first pass but are not
      // remembered for the second.
      self.entered.emplace_back(buffer, strnlen(buffer, capacity));
    }
    return answer;
  }
  static tq_conflict_action conflict(void* user, const tq_conflict_info* info,
                                     bool* apply_to_all) {
    Relay& self = *static_cast<Relay*>(user);
    return self.caller->conflict(self.caller->user, info, apply_to_all);
  }
};

// Password-only for a result of 5: kind 3, or any flagged entry, is a password problem;
// skips and notes do not count.
bool only_passwords(const tq_report& report) {
  std::lock_guard<std::mutex> guard(report.lock);
  size_t password = 0;
  for (const tq_report::Entry& e : report.entries) {
    if (e.kind == TQ_PROBLEM_SKIPPED || e.kind == TQ_PROBLEM_NOTE) continue;
    if (e.kind == TQ_PROBLEM_PASSWORD || e.flag)
      ++password;
    else
      return false;
  }
  return password > 0;
}

void copy_report(const tq_report& from, tq_report& to) {
  std::vector<tq_report::Entry> entries;
  {
    std::lock_guard<std::mutex> guard(from.lock);
    // Copied out under the source's lock and added after its release, so the two reports are not
    // locked at the same time.
    entries = from.entries;
  }
  for (const tq_report::Entry& e : entries)
    to.add(e.path, static_cast<tq_problem>(e.kind), e.detail, false, 0, 0);
  // The totals are added, so a report that already holds counts keeps them.
  to.files += from.files.load();
  to.dirs += from.dirs.load();
  to.bytes += from.bytes.load();
}

std::string last_component(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return base_name(path);
}

}  // namespace

tq_result verify_by_7zip(const std::string& path, const char* password,
                         const std::vector<std::string>& passwords,
                         const tq_callbacks* callbacks, tq_progress* progress, tq_report* report,
                         tq_format* format) {
  // Stays TQ_FORMAT_NONE unless the archive opens, which is how tq_verify knows that it must
  // detect the format itself.
  if (format) *format = TQ_FORMAT_NONE;
  if (path.empty()) return TQ_INVALID_ARGUMENT;
  if (!sevenzip_available()) return TQ_NO_SEVENZIP;
  OpenParams params;
  params.path = path;
  if (password && password[0]) params.password = password;
  params.passwords = passwords;
  params.callbacks = callbacks;
  params.progress = progress;
  std::unique_ptr<Archive> archive;
  const tq_result opened = open_sevenzip(params, archive);
  if (opened != TQ_OK) return opened;
  if (format) *format = archive->format();

  OpEnv env(callbacks, progress, report);
  std::vector<uint32_t> all(archive->items.size());
  for (uint32_t i = 0; i < all.size(); ++i) all[i] = i;
  SinkConfig config = verification_config();
  // The caller's path stands in when the opened archive has none of its own.
  config.archive_path = archive->path.empty() ? path : archive->path;
  // The password was given for opening already; here it also joins the archive's own book, before
  // begin_operation and the extraction.
  if (password && password[0]) archive->passwords.add(password, true, false);
  env.report->error_number = 0;
  ExtractSink sink(config, env);
  archive->passwords.begin_operation();
  const tq_result r = archive->extract(all, sink, env);
  if ((archive->flags & kArchiveDamaged) && !env.progress->cancelled())
    env.report->add(last_component(path), TQ_PROBLEM_ARCHIVE,
                    archive->damage_note.empty()
                        ? "the archive is damaged or truncated: some items may be missing"
                        : archive->damage_note,
                    false, 0, 0);
  const tq_result finished = sink.finish();
  // A hard failure of extract outranks the sink's verdict. Errors are not condensed into
  // TQ_BAD_PASSWORD here; tq_verify examines the entries for that.
  if (r != TQ_OK && r != TQ_FINISHED_WITH_ERRORS) return r;
  return finished;
}

}  // namespace tq

using namespace tq;

extern "C" {

tq_result tq_verify_with_7zip(const char* path, const char* password,
                              const tq_callbacks* callbacks, tq_progress* progress,
                              tq_report* report) {
  if (!path || !path[0]) return TQ_INVALID_ARGUMENT;
  return guarded([&]() -> tq_result {
    return verify_by_7zip(path, password, {}, callbacks, progress, report, nullptr);
  });
}

tq_result tq_verify(const char* path, const char* password, const char* const* passwords,
                    const tq_callbacks* callbacks, tq_progress* progress, tq_report* report,
                    int* used_own_reader) {
  if (used_own_reader) *used_own_reader = 0;
  if (!path || !path[0]) return TQ_INVALID_ARGUMENT;
  return guarded([&]() -> tq_result {
    std::vector<std::string> list;
    Relay relay;
    std::vector<std::string> second;
    // Every copy of a password made here is wiped when verification ends.
    struct Wiped {
      // This object is declared after the three lists and so destroyed before them, while their
      // strings still exist. That holds for early returns and exceptions too, so the order of the
      // declarations matters.
      std::vector<std::string>* lists[3];
      ~Wiped() {
        for (std::vector<std::string>* l : lists)
          for (std::string& s : *l) wipe_string(s);
      }
    } wiped{{&list, &relay.entered, &second}};
    size_t given = 0;
    // The list ends with a null pointer. Empty strings are counted here but not copied, so the
    // reserved space is at least what is needed.
    for (const char* const* p = passwords; p && *p; ++p) ++given;
    list.reserve(given);  // no reallocation leaves a copy behind
    relay.entered.reserve(kEnteredMax);
    for (const char* const* p = passwords; p && *p; ++p)
      if ((*p)[0]) list.emplace_back(*p);

    tq_callbacks relayed{};
    const tq_callbacks* first_callbacks = nullptr;
    if (callbacks) {
      relay.caller = callbacks;
      relayed.user = &relay;
      // A callback the host left out stays null here, so the first pass does not see an ability
      // the host lacks.
      if (callbacks->password) relayed.password = &Relay::password;
      if (callbacks->conflict) relayed.conflict = &Relay::conflict;
      first_callbacks = &relayed;
    }

    // The first pass writes here so that its password entries do not reach the host's report if a
    // second pass takes over.
    tq_report own;
    tq_format format = TQ_FORMAT_NONE;
    const tq_result result =
        verify_by_7zip(path, password, list, first_callbacks, progress, &own, &format);
    // An archive that failed to open, perhaps for want of a password, has named no format, so the
    // file's first bytes and name are asked.
    if (format == TQ_FORMAT_NONE) format = tq_detect_format(path);

    const bool password_only = result == TQ_BAD_PASSWORD ||
                               (result == TQ_FINISHED_WITH_ERRORS && only_passwords(own));
    const bool cancelled = progress && progress->cancelled();
    if (!password_only || format != TQ_FORMAT_ZIP || cancelled) {
      if (report) copy_report(own, *report);
      return result;
    }

    // From here on the first pass's entries are dropped, and the host's report receives only what
    // the second pass finds.
    if (used_own_reader) *used_own_reader = 1;
    if (progress) {
      // The second pass starts over, so the counts of the first must not be added to its own.
      progress->bytes_done = 0;
      progress->bytes_total = 0;
      progress->items_done = 0;
      progress->items_total = 0;
      progress->state = TQ_STATE_INITIAL;
    }
    second.reserve(relay.entered.size() + list.size());  // no reallocation leaves a copy
    second = relay.entered;
    second.insert(second.end(), list.begin(), list.end());
    std::vector<const char*> pointers;
    // These pointers reach into the strings of second, which must not be changed until the open
    // call has used them.
    for (const std::string& s : second) pointers.push_back(s.c_str());

    tq_callbacks again{};
    if (callbacks) {
      // The second pass calls the host directly, without the relay, since nothing needs to be
      // remembered any more.
      again = *callbacks;
      if (relay.declined) again.password = nullptr;
    }
    tq_open_options options{};
    options.password = password;
    options.passwords = pointers.empty() ? nullptr : pointers.data();
    options.password_count = pointers.size();
    options.progress = progress;
    tq_archive* handle = nullptr;
    const tq_result opened = tq_archive_open(path, &options, callbacks ? &again : nullptr, &handle);
    if (opened != TQ_OK) return opened;
    // Closes the archive on every way out. As the last of these locals it goes first, before the
    // password lists are wiped.
    std::unique_ptr<tq_archive, void (*)(tq_archive*)> closer(handle, tq_archive_close);
    if (password && password[0]) handle->archive->passwords.add(password, true, false);
    // A null index list selects the whole archive. With conclude false, remaining password
    // problems come back as TQ_FINISHED_WITH_ERRORS, with the entries in the report.
    return run_extract(handle, verification_config(), nullptr, 0, callbacks ? &again : nullptr,
                       progress, report, 0, 0, false);
  });
}

}  // extern "C"
