// Where a finished output goes and how it may replace what is there: outputs are written
// into temporary files beside their final names and only then renamed into place, under a
// folder lock, after checking that nobody changed what is about to be replaced.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tq/core/files.h"
#include "tq/core/result.h"

namespace tq {

class FileFeed;

enum class OutputMode : int {
  New = 0,      // nothing may exist under the name
  Replace = 1,  // existing outputs go, if they are still what was seen when preparing
  Update = 2,   // the archive being modified; through a link the target is rewritten
};

// Where the errno of a failed file operation is left; an operation hands in its report's.
using ErrorSlot = std::atomic<int32_t>;

// The slot that failures of file operations on this thread are recorded in.
extern thread_local ErrorSlot* t_failure_slot;

// Makes a slot the thread's failure slot for a scope.
class FailureWatch {
 public:
  explicit FailureWatch(ErrorSlot* slot);
  ~FailureWatch();
  FailureWatch(const FailureWatch&) = delete;
  FailureWatch& operator=(const FailureWatch&) = delete;

 private:
  ErrorSlot* previous_;
};

// lstat succeeds: something, even a dangling link, has that name.
bool lexists(const std::string& path);

// Moves a finished file to a name without ever replacing what is there (EEXIST), also on
// volumes that cannot rename exclusively.
bool move_new(const std::string& from, const std::string& to);

// The existing files a new output of that name would meet: the name itself and, when
// split, its volumes (also those spelled in another case or normalisation, and those
// after a gap), sorted.
std::vector<std::string> existing_outputs(const std::string& path, bool split);

struct OutputPlace {
  std::string requested;  // wanted path after preparation
  std::string path;       // the path the output gets
  bool split = false;
  bool single_volume = false;  // a split output of one volume, placed under the plain name
  OutputMode mode = OutputMode::New;
  FileStamp known_stamp;  // Update: what the caller knows of the file (invalid: none)
  std::map<std::string, FileStamp> existing;  // Replace: outputs seen when preparing
  ErrorSlot* failure = nullptr;               // the thread's failure slot then
  // A file the operation only reads back and then removes: its data need not reach the disk.
  bool scratch = false;
  // Told where every byte of the output lands, for a reader that follows it as it grows.
  FileFeed* feed = nullptr;

  // path + ".001" for index 0, ".002", ...; wider numbers in full.
  static std::string part_name(const std::string& path, uint64_t index);

  // 0, 6 (a folder in the way, a name too long) or 15 (New, and something exists).
  tq_result prepare(const std::string& target, bool split_output, OutputMode output_mode,
                    int& error);
  std::vector<std::string> replaced() const;
  // Puts the temporary files in place; their strings are cleared once placed.
  // 0, 6, 10 (no files) or 13 (Update, and the file changed).
  tq_result place(const std::vector<std::string*>& temporaries, int& error);
  // 0 placed, 1 taken or changed, 2 failed.
  int put_one(const std::string& temporary, const std::string& target, const FileStamp* stamp,
              int& error);
  int put_parts(const std::vector<std::string*>& temporaries, const std::string& target,
                bool first_try, int& error);
};

}  // namespace tq
