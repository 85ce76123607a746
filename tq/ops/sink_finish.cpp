// Folders, links and the end of an extraction. Links wait until every file is written, so
// no file of the archive is ever written through a link the archive itself brought.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "tq/core/files.h"
#include "tq/core/unicode.h"
#include "tq/ops/extract_sink.h"
#include "tq/ops/name_filters.h"

namespace tq {

namespace {

// Neighbouring, leading and closing separators give empty parts, and an empty text gives one; the
// callers in this file skip them.
std::vector<std::string> split(const std::string& text, bool backslash_too) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : text) {
    if (c == '/' || (backslash_too && c == '\\')) {
      parts.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(std::move(cur));
  return parts;
}

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

}  // namespace

void ExtractSink::add_dir(const SinkItem& item) {
  if (disk_full() && !config.memory_sink) return;
  count_done();
  if (config.memory_sink || (config.skip_mac_meta && is_mac_meta_name(item.name))) return;
  if (refused_for_destination(item.name)) return;
  std::string mapped;
  bool changed = false;
  if (!map_or_note(item.name, true, mapped, changed)) return;
  env.report->dirs.fetch_add(1);
  if (config.test_only || mapped.empty()) return;
  DirRef held;
  int32_t r = ensure_dir(mapped, held);
  if (r != 0) {
    // errno belongs to result 5 alone, and is read at once, before another call can change it.
    int32_t e = r == 5 ? errno : 0;
    note(item.name, r, dir_problem(r, e), false, 0, e);
    return;
  }
  if (held->through_link) return;  // not ours to change
  // Time and mode are just noted here. Every entry made in a folder later changes its modification
  // time, so finish() applies them after the links.
  std::lock_guard<std::mutex> guard(lists_lock);
  dir_metas.push_back(DirMeta{mapped, item.mtime, item.mode});
}

// Judges the target by its text alone and queues the link. finish() then creates it or, in a test
// run, checks it against the names of the other links.
void ExtractSink::add_symlink(const SinkItem& item, const std::string& target, int32_t problem,
                              const std::string& detail) {
  if (disk_full() && !config.memory_sink) return;
  count_done();
  if (config.memory_sink) {
    note(item.name, TQ_PROBLEM_UNSUPPORTED, "not read into memory: a hard link to a symbolic link",
         false, 0, 0);
    return;
  }
  if (config.skip_mac_meta && is_mac_meta_name(item.name)) return;
  if (refused_for_destination(item.name)) return;
  std::string mapped;
  bool changed = false;
  if (!map_or_note(item.name, false, mapped, changed)) return;
  const uint64_t hash = fold_name_hash(mapped);
  {
    // Recorded before the target is judged, so the name of a link refused below still counts as a
    // link when through_link() examines others.
    std::lock_guard<std::mutex> guard(lists_lock);
    link_hashes.insert(hash);
  }

  std::string refusal;
  bool climbs = false;
  if (!target.empty() && !(config.test_only && config.allow_unsafe_links)) {
    // Refused even where unsafe links are allowed: symlinkat() takes a C string and would silently
    // cut the target at the NUL.
    if (target.find('\0') != std::string::npos) {
      refusal = "unsafe link: NUL byte in the target";
    } else if (!config.allow_unsafe_links) {
      if (target[0] == '/' || target[0] == '\\' ||
          (target.size() >= 2 && target[1] == ':' && is_letter(target[0]))) {
        refusal = "unsafe link: absolute target: " + shown_target(target);
      } else {
        // The number of folders above the link. For "a/b/link" it is 2: "../../x" goes 2, 1, 0 and
        // stays inside, while a third ".." finds 0 and leaves.
        const int64_t depth = std::count(mapped.begin(), mapped.end(), '/');
        // Backslashes count as separators too, in case the link is read on Windows.
        auto leaves = [&](bool backslash_too) {
          int64_t d = depth;
          for (const std::string& c : split(target, backslash_too)) {
            if (c.empty() || c == ".") continue;
            if (c == "..") {
              // Set just in the pass that splits at '/' alone, since through_link() splits the
              // target the same way.
              if (!backslash_too) climbs = true;
              if (d < 1) return true;
              --d;
            } else {
              ++d;
            }
          }
          return false;
        };
        if (leaves(true) || leaves(false))
          refusal = "unsafe link: points outside the folder: " + shown_target(target);
      }
    }
  }
  if (!refusal.empty()) {
    note(item.name, TQ_PROBLEM_UNSAFE_LINK, refusal, false, 0, 0);
    return;
  }
  if (target.empty()) {
    note(item.name, TQ_PROBLEM_NOT_EXTRACTED, "link target missing", false, 0, 0);
    return;
  }
  // Counted when queued; refuse_link() takes the count back if the later check fails.
  env.report->files.fetch_add(1);
  // A test run creates nothing, so it queues just the links that still need through_link(): those
  // with a ".." in the target.
  if (!config.test_only || (climbs && !config.allow_unsafe_links)) {
    LinkMeta link{mapped, item.name, target, item.mtime, problem, detail, hash};
    // A problem of the link's own wins; otherwise it takes over the one recorded for the stream.
    if (problem == 0) {
      link.problem = stream_problem;
      link.detail = stream_problem_detail;
    }
    std::lock_guard<std::mutex> guard(lists_lock);
    link_metas.push_back(std::move(link));
  }
}

// Keeps at most 200 bytes and does not split a UTF-8 character: when byte 200 is a continuation
// byte, the cut moves back to the start of that character.
std::string ExtractSink::shown_target(const std::string& target) {
  if (target.size() <= 200) return target;
  size_t cut = 200;
  while (cut > 0 && (static_cast<unsigned char>(target[cut]) & 0xC0) == 0x80) --cut;
  return target.substr(0, cut) + "...";
}

// Counting ".." in the text is right only while each step up returns to the folder the text names.
// After a link, the system goes to the parent of the link's target instead. For "a/l" with target
// "b/../x", where "a/b" is a link, the first step sets passed and the ".." answers true. With
// check_disk the entries on disk are examined too, not just the archive's link names.
bool ExtractSink::through_link(const std::string& link_path, const std::string& target,
                               bool check_disk) {
  // Linux makes no symbolic link with a target of 4096 bytes or more, so there is nothing to
  // follow; symlinkat() reports the failure later.
  if (target.size() >= 4096) return false;
  const std::vector<std::string> parts = split(target, false);
  size_t last_up = parts.size();
  for (size_t i = 0; i < parts.size(); ++i)
    if (parts[i] == "..") last_up = i;
  // Without a ".." nothing goes back up, and the text check has already been made.
  if (last_up == parts.size()) return false;

  std::vector<std::string> stack;
  for (std::string& c : split(dir_name(link_path), false))
    if (!c.empty()) stack.push_back(std::move(c));

  // Compares hashes of folded names, so two names that share a hash both count as links; such a
  // collision can only refuse more.
  auto is_link_here = [this](const std::string& rel) {
    std::lock_guard<std::mutex> guard(lists_lock);
    return link_hashes.count(fold_name_hash(rel)) != 0;
  };
  bool passed = false;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& c = parts[i];
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      // An empty stack means the step would leave the destination.
      if (passed || stack.empty()) return true;
      const std::string cur = join(stack);
      // Catches the folders of the link's own path as well, which were put on the stack without
      // being examined.
      if (is_link_here(cur)) return true;
      if (check_disk) {
        struct stat st;
        // Going up demands a real folder on disk. A missing one is refused too, because a link
        // could still appear under that name.
        if (!dest_dir || fstatat(dest_dir->fd, cur.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode))
          return true;
      }
      stack.pop_back();
      continue;
    }
    stack.push_back(c);
    if (!passed && i < last_up) {
      const std::string cur = join(stack);
      if (is_link_here(cur)) {
        passed = true;
      } else if (check_disk) {
        struct stat st;
        // A missing entry does not set passed; if a ".." follows it directly, the test above
        // refuses it.
        passed = dest_dir &&
                 fstatat(dest_dir->fd, cur.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISLNK(st.st_mode);
      }
    }
  }
  return false;
}

