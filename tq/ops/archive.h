// The abstract archive every format implements, its item record, and what an opener gets.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tq/core/files.h"
#include "tq/core/item_bytes.h"
#include "tq/core/password_book.h"
#include "tq/ops/c_types.h"

struct tq_create_options;

namespace tq {

class ExtractSink;
struct OpEnv;

// Item flag bits.
constexpr uint32_t kItemFolder = 0x01;
constexpr uint32_t kItemEncrypted = 0x02;
constexpr uint32_t kItemSymlink = 0x04;
constexpr uint32_t kItemCrcKnown = 0x08;
constexpr uint32_t kItemForeignMethod = 0x10;  // the format's own decoder cannot extract it
constexpr uint32_t kItemLossyName = 0x20;
constexpr uint32_t kItemMacMeta = 0x40;
constexpr uint32_t kItemNoPackedSize = 0x80;

// Archive flag bits.
constexpr uint32_t kArchiveSolid = 0x01;
constexpr uint32_t kArchiveEncryptedList = 0x02;
constexpr uint32_t kArchiveMultiVolume = 0x04;
constexpr uint32_t kArchiveModifiable = 0x08;
constexpr uint32_t kArchiveHasEncrypted = 0x10;
constexpr uint32_t kArchivePrefixData = 0x20;
constexpr uint32_t kArchiveDamaged = 0x40;
constexpr uint32_t kArchiveForeignMethods = 0x80;
constexpr uint32_t kArchiveTrailingData = 0x100;
constexpr uint32_t kArchiveReadOnly = 0x200;

struct Item {
  std::string path;    // UTF-8, '/' separators, cleaned by the reader
  std::string method;  // display text, cipher appended
  uint64_t size = 0;
  uint64_t packed_size = 0;
  int64_t mtime = INT64_MIN;  // Unix seconds; INT64_MIN when none
  uint32_t crc = 0;           // meaningful with kItemCrcKnown
  uint32_t mode = 0;          // POSIX type and permission bits; 0 when none
  uint32_t flags = 0;
};

// A file of the archive on disk, as it was when last remembered.
struct RememberedFile {
  std::string path;
  FileStamp stamp;
};

// The device and inode of one remembered file.
using FileId = std::pair<uint64_t, uint64_t>;

class Archive {
 public:
  Archive() = default;
  virtual ~Archive() = default;
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  virtual tq_format format() const = 0;
  virtual std::string format_name() const = 0;
  // All files of the archive, first volume first; none for an archive in memory.
  virtual std::vector<std::string> volume_paths() const;
  virtual tq_result set_codepage(int32_t codepage);
  // Indices in ascending order without duplicates.
  virtual tq_result extract(const std::vector<uint32_t>& indices, ExtractSink& sink,
                            OpEnv& env) = 0;
  virtual tq_result read_item(uint64_t index, uint64_t limit, OpEnv& env,
                              ItemBytes& bytes, bool& truncated) = 0;
  virtual tq_result add(const std::vector<std::string>& inputs, const std::string& folder,
                        const tq_create_options& options, OpEnv& env);
  virtual tq_result remove(const std::vector<uint32_t>& indices, OpEnv& env);
  // Lets open input streams accept a late change of the modification nanoseconds.
  virtual void settle_streams();

  // Rebuilds the remembered files; `after_rewrite` after this library rewrote the archive.
  void remember_files(bool after_rewrite);
  bool changed_on_disk() const;
  FileStamp main_stamp() const;
  std::vector<FileId> remembered_ids() const;
  void settle_late_times();

  std::string path;
  const uint8_t* memory = nullptr;  // not owned
  uint64_t memory_size = 0;
  std::vector<Item> items;
  uint32_t flags = 0;
  int32_t codepage = 0;
  bool legacy_names = false;
  uint64_t size = 0;
  std::string comment;
  std::string damage_note;
  PasswordBook passwords;

 private:
  mutable std::mutex files_lock;
  std::vector<RememberedFile> files;
  std::atomic<bool> late_times{false};
};

// Number of different item paths (byte comparison).
uint64_t distinct_paths(const Archive& archive);

// What every format opener receives. The passwords are wiped when the record is dropped.
struct OpenParams {
  OpenParams() = default;
  OpenParams(const OpenParams& other) = default;
  OpenParams& operator=(const OpenParams& other);
  ~OpenParams();

  std::string path;
  const uint8_t* memory = nullptr;
  uint64_t memory_size = 0;
  std::string password;
  std::vector<std::string> passwords;
  int32_t codepage = 0;  // 0: automatic
  const tq_callbacks* callbacks = nullptr;
  tq_progress* progress = nullptr;
};

}  // namespace tq
