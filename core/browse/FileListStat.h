// The status reads of a folder walk: batches of image candidates whose file status is read,
// on the walk's thread or on a few short-lived helpers beside it.
#pragma once
#include <dirent.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pellcore::filelist {

// Names per status batch; the stop flag is also polled once per batch.
constexpr size_t kStatBatch = 1024;

// How many helpers a walk reads file status with (the test override, or the processor count
// less one, at most 7).
unsigned StatHelperCount();

// folder + "/" + name, converting name from UTF-8 in the same buffer when it is ASCII.
std::wstring JoinUtf8(const std::wstring& folder, std::string_view name);

// A folder stays open until the status reads of all its names are done.
struct OpenFolder {
  DIR* dir;
  std::wstring path;
  OpenFolder(DIR* d, std::wstring p) : dir(d), path(std::move(p)) {}
  ~OpenFolder() { ::closedir(dir); }
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
};

// Image candidates of one folder whose status is still to be read. Run reads them and joins
// the taken names to the folder's path, so that work too can leave the walk's thread.
struct StatBatch {
  std::shared_ptr<OpenFolder> folder;
  std::string names;  // NUL-terminated, side by side
  std::vector<uint32_t> starts;
  std::vector<int64_t> sizes;       // after Run; -1: gone, or no regular file
  std::vector<std::wstring> paths;  // after Run, one per taken name
  double statusMs = 0, joinMs = 0;  // spent by Run, for the walk's phase times
  bool read = false;                // Run read every name's status

  size_t Count() const { return starts.size(); }
  void Add(const char* name, size_t len) {
    starts.push_back(static_cast<uint32_t>(names.size()));
    names.append(name, len + 1);
  }
  // False when the reads could not be made (no memory, or anything else thrown): the names
  // then count as unreadable entries. The folder is let go unless `keep` is set, so that a
  // batch a helper failed can be read again on the walk's thread.
  bool Run(const std::atomic<bool>& stop, bool keep = false);

 private:
  void Read(const std::atomic<bool>& stop);
};

// Runs the status reads of a walk's batches on a few short-lived helpers while the walk goes
// on reading folders. The helpers see only the batches, never the list, and are joined by
// Finish, so the walk's thread alone builds and publishes the result.
class StatPipeline {
 public:
  StatPipeline(const std::atomic<bool>& stop, unsigned helpers);
  ~StatPipeline() { Finish(); }
  StatPipeline(const StatPipeline&) = delete;
  StatPipeline& operator=(const StatPipeline&) = delete;

  void Submit(std::unique_ptr<StatBatch> batch);
  // Before a folder is opened: reads batches here while too many wait.
  void Drain();
  // Reads what is left on the calling thread, then joins the helpers.
  std::vector<std::unique_ptr<StatBatch>>& Finish();

  unsigned Helpers() const { return helperCount_; }
  // Names whose status could be read neither on a helper nor here, after Finish.
  size_t Unread() const { return unread_; }

 private:
  void Start();
  // Blocks this thread has read from a disk.
  static long BlockReads();
  size_t Pending();
  StatBatch* Take();
  void Help();

  const std::atomic<bool>& stop_;
  const unsigned wanted_;
  const long blockReadsAtStart_ = BlockReads();
  bool started_ = false;
  unsigned helperCount_ = 0;
  size_t submitted_ = 0;
  size_t unread_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<StatBatch>> batches_;
  size_t next_ = 0;
  bool closed_ = false;
  std::vector<std::thread> helpers_;
};

}  // namespace pellcore::filelist
