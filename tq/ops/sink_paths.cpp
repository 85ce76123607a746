// The sink's construction, the mapping of archive paths below the destination, folder
// creation, free names and the moves that put outputs in place.
#include <errno.h>
#include <limits.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "tq/core/platform.h"
#include "tq/core/unicode.h"
#include "tq/ops/extract_sink.h"
#include "tq/ops/name_filters.h"

namespace tq {

namespace {

// 32-bit FNV-1a: each byte is XORed in before the multiplication, and the unsigned product wraps
// by design. Taking bytes as unsigned char keeps values above 0x7F from being sign-extended. An
// empty string returns the start value.
uint32_t fnv1a32(const std::string& bytes) {
  uint32_t h = 0x811c9dc5u;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x01000193u;
  }
  return h;
}

// Matches exactly two bytes, a letter and a colon, so "C:" counts but "C:x" and "CC:" do not.
bool is_drive(const std::string& c) {
  return c.size() == 2 && c[1] == ':' &&
         ((c[0] >= 'A' && c[0] <= 'Z') || (c[0] >= 'a' && c[0] <= 'z'));
}

// A component too long for the destination keeps its extension and gets a hash of its
// original bytes, so two long names that differ only at the end stay apart.
std::string shortened(const std::string& component, const std::string& original, NameCount count) {
  std::string stem = component, ext;
  // The last dot decides, and the extension may have at most 16 bytes counting that dot.
  // "long.tar.gz" therefore keeps ".gz", while a longer tail after the dot is treated as part of
  // the stem.
  size_t dot = component.rfind('.');
  if (dot != std::string::npos && component.size() - dot <= 16) {
    stem = component.substr(0, dot);
    ext = component.substr(dot);
  }
  char hash[16];
  // The tilde, eight hex digits and the terminator take 10 of the 16 bytes. Hashing the original
  // rather than the cleaned component keeps names apart that became equal when control bytes
  // turned into underscores.
  std::snprintf(hash, sizeof hash, "~%08x", fnv1a32(original));
  return fit_name(stem, hash + ext, count);
}

// Callers return this value with 0 meaning success, so a failed call that left errno at 0 must
// still give something nonzero.
int errno_or_eio() { return errno != 0 ? errno : EIO; }

}  // namespace

bool SinkConfig::skips_file(const std::string& name) const {
  return (skip_mac_meta && is_mac_meta_name(name)) ||
         (skip_windows_meta && is_windows_meta_name(name));
}

// Folders are shared through DirRef, so the descriptor closes only when the last holder lets go.
// That is why ensure_dir may empty its table while other threads still write into those folders.
HeldDir::~HeldDir() {
  if (fd >= 0) ::close(fd);
}

