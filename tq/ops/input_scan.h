// Turning the paths a caller names for a new archive (or an addition) into one flat,
// ordered list of inputs, and the small input-file helpers the writers use afterwards:
// opening, reading one byte, the readable size and settling sizes that a status got wrong.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tq/ops/c_types.h"

namespace tq {

struct OpEnv;

// What size settling saw of a file it found empty; the writer stores such a file as empty
// without opening it again when a fresh status still shows exactly this.
struct EmptyStamp {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t size = UINT64_MAX;  // all ones: no stamp taken
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  bool taken() const { return size != UINT64_MAX; }
  bool matches(const struct stat& st) const;
};

// One file, folder or stored link found by the scan.
struct InputEntry {
  std::string disk_path;
  std::string archive_name;  // '/'-separated, no leading '/'
  bool is_dir = false;
  bool is_link = false;      // stored as a link (only when links are kept)
  std::string link_target;
  uint64_t size = 0;         // status size, the target length of a link, 0 for folders
  int64_t mtime = 0;         // whole seconds
  uint32_t mode = 0;         // of the target for a followed link
  bool replaces = false;     // set by additions: replaces existing items
  bool unreadable = false;   // size settling could not open or read it
  bool empty = false;        // size settling read it and found no bytes
  EmptyStamp empty_stamp;
};

struct ScanOptions {
  bool mac_cleanup = false;  // leave out macOS metadata children, names in NFC
  bool keep_links = false;   // store links as links instead of following them
  bool skip_hidden = false;  // leave out children starting with '.'
  std::string prefix;        // folder inside the archive for the top-level inputs
  std::vector<std::string> patterns;  // exclusion patterns for children
  bool rename_duplicates = false;     // clashing top-level names get a free variant
  // Files this operation writes or replaces: never taken as inputs.
  std::map<std::pair<uint64_t, uint64_t>, std::string> outputs;

  // The clean-up, link, hidden-name, rename and exclusion settings of a creation or
  // addition; no prefix and no outputs yet.
  static ScanOptions from(const tq_create_options& options);
  void set_outputs(const std::vector<std::string>& paths);
  bool is_output(const std::string& path, const struct stat& status) const;
};

// Appends the entries of every path to out. 0, 1 cancelled, 2 an input or a top-level
// folder could not be read, 9 duplicate top-level names (then nothing is appended).
tq_result scan_inputs(const std::vector<std::string>& paths, const ScanOptions& options,
                      OpEnv& env, std::vector<InputEntry>& out);

// For each name of one folder: empty when it is kept, the free name given to a later
// duplicate otherwise.
std::vector<std::string> renamed_in_folder(const std::vector<std::string>& names,
                                           const std::function<bool(size_t)>& is_folder);

// Opens a regular file for reading (links followed) and takes its status; -1 with errno
// (EINVAL for anything but a regular file).
int open_input(const std::string& path, struct stat& status);
// A byte can be read at that offset.
bool data_at(int fd, uint64_t offset);
// The size that can really be read; a status size of whole 4096-byte blocks is not trusted.
// 0, or -1 with errno.
int real_size(int fd, const struct stat& status, uint64_t& size);

void settle_one(InputEntry& entry, OpEnv& env);
// settle_one for a regular file whose size is a whole number of 4096-byte blocks.
void settle_size(InputEntry& entry, OpEnv& env);
// The same for many entries in parallel; with only_empty just those of size 0.
void settle_sizes(std::vector<InputEntry>& entries, OpEnv& env, bool only_empty);

}  // namespace tq
