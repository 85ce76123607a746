// The 7z header pre-scan: walks a header's structure, counting items and bytes without
// keeping them, so an archive whose header would exhaust memory is refused before the
// library opens it. Verdicts: 0 acceptable, 1 too large, 2 malformed, 3 not scanned.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tq/sevenzip/sz_com.h"

namespace tq::sevenz {

using sz::HRESULT;
using sz::IInStream;

enum Verdict : int { kAcceptable = 0, kTooLarge = 1, kMalformed = 2, kNotScanned = 3 };

uint64_t header_limit(uint64_t size);

// A sequential byte source: the bytes delivered, 0 at the end or on failure.
class Source {
 public:
  virtual ~Source() = default;
  virtual size_t read(uint8_t* buffer, size_t count) = 0;
};

// Unpacks a plain LZMA stream read from the archive stream with our own decoder.
class LzmaSource final : public Source {
 public:
  LzmaSource(IInStream* stream, uint64_t start, uint64_t packed, uint64_t unpacked,
             const std::atomic<uint8_t>* cancel);
  ~LzmaSource() override;
  LzmaSource(const LzmaSource&) = delete;
  LzmaSource& operator=(const LzmaSource&) = delete;
  // At least 5 property bytes (any more are ignored, as 7-Zip does); the dictionary buffer
  // is max(min(dictionary, unpacked), 4096) and must not exceed `dictionaryLimit`.
  bool setup(const std::string& props, uint64_t dictionaryLimit);
  size_t read(uint8_t* buffer, size_t count) override;
  size_t dictionary_buffer() const { return dic_size_; }
  bool failed() const { return failed_; }

 private:
  IInStream* stream_;
  uint64_t start_, packed_, left_;
  uint64_t consumed_ = 0;
  const std::atomic<uint8_t>* cancel_;
  struct Decoder;  // the SDK's state, kept out of this header (its Types.h defines macros)
  Decoder* dec_ = nullptr;
  uint8_t* dic_ = nullptr;
  size_t dic_size_ = 0;
  std::vector<uint8_t> in_;
  size_t in_pos_ = 0, in_size_ = 0;
  bool failed_ = false;
};

// The consumer end of a pipe the library fills from another thread.
class PipeSource final : public Source {
 public:
  static constexpr uint64_t kLimit = 4u << 20;
  size_t read(uint8_t* buffer, size_t count) override;
  // Producer side: queues bytes, waiting while the pipe is full; E_ABORT once stopped.
  HRESULT write(const uint8_t* bytes, size_t count);
  void finish(bool ok);
  void halt();
  bool finished_ok();
  uint64_t peak();  // most bytes ever held at once

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::string> chunks_;
  size_t front_pos_ = 0;
  uint64_t buffered_ = 0;
  uint64_t peak_ = 0;
  bool done_ = false;
  bool ok_ = false;
  bool stop_ = false;
};

class Reader {
 public:
  // A range of the archive stream.
  Reader(IInStream* stream, uint64_t base, uint64_t limit);
  // A sequential source of `limit` bytes.
  Reader(Source* source, uint64_t limit);

  uint64_t number();
  uint8_t byte();
  // The next n bytes without consuming them; null on failure.
  const uint8_t* at(size_t n);
  void skip(uint64_t n);
  uint64_t count_bits(uint64_t n);
  // Header bytes [from, from + n) of a stream reader.
  std::string copy(uint64_t from, uint64_t n);
  uint64_t left() const { return pos < limit ? limit - pos : 0; }
  void fail();

  bool ok = true;
  bool source_failed = false;
  IInStream* stream = nullptr;
  Source* source = nullptr;
  uint64_t base = 0;
  uint64_t limit = 0;
  uint64_t pos = 0;
  std::string window;
  uint64_t window_at = 0;

