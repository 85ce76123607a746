/*
 * Walks the named paths into one flat list of inputs and measures files whose status size may be
 * wrong. scan_inputs first gathers the top-level candidates and settles clashes among their names,
 * and only then lets Scanner append entries, so refused names leave the list untouched. add_entry
 * appends one object and, for a folder, pushes a frame; drain works off these frames with an
 * explicit stack instead of recursion. The settle functions take entries already listed, measure
 * them with open_input and real_size, and correct both the entry and the progress total.
 */
#include "tq/ops/input_scan.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "tq/core/names.h"
#include "tq/core/unicode.h"
#include "tq/ops/name_filters.h"
#include "tq/ops/op_env.h"
#include "tq/ops/parallel.h"

namespace tq {
namespace {

constexpr uint64_t kBlock = 4096;

using Identity = std::pair<uint64_t, uint64_t>;

// Device and inode together tell whether two paths lead to the same object, however the paths are
// spelled.
Identity identity_of(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// A regular file whose status size may be a placeholder (0 or whole blocks).
bool size_suspect(uint32_t mode, uint64_t size) { return S_ISREG(mode) && size % kBlock == 0; }

std::string error_text(int error) { return strerror(error); }

void record(OpEnv& env, const std::string& path, tq_problem kind, const std::string& detail) {
  env.report->add(path, kind, detail, false, 0, 0);
}

// A read interrupted by a signal fails with EINTR and is repeated; other errors and short counts
// go to the caller. pread does not move the file offset, so probes may come in any order.
ssize_t pread_retry(int fd, void* buffer, size_t length, uint64_t offset) {
  for (;;) {
    ssize_t n = pread(fd, buffer, length, static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR) return n;
  }
}

// The first variant of a name that is not taken: "x (2)" for a folder, "x (2).txt" for a
// file named x.txt.
std::string other_name(const std::string& name, bool folder, const TakenTest& taken) {
  if (!folder) return unique_name(name, taken, true);
  for (uint64_t n = 2;; ++n) {
    std::string candidate = name + " (" + std::to_string(n) + ")";
    if (!taken(candidate)) return candidate;
  }
}

// stat follows links, so a folder reached through a link has the identity of the real one. A path
// without a folder part belongs to the current directory.
bool dir_identity(const std::string& path, Identity& out) {
  std::string dir = dir_name(path);
  struct stat st;
  if (stat(dir.empty() ? "." : dir.c_str(), &st) != 0) return false;
  out = identity_of(st);
  return true;
}

// A top-level input held back until all names are compared. The status comes from lstat, so a link
// still shows as a link here.
struct Top {
  std::string disk_path;
  std::string name;
  struct stat status;
};

class Scanner {
 public:
  Scanner(const ScanOptions& options, OpEnv& env, std::vector<InputEntry>& out)
      : options_(options), env_(env), out_(out) {}

  bool cancelled() const { return env_.progress->cancelled(); }

  // Applies to names found inside folders; a path the caller names directly is not tested.
  // Patterns see the bare name without its folder and ignore case.
  bool skip_name(const std::string& name) const {
    if (is_temp_name(name)) return true;
    // The length test needs a character after "._": "._a" is left out, a file named just "._" is
    // not caught by this rule.
    if (options_.mac_cleanup &&
        (name == ".DS_Store" || name == "__MACOSX" || (name.size() >= 3 && starts_with(name, "._"))))
      return true;
    if (options_.skip_hidden && !name.empty() && name[0] == '.') return true;
    for (const std::string& p : options_.patterns)
      if (fnmatch(p.c_str(), name.c_str(), FNM_CASEFOLD) == 0) return true;
    return false;
  }

  // Child names of an open folder, filtered and in byte order.
  std::vector<std::string> read_children(DIR* dir) const {
    std::vector<std::string> names;
    while (struct dirent* d = readdir(dir)) {
      std::string name = d->d_name;
      if (name == "." || name == ".." || skip_name(name)) continue;
      names.push_back(std::move(name));
    }
    // readdir gives names in whatever order the file system likes. Sorting makes the list
    // repeatable, and with it the choice of which of two clashing names gets the number.
    std::sort(names.begin(), names.end());
    return names;
  }

  // false when a folder at the top could not be opened.
  bool add_entry(const std::string& disk_path, const std::string& archive_name,
                 const struct stat& status, bool follow) {
    // Cancelling is not a failure to open, so the answer is true; scan_inputs asks for
    // cancellation itself.
    if (cancelled()) return true;
    InputEntry entry;
    entry.disk_path = disk_path;
    entry.archive_name = archive_name;
    entry.mtime = status.st_mtim.tv_sec;
    entry.mode = status.st_mode;
    if (!S_ISDIR(status.st_mode) && options_.is_output(disk_path, status)) return true;

    if (S_ISDIR(status.st_mode)) {
      // A followed link may lead back to a folder that is still being walked, which would never
      // end. The set holds just the folders on the stack, so one folder reached through two
      // sibling links is listed twice.
      if (open_folders_.count(identity_of(status))) return true;
      entry.is_dir = true;
      // The folder is listed before it is opened, so one that cannot be read still has its entry.
      out_.push_back(std::move(entry));
      env_.progress->items_total.fetch_add(1);
      DIR* dir = opendir(disk_path.c_str());
      if (!dir) {
        record(env_, archive_name, TQ_PROBLEM_INPUT, "cannot read folder: " + error_text(errno));
        return false;
      }
      push_frame(dir, disk_path, archive_name, status);
      // push_frame has copied the child names, so one directory handle is open at a time however
      // deep the tree goes.
      closedir(dir);
    } else if (S_ISREG(status.st_mode)) {
      entry.size = static_cast<uint64_t>(status.st_size);
      const uint64_t size = entry.size;
      out_.push_back(std::move(entry));
      env_.progress->items_total.fetch_add(1);
      env_.progress->bytes_total.fetch_add(size);
    } else if (S_ISLNK(status.st_mode)) {
      if (follow || !options_.keep_links) {
        struct stat target;
        if (stat(disk_path.c_str(), &target) != 0) {
          record(env_, archive_name, TQ_PROBLEM_INPUT, "broken link");
          return true;
        }
        // stat has resolved the whole chain of links, so the second call sees no link and goes no
        // deeper. The entry gets the target's mode, time and size under the link's own path and
        // name.
        return add_entry(disk_path, archive_name, target, true);
      }
      char buffer[4095];
      ssize_t n = readlink(disk_path.c_str(), buffer, sizeof buffer);
      if (n < 0) {
        record(env_, archive_name, TQ_PROBLEM_INPUT, "readlink: " + error_text(errno));
        return true;
      }
      // readlink writes no terminating zero, so the returned count sets the length. It becomes the
      // entry's size but is not added to bytes_total.
      entry.is_link = true;
      entry.link_target.assign(buffer, static_cast<size_t>(n));
      entry.size = static_cast<uint64_t>(n);
      out_.push_back(std::move(entry));
      env_.progress->items_total.fetch_add(1);
    }
    // Devices, pipes and sockets are not archived.
    return true;
  }

  // Depth-first through the folders opened so far, a folder before its children.
  void drain() {
    // After a cancel the remaining children are passed over and the frames just popped, so the
    // stack and open_folders_ are empty again on return.
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (!cancelled() && f.next < f.children.size()) {
        // The index moves on before the child is handled: a child that fails is not tried again,
        // and f may be dangling once add_entry has pushed a frame.
        size_t i = f.next++;
        std::string child_disk = f.disk_path + "/" + f.children[i];
        std::string child_name = f.archive_name + "/" + f.names[i];
        struct stat st;
        if (lstat(child_disk.c_str(), &st) != 0) {
          record(env_, child_name, TQ_PROBLEM_INPUT, error_text(errno));
          continue;
        }
        if (f.numbered[i]) {
          const std::string& raw = f.children[i];
          record(env_, f.archive_name + "/" + (options_.mac_cleanup ? to_nfc(raw) : raw),
                 TQ_PROBLEM_NOTE, child_name);
        }
        // The frame may move when the child pushes one of its own.
        add_entry(child_disk, child_name, st, false);
      } else {
        open_folders_.erase(f.id);
        stack_.pop_back();
      }
    }
  }

 private:
  // One folder being walked. The three vectors have equal length and index i means the same child
  // in each: children has the raw name for disk access, names the one for the archive.
  struct Frame {
    Identity id;
    std::string disk_path;
    std::string archive_name;
    std::vector<std::string> children;
    std::vector<std::string> names;
    std::vector<bool> numbered;
    size_t next = 0;
  };

  void push_frame(DIR* dir, const std::string& disk_path, const std::string& archive_name,
                  const struct stat& status) {
    Frame f;
    f.id = identity_of(status);
    f.disk_path = disk_path;
    f.archive_name = archive_name;
    f.children = read_children(dir);
    f.names.reserve(f.children.size());
    // Raw names within a folder differ from each other, so a clash can arise only where
    // normalising altered a name. Otherwise the duplicate search is skipped.
    bool changed = false;
    for (const std::string& c : f.children) {
      f.names.push_back(options_.mac_cleanup ? to_nfc(c) : c);
      changed = changed || f.names.back() != c;
    }
    f.numbered.assign(f.children.size(), false);
    if (changed) {
      // Two raw names that become one in NFC: the later one gets a free variant.
      auto renamed = renamed_in_folder(f.names, [&](size_t i) {
        struct stat st;
        return lstat((disk_path + "/" + f.children[i]).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      });
      for (size_t i = 0; i < renamed.size(); ++i) {
        if (renamed[i].empty()) continue;
        f.names[i] = renamed[i];
        f.numbered[i] = true;
      }
    }
    open_folders_.insert(f.id);
    stack_.push_back(std::move(f));
  }

  const ScanOptions& options_;
  OpEnv& env_;
  std::vector<InputEntry>& out_;
  std::set<Identity> open_folders_;
  std::vector<Frame> stack_;
};

}  // namespace

// The size compared is the status size, not the measured one: a pseudo file claiming 4096 bytes
// and holding none matches as long as it still claims 4096.
bool EmptyStamp::matches(const struct stat& st) const {
  return taken() && dev == static_cast<uint64_t>(st.st_dev) &&
         ino == static_cast<uint64_t>(st.st_ino) && size == static_cast<uint64_t>(st.st_size) &&
         mtime_sec == st.st_mtim.tv_sec && mtime_nsec == st.st_mtim.tv_nsec;
}

ScanOptions ScanOptions::from(const tq_create_options& options) {
  ScanOptions scan;
  scan.mac_cleanup = options.mac_cleanup != 0;
  scan.keep_links = options.keep_links != 0;
  scan.skip_hidden = options.skip_hidden != 0;
  scan.rename_duplicates = options.rename_duplicates != 0;
  scan.patterns = parse_patterns(options.exclude);
  return scan;
}

// A path that does not exist yet has no identity and is passed over, so an output created later is
// not recognised by is_output.
void ScanOptions::set_outputs(const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    struct stat st;
    if (lstat(p.c_str(), &st) == 0) outputs[identity_of(st)] = p;
  }
}

bool ScanOptions::is_output(const std::string& path, const struct stat& status) const {
  if (outputs.empty()) return false;
  auto it = outputs.find(identity_of(status));
  if (it == outputs.end()) return false;
  // Same file, and named the same in the same folder: a hard link elsewhere is an input.
  if (fold_name_key(base_name(path)) != fold_name_key(base_name(it->second))) return false;
  // Folders are compared by identity, so "x.zip" and "./x.zip" are the same place. With /a/x.zip
  // as output, a hard link /b/x.zip passes the name test and fails here, which keeps it as an
  // input.
  Identity a, b;
  return dir_identity(path, a) && dir_identity(it->second, b) && a == b;
}

std::vector<std::string> renamed_in_folder(const std::vector<std::string>& names,
                                           const std::function<bool(size_t)>& is_folder) {
  // Holds all original names and the variants given out, so a variant cannot take the name of a
  // later item. For the folders "a", "a", "a (2)" the second becomes "a (3)" and the third stays.
  std::set<std::string> all(names.begin(), names.end());
  std::set<std::string> seen;
  std::vector<std::string> result(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    if (seen.insert(names[i]).second) continue;
    result[i] = other_name(names[i], is_folder(i),
                           [&](const std::string& c) { return all.count(c) != 0; });
    all.insert(result[i]);
  }
  return result;
}

tq_result scan_inputs(const std::vector<std::string>& paths, const ScanOptions& options,
                      OpEnv& env, std::vector<InputEntry>& out) {
  env.progress->state.store(TQ_STATE_INITIAL);
  tq_result result = TQ_OK;
  Scanner scanner(options, env, out);
  std::vector<Top> tops;

  // A failure is recorded and sets the result, but the other paths are still taken. Children of
  // "dir/." come with top false: if one is an output, add_entry drops it later without a report.
  auto candidate = [&](const std::string& path, const std::string& name, bool top) {
    Top t{path, name, {}};
    if (lstat(path.c_str(), &t.status) != 0) {
      record(env, path, TQ_PROBLEM_INPUT, error_text(errno));
      result = TQ_CANNOT_OPEN;
      return;
    }
    if (top && !S_ISDIR(t.status.st_mode) && options.is_output(path, t.status)) {
      record(env, path, TQ_PROBLEM_SKIPPED, "it is the archive itself");
      return;
    }
    tops.push_back(std::move(t));
  };

  for (std::string path : paths) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    std::string base = path == "/" ? std::string() : base_name(path);
    if (!base.empty() && base != "." && base != "..") {
      candidate(path, base, true);
      continue;
    }
    // "dir/.", "dir/.." and "/" stand for their contents.
    DIR* dir = opendir(path.c_str());
    if (!dir) {
      record(env, path, TQ_PROBLEM_INPUT, error_text(errno));
      result = TQ_CANNOT_OPEN;
      continue;
    }
    std::vector<std::string> children = scanner.read_children(dir);
    closedir(dir);
    for (const std::string& c : children) candidate(path == "/" ? "/" + c : path + "/" + c, c, false);
  }

