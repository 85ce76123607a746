// The read-only ALZ archive: single files, volume sets (.alz, .a00, .a01, ...) and images in
// memory; ZipCrypto entries; items decoded by the block decoders.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tq/alzegg/span_archive.h"

namespace tq {

struct ZipCrypto;

// One parsed file header.
struct AlzEntry {
  std::string raw_name;
  uint8_t attribute = 0;
  uint8_t descriptor = 0;
  uint8_t method = 0;
  uint32_t dos_time = 0;
  uint32_t crc = 0;
  uint64_t packed = 0;
  uint64_t unpacked = 0;
  uint64_t data_offset = 0;  // logical position in the joined volumes
  uint8_t crypt_header[12] = {};
  bool encrypted = false;
  bool is_dir = false;

  // Compared with the last byte of the decrypted encryption header.
  uint8_t check_byte() const {
    return (descriptor & 0x08) ? static_cast<uint8_t>(dos_time >> 8) : static_cast<uint8_t>(crc >> 24);
  }
};

// Marks, as little-endian u32.
constexpr uint32_t kAlzHead = 0x015A4C41;   // "ALZ\1"
constexpr uint32_t kAlzFile = 0x015A4C42;   // "BLZ\1"
constexpr uint32_t kAlzEnd1 = 0x015A4C43;   // "CLZ\1"
constexpr uint32_t kAlzEnd2 = 0x025A4C43;   // "CLZ\2"
constexpr uint32_t kAlzMore = 0x035A4C43;   // "CLZ\3"
constexpr uint32_t kAlzEnd3 = 0x015A4C45;   // "ELZ\1"

// The file name of volume i (0 the .alz, 1 the .a00, ...) from the stem and letter case.
std::string alz_volume_name(const std::string& dir, const std::string& stem, bool upper, int i);

class AlzArchive : public SpanArchive {
 public:
  tq_format format() const override { return TQ_FORMAT_ALZ; }
  std::string format_name() const override { return "ALZ"; }
  tq_result extract(const std::vector<uint32_t>& indices, ExtractSink& sink, OpEnv& env) override;
  tq_result read_item(uint64_t index, uint64_t limit, OpEnv& env, ItemBytes& bytes,
                      bool& truncated) override;

  tq_result open(const OpenParams& params);
  // Unlocks an encrypted entry: the cipher is keyed and past the encryption header. 0 or 3.
  int prepare_cipher(uint64_t index, OpEnv& env, ZipCrypto& cipher, PasswordPick& pick);
  // Packed bytes of the entry that the volumes hold.
  uint64_t available(const AlzEntry& e) const;

  std::vector<AlzEntry> entries;
  bool damaged = false;
  bool incomplete = false;

 private:
  tq_result open_memory();
  tq_result open_volumes(const std::string& first_path);
  tq_result parse();
  void decode_names(int32_t codepage) override;
};

}  // namespace tq
