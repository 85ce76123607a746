// The output side of extraction, shared by every format: maps item paths below the
// destination, resolves clashes with what is on disk, writes files, makes folders, defers
// links to the end and records every problem in the operation's report. In memory mode
// the bytes go to a callback instead and nothing touches the file system.
#pragma once
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tq/core/callbacks.h"
#include "tq/core/names.h"
#include "tq/core/output_place.h"
#include "tq/core/time_convert.h"  // kNoTime
#include "tq/ops/archive.h"
#include "tq/ops/op_env.h"

namespace tq {

// Called with the item's index, a malloc'd block the callee then owns (null for an
// empty item) and its size; false stops the operation.
using MemorySink = std::function<bool(uint32_t index, uint8_t* data, uint64_t size)>;

struct SinkConfig {
  std::string destination;
  uint32_t conflict = 0;  // tq_conflict_action fixed for every clash; 0 asks
  bool flat = false;
  std::string sub_path;  // NFC, without leading or trailing '/'
  bool download_mark = true;
  bool keep_mode = true;
  bool keep_times = true;
  bool skip_mac_meta = true;
  bool skip_windows_meta = false;
  bool test_only = false;
  std::string archive_path;
  std::vector<std::string> volume_paths;  // empty: archive_path stands for them
  std::vector<FileId> source_ids;
  bool allow_unsafe_links = false;
  MemorySink memory_sink;
  uint64_t memory_limit = 0;  // memory mode: largest item accepted, 0 for none

  bool skips_file(const std::string& name) const;
};

struct SinkItem {
  std::string name;
  uint64_t size = 0;
  int64_t mtime = kNoTime;
  uint32_t mode = 0;  // only the low nine bits are used; 0 for none
  bool is_dir = false;
  bool is_link = false;
  bool reuse_answer = false;
  bool shared_name = false;
  bool report_flag = false;
  uint32_t report_flags = 0;
  int32_t index = -1;
};

// A folder the sink made or entered, held open (O_PATH) so that later work in it does not
// depend on what its name leads to by then: a folder swapped for a link by someone else
// cannot redirect a write.
struct HeldDir {
  HeldDir(int fd_, bool through_link_) : fd(fd_), through_link(through_link_) {}
  ~HeldDir();
  HeldDir(const HeldDir&) = delete;
  HeldDir& operator=(const HeldDir&) = delete;

  const int fd;
  const bool through_link;  // reached through a link inside the destination
};
using DirRef = std::shared_ptr<const HeldDir>;

class ExtractSinkTestPeer;

// Test seam: when not 0, every write into a file on disk fails with this errno (a disk
// cannot be filled safely by a test).
extern std::atomic<int32_t> sink_write_fault;

// One output in progress, from begin_file to end_file or abort_file. A format hands it
// bytes; where they land is the sink's business.
class OutFile {
 public:
  OutFile() = default;
  ~OutFile();
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;

  bool write(const void* data, size_t n);
  bool skip(uint64_t n);  // a hole of n zero bytes
  bool restart();

  std::string shown_name;
  uint64_t written = 0;
  int32_t error = 0;
  bool memory = false;
  bool too_large = false;
  uint8_t* buffer = nullptr;
  uint64_t size = 0;
  uint64_t capacity = 0;
  uint64_t limit = 0;
  int32_t index = -1;
  const std::atomic<uint8_t>* cancel = nullptr;

 private:
  friend class ExtractSink;
  friend class ExtractSinkTestPeer;

  bool grow(uint64_t needed);
  bool append_memory(const void* data, uint64_t n);

  int32_t fd = -1;
  DirRef dir;              // the folder the output is made in
  std::string final_path;  // for the report and the registry of unfinished files
  std::string final_leaf;  // its name inside dir
  std::string temp_path;   // set when an existing entry is replaced
  std::string temp_leaf;
  bool keep_old = false;
  bool source_kept = false;
  std::string wanted_path;  // answer 3: the wanted path whose number was taken
  int32_t number = 0;
  bool trailing_hole = false;
  uint16_t mode = 0644;
};

class ExtractSink {
 public:
  struct DirMeta {
    std::string path;
    int64_t mtime = kNoTime;
    uint32_t mode = 0;
  };
  struct LinkMeta {
    std::string path;
    std::string name;
    std::string target;
    int64_t mtime = kNoTime;
    int32_t problem = 0;
    std::string detail;
    uint64_t hash = 0;
  };

  ExtractSink(const SinkConfig& config, OpEnv& env);
  ~ExtractSink();
  ExtractSink(const ExtractSink&) = delete;
  ExtractSink& operator=(const ExtractSink&) = delete;

  // Paths and names.
  bool map_path(const std::string& name, bool is_dir, std::string& out, int32_t& problem,
                bool& changed) const;
  std::vector<uint64_t> same_names(size_t count,
                                   const std::function<const std::string&(size_t)>& name_of) const;
  std::vector<uint32_t> take_same_names(std::vector<uint32_t>& ids,
                                        const std::vector<Item>& items) const;
  bool stays_inside(const std::string& full_path) const;
  void took_name(const std::string& wanted, int32_t number);
  void freed_name(const std::string& wanted, int32_t number);
  bool is_source(const struct stat& status) const;
  tq_conflict_action source_conflict();
  void report_source_kept(const std::string& item_name, const std::string& path);