  std::map<std::string, Identity> keys;
  // Points into tops, which must not grow from here on.
  std::vector<std::pair<const Top*, std::string>> kept;
  for (const Top& t : tops) {
    std::string key = options.mac_cleanup ? to_nfc(t.name) : t.name;
    auto it = keys.find(key);
    if (it == keys.end()) {
      keys.emplace(key, identity_of(t.status));
    } else if (it->second == identity_of(t.status)) {
      continue;  // the same object named twice
    } else if (options.rename_duplicates) {
      std::string renamed = other_name(key, S_ISDIR(t.status.st_mode),
                                       [&](const std::string& c) { return keys.count(c) != 0; });
      record(env, key, TQ_PROBLEM_NOTE, renamed);
      key = renamed;
      keys.emplace(key, identity_of(t.status));
    } else {
      record(env, t.disk_path, TQ_PROBLEM_INPUT,
             "duplicate name: another input is also named '" + key + "'");
      // The loop goes on so that each clash is reported, not just the first.
      result = TQ_INVALID_ARGUMENT;
      continue;
    }
    kept.emplace_back(&t, key);
  }
  if (result == TQ_INVALID_ARGUMENT) return result;

  for (const auto& [t, key] : kept) {
    std::string name = options.prefix.empty() ? key : options.prefix + "/" + key;
    if (!scanner.add_entry(t->disk_path, name, t->status, false)) result = TQ_CANNOT_OPEN;
    // Drained after each input, so its whole subtree stands right behind it and no folder of it
    // counts as open for the next one.
    scanner.drain();
    if (scanner.cancelled()) break;
  }
  // A cancel outranks earlier failures, and out may then hold part of the list.
  return scanner.cancelled() ? TQ_CANCELLED : result;
}

