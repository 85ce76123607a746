/*
 * Supplies the shared base of archive objects: default refusals for editing, and a record of file
 * stamps that shows whether the archive changed on disk. remember_files takes the stamps,
 * changed_on_disk compares them with the files as they are now, and settle_late_times adopts a
 * late change of nanoseconds. files_lock guards the list; late_times, once set, stays set.
 * OpenParams wipes its passwords on assignment and destruction.
 */
#include "tq/ops/archive.h"

#include <unordered_set>

namespace tq {
namespace {

// Equal in everything but the nanoseconds of the modification time.
bool only_nanoseconds_differ(const FileStamp& a, const FileStamp& b) {
  return a.valid && b.valid && a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
         a.mtime_sec == b.mtime_sec && a.mtime_nsec != b.mtime_nsec;
}

}  // namespace

std::vector<std::string> Archive::volume_paths() const {
  if (memory) return {};
  return {path};
}

tq_result Archive::set_codepage(int32_t) { return TQ_UNSUPPORTED; }

tq_result Archive::add(const std::vector<std::string>&, const std::string&,
                       const tq_create_options&, OpEnv&) {
  return TQ_UNSUPPORTED;
}

tq_result Archive::remove(const std::vector<uint32_t>&, OpEnv&) { return TQ_UNSUPPORTED; }

void Archive::settle_streams() {}

void Archive::remember_files(bool after_rewrite) {
  std::vector<RememberedFile> fresh;
  // Stamps are read before the lock is taken, so file access does not hold up other users of the
  // list.
  for (const std::string& p : volume_paths()) fresh.push_back({p, file_stamp(p)});
  std::lock_guard<std::mutex> guard(files_lock);
  // Tolerance for late nanoseconds starts only when a rewrite gave the first file a new stamp, or
  // when none was remembered.
  if (after_rewrite && !fresh.empty() &&
      (files.empty() || !(files.front().stamp == fresh.front().stamp)))
    late_times.store(true);
  files = std::move(fresh);
}

bool Archive::changed_on_disk() const {
  std::vector<RememberedFile> copy;
  {
    std::lock_guard<std::mutex> guard(files_lock);
    copy = files;
  }
  const bool late = late_times.load();
  for (const RememberedFile& f : copy) {
    FileStamp now = file_stamp(f.path);
    // An invalid stamp counts as changed. With late set, 100 s 0 ns against 100 s 500 ns passes,
    // while 101 s does not.
    bool unchanged =
        f.stamp.valid && (now == f.stamp || (late && only_nanoseconds_differ(f.stamp, now)));
    if (!unchanged) return true;
  }
  return false;
}

FileStamp Archive::main_stamp() const {
  std::lock_guard<std::mutex> guard(files_lock);
  return files.empty() ? FileStamp{} : files.front().stamp;
}

std::vector<FileId> Archive::remembered_ids() const {
  std::lock_guard<std::mutex> guard(files_lock);
  std::vector<FileId> ids;
  for (const RememberedFile& f : files)
    if (f.stamp.valid) ids.emplace_back(f.stamp.dev, f.stamp.ino);
  return ids;
}

void Archive::settle_late_times() {
  if (!late_times.load()) return;
  std::vector<RememberedFile> copy;
  {
    std::lock_guard<std::mutex> guard(files_lock);
    copy = files;
  }
  bool changed = false;
  for (RememberedFile& f : copy) {
    FileStamp now = file_stamp(f.path);
    // Other differences keep the old stamp, so changed_on_disk still reports them.
    if (only_nanoseconds_differ(f.stamp, now)) {
      f.stamp = now;
      changed = true;
    }
  }
  if (changed) {
    std::lock_guard<std::mutex> guard(files_lock);
    files = std::move(copy);
  }
  settle_streams();
}

uint64_t distinct_paths(const Archive& archive) {
  std::unordered_set<std::string> seen;
  for (const Item& item : archive.items) seen.insert(item.path);
  return seen.size();
}

OpenParams& OpenParams::operator=(const OpenParams& other) {
  // Without this test, self-assignment would wipe the passwords before copying them.
  if (this == &other) return *this;
  // Wiped first because assigning may free or shorten the old buffers with their bytes still in
  // them.
  wipe_string(password);
  for (std::string& p : passwords) wipe_string(p);
  path = other.path;
  memory = other.memory;
  memory_size = other.memory_size;
  password = other.password;
  passwords = other.passwords;
  codepage = other.codepage;
  callbacks = other.callbacks;
  progress = other.progress;
  return *this;
}

OpenParams::~OpenParams() {
  wipe_string(password);
  for (std::string& p : passwords) wipe_string(p);
}

}  // namespace tq