ExtractSink::ExtractSink(const SinkConfig& config_, OpEnv& env_)
    : config(config_), env(env_), asker(env_.callbacks, static_cast<int>(config_.conflict)) {
  // full() joins with one slash, so trailing ones go: "/out//" becomes "/out". The size test
  // leaves a lone "/" in place.
  while (config.destination.size() > 1 && config.destination.back() == '/')
    config.destination.pop_back();

  // The mask can only be read by setting it, so it is changed and put back at once. It belongs to
  // the whole process: a file another thread creates between the two calls is made under 022.
  mode_t old = ::umask(022);
  ::umask(old);
  umask_bits = static_cast<uint16_t>(old & 0777);

  const bool memory_mode = static_cast<bool>(config.memory_sink);
  if (config.download_mark && !config.archive_path.empty() && !config.test_only && !memory_mode)
    mark = platform::read_download_mark(config.archive_path);

  if (!config.test_only && !memory_mode) {
    // An empty destination would make every item relative to the working folder or the
    // root: it is refused like one that cannot be made.
    if (config.destination.empty()) {
      dest_errno = ENOENT;
    } else {
      config.destination = nfc_new_dirs(config.destination);
      int fd = -1;
      // Folders and outputs are later reached from this descriptor, so they keep going to the same
      // folder even if its path is renamed. If make_path fails, fd stays -1 and errno still holds
      // its reason for the branch below.
      if (make_path(config.destination))
        fd = ::open(config.destination.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) {
        dest_dir = std::make_shared<HeldDir>(fd, false);
      } else {
        // errno is saved before the rollback, because rmdir may overwrite it. Newest folders go
        // first, so children are removed before their parents, and rmdir leaves a folder that has
        // gained content.
        dest_errno = errno != 0 ? errno : EIO;
        for (auto it = created_dirs.rbegin(); it != created_dirs.rend(); ++it)
          rmdir(it->path.c_str());
        created_dirs.clear();
        created_dir_ids.clear();
      }
    }
    if (dest_dir) {
      // How names are measured depends on the volume that holds the destination, so this waits
      // until the folder exists and is open. map_path and free_name rely on the result.
      name_count.utf16 = platform::names_in_utf16(config.destination);
      name_count.decomposed = name_count.utf16 && platform::names_decomposed(config.destination);
    }

    source_ids = config.source_ids;
    std::vector<std::string> own = config.volume_paths;
    if (own.empty() && !config.archive_path.empty()) own.push_back(config.archive_path);
    for (const std::string& p : own) {
      struct stat st;
      // For a volume given as a symbolic link, stat records the target and lstat the link itself,
      // so is_source recognises either one. For a plain file the same pair is stored twice, which
      // does not affect the search.
      if (stat(p.c_str(), &st) == 0) source_ids.emplace_back(st.st_dev, st.st_ino);
      if (lstat(p.c_str(), &st) == 0) source_ids.emplace_back(st.st_dev, st.st_ino);
    }
  }

  serious_at_start = env.report->serious();
  files_at_start = env.report->files.load();
}

ExtractSink::~ExtractSink() = default;

// True only when outputs belong on disk and the destination could not be opened. The problem is
// noted for this item, but the item is not counted as done; begin_file does that itself.
bool ExtractSink::refused_for_destination(const std::string& item_name) {
  if (config.test_only || config.memory_sink || dest_dir) return false;
  const int32_t e = dest_errno != 0 ? dest_errno : ENOENT;
  note(item_name, TQ_PROBLEM_WRITE, dir_problem(5, e) + ": " + config.destination, false, 0, e);
  return true;
}

std::string ExtractSink::full(const std::string& relative) const {
  if (relative.empty()) return config.destination;
  // The root already ends in a slash, so it is joined separately: "a" becomes "/a" and not "//a".
  if (config.destination == "/") return "/" + relative;
  return config.destination + "/" + relative;
}

