// The streams the plug-in reads: archives (files, volume sets, memory images), source
// files of a creation, and sources held in memory.
#pragma once
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tq/sevenzip/sz_com.h"

struct tq_progress;

namespace tq::sz {

// Test seam: reads of an archive file that reach this position fail with EIO (a failing
// disk cannot be had in a test). All ones: off.
extern std::atomic<uint64_t> archive_read_fault_at;

class InFileStream final : public ComObject<InFileStream, IInStream, IStreamGetSize> {
 public:
  struct Vol {
    int fd = -1;
    uint64_t offset = 0;
    uint64_t size = 0;
    int64_t mtime_sec = 0;
    int64_t mtime_nsec = 0;
    std::string path;
    const uint8_t* data = nullptr;
  };

  // Volume files read as one stream, in order; null with `err` set.
  static InFileStream* open(const std::vector<std::string>& paths, int& err);
  // One file that is not a symbolic link; FIFOs and devices are refused without blocking.
  static InFileStream* open_part(const std::string& path, int& err);
  // The image must outlive the stream.
  static InFileStream* open_memory(const uint8_t* bytes, uint64_t size);

  bool rewritten() const;
  void accept_late_mtime();
  // Positioned read that leaves the stream position alone. `shortRead` is set when a file
  // ended before its recorded size or a read failed.
  size_t peek(void* buffer, size_t length, uint64_t position, bool& shortRead) const;

  HRESULT Read(void* data, uint32_t size, uint32_t* processed) override;
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) override;
  HRESULT GetSize(uint64_t* size) override;

  const std::vector<Vol>& vols() const { return vols_; }
  uint64_t size() const { return size_; }
  uint64_t pos() const { return pos_; }

 private:
  friend class ComObject<InFileStream, IInStream, IStreamGetSize>;
  InFileStream() = default;
  ~InFileStream();
  size_t vol_at(uint64_t position) const;

  std::vector<Vol> vols_;
  uint64_t size_ = 0;
  uint64_t pos_ = 0;
};

class MemInStream final : public ComObject<MemInStream, IInStream> {
 public:
  // Null when memory is short.
  static MemInStream* make(std::string data);
  HRESULT Read(void* data, uint32_t size, uint32_t* processed) override;
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) override;

 private:
  friend class ComObject<MemInStream, IInStream>;
  MemInStream() = default;
  ~MemInStream() = default;
  std::string data_;
  uint64_t pos_ = 0;
};

// What the source streams of one creation found, read after the library wrote the archive.
struct SourceLog {
  std::mutex lock;
  std::map<uint64_t, std::string> open_errors;
  std::map<uint64_t, std::string> read_errors;
  std::set<uint64_t> changed;
};

class SourceStream final : public ComObject<SourceStream, IInStream, IStreamGetSize> {
 public:
  // Takes over the descriptor. Null (descriptor closed) when memory is short.
  static SourceStream* make(int fd, const struct stat& status, const std::string& path,
                            uint64_t expected, tq_progress* progress, uint64_t item,
                            SourceLog* log);
  void set_scale(uint64_t num, uint64_t den) {
    scale_num_ = num;
    scale_den_ = den ? den : 1;
  }

  HRESULT Read(void* data, uint32_t size, uint32_t* processed) override;
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) override;
  HRESULT GetSize(uint64_t* size) override;

 private:
  friend class ComObject<SourceStream, IInStream, IStreamGetSize>;
  SourceStream() = default;
  ~SourceStream();
  void mark_changed();

  int fd_ = -1;
  std::string path_;
  uint64_t expected_ = 0;
  uint64_t dev_ = 0, ino_ = 0;
  int64_t st_size_ = 0, mtime_sec_ = 0, mtime_nsec_ = 0;
  tq_progress* progress_ = nullptr;
  uint64_t item_ = 0;
  SourceLog* log_ = nullptr;
  uint64_t pos_ = 0;
  uint64_t reported_ = 0;
  uint64_t scale_num_ = 1, scale_den_ = 1, scale_rem_ = 0;
};

}  // namespace tq::sz