void ExtractSink::refuse_link(const std::string& item_name, const std::string& target) {
  note(item_name, TQ_PROBLEM_UNSAFE_LINK,
       "unsafe link: goes back up through or after a link, or through a missing folder: " +
           shown_target(target),
       false, 0, 0);
  env.report->files.fetch_sub(1);
}

// Makes one queued link. The folder is opened first, the target checked again, and whatever holds
// the name is settled into the flags below; these choose between the link's own name, a free one,
// or a temporary one moved into place. Calls on the entry use the held folder descriptor and the
// leaf name, so a parent exchanged meanwhile does not redirect them.
void ExtractSink::create_link(const LinkMeta& link) {
  const std::string path = full(link.path);
  const std::string leaf = base_name(link.path);
  const std::string folder = dir_name(link.path);
  DirRef held;
  int32_t r = ensure_dir(folder, held);
  if (r != 0) {
    int32_t e = r == 5 ? errno : 0;
    note(link.name, r, dir_problem(r, e), false, 0, e);
    return;
  }
  // Done after ensure_dir(), since a ".." out of a folder that does not exist yet would be
  // refused. Links made earlier in the same loop are on disk by now and are seen.
  if (!config.allow_unsafe_links && through_link(link.path, link.target, true)) {
    refuse_link(link.name, link.target);
    return;
  }

  bool replace = false, keep_old = false, beside = false, source_kept = false;
  bool use_free = false;
  tq_conflict_action settled;
  const bool has_settled = asker.settled(settled);
  const int dir = held->fd;
  struct stat st;
  // When nothing has the name, every flag stays false and the link is made directly under it.
  if (fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!has_settled && S_ISREG(st.st_mode)) {
      // The entry may have changed since fstatat(): O_NOFOLLOW rejects a link, and O_NONBLOCK
      // keeps a pipe from hanging the open. If the probe fails, the first result stands.
      int fd = openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      struct stat probed;
      if (fd >= 0 && read_side_fstat(fd, path, probed) == 0 && S_ISREG(probed.st_mode))
        st = probed;
      if (fd >= 0) close(fd);
    }
    const bool own = is_source(st);
    const bool folder_there = S_ISDIR(st.st_mode);
    tq_conflict_info info{};
    info.existing_path = path.c_str();
    info.item_name = link.name.c_str();
    info.item_size = 0;
    info.item_mtime = link.mtime;
    info.existing_size = static_cast<uint64_t>(st.st_size);
    info.existing_mtime = st.st_mtime;
    info.existing_is_folder = folder_there;
    // An entry that is one of the sources being read is not put to the asker; source_conflict()
    // decides.
    const tq_conflict_action answer = own ? source_conflict() : asker.ask(info, false);
    source_kept = own && answer == TQ_CONFLICT_KEEP_BOTH;
    if (answer == TQ_CONFLICT_STOP) {
      set_cancel();
      return;
    }
    // A link does not take the place of a folder, whether by replacing it or by moving it aside.
    if (folder_there && (answer == TQ_CONFLICT_REPLACE || answer == TQ_CONFLICT_MOVE_ASIDE)) {
      note(link.name, TQ_PROBLEM_WRITE, "a folder with the same name exists", false, 0, 0);
      return;
    }
    // A link with a problem may replace just what placed_by_us() accepts. Anything else keeps its
    // name, and the link goes beside it under a free one.
    if (answer == TQ_CONFLICT_REPLACE && link.problem != 0) {
      if (placed_by_us(dir, leaf)) {
        replace = true;
      } else {
        // If the same link is already there, a second copy beside it would be pointless.
        // readlinkat() adds no NUL, so the length is compared too, and a completely filled buffer
        // counts as cut off.
        if (S_ISLNK(st.st_mode)) {
          std::string there(4096, '\0');
          ssize_t n = readlinkat(dir, leaf.c_str(), there.data(), there.size());
          if (n >= 0 && static_cast<size_t>(n) < there.size() &&
              there.compare(0, static_cast<size_t>(n), link.target) == 0 &&
              static_cast<size_t>(n) == link.target.size())
            return;
        }
        use_free = true;
        beside = true;
      }
    } else if (answer == TQ_CONFLICT_REPLACE || answer == TQ_CONFLICT_MOVE_ASIDE) {
      replace = true;
      keep_old = answer == TQ_CONFLICT_MOVE_ASIDE;
    } else if (answer == TQ_CONFLICT_KEEP_BOTH) {
      use_free = true;
    } else {
      note(link.name, TQ_PROBLEM_SKIPPED, "exists", false, 0, 0);
      return;
    }
  }

  std::string made = path;
  int32_t number = 0;
  int rc = -1;
  if (replace) {
    // The link is made under a temporary name first, so the old entry stays until the new one
    // exists. Just a name collision is worth another try, up to 20 in all.
    for (int attempt = 0; attempt < 20; ++attempt) {
      made = temp_name(path, ".tqpart-");
      rc = symlinkat(link.target.c_str(), dir, base_name(made).c_str());
      if (rc == 0 || errno != EEXIST) break;
    }
  } else {
    if (use_free) made = free_name(dir, path, number);
    rc = symlinkat(link.target.c_str(), dir, base_name(made).c_str());
  }
  const std::string made_leaf = base_name(made);
  if (rc != 0) {
    // Saved first, as the calls that follow may overwrite errno.
    int e = errno;
    // EEXIST means someone else took the free name in between, so it is recorded as used although
    // this link did not get it.
    if (use_free && e == EEXIST) took_name(path, number);
    note(link.name, TQ_PROBLEM_WRITE, std::string("cannot create link: ") + strerror(e), false, 0,
         0);
    return;
  }
  if (use_free) took_name(path, number);
  if (source_kept) note(link.name, TQ_PROBLEM_NOTE, base_name(made), false, TQ_ENTRY_RENAMED, 0);
  if (beside) {
    note(link.name, TQ_PROBLEM_NOTE, base_name(made), false, 0, 0);
    note(link.name, link.problem, link.detail, false, 0, 0);
  }
  // Both access and modification time are set, on the link itself and not on its target. A failure
  // is ignored.
  if (config.keep_times && link.mtime != kNoTime) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(link.mtime);
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    utimensat(dir, made_leaf.c_str(), ts, AT_SYMLINK_NOFOLLOW);
  }
  // Device and inode identify the link for later conflicts. They are taken under the temporary
  // name, which is enough because a rename keeps both.
  if (link.problem != 0) {
    struct stat made_st;
    if (fstatat(dir, made_leaf.c_str(), &made_st, AT_SYMLINK_NOFOLLOW) == 0) {
      std::lock_guard<std::mutex> guard(placed_lock);
      placed_ids.insert(FileId(made_st.st_dev, made_st.st_ino));
    }
  }
  if (replace) {
    // Examined before the exchange, because afterwards the leaf name belongs to the new link. The
    // id of a replaced entry is forgotten, since the system may give its inode to another file.
    struct stat old_st;
    const bool had_old = fstatat(dir, leaf.c_str(), &old_st, AT_SYMLINK_NOFOLLOW) == 0;
    int32_t e = put_in_place(dir, made_leaf, path, keep_old);
    if (e == 0 && had_old && !keep_old) forget_placed(old_st);
    if (e != 0) {
      note(link.name, TQ_PROBLEM_WRITE, std::string("cannot replace: ") + strerror(e), false, 0, 0);
      // Removes the temporary link, which would otherwise stay beside the old entry.
      unlinkat(dir, made_leaf.c_str(), 0);
    }
  }
}

