// Adding to and removing from an archive the plug-in reads and writes (7z, tar, wim): the
// whole archive is written anew beside itself from its kept items and the new data, and
// put in its place only when the file is still the one that was opened.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "tq/core/callbacks.h"
#include "tq/core/files.h"
#include "tq/core/names.h"
#include "tq/core/unicode.h"
#include "tq/ops/input_scan.h"
#include "tq/ops/item_names.h"
#include "tq/ops/op_env.h"
#include "tq/sevenzip/sz_archive.h"
#include "tq/sevenzip/sz_create.h"
#include "tq/sevenzip/sz_password.h"
#include "tq/sevenzip/sz_update.h"

namespace tq {

namespace {

constexpr int kReopenTries = 3;

bool cancelled(OpEnv& env) { return env.progress->cancelled(); }

}  // namespace

// Decides whether the new list leaves the data behind hard links, sparse items and refused items
// intact. Each item standing in the way is reported, and one such item is enough for rewrite to
// refuse before anything is written.
bool SevenZipArchive::keeps_linked_data(const std::vector<UpdEntry>& entries, OpEnv& env) const {
  if (hard_links.empty() && sparse_infos.empty() && refusals.empty()) return true;
  std::vector<uint8_t> mark(handler_count, 0);  // 0 dropped, 1 unchanged, 2 renamed
  for (const UpdEntry& e : entries)
    if (e.index >= 0 && static_cast<uint32_t>(e.index) < handler_count)
      mark[static_cast<size_t>(e.index)] = e.new_props ? 2 : 1;
  // An index beyond the handler's items counts as dropped.
  auto mark_of = [&](uint32_t h) { return h < handler_count ? mark[h] : 0; };
  std::set<uint32_t> cut;
  for (const auto& [link, info] : hard_links) {
    // An unchanged link needs its source unchanged too. If link 5 uses the data of item 2 and the
    // list keeps 5 but not 2, item 2 is reported; if both are dropped, nothing is. The set reports
    // a source once even when several links share it.
    if (mark_of(link) == 1 && info.source >= 0 &&
        static_cast<uint32_t>(info.source) < handler_count &&
        mark_of(static_cast<uint32_t>(info.source)) != 1)
      cut.insert(static_cast<uint32_t>(info.source));
    if (mark_of(link) == 2) cut.insert(link);
  }
  for (const auto& [h, info] : sparse_infos)
    if (mark_of(h) == 2) cut.insert(h);
  for (const auto& [h, why] : refusals)
    if (mark_of(h) == 2) cut.insert(h);
  for (uint32_t h : cut) {
    // An index without a listed item has no path to report, but it still makes the result false.
    if (h >= handler_to_item.size() || handler_to_item[h] < 0) continue;
    env.report->add(items[static_cast<size_t>(handler_to_item[h])].path, TQ_PROBLEM_WRITE,
                    "not changed: hard links in this archive use its data", false, 0, 0);
  }
  return cut.empty();
}

// When set, rewrite calls this in place of the archive's own reopen().
tq_result (*reopen_after_rewrite)(SevenZipArchive& archive) = nullptr;

// One attempt at writing the whole archive anew: check the links, settle the password, set the
// writer's properties, write and place the file, then open it again. Nothing on disk is replaced
// before write_archive commits, so an earlier return leaves the archive as it was.
tq_result SevenZipArchive::rewrite(const std::vector<UpdEntry>& entries,
                                   const tq_create_options& options, OpEnv& env,
                                   sz::SourceLog& log, uint64_t progress_base) {
  using namespace sz;
  Ref<IOutArchive> writer = query<IOutArchive>(listed.get());
  if (!writer) return TQ_UNSUPPORTED;
  if (!keeps_linked_data(entries, env)) return TQ_SHARED_DATA;
  // Only the archive's own password book starts a new operation here; one supplied from elsewhere
  // is left alone.
  if (book == &passwords) book->begin_operation();
  const std::string format = listing_format() ? listing_format()->name : format_name();
  const Kind7 kind = kind_of(format);
  const std::string given = to_nfc(options.password ? options.password : "");
  std::string password = given;
  struct Wipe {
    // A reference, so the value password holds at any return is wiped, including the archive's own
    // password if it is taken over below.
    std::string& a;
    std::string b;
    ~Wipe() {
      wipe_string(a);
      wipe_string(b);
    }
  } wipe{password, given};
  if (!password.empty() && kind != kKind7z) return TQ_UNSUPPORTED;

  PwState state(*book, env.callbacks, path);
  if (kind == kKind7z && (flags & (kArchiveHasEncrypted | kArchiveEncryptedList))) {
    // Only encrypted items that are not folders can put a password to the test.
    std::vector<uint32_t> locked;
    bool judged_by_size = false;
    for (size_t i = 0; i < items.size(); ++i) {
      const Item& it = items[i];
      if (!(it.flags & kItemEncrypted) || (it.flags & kItemFolder)) continue;
      locked.push_back(item_to_handler[i]);
      if (it.size >= 3) judged_by_size = true;
    }
    if (!given.empty()) book->add(given, true, false);
    const int found = find_password(locked, state, env, {~uint64_t(0), true, false});
    if (cancelled(env)) return TQ_CANCELLED;
    // An answer of 2 always refuses. An answer of 1 refuses only if some locked item has at least
    // 3 bytes; with smaller ones alone the rewrite goes on.
    if (found == 2 || (found == 1 && judged_by_size)) return TQ_BAD_PASSWORD;
    // A password that differs from the one that opens the archive is refused, as it would leave
    // old and new items under different passwords.
    if (!given.empty() && given != state.password) return TQ_BAD_PASSWORD;
    // New items are encrypted with the archive's own password.
    if (given.empty()) password = state.password;
  }
  // A list that is encrypted already stays so whatever the options say, but names are never
  // encrypted without a password.
  const bool he = ((flags & kArchiveEncryptedList) || options.encrypt_names == 1) &&
                  !password.empty();
  if (set_create_props(writer.get(), format, options, he, 0) != S_OK) return TQ_INVALID_ARGUMENT;
  if (!password.empty()) book->add(password, true, true);

  OutputPlace place;
  int error = 0;
  if (tq_result rc = place.prepare(path, false, OutputMode::Update, error); rc != TQ_OK) return rc;
  // Has to be set before write_archive, which opens its output from this place; it carries the
  // stamp of the file as it was opened.
  place.known_stamp = main_stamp();
  const tq_result written = write_archive(writer.get(), entries, kind, listed.get(), place, 0, env,
                                          password, &state, log, 1, 1, progress_base);
  // The writer is an interface of the listed archive, so it is let go before that archive is
  // opened again.
  writer.reset();
  if (written != TQ_OK) return written;

  // The new file is in place: the open state must describe it now.
  tq_result reopened = TQ_OK;
  // The loop repeats only while opening succeeds but the input says that the file was rewritten
  // meanwhile.
  for (int attempt = 0; attempt < kReopenTries; ++attempt) {
    reopened = reopen_after_rewrite ? reopen_after_rewrite(*this) : reopen();
    if (reopened != TQ_OK || !input || !input->rewritten()) break;
  }
  if (reopened != TQ_OK) {
    // The new file is already in place, so the rewrite still counts as done. The stored result
    // makes later calls of add and remove return at once, since the items in memory no longer
    // match the file.
    reopen_result = reopened;
    env.report->add(base_name(path), TQ_PROBLEM_ARCHIVE,
                    "the archive was changed but could not be opened again", false, 0, 0);
  }
  return TQ_OK;
}

// Scans the paths, settles name conflicts with the caller, and then rewrites the archive through
// make_without_bad. Up to that point only lists in memory change, so a stop or cancel during the
// questions leaves the archive untouched.
tq_result SevenZipArchive::add(const std::vector<std::string>& paths, const std::string& folder,
                               const tq_create_options& options, OpEnv& env) {
  using namespace sz;
  if (reopen_result != TQ_OK) return reopen_result;
  if (!listed || !(flags & kArchiveModifiable)) return TQ_UNSUPPORTED;
  tq_progress& progress = *env.progress;
  // Taken before the scan. The plug-in's total is later set on top of this base, in place of
  // whatever the scan has added.
  const uint64_t base = progress.bytes_total.load();
  // Problems reported before this call must not affect its result, so only growth beyond this
  // count matters.
  const uint64_t serious = env.report->serious();
  const Kind7 kind = kind_of(listing_format() ? listing_format()->name : format_name());

  ScanOptions scan = ScanOptions::from(options);
  scan.keep_links = scan.keep_links && kind != kKindWim;
  scan.prefix = normalize_path(folder);
  scan.set_outputs({resolve_link(path)});
  std::vector<InputEntry> inputs;
  const tq_result scanned = scan_inputs(paths, scan, env, inputs);
  if (cancelled(env) || scanned == TQ_CANCELLED) return TQ_CANCELLED;
  if (scanned == TQ_INVALID_ARGUMENT) return TQ_INVALID_ARGUMENT;
  if (inputs.empty()) return scanned != TQ_OK ? scanned : TQ_INVALID_ARGUMENT;
  settle_sizes(inputs, env, false);
  if (cancelled(env)) return TQ_CANCELLED;

  ItemNames names(items, inputs);
  std::vector<UpdEntry> entries;
  std::vector<std::vector<uint32_t>> replaced;
  std::vector<std::string> renamed;
  const bool can_ask = env.callbacks && env.callbacks->conflict;
  bool remembered = false, asked = false;
  tq_conflict_action all = TQ_CONFLICT_REPLACE;
  for (InputEntry& in : inputs) {
    if (names.clashes(in, env)) continue;
    const std::vector<uint64_t> found = names.find(in.archive_name);
    if (in.is_dir && !found.empty()) continue;  // the folder is there
    UpdEntry e;
    // The number equals the position in entries, as make_without_bad requires; skipped inputs use
    // up no number.
    e.number = entries.size();
    e.name = in.archive_name;
    // Points into inputs, which therefore must not grow or shrink from here on.
    e.input = &in;
    std::vector<uint32_t> replaces;
    std::string rename;
    if (!found.empty()) {
      tq_conflict_action action = TQ_CONFLICT_REPLACE;
      if (remembered) {
        action = all;
      } else if (can_ask) {
        // The size is settled first so that the question shows the right figure.
        settle_size(in, env);
        // A name can occur several times in the archive; the question describes its last
        // occurrence.
        const Item& last = items[static_cast<size_t>(found.back())];
        tq_conflict_info info = {};
        info.existing_path = last.path.c_str();
        info.item_name = in.archive_name.c_str();
        info.item_size = in.size;
        info.item_mtime = in.mtime;
        info.existing_size = last.size;
        info.existing_mtime = last.mtime;
        info.existing_is_folder = false;
        bool apply_to_all = false;
        action = ask_conflict(env.callbacks, info, apply_to_all);
        // An answer of 0 counts as "replace", the same as when nobody can be asked.
        if (action == 0) action = TQ_CONFLICT_REPLACE;
        if (action != TQ_CONFLICT_STOP && apply_to_all) {
          remembered = true;
          all = action;
        }
        asked = true;
      }
      if (action == TQ_CONFLICT_SKIP) {
        env.report->add(in.archive_name, TQ_PROBLEM_SKIPPED, "exists", false, 0, 0);
        continue;
      }
      if (action == TQ_CONFLICT_STOP) return TQ_CANCELLED;
      if (action == TQ_CONFLICT_KEEP_BOTH) {
        // The new data takes the unused name. replaces stays empty, so the old items are kept as
        // they are.
        e.name = names.unused(in.archive_name);
        env.report->add(in.archive_name, TQ_PROBLEM_NOTE, e.name, false, 0, 0);
      } else if (action == TQ_CONFLICT_MOVE_ASIDE) {
        // Here the old item gets the unused name and the new data the wanted one. Only the last
        // occurrence moves.
        rename = names.unused(in.archive_name);
        replaces.push_back(item_to_handler[static_cast<size_t>(found.back())]);
        in.replaces = true;
      } else {
        // Every occurrence of the name gives way, not just the last. The replaces flag makes the
        // later pass strict: a source that fails then ends the attempt instead of being left out.
        for (uint64_t i : found) replaces.push_back(item_to_handler[static_cast<size_t>(i)]);
        in.replaces = true;
      }
    }
    // The three lists grow together, so one index k finds an entry, the old items it affects and
    // their new name.
    entries.push_back(std::move(e));
    replaced.push_back(std::move(replaces));
    renamed.push_back(std::move(rename));
  }
  if (entries.empty()) return env.report->serious() > serious ? TQ_FINISHED_WITH_ERRORS : TQ_OK;
  if (asked) {
    // Answering can take a while, and files may have changed in the meantime.
    settle_sizes(inputs, env, false);
    if (cancelled(env)) return TQ_CANCELLED;
  }

  progress.state.store(TQ_STATE_WORKING);
  std::vector<bool> bad(entries.size(), false);
  const tq_result result = make_without_bad(entries, bad, env, [&](SourceLog& log) {
    // Built anew for each attempt from the entries still good. Once an entry is marked bad it owns
    // nothing, so the old items it was to replace are kept again.
    std::map<uint32_t, size_t> owner;  // handler index to the entry that replaces it
    for (size_t k = 0; k < entries.size(); ++k)
      if (!bad[k])
        for (uint32_t h : replaced[k]) owner[h] = k;
    std::vector<UpdEntry> list;
    // Kept items come first, in their old order, and the new ones follow.
    for (uint32_t h = 0; h < handler_count; ++h) {
      UpdEntry kept;
      kept.index = static_cast<int32_t>(h);
      if (h < handler_to_item.size() && handler_to_item[h] >= 0)
        kept.name = items[static_cast<size_t>(handler_to_item[h])].path;
      auto it = owner.find(h);
      if (it != owner.end()) {
        if (renamed[it->second].empty()) continue;  // the new data takes its place
        // Moved aside: the old data is kept and only the name changes.
        kept.new_props = true;
        kept.name = renamed[it->second];
      }
      list.push_back(std::move(kept));
    }
    for (size_t k = 0; k < entries.size(); ++k)
      if (!bad[k]) list.push_back(entries[k]);
    return rewrite(list, options, env, log, base);
  });

  // If every entry was bad, each has been reported and there was nothing to add, which is a finish
  // with errors. If good entries remain, the attempts themselves failed.
  if (result == TQ_CANNOT_READ)
    return std::all_of(bad.begin(), bad.end(), [](bool b) { return b; }) ? TQ_FINISHED_WITH_ERRORS
                                                                         : TQ_CANNOT_READ;
  if (result != TQ_OK) return result;
  for (size_t k = 0; k < entries.size(); ++k) {
    if (bad[k]) continue;
    const InputEntry& in = *entries[k].input;
    if (in.is_dir) {
      env.report->dirs.fetch_add(1);
    } else {
      env.report->files.fetch_add(1);
      env.report->bytes.fetch_add(in.size);
    }
  }
  progress.state.store(TQ_STATE_DONE);
  // A failed reopen after the placement is reported, but the items were added: a caller told
  // of errors would add them again.
  const uint64_t reopen_entry = reopen_result != TQ_OK ? 1 : 0;
  // With 2 serious problems before the call and a failed reopen as the only new one, 3 - 1 is not
  // above 2 and the result is TQ_OK.
  return env.report->serious() - reopen_entry > serious ? TQ_FINISHED_WITH_ERRORS : TQ_OK;
}

// Marks the handler items behind the given indices and rewrites the archive from the rest. Indices
// out of range are ignored.
tq_result SevenZipArchive::remove(const std::vector<uint32_t>& indices, OpEnv& env) {
  using namespace sz;
  if (reopen_result != TQ_OK) return reopen_result;
  if (!listed || !(flags & kArchiveModifiable)) return TQ_UNSUPPORTED;
  std::vector<bool> marked(handler_count, false);
  std::vector<std::string> prefixes;
  for (uint32_t i : indices) {
    if (i >= items.size()) continue;
    const uint32_t h = item_to_handler[i];
    if (h < handler_count) marked[h] = true;
    // A folder takes everything below it along. The slash keeps "a" from matching "ab" while it
    // still matches "a/b".
    if (items[i].flags & kItemFolder) prefixes.push_back(items[i].path + "/");
  }
  if (!prefixes.empty())
    for (size_t i = 0; i < items.size(); ++i)
      for (const std::string& p : prefixes)
        if (starts_with(items[i].path, p) && item_to_handler[i] < handler_count)
          marked[item_to_handler[i]] = true;
  std::vector<UpdEntry> list;
  bool removed = false;
  for (uint32_t h = 0; h < handler_count; ++h) {
    // A marked index without a listed item is kept and does not count as a removal.
    if (marked[h] && h < handler_to_item.size() && handler_to_item[h] != -1) {
      removed = true;
      continue;
    }
    UpdEntry kept;
    kept.index = static_cast<int32_t>(h);
    list.push_back(std::move(kept));
  }
  // Nothing to take out, so the rewrite is spared and the file stays untouched.
  if (!removed) return TQ_OK;

  // No password is set here, so rewrite goes on with the archive's own for an encrypted 7z.
  tq_create_options options = {};
  options.format = format();
  options.level = 5;
  options.solid = 1;
  env.progress->state.store(TQ_STATE_WORKING);
  // There is no new data and so no source that could fail; a single attempt without the retry is
  // enough.
  SourceLog log;
  const tq_result result = rewrite(list, options, env, log, env.progress->bytes_total.load());
  if (result == TQ_OK) env.progress->state.store(TQ_STATE_DONE);
  return result;
}

}  // namespace tq