bool ExtractSink::map_path(const std::string& name_in, bool is_dir, std::string& out,
                           int32_t& problem, bool& changed) const {
  // A false result with problem still 0 means the item is left out silently, as folders are in
  // flat mode; a nonzero problem means the name is refused. For example "C:/a//./b" maps to "a/b"
  // with changed set, and "/etc/x" maps to "etc/x" with changed left false.
  problem = 0;
  changed = false;
  std::string name = name_in;

  const std::string& sub = config.sub_path;
  if (!sub.empty()) {
    // With sub_path "docs", "docs/a.txt" becomes "a.txt". The byte after the prefix must be a
    // slash, so "docs2/a" does not match and goes on with its full name.
    if (name == sub) {
      name.clear();
    } else if (name.size() > sub.size() && starts_with(name, sub) && name[sub.size()] == '/') {
      name.erase(0, sub.size() + 1);
    } else if (!plainly_nfc(name)) {
      // The archive may store the prefix decomposed while the caller gave it composed.
      size_t k = 1 + static_cast<size_t>(std::count(sub.begin(), sub.end(), '/'));
      size_t pos = 0, seen = 0, end = std::string::npos;
      // Finds where the first k components of the name end, k being the number of components in
      // sub_path. For "a/b" k is 2, so in "a/b/c" the end is 3. Only that prefix is normalised for
      // the comparison; the remainder keeps its own bytes. A name with fewer than k components
      // leaves end at npos and is not cut.
      while (seen < k) {
        size_t slash = name.find('/', pos);
        ++seen;
        if (slash == std::string::npos) {
          if (seen == k) end = name.size();
          break;
        }
        if (seen == k) {
          end = slash;
          break;
        }
        pos = slash + 1;
      }
      if (end != std::string::npos && to_nfc(name.substr(0, end)) == sub)
        name = end == name.size() ? std::string() : name.substr(end + 1);
    }
  }

  std::vector<std::string> kept;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    std::string c = name.substr(start, slash - start);
    start = slash + 1;
    if (c.empty() || c == ".") continue;
    // Refused outright, even where it would stay inside as in "a/../b"; nothing is resolved. This
    // holds in flat mode too, although only the last component would be used there.
    if (c == "..") {
      problem = TQ_PROBLEM_UNSAFE_LINK;
      return false;
    }
    // Copied before the cleaning below, since shortened() hashes the bytes the archive stored.
    // Only control bytes and 0x7F are replaced; bytes from 0x80 up pass, so UTF-8 sequences stay
    // intact.
    const std::string original = c;
    for (char& ch : c) {
      unsigned char u = static_cast<unsigned char>(ch);
      if (u < 0x20 || u == 0x7F) {
        ch = '_';
        changed = true;
      }
    }
    if (name_too_long(c, name_count)) {
      c = shortened(c, original, name_count);
      changed = true;
    }
    kept.push_back(std::move(c));
  }

  // Tested after empty and "." components are gone, so "./C:/x" loses its drive as well. Only one
  // is removed: a second such component stays as an ordinary name.
  if (!kept.empty() && is_drive(kept.front())) {
    kept.erase(kept.begin());
    changed = true;
  }

  // Flat mode keeps just the last component, so "a/b/c.txt" becomes "c.txt" and folders are not
  // made at all.
  if (config.flat) {
    if (is_dir) return false;
    if (kept.empty()) {
      problem = TQ_PROBLEM_UNSAFE_LINK;
      return false;
    }
    out = kept.back();
    return true;
  }
  std::string joined;
  for (const std::string& c : kept) {
    if (!joined.empty()) joined += '/';
    joined += c;
  }
  // An empty result is valid for a folder, where it means the destination itself, but a file needs
  // a name.
  if (joined.empty() && !is_dir) {
    problem = TQ_PROBLEM_UNSAFE_LINK;
    return false;
  }
  out = std::move(joined);
  return true;
}

bool ExtractSink::map_or_note(const std::string& name, bool is_dir, std::string& mapped,
                              bool& changed) {
  int32_t problem = 0;
  // A refusal with a problem code is noted here, a silent one is not. Either way the caller still
  // has to count the item.
  if (map_path(name, is_dir, mapped, problem, changed)) return true;
  if (problem != 0) note(name, problem, "unsafe path", false, 0, 0);
  return false;
}

std::vector<uint64_t> ExtractSink::same_names(
    size_t count, const std::function<const std::string&(size_t)>& name_of) const {
  // Returns, in ascending order, the positions of items that would land on one name. Equal
  // fold_name_hash values count as equal names, so a collision may add an unrelated item but
  // cannot lose a pair whose hashes agree.
  std::vector<uint64_t> result;
  if (config.test_only || config.memory_sink || count < 2) return result;
  // With flat mode or a sub_path, map_path alters even tidy names, so the stored name cannot be
  // hashed directly.
  const bool shortcut = !config.flat && config.sub_path.empty();
  const size_t bound = name_count.utf16 && name_count.decomposed ? 127 : 255;

  // Accepts only names that map_path would return unchanged, which saves building strings for
  // them. It is stricter than needed: ".git/x" is valid but takes the slow way, because a dot at
  // the start of a component might be "." or "..". Bounding the whole name also bounds each
  // component.
  auto plain = [bound](const std::string& n) {
    if (n.empty() || n.size() > bound || (n.size() > 1 && n[1] == ':') || n.back() == '/')
      return false;
    for (size_t i = 0; i < n.size(); ++i) {
      unsigned char u = static_cast<unsigned char>(n[i]);
      if (u < 0x20 || u == 0x7F) return false;
      if ((i == 0 || n[i - 1] == '/') && (u == '.' || u == '/')) return false;
    }
    return true;
  };

  std::vector<std::pair<uint64_t, uint64_t>> keys;
  keys.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const std::string& n = name_of(i);
    if (shortcut && plain(n)) {
      keys.emplace_back(fold_name_hash(n), i);
      continue;
    }
    std::string mapped;
    int32_t problem = 0;
    bool changed = false;
    // Names that cannot be mapped never reach the disk and so cannot clash. Nothing is noted here;
    // begin_file does that when it comes to the item.
    if (!map_path(n, false, mapped, problem, changed)) continue;
    keys.emplace_back(fold_name_hash(mapped), i);
  }
  std::sort(keys.begin(), keys.end());
  // Sorting has put equal hashes side by side, so each run is one group. With hashes 5, 9, 9, 12
  // only the run of two nines is reported. The sort afterwards restores item order.
  for (size_t i = 0; i < keys.size();) {
    size_t j = i + 1;
    while (j < keys.size() && keys[j].first == keys[i].first) ++j;
    if (j - i >= 2)
      for (size_t k = i; k < j; ++k) result.push_back(keys[k].second);
    i = j;
  }
  std::sort(result.begin(), result.end());
  return result;
}

