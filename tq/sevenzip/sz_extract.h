// The state of one extraction or test through the plug-in, shared by the passes, their
// callbacks, the writer pool and the hard-link step.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tq/ops/extract_sink.h"
#include "tq/ops/op_env.h"
#include "tq/sevenzip/sz_archive.h"
#include "tq/sevenzip/sz_password.h"
#include "tq/sevenzip/sz_pool.h"

namespace tq {

constexpr const char* kSourceChanged =
    "the archive was changed by another program while it was being read";

}  // namespace tq

namespace tq::sz {

// Test seam: when not 0, a buffered entry moves to a file of its own once it would hold
// more than this many bytes, in place of 2 MiB (the library here never delivers more than
// an entry's listed size).
extern std::atomic<uint64_t> buffer_move_at;

// Bytes hard links may copy in one operation, by the archive's size: a small archive of
// many links to one big entry must not fill the disk.
uint64_t link_budget(uint64_t archive_size);

// Outcome marks.
enum : uint8_t { kUnreached = 0, kFinished = 1, kWrongPassword = 2, kDoubtful = 3 };

struct ExtractJob {
  struct Written {
    std::string path;
    uint32_t device = 0;
    uint64_t inode = 0;
  };

  ExtractJob(SevenZipArchive& archive, ExtractSink& sink, OpEnv& env, PasswordBook& book,
             const std::vector<std::string>* names);
  ExtractJob(const ExtractJob&) = delete;
  ExtractJob& operator=(const ExtractJob&) = delete;

  // The entry's output name: the caller's list, else the archive's item path.
  std::string path(uint32_t handler) const;
  // The name an entry is reported and written under: a hard link's while it stands in.
  uint32_t shown(uint32_t handler) const;
  // Records a file written for an entry some hard link copies.
  void wrote(uint32_t handler, const std::string& path);

  SevenZipArchive& archive;
  ExtractSink& sink;
  OpEnv& env;
  // Members are released in reverse order: the pool before the written files it records.
  PwState password;
  const std::vector<std::string>* names;
  bool test_mode;
  std::vector<uint8_t> selected, outcome, doubt, abandoned;
  std::unordered_set<uint32_t> verified_blocks;
  std::unordered_map<uint32_t, Written> written;
  std::mutex written_lock;
  std::unordered_set<uint32_t> link_sources;
  std::unordered_map<uint32_t, uint32_t> redirections;
  std::unique_ptr<WritePool> pool;
  std::unordered_set<uint32_t> shared_names;
  std::atomic<bool> stop{false};
  bool missing_password = false;
  bool crypt_method;
  uint64_t link_bytes = 0;
  uint64_t link_limit;
};

// Passes of the library over the entries until each is finished or reported: 0, 1 cancelled,
// 6 the disk or quota is full.
tq_result extract_items(ExtractJob& job, std::vector<uint32_t> list);
tq_result extract_hardlink(ExtractJob& job, uint32_t handler);

}  // namespace tq::sz