int open_input(const std::string& path, struct stat& status) {
  // O_NONBLOCK keeps open from waiting for a writer on a pipe, before fstat can turn it away.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    // Picked before close, which may change errno.
    int error = S_ISREG(status.st_mode) ? errno : EINVAL;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

bool data_at(int fd, uint64_t offset) {
  uint8_t byte;
  return pread_retry(fd, &byte, 1, offset) == 1;
}

// A status size such as 5000 is believed without reading; 0, 4096 or 8192 are probed. The searches
// rely on data being readable up to one point and nowhere after it. Use size only when the answer
// is 0, since it may have changed before a failure.
int real_size(int fd, const struct stat& status, uint64_t& size) {
  size = static_cast<uint64_t>(status.st_size);
  if (status.st_size < 0 || !size_suspect(status.st_mode, size)) return 0;
  static constexpr uint64_t kMax = INT64_MAX;
  uint8_t block[kBlock];
  if (size > 0) {
    // Pseudo files (sysfs) claim a whole block and hold less: find the true end below.
    uint8_t byte;
    ssize_t n = pread_retry(fd, &byte, 1, size - 1);
    if (n < 0) return -1;
    if (n == 0) {
      // Offsets below lo hold data. With 10 bytes in a claimed 4096 the range 0 to 4095 shrinks
      // until lo and hi meet at 10, the first offset without data and so the length.
      uint64_t lo = 0, hi = size - 1;  // hi: an offset known to hold nothing
      while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        n = pread_retry(fd, &byte, 1, mid);
        if (n < 0) return -1;
        if (n == 1) lo = mid + 1;
        else hi = mid;
      }
      size = lo;
      return 0;
    }
  }
  // An honest 4096-byte file ends here with the first read, which finds nothing at 4096. Short
  // reads are added up, as they need not mean the end; a full block means much more may follow.
  for (;;) {
    ssize_t n = pread_retry(fd, block, sizeof block, size);
    if (n < 0) return -1;
    if (n == 0) return 0;
    size += static_cast<uint64_t>(n);
    if (static_cast<uint64_t>(n) == kBlock) break;
  }
  // Far more than the status said: find the end by doubling steps, then bisecting.
  if (size > kMax - 65537) {
    errno = EFBIG;
    return -1;
  }
  // lo is an offset known to hold data. For 200000 bytes behind a status size of 0, lo starts at
  // 4095; 69631 has data, 200703 has none, and the bisection runs between these two.
  uint64_t lo = size - 1, step = 65536, hi;
  for (;;) {
    uint64_t at = lo + step;
    uint8_t byte;
    ssize_t n = pread_retry(fd, &byte, 1, at);
    if (n < 0) return -1;
    if (n == 0) {
      hi = at;
      break;
    }
    lo = at;
    step *= 2;
    // Keeps the next offset within the signed 64-bit range; a file that seems endless gives EFBIG.
    if (step >= kMax - lo) {
      errno = EFBIG;
      return -1;
    }
  }
  // lo has data and hi has none throughout. Once they are neighbours, hi is the last offset plus
  // one, which is the length.
  while (hi - lo > 1) {
    uint64_t mid = lo + (hi - lo) / 2;
    uint8_t byte;
    ssize_t n = pread_retry(fd, &byte, 1, mid);
    if (n < 0) return -1;
    (n == 1 ? lo : hi) = mid;
  }
  size = hi;
  return 0;
}