std::vector<uint32_t> ExtractSink::take_same_names(std::vector<uint32_t>& ids,
                                                   const std::vector<Item>& items) const {
  static const std::string kNone;
  // Splits ids in two: clashing ones are returned sorted, the others stay in ids in their old
  // order. An id outside items is given the empty name, which map_path refuses for a file, so it
  // stays in ids. kNone is static because the lambda returns a reference.
  std::vector<uint64_t> positions = same_names(ids.size(), [&](size_t i) -> const std::string& {
    return ids[i] < items.size() ? items[ids[i]].path : kNone;
  });
  std::vector<uint32_t> taken;
  if (positions.empty()) return taken;
  std::vector<bool> out(ids.size(), false);
  for (uint64_t p : positions) {
    out[p] = true;
    taken.push_back(ids[p]);
  }
  std::sort(taken.begin(), taken.end());
  std::vector<uint32_t> rest;
  rest.reserve(ids.size() - positions.size());
  for (size_t i = 0; i < ids.size(); ++i)
    if (!out[i]) rest.push_back(ids[i]);
  ids = std::move(rest);
  return taken;
}

bool ExtractSink::resolved_below(const std::string& path, std::string& relative) const {
  // realpath allocates: a resolved path may be longer than any fixed buffer we would pass.
  std::unique_ptr<char, decltype(&free)> dest(realpath(config.destination.c_str(), nullptr), &free);
  if (!dest) return false;
  std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
  if (!resolved) return false;
  const std::string d = dest.get(), p = resolved.get();
  // A shared prefix is not enough: "/out2/x" starts with "/out" but lies beside it, so the next
  // byte must be a slash. The root has no such separator and is handled on its own. Both paths are
  // resolved first, so a destination reached through a link compares correctly.
  if (!starts_with(p, d)) return false;
  if (d == "/") {
    relative = p.substr(1);
    return true;
  }
  if (p.size() == d.size()) {
    relative.clear();
    return true;
  }
  if (p[d.size()] != '/') return false;
  relative = p.substr(d.size() + 1);
  return true;
}

bool ExtractSink::stays_inside(const std::string& path) const {
  std::string relative;
  return resolved_below(path, relative);
}

