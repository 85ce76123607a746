// A seekable stream over one item's decoded bytes: a worker decodes into a bounded pipe
// (the library's Extract, or our own inflater for gzip data). The first 1 MiB stays at
// hand; the bytes after it go to an anonymous temporary file as they are decoded, so that
// going back reads them there. Without that file (none can be made, it would outgrow its
// bound, or it failed) going back means decoding again from the start.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tq/sevenzip/in_streams.h"
#include "tq/sevenzip/sz_com.h"

namespace tq::sz {

// The spool's fixed bound; it also never takes more than a quarter of the free space of
// its file system. Tests lower it.
extern std::atomic<uint64_t> spool_cap;
// Test seam: spool writes reaching this offset fail with EIO. All ones: off.
extern std::atomic<uint64_t> spool_write_fault_at;
// Test seam: unnamed temporary files are refused as a file system without them refuses them.
extern std::atomic<bool> spool_unnamed_refused;

// Decoded bytes kept in an unlinked file (mode 0600) in $TMPDIR or /tmp.
class Spool {
 public:
  // Null when no file can be made there or its file system has no room to spare.
  static std::unique_ptr<Spool> make();
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  uint64_t size() const { return size_; }
  // False on a write error or when the bytes would pass the bound; the spool is then unusable.
  bool append(const uint8_t* bytes, size_t count);
  // Exactly count bytes at offset, all below size(); false on a read error.
  bool read(uint64_t offset, uint8_t* destination, size_t count) const;

 private:
  Spool(int fd, uint64_t limit) : fd_(fd), limit_(limit) {}
  int fd_;
  uint64_t limit_;
  uint64_t size_ = 0;
};

class DecodedStream final : public ComObject<DecodedStream, IInStream> {
 public:
  static constexpr uint64_t kPipeLimit = 16u << 20;
  static constexpr size_t kHeadLimit = 1u << 20;
  static constexpr uint64_t kUnknownEnd = 1ULL << 62;

  // One decoding pass, shared by the stream, the worker and the library's callbacks.
  struct Pipe {
    std::mutex lock;
    std::condition_variable space;
    std::condition_variable data;
    std::deque<std::vector<uint8_t>> chunks;
    uint64_t buffered = 0;
    bool done = false;
    bool stop = false;
    HRESULT hr = S_OK;
    int result = -1;
    const std::atomic<uint8_t>* cancel = nullptr;

    bool cancelled() const { return cancel && (cancel->load() & 1); }
    // Queues bytes as the producer's Write does: waits for room in steps of 100 ms, never
    // holding more than the limit; E_ABORT on stop or cancel, E_OUTOFMEMORY.
    HRESULT push(const uint8_t* bytes, size_t count);
  };

  // Null when memory is short; takes a reference to the archive.
  static DecodedStream* make(IInArchive* archive, uint32_t item);

  HRESULT Read(void* data, uint32_t size, uint32_t* processed) override;
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) override;

  void start();
  void stop();
  size_t pull(uint8_t* destination, size_t count);
  HRESULT move_to(uint64_t offset);
  HRESULT drain();

  // Set by the owner before the first read.
  Ref<InFileStream> gzip_source;
  const std::atomic<uint8_t>* cancel = nullptr;

  // Read by the owner.
  std::shared_ptr<Pipe> pipe;
  uint64_t pos = 0;
  uint64_t decoded = 0;
  uint64_t total = 0;
  bool ended = false;
  int result = 0;
  std::string head;
  std::string tail;
  uint32_t passes = 0;  // passes started, for the owner's statistics
  // The end of the decoded bytes kept in the head and the spool; 0 without a spool.
  uint64_t spool_end() const { return spool_ ? kHeadLimit + spool_->size() : 0; }

 private:
  friend class ComObject<DecodedStream, IInStream>;
  DecodedStream() = default;
  ~DecodedStream();
  bool cancelled() const { return cancel && (cancel->load() & 1); }
  void note_read(const uint8_t* bytes, size_t n);
  // Appends to the spool the part of these bytes (at `decoded`) that it does not hold yet.
  void keep(const uint8_t* bytes, size_t n);
  // Serves a read at `pos` from the spool; false when it does not hold that offset.
  bool read_spool(uint8_t* destination, uint32_t size, size_t& n);

  Ref<IInArchive> archive_;
  uint32_t item_ = 0;
  std::thread worker_;
  std::vector<uint8_t> chunk_;
  size_t chunk_pos_ = 0;
  std::unique_ptr<Spool> spool_;
  bool spool_off_ = false;  // none could be made, or it failed: never tried again
};

// The library's side of one pass: hands out a PipeOut for the item, refuses passwords.
class PipeCallback final
    : public ComObject<PipeCallback, IArchiveExtractCallback, ICryptoGetTextPassword> {
 public:
  PipeCallback(std::shared_ptr<DecodedStream::Pipe> pipe, uint32_t item)
      : pipe_(std::move(pipe)), item_(item) {}
  HRESULT SetTotal(uint64_t) override { return S_OK; }
  HRESULT SetCompleted(const uint64_t*) override;
  HRESULT GetStream(uint32_t index, ISequentialOutStream** out, int32_t askMode) override;
  HRESULT PrepareOperation(int32_t) override { return S_OK; }
  HRESULT SetOperationResult(int32_t result) override;
  HRESULT CryptoGetTextPassword(BSTR* password) override;

 private:
  friend class ComObject<PipeCallback, IArchiveExtractCallback, ICryptoGetTextPassword>;
  ~PipeCallback() = default;
  std::shared_ptr<DecodedStream::Pipe> pipe_;
  uint32_t item_;
};

class PipeOut final : public ComObject<PipeOut, ISequentialOutStream> {
 public:
  explicit PipeOut(std::shared_ptr<DecodedStream::Pipe> pipe) : pipe_(std::move(pipe)) {}
  HRESULT Write(const void* data, uint32_t size, uint32_t* processed) override;

 private:
  friend class ComObject<PipeOut, ISequentialOutStream>;
  ~PipeOut() = default;
  std::shared_ptr<DecodedStream::Pipe> pipe_;
};

// Inflates the gzip members of `source` from offset 0 into the pipe (the producer of a
// pass over gzip data); sets the pipe's result, hr and done.
void inflate_gzip_members(InFileStream* source, DecodedStream::Pipe& pipe);

// True when the bytes start with a tar header.
bool looks_like_tar(const std::string& bytes);

}  // namespace tq::sz