void ExtractSink::apply_dir_meta(const DirMeta& dir) {
  // A mode without permission bits counts as not given.
  const bool perm = config.keep_mode && (dir.mode & 0777) != 0;
  const bool times = config.keep_times && dir.mtime != kNoTime;
  if (!perm && !times) return;
  // Resolved again below the destination: a folder swapped for a link meanwhile is not
  // followed out of it.
  int fd = open_dir_below(dir.path, O_RDONLY);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    // The path decides just when the file system gives inode 0, which identifies nothing.
    auto named = [&dir](const CreatedDir& c) { return c.below && c.path == dir.path; };
    const bool ours = st.st_ino != 0
                          ? created_dir_ids.count(FileId(st.st_dev, st.st_ino)) != 0
                          : std::any_of(created_dirs.begin(), created_dirs.end(), named);
    // A folder that was there before keeps its own mode and times. For one of ours, mode 0775
    // under umask 022 becomes 0755, and 0444 becomes 0744.
    if (ours) {
      // The owner keeps full access, so later runs can still write and remove inside.
      if (perm) fchmod(fd, static_cast<mode_t>(0700 | (dir.mode & 077 & ~umask_bits)));
      if (times) {
        struct timespec ts[2];
        ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(dir.mtime);
        ts[0].tv_nsec = ts[1].tv_nsec = 0;
        futimens(fd, ts);
      }
    }
  }
  close(fd);
}