void settle_one(InputEntry& entry, OpEnv& env) {
  struct stat st;
  int fd = open_input(entry.disk_path, st);
  if (fd < 0) {
    // The entry keeps its status size, and its share of bytes_total stays as it was.
    entry.unreadable = true;
    entry.empty = false;
    return;
  }
  uint64_t size = 0;
  entry.unreadable = real_size(fd, st, size) != 0;
  close(fd);
  entry.empty = !entry.unreadable && size == 0;
  if (entry.empty)
    entry.empty_stamp = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                         static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  // With a status size of 4096 and 10 readable bytes the total drops by 4086.
  if (!entry.unreadable && size != entry.size) {
    // Unsigned wrap-around adds a negative difference.
    env.progress->bytes_total.fetch_add(size - entry.size);
    entry.size = size;
  }
}

void settle_size(InputEntry& entry, OpEnv& env) {
  // A followed link carries the mode of its target, so it is settled like a regular file.
  if (!entry.is_dir && !entry.is_link && size_suspect(entry.mode, entry.size))
    settle_one(entry, env);
}

void settle_sizes(std::vector<InputEntry>& entries, OpEnv& env, bool only_empty) {
  std::vector<size_t> picked;
  for (size_t i = 0; i < entries.size(); ++i) {
    const InputEntry& e = entries[i];
    if (e.is_dir || e.is_link || !size_suspect(e.mode, e.size)) continue;
    if (only_empty && e.size != 0) continue;
    picked.push_back(i);
  }
  // The picked indexes are distinct, so no two calls touch the same entry; the total they share is
  // changed by fetch_add. After a cancel the rest stay unsettled.
  for_each_parallel(picked.size(), env, [&](size_t k) {
    if (!env.progress->cancelled()) settle_one(entries[picked[k]], env);
  });
}

}  // namespace tq