int ExtractSink::open_dir_below(const std::string& relative, int flags) const {
  if (!dest_dir) {
    errno = dest_errno != 0 ? dest_errno : ENOENT;
    return -1;
  }
  const char* path = relative.empty() ? "." : relative.c_str();
  int fd = platform::open_beneath(dest_dir->fd, path, flags | O_DIRECTORY);
  if (fd >= 0 || (errno != ENOSYS && errno != EXDEV)) return fd;
  // No openat2 on this kernel, or a link naming an absolute place that may still lie
  // inside: resolve the path, then walk to what it names following nothing, so that a
  // link swapped in meanwhile fails the walk instead of leading out.
  std::string canonical;
  if (!resolved_below(full(relative), canonical)) {
    errno = EXDEV;
    return -1;
  }
  // The walk closes each folder after opening the next, so it starts from a duplicate and leaves
  // the shared destination descriptor open.
  int cur = ::fcntl(dest_dir->fd, F_DUPFD_CLOEXEC, 0);
  size_t start = 0;
  while (cur >= 0 && start < canonical.size()) {
    size_t slash = canonical.find('/', start);
    if (slash == std::string::npos) slash = canonical.size();
    const std::string c = canonical.substr(start, slash - start);
    start = slash + 1;
    // Folders on the way are only passed through, so O_PATH is enough for them; the last one gets
    // the flags the caller asked for.
    const bool last = start >= canonical.size();
    int next = ::openat(cur, c.c_str(),
                        (last ? flags : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // close may change errno, and the caller needs the reason openat failed.
    const int e = errno;
    ::close(cur);
    cur = next;
    errno = e;
  }
  if (cur >= 0 && canonical.empty()) {
    // The destination itself, opened the way the caller asked.
    int again = ::openat(cur, ".", flags | O_DIRECTORY | O_CLOEXEC);
    ::close(cur);
    cur = again;
  }
  return cur;
}

int32_t ExtractSink::ensure_dir(const std::string& relative, DirRef& out) {
  // Returns 0 with the folder in out, 5 with errno set when it cannot be made or opened, or 6 when
  // a link cannot be followed inside the destination. Only after 5 does errno carry meaning for
  // the caller.
  out.reset();
  if (!dest_dir) {
    errno = dest_errno != 0 ? dest_errno : ENOENT;
    return 5;
  }
  if (relative.empty()) {
    out = dest_dir;
    return 0;
  }
  {
    std::lock_guard<std::mutex> guard(dirs_lock);
    auto it = held_dirs.find(relative);
    if (it != held_dirs.end()) {
      out = it->second;
      return 0;
    }
  }
  // Every call reaches a folder below the held destination by its relative path, so the
  // kernel's limit is PATH_MAX of that path (components are held to NAME_MAX when mapped).
  if (relative.size() >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return 5;
  }
  // Collected from the deepest folder upwards until a held one is found. For "a/b/c" with "a"
  // held, missing is "a/b/c", "a/b" and cur is "a"; the loop below runs backwards, so parents come
  // first.
  std::vector<std::string> missing;
  DirRef cur = dest_dir;
  {
    std::lock_guard<std::mutex> guard(dirs_lock);
    std::string p = relative;
    for (;;) {
      auto it = held_dirs.find(p);
      if (it != held_dirs.end()) {
        cur = it->second;
        break;
      }
      missing.push_back(p);
      size_t slash = p.rfind('/');
      if (slash == std::string::npos) break;
      p.resize(slash);
    }
  }
  // Inherited downwards: once a link was followed, every folder below it is marked as reached
  // through one.
  bool passed_link = cur->through_link;
  constexpr int kHold = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const std::string& rel = *it;
    const std::string leaf = base_name(rel);
    // put_in_place holds the same lock while a name is briefly empty, so no folder can be made
    // there in between. The order is mkdir_lock first, then dirs_lock or lists_lock; taking them
    // the other way round could deadlock.
    std::lock_guard<std::mutex> guard(mkdir_lock);
    int fd = -1;
    // EEXIST is an ordinary outcome, since the folder may be older or made by another program.
    // Only a successful mkdirat leads to record_created, so folders that were already there are
    // never listed as created.
    if (mkdirat(cur->fd, leaf.c_str(), 0755) == 0) {
      fd = openat(cur->fd, leaf.c_str(), kHold);
      if (fd >= 0) record_created(CreatedDir{rel, true}, fd);
    } else if (errno != EEXIST) {
      return 5;
    }
    if (fd < 0) fd = openat(cur->fd, leaf.c_str(), kHold);
    if (fd < 0) {
      struct stat st;
      if (fstatat(cur->fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 5;
      if (!S_ISLNK(st.st_mode)) {
        errno = ENOTDIR;
        return 5;
      }
      // A link of the destination: followed only to a folder below the destination.
      fd = open_dir_below(rel, O_PATH);
      // ENOTDIR means the link leads to something that is not a folder, which is reported as 5
      // with errno; other failures to follow it become 6.
      if (fd < 0) return errno == ENOTDIR ? 5 : 6;
      if (!stays_inside(full(rel))) {
        ::close(fd);
        return 6;
      }
      passed_link = true;
    }
    auto held = std::make_shared<const HeldDir>(fd, passed_link);
    {
      std::lock_guard<std::mutex> known(dirs_lock);
      if (held_dirs.size() >= kHeldDirsMax) held_dirs.clear();  // in-use ones stay open
      held_dirs[rel] = held;
    }
    cur = std::move(held);
  }
  out = std::move(cur);
  return 0;
}

void ExtractSink::record_created(const CreatedDir& dir, int fd) {
  struct stat st;
  // Inode 0 is not taken as an identity, so such a folder is listed by path only. The descriptor
  // may be O_PATH, which cannot be used to write attributes, so the folder is reopened for reading
  // before it is marked. A failed mark is ignored.
  bool have = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_ino != 0;
  if (!mark.empty()) {
    int readable = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (readable >= 0) {
      (void)platform::put_download_mark(readable, mark);
      ::close(readable);
    }
  }
  std::lock_guard<std::mutex> guard(lists_lock);
  created_dirs.push_back(dir);
  if (have) created_dir_ids.emplace(st.st_dev, st.st_ino);
}

// The destination and its missing parents: named by the caller, so made by path.
bool ExtractSink::make_path(const std::string& path) {
  std::vector<std::string> missing;
  std::string p = path;
  // Climbs until something exists. With only "/x" present, "/x/y/z" collects "/x/y/z" and "/x/y".
  // An error other than ENOENT stops it, because the folder may exist but be out of reach. The
  // root and the working folder are taken to exist.
  for (;;) {
    struct stat st;
    if (stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
      }
      break;
    }
    if (errno != ENOENT) return false;
    missing.push_back(p);
    size_t slash = p.rfind('/');
    if (slash == std::string::npos || slash == 0) break;
    p.resize(slash);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const std::string name = nfc_name(*it);
    if (mkdir(name.c_str(), 0755) == 0) {
      int fd = ::open(name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        record_created(CreatedDir{name, false}, fd);
        ::close(fd);
      } else {
        // A folder that was made but cannot be opened is still listed, so the constructor can
        // remove it if a later step fails.
        std::lock_guard<std::mutex> guard(lists_lock);
        created_dirs.push_back(CreatedDir{name, false});
      }
      continue;
    }
    // Another program may have made the folder since the climb. That is accepted as long as the
    // name leads to a folder.
    if (errno != EEXIST) return false;
    struct stat st;
    if (stat(name.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return false;
    }
  }
  return true;
}

std::string ExtractSink::free_name(int dir, const std::string& wanted, int32_t& number) {
  // next_number remembers where the last search for this name ended, so many equal names do not
  // probe 2, 3, 4 again each time. The returned name is not reserved: callers must create it
  // exclusively and try again on EEXIST.
  int32_t start = 2;
  {
    std::lock_guard<std::mutex> guard(names_lock);
    auto it = next_number.find(wanted);
    if (it != next_number.end()) start = it->second;
  }
  int n = 0;
  auto taken = [dir](const std::string& candidate) {
    struct stat st;
    return fstatat(dir, base_name(candidate).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  };
  std::string name = unique_name(wanted, taken, name_count, start, &n);
  number = n;
  // If 2 and 3 are taken, the search returns 4 and the counter moves from 2 to 4. It is stored
  // only if the counter still stands where this search began, so progress made by another thread
  // is not undone.
  if (n > start) {
    std::lock_guard<std::mutex> guard(names_lock);
    auto it = next_number.find(wanted);
    int32_t current = it == next_number.end() ? 2 : it->second;
    if (current == start) next_number[wanted] = n;
  }
  return name;
}

void ExtractSink::took_name(const std::string& wanted, int32_t number) {
  if (number <= 0) return;
  std::lock_guard<std::mutex> guard(names_lock);
  auto it = next_number.find(wanted);
  int32_t current = it == next_number.end() ? 2 : it->second;
  // Advances only from exactly this number, so a late caller cannot pull the counter back. It is
  // also called after a lost race, which makes the next attempt look further on.
  if (current == number) next_number[wanted] = number + 1;
}

void ExtractSink::freed_name(const std::string& wanted, int32_t number) {
  if (number <= 0) return;
  std::lock_guard<std::mutex> guard(names_lock);
  auto it = next_number.find(wanted);
  // Lets a removed output's number be used again. With the counter at 5 and number 3 freed, the
  // next search begins at 3.
  if (it != next_number.end() && number < it->second) it->second = number;
}

namespace {

// move_new inside one held folder: never replaces what has the name (EEXIST), also where
// the file system cannot rename exclusively.
bool move_new_at(int dir, const std::string& from, const std::string& to) {
  if (platform::rename_exclusive_at(dir, from.c_str(), dir, to.c_str()) == 0) return true;
  if (errno != ENOTSUP && errno != EINVAL) return false;
  struct stat st;
  if (fstatat(dir, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    // linkat fails with EEXIST if the name is taken, so creating the second name and then dropping
    // the first keeps the promise not to replace. It is tried for regular files only.
    if (linkat(dir, from.c_str(), dir, to.c_str(), 0) == 0) {
      unlinkat(dir, from.c_str(), 0);
      return true;
    }
    if (errno == EEXIST) return false;
  }
  if (fstatat(dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return false;
  }
  return renameat(dir, from.c_str(), dir, to.c_str()) == 0;
}

}  // namespace

std::string ExtractSink::move_to_free_name(int dir, const std::string& from_leaf,
                                           const std::string& wanted, int32_t* number) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int32_t n = 0;
    std::string candidate = free_name(dir, wanted, n);
    if (move_new_at(dir, from_leaf, base_name(candidate))) {
      took_name(wanted, n);
      if (number) *number = n;
      return candidate;
    }
    // An empty result means failure, with errno telling why. Only a name taken in the meantime is
    // worth another attempt.
    if (errno != EEXIST) return {};
    took_name(wanted, n);
    // took_name may disturb errno, and after the last attempt the caller reads it.
    errno = EEXIST;
  }
  return {};
}

int32_t ExtractSink::put_in_place(int dir, const std::string& from, const std::string& to_path,
                                  bool keep_old) {
  const std::string to = base_name(to_path);
  // A plain rename replaces the old entry in one step, so the name is never missing. The path
  // below needs two moves, hence the lock.
  if (!keep_old) return renameat(dir, from.c_str(), dir, to.c_str()) == 0 ? 0 : errno_or_eio();
  std::lock_guard<std::mutex> guard(mkdir_lock);
  std::string aside;
  int32_t n = 0;
  struct stat st;
  if (fstatat(dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // A folder is never moved aside for a file.
    if (S_ISDIR(st.st_mode)) return EISDIR;
    aside = move_to_free_name(dir, to, to_path, &n);
    if (aside.empty()) return errno_or_eio();
  }
  if (move_new_at(dir, from, to)) return 0;
  // Saved before the undo, whose own calls may change errno. If the old file gets its name back,
  // the number it was given is free again.
  int32_t e = errno_or_eio();
  if (!aside.empty() && move_new_at(dir, base_name(aside), to)) freed_name(to_path, n);
  return e;
}

bool ExtractSink::is_source(const struct stat& st) const {
  // begin_file passes a zeroed status when the entry vanished before it could be examined; inode 0
  // must not match a source.
  if (st.st_ino == 0) return false;
  FileId id(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
  return std::find(source_ids.begin(), source_ids.end(), id) != source_ids.end();
}

tq_conflict_action ExtractSink::source_conflict() {
  tq_conflict_action a;
  // The archive's own files are never replaced or moved aside: a settled stop or skip is
  // respected, and any other answer, or none yet, becomes keep both. The user is not asked.
  if (!asker.settled(a)) return TQ_CONFLICT_KEEP_BOTH;
  if (a == TQ_CONFLICT_STOP || a == TQ_CONFLICT_SKIP) return a;
  return TQ_CONFLICT_KEEP_BOTH;
}

void ExtractSink::report_source_kept(const std::string& item_name, const std::string& path) {
  env.report->add(item_name, TQ_PROBLEM_NOTE, base_name(path), false, TQ_ENTRY_RENAMED, 0);
}

}  // namespace tq