// Goes through the list backwards, so folders made inside others are tried before their parents.
// Removal fails on a folder that is not empty, so whatever holds files stays; the results are
// ignored for that reason.
void ExtractSink::remove_created_dirs() {
  for (auto it = created_dirs.rbegin(); it != created_dirs.rend(); ++it) {
    if (!it->below) {
      rmdir(it->path.c_str());  // the destination and the parents made for it
      continue;
    }
    if (!stays_inside(full(it->path))) continue;
    const std::string parent = dir_name(it->path);
    // O_PATH is enough for a descriptor that just anchors unlinkat(), and needs no read permission
    // on the folder.
    int fd = open_dir_below(parent, O_PATH);
    if (fd < 0) continue;
    unlinkat(fd, base_name(it->path).c_str(), AT_REMOVEDIR);
    close(fd);
  }
}

// Runs once all items are in. The order matters: links first, then the folders' modes and times,
// then the removal of folders left empty, and the result last so that it counts the problems noted
// on the way.
int32_t ExtractSink::finish() {
  env.progress->state.store(TQ_STATE_FINISHING);
  // Cancellation outranks errors. The report may already hold problems from before, so just an
  // increase over serious_at_start counts.
  auto result = [this] {
    env.progress->state.store(TQ_STATE_DONE);
    if (cancelled()) return TQ_CANCELLED;
    return env.report->serious() > serious_at_start ? TQ_FINISHED_WITH_ERRORS : TQ_OK;
  };
  if (config.memory_sink) return result();

  const bool stopped = cancelled();
  if (config.test_only && !stopped && !config.allow_unsafe_links) {
    // Waits until here because a link can be refused on account of another that came later in the
    // archive. Nothing was written, so the disk is not consulted.
    for (const LinkMeta& link : link_metas)
      if (through_link(link.path, link.target, false)) refuse_link(link.name, link.target);
  }
  if (!config.test_only && !stopped) {
    {
      std::lock_guard<std::mutex> guard(dirs_lock);
      held_dirs.clear();
    }
    // Links with the same path keep their archive order, so the later one meets the earlier as an
    // existing entry.
    std::stable_sort(link_metas.begin(), link_metas.end(),
                     [](const LinkMeta& a, const LinkMeta& b) { return a.path < b.path; });
    for (const LinkMeta& link : link_metas) {
      // A stop answered in create_link() ends just this loop; the folders below still get their
      // modes and times.
      if (cancelled()) break;
      create_link(link);
    }
    // Deepest first: "a/b/c" with two slashes, then "a/b", then "a".
    std::sort(dir_metas.begin(), dir_metas.end(), [](const DirMeta& a, const DirMeta& b) {
      auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
      const auto da = depth(a.path), db = depth(b.path);
      if (da != db) return da > db;
      return a.path > b.path;
    });
    for (const DirMeta& dir : dir_metas) apply_dir_meta(dir);
  }
  // Cleans up after a cancelled run, or one that counted no new file and had a serious problem. An
  // archive of empty folders that raised none keeps them.
  if (!config.test_only && (cancelled() || (env.report->files.load() == files_at_start &&
                                            env.report->serious() > serious_at_start)))
    remove_created_dirs();
  return result();
}

}  // namespace tq
