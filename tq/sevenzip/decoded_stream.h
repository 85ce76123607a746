// A seekable stream over one item's decoded bytes: a worker decodes into a bounded pipe
// (the library's Extract, or our own inflater for gzip data), going back means decoding
// again from the start, and the first 1 MiB stays at hand.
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

 private:
  friend class ComObject<DecodedStream, IInStream>;
  DecodedStream() = default;
  ~DecodedStream();
  bool cancelled() const { return cancel && (cancel->load() & 1); }
  void note_read(const uint8_t* bytes, size_t n);

  Ref<IInArchive> archive_;
  uint32_t item_ = 0;
  std::thread worker_;
  std::vector<uint8_t> chunk_;
  size_t chunk_pos_ = 0;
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