  // Files.
  int32_t begin_file(const SinkItem& item, std::unique_ptr<OutFile>& out);
  std::string end_file(std::unique_ptr<OutFile> output, const SinkItem& item, int32_t problem,
                       const std::string& detail, int32_t* error_out);
  std::string end_memory(std::unique_ptr<OutFile> output, const SinkItem& item, int32_t problem,
                         const std::string& detail, int32_t* error_out);
  void abort_file(std::unique_ptr<OutFile> output);
  void close_file(OutFile& output, const SinkItem& item);
  void report(const std::string& item_name, int32_t problem, const std::string& detail,
              bool flag = false, uint32_t flags = 0);
  void drop_link(const std::string& path);

  // Folders, links and the end.
  void add_dir(const SinkItem& item);
  void add_symlink(const SinkItem& item, const std::string& target, int32_t problem,
                   const std::string& detail);
  int32_t finish();
  bool through_link(const std::string& link_path, const std::string& target, bool check_disk);
  void refuse_link(const std::string& item_name, const std::string& target);
  static std::string shown_target(const std::string& target);

  const SinkConfig& configuration() const { return config; }
  const std::string& destination() const { return config.destination; }
  NameCount names() const { return name_count; }

  // Set by the users of the sink.
  int32_t stream_problem = 0;
  std::string stream_problem_detail;
  std::function<bool()> source_intact;
  // Why the destination is missing (empty, or could not be made): every item is refused.
  int32_t dest_errno = 0;
  // ENOSPC or EDQUOT once a write, a folder or a file failed so: the extraction stops, every
  // format alike, and items handed over later are refused without a report of their own.
  bool disk_full() const { return full_errno.load(std::memory_order_relaxed) != 0; }
  int32_t disk_full_errno() const { return full_errno.load(); }

 private:
  friend class ExtractSinkTestPeer;
  std::atomic<int32_t> full_errno{0};
  static constexpr size_t kHeldDirsMax = 256;  // descriptors kept for folders met again

  struct CreatedDir {
    std::string path;  // relative below the destination, else (its own parents) full
    bool below = true;
  };

  // Every path operation below works on held folder descriptors, never on joined strings.
  std::string full(const std::string& relative) const;
  // The folder and its missing parents below the destination: 0 with the folder held,
  // 5 with errno, 6 when a link on the way leads outside.
  int32_t ensure_dir(const std::string& relative, DirRef& out);
  // A folder below the destination by its relative path, never leaving it.
  int open_dir_below(const std::string& relative, int flags) const;
  // The path below the destination that a full path resolves to; false when outside.
  bool resolved_below(const std::string& full_path, std::string& relative) const;
  void record_created(const CreatedDir& dir, int fd);
  bool make_path(const std::string& full_path);
  bool refused_for_destination(const std::string& item_name);
  std::string free_name(int dir, const std::string& wanted, int32_t& number);
  std::string move_to_free_name(int dir, const std::string& from_leaf, const std::string& wanted,
                                int32_t* number);
  // Moves from_leaf onto the name of to_path (a full path in the same held folder).
  int32_t put_in_place(int dir, const std::string& from_leaf, const std::string& to_path,
                       bool keep_old);

  void note(const std::string& item_name, int32_t problem, const std::string& detail, bool flag,
            uint32_t flags, int32_t error);
  // map_path that notes an unsafe path; false when the item is not to be placed.
  bool map_or_note(const std::string& name, bool is_dir, std::string& mapped, bool& changed);
  void count_done();
  void cannot_create(const std::string& item_name, int error);
  bool cancelled() const;
  void set_cancel();
  int32_t size_check(OutFile& output, const SinkItem& item);
  void apply_meta_fd(OutFile& output, const SinkItem& item);
  bool placed_by_us(int dir, const std::string& leaf);
  void forget_placed(const struct stat& gone);
  void create_link(const LinkMeta& link);
  void apply_dir_meta(const DirMeta& dir);
  void remove_created_dirs();

  std::mutex lock;
  SinkConfig config;
  OpEnv& env;
  ConflictAsker asker;
  std::string mark;
  DirRef dest_dir;  // null without a destination on disk
  std::mutex dirs_lock;
  std::unordered_map<std::string, DirRef> held_dirs;
  std::mutex mkdir_lock;
  std::mutex lists_lock;
  std::vector<DirMeta> dir_metas;
  std::vector<LinkMeta> link_metas;
  std::unordered_set<uint64_t> link_hashes;
  std::vector<CreatedDir> created_dirs;
  std::set<FileId> created_dir_ids;
  std::mutex names_lock;
  std::unordered_map<std::string, int32_t> next_number;
  std::mutex placed_lock;
  std::set<FileId> placed_ids;
  std::vector<FileId> source_ids;
  NameCount name_count{true, false};
  uint16_t umask_bits = 0;
  uint64_t serious_at_start = 0;
  uint64_t files_at_start = 0;
};

std::string too_large_detail(uint64_t limit);
std::string dir_problem(int32_t r, int32_t e);

}  // namespace tq