 private:
  bool fill(size_t n);
  std::vector<uint8_t> scratch_;
};

struct Folder {
  std::string raw;
  uint32_t num_out = 0;
  uint32_t num_packed = 0;
  uint32_t main_out = 0;
  uint64_t method = 0;
  std::string props;
};

struct Streams {
  uint64_t pack_pos = 0;
  uint64_t num_packed = 0;
  std::vector<uint64_t> pack_sizes;  // the first 64
  uint64_t total = 0;
  bool too_many = false;
  uint64_t num_folders = 0;
  Folder first;
  std::vector<uint64_t> first_sizes;
  uint64_t unpack_sum = 0;
  uint64_t max_model = 0;
  // The largest buffer a coder's properties ask of the decoder: LZMA and LZMA2 dictionaries,
  // PPMd model memory. The library allocates it when the coder is created, whatever the size
  // of the data behind it.
  uint64_t max_coder_memory = 0;
};

// Most a coder the library runs while opening (header, additional streams) may ask for.
extern const uint64_t kOpenCoderMemoryMax;
// What a coder's properties ask the decoder to allocate; 0 for coders of fixed, small state.
uint64_t coder_memory(uint64_t method, const uint8_t* props, size_t size);

struct HeaderScan {
  uint64_t arc_size = 0;
  uint64_t base_size = 0;
  bool detailed = false;
  uint64_t item_limit = 0;
  uint64_t items = 0;
  uint64_t files = 0;
  uint64_t name_bytes = 0;
  uint64_t other_bytes = 0;
  uint64_t extra_folders = 0;
  // How scan_encoded unpacked the header: the dictionary buffer of our LZMA decoder (0 when
  // it was not used), or the library.
  uint64_t lzma_buffer = 0;
  bool through_library = false;

  int run(Reader& r);
  int streams(Reader& r, bool main, Streams& s, uint64_t& unpackedStreams);
  bool wait(Reader& r, uint64_t id);
  bool pad(Reader& r);
  void add_items(uint64_t n) { items = items + n < items ? UINT64_MAX : items + n; }
};

bool streams_too_big(const Streams& s, uint64_t arcSize);
bool parse_streams(Reader& r, Streams& s);
bool parse_folder(Reader& r, Folder& f, uint64_t& maxModel, bool first,
                  uint64_t* maxCoderMemory = nullptr);
bool wait_id(Reader& r, uint64_t id);
void skip_digests(Reader& r, uint64_t n);
// `sigPos` is the signature header's offset, `headerPos` the encoded header's.
int scan_encoded(IInStream* stream, uint64_t sigPos, uint64_t headerPos, const Streams& s,
                 HeaderScan& scan, const std::string* password,
                 const std::atomic<uint8_t>* cancel, bool& decodeFailed);

// A stream made of byte strings and ranges of other streams, one after the other.
class SpliceStream final : public sz::ComObject<SpliceStream, IInStream> {
 public:
  struct Part {
    uint64_t start = 0;
    uint64_t length = 0;
    uint64_t source_offset = 0;
    std::string bytes;
    sz::Ref<IInStream> stream;
  };
  SpliceStream() = default;
  void add_bytes(std::string bytes);
  void add_range(IInStream* stream, uint64_t offset, uint64_t length);
  uint64_t size() const { return total_; }
  HRESULT Read(void* data, uint32_t size, uint32_t* processed) override;
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) override;

 private:
  friend class sz::ComObject<SpliceStream, IInStream>;
  ~SpliceStream() = default;
  std::vector<Part> parts_;
  uint64_t total_ = 0;
  uint64_t pos_ = 0;
};

// The library's side of the pre-scan: unpacks item 0 of the carrier into the pipe. The
// offered password is held only while the scan runs and wiped when released.
class PipeCallback final
    : public sz::ComObject<PipeCallback, sz::IArchiveExtractCallback, sz::ICryptoGetTextPassword,
                           sz::ISequentialOutStream> {
 public:
  PipeCallback(std::shared_ptr<PipeSource> pipe, const std::string* password,
               const std::atomic<uint8_t>* cancel);
  HRESULT SetTotal(uint64_t) override { return sz::S_OK; }
  HRESULT SetCompleted(const uint64_t*) override;
  HRESULT GetStream(uint32_t index, sz::ISequentialOutStream** out, int32_t askMode) override;
  HRESULT PrepareOperation(int32_t) override { return sz::S_OK; }
  HRESULT SetOperationResult(int32_t result) override;
  HRESULT CryptoGetTextPassword(sz::BSTR* password) override;
  HRESULT Write(const void* data, uint32_t size, uint32_t* processed) override;
  int result() const { return result_.load(); }

 private:
  friend class sz::ComObject<PipeCallback, sz::IArchiveExtractCallback, sz::ICryptoGetTextPassword,
                             sz::ISequentialOutStream>;
  ~PipeCallback();
  bool cancelled() const { return cancel_ && (cancel_->load() & 1); }
  std::atomic<int> result_{-1};
  std::shared_ptr<PipeSource> pipe_;
  bool has_password_ = false;
  std::string password_;
  const std::atomic<uint8_t>* cancel_;
};

}  // namespace tq::sevenz
