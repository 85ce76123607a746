// Turns the packed bytes of one ALZ entry or one EGG block into its unpacked bytes: picks
// the decoder, moves input and output in chunks of at most 4 MiB, keeps the CRC-32 of what
// it delivers and holds the decode to the unpacked size.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct z_stream_s;

namespace tq {

class AlzBzip2Decoder;

// The readers map their method numbers onto these.
enum class Codec : int { Store = 0, Deflate = 1, Bzip2 = 2, Lzma = 3, AlzBzip2 = 4, Azo = 5, Unsupported = 6 };

struct DecodeResult {
  int code = 0;  // 0 ok; -1 the write callback refused; 2 bad data; 4 unsupported; 7 read failed
  uint64_t produced = 0;  // bytes handed to the write callback
  uint32_t crc = 0;       // CRC-32 of those bytes
  std::string message;    // for codes 2, 4 and 7
};

DecodeResult problem(int code, std::string message);

// What a wait for the memory budget looks at to give up: a flag of its own, or the cancel
// byte of an operation's progress (bit 0 set: cancelled). Neither: never cancelled.
class CancelSignal {
 public:
  CancelSignal() = default;
  CancelSignal(std::nullptr_t) {}
  CancelSignal(const std::atomic<bool>* flag) : flag_(flag) {}
  CancelSignal(const std::atomic<uint8_t>* bits) : bits_(bits) {}
  bool raised() const { return (flag_ && flag_->load()) || (bits_ && (bits_->load() & 1) != 0); }

 private:
  const std::atomic<bool>* flag_ = nullptr;
  const std::atomic<uint8_t>* bits_ = nullptr;
};

// A reservation in the process-wide budget (512 MiB) for large LZMA dictionaries and AZO
// blocks. A request beyond the budget waits for other holders, unless this hold is the only
// one or every other holder is itself waiting to grow.
class BigBufferHold {
 public:
  static constexpr uint64_t kBudget = 536870912;

  explicit BigBufferHold(CancelSignal cancel) : cancel_(cancel) {}
  ~BigBufferHold();
  BigBufferHold(const BigBufferHold&) = delete;
  BigBufferHold& operator=(const BigBufferHold&) = delete;

  // False only when cancelled while waiting.
  bool reserve(uint64_t bytes);
  uint64_t held() const { return held_; }

 private:
  CancelSignal cancel_;
  uint64_t held_ = 0;
};

// The budget's counters, and how often a hold went to sleep on it.
struct BigBufferBudgetState {
  uint64_t total_held = 0;
  int holders = 0;
  int waiting = 0;
  uint64_t sleeps = 0;
};
BigBufferBudgetState big_buffer_budget_for_testing();

// One per worker, reused for every entry it decodes; one thread at a time.
class Decompressor {
 public:
  using Read = std::function<bool(uint8_t* buffer, size_t n)>;  // exactly n bytes or false
  using Write = std::function<bool(const uint8_t* data, size_t n)>;  // false stops

  static constexpr size_t kChunk = 4194304;

  Decompressor();
  ~Decompressor();
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;

  DecodeResult run(Codec codec, uint64_t packed, uint64_t unpacked, const Read& read, const Write& write);

  // While raised, a wait for the memory budget gives up.
  CancelSignal cancel;

  uint64_t dict_size() const { return dict_size_; }

 private:
  struct Input;
  struct Sink;

  DecodeResult store(Input& in, uint64_t unpacked, Sink& out);
  DecodeResult inflate(Input& in, uint64_t unpacked, Sink& out);
  DecodeResult bzip2(Input& in, uint64_t unpacked, Sink& out);
  DecodeResult alz_bzip2(Input& in, uint64_t unpacked, Sink& out);
  DecodeResult lzma(Input& in, uint64_t unpacked, Sink& out);
  DecodeResult azo(Input& in, uint64_t unpacked, Sink& out);

  std::vector<uint8_t> in_buf_;
  std::vector<uint8_t> out_buf_;
  z_stream_s* inflate_state_ = nullptr;
  std::unique_ptr<AlzBzip2Decoder> alz_decoder_;
  std::unique_ptr<uint8_t[]> dict_;
  uint64_t dict_size_ = 0;
};

// The logical bytes of an archive as its reader holds them (volumes joined), read by
// position; pread is true only when all length bytes were read.
struct ByteRange {
  uint64_t total = 0;
  std::function<bool(void* dst, uint64_t length, uint64_t pos)> pread;
};

// Trial decode of one block for a password check: 1 the data decodes correctly, 0 it does
// not, -1 cannot tell. decrypt works in place on the bytes read from the source.
int probe_block(const ByteRange& source, Codec codec, uint64_t offset, uint64_t packed, uint64_t unpacked,
                uint32_t crc, bool check_crc, const std::function<void(uint8_t* data, size_t n)>& decrypt,
                CancelSignal cancel);

}  // namespace tq
