// Writes a ZIP (or ZIP64) archive as one sequential stream through a volume writer: local
// headers, entry data, streamed entries completed after their data, and the central
// directory with the end records.
#pragma once
#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tq {

class VolumeWriter;
class ZipArchive;
struct OpEnv;
struct InputEntry;

// What creation, addition and removal hand to the writer.
struct ZipWriteOptions {
  ZipWriteOptions() = default;
  ZipWriteOptions(const ZipWriteOptions&) = default;
  ZipWriteOptions& operator=(const ZipWriteOptions&) = default;
  ~ZipWriteOptions();  // wipes the password

  int32_t level = 6;         // above 9 acts as 9; 0 or less stores everything
  std::string password;      // bytes as the ciphers take them; empty: no encryption
  uint32_t encryption = 0;   // tq_encryption
  int32_t threads = 0;       // compression workers; below 1: the default
  std::string comment;       // archive comment (cut to 65,535 bytes)
};

// Whether a big file is worth deflating, judged from a few samples.
bool squeezes(int fd, uint64_t size);
// Reads what follows the buffer's bytes in a file whose status size was a whole number of
// blocks; too_big once more than 64 MiB would be held. False with error on a read error.
bool read_rest(int fd, std::vector<uint8_t>& buffer, bool& too_big, int& error);

// Called on a worker after each read of a whole input file, with its disk path, before the
// file's status is checked again; tests change the file there instead of racing a thread
// against the workers. Set it only while no writer runs; an empty one removes it.
void set_input_read_hook(std::function<void(const std::string&)> hook);

// A streamed entry whose local header has no ZIP64 room starts over in ZIP64 form once its
// input would reach this many bytes. Tests lower it: streaming 4 GiB twice is too slow.
extern std::atomic<uint64_t> zip64_restart_at;

// Little-endian appends.
void put16(std::vector<uint8_t>& out, uint16_t value);
void put32(std::vector<uint8_t>& out, uint32_t value);
void put64(std::vector<uint8_t>& out, uint64_t value);

enum class ZipCipher { None, ZipCrypto, Aes };

class ZipWriter {
 public:
  // One central record as it will be written.
  struct CdRec {
    std::string name;
    std::string extra;  // every extra field but ZIP64, headers included
    std::string comment;
    uint16_t made_by = 0x033F;
    uint16_t needed = 20;  // before the ZIP64 raise
    uint16_t flags = 0;
    uint16_t method = 0;   // 99 for WinZip AES
    uint32_t dos_time = 0; // date in the high 16 bits
    uint32_t crc = 0;
    uint64_t packed_size = 0;  // the data part, encryption header and trailer included
    uint64_t size = 0;
    uint64_t header_offset = 0;
    uint16_t internal_attrs = 0;
    uint32_t external_attrs = 0;
  };

  static constexpr uint32_t kMax32 = 0xFFFFFFFF;
  // A streamed entry expected above this is written in ZIP64 form from the start.
  static constexpr uint64_t kStreamZip64Above = 0xFEFFFFFF;

  ZipWriter(VolumeWriter& writer, const ZipWriteOptions& options, OpEnv& env);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Appends an existing entry byte for byte; only its central record is built anew.
  // False (nothing recorded) when its bytes cannot be found or read, a write fails or the
  // operation is cancelled.
  bool copy_entry(const ZipArchive& archive, size_t index);
  // Appends one central directory header; false (nothing appended) when the name, the
  // comment or the extra area would not fit its 16-bit length.
  static bool write_cd_record(const CdRec& record, std::vector<uint8_t>& out);
  // Central directory, ZIP64 end records when needed, end record; then flushes.
  bool finish();

  // ---- One entry at a time, as the compression pipeline writes it ----

  // The cipher of a non-folder entry, from the options; AES strength 1 to 3.
  ZipCipher cipher() const { return cipher_; }
  int aes_strength() const { return strength_; }

  // Starts the current entry's record from the input (name, time, mode).
  void fill_record(const InputEntry& input, int64_t mtime, uint32_t mode);
  // The local header of a folder (after fill_record); never encrypted, never ZIP64.
  bool write_folder_header();
  // Completes the header fields and writes the local header. With known, crc and both
  // sizes are final and the record takes them.
  bool write_local_header(uint16_t method, uint32_t crc, uint64_t packed, uint64_t size,
                          bool known);
  // Bytes of the current entry's data part as they are (already encrypted if need be).
  bool write_data(const void* data, size_t length);

  // An entry whose sizes are known only after its data.
  bool begin_stream(const InputEntry& input, const struct stat& status, uint64_t expected,
                    uint16_t method, bool force_zip64);
  // Input bytes the streamed entry consumed (CRC and size).
  void stream_input(const uint8_t* data, size_t length);
  // The same for a piece whose CRC is already known.
  void stream_input_piece(uint32_t crc, uint64_t length);
  // Output bytes of the streamed entry: encrypted in place, written and counted.
  bool stream_output(uint8_t* data, size_t length);
  bool end_stream();

  // Appends the inputs in order, compressing them on worker threads. 0, 1 cancelled,
  // 6 cannot write, 10 internal error. The positions of dropped inputs go to skipped.
  int add_inputs(const std::vector<InputEntry>& inputs, std::vector<uint64_t>* skipped = nullptr);

  // Appends the current record to the directory.
  void append_record();
  CdRec& current() { return record_; }
  bool current_zip64() const { return zip64_; }

  const std::vector<CdRec>& records() const { return records_; }
  uint64_t files_added() const { return files_added_; }
  void count_file_added() { ++files_added_; }

 private:
  struct Stream;
  bool encrypted() const { return cipher_ != ZipCipher::None && !record_is_dir_; }

  VolumeWriter& writer_;
  friend class ZipPipeline;
  int32_t level_;
  std::string password_;
  uint32_t encryption_;
  int32_t threads_;
  std::string comment_;
  OpEnv& env_;
  std::vector<CdRec> records_;
  uint64_t files_added_ = 0;

  ZipCipher cipher_ = ZipCipher::None;
  int strength_ = 0;
  CdRec record_;
  bool record_is_dir_ = false;
  bool zip64_ = false;  // the current local header is in ZIP64 form
  std::unique_ptr<Stream> stream_;
};

}  // namespace tq
