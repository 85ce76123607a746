// Adding to and removing from an open ZIP archive: the archive is written anew beside itself,
// existing entries copied byte for byte, and the new file replaces the old one only when
// everything succeeded and nobody changed the old one meanwhile.
#include <map>

#include "tq/core/callbacks.h"
#include "tq/core/files.h"
#include "tq/core/names.h"
#include "tq/core/output_place.h"
#include "tq/core/volume_writer.h"
#include "tq/ops/input_scan.h"
#include "tq/ops/item_names.h"
#include "tq/ops/op_env.h"
#include "tq/ops/plugin_decoders.h"
#include "tq/zip/zip_archive.h"
#include "tq/zip/zip_create.h"
#include "tq/zip/zip_writer.h"

namespace tq {
namespace {

// The result of a failed copy of an existing entry.
tq_result copy_failure(const VolumeWriter& volumes, OpEnv& env) {
  // A cancelled copy fails as well, so cancelling is asked about first. After that an error
  // recorded by the volume writer blames the output, and without one the failure is put down to
  // reading the archive.
  if (env.progress->cancelled()) return TQ_CANCELLED;
  return volumes.error() != 0 ? TQ_CANNOT_WRITE : TQ_CANNOT_READ;
}

// The archive's own file as the output of a rewrite, with the volume writer open on it.
tq_result open_rewrite(const ZipArchive& archive, OutputPlace& place, VolumeWriter& volumes) {
  int error = 0;
  if (tq_result rc = place.prepare(archive.path, false, OutputMode::Update, error); rc != TQ_OK)
    return rc;
  place.known_stamp = archive.main_stamp();
  return volumes.open(place, 0);
}

// The end of a rewrite that went well so far: the directory, the old files closed, the new
// file in place, and the archive read again (also when placing failed).
tq_result finish_rewrite(ZipArchive& archive, ZipWriter& zip, VolumeWriter& volumes, tq_result result) {
  // The directory is written only after a good run; a failure up to here drops the new file while
  // the old archive's reader is still open and its entries are unchanged.
  if (result == TQ_OK && !zip.finish()) result = TQ_CANNOT_WRITE;
  if (result != TQ_OK) {
    volumes.discard();
    return result;
  }
  archive.reader.reset();  // its files are closed before the new one takes their place
  const tq_result committed = volumes.commit();
  const tq_result reopened = archive.reopen();
  // The archive is reopened even after a failed commit, because its reader is gone by now. The
  // commit's failure is the one reported, as it came first.
  return committed != TQ_OK ? committed : reopened;
}

}  // namespace

// Picks the entry on which a password is cheapest to test: the encrypted one with the least packed
// data, or -1 when none will do. On equal sizes the earlier entry stays.
int64_t ZipArchive::smallest_locked() const {
  int64_t best = -1;
  auto consider = [&](bool (*fits)(const ZipEntry&)) {
    for (size_t i = 0; i < entries.size(); ++i) {
      const ZipEntry& e = entries[i];
      // Bit 0 marks encryption and bit 6 strong encryption; the mask wants the first without the
      // second. Flags 0x0801 give 0x01 and pass, 0x0041 gives 0x41 and is passed over.
      if ((e.flags & 0x41) != 0x01 || e.is_dir || e.size < 3 || !fits(e)) continue;
      if (best < 0 || e.packed_size < entries[static_cast<size_t>(best)].packed_size)
        best = static_cast<int64_t>(i);
    }
  };
  consider([](const ZipEntry& e) { return zip_method_supported(e); });
  if (best < 0)
    consider([](const ZipEntry& e) {
      // Second choice, used only when no locked entry has a supported method: AES entries need
      // just a valid strength, whatever the method inside, and ZipCrypto ones need the plugin
      // decoders.
      return e.is_aes() ? e.aes_strength >= 1 && e.aes_strength <= 3
                        : plugin_decoders().available();
    });
  return best;
}

tq_result ZipArchive::archive_password(OpEnv& env, std::string& password, uint32_t& encryption) {
  const int64_t i = smallest_locked();
  if (i < 0) return TQ_UNSUPPORTED;
  if (tq_result rc = find_password(static_cast<size_t>(i), env, password); rc != TQ_OK) return rc;
  const ZipEntry& e = entries[static_cast<size_t>(i)];
  // The encryption is read off the same entry the password was found on, so in an archive of mixed
  // kinds the new entries follow that one.
  encryption = !e.is_aes()             ? TQ_ENCRYPTION_ZIPCRYPTO
               : e.aes_strength == 1 ? TQ_ENCRYPTION_AES128
               : e.aes_strength == 2 ? TQ_ENCRYPTION_AES192
                                     : TQ_ENCRYPTION_AES256;
  return TQ_OK;
}

std::string ZipArchive::known_password_bytes(const std::string& password, OpEnv& env) {
  const int64_t i = smallest_locked();
  // An empty result means that there is nothing to look for or that no form fitted. A password
  // usable as it stands also gives empty, and add() then takes it unchanged.
  if (i < 0 || zip_password_usable(password)) return {};
  std::vector<std::string> forms = password_forms(password);
  std::string found;
  for (const std::string& form : forms) {
    if (env.progress->cancelled()) break;
    if (password_confirmed(static_cast<size_t>(i), form, env)) {
      found = form;
      break;
    }
  }
  for (std::string& form : forms) wipe_string(form);
  return found;
}

tq_result ZipArchive::add(const std::vector<std::string>& inputs, const std::string& folder,
                          const tq_create_options& options, OpEnv& env) {
  if (flags & (kArchiveMultiVolume | kArchivePrefixData)) return TQ_UNSUPPORTED;
  // Problems may have been reported before this call; the final result compares against this
  // count, so that only new ones turn it into TQ_FINISHED_WITH_ERRORS.
  const uint64_t serious = env.report->serious();

  ScanOptions scan = ScanOptions::from(options);
  scan.prefix = folder;
  while (!scan.prefix.empty() && scan.prefix.back() == '/') scan.prefix.pop_back();
  while (!scan.prefix.empty() && scan.prefix.front() == '/') scan.prefix.erase(0, 1);
  scan.set_outputs({resolve_link(path)});
  std::vector<InputEntry> found;
  const tq_result scanned = scan_inputs(inputs, scan, env, found);
  if (scanned == TQ_CANCELLED || scanned == TQ_INVALID_ARGUMENT) return scanned;
  // A scan that failed in part still goes on with what it found. With nothing found its own error
  // is returned, or TQ_INVALID_ARGUMENT if it had none.
  if (found.empty()) return scanned != TQ_OK ? scanned : TQ_INVALID_ARGUMENT;
  settle_sizes(found, env, false);
  if (env.progress->cancelled()) return TQ_CANCELLED;

  // Password and encryption of the new entries.
  std::string given = options.password ? options.password : "";
  std::string password;
  // The copies of the password this road makes are wiped as extraction wipes its own.
  struct Wiped {
    // References, so the destructor wipes whatever the strings hold at each return below. Being
    // declared after them, this object is destroyed first, while they still exist.
    std::string& a;
    std::string& b;
    ~Wiped() {
      wipe_string(a);
      wipe_string(b);
    }
  } wiped{given, password};
  const uint32_t asked = options.encryption == 0 ? static_cast<uint32_t>(TQ_ENCRYPTION_AES256)
                                                 : static_cast<uint32_t>(options.encryption);
  uint32_t encryption = 0;
  bool chosen = false;
  if (options.reuse_password == 1 && (flags & kArchiveHasEncrypted)) {
    if (tq_result rc = archive_password(env, password, encryption); rc != TQ_OK) return rc;
    // A password proven on an existing entry skips the usability test below: its bytes are already
    // in use in this archive.
    chosen = true;
  } else if (!given.empty() && (flags & kArchiveHasEncrypted)) {
    password = known_password_bytes(given, env);
    encryption = asked;
    if (env.progress->cancelled()) return TQ_CANCELLED;
    chosen = !password.empty();
  }
  if (!chosen) {
    password = given;
    if (!zip_test_any_password.load() && !zip_password_usable(password)) return TQ_ZIP_PASSWORD_NOT_ASCII;
    encryption = password.empty() ? 0 : asked;
  }
  ZipWriteOptions w;
  w.level = options.level;
  w.threads = options.threads > 0 ? options.threads : static_cast<int32_t>(env.threads);
  w.password = password;
  w.encryption = encryption;
  w.comment = raw_comment;

  // What each input meets in the archive.
  ItemNames names(items, found);
  std::vector<bool> removed(entries.size(), false);
  const bool ask = env.callbacks && env.callbacks->conflict;
  ConflictAsker asker(env.callbacks, ask ? 0 : TQ_CONFLICT_REPLACE);
  std::vector<InputEntry> adding;
  // Runs parallel to `adding`: each push there needs one here, an empty list when nothing is
  // replaced, because the skipped indices later address both.
  std::vector<std::vector<uint64_t>> replaced;  // per added input
  // Takes an input that will not be written out of the progress totals; folders and links give no
  // bytes to take back.
  auto drop_input = [&](const InputEntry& in) {
    env.progress->items_total.fetch_sub(1);
    if (!in.is_dir && !in.is_link) env.progress->bytes_total.fetch_sub(in.size);
  };
  for (InputEntry& in : found) {
    if (names.clashes(in, env)) {
      drop_input(in);
      continue;
    }
    const std::vector<uint64_t> same = names.find(in.archive_name);
    if (same.empty()) {
      adding.push_back(in);
      replaced.emplace_back();
      continue;
    }
    if (in.is_dir) {
      env.progress->items_total.fetch_sub(1);  // the folder is there already
      continue;
    }
    tq_conflict_action action;
    if (!asker.settled(action)) {
      settle_size(in, env);
      // The question shows only the first entry of that name, but replacing removes every one: of
      // three entries with the same name, the first is shown and three are dropped.
      const ZipEntry& old = entries[same.front()];
      tq_conflict_info info = {};
      info.existing_path = in.archive_name.c_str();
      info.item_name = in.archive_name.c_str();
      info.item_size = in.size;
      info.item_mtime = in.mtime;
      info.existing_size = old.size;
      info.existing_mtime = old.mtime;
      action = asker.ask_new(info);
    }
    if (action == TQ_CONFLICT_STOP) return TQ_CANCELLED;
    if (action == TQ_CONFLICT_REPLACE) {
      for (uint64_t k : same) removed[k] = true;
      in.replaces = true;
      adding.push_back(in);
      replaced.push_back(same);
    } else if (action == TQ_CONFLICT_KEEP_BOTH) {
      const std::string old_name = in.archive_name;
      in.archive_name = names.unused(old_name);
      env.report->add(old_name, TQ_PROBLEM_NOTE, in.archive_name, false, 0, 0);
      adding.push_back(in);
      replaced.emplace_back();
    } else {
      env.report->add(in.archive_name, TQ_PROBLEM_SKIPPED, "exists", false, 0, 0);
      drop_input(in);
    }
  }
  // Nothing is left to write, so the archive is not rewritten. No entry is marked as removed here,
  // since each replacement also puts its input into `adding`.
  if (adding.empty()) return env.report->serious() > serious ? TQ_FINISHED_WITH_ERRORS : TQ_OK;

  OutputPlace place;
  VolumeWriter volumes;
  if (tq_result rc = open_rewrite(*this, place, volumes); rc != TQ_OK) return rc;
  ZipWriter zip(volumes, w, env);
  // Kept entries are copied without unpacking, so they count with their packed size.
  for (size_t i = 0; i < entries.size(); ++i)
    if (!removed[i]) env.progress->bytes_total.fetch_add(entries[i].packed_size);
  env.progress->state.store(TQ_STATE_WORKING);

  tq_result result = TQ_OK;
  for (size_t i = 0; i < entries.size() && result == TQ_OK; ++i)
    if (!removed[i] && !zip.copy_entry(*this, i)) result = copy_failure(volumes, env);
  std::vector<uint64_t> skipped;
  if (result == TQ_OK) {
    for (InputEntry& in : adding) in.empty = false;  // workers read them afresh
    result = zip.add_inputs(adding, &skipped);
    // When no input could be written, this result makes finish_rewrite discard the new file, and
    // the old archive stays as it was. The loop below is then skipped too.
    if (result == TQ_OK && skipped.size() == adding.size()) result = TQ_FINISHED_WITH_ERRORS;
  }
  // A replacement that could not be written leaves the entries it was to replace in place.
  for (size_t k = 0; result == TQ_OK && k < skipped.size(); ++k) {
    // The first pass left these entries out, so they are copied now and end up behind the new
    // ones. An input that replaced nothing has an empty list here.
    for (uint64_t old : replaced[skipped[k]]) {
      env.progress->bytes_total.fetch_add(entries[old].packed_size);
      if (!zip.copy_entry(*this, old)) {
        result = copy_failure(volumes, env);
        break;
      }
    }
  }
  result = finish_rewrite(*this, zip, volumes, result);
  if (result != TQ_OK) return result;
  return env.report->serious() > serious ? TQ_FINISHED_WITH_ERRORS : TQ_OK;
}

tq_result ZipArchive::remove(const std::vector<uint32_t>& indices, OpEnv& env) {
  if (flags & (kArchiveMultiVolume | kArchivePrefixData)) return TQ_UNSUPPORTED;
  std::vector<bool> marked(entries.size(), false);
  std::vector<std::string> prefixes;
  for (uint32_t i : indices) {
    // Indices past the end are ignored, and a repeated one only sets the same mark again.
    if (i >= entries.size()) continue;
    marked[i] = true;
    // The added slash keeps the match inside the folder: "docs/" takes "docs/a.txt" but leaves
    // "docs2/a.txt" alone.
    if (entries[i].is_dir && i < items.size()) prefixes.push_back(items[i].path + "/");
  }
  // Removing a folder removes what is inside it.
  for (size_t i = 0; i < items.size() && i < marked.size(); ++i)
    for (const std::string& p : prefixes)
      if (starts_with(items[i].path, p)) marked[i] = true;

  OutputPlace place;
  VolumeWriter volumes;
  if (tq_result rc = open_rewrite(*this, place, volumes); rc != TQ_OK) return rc;
  // No password or level is set, as nothing is compressed here: encrypted entries are copied in
  // their encrypted form.
  ZipWriteOptions w;
  w.comment = raw_comment;
  ZipWriter zip(volumes, w, env);
  env.progress->items_total.store(entries.size());
  for (size_t i = 0; i < entries.size(); ++i)
    if (!marked[i]) env.progress->bytes_total.fetch_add(entries[i].packed_size);
  env.progress->state.store(TQ_STATE_WORKING);
  tq_result result = TQ_OK;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Removed entries count as done as well, since items_total was set to the number of entries
    // including them.
    env.progress->items_done.fetch_add(1);
    if (marked[i]) continue;
    if (!zip.copy_entry(*this, i)) {
      result = copy_failure(volumes, env);
      break;
    }
  }
  return finish_rewrite(*this, zip, volumes, result);
}

}  // namespace tq
